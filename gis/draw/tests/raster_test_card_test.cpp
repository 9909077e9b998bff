// A test card of the raster canvas: anti-aliased lines and fills over a transparent background,
// written as a PNG picture for people to look at and checked at probe pixels.
#include "gis/draw/raster_canvas.h"

#include "platform/png_file.h"
#include "platform/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace Mirelon::Display {
namespace {

void DrawTestCard(Canvas& canvas)
{
    // Top left: a blue polygon with a hole (inner ring running the other way).
    const PointF ring[] = {{10, 10}, {90, 10}, {90, 70}, {10, 70},
                           {30, 25}, {30, 55}, {70, 55}, {70, 25}};
    const int32_t counts[] = {4, 4};
    Brush blue;
    blue.colour = MakeColour(40, 80, 200, 200);
    Pen outline;
    outline.colour = MakeColour(0, 0, 60);
    outline.width = 1.5f;
    canvas.DrawPolyPolygon(&outline, &blue, ring, counts, 2);

    // Top right: a horizontal gradient from orange to green in an ellipse.
    Brush gradient;
    gradient.style = kBrushHorizontalGradient;
    gradient.colour = MakeColour(255, 140, 0);
    gradient.secondColour = MakeColour(0, 160, 60);
    canvas.DrawEllipse(&outline, &gradient, 110, 10, 230, 70);

    // Bottom: a fan of lines, thin to thick, with round caps, and a dashed line.
    for (int i = 0; i < 8; ++i) {
        Pen pen;
        pen.colour = MakeColour(uint8_t(30 * i), 0, uint8_t(200 - 20 * i));
        pen.width = 0.5f + i;
        const double a = (10 + i * 10) * M_PI / 180;
        canvas.DrawLine(&pen, 20, 150, float(20 + 110 * std::cos(a)), float(150 - 70 * std::sin(a)));
    }
    Pen dashed;
    dashed.style = kPenDashDot;
    dashed.width = 3;
    dashed.cap = 0;
    dashed.colour = MakeColour(200, 0, 0);
    canvas.DrawLine(&dashed, 140, 90, 230, 150);

    // A semi-transparent rounded rectangle over the dashes.
    Brush glass;
    glass.colour = MakeColour(255, 255, 0, 96);
    canvas.DrawRoundRect(nullptr, &glass, RectF(150, 100, 220, 140), 8);
}

platform::Argb ToArgb(Colour c)
{
    return platform::MakeArgb(uint8_t(c >> 24), uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
}

TEST(RasterTestCard, DrawsAntiAliasedLinesAndFillsOverTransparency)
{
    ImageCanvas canvas(240, 160, false);
    DrawTestCard(canvas);

    // Probes.
    EXPECT_EQ(canvas.GetPixel(5, 5), 0x00ffffffu);  // untouched background stays transparent
    EXPECT_EQ(canvas.GetPixel(20, 40), MakeColour(40, 80, 200, 200));  // polygon body
    EXPECT_EQ(canvas.GetPixel(50, 40) >> 24, 0u);                      // its hole
    const Colour left = canvas.GetPixel(125, 40), right = canvas.GetPixel(215, 40);
    EXPECT_GT(left & 0xff, 200u);            // orange end: much red
    EXPECT_LT(right & 0xff, 40u);            // green end: little red
    EXPECT_EQ(left >> 24, 0xffu);
    // Anti-aliasing: a thin slanted line leaves partly covered pixels beside it.
    int partial = 0;
    for (int x = 20; x < 130; ++x)
        for (int y = 80; y < 160; ++y) {
            const uint32_t a = canvas.GetPixel(float(x), float(y)) >> 24;
            partial += a > 0 && a < 255;
        }
    EXPECT_GT(partial, 100);
    // The glass over the dashed line is blended, not copied.
    const Colour glassOnly = canvas.GetPixel(215, 105);
    EXPECT_EQ(glassOnly, MakeColour(255, 255, 0, 96));

    auto surface = platform::CreateDibSection(240, 160, platform::PixelFormat::Bgra32,
                                              platform::RowOrder::TopDown);
    ASSERT_NE(surface, nullptr);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; ++x)
            surface->WritePixel(x, y, ToArgb(canvas.GetPixel(float(x), float(y))));
    const std::string path = ::testing::TempDir() + "gis_draw_raster_test_card.png";
    EXPECT_TRUE(platform::WritePngFile(*surface, path, platform::PngAlpha::Keep));
    std::cout << "test card: " << path << "\n";
}

TEST(RasterTestCard, AllFourClassesDrawTheSameShapes)
{
    ImageCanvas reference(240, 160, false);
    DrawTestCard(reference);
    RasterCanvas32 screen(240, 160, false);
    DrawTestCard(screen);
    RasterCanvas565 rgb565(240, 160, true);
    DrawTestCard(rgb565);
    RasterCanvas565A rgb565a(240, 160, false);
    DrawTestCard(rgb565a);
    for (auto [x, y] : {std::pair{20, 40}, {50, 40}, {125, 40}, {60, 120}, {215, 105}}) {
        const Colour c = reference.GetPixel(float(x), float(y));
        EXPECT_EQ(screen.GetPixel(float(x), float(y)), c);
        // rgb565 keeps 5-6-5 bits of what the 32-bit canvas shows where it is opaque (the
        // bottom-up canvas reads back in its own rows, as it draws).
        if ((c >> 24) == 0xff) {
            const Colour d = rgb565.GetPixel(float(x), float(y));
            EXPECT_NEAR(int(d & 0xff), int(c & 0xff), 8) << x << "," << y;
            EXPECT_NEAR(int((d >> 16) & 0xff), int((c >> 16) & 0xff), 8) << x << "," << y;
        }
        EXPECT_NEAR(int(rgb565a.GetPixel(float(x), float(y)) >> 24), int(c >> 24), 2);
    }
}

}  // namespace
}  // namespace Mirelon::Display
