// When an allocation takes a block off the free-space stack: only while the header table is at
// most half full.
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

}  // namespace
