#include "db/compress/string_compressors.h"

#include "db/compress/bwt_block.h"
#include "db/compress/bwt_compressor.h"

#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/compress/tests/string_node_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;
using string_test::string_node_t;
using string_test::texts_t;

std::unique_ptr<kvd::stdACompressor> make(std::int32_t index, kvd::node_view_t* view) {
    return string_test::make_coder(index, view);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buffer[4];
    for (const auto b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%s%02X", out.empty() ? "" : " ", b);
        out += buffer;
    }
    return out;
}

// The node's column image; the size the compressor announced is checked against what it wrote.
std::vector<std::uint8_t> encode(std::int32_t index, const texts_t& texts) {
    string_node_t node(texts);
    auto c = make(index, node.view());
    for (std::uint32_t r = 0; r < texts.size(); ++r) c->append(r);
    c->size_bits();  // the block estimate of the column coder covers every text
    const std::int32_t estimate = c->final_size_bits();
    std::vector<std::uint8_t> image(texts.size() * 64 + 1024);
    for (const auto& t : texts) image.resize(image.size() + (t ? t->size() * 2 : 0));
    kvd::bit_writer_t writer(image.data(), image.size());
    kvd::write_stored(*c, writer);
    EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(estimate));
    image.resize(writer.finish());
    // Encoding leaves the statistics as they were: a second encoding writes the same bytes.
    std::vector<std::uint8_t> again(image.size() + 16);
    kvd::bit_writer_t second(again.data(), again.size());
    kvd::write_stored(*c, second);
    again.resize(second.finish());
    EXPECT_EQ(again, image);
    return image;
}

texts_t decode(std::int32_t index, const std::vector<std::uint8_t>& image, std::size_t rows, bool arena = true) {
    string_node_t node(texts_t(rows, std::string("scrambled")), arena);
    auto c = make(index, node.view());
    kvd::bit_reader_t reader(image.data(), image.size());
    kvd::read_stored(*c, reader);
    // Decoded texts keep the zero byte after their bytes, in the arena or in a copy of their own.
    const texts_t texts = node.texts();
    for (std::size_t r = 0; r < rows; ++r) {
        if (const char* data = node.data_of(r)) {
            EXPECT_EQ(data[texts[r]->size()], '\0') << "row " << r;
        }
    }
    return texts;
}

struct golden_t {
    const char* name;
    std::int32_t index;
    texts_t texts;
    const char* bytes;
};

// Names the case in test output; without it the framework prints the struct's raw bytes,
// padding included, which a checker for uninitialised memory reports in every run.
void PrintTo(const golden_t& g, std::ostream* out) { *out << g.name; }

// Column images worked out field by field (bit streams fill each byte from its low bit):
//   plain:  index 2 (8 bits), bitmap index 1 (8), bitmap 1 0 and rows 1 0 1, "A" 0, then 0.
//   flat:   index 1, bitmap index 1, bitmap 0 (no row null), 3 distinct, 0 texts, 0 words,
//           mode 1 (2 bits), alphabet 00 61 62; row 0: repeat 0 and a, b, 0 as positions 1 2 0
//           in 2 bits; row 1: repeat 1.
//   marker: 5 distinct, 0 texts, 1 word, mode 0, alphabet 00 20 78 79 7A; row 0: repeat 0, word
//           "xy" the first time: 1, reference 0 (1 bit), x y 0 as positions 2 3 0 in 3 bits;
//           row 1: repeat 0, word "zz": 0, z z, space; word "xy": 1, reference 0, 0.
//   escape: 6 distinct, 2 texts, 0 words, mode 2, alphabet 00 20 61 62 63 64; row 0: repeat 0,
//           escape 6 (3 bits) and text reference 0 (2 bits), then a b a b a b a with their
//           spaces and the zero as positions in 3 bits; row 1: escape, reference 1, c space d 0;
//           rows 2 and 3: escape and references 0 and 1; row 4: repeat 1.
class StringGolden : public testing::TestWithParam<golden_t> {};

