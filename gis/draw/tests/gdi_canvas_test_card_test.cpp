// A test card drawn through the GDI canvas: a line of each pen style, a wide line, filled
// polygons (one with a hole), an ellipse and text with a halo, checked at probe pixels and written
// as a PNG picture for people to look at.
#include "gis/draw/gdi_canvas.h"

#include "gis/draw/tests/canvas_test_support.h"
#include "platform/png_file.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

namespace Mirelon::Display {
namespace {

using namespace test_support;

constexpr platform::Rgb kYellow = 0x00ffff;
constexpr platform::Rgb kNavy = 0x800000;

constexpr int kWidth = 320, kHeight = 240;
constexpr int kLineLeft = 20, kLineRight = 300;
constexpr int kStyleRowTop = 20, kStyleRowStep = 10;  // style s on row 20 + 10 s

struct Card {
    std::unique_ptr<platform::DeviceContext> dc = WhiteContext(kWidth, kHeight);
    platform::Rect glyphBox{kWidth, kHeight, 0, 0};
};

void DrawCard(Card& card)
{
    GdiCanvas canvas(*card.dc);
    canvas.BeginDraw();
    canvas.Clear(0xffffffff, nullptr);

    // One record per style: the canvas recognises a pen by its address, so a record reused in
    // place would keep the first style.
    Pen pens[kPenNoLine + 1];
    for (int style = kPenSolid; style <= kPenNoLine; ++style) {
        pens[style].style = style;
        const float y = float(kStyleRowTop + kStyleRowStep * style);
        canvas.DrawLine(&pens[style], float(kLineLeft), y, float(kLineRight), y);
    }
    Pen wide;
    wide.colour = 0xffff0000;  // blue
    wide.width = 5;
    canvas.DrawLine(&wide, float(kLineLeft), 85, float(kLineRight), 85);

    Pen outline;
    outline.width = 2;
    Brush red;
    red.colour = 0xff0000ff;
    const PointF triangle[] = {{20, 100}, {120, 100}, {70, 160}};
    canvas.DrawPolygon(&outline, &red, triangle, 3);

    Brush green;
    green.colour = 0xff00ff00;
    const PointF rings[] = {{140, 100}, {220, 100}, {220, 160}, {140, 160},
                            {160, 115}, {200, 115}, {200, 145}, {160, 145}};
    const int32_t counts[] = {4, 4};
    canvas.DrawPolyPolygon(&outline, &green, rings, counts, 2);

    Brush blue;
    blue.colour = 0xffff0000;
    canvas.DrawEllipse(&NoLinePen(), &blue, 240, 100, 300, 160);

    Font font;
    font.size = 30;
    font.style = kFontBold;
    font.colour = 0xff800000;      // navy
    font.haloColour = 0xff00ffff;  // yellow
    font.haloWidth = 2;
    canvas.DrawText(&font, u"Ortelle", 7, PointF{30, 185}, kTextHalo | kTextGlyphs);
    canvas.EndDraw();
}

// The box of the pixels of one colour.
platform::Rect ColourBox(const platform::DeviceContext& dc, const platform::Rect& area,
                         platform::Rgb colour)
{
    platform::Rect box{area.right, area.bottom, area.left, area.top};
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            if (dc.GetPixel(x, y) == colour) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box;
}

TEST(GdiCanvasTestCard, ProbesTheDrawnCard)
{
    Card card;
    DrawCard(card);
    const platform::DeviceContext& dc = *card.dc;

    const std::string path = ::testing::TempDir() + "gis_draw_gdi_test_card.png";
    EXPECT_TRUE(platform::WritePngFile(*dc.CurrentSurface(), path, platform::PngAlpha::Opaque));
    std::cout << "test card: " << path << "\n";

    // Pen styles: solid fills its row, each broken style has its own rhythm, style 5 draws nothing.
    std::set<std::string> patterns;
    for (int style = kPenSolid; style <= kPenNoLine; ++style) {
        SCOPED_TRACE(style);
        const std::string row =
            RowPattern(dc, kStyleRowTop + kStyleRowStep * style, kLineLeft, kLineRight, kBlack);
        if (style == kPenSolid) {
            EXPECT_EQ(row, std::string(size_t(kLineRight - kLineLeft), '#'));
        } else if (style == kPenNoLine) {
            EXPECT_EQ(row.find('#'), std::string::npos);
        } else {
            EXPECT_EQ(row[0], '#');
            EXPECT_NE(row.find('.'), std::string::npos);
            patterns.insert(row);
        }
    }
    EXPECT_EQ(patterns.size(), 4u);

    // The wide line covers five rows around its centre line.
    for (int y = 83; y <= 87; ++y)
        EXPECT_EQ(dc.GetPixel(150, y), kBlue) << y;
    EXPECT_EQ(dc.GetPixel(150, 81), kWhite);
    EXPECT_EQ(dc.GetPixel(150, 89), kWhite);

    // The triangle: red inside, its outline black, white beside it.
    EXPECT_EQ(dc.GetPixel(70, 120), kRed);
    EXPECT_EQ(dc.GetPixel(70, 100), kBlack);
    EXPECT_EQ(dc.GetPixel(25, 150), kWhite);

    // The square ring: green between the rings, the hole white (even-odd fill), outlines black.
    EXPECT_EQ(dc.GetPixel(150, 130), kGreen);
    EXPECT_EQ(dc.GetPixel(180, 130), kWhite);
    EXPECT_EQ(dc.GetPixel(180, 100), kBlack);
    EXPECT_EQ(dc.GetPixel(160, 130), kBlack);

    // The ellipse without an outline: blue in the middle, white at the box's corner.
    EXPECT_EQ(dc.GetPixel(270, 130), kBlue);
    EXPECT_EQ(dc.GetPixel(241, 101), kWhite);

    // The text: navy glyphs inside a yellow halo that reaches past them on every side.
    const platform::Rect textArea{0, 170, kWidth, kHeight};
    const platform::Rect glyphs = ColourBox(dc, textArea, kNavy);
    const platform::Rect halo = ColourBox(dc, textArea, kYellow);
    ASSERT_FALSE(glyphs.IsEmpty());
    ASSERT_FALSE(halo.IsEmpty());
    EXPECT_LT(halo.left, glyphs.left);
    EXPECT_LT(halo.top, glyphs.top);
    EXPECT_GT(halo.right, glyphs.right);
    EXPECT_GT(halo.bottom, glyphs.bottom);
    EXPECT_GE(glyphs.left, 30);
    EXPECT_GE(glyphs.top, 185);
}

}  // namespace
}  // namespace Mirelon::Display
