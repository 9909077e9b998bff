#include "db/storage/hash_file.h"

#include "db/runtime/error.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::data_for;
using storage_test::last_fatal;
using storage_test::le_at;
using storage_test::page_key;
using storage_test::put_le;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::record_and_raise;
using storage_test::write_file;

constexpr int writer_flags = kvd::hash_file_no_lock;  // no fsync per write: tests need no durability

class HashFile : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = path("file.db");
        last_fatal.clear();
    }

    hash_file_ptr create(int block, uint64_t base = 0) {
        return hash_file_ptr(kvd::hash_file_open(path_, base, block, kvd::hash_file_new | writer_flags, 0600,
                                                 record_and_raise));
    }
    hash_file_ptr open(int access, uint64_t base = 0) {
        return hash_file_ptr(kvd::hash_file_open(path_, base, 16384, access | writer_flags, 0600, record_and_raise));
    }
    void store_pages(kvd::hash_file_t* file, uint32_t from, uint32_t to, std::size_t size) {
        for (uint32_t n = from; n < to; ++n) {
            const auto key = page_key(n);
            const auto data = data_for(n, size);
            ASSERT_EQ(kvd::hash_file_store(file, key.data(), key.size(), data.data(), data.size(), true), 0) << n;
        }
    }
    void expect_pages(kvd::hash_file_t* file, uint32_t from, uint32_t to, std::size_t size) {
        std::vector<uint8_t> got;
        for (uint32_t n = from; n < to; ++n) {
            const auto key = page_key(n);
            ASSERT_TRUE(kvd::hash_file_fetch(file, key.data(), key.size(), got)) << n;
            ASSERT_EQ(got, data_for(n, size)) << n;
        }
    }

    std::string path_;
};

TEST_F(HashFile, NewFileHasTheDocumentedLayout) {
    auto file = create(16384);
    ASSERT_TRUE(file);
    EXPECT_EQ(kvd::hash_file_extent(file.get()), int64_t{3} * 16384);
    const std::vector<uint8_t> bytes = read_file(path_);
    ASSERT_EQ(bytes.size(), 3u * 16384);  // header, directory, one bucket

    const uint8_t header[96] = {
        // marker "vse propalo!" and four zero bytes
        0x76, 0x73, 0x65, 0x20, 0x70, 0x72, 0x6F, 0x70, 0x61, 0x6C, 0x6F, 0x21, 0x00, 0x00, 0x00, 0x00,
        0xCE, 0x9A, 0x57, 0x13,                          // magic 0x13579ACE
        0x00, 0x00, 0x00, 0x01,                          // version word 0x01000000
        0x00, 0x40, 0x00, 0x00,                          // block size 16384
        0x00, 0x00, 0x00, 0x00,                          // padding
        0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // directory at 16384
        0x00, 0x40, 0x00, 0x00,                          // directory size 16384 (2048 entries)
        0x0B, 0x00, 0x00, 0x00,                          // directory bits 11
        0x00, 0x40, 0x00, 0x00,                          // bucket size 16384
        0xA6, 0x02, 0x00, 0x00,                          // 678 elements per bucket
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // next unallocated 65536 (4 blocks)
        0xFB, 0x03, 0x00, 0x00,                          // header free-space capacity 1019
        0x00, 0x00, 0x00, 0x00,                          // no header free-space entries
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no free-space stack
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // (empty table)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(0, std::memcmp(bytes.data(), header, sizeof header));

    // Every directory entry names the bucket at 2 blocks = 32768.
    const uint8_t entry[8] = {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes.data() + 16384, entry, 8));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 16384 + 2047 * 8, entry, 8));

    const uint8_t bucket[116] = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // one free-space entry, padding
        0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // size 16384, padding
        0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // at 49152 (block 3)
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // five unused entries (80 bytes)
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x00, 0x00,  // bucket bits 0
        0x00, 0x00, 0x00, 0x00,  // no elements
        0xFF, 0xFF, 0xFF, 0xFF,  // element 0: hash -1, empty
    };
    EXPECT_EQ(0, std::memcmp(bytes.data() + 32768, bucket, sizeof bucket));
}

TEST_F(HashFile, KeyHashFollowsTheFormula) {
    // Key 01 00 00 00: 4 * 0x238F13AF = 0x8E3C4EBC; + 1 -> 0x8E3C4EBD, low 31 bits 0x0E3C4EBD;
    // 0x0E3C4EBD * 1043968405 = 0x499F8101 (mod 2^32); 12345 - 0x499F8101 = 0xB660AF38, whose
    // low 31 bits are 0x3660AF38.
    const uint8_t key[] = {1, 0, 0, 0};
    EXPECT_EQ(kvd::hash_file_key_hash(key, 4), 0x3660AF38);
    // A negative byte is sign-extended: key FF gives (0x238F13AF + 0xFFFFFFFF) & 0x7FFFFFFF.
    const uint8_t high[] = {0xFF};
    const uint32_t v = (0x238F13AFu + 0xFFFFFFFFu) & 0x7FFFFFFFu;
    EXPECT_EQ(kvd::hash_file_key_hash(high, 1), static_cast<int32_t>((12345u - v * 1043968405u) & 0x7FFFFFFFu));
}

TEST_F(HashFile, StoresFetchesAndReportsCodes) {
    auto file = create(16384);
    ASSERT_TRUE(file);
    const std::string key = "page", other = "pagez";
    ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), "one", 3, false), 0);
    EXPECT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), "two", 3, false), 1);
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_cannot_replace);
    EXPECT_EQ(kvd::hash_file_store(file.get(), nullptr, 0, "x", 1, true), -1);
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_illegal_data);
    // Refused by its length alone, before a byte of it is read.
    EXPECT_EQ(kvd::hash_file_store(file.get(), key.data(), std::size_t{1} << 30, "x", 1, true), -1);
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_illegal_data);
    // Same first four bytes, other length: a different key.
    ASSERT_EQ(kvd::hash_file_store(file.get(), other.data(), other.size(), "", 0, false), 0);

    std::vector<uint8_t> got;
    ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "one");
    ASSERT_TRUE(kvd::hash_file_fetch(file.get(), other.data(), other.size(), got));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(kvd::hash_file_fetch(file.get(), "pag", 3, got));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_item_not_found);
    file.reset();

    auto reader = open(kvd::hash_file_reader);
    ASSERT_TRUE(reader);
    EXPECT_EQ(kvd::hash_file_store(reader.get(), key.data(), key.size(), "z", 1, true), -1);
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_reader_cant_store);
    ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), key.data(), key.size(), got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "one");
}

