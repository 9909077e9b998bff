#include "gis/draw/gdi_canvas.h"

#include "gis/draw/pixel_buffer.h"
#include "gis/draw/tests/canvas_test_support.h"
#include "platform/object_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Mirelon::Display {
namespace {

using namespace test_support;
using platform::GetObjectCounts;
using platform::ObjectKind;

Pen SolidPen(Colour colour, float width = 1)
{
    Pen pen;
    pen.colour = colour;
    pen.width = width;
    return pen;
}

Brush SolidBrush(Colour colour)
{
    Brush brush;
    brush.colour = colour;
    return brush;
}

// The context's own pen, brush and font and the live counts of each kind, taken before a canvas
// draws, to show that the canvas leaves both as it found them.
struct ContextObjects {
    explicit ContextObjects(const platform::DeviceContext& dc)
        : pen(dc.CurrentPen()),
          brush(dc.CurrentBrush()),
          font(dc.CurrentFont()),
          pens(GetObjectCounts(ObjectKind::Pen).live),
          brushes(GetObjectCounts(ObjectKind::Brush).live),
          fonts(GetObjectCounts(ObjectKind::Font).live)
    {
    }
    // Whether the context holds its own objects again and no object of the canvas is alive.
    void ExpectPutBack(const platform::DeviceContext& dc) const
    {
        EXPECT_EQ(dc.CurrentPen(), pen);
        EXPECT_EQ(dc.CurrentBrush(), brush);
        EXPECT_EQ(dc.CurrentFont(), font);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, pens);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Brush).live, brushes);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Font).live, fonts);
    }

    std::shared_ptr<platform::Pen> pen;
    std::shared_ptr<platform::Brush> brush;
    std::shared_ptr<platform::Font> font;
    long pens, brushes, fonts;
};

TEST(GdiCanvas, CastsToItselfAndToItsDeviceContextSurface)
{
    auto dc = WhiteContext(4, 4);
    GdiCanvas canvas(*dc);
    EXPECT_EQ(canvas.GetClassId(), 4023);
    EXPECT_EQ(canvas.CastTo(4022), static_cast<Canvas*>(&canvas));
    EXPECT_EQ(canvas.CastTo(4023), &canvas);
    auto* surface = static_cast<DeviceContextSurface*>(canvas.CastTo(4033));
    ASSERT_EQ(surface, static_cast<DeviceContextSurface*>(&canvas));
    EXPECT_EQ(&surface->SurfaceDeviceContext(), dc.get());
    EXPECT_EQ(canvas.CastTo(4032), nullptr);
    EXPECT_EQ(canvas.CastTo(4000), nullptr);
    EXPECT_EQ(System::ClassCast<GdiCanvas>(&canvas), &canvas);
}

TEST(GdiCanvas, DeviceKindFollowsTheTechnology)
{
    const struct {
        platform::DeviceTechnology technology;
        int kind;
    } cases[] = {
        {platform::DeviceTechnology::RasterDisplay, 0}, {platform::DeviceTechnology::RasterPrinter, 1},
        {platform::DeviceTechnology::Plotter, 2},       {platform::DeviceTechnology::CharacterStream, 3},
        {platform::DeviceTechnology::Metafile, 3},      {platform::DeviceTechnology::DisplayFile, 3},
    };
    for (const auto& c : cases) {
        auto dc = WhiteContext(4, 4);
        dc->SetTechnology(c.technology);
        EXPECT_EQ(GdiCanvas(*dc).GetDeviceKind(), c.kind);
    }
}

// A source that answers only the device-context surface id.
class DeviceContextOnlySource : public System::ClassIdObject, public DeviceContextSurface {
public:
    explicit DeviceContextOnlySource(platform::DeviceContext& dc) : dc_(dc) {}
    void* CastTo(int32_t id) override
    {
        return id == 4033 ? static_cast<DeviceContextSurface*>(this) : nullptr;
    }
    int32_t GetClassId() const override { return 4033; }
    platform::DeviceContext& SurfaceDeviceContext() override { return dc_; }

private:
    platform::DeviceContext& dc_;
};

// A source that answers nothing a canvas can copy from.
class UnknownSource : public System::ClassIdObject {
public:
    void* CastTo(int32_t) override { return nullptr; }
    int32_t GetClassId() const override { return 4000; }
};

// A source picture 8 x 8: column x, row y (from the top) holds red = 10 x, green = 10 y.
void PaintGradient(platform::DeviceContext& dc)
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            dc.SetPixel(x, y, platform::MakeRgb(uint8_t(10 * x), uint8_t(10 * y), 0));
}

void PaintGradient(PixelBuffer& buffer)
{
    const PixelRows rows = buffer.Rows();
    for (int y = 0; y < rows.height; ++y)
        for (int x = 0; x < rows.width; ++x) {
            uint8_t* p = rows.firstRow + y * rows.stride + 4 * x;
            p[0] = 0;                  // blue
            p[1] = uint8_t(10 * y);    // green
            p[2] = uint8_t(10 * x);    // red
            p[3] = 0xff;
        }
}