TEST_P(StringGolden, WritesAndReadsTheImage) {
    const golden_t& g = GetParam();
    const auto image = encode(g.index, g.texts);
    EXPECT_EQ(hex(image), g.bytes);
    EXPECT_EQ(decode(g.index, image, g.texts.size()), g.texts);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, StringGolden,
    testing::Values(golden_t{"plain", 2, {"A", std::nullopt, ""}, "02 01 35 08 00 00"},
                    golden_t{"flat", 1, {"ab", "ab"}, "01 01 06 00 00 02 08 13 93 04"},
                    golden_t{"marker", 1, {"xy", "zz xy"}, "01 01 0A 00 02 00 00 C1 CB D3 93 06 C8 04"},
                    golden_t{"escape", 1, {"a b a b a b a", "c d", "a b a b a b a", "c d", "c d"},
                             "01 01 0C 04 00 04 00 09 13 1B 23 63 94 45 59 94 45 E0 98 82 E1 02"}),
    [](const testing::TestParamInfo<golden_t>& info) { return std::string(info.param.name); });

std::string every_byte() {
    std::string s;
    for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

// n words of `length` x's between spaces: after its first word, a few bits per word.
std::string words_of(int n, std::size_t length) {
    std::string s(length, 'x');
    for (int i = 1; i < n; ++i) s.append(" ").append(length, 'x');
    return s;
}

TEST(StringCompressors, RoundTripTheEdgeCases) {
    std::string long_text;
    for (int i = 0; long_text.size() < 20000; ++i) long_text += "word" + std::to_string(i % 97) + (i % 5 ? " " : "-");
    const std::vector<texts_t> cases = {
        {},                                                  // an empty node
        {std::nullopt, std::nullopt},                       // every row null
        {"", "", std::nullopt, ""},                          // empty texts, a repeat across a null row
        {"single"},                                          // one word ending at the zero byte
        {long_text, "x", long_text},                         // a text over 8,192 bytes, referenced
        {long_text, long_text, std::nullopt, long_text},     // and repeated
        {every_byte(), "a", every_byte() + "b"},             // all 256 byte values
        // a text of 1,024 bytes, the room the decoder starts with, and one ending a byte before
        {words_of(25, 40)},
        {words_of(24, 40) + " " + std::string(39, 'x'), "ab"},
        {"Rue de la Paix", "Rue de Rivoli", "Avenue de la Paix", "Rue de Rivoli", "Paix"},
        {"a/b\\c-d|e_f.g,h;i j", "a/b", "/", "--", "a--b"},
        // words of literals longer than the decoder gathers at once, and at its edges
        {std::string(200, 'q').append("z"), std::string("w").append(63, 'k'),
         std::string(64, 'm').append(" ").append(65, 'n')},
    };
    for (const std::int32_t index : {1, 2, 3})
        for (const auto& texts : cases)
            for (const bool arena : {true, false}) {
                SCOPED_TRACE(testing::Message() << "index " << index << ", first " << texts.size() << " rows"
                                                << (arena ? "" : ", heap copies"));
                EXPECT_EQ(decode(index, encode(index, texts), texts.size(), arena), texts);
            }
}

// A row repeating the row before and a row naming a text already decoded point at the bytes
// decoded once, as the dictionary hands them out: a few bits of a damaged or hostile column
// cannot then make the decoder build one copy of a long text per row.
TEST(StringCompressors, DictionaryRowsShareTheBytesOfTextsDecodedBefore) {
    const std::string t = std::string(300, 'a') + " b";
    const texts_t texts = {t, t, "x", t, "x"};
    const auto image = encode(1, texts);
    string_node_t node(texts_t(texts.size(), std::string("scrambled")));
    auto c = make(1, node.view());
    kvd::bit_reader_t reader(image.data(), image.size());
    kvd::read_stored(*c, reader);
    EXPECT_EQ(node.texts(), texts);
    EXPECT_EQ(node.data_of(1), node.data_of(0));  // a repeat
    EXPECT_EQ(node.data_of(3), node.data_of(0));  // a text reference
    EXPECT_EQ(node.data_of(4), node.data_of(2));
}

// A dictionary column whose word references spell, for a few kilobytes, more text than a node
// can hold: one word of 65,536 bytes, then 17 rows of 250 references to it (each text just under
// the 16 MiB a text may have, 278 MB in all). The decoder gives up at 256 MiB for the column
// instead of building whatever a damaged page asks for.
TEST(StringCompressors, DictionaryColumnSpellingMoreThanANodeHoldsRaises) {
    constexpr std::uint32_t word_bytes = 65536, references = 250, rows = 17;
    std::vector<std::uint8_t> image(64 * 1024);
    kvd::bit_writer_t w(image.data(), image.size());
    w.put_varint(1);  // dictionary coder
    w.put_varint(1);  // plain bitmap
    w.put_zero();     // no row null
    w.put_bits(3, 8);  // alphabet of 3: zero byte, space, 'a'
    w.put_varint(0);   // no text references
    w.put_varint(1);   // one word reference
    w.put_bits(0, 2);  // marker mode: references 1 + 1 bit, literals 2 bits
    for (const std::uint32_t b : {0x00u, 0x20u, 0x61u}) w.put_bits(b, 8);
    for (std::uint32_t r = 0; r < rows; ++r) {
        w.put_zero();  // not a repeat
        for (std::uint32_t k = 0; k < references; ++k) {
            w.put_one();
            w.put_bits(0, 1);
            if (r == 0 && k == 0)
                for (std::uint32_t i = 0; i < word_bytes; ++i) w.put_bits(2, 2);  // the word, once
            w.put_bits(k + 1 < references ? 1 : 0, 2);  // space, or the zero byte at the end
        }
    }
    image.resize(w.finish());
    string_node_t node(texts_t(rows, std::string("scrambled")));
    auto c = make(1, node.view());
    kvd::bit_reader_t reader(image.data(), image.size());
    EXPECT_EQ(raised_text([&] { kvd::read_stored(*c, reader); }), "string column: texts too long");
}

// Counts taken over one node say nothing of another: a column moved to another node sizes that
// node's rows.
// A node's sizes are 32-bit numbers of bits: plain texts of 2^28 bytes (256 MiB) or more make a
// column no node holds, which is refused when the row that passes the bound is appended rather
// than priced at a size cut to 32 bits (here 2048 rows share one text of 128 KiB, zero byte
// included: the last row brings the texts to 2^31 bits). Recounting refuses it alike.
TEST(StringCompressors, PlainColumnOf2To31BitsOfTextIsRefused) {
    constexpr std::size_t text_bytes = std::size_t{1} << 17;
    constexpr std::size_t rows = (std::size_t{1} << 28) / text_bytes;
    const std::string shared(text_bytes - 1, 'x');
    string_node_t node(texts_t(rows, std::string()));
    for (std::size_t r = 0; r < rows; ++r)
        node.share_text(r, shared.c_str(), static_cast<std::uint32_t>(shared.size()));
    const auto c = string_test::make_coder(2, node.view());
    for (std::uint32_t r = 0; r + 1 < rows; ++r) ASSERT_GT(c->append(r), 0) << r;
    EXPECT_EQ(raised_text([&] { c->append(static_cast<std::uint32_t>(rows - 1)); }), "string column: texts too long");
    EXPECT_EQ(raised_text([&] { c->size_bits(); }), "string column: texts too long");
    EXPECT_EQ(raised_text([&] { c->final_size_bits(); }), "string column: texts too long");
}

// The block coder stores each text once after the row before: rows alternating two texts of
// about 128 KiB that share one buffer, 2048 of them take 2^28 - 1024 bytes, and the 2049th
// brings the column past 2^31 bits, which is refused when it is appended rather than priced at
// the largest 32-bit size.
TEST(StringCompressors, BlockColumnOf2To31BitsOfTextIsRefused) {
    constexpr std::size_t text_bytes = std::size_t{1} << 17;
    constexpr std::size_t rows = (std::size_t{1} << 28) / text_bytes + 1;
    const std::string shared(text_bytes - 1, 'x');
    string_node_t node(texts_t(rows, std::string()));
    for (std::size_t r = 0; r < rows; ++r)
        node.share_text(r, shared.c_str(), static_cast<std::uint32_t>(shared.size() - r % 2));
    const auto c = string_test::make_coder(3, node.view());
    for (std::uint32_t r = 0; r + 1 < rows; ++r) ASSERT_GT(c->append(r), 0) << r;
    EXPECT_EQ(raised_text([&] { c->append(static_cast<std::uint32_t>(rows - 1)); }), "string column: texts too long");
}

TEST(StringCompressors, AnotherNodeIsSizedFromItsOwnRows) {
    for (const std::int32_t index : {1, 2, 3}) {
        SCOPED_TRACE(index);
        string_node_t a({"Rue de la Paix", "Rue de Rivoli", std::nullopt});
        string_node_t b({"Lyon", "Nice", "Nice", "Avenue de la Paix", "Lyon"});
        auto moved = make(index, a.view());
        for (std::uint32_t r = 0; r < 3; ++r) moved->append(r);
        moved->size_bits();
        moved->set_section(b.view());
        auto fresh = make(index, b.view());
        EXPECT_EQ(moved->size_bits(), fresh->fullReCalc());
    }
}

TEST(StringCompressors, TwoEqualNeighboursCostOneBit) {
    const auto one = encode(1, {"Paris", "Lyon"});
    string_node_t a({"Paris", "Lyon"});
    string_node_t b({"Paris", "Lyon", "Lyon"});
    auto ca = make(1, a.view());
    auto cb = make(1, b.view());
    EXPECT_EQ(cb->fullReCalc(), ca->fullReCalc() + 1);
    EXPECT_FALSE(one.empty());
}

TEST(StringCompressors, DamagedColumnsRaise) {
    const auto escape = encode(1, {"a b a b a b a", "c d", "a b a b a b a", "c d", "c d"});
    struct damage_t {
        const char* name;
        std::size_t byte;
        std::uint8_t value;
        const char* error;
    };
    // In the escape image above the alphabet ends at bit 90: row 0's repeat bit is bit 91 (byte 11,
    // bit 3), and row 2's two-bit text reference is bits 161 and 162 (byte 20, bits 1 and 2).
    const damage_t damages[] = {
        {"repeat bit on the first row", 11, 0x6B, "string column: repeat without a previous text"},
        {"reference beyond the table", 20, 0xE7, "string column: reference beyond the table"},
        // Row 0's first literal (bits 97 to 99, byte 12 bits 1 to 3) set to 7, past the six letters.
        {"literal beyond the alphabet", 12, 0x9E, "string column: literal beyond the alphabet"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        auto image = escape;
        image[d.byte] = d.value;
        EXPECT_EQ(raised_text([&] { decode(1, image, 5); }), d.error);
    }
    // A text cut off before its zero byte.
    auto cut = encode(2, {"abc"});
    cut.pop_back();
    EXPECT_NE(raised_text([&] { decode(2, cut, 1); }), "(nothing raised)");
    auto cut_huff = escape;
    cut_huff.resize(12);
    EXPECT_NE(raised_text([&] { decode(1, cut_huff, 5); }), "(nothing raised)");
}

// Dictionary columns of one row written field by field, each damaged in one field the decoder
// checks: alphabet zero byte, space, 'a' (literals 2 bits in marker mode, a token bit before each
// word, references in as many bits as the reference count takes).
TEST(StringCompressors, DamagedDictionaryFieldsRaise) {
    struct damage_t {
        const char* name;
        std::uint32_t texts, words, mode;
        std::vector<std::pair<std::uint32_t, std::int32_t>> row;  // (value, bits) after the alphabet
        const char* error;
        std::uint32_t rows = 1;  // rows of the node, every one after the first null
    };
    const damage_t damages[] = {
        {"mode 3", 0, 0, 3, {{0, 1}, {0, 1}, {0, 2}}, "string column: bad mode"},
        {"more references than bits", 5000, 5000, 0, {{0, 1}, {0, 1}, {0, 2}}, "string column: bad reference count"},
        // The row's text is "" (a literal zero byte) and 96 bits follow it: room for a bit per
        // reference, but a text reference needs a row of its own, and 40 word references
        // (6-bit tokens, each word two bytes and a delimiter at least) need 360 bits.
        {"more text references than rows", 2, 0, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 32}},
         "string column: bad reference count"},
        {"more text references than non-null rows", 2, 0, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 32}},
         "string column: bad reference count", 3},
        {"more word references than the node spells", 0, 40, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 32}},
         "string column: bad reference count"},
        // The header takes 67 bits up to the alphabet's end. 11 word references (4-bit tokens) need
        // 77 bits after it; with 77 the counts are taken (the row is "" and nothing names them), a
        // byte less is refused, and so is a text reference more (4 bits).
        {"word references the node just defines", 0, 11, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 9}},
         "(nothing raised)"},
        {"a text reference more than the node defines", 1, 11, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 9}},
         "string column: bad reference count"},
        {"word references a byte more than the node defines", 0, 11, 0, {{0, 1}, {0, 1}, {0, 2}, {0, 32}, {0, 32}, {0, 1}},
         "string column: bad reference count"},
        // Text reference 0 opens the row's text, whose first word is text reference 0 again.
        {"text inside a text", 1, 1, 0, {{0, 1}, {1, 1}, {0, 2}, {1, 1}, {0, 2}}, "string column: text reference inside a text"},
        // Word 0 spelt "a" then a space; named again, it is followed by 'a' instead of a delimiter.
        {"word without its delimiter", 0, 1, 0, {{0, 1}, {1, 1}, {0, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}, {2, 2}},
         "string column: word without its delimiter"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> image(256);
        kvd::bit_writer_t w(image.data(), image.size());
        w.put_varint(1);  // dictionary coder
        w.put_varint(1);  // plain bitmap
        if (d.rows == 1) {
            w.put_zero();  // no row null
        } else {
            w.put_one();   // some row null,
            w.put_zero();  // not every row,
            w.put_one();   // the first present, the others null
            w.put_bits(0, static_cast<std::int32_t>(d.rows - 1));
        }
        w.put_bits(3, 8);
        w.put_varint(d.texts);
        w.put_varint(d.words);
        w.put_bits(d.mode, 2);
        for (const std::uint32_t b : {0x00u, 0x20u, 0x61u}) w.put_bits(b, 8);
        for (const auto& [value, bits] : d.row) w.put_bits(value, bits);
        image.resize(w.finish());
        EXPECT_EQ(raised_text([&] { decode(1, image, d.rows); }), d.error);
    }
}