TEST_F(HashFile, ReplacesInPlaceWhenTheSizeIsEqualAndMovesOtherwise) {
    auto file = create(16384);
    ASSERT_TRUE(file);
    ASSERT_EQ(kvd::hash_file_store(file.get(), "KEY1", 4, "AAAAAAAA", 8, true), 0);
    const std::vector<uint8_t> before = read_file(path_);
    const std::string needle = "KEY1AAAAAAAA";
    const auto at = std::search(before.begin(), before.end(), needle.begin(), needle.end());
    ASSERT_NE(at, before.end());
    const std::size_t offset = static_cast<std::size_t>(at - before.begin());

    ASSERT_EQ(kvd::hash_file_store(file.get(), "KEY1", 4, "BBBBBBBB", 8, true), 0);
    std::vector<uint8_t> after = read_file(path_);
    EXPECT_EQ(std::string(after.begin() + offset, after.begin() + offset + 12), "KEY1BBBBBBBB");

    ASSERT_EQ(kvd::hash_file_store(file.get(), "KEY1", 4, "CCCCCCCCCCCC", 12, true), 0);
    after = read_file(path_);
    EXPECT_EQ(std::string(after.begin() + offset, after.begin() + offset + 12), "KEY1BBBBBBBB");
    const std::string moved = "KEY1CCCCCCCCCCCC";
    EXPECT_NE(std::search(after.begin(), after.end(), moved.begin(), moved.end()), after.end());
    std::vector<uint8_t> got;
    ASSERT_TRUE(kvd::hash_file_fetch(file.get(), "KEY1", 4, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "CCCCCCCCCCCC");
}

TEST_F(HashFile, SplitsBucketWhenFull) {
    auto file = create(16384);
    ASSERT_TRUE(file);
    // One bucket serves the whole directory and holds 678 elements: the 679th key splits it.
    store_pages(file.get(), 0, 678, 40);
    EXPECT_EQ(kvd::hash_file_stats(file.get()).distinct_buckets, 1);
    store_pages(file.get(), 678, 679, 40);
    EXPECT_EQ(kvd::hash_file_stats(file.get()).distinct_buckets, 2);
    EXPECT_EQ(kvd::hash_file_stats(file.get()).directory_bits, 11);
    expect_pages(file.get(), 0, 679, 40);
    file.reset();
    auto again = open(kvd::hash_file_reader);
    ASSERT_TRUE(again);
    expect_pages(again.get(), 0, 679, 40);
}

TEST_F(HashFile, DoublesTheDirectoryAndFindsEveryKeyAfterReopening) {
    // 512-byte blocks: 64 directory entries (6 bits) and 16 elements per bucket, so a few
    // thousand keys split buckets down to the directory's depth and double it more than once.
    auto file = create(512);
    ASSERT_TRUE(file);
    ASSERT_EQ(kvd::hash_file_stats(file.get()).directory_bits, 6);
    const int64_t first_directory = kvd::hash_file_stats(file.get()).directory_address;
    store_pages(file.get(), 1, 3000, 60);
    const kvd::hash_file_stats_t stats = kvd::hash_file_stats(file.get());
    EXPECT_GT(stats.directory_bits, 6);
    EXPECT_NE(stats.directory_address, first_directory);
    expect_pages(file.get(), 1, 3000, 60);
    // Replace half of them with records of another size, so space is freed and reused.
    store_pages(file.get(), 1, 1500, 200);
    file.reset();

    auto again = open(kvd::hash_file_reader);
    ASSERT_TRUE(again);
    EXPECT_EQ(kvd::hash_file_stats(again.get()).directory_bits, stats.directory_bits);
    expect_pages(again.get(), 1, 1500, 200);
    expect_pages(again.get(), 1500, 3000, 60);
}

TEST_F(HashFile, KeepsEveryRecordThroughManyReplacementsOfChangingSize) {
    // Small blocks and records of many sizes, replaced again and again: space is freed into the
    // bucket and header tables, header tables overflow onto the free-space stack and are popped
    // back. Every record must stay intact, before and after reopening.
    auto file = create(512);
    ASSERT_TRUE(file);
    std::mt19937 random(7);
    std::vector<std::size_t> sizes(400, 0);
    bool stack_used = false;
    for (int round = 0; round < 6000; ++round) {
        stack_used = stack_used || kvd::hash_file_stats(file.get()).stack_top != 0;
        const uint32_t n = random() % 400;
        sizes[n] = 1 + random() % 1500;
        const auto key = page_key(n);
        const auto data = data_for(n + sizes[n], sizes[n]);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    }
    auto check = [&](kvd::hash_file_t* f) {
        std::vector<uint8_t> got;
        for (uint32_t n = 0; n < sizes.size(); ++n) {
            const auto key = page_key(n);
            ASSERT_EQ(kvd::hash_file_fetch(f, key.data(), key.size(), got), sizes[n] != 0) << n;
            if (sizes[n] != 0) {
                ASSERT_EQ(got, data_for(n + sizes[n], sizes[n])) << n;
            }
        }
    };
    EXPECT_TRUE(stack_used);
    check(file.get());
    // Many short new records drain the header table, so that blocks of the stack are taken back
    // into it.
    for (uint32_t n = 400; n < 3400; ++n) {
        sizes.push_back(1 + n % 8);
        const auto key = page_key(n);
        const auto data = data_for(n + sizes[n], sizes[n]);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    }
    check(file.get());
    file.reset();
    auto again = open(kvd::hash_file_reader);
    ASSERT_TRUE(again);
    check(again.get());
    again.reset();
    // A writer's first store accounts for every byte the file describes: no space the file lists
    // as free may hold a record or another free space.
    again = open(kvd::hash_file_writer);
    ASSERT_TRUE(again);
    const auto key = page_key(0);
    sizes[0] = 9;
    const auto data = data_for(sizes[0], sizes[0]);
    ASSERT_EQ(kvd::hash_file_store(again.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    check(again.get());
}

// What the file says on disk after each store, not only what the handle holds, must be whole: a
// writer opening it anew accounts for every byte before its first store, and finds every record.
TEST_F(HashFile, AfterEveryStoreTheFileOnDiskIsWhole) {
    { ASSERT_TRUE(create(512)); }
    std::mt19937 random(5);
    std::vector<std::size_t> sizes(30, 0);
    for (int round = 0; round < 300; ++round) {
        auto file = open(kvd::hash_file_writer);
        ASSERT_TRUE(file) << round;
        const uint32_t n = random() % 30;
        sizes[n] = 1 + random() % 1200;
        const auto key = page_key(n);
        const auto data = data_for(n + sizes[n], sizes[n]);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0)
            << round << ": " << last_fatal;
    }
    auto file = open(kvd::hash_file_reader);
    ASSERT_TRUE(file);
    std::vector<uint8_t> got;
    for (uint32_t n = 0; n < 30; ++n) {
        const auto key = page_key(n);
        ASSERT_EQ(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got), sizes[n] != 0) << n;
        if (sizes[n] != 0) {
            ASSERT_EQ(got, data_for(n + sizes[n], sizes[n])) << n;
        }
    }
}

TEST_F(HashFile, LivesAtABaseOffsetWithoutTouchingTheBytesBefore) {
    auto file = create(1024, 1000);
    ASSERT_TRUE(file);
    store_pages(file.get(), 0, 200, 100);
    file.reset();
    const std::vector<uint8_t> bytes = read_file(path_);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000), std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 1016, "\xCE\x9A\x57\x13", 4));
    auto again = open(kvd::hash_file_writer, 1000);
    ASSERT_TRUE(again);
    EXPECT_LT(kvd::hash_file_stats(again.get()).next_address, static_cast<int64_t>(bytes.size()));
    expect_pages(again.get(), 0, 200, 100);
}