TEST(GdiCanvas, DrawImageFindsTheSourceByItsClassIds)
{
    auto sourceDc = WhiteContext(8, 8);
    PaintGradient(*sourceDc);
    GdiCanvas gdiSource(*sourceDc);
    DeviceContextOnlySource dcSource(*sourceDc);
    PixelBuffer topDown(8, 8, false);
    PaintGradient(topDown);
    PixelBuffer bottomUp(8, 8, true);
    PaintGradient(bottomUp);
    UnknownSource unknown;

    const struct {
        const char* name;
        System::ClassIdObject* source;
        bool copies;
    } cases[] = {
        {"GDI canvas (4023)", &gdiSource, true},
        {"device context surface (4033)", &dcSource, true},
        {"top-down pixel buffer (4032)", &topDown, true},
        {"bottom-up pixel buffer (4032)", &bottomUp, true},
        {"no known id", &unknown, false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dc = WhiteContext(20, 20);
        GdiCanvas canvas(*dc);
        // The 3 x 2 block at (2, 5) of the source into (10, 10)-(13, 12).
        canvas.DrawImage(c.source, PointF{2, 5}, RectF(10, 10, 13.9f, 12.5f), 0);
        for (int y = 9; y <= 12; ++y)
            for (int x = 9; x <= 13; ++x) {
                const bool inside = c.copies && x >= 10 && x < 13 && y >= 10 && y < 12;
                const platform::Rgb expected =
                    inside ? platform::MakeRgb(uint8_t(10 * (x - 10 + 2)), uint8_t(10 * (y - 10 + 5)), 0)
                           : kWhite;
                EXPECT_EQ(dc->GetPixel(x, y), expected) << x << "," << y;
            }
    }
}

// A destination far larger than the surface, reaching past it on every side: the pixels that
// land on the surface (and inside its clip) are the source's, shifted by the destination corner.
TEST(GdiCanvas, DrawImageOfAHugeDestinationCopiesTheVisiblePart)
{
    PixelBuffer source(8, 8, false);
    PaintGradient(source);
    const struct {
        const char* name;
        RectF clip;  // empty: none
    } cases[] = {
        {"whole surface", RectF()},
        {"clipped to (4, 1)-(12, 3)", RectF(4, 1, 12, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dc = WhiteContext(20, 20);
        GdiCanvas canvas(*dc);
        if (c.clip.x2 > c.clip.x1)
            canvas.SetClipRect(c.clip);
        // Destination corner (-2, -3): surface pixel (x, y) shows source pixel (x + 2, y + 3).
        canvas.DrawImage(&source, PointF{0, 0}, RectF(-2, -3, 1e9f, 1e9f), 0);
        dc->ResetClip();  // the device reads no pixel outside its clip
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const bool clipped = c.clip.x2 > c.clip.x1 &&
                                     (x < c.clip.x1 || x >= c.clip.x2 || y < c.clip.y1 ||
                                      y >= c.clip.y2);
                const bool inside = !clipped && x + 2 < 8 && y + 3 < 8;
                const platform::Rgb expected =
                    inside ? platform::MakeRgb(uint8_t(10 * (x + 2)), uint8_t(10 * (y + 3)), 0)
                           : kWhite;
                ASSERT_EQ(dc->GetPixel(x, y), expected) << x << "," << y;
            }
    }
}

TEST(GdiCanvas, SamePenTwiceCreatesOneSystemPen)
{
    auto dc = WhiteContext(20, 20);
    const platform::ObjectCounts before = GetObjectCounts(ObjectKind::Pen);
    {
        GdiCanvas canvas(*dc);
        canvas.BeginDraw();
        const Pen pen = SolidPen(0xff0000ff);
        canvas.DrawLine(&pen, 0, 0, 10, 0);
        canvas.DrawLine(&pen, 0, 2, 10, 2);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).created, before.created + 1);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, before.live + 1);
        canvas.EndDraw();
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, before.live);
    }
    EXPECT_EQ(dc->GetPixel(5, 2), kRed);
}

