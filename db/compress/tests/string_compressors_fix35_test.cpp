// The dictionary string column's writer and reader agree on the most text a column may spell.
#include "db/compress/string_compressors.h"

#include "db/compress/tests/string_node_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;
using string_test::string_node_t;
using string_test::texts_t;

// A dictionary compressor over the node, its text limit lowered to `limit` bytes when not 0.
std::unique_ptr<kvd::huffStringCompressor> make_limited(kvd::node_view_t* view, std::size_t limit) {
    kvd::register_string_compressors();
    auto c = std::make_unique<kvd::huffStringCompressor>();
    c->set_column(0);
    c->set_section(view);
    if (limit != 0) c->limit_texts_for_tests(limit);
    return c;
}

std::string repeated(const std::string& word, int times) {
    std::string text;
    for (int k = 0; k < times; ++k) text += (k == 0 ? "" : " ") + word;
    return text;
}

// The decoder keeps every different text once with its zero byte, and refuses a column whose
// texts take more than its limit: a word reference of a few bits stands for a word of any length,
// so a node's bits do not bound what it spells (on pages of 16 KiB and more a column could spell
// more than the 256 MiB the decoder rebuilds). The writer refuses, writing nothing, exactly the
// columns the decoder would refuse, so that it never stores what cannot be read back. Shown at a
// limit of 64 bytes: repeats of the row before and references to a text seen before add nothing.
TEST(StringCompressorsFix35, WriterRefusesExactlyTheTextsTheReaderWouldRefuse) {
    constexpr std::size_t limit = 64;
    const std::string a(40, 'a');  // 41 bytes with its zero byte
    const std::string b(22, 'b');  // 23: with a, the limit
    const std::string c(23, 'c');  // 24: with a, one byte over
    struct case_t {
        const char* name;
        texts_t texts;
        bool fits;
    };
    const case_t cases[] = {
        {"two texts at the limit, repeated and referred to", {a, a, b, std::nullopt, a, b, b, a}, true},
        {"two texts one byte over", {a, c}, false},
        {"one text of 64 bytes, a word named by references", {repeated("abcdefg", 8)}, true},
        {"the same text one byte longer", {repeated("abcdefg", 8) + "x"}, false},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.name);
        string_node_t node(k.texts);
        // Written without a lowered limit, the column is read back by a reader of 64 bytes.
        std::vector<std::uint8_t> image(4096);
        {
            auto writer_side = make_limited(node.view(), 0);
            kvd::bit_writer_t writer(image.data(), image.size());
            kvd::write_stored(*writer_side, writer);
            image.resize(writer.finish());
        }
        string_node_t back(texts_t(k.texts.size(), std::string("scrambled")));
        auto reader_side = make_limited(back.view(), limit);
        kvd::bit_reader_t reader(image.data(), image.size());
        const std::string read = raised_text([&] { kvd::read_stored(*reader_side, reader); });
        EXPECT_EQ(read, k.fits ? "(nothing raised)" : "string column: texts too long");
        if (k.fits) {
            EXPECT_EQ(back.texts(), k.texts);
        }

        // The writer with the same limit: the same column, or nothing after the index.
        auto limited = make_limited(node.view(), limit);
        std::vector<std::uint8_t> again(4096);
        kvd::bit_writer_t writer(again.data(), again.size());
        writer.put_varint(1);
        const std::uint64_t after_index = writer.bit_position();
        const std::string wrote = raised_text([&] { limited->encode(writer); });
        EXPECT_EQ(wrote, k.fits ? "(nothing raised)" : "string column: texts too long");
        if (k.fits) {
            again.resize(writer.finish());
            EXPECT_EQ(again, image);
            // Counted afresh, the texts are counted once: a second writing is the same.
            std::vector<std::uint8_t> third(4096);
            kvd::bit_writer_t second(third.data(), third.size());
            kvd::write_stored(*limited, second);
            third.resize(second.finish());
            EXPECT_EQ(third, image);
        } else {
            EXPECT_EQ(writer.bit_position(), after_index);
        }
    }
}

// Counting refuses the row that brings the texts past the limit, as the writer would refuse the
// column, rather than pricing a column no writing can store. At a limit of 64 bytes: seven texts
// of 9 bytes with their zero bytes, a reference to the first (nothing added), an empty text (one
// byte: the limit), then "zz" (three bytes over).
TEST(StringCompressorsFix35, RowBringingTheTextsPastTheLimitIsRefusedWhenAppended) {
    texts_t texts;
    for (const char c : std::string("abcdefg")) texts.push_back(std::string(8, c));
    texts.push_back(texts[0]);
    texts.push_back(std::string());
    texts.push_back(std::string("zz"));
    string_node_t node(texts);
    auto c = make_limited(node.view(), 64);
    const auto last = static_cast<std::uint32_t>(texts.size() - 1);
    for (std::uint32_t r = 0; r < last; ++r) ASSERT_GT(c->append(r), 0) << r;
    EXPECT_EQ(raised_text([&] { c->append(last); }), "string column: texts too long");
    EXPECT_EQ(raised_text([&] { c->size_bits(); }), "string column: texts too long");
    EXPECT_EQ(raised_text([&] { c->final_size_bits(); }), "string column: texts too long");
}

}  // namespace