// A dictionary column cut short anywhere raises instead of reading past its end or giving texts
// back: in each coding mode, with texts long enough to span several loads of the decoder's bits.
TEST(StringCompressors, DictionaryColumnsCutAtAnyByteRaise) {
    std::string long_words;
    for (int i = 0; i < 40; ++i)
        long_words.append("w").append(std::to_string(i % 7)).append(i % 3 ? " " : "-").append("x").append(std::to_string(i));
    const texts_t columns[] = {
        {"ab", "ab"},                                                    // flat
        {"xy", "zz xy"},                                                 // marker
        {"a b a b a b a", "c d", "a b a b a b a", "c d", "c d"},         // escape
        {long_words, std::nullopt, long_words, "w1 w2 w3", long_words},  // words and texts referenced
    };
    for (const auto& texts : columns) {
        const auto image = encode(1, texts);
        ASSERT_EQ(decode(1, image, texts.size()), texts);
        for (std::size_t cut = 0; cut < image.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "first text " << texts[0].value_or("(null)") << ", cut to " << cut);
            const std::vector<std::uint8_t> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_NE(raised_text([&] { decode(1, part, texts.size()); }), "(nothing raised)");
        }
    }
}

// Block columns: a block over the texts at the last estimate, later texts raw after it.
TEST(BwtCompressor, TextsAppendedAfterTheEstimateGoToTheRawTail) {
    const texts_t texts = {"Rue de la Paix", "Rue de la Paix", std::nullopt, "Lyon", "Lyon", "Nice"};
    string_node_t node(texts);
    auto c = std::make_unique<kvd::BWTCompressor>();
    c->set_column(0);
    c->set_section(node.view());
    node.view()->row_count = 2;  // the node holds the first two rows, then the others join it
    c->append(0);
    c->append(1);
    c->size_bits();
    EXPECT_EQ(c->covered(), 15u);  // "Rue de la Paix" and its zero byte, once
    for (std::uint32_t r = 2; r < texts.size(); ++r) {
        node.view()->row_count = r + 1;
        c->append(r);
    }
    EXPECT_EQ(c->covered(), 15u);
    std::vector<std::uint8_t> image(512);
    kvd::bit_writer_t writer(image.data(), image.size());
    const std::int32_t estimate = c->final_size_bits();
    kvd::write_stored(*c, writer);
    EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(estimate));
    image.resize(writer.finish());
    EXPECT_EQ(decode(3, image, texts.size()), texts);
    EXPECT_EQ(image[0], 3);
    EXPECT_EQ(raised_text([&] { c->insert(0); }), "rand insert in BWTCompressor");
    EXPECT_EQ(raised_text([&] { c->remove(0); }), "delete node in BWTCompressor");
}