TEST(GdiCanvas, AlternatingPensCreateAndDeleteOnePerCallAndEndDrawRestores)
{
    auto dc = WhiteContext(20, 20);
    const ContextObjects own(*dc);
    const long created = GetObjectCounts(ObjectKind::Pen).created;

    GdiCanvas canvas(*dc);
    canvas.BeginDraw();
    const Pen red = SolidPen(0xff0000ff), blue = SolidPen(0xffff0000);
    for (int i = 0; i < 6; ++i) {
        canvas.DrawLine(i % 2 ? &blue : &red, 0, float(i), 10, float(i));
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).created, created + i + 1);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, own.pens + 1);  // the old one deleted
    }
    const Brush green = SolidBrush(0xff00ff00);
    canvas.DrawRect(&red, &green, RectF(0, 10, 5, 15));
    Font font;
    font.size = 12;
    canvas.GetFontMetrics(&font, nullptr, nullptr, nullptr);
    EXPECT_NE(dc->CurrentPen(), own.pen);
    EXPECT_NE(dc->CurrentBrush(), own.brush);
    EXPECT_NE(dc->CurrentFont(), own.font);

    canvas.EndDraw();
    own.ExpectPutBack(*dc);
    EXPECT_EQ(RowPattern(*dc, 4, 0, 12, kRed), "##########..");
    EXPECT_EQ(RowPattern(*dc, 5, 0, 12, kBlue), "##########..");
    EXPECT_EQ(dc->GetPixel(2, 12), kGreen);
}

TEST(GdiCanvas, EndDrawPutsBackTheContextsObjectsAlsoAfterSetUpsBeforeBeginDraw)
{
    // Objects the canvas selected before BeginDraw are part of the state BeginDraw saves; EndDraw
    // must not bring them back into the context once it has put the context's own ones back.
    auto dc = WhiteContext(20, 20);
    const ContextObjects own(*dc);
    {
        GdiCanvas canvas(*dc);
        const Pen red = SolidPen(0xff0000ff), blue = SolidPen(0xffff0000);
        const Brush green = SolidBrush(0xff00ff00), white = SolidBrush(0xffffffff);
        Font small, large;
        small.size = 10;
        large.size = 14;
        canvas.DrawRect(&red, &green, RectF(0, 0, 4, 4));  // before any pass
        canvas.GetFontMetrics(&small, nullptr, nullptr, nullptr);

        canvas.BeginDraw();
        canvas.DrawRect(&blue, &white, RectF(5, 5, 9, 9));
        canvas.GetFontMetrics(&large, nullptr, nullptr, nullptr);
        canvas.EndDraw();
        own.ExpectPutBack(*dc);
    }
    own.ExpectPutBack(*dc);
}

TEST(GdiCanvas, EndDrawWithoutDrawingTouchesNoObjects)
{
    auto dc = WhiteContext(8, 8);
    dc->SetTextColour(kBlue);
    const long created = GetObjectCounts(ObjectKind::Pen).created +
                         GetObjectCounts(ObjectKind::Brush).created +
                         GetObjectCounts(ObjectKind::Font).created;
    GdiCanvas canvas(*dc);
    canvas.BeginDraw();
    dc->SetTextColour(kRed);  // state changed inside the pass
    canvas.EndDraw();
    EXPECT_EQ(dc->GetTextColour(), kBlue);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).created + GetObjectCounts(ObjectKind::Brush).created +
                  GetObjectCounts(ObjectKind::Font).created,
              created);
}

// A BeginDraw while a pass is open ends that pass: the device goes back to where it was before
// the open pass began, and the device context keeps one saved state for the canvas however many
// passes begin without their EndDraw.
TEST(GdiCanvas, BeginDrawWithAPassOpenEndsItFirst)
{
    auto dc = WhiteContext(8, 8);
    dc->SetTextColour(kBlue);
    const ContextObjects own(*dc);
    const Pen red = SolidPen(0xff0000ff);
    {
        GdiCanvas canvas(*dc);
        for (int pass = 0; pass < 3; ++pass) {
            canvas.BeginDraw();
            canvas.DrawLine(&red, 0, 0, 4, 4);
            dc->SetTextColour(kRed);
            canvas.SetClipRect(RectF(1, 1, 3, 3));
        }
        canvas.EndDraw();
        EXPECT_EQ(dc->GetTextColour(), kBlue);
        platform::Rect box;
        EXPECT_EQ(dc->GetClipBox(&box), platform::ClipKind::None);
        own.ExpectPutBack(*dc);
        // A pair nested in an open pass leaves no saved state behind either.
        canvas.BeginDraw();
        canvas.BeginDraw();
        canvas.EndDraw();
        canvas.EndDraw();
    }
    EXPECT_EQ(dc->SaveState(), 1);  // nothing of the canvas's saved below
}

TEST(GdiCanvas, DestructionPutsBackTheContextsOwnObjects)
{
    auto dc = WhiteContext(8, 8);
    const std::shared_ptr<platform::Pen> ownPen = dc->CurrentPen();
    const long pens = GetObjectCounts(ObjectKind::Pen).live;
    {
        GdiCanvas canvas(*dc);
        const Pen pen = SolidPen(0xff0000ff, 3);
        canvas.DrawLine(&pen, 0, 0, 5, 5);
    }
    EXPECT_EQ(dc->CurrentPen(), ownPen);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, pens);
}