TEST_F(HashFile, MadeNewAtABaseOffsetKeepsTheBytesBeforeIt) {
    // A hash file made anew inside a larger file empties only itself: the bytes before its base
    // belong to the file that carries it (a program with a map appended, say).
    {
        auto file = create(1024, 1000);
        ASSERT_TRUE(file);
        store_pages(file.get(), 0, 50, 100);
    }
    std::vector<uint8_t> bytes = read_file(path_);
    std::fill(bytes.begin(), bytes.begin() + 1000, uint8_t{0xA5});
    write_file(path_, bytes);

    auto file = create(1024, 1000);
    ASSERT_TRUE(file);
    const auto key = page_key(7);
    std::vector<uint8_t> got;
    EXPECT_FALSE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got));  // emptied
    store_pages(file.get(), 100, 110, 30);
    file.reset();

    const std::vector<uint8_t> after = read_file(path_);
    ASSERT_GT(after.size(), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 1000), std::vector<uint8_t>(1000, 0xA5));
    auto again = open(kvd::hash_file_reader, 1000);
    ASSERT_TRUE(again);
    expect_pages(again.get(), 100, 110, 30);
    EXPECT_FALSE(kvd::hash_file_fetch(again.get(), key.data(), key.size(), got));
}

TEST_F(HashFile, RefusesFilesThatAreNotHashFiles) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<uint8_t> bytes;
        int code;
    };
    const Case cases[] = {
        {"magic", 16, {0xCF}, kvd::hash_file_bad_magic},
        {"version", 23, {0x02}, kvd::hash_file_bad_magic},
        {"block size", 24, {0x00, 0x41}, kvd::hash_file_damaged_header},
        {"directory bits", 44, {0x0C}, kvd::hash_file_damaged_header},
        {"directory address", 36, {0x01}, kvd::hash_file_damaged_header},
        {"free count", 68, {0xFF, 0x7F}, kvd::hash_file_damaged_header},
        {"negative free count", 68, {0xFF, 0xFF, 0xFF, 0xFF}, kvd::hash_file_damaged_header},
        {"next address", 60, {0x01}, kvd::hash_file_damaged_header},
        {"next address not on a block boundary", 56, {0x01}, kvd::hash_file_damaged_header},
        {"bucket size", 49, {0x20}, kvd::hash_file_damaged_header},
        {"elements per bucket", 52, {0xA7}, kvd::hash_file_damaged_header},
        {"free-space capacity", 64, {0xFC}, kvd::hash_file_damaged_header},
        // 2^61 entries: eight bytes each wrap the directory size to 0, which the size field holds.
        {"directory bits past any directory", 40, {0, 0, 0, 0, 61, 0, 0, 0}, kvd::hash_file_damaged_header},
        {"directory entry", 16384 + 5, {0x01}, kvd::hash_file_damaged_header},
    };
    ASSERT_TRUE(create(16384));
    const std::vector<uint8_t> good = read_file(path_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
        write_file(path_, bad);
        EXPECT_FALSE(open(kvd::hash_file_reader));
        EXPECT_EQ(kvd::hash_file_errno(), c.code);
    }
    // The marker is never compared.
    std::vector<uint8_t> other_marker = good;
    other_marker[0] = 'X';
    write_file(path_, other_marker);
    EXPECT_TRUE(open(kvd::hash_file_reader));

    write_file(path_, std::vector<uint8_t>(good.begin(), good.begin() + 50));
    EXPECT_FALSE(open(kvd::hash_file_reader));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_read_error);
    write_file(path_, {});
    EXPECT_FALSE(open(kvd::hash_file_reader));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_empty_database);
}