// A block made for other texts of the same length is not written for the node's texts: after
// the compressor moves to another node, or a row is taken back and a different text of the same
// length appended in its place, the column still reads back as the node's texts.
TEST(BwtCompressor, BlockOfOtherTextsOfTheSameLengthIsMadeAgain) {
    const texts_t first = {"Paris", "Lyon"};
    const texts_t second = {"Lyon", "Paris"};
    auto written = [](kvd::stdACompressor& c) {
        const std::int32_t estimate = c.final_size_bits();
        std::vector<std::uint8_t> image(256);
        kvd::bit_writer_t writer(image.data(), image.size());
        kvd::write_stored(c, writer);
        EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(estimate));
        image.resize(writer.finish());
        return image;
    };
    {
        SCOPED_TRACE("another node");
        string_node_t a(first);
        string_node_t b(second);
        auto c = make(3, a.view());
        for (std::uint32_t r = 0; r < first.size(); ++r) c->append(r);
        c->size_bits();
        c->set_section(b.view());
        c->size_bits();
        EXPECT_EQ(decode(3, written(*c), second.size()), second);
    }
    {
        SCOPED_TRACE("a row taken back and another appended");
        const texts_t changed = {"Paris", "Nice"};
        string_node_t a(first);
        auto c = make(3, a.view());
        for (std::uint32_t r = 0; r < first.size(); ++r) c->append_saved(r);
        c->size_bits();
        c->undo_append(1, false);
        a.set_text(1, "Nice");
        c->append_saved(1);
        c->size_bits();
        EXPECT_EQ(decode(3, written(*c), changed.size()), changed);
    }
}