// The extent of the pixels that are not white, as a rectangle; empty when there are none.
platform::Rect InkBox(const platform::DeviceContext& dc, int width, int height)
{
    platform::Rect box{width, height, 0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (dc.GetPixel(x, y) != kWhite) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box;
}

bool SamePixels(const platform::DeviceContext& a, const platform::DeviceContext& b)
{
    const platform::Surface& sa = *a.CurrentSurface();
    const platform::Surface& sb = *b.CurrentSurface();
    return sa.ByteSize() == sb.ByteSize() && std::memcmp(sa.Bits(), sb.Bits(), sa.ByteSize()) == 0;
}

TEST(GdiCanvas, LinesOfTextStepOneLineHeightPlusAHalf)
{
    Font font;
    font.size = 20;
    font.colour = 0xff000000;
    auto twoLines = WhiteContext(80, 80);
    GdiCanvas canvas(*twoLines);
    canvas.BeginDraw();
    float height = 0;
    canvas.GetFontMetrics(&font, &height, nullptr, nullptr);
    ASSERT_GT(height, 0);
    const char16_t text[] = u"A\r\nB";
    canvas.DrawText(&font, text, 4, PointF{10, 5}, kTextGlyphs);
    canvas.EndDraw();

    // The same two letters drawn one by one: B at (10 + 0.5, 5 + height + 0.5), truncated.
    auto separate = WhiteContext(80, 80);
    GdiCanvas reference(*separate);
    reference.BeginDraw();
    reference.DrawText(&font, u"A", 1, PointF{10, 5}, kTextGlyphs);
    reference.DrawText(&font, u"B", 1, PointF{10.5f, 5 + height + 0.5f}, kTextGlyphs);
    reference.EndDraw();

    EXPECT_NE(InkBox(*twoLines, 80, 80).bottom, 0);
    EXPECT_GT(InkBox(*twoLines, 80, 80).bottom, 5 + int(height));  // B below the first line
    EXPECT_TRUE(SamePixels(*twoLines, *separate));
}

TEST(GdiCanvas, VerticalAlignmentMovesTheBlockByWholeLineSteps)
{
    Font font;
    font.size = 18;
    float h = 0, a = 0;
    {
        auto probe = WhiteContext(4, 4);
        GdiCanvas canvas(*probe);
        canvas.GetFontMetrics(&font, &h, &a, nullptr);
    }
    ASSERT_GT(h, 0);
    const PointF point{20, 70};
    // Where a top-aligned block must start to draw the same pixels: two lines move up by half
    // the block (one line step) for middle, by the ascent and one line step for the baseline of
    // the last line, by two line steps for bottom; a single line moves by half a step for middle.
    const struct {
        const char16_t* text;
        int32_t length;
        int verticalAlign;
        float top;
    } cases[] = {
        {u"Ag\nBy", 5, 1, point.y - h},
        {u"Ag\nBy", 5, 2, point.y - (a + h)},
        {u"Ag\nBy", 5, 3, point.y - 2 * h},
        {u"Ag", 2, 1, point.y - h / 2},
        {u"Ag", 2, 2, point.y - a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verticalAlign);
        SCOPED_TRACE(c.length);
        Font aligned = font;
        aligned.verticalAlign = c.verticalAlign;
        auto dc = WhiteContext(80, 100);
        GdiCanvas canvas(*dc);
        canvas.DrawText(&aligned, c.text, c.length, point, kTextGlyphs);
        auto expected = WhiteContext(80, 100);
        GdiCanvas reference(*expected);
        reference.DrawText(&font, c.text, c.length, PointF{point.x, c.top}, kTextGlyphs);
        EXPECT_TRUE(SamePixels(*dc, *expected));
        EXPECT_NE(InkBox(*dc, 80, 100).bottom, 0);
    }
}

TEST(GdiCanvas, GradientFormsAndPointsDrawThePlainShapes)
{
    const Pen pen;
    Brush brush;
    brush.colour = 0xff0000ff;
    brush.secondColour = 0xffff0000;
    const PointF ring[] = {{2, 2}, {14, 2}, {14, 14}, {2, 14}};
    const int32_t counts[] = {4};
    const PointF from{0, 0}, to{0, 16};
    auto plain = WhiteContext(40, 20);
    auto gradient = WhiteContext(40, 20);
    {
        GdiCanvas canvas(*plain);
        canvas.DrawRect(&pen, &brush, RectF(20, 2, 30, 12));
        canvas.DrawPolygon(&pen, &brush, ring, 4);
        canvas.DrawPolyPolygon(&pen, &brush, ring, counts, 1);
        canvas.DrawPoint(&pen, &brush, PointF{35, 15});
    }
    {
        GdiCanvas canvas(*gradient);
        canvas.DrawRect(&pen, &brush, RectF(20, 2, 30, 12), from, to);
        canvas.DrawPolygon(&pen, &brush, ring, 4, from, to);
        canvas.DrawPolyPolygon(&pen, &brush, ring, counts, 1, from, to);
        canvas.DrawPoint(&pen, &brush, 35, 15);
    }
    EXPECT_TRUE(SamePixels(*plain, *gradient));
    EXPECT_EQ(plain->GetPixel(8, 8), kRed);
    EXPECT_EQ(plain->GetPixel(25, 7), kRed);
    // The point is a circle in the box (32, 12)-(38, 18).
    EXPECT_EQ(plain->GetPixel(35, 15), kRed);
    EXPECT_EQ(plain->GetPixel(32, 12), kWhite);
    EXPECT_EQ(RowPattern(*plain, 15, 30, 40, kWhite), "##......##");
}

TEST(GdiCanvas, TextFlagsAndLengthZero)
{
    Font font;
    font.size = 16;
    font.haloWidth = 2;
    font.haloColour = 0xff0000ff;
    for (int flags : {0, 1, 2, 3}) {
        SCOPED_TRACE(flags);
        auto dc = WhiteContext(60, 40);
        GdiCanvas canvas(*dc);
        canvas.BeginDraw();
        canvas.DrawText(&font, u"Wo", 2, PointF{10, 10}, flags);
        canvas.EndDraw();
        EXPECT_EQ(AnyPixel(*dc, {0, 0, 60, 40}, kRed), (flags & 1) != 0);
        EXPECT_EQ(AnyPixel(*dc, {0, 0, 60, 40}, kBlack), (flags & 2) != 0);
    }
    auto dc = WhiteContext(10, 10);
    GdiCanvas canvas(*dc);
    const long fonts = GetObjectCounts(ObjectKind::Font).created;
    canvas.DrawText(&font, u"Wo", 0, PointF{1, 1}, 3);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Font).created, fonts);  // no set-up at all
}

