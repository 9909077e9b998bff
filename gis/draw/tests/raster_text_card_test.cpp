// A test card of raster text and pictures: labels in several scripts, rotated, haloed, along a
// bent line, and a PNG picture drawn plain, stretched and turned; written as a PNG picture for
// people to look at and checked at probe pixels.
#include "gis/draw/png_picture.h"
#include "gis/draw/raster_canvas.h"

#include "platform/png_file.h"
#include "platform/surface.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace Mirelon::Display {
namespace {

// Builds a small picture in memory, passes it through PNG encoding and decoding, and draws it with
// the text samples onto one opaque white canvas. The test then counts pixels close to an expected
// colour inside a box around each label, and compares single pixels exactly for the picture and
// the bare background. Last, the canvas is copied pixel by pixel to a surface, which is saved to
// the temporary directory. The probe boxes depend on the coordinates used for drawing, so moving
// an item means moving its probe.
constexpr Colour kInk = MakeColour(20, 20, 90);

// A 16 x 16 arrow picture pointing up: red arrow on transparent ground, made as PNG bytes.
Bitmap ArrowPicture()
{
    auto s = platform::CreateDibSection(16, 16, platform::PixelFormat::Bgra32,
                                        platform::RowOrder::TopDown);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The head widens by one pixel on each side per row: only x 8 in row 0, x 1 to 15 in
            // row 7.
            const bool head = y < 8 && std::abs(x - 8) <= y;
            const bool shaft = y >= 8 && x >= 6 && x < 10;
            s->WritePixel(x, y, head || shaft ? platform::MakeArgb(255, 220, 30, 30) : 0);
        }
    const std::vector<uint8_t> png = platform::EncodePng(*s);
    Bitmap b;
    // EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_TRUE(LoadPngFromMemory(png.data(), png.size(), b));
    return b;
}

void DrawTextCard(RasterCanvas& canvas, const Bitmap& arrow)
{
    const RectF all(0, 0, 320, 200);
    canvas.Clear(0xffffffffu, &all);
    Font font;
    font.face = u"Arial";
    font.size = 18;
    font.colour = kInk;
    font.verticalAlign = 2;
    const std::u16string latin = u"Main Street";
    canvas.DrawText(&font, latin.data(), int32_t(latin.size()), PointF{10, 25}, 3);

    // The copy keeps the ink colour, so the halo and the letters can be probed separately.
    Font halo = font;
    halo.haloWidth = 2;
    halo.haloColour = MakeColour(255, 220, 120);
    halo.style = kFontBold | kFontUnderline;
    // Right-to-left letters followed by left-to-right digits, so the line mixes both directions.
    const std::u16string arabic = u"\u0627\u0644\u0642\u0627\u0647\u0631\u0629 12";
    canvas.DrawText(&halo, arabic.data(), int32_t(arabic.size()), PointF{10, 55}, 3);

    const std::u16string chinese = u"\u5317\u4eac\u5e02";
    canvas.DrawText(&font, chinese.data(), int32_t(chinese.size()), PointF{170, 25}, 3);

    Font turned = font;
    turned.angle = -30;
    turned.horizontalAlign = 1;
    turned.verticalAlign = 1;
    const std::u16string river = u"River Lune";
    canvas.DrawText(&turned, river.data(), int32_t(river.size()), PointF{230, 70}, 3);

    // The label below follows these same points, and is drawn after the line so that its letters
    // lie on top.
    const PointF road[] = {{10, 150}, {80, 110}, {150, 150}, {220, 120}};
    Pen pen;
    pen.colour = MakeColour(180, 180, 180);
    pen.width = 1;
    canvas.DrawPolyline(&pen, road, 4);
    Font along = font;
    along.size = 14;
    const std::u16string label = u"Along the winding road";
    canvas.DrawTextAlongLine(&along, label.data(), int32_t(label.size()), road, 4);

    canvas.DrawBitmap(&arrow, RectF(240, 150, 256, 166), false, 255);
    // Twice as wide at the same height: 16 x 16 into 32 x 16.
    canvas.DrawBitmap(&arrow, RectF(262, 150, 294, 166), false, 255);
    canvas.DrawBitmapTransformed(&arrow, PointF{300, 180}, 90, false, 255, 1, 1, true, false);
}

TEST(RasterTextCard, DrawsLabelsAndPictures)
{
    const Bitmap arrow = ArrowPicture();
    ASSERT_EQ(arrow.format, kBitmap32);
    RasterCanvas32 canvas(320, 200, false);
    DrawTextCard(canvas, arrow);

    // Counts pixels whose red, green and blue differences from the colour add up to less than 60;
    // alpha is ignored. White is 635 away from kInk and the grey road 410, so neither counts as
    // ink.
    auto inked = [&](int x1, int y1, int x2, int y2, Colour colour) {
        int n = 0;
        for (int y = y1; y < y2; ++y)
            for (int x = x1; x < x2; ++x) {
                const Colour p = canvas.GetPixel(float(x), float(y));
                int d = 0;
                for (int k = 0; k < 24; k += 8)
                    d += std::abs(int((p >> k) & 0xff) - int((colour >> k) & 0xff));
                n += d < 60;
            }
        return n;
    };
    EXPECT_GT(inked(10, 8, 120, 30, kInk), 50);                      // Latin line
    EXPECT_GT(inked(10, 35, 120, 62, kInk), 50);                     // Arabic line
    EXPECT_GT(inked(5, 30, 125, 65, MakeColour(255, 220, 120)), 50);  // its halo
    EXPECT_GT(inked(170, 5, 240, 30, kInk), 50);                     // Chinese line
    EXPECT_GT(inked(180, 40, 290, 100, kInk), 50);                   // the turned label
    EXPECT_GT(inked(10, 90, 230, 160, kInk), 80);                    // along the road
    // Drawn unscaled from (240, 150), so this is picture pixel (8, 12); the next probe is (1, 1),
    // transparent, where the white shows through.
    EXPECT_EQ(canvas.GetPixel(248, 162), MakeColour(220, 30, 30));    // arrow shaft
    EXPECT_EQ(canvas.GetPixel(241, 151), 0xffffffffu);                // beside its head
    EXPECT_EQ(canvas.GetPixel(300, 5), 0xffffffffu);                  // untouched corner

    auto surface = platform::CreateDibSection(320, 200, platform::PixelFormat::Bgra32,
                                              platform::RowOrder::TopDown);
    ASSERT_NE(surface, nullptr);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            const Colour c = canvas.GetPixel(float(x), float(y));
            // Colour holds red in its lowest byte, while MakeArgb takes alpha, red, green, blue.
            surface->WritePixel(x, y, platform::MakeArgb(uint8_t(c >> 24), uint8_t(c),
                                                         uint8_t(c >> 8), uint8_t(c >> 16)));
        }
    const std::string path = ::testing::TempDir() + "gis_draw_raster_text_card.png";
    EXPECT_TRUE(platform::WritePngFile(*surface, path, platform::PngAlpha::Keep));
    std::cout << "text card: " << path << "\n";
}

}  // namespace
}  // namespace Mirelon::Display
