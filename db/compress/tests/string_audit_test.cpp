// Stored string columns: images written field by field as the format allows them, and the coding
// mode the dictionary coder picks at the edges of its rules.
#include "db/compress/bwt_compressor.h"
#include "db/compress/string_compressors.h"

#include "db/compress/tests/node_fixture.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;
using texts_t = std::vector<std::optional<std::string>>;

// A node of one string column; rows without a text have no value. With `arena` decoded texts
// land in the node's arena, else in heap copies the rows own.
class text_node_t {
public:
    text_node_t(const texts_t& texts, bool arena)
        : node_(std::vector<std::optional<std::int64_t>>(texts.size()), kvd::column_string) {
        for (std::size_t r = 0; r < texts.size(); ++r)
            if (texts[r]) {
                node_.layout().set_present(node_.row(r), 0, true);
                node_.layout().set_string_utf8(node_.row(r), 0, texts[r]->c_str(), nullptr);
            }
        node_.view()->arena = arena ? &arena_ : nullptr;
    }
    kvd::node_view_t* view() { return node_.view(); }
    // Each row's text; a decoded text keeps its zero byte after its bytes.
    texts_t texts() {
        texts_t out;
        for (std::size_t r = 0; r < node_.view()->row_count; ++r) {
            kvd::str_value_t* s = nullptr;
            if (!node_.layout().get_string(node_.row(r), 0, &s)) {
                out.emplace_back();
                continue;
            }
            EXPECT_NE(s->data, nullptr) << "row " << r;
            if (s->data == nullptr) {
                out.emplace_back("(no bytes)");
                continue;
            }
            EXPECT_EQ(s->data[s->length], '\0') << "row " << r;
            out.emplace_back(std::string(s->data, s->length));
        }
        return out;
    }

private:
    kvd::arena_t arena_;  // outlives the rows that point into it
    kvd::testing::node_fixture_t node_;
};

void attach(kvd::stdACompressor& c, text_node_t& node) {
    kvd::register_string_compressors();
    c.set_column(0);
    c.set_section(node.view());
}

// The column image the coder writes; the size it announced is checked against what it wrote.
std::vector<std::uint8_t> written(kvd::stdACompressor& c) {
    const std::int32_t estimate = c.final_size_bits();
    std::vector<std::uint8_t> image(4096);
    kvd::bit_writer_t writer(image.data(), image.size());
    kvd::write_stored(c, writer);
    EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(estimate));
    image.resize(writer.finish());
    return image;
}

// A string coder of the factory's entry `index`.
std::unique_ptr<kvd::stdACompressor> coder(std::int32_t index) {
    if (index == 1) return std::make_unique<kvd::huffStringCompressor>();
    if (index == 2) return std::make_unique<kvd::stdStringCompressor>();
    return std::make_unique<kvd::BWTCompressor>();
}

// The block-coded column repeats "the previous stored text", which before any text is stored is
// the empty text: a leading empty text costs its repeat bit and is not put in the concatenation,
// and a column whose texts are all empty stores a concatenation of 0 bytes and nothing after it.
// Images worked out field by field (bit streams fill each byte from its low bit), the next
// column's bits (all ones) after each:
//   all empty:   index 3, bitmap index 1, bitmap 0 (no row null), byte count 0: 03 01 00 00 (25
//                bits).
//   with a null: index 3, bitmap index 1, bitmap 1 0 and rows 1 0 1, byte count 0: 03 01 15 00
//                (29 bits).
//   leading "":  index 3, bitmap index 1, bitmap 0, byte count 4, no block (0), "ab" 0 0 raw,
//                then the repeat bits 1 ("" again), 0 ("ab"), 1, 0 (""): 03 01 08 84 89 01 00 14
//                (62 bits).
TEST(BwtColumnImage, EmptyTextBeforeAnyStoredTextIsARepeat) {
    struct golden_t {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t bits;
        texts_t texts;
    };
    const golden_t cases[] = {
        {"all empty", {0x03, 0x01, 0x00, 0x00}, 25, {"", "", ""}},
        {"with a null", {0x03, 0x01, 0x15, 0x00}, 29, {"", std::nullopt, ""}},
        {"leading empty text", {0x03, 0x01, 0x08, 0x84, 0x89, 0x01, 0x00, 0x14}, 62, {"", "ab", "ab", ""}},
    };
    for (const auto& g : cases)
        for (const bool arena : {true, false}) {
            SCOPED_TRACE(testing::Message() << g.name << (arena ? "" : ", heap copies"));
            auto image = g.bytes;
            image.back() |= static_cast<std::uint8_t>(0xFF << (g.bits % 8));
            image.push_back(0xFF);
            text_node_t node(texts_t(g.texts.size()), arena);
            kvd::BWTCompressor c;
            attach(c, node);
            kvd::bit_reader_t reader(image.data(), image.size());
            EXPECT_EQ(raised_text([&] { kvd::read_stored(c, reader); }), "(nothing raised)");
            EXPECT_EQ(node.texts(), g.texts);
            EXPECT_EQ(reader.bit_position(), g.bits);
        }
}

