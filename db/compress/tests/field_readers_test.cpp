#include "db/compress/field_readers.h"
#include "db/compress/compressor.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/engine/variant.h"
#include "db/runtime/arena.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <functional>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;

// A row of two columns, the second (the one the readers take) of type `type`.
struct value_row_t {
    std::int32_t types[2];
    row_layout_t layout;
    row_t row;
    arena_t arena;
    explicit value_row_t(std::int32_t type) : types{2, type}, layout(2, types), row(layout, nullptr) {}
    ~value_row_t() { layout.clear_row(row); }
    kvd_variant_t read(double tolerance = 0.01) { return read_in({0, 10, 0, 10}, tolerance); }
    // The window as minimum x, maximum x, minimum y, maximum y.
    kvd_variant_t read_in(const std::array<double, 4>& window, double tolerance) {
        field_reader_context_t c;
        c.layout = &layout;
        c.row = &row;
        c.arena = &arena;
        c.window.xmin = window[0];
        c.window.xmax = window[1];
        c.window.ymin = window[2];
        c.window.ymax = window[3];
        c.tolerance = tolerance;
        kvd_variant_t out(std::int32_t{-1});
        field_readers[types[1]](c, out);
        return out;
    }
};

TEST(FieldReaders, IntegersTakeTheirLowBits) {
    struct case_t {
        std::int32_t code;
        kvd_value_type type;
        std::int64_t expected;
    };
    const std::int64_t value = 0x100018001;
    const case_t cases[] = {{1, kvd_short, -32767}, {2, kvd_int, 0x18001}, {3, kvd_int64, value}, {4, kvd_int64, value}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.code);
        value_row_t r(c.code);
        ASSERT_TRUE(r.layout.set_int(r.row, 1, value));
        const kvd_variant_t v = r.read();
        ASSERT_EQ(v.type(), c.type);
        const std::int64_t got = c.type == kvd_short ? v.Get<std::int16_t>()
                                 : c.type == kvd_int ? v.Get<std::int32_t>()
                                                     : v.Get<std::int64_t>();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(FieldReaders, RealsAndText) {
    value_row_t f(5);
    ASSERT_TRUE(f.layout.set_double(f.row, 1, 0.1));
    const kvd_variant_t fv = f.read();
    ASSERT_EQ(fv.type(), kvd_float);
    EXPECT_EQ(fv.Get<float>(), 0.1f);

    value_row_t d(6);
    ASSERT_TRUE(d.layout.set_double(d.row, 1, 0.1));
    EXPECT_EQ(d.read().Get<double>(), 0.1);

    value_row_t s(7);
    ASSERT_TRUE(s.layout.set_string_utf8(s.row, 1, "\xE2\x82\xAC", nullptr));  // one character, 3 bytes
    const kvd_variant_t sv = s.read();
    ASSERT_EQ(sv.type(), kvd_string);
    EXPECT_EQ(sv.Get<ravel::str_t>().length(), 1);
    EXPECT_EQ(sv.Get<ravel::str_t>().c_str()[0], u'\u20AC');
}

// Texts of several lengths and one whose bytes are not UTF-8, read with and without an arena:
// the result ends at its converted length, a character beyond 16 bits takes two units, and
// bytes that do not convert give an empty text.
TEST(FieldReaders, TextsOfEveryShapeWithAndWithoutAnArena) {
    struct case_t {
        const char* utf8;
        std::u16string expected;
    };
    const case_t cases[] = {
        {"", u""},
        {"a", u"a"},
        {"abc", u"abc"},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"\x80" "abc", u""},
        {"ab\xE2\x82", u""},
    };
    for (const bool arena : {true, false}) {
        for (const case_t& c : cases) {
            SCOPED_TRACE(::testing::Message() << (arena ? "arena, " : "heap, ") << c.utf8);
            value_row_t s(7);
            ASSERT_TRUE(s.layout.set_string_utf8(s.row, 1, "x", nullptr));
            str_value_t* slot = nullptr;
            ASSERT_TRUE(s.layout.get_string(s.row, 1, &slot));
            slot->borrow(c.utf8);
            field_reader_context_t context;
            context.layout = &s.layout;
            context.row = &s.row;
            context.arena = arena ? &s.arena : nullptr;
            kvd_variant_t v(std::int32_t{-1});
            field_readers[7](context, v);
            ASSERT_EQ(v.type(), kvd_string);
            const ravel::str_t& got = v.Get<ravel::str_t>();
            EXPECT_EQ(std::u16string(got.c_str(), static_cast<std::size_t>(got.length())), c.expected);
            slot->borrow(nullptr);
        }
    }
}

TEST(FieldReaders, BlobBytes) {
    value_row_t b(9);
    blob_handle_t blob{};
    blob.assign("abc", 3, nullptr, false);
    ASSERT_TRUE(b.layout.set_blob(b.row, 1, blob));
    const kvd_variant_t v = b.read();
    ASSERT_EQ(v.type(), kvd_blob);
    ASSERT_EQ(v.Get<ravel::blob_t>().size(), 3u);
    EXPECT_EQ(std::memcmp(v.Get<ravel::blob_t>().data(), "abc", 3), 0);
}

