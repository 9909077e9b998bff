// String and shape columns: what their writers store reads back, at the limits of a text's
// length and after a page write that failed.
#include "db/compress/tests/text_shape_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace text_shape_fixtures;

// A text of one long word said `times` times, separated by spaces: after the word's first
// spelling each further one is a reference of a few bits, so a column image of some kilobytes
// stands for a text of tens of megabytes.
std::string repeated_word_text(std::size_t word_bytes, std::size_t times) {
    const std::string word(word_bytes, 'a');
    std::string text;
    text.reserve((word_bytes + 1) * times);
    for (std::size_t i = 0; i < times; ++i) {
        if (i != 0) text.push_back(' ');
        text += word;
    }
    return text;
}

// The dictionary coder writes a text of any length in a few bits per repeated word: here a text
// of 17.2 MB, 4,300 times a word of 4,000 bytes, in about 3 KB. Its decoder once refused a text
// past 16 MiB, but only when its work buffer, which doubles from a size taken from the bits left
// in the node, had to grow just before the text passed 16 MiB: whether a node the writer stored
// could be read back depended on how much of the node followed the column. With 256 KiB after
// it the buffer grows from 1 MiB to exactly 16 MiB and the text was refused ("string column:
// text too long"); with nothing after it, it read back. The texts a column spells are bounded
// together (256 MiB), which bounds what a damaged node can ask for; the text reads back whatever
// follows it.
TEST(DictionaryStringColumn, TextPastSixteenMebibytesReadsBackWhateverFollowsTheColumn) {
    const std::vector<std::string> texts = {repeated_word_text(4000, 4300)};
    ASSERT_GT(texts[0].size(), std::size_t{1} << 24);
    text_node_t source(texts);
    std::int32_t bits = 0;
    std::uint64_t written = 0;
    const std::vector<std::uint8_t> image = dictionary_image(source, bits, written);
    ASSERT_EQ(written, static_cast<std::uint64_t>(bits));
    ASSERT_LT(image.size(), std::size_t{4096});

    for (const std::size_t following : {std::size_t{0}, std::size_t{256} << 10}) {
        SCOPED_TRACE(following);
        std::vector<std::uint8_t> node_bytes = image;
        node_bytes.resize(image.size() + following, 0xA5);  // the node's later columns
        text_node_t target({"scrambled"});
        std::uint64_t position = 0;
        ASSERT_EQ(read_dictionary_image(target, node_bytes, &position), "(nothing raised)");
        EXPECT_TRUE(target.holds(0, texts[0]));
        EXPECT_EQ(position, static_cast<std::uint64_t>(bits));
    }
}

// A gridded value whose own stream is large goes to the page chain. When writing its pages
// fails (here the file may not grow), the value stays in the node as it was, readable, and a
// later append stores it once the file may grow. The standard coder used to put the stream over
// the value's coded points before writing it: a failed write left the stream where the points
// belong, so reading the value raised "shape value not in memory" and appending it again read
// past the stream's bytes.
TEST_F(PagedShapeColumn, ValueWhosePagesFailToBeWrittenStaysInTheNode) {
    kvd::server_trx_t trx(*cache_);
    kvd::stdShapeCompressor1 coder;
    const kvd::testing::test_part_t ring = set_paged_ring(coder, trx);

    ASSERT_EQ(raised_without_growth([&] { coder.append(0); }), "storage::Can't append page");
    ASSERT_TRUE(coder.hasGrid);
    EXPECT_FALSE(slot().stored);
    auto expect_ring = [&] { expect_points(ring); };
    expect_ring();

    coder.append(0);
    ASSERT_TRUE(slot().stored);
    expect_ring();
    drop_row_and_commit(trx);
}

}  // namespace