TEST_F(HashFile, DamagedBucketOrRecordRaisesAndBreaksTheHandle) {
    {
        auto file = create(16384);
        ASSERT_TRUE(file);
        store_pages(file.get(), 0, 10, 30);
    }
    const std::vector<uint8_t> good = read_file(path_);
    // Element 0 of the bucket at 32768 lies at 32768 + 112; find an occupied one and give it a
    // data size far past the end of the file.
    std::size_t element = 0;
    for (std::size_t k = 0; k < 678; ++k) {
        if (std::memcmp(good.data() + 32768 + 112 + k * 24, "\xFF\xFF\xFF\xFF", 4) != 0) {
            element = 32768 + 112 + k * 24;
            break;
        }
    }
    ASSERT_NE(element, 0u);
    // The bucket's free-space table (count, then 16-byte entries of size, padding and address)
    // holding one space of 16 bytes that starts at the element's record.
    const auto free_space_over = [&good](std::size_t at) {
        std::vector<uint8_t> bytes = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), good.begin() + static_cast<std::ptrdiff_t>(at + 8),
                     good.begin() + static_cast<std::ptrdiff_t>(at + 16));
        return bytes;
    };

    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<uint8_t> bytes;
        const char* fatal;
    };
    const Case cases[] = {
        {"data size", element + 20, {0xFF, 0xFF, 0xFF, 0x7F}, "damaged bucket element"},
        {"negative key size", element + 16, {0xFF, 0xFF, 0xFF, 0xFF}, "damaged bucket element"},
        {"negative data size", element + 20, {0xFF, 0xFF, 0xFF, 0xFF}, "damaged bucket element"},
        {"record address", element + 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, "damaged bucket element"},
        {"count", 32768 + 108, {0x00, 0x00, 0x00, 0x00}, "damaged bucket"},
        {"free entries", 32768, {0x07}, "damaged bucket"},
        {"bucket bits", 32768 + 104, {0x0C}, "damaged bucket"},
        // Bits 1 while every directory entry names the bucket: a split would repoint the other
        // half of the directory, and the records the other bucket takes would vanish.
        {"bucket bits disagreeing with the directory", 32768 + 104, {0x01}, "damaged bucket"},
        // One free space of 16 bytes at the first live record: a store would write over it.
        {"free space over a live record", 32768, free_space_over(element), "damaged bucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
        write_file(path_, bad);
        auto file = open(kvd::hash_file_writer);
        ASSERT_TRUE(file);
        std::vector<uint8_t> got;
        const auto key = page_key(3);
        EXPECT_EQ(raised_text([&] { kvd::hash_file_fetch(file.get(), key.data(), key.size(), got); }),
                  "GDBM fatal error");
        EXPECT_EQ(last_fatal, c.fatal);
        // Broken: later calls raise too, also for a store.
        EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), key.data(), key.size(), "x", 1, true); }),
                  "GDBM fatal error");
        EXPECT_EQ(last_fatal, "file broken by an earlier error");
        file.reset();
        EXPECT_EQ(read_file(path_), bad);  // refused before anything was written
    }

    // An element whose data size runs one byte past the end of the file, though not past the
    // end of the used part (the next unallocated address), is refused when its bucket is read,
    // before any buffer is sized from it, also when another key of the bucket is fetched.
    {
        int64_t address = 0;
        for (int k = 7; k >= 0; --k) address = address << 8 | good[element + 8 + static_cast<std::size_t>(k)];
        const uint32_t past_end = static_cast<uint32_t>(static_cast<int64_t>(good.size()) - address - 4 + 1);
        ASSERT_LT(address + 4 + past_end, int64_t{4} * 16384);
        std::vector<uint8_t> bad = good;
        for (int k = 0; k < 4; ++k) bad[element + 20 + static_cast<std::size_t>(k)] = static_cast<uint8_t>(past_end >> (8 * k));
        write_file(path_, bad);
        const uint32_t damaged_key = good[element + 4];  // the first key byte: the page number
        const auto other = page_key((damaged_key + 1) % 10);
        auto file = open(kvd::hash_file_reader);
        ASSERT_TRUE(file);
        std::vector<uint8_t> got;
        EXPECT_EQ(raised_text([&] { kvd::hash_file_fetch(file.get(), other.data(), other.size(), got); }),
                  "GDBM fatal error");
        EXPECT_EQ(last_fatal, "read error");
    }

    // A record cut off by truncation is a read error.
    write_file(path_, std::vector<uint8_t>(good.begin(), good.end() - 100));
    auto file = open(kvd::hash_file_reader);
    ASSERT_TRUE(file);
    std::vector<uint8_t> got;
    std::string raised;
    for (uint32_t n = 0; n < 10 && raised.empty(); ++n) {
        const auto key = page_key(n);
        try {
            kvd::hash_file_fetch(file.get(), key.data(), key.size(), got);
        } catch (const char* text) {
            raised = text;
        }
    }
    EXPECT_EQ(raised, "GDBM fatal error");
    EXPECT_EQ(last_fatal, "read error");
}

TEST_F(HashFile, WithoutAHandlerAFatalErrorRaisesTheEngineError) {
    ASSERT_TRUE(create(16384));
    std::vector<uint8_t> bytes = read_file(path_);
    bytes[32768 + 108] = 5;  // count without elements
    write_file(path_, bytes);
    hash_file_ptr file(kvd::hash_file_open(path_, 0, 16384, kvd::hash_file_reader, 0600, nullptr));
    ASSERT_TRUE(file);
    std::vector<uint8_t> got;
    EXPECT_EQ(raised_text([&] { kvd::hash_file_fetch(file.get(), "k", 1, got); }), "gdbm fatal: damaged bucket");
}

TEST_F(HashFile, NewFileNeedsABlockSizeOfSixtyFourTimesAPowerOfTwo) {
    EXPECT_FALSE(create(1000));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_block_size_error);
    auto small = create(100);  // below 512: 1024
    ASSERT_TRUE(small);
    EXPECT_EQ(kvd::hash_file_stats(small.get()).block_size, 1024);
}

TEST_F(HashFile, LockingKeepsASecondWriterOut) {
    hash_file_ptr writer(kvd::hash_file_open(path_, 0, 1024, kvd::hash_file_new, 0600, record_and_raise));
    ASSERT_TRUE(writer);
    EXPECT_FALSE(kvd::hash_file_open(path_, 0, 1024, kvd::hash_file_reader, 0600, record_and_raise));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_cant_be_reader);
    writer.reset();
    hash_file_ptr reader(kvd::hash_file_open(path_, 0, 1024, kvd::hash_file_reader, 0600, record_and_raise));
    ASSERT_TRUE(reader);
    EXPECT_FALSE(kvd::hash_file_open(path_, 0, 1024, kvd::hash_file_writer, 0600, record_and_raise));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_cant_be_writer);
}