TEST(BwtCompressor, AllEqualTextsStoreOneTextAndABitPerRow) {
    const auto one = encode(3, {"Paris"});
    const auto many = encode(3, texts_t(17, std::string("Paris")));
    // 16 more rows cost 16 repeat bits; the bitmap is a single 0 either way.
    EXPECT_LE(many.size(), one.size() + 2);
}

// Street-name-like texts with nulls, empty texts, equal neighbours and repeated words and texts.
texts_t many_texts(std::size_t count) {
    static const char* const words[] = {"Rue", "de", "la", "Paix", "Avenue", "Saint-Michel", "Quai", "du",
                                        "Louvre", "Place", "Vendome", "Boulevard", "Haussmann", "12", "b"};
    std::mt19937 random(19);
    texts_t texts;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t kind = random() % 16;
        if (kind == 0) {
            texts.emplace_back();
        } else if (kind == 1) {
            texts.emplace_back("");
        } else if (kind == 2 && !texts.empty()) {
            texts.push_back(texts.back());
        } else {
            std::string t;
            for (std::uint32_t w = 1 + random() % 4; w > 0; --w)
                t += std::string(words[random() % std::size(words)]) + (w > 1 ? " " : "");
            texts.push_back(t);
        }
    }
    return texts;
}

// A node built as the node builder builds it: one row joins the node, then its size is asked;
// before a node is written its rows are counted again from the first, with the view holding all
// of them (and, for an interior node, a leading link entry that is not appended). Every size
// along the way is the full recount's, and the written image is as long as the last estimate.
// Counting a row costs time in proportion to its text, so thousands of rows stay quick.
TEST(StringCompressors, NodeBuiltRowByRowKeepsExactSizes) {
    const texts_t texts = many_texts(4000);
    for (const std::int32_t index : {1, 2, 3})
        for (const bool link : {false, true}) {
            SCOPED_TRACE(testing::Message() << "index " << index << (link ? ", leading link" : ""));
            string_node_t node(texts);
            kvd::node_view_t& view = *node.view();
            view.leading_link = link ? 1 : 0;
            auto c = make(index, &view);
            auto fresh_size = [&] {
                auto f = make(index, &view);
                return index == 3 ? f->final_size_bits() : f->fullReCalc();
            };
            const std::uint32_t first = link ? 1 : 0;
            view.row_count = first;
            for (std::uint32_t r = first; r < texts.size(); ++r) {
                view.row_count = r + 1;
                const std::int32_t size = c->append(r);
                if (r % 997 == 0 || r + 1 == texts.size()) {
                    EXPECT_EQ(size, fresh_size()) << "row " << r;
                }
            }
            // The recount before writing: the view already holds every row.
            c->clear();
            for (std::uint32_t r = first; r < texts.size(); ++r) c->append(r);
            if (index != 3) {
                EXPECT_TRUE(static_cast<kvd::stdCompressor&>(*c).exact());
                EXPECT_EQ(c->size_bits(), fresh_size());
            }
            const std::int32_t estimate = c->final_size_bits();
            std::vector<std::uint8_t> image(texts.size() * 64);
            kvd::bit_writer_t writer(image.data(), image.size());
            kvd::write_stored(*c, writer);
            EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(estimate));
            image.resize(writer.finish());
            string_node_t target(texts_t(texts.size(), std::string("scrambled")));
            target.view()->leading_link = view.leading_link;
            auto d = make(index, target.view());
            kvd::bit_reader_t reader(image.data(), image.size());
            kvd::read_stored(*d, reader);
            texts_t back = target.texts();
            texts_t expected = texts;
            if (link) back[0] = expected[0] = std::nullopt;  // the link entry carries no text
            EXPECT_EQ(back, expected);
        }
}

