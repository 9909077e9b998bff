#include "db/compress/presence_bits.h"

#include "db/engine/tests/engine_error_text.h"
#include "db/compress/tests/node_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using kvd::testing::node_fixture_t;
using bytes_t = std::vector<std::uint8_t>;
using values_t = std::vector<std::optional<std::int64_t>>;

struct bitmap_case_t {
    const char* name;
    values_t rows;
    bytes_t stored;          // put_varint(1), then the bitmap
    std::int32_t size_bits;  // as counted by add_bit
    bool values_follow;      // encode's result
};

const bitmap_case_t bitmap_cases[] = {
    // Index 01, then a single 0 bit: no row absent.
    {"all present", {1, 2, 3, 4, 5}, {0x01, 0x00}, 9, true},
    // Index 01, then 1, 1: every row absent.
    {"all absent", {{}, {}, {}, {}, {}}, {0x01, 0x03}, 10, false},
    // Index 01, then 1, 0 and one bit per row 1 0 1 0 1: 101 0101 -> 55.
    {"rows 2 and 4 absent", {1, {}, 3, {}, 5}, {0x01, 0x55}, 15, true},
    // An empty node has no row absent.
    {"empty node", {}, {0x01, 0x00}, 0, true},
};

TEST(PresenceBits, EncodesTheThreeForms) {
    for (const bitmap_case_t& c : bitmap_cases) {
        node_fixture_t node(c.rows);
        presence_bits_t bits;
        bits->set_section(node.view());
        for (const auto& v : c.rows) bits->add_bit(v.has_value());
        EXPECT_EQ(bits->size_bits(), c.size_bits) << c.name;
        bytes_t stream(8);
        bit_writer_t w(stream.data(), stream.size());
        EXPECT_EQ(bits.write_with_index(w), c.values_follow) << c.name;
        stream.resize(w.finish());
        EXPECT_EQ(stream, c.stored) << c.name;
    }
}

TEST(PresenceBits, DecodesTheThreeFormsIntoTheRows) {
    for (const bitmap_case_t& c : bitmap_cases) {
        node_fixture_t node(c.rows);
        node.scramble();
        presence_bits_t bits;
        bits->set_section(node.view());
        bit_reader_t r(c.stored.data(), c.stored.size());
        EXPECT_EQ(bits.read_with_index(r), c.values_follow) << c.name;
        const values_t after = node.values();
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(after[i].has_value(), c.rows[i].has_value()) << c.name << " row " << i;
        EXPECT_EQ(bits->count(), static_cast<std::int32_t>(c.rows.size())) << c.name;
        std::int32_t absent = 0;
        for (const auto& v : c.rows) absent += v.has_value() ? 0 : 1;
        EXPECT_EQ(bits->absent(), absent) << c.name;
        // No present row read: the next absent row keeps the two-bit form.
        EXPECT_EQ(bits->no_present(), absent == static_cast<std::int32_t>(c.rows.size())) << c.name;
    }
}

TEST(PresenceBits, SkipsTheLeadingLinkEntry) {
    // Entry 0 is a link: only the four rows after it are coded (1, 0, then 1 0 1 1 -> 35).
    node_fixture_t node({{}, 1, {}, 3, 4});
    node.view()->leading_link = 1;
    presence_bits_t bits;
    bits->set_section(node.view());
    for (bool present : {true, false, true, true}) bits->add_bit(present);
    bytes_t stream(8);
    bit_writer_t w(stream.data(), stream.size());
    bits.write_with_index(w);
    stream.resize(w.finish());
    EXPECT_EQ(stream, (bytes_t{0x01, 0x35}));
}

TEST(PresenceBits, CountsKeepTheSizeCurrent) {
    node_fixture_t node({1, 2, 3});
    presence_bits_t bits;
    bits->set_section(node.view());
    const bytes_t all_present = {0x01, 0x00};
    bit_reader_t r(all_present.data(), all_present.size());
    bits.read_with_index(r);
    // One absent row more: index 8 + 2 + 4 rows.
    EXPECT_EQ(bits->add_bit(false), 8 + 2 + 4);

    presence_bits_t lone;
    lone->add_bit(false);
    lone->add_bit(true);
    lone->add_bit(false);
    EXPECT_EQ(lone->size_bits(), 8 + 2 + 3);
    // Taking an absent row from a node with no present row keeps the short all-absent form.
    presence_bits_t none;
    for (int i = 0; i < 3; ++i) none->add_bit(false);
    EXPECT_EQ(none->remove_bit(false), 8 + 2);
    EXPECT_EQ(none->absent(), 2);
    // Removing the only present row leaves every row absent.
    EXPECT_EQ(lone->remove_bit(true), 8 + 2);
    EXPECT_TRUE(lone->no_present());
}