TEST_F(HashFile, EmptyKeyWithEmptyDataIsARecordLikeAnyOther) {
    // Its record holds no bytes at all; both the one-record cache (the second fetch) and the
    // record just read (after reopening) must still compare as the key.
    auto file = create(1024);
    ASSERT_TRUE(file);
    ASSERT_EQ(kvd::hash_file_store(file.get(), "", 0, "", 0, true), 0);
    std::vector<uint8_t> got{1};
    ASSERT_TRUE(kvd::hash_file_fetch(file.get(), "", 0, got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(kvd::hash_file_store(file.get(), "", 0, "", 0, false), 1);
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_cannot_replace);
    file.reset();
    auto again = open(kvd::hash_file_reader);
    ASSERT_TRUE(again);
    for (int k = 0; k < 2; ++k) {
        got = {1};
        ASSERT_TRUE(kvd::hash_file_fetch(again.get(), "", 0, got)) << k;
        EXPECT_TRUE(got.empty()) << k;
    }
    again.reset();
    // Its record starts where the free space left after it starts: the two share no byte, so a
    // writer accepts the file.
    again = open(kvd::hash_file_writer);
    ASSERT_TRUE(again);
    ASSERT_EQ(kvd::hash_file_store(again.get(), "k", 1, "v", 1, true), 0);
    ASSERT_TRUE(kvd::hash_file_fetch(again.get(), "", 0, got));
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(kvd::hash_file_fetch(again.get(), "k", 1, got));
    EXPECT_EQ(got, std::vector<uint8_t>{'v'});
}

}  // namespace

namespace {

// Free space is handed out for new records. A header entry naming the bytes of the directory or of
// a bucket (damage) would have a record written over them: the file would no longer open, or the
// bucket, written back over the record, would lose the records of both while every store reported
// success. Such a header is refused at open, before anything is written.
TEST_F(HashFile, HeaderFreeSpaceOverTheDirectoryOrABucketIsRefused) {
    { ASSERT_TRUE(create(512)); }
    const std::vector<uint8_t> good = read_file(path_);
    // A new 512-byte file: directory at 512, its one bucket at 1024, next unallocated 2048.
    const struct {
        const char* name;
        uint16_t size;
        uint16_t address;
    } cases[] = {{"the directory", 512, 512}, {"the bucket", 512, 1024}, {"the bucket's last bytes", 100, 1500},
                 {"the directory's last bytes", 100, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[68] = 1;  // one header entry: size, padding, address
        const uint8_t entry[16] = {static_cast<uint8_t>(c.size), static_cast<uint8_t>(c.size >> 8), 0, 0, 0, 0, 0, 0,
                                   static_cast<uint8_t>(c.address), static_cast<uint8_t>(c.address >> 8), 0, 0,
                                   0, 0, 0, 0};
        std::copy(std::begin(entry), std::end(entry), bad.begin() + 80);
        write_file(path_, bad);
        EXPECT_FALSE(open(kvd::hash_file_writer));
        EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_damaged_header);
        EXPECT_EQ(read_file(path_), bad);
    }
}

TEST_F(HashFile, RecordOverTheDirectoryOrABucketIsRefused) {
    // The key is the directory's first four bytes (entry 0 names the bucket at 1024: 00 04 00 00),
    // so a record moved over the directory would even be taken for the key's own.
    const uint8_t key[4] = {0x00, 0x04, 0x00, 0x00};
    {
        auto file = create(512);
        ASSERT_TRUE(file);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key, 4, "abcd", 4, true), 0);
    }
    // A new 512-byte file: directory at 512 (64 entries), its one bucket at 1024, and the record
    // of 8 bytes in the bucket's free space at 1536. The element lies at 1024 + 112 + 24 k.
    const std::vector<uint8_t> good = read_file(path_);
    ASSERT_EQ(good.size(), 1544u);
    std::size_t element = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        if (std::memcmp(good.data() + 1024 + 112 + k * 24, "\xFF\xFF\xFF\xFF", 4) != 0) element = 1024 + 112 + k * 24;
    }
    ASSERT_NE(element, 0u);
    const uint8_t at_1536[8] = {0x00, 0x06, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, std::memcmp(good.data() + element + 8, at_1536, 8));

    const struct {
        const char* name;
        uint16_t address;
        bool refused;
    } cases[] = {
        {"the directory's first bytes", 512, true},
        {"across the directory's end into the bucket", 1020, true},
        {"the bucket's first bytes", 1024, true},
        {"the bucket's last bytes", 1532, true},
        {"its own place, right after the bucket", 1536, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[element + 8] = static_cast<uint8_t>(c.address);
        bad[element + 9] = static_cast<uint8_t>(c.address >> 8);
        write_file(path_, bad);
        last_fatal.clear();
        auto file = open(kvd::hash_file_writer);
        ASSERT_TRUE(file);
        std::vector<uint8_t> got;
        if (!c.refused) {
            ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key, 4, got));
            EXPECT_EQ(std::string(got.begin(), got.end()), "abcd");
            continue;
        }
        EXPECT_EQ(raised_text([&] { kvd::hash_file_fetch(file.get(), key, 4, got); }), "GDBM fatal error");
        EXPECT_EQ(last_fatal, "damaged bucket element");
        // Neither replaced in place over them nor freed into the free space.
        EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), key, 4, "wxyz", 4, true); }), "GDBM fatal error");
        file.reset();
        EXPECT_EQ(read_file(path_), bad);
    }
}

