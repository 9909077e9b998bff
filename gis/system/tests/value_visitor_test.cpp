#include "gis/system/value_visitor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using Mirelon::NumericVisitor;
using Mirelon::ToDoubleVisitor;
using Mirelon::ToStrVisitor;
using Mirelon::System::IsNoValue;

ravel::shp_t PointShape()
{
    uint8_t bytes[20] = {};
    bytes[0] = 1;  // point
    ravel::shp_t shape;
    shape.assign(bytes, sizeof bytes);
    return shape;
}

std::string Text(const kvd_variant_t& value)
{
    // The returned std::string copies the characters while the temporary text object still exists;
    // returning the pointer itself would leave it dangling.
    return Mirelon::ToText(value).mb_str();
}

TEST(ToStrVisitor, GivesTheTextOfEachValueType)
{
    // The bytes 0 to 15 make the order visible in the text. The first three groups print their
    // bytes reversed, 03020100, 0504 and 0706, while the last eight bytes keep their order.
    kvd::guid_t guid;
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<uint8_t>(i);
    const uint8_t blob_bytes[] = {1, 2};
    // Floating-point values are printed with twenty decimals. A date at exactly midnight gives the
    // short day.month.year form without padding; one second or 123 milliseconds past midnight is
    // enough to switch to the long form.
    const struct {
        kvd_variant_t value;
        const char* text;
    } cases[] = {
        {kvd_variant_t(), ""},
        {kvd_variant_t(int16_t{-7}), "-7"},
        {kvd_variant_t(int32_t{123456}), "123456"},
        {kvd_variant_t(int64_t{-9000000000}), "-9000000000"},
        {kvd_variant_t(1.5), "1.50000000000000000000"},
        {kvd_variant_t(0.1f), "0.10000000149011611938"},  // the float's exact value
        {kvd_variant_t(-2.0), "-2.00000000000000000000"},
        {kvd_variant_t(ravel::str_t(u"text")), "text"},
        {kvd_variant_t(PointShape()), "<shape>"},
        {kvd_variant_t(ravel::blob_t(blob_bytes, 2)), "<blob>"},
        {kvd_variant_t(kvd::blob_io_t(ravel::blob_t(blob_bytes, 2))), "<blob>"},
        {kvd_variant_t(guid), "{03020100-0504-0706-0809-0a0b0c0d0e0f}"},
        {kvd_variant_t(ravel::datetime_t(2009, 3, 5, 0, 0, 0, 0)), "5.3.2009"},
        {kvd_variant_t(ravel::datetime_t(2009, 3, 5, 0, 0, 1, 0)), "2009.03.05 00:00:01"},
        {kvd_variant_t(ravel::datetime_t(2009, 3, 5, 13, 4, 1, 7)), "2009.03.05 13:04:01.07"},
        {kvd_variant_t(ravel::datetime_t(2009, 3, 5, 0, 0, 0, 123)), "2009.03.05 00:00:00.123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.value), c.text) << c.value.type();
}

TEST(ToStrVisitor, RasterLeavesTextUnchanged)
{
    ToStrVisitor visitor;
    // Set beforehand to show that visiting a raster neither clears nor replaces the text, so a
    // visitor used again still holds its previous result.
    visitor.text = u"before";
    kvd_variant_t(kvd::raster_t()).Accept(visitor);
    EXPECT_TRUE(visitor.GetText() == u"before");
}

TEST(ToStrVisitor, RectangleShowsMinimaThenMaxima)
{
    ToStrVisitor visitor;
    kvd::visit_rect_t rect;
    // A rectangle as constructed produces no text; it appears once the state is set to 2 and the
    // coordinates are filled in.
    visitor.visit_rect(&rect);
    EXPECT_TRUE(visitor.GetText().empty());
    rect.state = 2;
    // The distinct numbers reveal the order of the output, which is xmin, ymin, xmax, ymax and not
    // the order of these assignments.
    rect.xmin = 1;
    rect.xmax = 3;
    rect.ymin = 2;
    rect.ymax = 4.25;
    visitor.visit_rect(&rect);
    EXPECT_STREQ(visitor.GetText().mb_str(),
                 "{1.00000000000000000000;2.00000000000000000000;3.00000000000000000000;4.25000000000000000000}");
}

TEST(NumericVisitor, ConvertsNumbersAndLeavesOtherKinds)
{
    // The preset of 9 tells untouched from converted. A null value writes 0, while NaN, a string
    // and a date leave the 9 in place. Fractions are cut off towards zero, so -2.7 gives -2, and
    // 0x100000005 keeps its low half, 5.
    const struct {
        kvd_variant_t value;
        int preset;
        int expected;
    } cases[] = {
        {kvd_variant_t(), 9, 0},
        {kvd_variant_t(int16_t{-3}), 9, -3},
        {kvd_variant_t(int32_t{77}), 9, 77},
        {kvd_variant_t(int64_t{0x100000005}), 9, 5},  // the low 32 bits
        {kvd_variant_t(-2.7), 9, -2},
        {kvd_variant_t(3.9f), 9, 3},
        {kvd_variant_t(1e20), 9, INT_MAX},  // out of range: limited, not undefined
        {kvd_variant_t(-1e20), 9, INT_MIN},
        {kvd_variant_t(std::nan("")), 9, 9},
        {kvd_variant_t(ravel::str_t(u"12")), 9, 9},
        {kvd_variant_t(ravel::datetime_t(int64_t{5})), 9, 9},
    };
    for (const auto& c : cases) {
        // A new visitor for each case, because a kind that is not converted would otherwise show
        // the result of the case before it.
        NumericVisitor<int> visitor(c.preset);
        c.value.Accept(visitor);
        EXPECT_EQ(visitor.value, c.expected) << c.value.type();
    }
}

TEST(ToDoubleVisitor, ConvertsNumbersAndGivesNoValueOtherwise)
{
    // A null value gives no value here, whereas NumericVisitor turns it into 0. The shifted
    // integer is 2 to the power 40, which a double holds exactly.
    const struct {
        kvd_variant_t value;
        double expected;  // NaN: the no-value NaN
    } cases[] = {
        {kvd_variant_t(int16_t{-3}), -3},       {kvd_variant_t(int32_t{77}), 77},
        {kvd_variant_t(int64_t{1} << 40), 1099511627776.0}, {kvd_variant_t(0.5f), 0.5},
        {kvd_variant_t(-2.25), -2.25},          {kvd_variant_t(), NAN},
        {kvd_variant_t(ravel::str_t(u"1")), NAN},
    };
    for (const auto& c : cases) {
        const double value = Mirelon::ToDouble(c.value);
        // NaN compares unequal even to itself, so these rows cannot use EXPECT_EQ and ask
        // IsNoValue instead.
        if (std::isnan(c.expected))
            EXPECT_TRUE(IsNoValue(value)) << c.value.type();
        else
            EXPECT_EQ(value, c.expected) << c.value.type();
    }
}

}  // namespace
