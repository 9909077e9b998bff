// Texts drawn on a raster canvas come from maps, however long they are: these tests watch the
// largest single allocation while a long line is drawn where little of it can be seen.
#include "gis/draw/raster_canvas.h"

#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <string>

namespace Mirelon::Display {
namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr Colour kRed = 0xff0000ffu;
constexpr Colour kBlue = 0xffff0000u;

bool SamePixels(RasterCanvas& a, RasterCanvas& b)
{
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (a.GetPixel(float(x), float(y)) != b.GetPixel(float(x), float(y)))
                return false;
    return true;
}

// Some thousands of glyphs of outline are megabytes; what can be seen of them is a few glyphs.
// Aligned right, a long line ends where a short one does, so both show the same glyphs.
TEST(RasterTextAllocation, ALongLineMostlyOutOfSightKeepsOnlyWhatCanBeSeen)
{
    struct Case {
        const char* what;
        float haloWidth;
        double angle;
        int style;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0},
        {"halo", 1, 0, 0},
        {"turned, underlined", 0, 180, kFontUnderline},
    };
    const std::u16string text(6000, u'W'), shortText(10, u'W');
    for (const Case& c : cases) {
        Font font;
        font.face = u"Arial";
        font.colour = kRed;
        font.haloColour = kBlue;
        font.size = 14;
        font.haloWidth = c.haloWidth;
        font.angle = c.angle;
        font.style = c.style;
        font.horizontalAlign = 2;
        font.verticalAlign = 1;
        const PointF at{kWidth / 2, kHeight / 2};
        RasterCanvas32 expected(kWidth, kHeight, false), blank(kWidth, kHeight, false);
        expected.DrawText(&font, shortText.data(), int32_t(shortText.size()), at, 3);
        ASSERT_FALSE(SamePixels(expected, blank)) << c.what;

        RasterCanvas32 drawn(kWidth, kHeight, false);
        alloc_test::reset_largest_allocation();
        drawn.DrawText(&font, text.data(), int32_t(text.size()), at, 3);
        EXPECT_LT(alloc_test::largest_allocation(), std::size_t{1} << 20) << c.what;
        EXPECT_TRUE(SamePixels(drawn, expected)) << c.what;

        // The whole line is still measured.
        float shortWidth = 0, width = 0;
        drawn.MeasureText(&font, shortText.data(), int32_t(shortText.size()), &shortWidth,
                          nullptr, nullptr);
        drawn.MeasureText(&font, text.data(), int32_t(text.size()), &width, nullptr, nullptr);
        EXPECT_GT(shortWidth, 0) << c.what;
        EXPECT_FLOAT_EQ(width, shortWidth * 600) << c.what;
    }
}

// Along a line, each glyph is laid out as it is drawn: the layout of a long text keeps none of
// the glyphs already drawn. The line's last segment is horizontal, so that a short text's
// extension of it runs exactly where a long one's does.
TEST(RasterTextAllocation, ALongTextAlongALineKeepsNoGlyphsItHasDrawn)
{
    const std::u16string text(10000, u'W'), shortText(10, u'W');
    Font font;
    font.face = u"Arial";
    font.colour = kRed;
    font.haloColour = kBlue;
    font.haloWidth = 1;
    font.size = 14;
    const PointF line[] = {{2, 40}, {20, 26}, {30, 26}};
    RasterCanvas32 expected(kWidth, kHeight, false), blank(kWidth, kHeight, false);
    expected.DrawTextAlongLine(&font, shortText.data(), int32_t(shortText.size()), line, 3);
    ASSERT_FALSE(SamePixels(expected, blank));

    RasterCanvas32 drawn(kWidth, kHeight, false);
    alloc_test::reset_largest_allocation();
    drawn.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), line, 3);
    EXPECT_LT(alloc_test::largest_allocation(), std::size_t{1} << 18);
    EXPECT_TRUE(SamePixels(drawn, expected));
}

}  // namespace
}  // namespace Mirelon::Display