// A flush the system could not finish may have lost what was written, so it fails the operation
// that asked for it, as a failed write does. A file that supports no synchronisation loses nothing.
TEST_F(HashFile, FlushThatFailsFailsTheCreateTheStoreAndTheClose) {
    constexpr int flags = kvd::hash_file_no_lock | kvd::hash_file_sync_writes;
    const auto make = [this] {
        return kvd::hash_file_open(path_, 0, 512, kvd::hash_file_new | flags, 0600, record_and_raise);
    };
    const std::vector<uint8_t> big(1024, 7);  // more than the bucket's free space: the header changes
    for (const int error : {EIO, EINVAL}) {
        SCOPED_TRACE(error);
        const bool lost = error == EIO;
        std::filesystem::remove(path_);
        {
            storage_test::sync_error_t failing(error);
            hash_file_ptr made(make());
            EXPECT_EQ(made == nullptr, lost);
            if (lost) {
                EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_write_error);
            }
        }
        hash_file_ptr file(make());
        ASSERT_TRUE(file);
        storage_test::sync_error_t failing(error);
        // An explicit flush answers the failure without breaking the file.
        EXPECT_EQ(kvd::hash_file_flush(file.get()), !lost);
        EXPECT_EQ(kvd::hash_file_errno(), lost ? kvd::hash_file_write_error : kvd::hash_file_no_error);
        last_fatal.clear();
        EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), "k", 1, big.data(), big.size(), true); }),
                  lost ? "GDBM fatal error" : "(nothing raised)");
        EXPECT_EQ(last_fatal, lost ? "write error" : "");
        EXPECT_EQ(kvd::hash_file_close(file.release()), !lost);
        EXPECT_EQ(kvd::hash_file_errno(), lost ? kvd::hash_file_write_error : kvd::hash_file_no_error);
        // A reader has nothing to flush.
        kvd::hash_file_t* reader =
            kvd::hash_file_open(path_, 0, 512, kvd::hash_file_reader | flags, 0600, record_and_raise);
        ASSERT_NE(reader, nullptr);
        EXPECT_TRUE(kvd::hash_file_flush(reader));
        EXPECT_TRUE(kvd::hash_file_close(reader));
    }
}

// A store whose record cannot be written (the disk is full) after the free space, the bucket and
// the header in memory have taken it in fails, but the handle keeps it: the next store, flush or
// close writes it first, and fails as the store did while the disk is still full, so that one
// tried again once the disk has room loses nothing.
TEST_F(HashFile, StoreWhoseWritesFailIsWrittenByTheNextRequest) {
    const std::vector<uint8_t> big(2000, 0x5A);  // more than the free space: blocks from the end
    const auto key = page_key(100);
    const auto other = page_key(101);
    for (const char* next : {"store", "flush", "close"}) {
        SCOPED_TRACE(next);
        std::filesystem::remove(path_);
        hash_file_ptr file = create(512);
        ASSERT_TRUE(file);
        store_pages(file.get(), 0, 10, 30);
        {
            storage_test::file_size_limit_t full(std::filesystem::file_size(path_));
            for (int attempt = 0; attempt < 2; ++attempt) {
                last_fatal.clear();
                EXPECT_EQ(raised_text([&] {
                              kvd::hash_file_store(file.get(), key.data(), key.size(), big.data(), big.size(), true);
                          }),
                          "GDBM fatal error");
                EXPECT_EQ(last_fatal, "write error");
            }
            EXPECT_FALSE(kvd::hash_file_flush(file.get()));
            EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_write_error);
        }
        if (std::string(next) == "store") {
            EXPECT_EQ(kvd::hash_file_store(file.get(), other.data(), other.size(), "x", 1, true), 0);
        } else if (std::string(next) == "flush") {
            EXPECT_TRUE(kvd::hash_file_flush(file.get()));
        }
        EXPECT_TRUE(kvd::hash_file_close(file.release()));
        file = open(kvd::hash_file_reader);
        ASSERT_TRUE(file);
        expect_pages(file.get(), 0, 10, 30);
        std::vector<uint8_t> got;
        ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got));
        EXPECT_EQ(got, big);
        EXPECT_EQ(kvd::hash_file_fetch(file.get(), other.data(), other.size(), got), std::string(next) == "store");
    }
}

}  // namespace

namespace {

// What a 512-byte-block file holds, read from its bytes: a record's element and where it lies.
struct stored_record_t {
    std::size_t element;  // the element's offset in the file
    std::size_t bucket;   // its bucket's offset
    uint32_t page;        // the key, a page number
    int64_t address;
    int64_t size;
};

std::vector<stored_record_t> records_of(const std::vector<uint8_t>& file) {
    const std::size_t dir = static_cast<std::size_t>(le_at(file, 32, 8));
    const std::size_t entries = std::size_t{1} << le_at(file, 44, 4);
    std::set<std::size_t> buckets;
    for (std::size_t k = 0; k < entries; ++k) buckets.insert(static_cast<std::size_t>(le_at(file, dir + 8 * k, 8)));
    std::vector<stored_record_t> records;
    for (const std::size_t bucket : buckets) {
        for (std::size_t k = 0; k < 16; ++k) {
            const std::size_t e = bucket + 112 + 24 * k;
            if (le_at(file, e, 4) == -1) continue;
            records.push_back({e, bucket, static_cast<uint32_t>(le_at(file, e + 4, 4)), le_at(file, e + 8, 8),
                               le_at(file, e + 16, 4) + le_at(file, e + 20, 4)});
        }
    }
    return records;
}

// Where the bytes of the used part of a 512-byte-block file go: the header, the directory, each
// bucket, record, free space of the header, the buckets and the stack, and each block of the
// stack. Answers the first range of more than 16 bytes lost to all of them ("" when none): space
// is only dropped in fragments of 4 bytes or less (a record shrunk in place now and then leaves
// two or three side by side).
std::string lost_space(const std::vector<uint8_t>& file) {
    std::vector<std::pair<int64_t, int64_t>> parts;  // start, end
    const auto add_free = [&](std::size_t table, int64_t count) {
        for (int64_t k = 0; k < count; ++k) {
            const std::size_t at = table + 16 * static_cast<std::size_t>(k);
            parts.emplace_back(le_at(file, at + 8, 8), le_at(file, at + 8, 8) + le_at(file, at, 4));
        }
    };
    parts.emplace_back(0, 512);
    const int64_t dir = le_at(file, 32, 8);
    parts.emplace_back(dir, dir + (int64_t{8} << le_at(file, 44, 4)));
    add_free(80, le_at(file, 68, 4));
    std::set<std::size_t> buckets;
    for (std::size_t k = 0; k < (std::size_t{1} << le_at(file, 44, 4)); ++k) {
        buckets.insert(static_cast<std::size_t>(le_at(file, static_cast<std::size_t>(dir) + 8 * k, 8)));
    }
    for (const std::size_t bucket : buckets) {
        parts.emplace_back(bucket, bucket + 512);
        add_free(bucket + 8, le_at(file, bucket, 4));
    }
    for (const stored_record_t& r : records_of(file)) parts.emplace_back(r.address, r.address + r.size);
    const int64_t stack_bytes = le_at(file, 64, 4) * 16 / 2 + 32;
    for (int64_t top = le_at(file, 72, 8); top != 0; top = le_at(file, static_cast<std::size_t>(top) + 8, 8)) {
        parts.emplace_back(top, top + stack_bytes);
        add_free(static_cast<std::size_t>(top) + 16, le_at(file, static_cast<std::size_t>(top) + 4, 4));
    }
    std::sort(parts.begin(), parts.end());
    int64_t reach = 0;
    for (const auto& [start, end] : parts) {
        if (start - reach > 16) return std::to_string(reach) + " to " + std::to_string(start);
        reach = std::max(reach, end);
    }
    const int64_t used = le_at(file, 56, 8);
    return used - reach > 16 ? std::to_string(reach) + " to " + std::to_string(used) : "";
}

}  // namespace