// A font whose size or angle is not a number draws nothing, as on the raster canvases: an
// undefined angle made the line steps undefined and put an aligned block at the device's corner,
// an undefined size drew at the context's default height.
TEST(GdiCanvas, TextOfAFontWithAnUndefinedSizeOrAngleIsNotDrawn)
{
    const struct {
        const char* name;
        float size;
        double angle;
        int verticalAlign;
    } cases[] = {
        {"angle not a number, baseline", 16, NAN, 2},
        {"angle not a number, middle", 16, NAN, 1},
        {"infinite angle, bottom", 16, INFINITY, 3},
        {"size not a number", NAN, 0, 0},
    };
    for (const auto& c : cases) {
        Font font;
        font.size = c.size;
        font.angle = c.angle;
        font.verticalAlign = c.verticalAlign;
        auto dc = WhiteContext(60, 40);
        GdiCanvas canvas(*dc);
        canvas.DrawText(&font, u"Wo\nWo", 5, PointF{30, 30}, kTextGlyphs);
        EXPECT_FALSE(AnyPixel(*dc, {0, 0, 60, 40}, kBlack)) << c.name;
    }
}

// A halo width that is not a finite number draws no halo, as on the raster canvases; the glyphs
// are drawn.
TEST(GdiCanvas, HaloWidthThatIsNotFiniteDrawsNoHalo)
{
    for (const float width : {NAN, INFINITY, -INFINITY}) {
        Font font;
        font.size = 16;
        font.haloWidth = width;
        font.haloColour = 0xff0000ff;
        auto dc = WhiteContext(60, 40);
        GdiCanvas canvas(*dc);
        canvas.DrawText(&font, u"Wo", 2, PointF{10, 10}, kTextHalo | kTextGlyphs);
        EXPECT_FALSE(AnyPixel(*dc, {0, 0, 60, 40}, kRed)) << width;
        EXPECT_TRUE(AnyPixel(*dc, {0, 0, 60, 40}, kBlack)) << width;
    }
}

// A point that is not a number has no place: the text is not drawn, as on the raster canvases,
// rather than at the corner.
TEST(GdiCanvas, TextAtAPointThatIsNotANumberIsNotDrawn)
{
    Font font;
    font.size = 16;
    for (const PointF at : {PointF{NAN, 10}, PointF{10, NAN}}) {
        auto dc = WhiteContext(60, 40);
        GdiCanvas canvas(*dc);
        canvas.DrawText(&font, u"Wo", 2, at, kTextGlyphs);
        EXPECT_FALSE(AnyPixel(*dc, {0, 0, 60, 40}, kBlack)) << at.x << "," << at.y;
    }
}