// Every single-byte change to a column either decodes to some texts or raises; none reads or
// writes outside what it owns (checked by the sanitizers).
TEST(StringCompressors, DamagedBytesRaiseOrDecode) {
    const texts_t texts = many_texts(60);
    for (const std::int32_t index : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        const auto image = encode(index, texts);
        for (std::size_t i = 0; i < image.size(); ++i)
            for (const std::uint8_t v : {0x00, 0xFF, 0x5A}) {
                auto damaged = image;
                damaged[i] = v;
                try {
                    EXPECT_EQ(decode(index, damaged, texts.size()).size(), texts.size());
                } catch (const char*) {
                }
            }
    }
}

// A row that is not the next one (appended twice, or out of order) gives the full recount's size.
TEST(StringCompressors, AppendOutOfOrderRecountsEveryRow) {
    const texts_t texts = many_texts(40);
    for (const std::int32_t index : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        string_node_t node(texts);
        auto c = make(index, node.view());
        node.view()->row_count = 10;
        for (std::uint32_t r = 0; r < 10; ++r) c->append(r);
        node.view()->row_count = 20;
        const std::int32_t skipped = c->append(15);
        const std::int32_t again = c->append(5);
        auto f = make(index, node.view());
        const std::int32_t all = index == 3 ? f->final_size_bits() : f->fullReCalc();
        EXPECT_EQ(skipped, all);
        EXPECT_EQ(again, all);
        c->undo_append(19, false);
        EXPECT_EQ(c->append(19), all);
    }
}

}  // namespace