// Each free space, record, bucket and free-space block is checked where it is read against what
// lies near it; a free space over a record of another bucket, two free spaces over the same bytes,
// or a record running over the next one pass those checks. The first store would write a record
// over another record (or two stores the same bytes), each reporting success, so the writer checks
// that no two of them share a byte, and that each bucket is named by the directory entries its
// depth gives and no other, before its first store, and refuses the store otherwise.
TEST_F(HashFile, SpaceSharedByAFreeSpaceOrRecordWithAnotherIsRefusedBeforeAnyStore) {
    std::vector<std::size_t> sizes(200, 0);
    {
        auto file = create(512);
        ASSERT_TRUE(file);
        std::mt19937 random(11);
        for (int round = 0; round < 1500; ++round) {
            const uint32_t n = round < 200 ? static_cast<uint32_t>(round) : random() % 200;
            sizes[n] = 1 + random() % 700;
            const auto key = page_key(n);
            const auto data = data_for(n + sizes[n], sizes[n]);
            ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
        }
    }
    const std::vector<uint8_t> good = read_file(path_);
    const std::vector<stored_record_t> records = records_of(good);
    ASSERT_EQ(records.size(), 200u);
    ASSERT_GE(le_at(good, 68, 4), 2);  // two header free spaces at least
    const std::size_t stack = static_cast<std::size_t>(le_at(good, 72, 8));
    ASSERT_NE(stack, 0u);
    ASSERT_GE(le_at(good, stack + 4, 4), 1);  // the top block holds a free space
    const stored_record_t& victim = records[0];
    const auto other_bucket = std::find_if(records.begin(), records.end(),
                                           [&](const stored_record_t& r) { return r.bucket != victim.bucket; });
    ASSERT_NE(other_bucket, records.end());
    // Two records one right after the other: the first grown by the second's size covers it.
    const stored_record_t* first = nullptr;
    const stored_record_t* next = nullptr;
    for (const auto& a : records) {
        for (const auto& b : records) {
            if (a.address + a.size == b.address && first == nullptr) {
                first = &a;
                next = &b;
            }
        }
    }
    ASSERT_NE(first, nullptr);
    // A free space of 16 bytes (size, padding, address) over the victim's record.
    const auto over_victim = [&](std::vector<uint8_t>& bad, std::size_t at) {
        put_le(bad, at, victim.size, 4);
        put_le(bad, at + 8, victim.address, 8);
    };

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* fatal;  // "" for none
    };
    const Case cases[] = {
        {"undamaged", [](std::vector<uint8_t>&) {}, ""},
        {"a header free space over a record", [&](std::vector<uint8_t>& bad) { over_victim(bad, 80); },
         "damaged free space"},
        {"a bucket's free space over another bucket's record",
         [&](std::vector<uint8_t>& bad) {
             const std::size_t bucket = other_bucket->bucket;
             if (le_at(bad, bucket, 4) == 0) put_le(bad, bucket, 1, 4);
             over_victim(bad, bucket + 8);
         },
         "damaged free space"},
        {"two header free spaces over the same bytes",
         [](std::vector<uint8_t>& bad) { std::copy(bad.begin() + 80, bad.begin() + 96, bad.begin() + 96); },
         "damaged free space"},
        {"a free space of the stack over a record", [&](std::vector<uint8_t>& bad) { over_victim(bad, stack + 16); },
         "damaged free space"},
        {"a header free space over a block of the stack",
         [&](std::vector<uint8_t>& bad) {
             put_le(bad, 80, le_at(bad, 64, 4) * 16 / 2 + 32, 4);
             put_le(bad, 88, static_cast<int64_t>(stack), 8);
         },
         "damaged free space"},
        {"a free space of the stack past the used part",
         [&](std::vector<uint8_t>& bad) {
             put_le(bad, stack + 16, 16, 4);
             put_le(bad, stack + 24, le_at(bad, 56, 8), 8);
         },
         "damaged free-space stack"},
        // The top block copied over a long record, each copy naming the other as the next one down.
        {"a free-space stack that leads back to its top",
         [&](std::vector<uint8_t>& bad) {
             const std::size_t bytes = static_cast<std::size_t>(le_at(bad, 64, 4)) * 16 / 2 + 32;
             const auto long_record = std::find_if(records.begin(), records.end(), [&](const stored_record_t& r) {
                 return r.size >= static_cast<int64_t>(bytes);
             });
             ASSERT_NE(long_record, records.end());
             const auto copy = static_cast<std::size_t>(long_record->address);
             std::copy(good.begin() + static_cast<std::ptrdiff_t>(stack),
                       good.begin() + static_cast<std::ptrdiff_t>(stack + bytes),
                       bad.begin() + static_cast<std::ptrdiff_t>(copy));
             put_le(bad, stack + 8, static_cast<int64_t>(copy), 8);
             put_le(bad, copy + 8, static_cast<int64_t>(stack), 8);
         },
         "damaged free-space stack"},
        {"a record running over the next one",
         [&](std::vector<uint8_t>& bad) {
             put_le(bad, first->element + 20, le_at(bad, first->element + 20, 4) + next->size, 4);
         },
         "damaged bucket element"},
        {"a directory entry naming a bucket outside its run",
         [](std::vector<uint8_t>& bad) {
             const std::size_t dir = static_cast<std::size_t>(le_at(bad, 32, 8));
             const std::size_t last = dir + 8 * ((std::size_t{1} << le_at(bad, 44, 4)) - 1);
             ASSERT_NE(le_at(bad, last, 8), le_at(bad, dir, 8));
             put_le(bad, last, le_at(bad, dir, 8), 8);
         },
         "damaged bucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        write_file(path_, bad);
        last_fatal.clear();
        {
            auto file = open(kvd::hash_file_writer);
            ASSERT_TRUE(file);
            // A replacement of the grown record's own size would be written in place.
            const auto key = page_key(first->page);
            const std::vector<uint8_t> data(static_cast<std::size_t>(first->size + next->size) - key.size(), 0xEE);
            EXPECT_EQ(raised_text([&] {
                          kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true);
                      }),
                      *c.fatal ? "GDBM fatal error" : "(nothing raised)");
            EXPECT_EQ(last_fatal, c.fatal);
            if (*c.fatal) {
                const auto other = page_key(1000);
                EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), other.data(), 4, "abc", 3, true); }),
                          "GDBM fatal error");
            }
        }
        if (*c.fatal) {
            EXPECT_EQ(read_file(path_), bad);
            continue;
        }
        // A sound file takes the store, and every other record reads back.
        auto file = open(kvd::hash_file_reader);
        ASSERT_TRUE(file);
        std::vector<uint8_t> got;
        for (uint32_t n = 0; n < 200; ++n) {
            if (n == first->page) continue;
            const auto key = page_key(n);
            ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got)) << n;
            ASSERT_EQ(got, data_for(n + sizes[n], sizes[n])) << n;
        }
    }
}