// Two rows of a one-column raster layout, seen as a node.
struct raster_node_t {
    std::int32_t type = 10;
    row_layout_t layout{1, &type};
    row_t a{layout, nullptr}, b{layout, nullptr};
    row_t* rows[2] = {&a, &b};
    node_view_t view;
    raster_node_t() {
        view.row_count = 2;
        view.rows = rows;
        view.layout = &layout;
    }
    ~raster_node_t() {
        layout.clear_row(a);
        layout.clear_row(b);
    }
};

TEST(PresenceBits, StoredIndexTwoRebuildsAsTheMaskVariant) {
    raster_node_t node;
    row_layout_t& layout = node.layout;
    row_t& a = node.a;
    row_t& b = node.b;
    node_view_t& view = node.view;
    presence_bits_t bits(1);
    bits->set_section(&view);
    bits->column = 0;
    // Index 02, then 1, 0, and the rows 1 and 0: 01 0 1 -> 0101 = 05.
    const bytes_t stored = {0x02, 0x05};
    bit_reader_t r(stored.data(), stored.size());
    EXPECT_TRUE(bits.read_with_index(r));
    EXPECT_EQ(bits->index(), 2);
    EXPECT_EQ(bits->section(), &view);
    raster_handle_t* slot = nullptr;
    ASSERT_TRUE(layout.get_raster(a, 0, &slot));
    EXPECT_EQ(slot->coded_opacity_size, 0);
    ASSERT_TRUE(layout.get_raster(b, 0, &slot));
    EXPECT_EQ(slot->coded_opacity_size, -1);
    // The mask variant writes 1 only for an opacity size of 1 or more.
    layout.get_raster(a, 0, &slot);
    slot->coded_opacity_size = 12;
    bits->reset();
    bits->add_bit(true);
    bits->add_bit(false);
    bytes_t out(4);
    bit_writer_t w(out.data(), out.size());
    bits.write_with_index(w);
    out.resize(w.finish());
    EXPECT_EQ(out, stored);
}

TEST(PresenceBits, MaskVariantMarksEveryRasterInTheShortForms) {
    raster_node_t node;
    row_layout_t& layout = node.layout;
    node_view_t& view = node.view;
    struct case_t {
        bytes_t stored;
        bool values_follow;
        std::int32_t opacity_size;
    };
    // Index 02, then 0 (none absent: opacity size 0) or 1, 1 (every row absent: -1).
    const case_t cases[] = {{{0x02, 0x00}, true, 0}, {{0x02, 0x03}, false, -1}};
    for (const case_t& c : cases) {
        raster_handle_t* slot = nullptr;
        for (row_t* row : node.rows) {
            ASSERT_TRUE(layout.get_raster(*row, 0, &slot));
            slot->coded_opacity_size = 12;
        }
        presence_bits_t bits(2);
        bits->set_section(&view);
        bits->column = 0;
        bit_reader_t r(c.stored.data(), c.stored.size());
        EXPECT_EQ(bits.read_with_index(r), c.values_follow);
        for (row_t* row : node.rows) {
            ASSERT_TRUE(layout.get_raster(*row, 0, &slot));
            EXPECT_EQ(slot->coded_opacity_size, c.opacity_size) << int{c.stored[1]};
        }
    }
}

TEST(PresenceBits, DamagedBitmapsRaise) {
    node_fixture_t node({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    struct case_t {
        bytes_t stored;
        const char* error;
    };
    const case_t cases[] = {
        {{0x03, 0x00}, "illegal presence compressor index"},
        {{0x00, 0x00}, "illegal presence compressor index"},
        // Index 02 names the raster variant, whose slots a 64-bit integer column does not have.
        {{0x02, 0x00}, "illegal presence compressor index"},
        {{0x01}, "bit stream overrun"},
        // 1, 0, then ten row bits of which only six are there.
        {{0x01, 0xFD}, "bit stream overrun"},
    };
    for (const case_t& c : cases) {
        presence_bits_t bits;
        bits->set_section(node.view());
        bit_reader_t r(c.stored.data(), c.stored.size());
        EXPECT_EQ(engine_error_of([&] { bits.read_with_index(r); }), c.error);
    }
    // The truncated bitmap changed no row.
    for (const auto& v : node.values()) EXPECT_TRUE(v.has_value());
    // Without a node to look at, index 02 cannot be told to be a raster column's.
    const bytes_t mask = {0x02, 0x00};
    presence_bits_t unplaced;
    bit_reader_t r(mask.data(), mask.size());
    EXPECT_EQ(engine_error_of([&] { unplaced.read_with_index(r); }), "illegal presence compressor index");
}

}  // namespace
}  // namespace kvd
