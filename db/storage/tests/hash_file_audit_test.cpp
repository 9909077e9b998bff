#include "db/storage/hash_file.h"

#include "db/runtime/error.h"
#include "db/storage/bit_string.h"
#include "db/storage/tests/hash_file_space_support.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How free space moves between the header table, a bucket's table and the free-space stack, read
// back from the bytes a 512-byte-block file holds. Each case starts from one record stored in a
// new file and then hand-writes the free-space tables the case needs past the used part.
namespace {

using namespace hash_file_space;

// A full header table that takes one more entry pushes every odd-indexed entry onto the stack
// in a new block: capacity at push time, entry count, the block below, then the entries. The
// even-indexed ones stay, all of them: halving an odd count would drop the last (the largest)
// entry, and its space with it. The block's space is the smallest header entry that holds it,
// else a block from the end of the file, the rest of which goes back as free space.
TEST_F(HashFileSpace, AFullHeaderTablePushesItsOddEntriesOntoTheStack) {
    struct Case {
        const char* name;
        int64_t entry_size;     // every one of the 27 header entries
        int64_t spacing;        // entry k lies at 3072 + k * spacing
        int64_t next;           // end of the used part as written
        int64_t block_address;  // where the pushed block goes
        std::vector<int> kept;  // indices of the original entries left in the header, in order
        std::vector<int> moved;  // indices of those in the pushed block, in order
        int64_t next_after;
    };
    std::vector<int> even, odd, even_from_1, odd_from_2;
    for (int k = 0; k < 27; ++k) (k % 2 == 0 ? even : odd).push_back(k);
    for (int k = 1; k < 27; k += 2) even_from_1.push_back(k);
    for (int k = 2; k < 27; k += 2) odd_from_2.push_back(k);
    const Case cases[] = {
        // No entry holds 248 bytes: the block comes from the end (6144); 27 entries split into
        // 14 kept and 13 pushed. The record's new 700 bytes come from the end after it (6656).
        {"block from the end of the file", 100, 112, 6144, 6144, even, odd, 7680},
        // Entry 0 holds the block (its 52 bytes left over go to the bucket); the 26 others split
        // evenly.
        {"block from the header table", 300, 320, 11776, 3072, even_from_1, odd_from_2, 12800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = file_with_one_record();
        ASSERT_FALSE(bytes.empty());
        std::vector<space_t> entries;
        for (int64_t k = 0; k < 27; ++k) entries.push_back({c.entry_size, 3072 + k * c.spacing});
        set_next(bytes, c.next);
        set_header_table(bytes, entries);
        // Replacing the record by a longer one frees its 600 bytes: at least a block, so into the
        // full header table.
        const std::vector<uint8_t> after = store_into(bytes, 1, 696);
        ASSERT_EQ(le_at(after, stack_top_at, 8), c.block_address);
        const std::size_t block = static_cast<std::size_t>(c.block_address);
        EXPECT_EQ(le_at(after, block, 4), 27);  // capacity at push time
        EXPECT_EQ(le_at(after, block + 4, 4), static_cast<int64_t>(c.moved.size()));
        EXPECT_EQ(le_at(after, block + 8, 8), 0);  // nothing below it
        std::vector<space_t> moved, kept;
        for (const int k : c.moved) moved.push_back(entries[static_cast<std::size_t>(k)]);
        for (const int k : c.kept) kept.push_back(entries[static_cast<std::size_t>(k)]);
        kept.push_back({600, 2048});  // the replaced record's space, largest, last
        EXPECT_EQ(table_at(after, block + 16, static_cast<int64_t>(c.moved.size())), moved);
        EXPECT_EQ(header_table(after), kept);
        EXPECT_EQ(le_at(after, next_address_at, 8), c.next_after);

        auto reader = open(kvd::hash_file_reader);
        ASSERT_TRUE(reader);
        expect_record(reader.get(), 1, 696);
    }
}

// Taking a block off the stack (the header table at most half full and no bucket entry large
// enough) merges each of its entries with a header entry it touches, either side; only one that
// touches none is inserted by size. The block's own space is given back the same way.
TEST_F(HashFileSpace, APoppedBlockMergesItsSpaceWithTheHeaderEntriesItTouches) {
    std::vector<uint8_t> bytes = file_with_one_record();
    ASSERT_FALSE(bytes.empty());
    set_next(bytes, 4608);
    set_header_table(bytes, {{100, 3072}, {100, 3400}, {100, 4344}});
    put_stack_top(bytes, 4096,
                  {
                      {50, 3172},  // starts where {100 at 3072} ends
                      {60, 3340},  // ends where {100 at 3400} starts
                      {70, 3900},  // touches nothing
                  });
    write_file(path_, bytes);

    {
        auto file = open(kvd::hash_file_writer);
        ASSERT_TRUE(file);
        // 700 bytes: no bucket entry holds them, nor, after the pop, a header entry.
        store(file.get(), 2, 696);
    }
    const std::vector<uint8_t> after = read_file(path_);
    EXPECT_EQ(le_at(after, stack_top_at, 8), 0);
    EXPECT_EQ(header_table(after), (std::vector<space_t>{
                                       {70, 3900},
                                       {150, 3072},
                                       {160, 3340},
                                       {348, 4096},  // the block's own 248 bytes before {100 at 4344}
                                   }));
    EXPECT_EQ(le_at(after, next_address_at, 8), 4608 + 1024);

    auto reader = open(kvd::hash_file_reader);
    ASSERT_TRUE(reader);
    expect_record(reader.get(), 1, 596);
    expect_record(reader.get(), 2, 696);
}

// After the header table changed, a bucket table of fewer than 2 entries takes the header's last
// (largest) entry, and one of more than 4 hands its smallest entries to the header while it has
// room.
TEST_F(HashFileSpace, AHeaderChangeRebalancesTheBucketTable) {
    struct Case {
        const char* name;
        std::vector<space_t> bucket;
        std::vector<space_t> header;
        std::vector<space_t> bucket_after;
        std::vector<space_t> header_after;
    };
    const Case cases[] = {
        // 50 bytes from {100 at 3072}; the other 50 go to the empty bucket table, which then
        // takes the largest header entry, {200 at 3360}, too.
        {"bucket table too short",
         {},
         {{100, 3072}, {150, 3200}, {200, 3360}},
         {{50, 3122}, {200, 3360}},
         {{150, 3200}}},
        // 50 bytes from {100 at 3200}; the full bucket table sends the other 50 to the header,
        // then gives up its two smallest entries.
        {"bucket table too long",
         {{10, 3072}, {12, 3088}, {14, 3104}, {16, 3120}, {18, 3136}, {20, 3160}},
         {{100, 3200}},
         {{14, 3104}, {16, 3120}, {18, 3136}, {20, 3160}},
         {{10, 3072}, {12, 3088}, {50, 3250}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = file_with_one_record();
        ASSERT_FALSE(bytes.empty());
        set_next(bytes, 3584);
        set_bucket_table(bytes, c.bucket);
        set_header_table(bytes, c.header);
        write_file(path_, bytes);
        {
            auto file = open(kvd::hash_file_writer);
            ASSERT_TRUE(file);
            store(file.get(), 2, 46);  // a 50-byte record
        }
        const std::vector<uint8_t> after = read_file(path_);
        EXPECT_EQ(bucket_table(after), c.bucket_after);
        EXPECT_EQ(header_table(after), c.header_after);
        EXPECT_EQ(le_at(after, next_address_at, 8), 3584);  // nothing taken from the end

        auto reader = open(kvd::hash_file_reader);
        ASSERT_TRUE(reader);
        expect_record(reader.get(), 1, 596);
        expect_record(reader.get(), 2, 46);
    }
}

}  // namespace

namespace {

// The two complaints of a bit string go to the standard error stream in their own forms; the
// operation is refused either way.
TEST(BitStringMessages, IllegalIndexAndLengthOutOfRangeAreReportedInTheirOwnForms) {
    struct Case {
        const char* name;
        std::function<bool(kvd::BitString&)> action;
        const char* written;
    };
    const Case cases[] = {
        {"negative index", [](kvd::BitString& b) { return b.set(-1); }, "BitString (Illegal bit index)\n"},
        {"range ending before it starts", [](kvd::BitString& b) { return b.flip_range(5, 4); },
         "BitString (Illegal bit index)\n"},
        {"index past a 32-bit count", [](kvd::BitString& b) { return b.set(int64_t{1} << 33); },
         "BitString: Requested length out of range\n"},
        {"length past a 32-bit count", [](kvd::BitString& b) { return b.resize(int64_t{1} << 33); },
         "BitString: Requested length out of range\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvd::BitString bits;
        testing::internal::CaptureStderr();
        const bool done = c.action(bits);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
        EXPECT_FALSE(done);
        EXPECT_EQ(bits.size(), 0u);
    }
}

}  // namespace

namespace {

// Keys longer than five bytes shift their bytes by 5 * i mod 24 (byte 5 by 1, byte 7 by 11), and
// bytes of 0x80 and above count as negative. Values worked out from the formula by hand.
TEST(HashFileKeyHash, LongKeysWrapTheirShiftsAndSignExtendTheirBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> key;
        int32_t hash;
    };
    const Case cases[] = {
        {"empty", {}, 12345},
        {"twelve bytes", {'v', 's', 'e', ' ', 'p', 'r', 'o', 'p', 'a', 'l', 'o', '!'}, 0x166C5D07},
        {"high bytes", {0x80, 0xFF, 0x01, 0x7F, 0xFE, 0x90, 0x00, 0xC3}, 0x79A724E1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvd::hash_file_key_hash(c.key.data(), c.key.size()), c.hash);
    }
}

}  // namespace