TEST(FieldReaders, RasterIsDecoded) {
    install_compressor_factory();
    raster_t raster;
    raster.set_width(8);
    raster.set_height(8);
    raster.set_channels(3);
    raster.set_bits_per_pixel(24);
    raster.set_mode(raster_t::wavelet_pixels);
    std::vector<std::uint8_t> pixels(8 * 8 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    // The slot holds the coded form, as a stored row does.
    raster_handle_t source;
    source.init();
    source.assign(raster);
    value_row_t r(10);
    raster_handle_t coded;
    coded.init();
    coded.copy(source, nullptr, true);
    ASSERT_TRUE(r.layout.set_raster(r.row, 1, coded));  // the row borrows the coded bytes
    const kvd_variant_t v = r.read();
    // The variant holds the stored value (its pixels stay coded until a pyramid level is asked).
    raster_t expected;
    ASSERT_TRUE(coded.decode(nullptr, nullptr, expected));
    coded.clear();
    ASSERT_EQ(v.type(), kvd_raster);
    const raster_t& got = v.Get<raster_t>();
    EXPECT_EQ(got.width(), 8);
    EXPECT_EQ(got.mode(), raster_t::wavelet_pixels);
    EXPECT_GT(got.pixels().size(), 0u);
    EXPECT_TRUE(got == expected);
}

TEST(FieldReaders, ShapesAreCutToTheWindow) {
    const ravel::shp_t inside = make_test_shape(3, {{{-5, 5}, {5, 5}}});
    value_row_t r(8);
    shape_handle_t slot{};
    slot.assign(inside);
    ASSERT_TRUE(r.layout.set_shape(r.row, 1, slot));
    const kvd_variant_t v = r.read(0.03);  // grid step 0.01 from the window's corner
    ASSERT_EQ(v.type(), kvd_shape);
    const ravel::shp_t& clipped = v.Get<ravel::shp_t>();
    ASSERT_EQ(clipped.num_points(), 2);
    EXPECT_NEAR(testing::point_of(clipped, 0).first, 0, 1e-9);
    EXPECT_NEAR(testing::point_of(clipped, 1).first, 5, 1e-9);

    const ravel::shp_t outside = make_test_shape(3, {{{20, 5}, {25, 5}}});
    value_row_t o(8);
    shape_handle_t far{};
    far.assign(outside);
    ASSERT_TRUE(o.layout.set_shape(o.row, 1, far));
    EXPECT_EQ(o.read().type(), kvd_empty);
}

// A value without a grid of its own is read on a grid of a third of the tolerance from the
// window's lower left corner: with a tolerance of 0.3 every point falls on a multiple of 0.1,
// within half a step of where it was.
TEST(FieldReaders, ShapesAreReadOnAGridOfAThirdOfTheTolerance) {
    const ravel::shp_t line = make_test_shape(3, {{{2.35, 5.05}, {7.35, 5.05}}});
    value_row_t r(8);
    shape_handle_t slot{};
    slot.assign(line);
    ASSERT_TRUE(r.layout.set_shape(r.row, 1, slot));
    const kvd_variant_t v = r.read(0.3);
    ASSERT_EQ(v.type(), kvd_shape);
    const ravel::shp_t& got = v.Get<ravel::shp_t>();
    ASSERT_EQ(got.num_points(), 2);
    for (std::int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto [x, y] = testing::point_of(got, i);
        EXPECT_NEAR(x * 10, std::round(x * 10), 1e-6);
        EXPECT_NEAR(y * 10, std::round(y * 10), 1e-6);
        EXPECT_NEAR(x, testing::point_of(line, i).first, 0.05 + 1e-9);
        EXPECT_NEAR(y, 5.05, 0.05 + 1e-9);
    }
}

// A window without bounds on a side takes in everything on that side: a value without a grid of
// its own keeps its points (its grid cannot start at an infinite corner).
TEST(FieldReaders, UnboundedWindowKeepsTheWholeShape) {
    const double inf = std::numeric_limits<double>::infinity();
    const ravel::shp_t line = make_test_shape(3, {{{-5, 5}, {5, 5}, {5, 15}}});
    value_row_t r(8);
    shape_handle_t slot{};
    slot.assign(line);
    ASSERT_TRUE(r.layout.set_shape(r.row, 1, slot));
    const std::array<double, 4> windows[] = {{-inf, inf, -inf, inf}, {-inf, 10, -inf, 20}, {-10, inf, -inf, inf}};
    for (const auto& window : windows) {
        SCOPED_TRACE(window[0]);
        const kvd_variant_t v = r.read_in(window, 0.03);
        ASSERT_EQ(v.type(), kvd_shape);
        const std::vector<testing::test_part_t> got = testing::parts_of(v.Get<ravel::shp_t>());
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 3u);
        // Points move by less than the tolerance on the reader's grid.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(got[0][i].first, testing::point_of(line, static_cast<std::int32_t>(i)).first, 0.03) << i;
            EXPECT_NEAR(got[0][i].second, testing::point_of(line, static_cast<std::int32_t>(i)).second, 0.03) << i;
        }
    }
}

TEST(FieldReaders, MissingValueEmptiesTheVariantExceptForTypesWithoutReader) {
    for (std::int32_t code = 0; code < field_reader_count; ++code) {
        SCOPED_TRACE(code);
        // A layout of one column: the readers' column 1 does not exist.
        const std::int32_t types[1] = {code == 0 ? 2 : code};
        row_layout_t layout(1, types);
        row_t row(layout, nullptr);
        field_reader_context_t c;
        c.layout = &layout;
        c.row = &row;
        kvd_variant_t v(std::int32_t{7});
        field_readers[code](c, v);
        const bool unchanged = code == 0 || code == 11 || code == 12;
        EXPECT_EQ(v.type(), unchanged ? kvd_int : kvd_empty);
        layout.clear_row(row);
    }
}

}  // namespace
}  // namespace kvd
