// String and shape columns at the limits of what their writers store: every column a coder writes
// reads back.
#include "db/compress/string_compressors.h"

#include "db/compress/tests/node_fixture.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;

// A node of one string column holding `texts`; decoded texts land in the node's arena.
class text_node_t {
public:
    explicit text_node_t(const std::vector<std::string>& texts)
        : node_(std::vector<std::optional<std::int64_t>>(texts.size()), kvd::column_string) {
        for (std::size_t r = 0; r < texts.size(); ++r) {
            node_.layout().set_present(node_.row(r), 0, true);
            node_.layout().set_string_utf8(node_.row(r), 0, texts[r].c_str(), nullptr);
        }
        node_.view()->arena = &arena_;
    }
    kvd::node_view_t* view() { return node_.view(); }
    // Whether row r holds `text`, compared without copying it.
    bool holds(std::size_t r, const std::string& text) {
        kvd::str_value_t* s = nullptr;
        return node_.layout().get_string(node_.row(r), 0, &s) && s->data != nullptr && s->length == text.size() &&
               text.compare(0, text.size(), s->data, s->length) == 0;
    }

private:
    kvd::arena_t arena_;  // outlives the rows that point into it
    kvd::testing::node_fixture_t node_;
};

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
    kvd::register_string_compressors();
    kvd::huffStringCompressor writer_coder;
    writer_coder.set_column(0);
    writer_coder.set_section(source.view());
    const std::int32_t bits = writer_coder.final_size_bits();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(bits) / 8 + 16);
    kvd::bit_writer_t writer(image.data(), image.size());
    kvd::write_stored(writer_coder, writer);
    ASSERT_EQ(writer.bit_position(), static_cast<std::uint64_t>(bits));
    image.resize(writer.finish());
    ASSERT_LT(image.size(), std::size_t{4096});

    for (const std::size_t following : {std::size_t{0}, std::size_t{256} << 10}) {
        SCOPED_TRACE(following);
        std::vector<std::uint8_t> node_bytes = image;
        node_bytes.resize(image.size() + following, 0xA5);  // the node's later columns
        text_node_t target({"scrambled"});
        kvd::huffStringCompressor reader_coder;
        reader_coder.set_column(0);
        reader_coder.set_section(target.view());
        kvd::bit_reader_t reader(node_bytes.data(), node_bytes.size());
        ASSERT_EQ(raised_text([&] { kvd::read_stored(reader_coder, reader); }), "(nothing raised)");
        EXPECT_TRUE(target.holds(0, texts[0]));
        EXPECT_EQ(reader.bit_position(), static_cast<std::uint64_t>(bits));
    }
}

}  // namespace