// The end of the used part is where whole blocks are taken for records too long for any free
// space. A directory lying past it (damage) would have such a record written over it, and the
// file would no longer open while the store reported success; such a header is refused at open.
TEST_F(HashFile, DirectoryPastTheEndOfTheUsedPartIsRefused) {
    { ASSERT_TRUE(create(512)); }
    std::vector<uint8_t> bad = read_file(path_);
    // A new 512-byte file: directory at 512, its one bucket at 1024, next unallocated 2048. The
    // directory copied to 2048 and named there, past the end of the used part.
    ASSERT_EQ(bad.size(), 1536u);
    bad.resize(2560);
    std::copy(bad.begin() + 512, bad.begin() + 1024, bad.begin() + 2048);
    put_le(bad, 32, 2048, 8);
    write_file(path_, bad);
    EXPECT_FALSE(open(kvd::hash_file_writer));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_damaged_header);
    EXPECT_EQ(read_file(path_), bad);
    // Named where it lies, below the end, the same directory is taken.
    put_le(bad, 56, 2560, 8);
    write_file(path_, bad);
    auto file = open(kvd::hash_file_writer);
    ASSERT_TRUE(file);
    const std::vector<uint8_t> long_data(600, 5);
    ASSERT_EQ(kvd::hash_file_store(file.get(), "k", 1, long_data.data(), long_data.size(), true), 0);
    file.reset();
    file = open(kvd::hash_file_reader);
    ASSERT_TRUE(file);
    std::vector<uint8_t> got;
    ASSERT_TRUE(kvd::hash_file_fetch(file.get(), "k", 1, got));
    EXPECT_EQ(got, long_data);
}

// A reader checks the buckets it reads as a writer does: a directory entry naming a block other
// than the bucket its whole run names (here an empty bucket written over a record) would answer
// the keys it leads to from that block, as absent.
TEST_F(HashFile, DirectoryEntryNamingAnotherBucketIsRefusedByAReader) {
    const auto key = page_key(1);
    const std::vector<uint8_t> data(600, 7);
    {
        auto file = create(512);
        ASSERT_TRUE(file);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    }
    const std::vector<uint8_t> good = read_file(path_);
    const std::vector<stored_record_t> records = records_of(good);
    ASSERT_EQ(records.size(), 1u);
    const auto other = static_cast<std::size_t>(records[0].address);
    ASSERT_GE(good.size(), other + 512);
    std::vector<uint8_t> bad = good;
    // A bucket of 0 bits without free spaces or elements (hash -1).
    std::fill(bad.begin() + static_cast<std::ptrdiff_t>(other), bad.begin() + static_cast<std::ptrdiff_t>(other + 512),
              0);
    for (std::size_t k = 0; k < 16; ++k) put_le(bad, other + 112 + 24 * k, -1, 4);
    const int dir_bits = static_cast<int>(le_at(good, 44, 4));
    const auto index = static_cast<std::size_t>(kvd::hash_file_key_hash(key.data(), key.size()) >> (31 - dir_bits));
    put_le(bad, static_cast<std::size_t>(le_at(good, 32, 8)) + 8 * index, static_cast<int64_t>(other), 8);
    write_file(path_, bad);
    auto file = open(kvd::hash_file_reader);
    ASSERT_TRUE(file);
    std::vector<uint8_t> got;
    EXPECT_EQ(raised_text([&] { kvd::hash_file_fetch(file.get(), key.data(), key.size(), got); }), "GDBM fatal error");
    EXPECT_EQ(last_fatal, "damaged bucket");
}

// Space freed by replacements, splits, directory doubling and the free-space stack is handed out
// again rather than lost: after much churn every byte of the used part still belongs to something.
TEST_F(HashFile, ChurnLosesNoSpace) {
    auto file = create(512);
    ASSERT_TRUE(file);
    std::mt19937 random(3);
    bool stack_used = false;
    for (int round = 0; round < 4000; ++round) {
        stack_used = stack_used || kvd::hash_file_stats(file.get()).stack_top != 0;
        const uint32_t n = random() % 600;
        const auto key = page_key(n);
        const auto data = data_for(n, 1 + random() % 1500);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    }
    for (uint32_t n = 600; n < 3600; ++n) {
        const auto key = page_key(n);
        const auto data = data_for(n, 1 + n % 8);
        ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), true), 0);
    }
    EXPECT_TRUE(stack_used);
    EXPECT_GT(kvd::hash_file_stats(file.get()).directory_bits, 6);  // the directory was doubled
    file.reset();
    EXPECT_EQ(lost_space(read_file(path_)), "");
}