TEST(GdiCanvas, LongFaceNamesAreCutTo31Units)
{
    auto dc = WhiteContext(10, 10);
    GdiCanvas canvas(*dc);
    canvas.BeginDraw();
    Font font;
    font.size = 10;
    font.face = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40 units
    font.style = kFontBold | kFontItalic;
    font.angle = 12.34;
    canvas.GetFontMetrics(&font, nullptr, nullptr, nullptr);
    const platform::FontSpec& spec = dc->CurrentFont()->Spec();
    EXPECT_EQ(spec.faceName, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");
    EXPECT_EQ(spec.height, -10);
    EXPECT_EQ(spec.weight, 700);
    EXPECT_TRUE(spec.italic);
    EXPECT_FALSE(spec.underline);
    EXPECT_EQ(spec.escapement, 123);

    // A surrogate pair across the 31st unit is dropped whole.
    Font pair;
    pair.size = 10;
    std::u16string face(30, u'x');
    face += u"\U0001F600tail";
    pair.face = ravel::str_t(face.c_str(), int(face.size()));
    canvas.GetFontMetrics(&pair, nullptr, nullptr, nullptr);
    EXPECT_EQ(dc->CurrentFont()->Spec().faceName, std::u16string(30, u'x'));
    canvas.EndDraw();
}

TEST(GdiCanvas, ChangingOnlyTheAngleMakesANewFont)
{
    auto dc = WhiteContext(10, 10);
    GdiCanvas canvas(*dc);
    canvas.BeginDraw();
    Font font;
    font.size = 10;
    const long created = GetObjectCounts(ObjectKind::Font).created;
    canvas.GetFontMetrics(&font, nullptr, nullptr, nullptr);
    canvas.GetFontMetrics(&font, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Font).created, created + 1);
    font.angle = 45;
    canvas.GetFontMetrics(&font, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Font).created, created + 2);
    canvas.EndDraw();
}

TEST(GdiCanvas, ClipRectangleWithAndWithoutAClip)
{
    auto dc = WhiteContext(64, 48);
    GdiCanvas canvas(*dc);
    EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 64, 48));
    canvas.SetClipRect(RectF(5.7f, 6, 20, 30.2f));
    EXPECT_EQ(canvas.GetClipRect(), RectF(5, 6, 20, 30));
    canvas.ResetClip();
    EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 64, 48));

    // Two squares, the inner one a hole under the even-odd rule.
    const PointF rings[] = {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {5, 5}, {15, 5}, {15, 15}, {5, 15}};
    const int32_t counts[] = {4, 4};
    canvas.SetClipPolygons(rings, counts, 2);
    canvas.Clear(0xff0000ff, nullptr);
    canvas.ResetClip();
    EXPECT_EQ(dc->GetPixel(2, 2), kRed);
    EXPECT_EQ(dc->GetPixel(10, 10), kWhite);
    EXPECT_EQ(dc->GetPixel(30, 30), kWhite);
}

TEST(GdiCanvas, ClipScopeNarrowsAndRestoresTheClip)
{
    auto dc = WhiteContext(64, 48);
    GdiCanvas canvas(*dc);
    canvas.SetClipRect(RectF(0, 0, 30, 30));
    {
        CanvasClipScope scope(canvas, RectF(20, 20, 50, 50));
        EXPECT_FALSE(scope.empty);
        EXPECT_EQ(canvas.GetClipRect(), RectF(20, 20, 30, 30));
    }
    EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 30, 30));
    {
        CanvasClipScope scope(canvas, RectF(30, 0, 40, 10));  // touches only
        EXPECT_TRUE(scope.empty);
        EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 30, 30));
    }
    EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 30, 30));
}

TEST(GdiCanvas, CreateCompatibleOwnsAndReleasesItsMemoryContext)
{
    auto dc = WhiteContext(16, 16);
    GdiCanvas canvas(*dc);
    const long contexts = GetObjectCounts(ObjectKind::DeviceContext).live;
    const long surfaces = GetObjectCounts(ObjectKind::Surface).live;
    {
        std::unique_ptr<Canvas> back = canvas.CreateCompatible(10.9f, 6);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetClassId(), 4023);
        EXPECT_EQ(GetObjectCounts(ObjectKind::DeviceContext).live, contexts + 1);
        EXPECT_EQ(back->GetClipRect(), RectF(0, 0, 10, 6));
        back->Clear(0xff00ff00, nullptr);
        canvas.DrawImage(back.get(), PointF{0, 0}, RectF(2, 2, 12, 8), 0);
    }
    EXPECT_EQ(GetObjectCounts(ObjectKind::DeviceContext).live, contexts);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Surface).live, surfaces);
    EXPECT_EQ(RowPattern(*dc, 5, 0, 16, kGreen), "..##########....");
}