// Block-coded column images with a raw concatenation, written field by field: index 3, bitmap
// index 1, bitmap 0 (no row null), the byte count, no block, the bytes, then a bit per row (0 the
// next text, 1 a repeat). A concatenation that holds a leading empty text (as older images of
// this coder do) reads back alike and ends after the rows' bits; one whose last text lacks its
// zero byte, or that runs out of texts, is damage.
TEST(BwtColumnImage, ConcatenationMustHoldEveryTextWithItsEnd) {
    struct case_t {
        const char* name;
        std::vector<std::uint8_t> concatenation;
        std::vector<std::uint32_t> row_bits;
        texts_t texts;        // read back; empty for damage
        const char* error;
    };
    const case_t cases[] = {
        {"leading empty text stored", {0x00, 'a', 0x00}, {0, 1, 0, 1}, {"", "", "a", "a"}, "(nothing raised)"},
        {"one stored empty text", {0x00}, {0, 1}, {"", ""}, "(nothing raised)"},
        {"last text without its zero byte", {'a', 0x00, 'b'}, {0, 0}, {}, "string column: text without its end"},
        {"more rows than texts", {'a', 0x00}, {0, 0}, {}, "string column: text without its end"},
        {"only a text without its zero byte", {'a'}, {0}, {}, "string column: text without its end"},
    };
    for (const auto& c : cases) {
        for (const bool arena : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (arena ? "" : ", heap copies"));
            std::vector<std::uint8_t> image(64);
            kvd::bit_writer_t writer(image.data(), image.size());
            writer.put_varint(3);
            writer.put_varint(1);
            writer.put_zero();
            writer.put_varint(static_cast<std::uint32_t>(c.concatenation.size()));
            writer.put_zero();
            for (const std::uint8_t byte : c.concatenation) writer.put_bits(byte, 8);
            for (const std::uint32_t bit : c.row_bits) writer.put_bits(bit, 1);
            const std::uint64_t end = writer.bit_position();
            writer.put_bits(0xFFFFFFFF, 32);  // the next column
            image.resize(writer.finish());
            text_node_t node(texts_t(c.row_bits.size()), arena);
            kvd::BWTCompressor d;
            attach(d, node);
            kvd::bit_reader_t reader(image.data(), image.size());
            EXPECT_EQ(raised_text([&] { kvd::read_stored(d, reader); }), c.error);
            if (c.texts.empty()) continue;
            EXPECT_EQ(node.texts(), c.texts);
            EXPECT_EQ(reader.bit_position(), end);
        }
    }
}