// Columns whose texts, zero bytes included, take just below, exactly and just above the most
// one block codes, and one text longer than a block: the block covers what it can (cutting a
// text where it must) and the rest follows raw, so every text reads back.
TEST(BwtCompressor, TextsAroundTheBlockLimitReadBack) {
    const std::size_t limit = kvd::bwt_block_limit;
    for (const std::size_t total : {limit - 1, limit, limit + 1, limit + 2, 2 * limit + 5}) {
        SCOPED_TRACE(testing::Message() << total << " bytes");
        texts_t texts;
        std::size_t used = 0;
        for (int i = 0; used < total; ++i) {
            // Texts of 1 to 97 bytes with their zero, a repeat now and then, the last one sized
            // to end the column on the byte.
            std::string t = "t" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 90), 'a' + i % 26);
            if (t.size() + 1 > total - used) t = std::string(total - used - 1, 'z');
            used += t.size() + 1;
            texts.emplace_back(t);
            if (i % 7 == 0) texts.emplace_back(t);  // a repeat costs a bit, no bytes
        }
        EXPECT_EQ(decode(3, encode(3, texts), texts.size()), texts);
    }
    const texts_t one_long = {std::string(3 * limit + 17, 'q'), "after", std::nullopt, "after"};
    EXPECT_EQ(decode(3, encode(3, one_long), one_long.size()), one_long);
}

namespace {

// A block-coded column whose rows repeat one long text: the rows point at the bytes decoded once.
// A block of a few bytes can stand for 81,920 bytes of one value, and a repeat costs one bit, so a
// damaged node of 65,536 rows could otherwise ask for a copy of 80 KB per row, over 5 GB.
TEST(BwtCompressor, RepeatedRowsShareTheBytesOfTheirText) {
    const std::string long_text(kvd::bwt_block_limit - 1, 'a');
    texts_t texts(300, long_text);
    texts[298] = "x";
    texts[299] = "x";
    const auto image = encode(3, texts);
    ASSERT_LT(image.size(), 400u);
    string_node_t node(texts_t(texts.size(), std::string("scrambled")));
    auto c = make(3, node.view());
    kvd::bit_reader_t reader(image.data(), image.size());
    kvd::read_stored(*c, reader);
    EXPECT_EQ(node.texts(), texts);
    EXPECT_EQ(node.data_of(297), node.data_of(0));
    EXPECT_EQ(node.data_of(299), node.data_of(298));
    // The decoded texts once, not once per row.
    EXPECT_LT(node.arena_bytes(), 4 * static_cast<std::uint64_t>(kvd::bwt_block_limit));
}

}  // namespace
