// String and shape columns: a text that fills the decoder's work buffer to its last byte, and a
// large shape value whose coded points lie in an arena.
#include "db/compress/tests/text_shape_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace text_shape_fixtures;

// A text that reaches the last byte of the decoder's work buffer, followed by more of it: the
// rest goes into a grown buffer. The buffer starts at 1,024 bytes for a small node; "xy" and its
// zero byte take 3. Two 510-byte "a" words and the blank between them end at byte 1,024 (the
// second a word reference, the blank after it past the end); two 500-byte words and a run of 30
// "z" literals cross the end inside the literals.
TEST(DictionaryStringColumn, TextThatFillsTheWorkBufferReadsBack) {
    struct case_t {
        std::size_t word_bytes;
        std::string tail;
    };
    const case_t cases[] = {{510, " zz"}, {500, " " + std::string(30, 'z')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word_bytes);
        const std::string word(c.word_bytes, 'a');
        const std::vector<std::string> texts = {"xy", word + " " + word + c.tail};
        text_node_t source(texts);
        std::int32_t bits = 0;
        std::uint64_t written = 0;
        const std::vector<std::uint8_t> image = dictionary_image(source, bits, written);
        ASSERT_LT(image.size(), std::size_t{256});  // the buffer's smallest start

        text_node_t target({"scrambled", "scrambled"});
        ASSERT_EQ(read_dictionary_image(target, image), "(nothing raised)");
        EXPECT_TRUE(target.holds(0, texts[0]));
        EXPECT_TRUE(target.holds(1, texts[1]));
    }
}

// A value whose coded points lie in an arena (as a value read from a node does) goes to the page
// chain like any other: the points are left to their arena, not handed to the heap's free.
TEST_F(PagedShapeColumn, ValueCodedInArenaMemoryGoesToPagesAndLeavesItsArenaAlone) {
    kvd::server_trx_t trx(*cache_);
    kvd::stdShapeCompressor1 coder;
    const kvd::testing::test_part_t ring = set_paged_ring(coder, trx);
    // A failed write leaves the coded points in the slot; they move into the fixture's arena.
    ASSERT_EQ(raised_without_growth([&] { coder.append(0); }), "storage::Can't append page");
    kvd::shape_handle_t& s = slot();
    ASSERT_EQ(s.codec, &coder);
    ASSERT_EQ(s.owned, 1);
    const std::uint32_t size = s.size;
    void* in_arena = arena_.alloc(size);
    std::memcpy(in_arena, s.data, size);
    s.free_data();
    s.data = static_cast<std::uint8_t*>(in_arena);
    s.size = size;
    s.owned = 0;

    coder.append(0);
    ASSERT_TRUE(coder.hasGrid);
    ASSERT_TRUE(slot().stored);
    expect_points(ring);
    drop_row_and_commit(trx);
}

}  // namespace