TEST(GdiCanvas, PixelsOriginsAndTheEmptyBitmap)
{
    auto dc = WhiteContext(16, 16);
    GdiCanvas canvas(*dc);
    canvas.SetPixel(3.9f, 4.2f, 0x0000ff00);  // alpha 0 is dropped
    EXPECT_EQ(canvas.GetPixel(3, 4), 0xff00ff00u);
    EXPECT_EQ(canvas.GetPixel(0, 0), 0xffffffffu);

    canvas.SetOrigin(PointF{5, 6});
    EXPECT_EQ(canvas.GetOrigin(), (PointF{5, 6}));
    canvas.SetPixel(1, 1, 0xff0000ff);
    EXPECT_EQ(dc->GetPixel(1, 1), kRed);  // logical (1, 1) is device (6, 7)
    canvas.SetOrigin(PointF{0, 0});
    EXPECT_EQ(dc->GetPixel(6, 7), kRed);
    canvas.SetBrushOrigin(PointF{2, 3});
    EXPECT_EQ(canvas.GetBrushOrigin(), (PointF{2, 3}));

    const Bitmap* bitmap = canvas.GetBitmap();
    EXPECT_EQ(bitmap->pixels, nullptr);
    EXPECT_EQ(bitmap->width, 0u);
    EXPECT_EQ(bitmap->format, kBitmap32);
    EXPECT_FALSE(bitmap->ownsPixels);
}

TEST(GdiCanvas, DamagedInputDrawsNothingAndNeverFaults)
{
    auto dc = WhiteContext(16, 16);
    GdiCanvas canvas(*dc);
    const Pen pen;
    const Brush brush;
    const PointF far[] = {{NAN, 0}, {1e30f, -1e30f}, {-INFINITY, INFINITY}};
    const int32_t negative[] = {2, -1};
    canvas.DrawLine(&pen, NAN, 1e30f, -1e30f, INFINITY);
    canvas.DrawPolyline(&pen, far, 3);
    canvas.DrawPolyline(&pen, far, -3);
    canvas.DrawPolyline(&pen, nullptr, 3);
    canvas.DrawPolyPolygon(&pen, &brush, far, negative, 2);
    canvas.DrawPolyPolygon(&pen, &brush, far, nullptr, 1);
    canvas.DrawText(nullptr, u"x", 1, PointF{}, 3);
    const Font font;
    canvas.DrawText(&font, nullptr, 1, PointF{}, 3);
    canvas.DrawImage(&canvas, PointF{NAN, 1e30f}, RectF(0, 0, 1e30f, NAN), 0);
    canvas.MeasureText(nullptr, nullptr, 3, nullptr, nullptr, nullptr);
    EXPECT_EQ(canvas.GetClipRect(), RectF(0, 0, 16, 16));
    // A clip to points that are far away or not numbers admits nothing.
    std::vector<std::string> before;
    for (int y = 0; y < 16; ++y)
        before.push_back(RowPattern(*dc, y, 0, 16, kWhite));
    canvas.SetClipPolygons(far, negative, 2);
    canvas.Clear(0xff0000ff, nullptr);
    canvas.ResetClip();
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(RowPattern(*dc, y, 0, 16, kWhite), before[size_t(y)]) << y;
}

// A point that is not a number has no place on the device: lines and rings run on from the
// points around it instead of turning to the corner.
TEST(GdiCanvas, PointsThatAreNotNumbersAreSkipped)
{
    const PointF line[] = {{4, 8}, {NAN, 3}, {12, 8}, {8, NAN}};
    const PointF rings[] = {{NAN, NAN}, {4, 4}, {12, 4}, {12, 12}, {4, 12}, {NAN, 1}};
    const int32_t counts[] = {3, 3};
    auto dc = WhiteContext(16, 16);
    {
        GdiCanvas canvas(*dc);
        const Pen pen = SolidPen(kOpaqueBlack);
        const Brush none = NullBrush();
        canvas.DrawPolyline(&pen, line, 4);
        canvas.DrawPolygon(&pen, &none, line, 4);
        canvas.DrawPolyPolygon(&pen, &none, rings, counts, 2);
    }
    // Nothing at the corner, nor toward the top edge (a point with only y undefined).
    EXPECT_FALSE(AnyPixel(*dc, platform::Rect{0, 0, 16, 3}, 0));
    EXPECT_TRUE(AnyPixel(*dc, platform::Rect{6, 8, 10, 9}, 0));  // the line from (4, 8)
    EXPECT_TRUE(AnyPixel(*dc, platform::Rect{6, 4, 10, 5}, 0));  // the first ring's top side
}

// Single shapes with a coordinate that is not a number have no place and draw nothing.
TEST(GdiCanvas, ShapesWithACoordinateThatIsNotANumberDrawNothing)
{
    auto dc = WhiteContext(16, 16);
    {
        GdiCanvas canvas(*dc);
        const Pen pen = SolidPen(kOpaqueBlack);
        const Brush brush = SolidBrush(kOpaqueBlack);
        // Each coordinate in turn is the one that is not a number.
        for (int undefined = 0; undefined < 4; ++undefined) {
            float line[4] = {4, 8, 12, 8}, box[4] = {4, 4, 12, 12};
            line[undefined] = box[undefined] = NAN;
            canvas.DrawLine(&pen, line[0], line[1], line[2], line[3]);
            canvas.DrawRect(&pen, &brush, RectF(box[0], box[1], box[2], box[3]));
            canvas.DrawEllipse(&pen, &brush, box[0], box[1], box[2], box[3]);
        }
        canvas.DrawPoint(&pen, &brush, NAN, 8);
    }
    EXPECT_FALSE(AnyPixel(*dc, platform::Rect{0, 0, 16, 16}, 0));
}

