// When an allocation takes a block off the free-space stack (only while the header table is at
// most half full), and which leftovers of an allocation are kept as free space.
#include "db/storage/hash_file.h"

#include "db/storage/tests/hash_file_space_support.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace hash_file_space;

// The header table holds 27 entries, so 13 is half full: a 700-byte record that no bucket or
// header entry holds then pops the stack's block and takes its {700 at 3392}, leaving the end of
// the used part where it was. With 14 entries the stack is left alone and the record takes two
// blocks from the end.
TEST_F(HashFileSpace, TheStackIsPoppedOnlyWhileTheHeaderTableIsAtMostHalfFull) {
    const struct {
        int header_entries;
        int64_t stack_after;
        int64_t next_after;
    } cases[] = {
        {13, 0, 4608},
        {14, 4096, 4608 + 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header_entries);
        std::vector<uint8_t> bytes = file_with_one_record();
        ASSERT_FALSE(bytes.empty());
        set_next(bytes, 4608);
        std::vector<space_t> header;
        for (int k = 0; k < c.header_entries; ++k) header.push_back({20, 3072 + 22 * k});  // up to 3378
        set_header_table(bytes, header);
        put_stack_top(bytes, 4096, {{700, 3392}});
        const std::vector<uint8_t> after = store_into(bytes, 2, 696);
        EXPECT_EQ(le_at(after, stack_top_at, 8), c.stack_after);
        EXPECT_EQ(le_at(after, next_address_at, 8), c.next_after);

        auto reader = open(kvd::hash_file_reader);
        ASSERT_TRUE(reader);
        expect_record(reader.get(), 1, 596);
        expect_record(reader.get(), 2, 696);
    }
}

// A record taken from a larger free space gives the rest back, unless it is 4 bytes or less:
// the one record's file has {424 at 2648} and {512 at 1536} in its bucket table, and a record of
// 420 bytes leaves 4 (dropped), one of 419 leaves 5 (kept after it, at 3067).
TEST_F(HashFileSpace, LeftoversOfFourBytesOrLessAreDroppedAndLargerOnesKept) {
    const struct {
        std::size_t data;
        std::vector<space_t> bucket_after;
    } cases[] = {
        {416, {{512, 1536}}},
        {415, {{5, 3067}, {512, 1536}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const std::vector<uint8_t> bytes = file_with_one_record();
        ASSERT_FALSE(bytes.empty());
        const std::vector<uint8_t> after = store_into(bytes, 2, c.data);
        EXPECT_EQ(bucket_table(after), c.bucket_after);
        EXPECT_EQ(header_table(after), std::vector<space_t>{});
        EXPECT_EQ(le_at(after, next_address_at, 8), 3072);

        auto reader = open(kvd::hash_file_reader);
        ASSERT_TRUE(reader);
        expect_record(reader.get(), 1, 596);
        expect_record(reader.get(), 2, c.data);
    }
}

}  // namespace