// The dictionary coder's mode (2 bits at stream bit 41 while both reference counts take one
// varint byte): flat unless marker is strictly smaller, escape only when strictly smaller still and
// the escape code leaves a code free (distinct + 1 below 2^bit width of distinct). Sizes in bits
// of the texts' codes, counted by hand (literals L, references R, words):
//   6 distinct:  L 18, R 4 (2 texts), 9 words, widths 3/2/4: flat 88, marker 75, escape 74.
//   7 distinct:  the same counts with an 'f' for the last 'a': escape 74 is not allowed.
//   255 distinct: a text of the byte values 1 to 254 and two rows of 100 one-letter words; L 455,
//                R 2, 110 words, widths 8/1/9: flat 4113, marker 3754, escape 3658, not allowed.
//   flat = marker: L 18, R 4 (words "ab" and "cd" twice each), 8 words, 9 distinct, widths
//                4/2/4: flat 88, marker 88, escape 96.
//   flat = escape: L 12, no references, 4 words, 6 distinct, widths 3/0/3: flat 36, marker 40,
//                escape 36.
TEST(StringModes, ModeFollowsTheStrictRulesAtTheirEdges) {
    std::string values;
    for (int b = 1; b <= 254; ++b) values.push_back(static_cast<char>(b));
    std::string letters = "a";
    for (int i = 1; i < 100; ++i) letters += " a";
    struct case_t {
        const char* name;
        texts_t texts;
        std::uint32_t distinct;
        std::uint32_t mode;
    };
    const case_t cases[] = {
        {"escape strictly smallest", {"a b a b a b a", "c d", "a b a b a b a", "c d", "c d"}, 6, 2},
        {"escape without a free code", {"a b a b a b f", "c d", "a b a b a b f", "c d", "c d"}, 7, 0},
        {"255 distinct bytes", {letters, values, letters}, 255, 0},
        {"marker equal to flat", {"x yc", "x yb", "ab cd-ab cd"}, 9, 1},
        {"escape equal to flat", {"cdc", "a ab cd"}, 6, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        text_node_t node(k.texts, false);
        kvd::huffStringCompressor c;
        attach(c, node);
        const auto image = written(c);
        ASSERT_GE(image.size(), 6u);
        EXPECT_EQ(static_cast<std::uint32_t>((image[2] >> 1 | image[3] << 7) & 0xFF), k.distinct & 0xFF);
        EXPECT_EQ(static_cast<std::uint32_t>((image[5] >> 1) & 3), k.mode);
        text_node_t read(texts_t(k.texts.size()), true);
        kvd::huffStringCompressor d;
        attach(d, read);
        kvd::bit_reader_t reader(image.data(), image.size());
        kvd::read_stored(d, reader);
        EXPECT_EQ(read.texts(), k.texts);
    }
}

// The smallest columns of the three coders, worked out field by field:
//   no rows:        index, bitmap index 1, bitmap 0 (no row absent); the block coder adds its
//                   byte count 0. 17 or 25 bits.
//   every row null: index, bitmap index 1, bitmap 1 1; nothing follows. 18 bits.
//   one empty text (dictionary): bitmap 0, 1 distinct byte (the zero byte), 0 texts, 0 words,
//                   mode 1 (flat 1 bit against marker 2; escape needs 1 + 1 below 2), alphabet
//                   00, then repeat 0 and the zero byte as position 0 in 1 bit. 53 bits.
//   two empty texts (dictionary): the same, the second row a repeat bit 1 (bit 53). 54 bits.
TEST(StringColumnImage, SmallestColumnsWriteTheirGoldenBytes) {
    struct golden_t {
        const char* name;
        std::int32_t index;
        texts_t texts;
        std::vector<std::uint8_t> bytes;
    };
    const golden_t cases[] = {
        {"dictionary, no rows", 1, {}, {0x01, 0x01, 0x00}},
        {"plain, no rows", 2, {}, {0x02, 0x01, 0x00}},
        {"block, no rows", 3, {}, {0x03, 0x01, 0x00, 0x00}},
        {"dictionary, every row null", 1, {std::nullopt, std::nullopt}, {0x01, 0x01, 0x03}},
        {"plain, every row null", 2, {std::nullopt, std::nullopt}, {0x02, 0x01, 0x03}},
        {"block, every row null", 3, {std::nullopt, std::nullopt}, {0x03, 0x01, 0x03}},
        {"dictionary, one empty text", 1, {""}, {0x01, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00}},
        {"dictionary, two empty texts", 1, {"", ""}, {0x01, 0x01, 0x02, 0x00, 0x00, 0x02, 0x20}},
    };
    for (const auto& g : cases) {
        SCOPED_TRACE(g.name);
        text_node_t node(g.texts, false);
        const auto c = coder(g.index);
        attach(*c, node);
        const auto image = written(*c);
        EXPECT_EQ(image, g.bytes);
        text_node_t read(texts_t(g.texts.size(), std::string("scrambled")), true);
        const auto d = coder(g.index);
        attach(*d, read);
        kvd::bit_reader_t reader(image.data(), image.size());
        kvd::read_stored(*d, reader);
        EXPECT_EQ(read.texts(), g.texts);
    }
}

}  // namespace