TEST(GdiCanvas, NegativeOrUndefinedPenWidthsDrawNothing)
{
    auto dc = WhiteContext(16, 16);
    GdiCanvas canvas(*dc);
    for (float width : {-1.0f, -1e30f, NAN, INFINITY}) {
        Pen pen = SolidPen(kOpaqueBlack, width);
        canvas.DrawLine(&pen, 1, 8, 15, 8);
        pen.style = kPenDash;
        canvas.DrawLine(&pen, 1, 4, 15, 4);
    }
    EXPECT_FALSE(AnyPixel(*dc, platform::Rect{0, 0, 16, 16}, 0));
}

// A wide dashed line running far beyond the surface shows the dashes of its whole length there.
TEST(GdiCanvas, DashesFarBeyondTheSurfaceKeepTheirPhase)
{
    Pen pen = SolidPen(kOpaqueBlack, 3);
    pen.style = kPenDash;  // 9 on, 6 off
    auto near = WhiteContext(60, 12);
    auto far = WhiteContext(60, 12);
    {
        GdiCanvas a(*near), b(*far);
        a.DrawLine(&pen, -3, 6, 63, 6);
        b.DrawLine(&pen, -3 - 15 * 10000, 6, 1e9f, 6);
    }
    for (int y = 0; y < 12; ++y)
        EXPECT_EQ(RowPattern(*far, y, 0, 60, 0), RowPattern(*near, y, 0, 60, 0)) << y;
    EXPECT_NE(RowPattern(*near, 6, 0, 60, 0).find('.'), std::string::npos);
    EXPECT_NE(RowPattern(*near, 6, 0, 60, 0).find('#'), std::string::npos);
}

TEST(GdiCanvas, MeasureTextGivesTheBlockOfAllLines)
{
    auto dc = WhiteContext(8, 8);
    GdiCanvas canvas(*dc);
    Font font;
    font.size = 16;
    float w1 = 0, h1 = 0, ascent = 0, w2 = 0, h2 = 0;
    canvas.MeasureText(&font, u"Hello", 5, &w1, &h1, &ascent);
    canvas.MeasureText(&font, u"Hello\r\nHello", 12, &w2, &h2, nullptr);
    EXPECT_GT(w1, 0);
    EXPECT_GT(ascent, 0);
    EXPECT_LT(ascent, h1);
    EXPECT_EQ(w2, w1);
    EXPECT_EQ(h2, 2 * h1);
    float lineHeight = 0, lineAscent = 0, size = -7;
    canvas.GetFontMetrics(&font, &lineHeight, &lineAscent, &size);
    EXPECT_EQ(lineHeight, h1);
    EXPECT_EQ(lineAscent, ascent);
    EXPECT_EQ(size, -7);  // not written
}

TEST(EllipsizeText, CutsWithAnEllipsisToFitTheWidth)
{
    auto dc = WhiteContext(8, 8);
    GdiCanvas canvas(*dc);
    Font font;
    font.size = 14;
    const ravel::str_t text(u"The quick brown fox jumps over the lazy dog");
    float full = 0;
    canvas.MeasureText(&font, text.c_str(), text.length(), &full, nullptr, nullptr);

    EXPECT_TRUE(EllipsizeText(text, canvas, font, full + 1) == text);

    const ravel::str_t cut = EllipsizeText(text, canvas, font, full / 2);
    ASSERT_GT(cut.length(), 1);
    EXPECT_LT(cut.length(), text.length());
    EXPECT_EQ(cut[cut.length() - 1], u'\u2026');
    EXPECT_EQ(std::u16string(cut.c_str(), size_t(cut.length() - 1)),
              std::u16string(text.c_str(), size_t(cut.length() - 1)));
    float width = 0;
    canvas.MeasureText(&font, cut.c_str(), cut.length(), &width, nullptr, nullptr);
    EXPECT_LT(width, full / 2);
    // One more unit would not fit.
    std::u16string longer(text.c_str(), size_t(cut.length()));
    longer += u'\u2026';
    canvas.MeasureText(&font, longer.data(), int32_t(longer.size()), &width, nullptr, nullptr);
    EXPECT_GE(width, full / 2);

    EXPECT_TRUE(EllipsizeText(text, canvas, font, 1).empty());
}

}  // namespace
}  // namespace Mirelon::Display
