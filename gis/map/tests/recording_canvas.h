// A canvas that records the drawing calls the symbols make, for checking points, pens and order
// without pixels. MeasureText answers a fixed 10 x 12 box per unit (ascent 9).
#pragma once

#include "gis/draw/canvas.h"

#include <string>
#include <vector>

namespace Mirelon::Mapping::test {

using namespace Mirelon::Display;

// One recorded call. The canvas fills the fields up to flags by position, so a new field belongs
// after them, or the short initialisers below would put their values in the wrong places. Fields a
// call doesn't use keep their defaults.
struct Call {
    // "line", "polyline", "polygon", "polypolygon", "ellipse", "text", "textline", "bitmap",
    // "bitmapturned", "clippolygons", "resetclip", "cliprect"
    std::string op;
    // Copies of the points given. An ellipse stores two, the top left and bottom right corners of
    // its box, and a text stores its anchor.
    std::vector<PointF> points;
    Pen pen;
    Brush brush;
    Font font;
    std::u16string text;
    // The meaning depends on op: the flags argument for "text", 1 or 0 for top-down rows in the
    // bitmap calls, the number of parts for "polypolygon", and 0 elsewhere.
    int flags = 0;
    // Not owned: it points at the picture the symbol passed in, so compare or read it while that
    // picture is still alive.
    const Bitmap* bitmap = nullptr;  // the bitmap calls' picture
    double angle = 0;                // "bitmapturned": angle; scale in scale
    double scale = 0;
    RectF rect{};  // "bitmap": destination; "cliprect": the rectangle
};

// Keeps each recorded call in the order it arrives and paints nothing. Several overrides are
// empty, among them DrawRect, DrawRoundRect, DrawPoint and DrawImage, so an empty list doesn't
// prove that a symbol left those alone.
class RecordingCanvas final : public Canvas {
public:
    std::vector<Call> calls;
    // Counted so that tests can check that every Lock had its Unlock, also after a cancelled
    // drawing.
    int locks = 0;
    int unlocks = 0;
    float unitWidth = 10;
    // What GetClipRect answers. Tests may change it, but SetClipRect doesn't: that call is
    // recorded and has no effect on the answer.
    RectF clipRect{0, 0, 1000, 1000};
    PointF brushOrigin{0, 0};

    int GetDeviceKind() const override { return kDeviceScreen; }
    void BeginDraw() override {}
    void EndDraw() override {}
    RectF GetClipRect() override { return clipRect; }
    void SetClipRect(const RectF& rect) override
    {
        Call c{"cliprect", {}, Pen(), {}, {}, {}, 0};
        c.rect = rect;
        calls.push_back(c);
    }
    void SetClipPolygons(const PointF* points, const int32_t* counts, int32_t parts) override
    {
        // The points of all parts lie one after another, so the total is the sum of the counts:
        // parts of 4 and 3 points copy 7. The 64-bit sum can't overflow from adding 32-bit counts.
        int64_t n = 0;
        for (int32_t i = 0; i < parts; ++i)
            n += counts[i];
        calls.push_back({"clippolygons", {points, points + n}, Pen(), {}, {}, {}, 0});
    }
    void ResetClip() override { calls.push_back({"resetclip", {}, Pen(), {}, {}, {}, 0}); }
    void Clear(Colour, const RectF*) override {}
    // No off-screen canvas is available here, so code under test that asks for one gets null.
    std::unique_ptr<Canvas> CreateCompatible(float, float) override { return nullptr; }
    void DrawImage(System::ClassIdObject*, const PointF&, const RectF&, int) override {}
    void DrawPoint(const Pen*, const Brush*, float, float) override {}
    void SetPixel(float, float, Colour) override {}
    void DrawLine(const Pen* pen, float x1, float y1, float x2, float y2) override
    {
        // The pen is copied through the pointer, so it must not be null. The same holds for pens,
        // brushes and fonts in the other recording calls.
        Call c{"line", {{x1, y1}, {x2, y2}}, *pen, {}, {}, {}, 0};
        calls.push_back(c);
    }
    void DrawPolyline(const Pen* pen, const PointF* points, int32_t count) override
    {
        calls.push_back({"polyline", {points, points + count}, *pen, {}, {}, {}, 0});
    }
    void DrawRoundRect(const Pen*, const Brush*, const RectF&, float) override {}
    void DrawRect(const Pen*, const Brush*, const RectF&) override {}
    void DrawEllipse(const Pen* pen, const Brush* brush, float l, float t, float r,
                     float b) override
    {
        calls.push_back({"ellipse", {{l, t}, {r, b}}, *pen, *brush, {}, {}, 0});
    }
    void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                     int32_t count) override
    {
        calls.push_back({"polygon", {points, points + count}, *pen, *brush, {}, {}, 0});
    }
    void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                         const int32_t* counts, int32_t parts) override
    {
        int64_t n = 0;
        for (int32_t i = 0; i < parts; ++i)
            n += counts[i];
        // The number of parts goes into flags; the single counts aren't kept, so the borders
        // between the parts can't be told from the record.
        calls.push_back({"polypolygon", {points, points + n}, *pen, *brush, {}, {}, parts});
    }
    void MeasureText(const Font*, const char16_t*, int32_t length, float* width, float* height,
                     float* ascent) override
    {
        // Each result is optional and written just when its pointer is given. Three characters
        // measure 30 x 12 at the default unitWidth, whatever the font.
        if (width)
            *width = unitWidth * float(length);
        if (height)
            *height = 12;
        if (ascent)
            *ascent = 9;
    }
    void GetFontMetrics(const Font*, float* height, float* ascent, float* size) override
    {
        if (height)
            *height = 12;
        if (ascent)
            *ascent = 9;
        if (size)
            *size = 10;
    }
    void DrawText(const Font* font, const char16_t* text, int32_t length, const PointF& point,
                  int flags) override
    {
        // The text is copied by its length, so it needs no terminating zero.
        calls.push_back({"text", {point}, Pen(), {}, *font, {text, text + length}, flags});
    }
    void DrawTextAlongLine(const Font* font, const char16_t* text, int32_t length,
                           const PointF* points, int32_t count) override
    {
        calls.push_back({"textline", {points, points + count}, Pen(), {}, *font,
                         {text, text + length}, 0});
    }
    void DrawBitmap(const Bitmap* bitmap, const RectF& rect, bool topDown, int) override
    {
        Call c{"bitmap", {}, Pen(), {}, {}, {}, topDown ? 1 : 0};
        c.bitmap = bitmap;
        c.rect = rect;
        calls.push_back(c);
    }
    void DrawBitmapTransformed(const Bitmap* bitmap, const PointF& centre, double angle,
                               bool topDown, int, double scaleX, double, bool, bool) override
    {
        Call c{"bitmapturned", {centre}, Pen(), {}, {}, {}, topDown ? 1 : 0};
        c.bitmap = bitmap;
        c.angle = angle;
        // One scale is kept, the horizontal one. A drawing with a different vertical scale would
        // look the same in the record.
        c.scale = scaleX;
        calls.push_back(c);
    }
    Colour GetPixel(float, float) override { return 0; }
    PointF GetOrigin() override { return {0, 0}; }
    void SetOrigin(const PointF&) override {}
    PointF GetBrushOrigin() override { return brushOrigin; }
    void SetBrushOrigin(const PointF&) override {}
    Bitmap* GetBitmap() override { return nullptr; }
    const Bitmap* GetBitmap() const override { return nullptr; }
    void Lock() override
    {
        ++locks;
        // The base class still does its own locking; the count comes on top of it.
        Canvas::Lock();
    }
    void Unlock() override
    {
        ++unlocks;
        Canvas::Unlock();
    }
    int32_t GetClassId() const override { return kClassId; }
};

// Whether rect holds the ink of the recorded line, polyline, polygon and ellipse calls: every
// point they were given, widened by half their pen's width (0.001 of slack for rounding).
inline bool HoldsInk(const RectF& rect, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        // A pen of width 4 at x = 10 reaches 8, so rect.x1 may be at most 8.001. With no line
        // drawn the points themselves are the limit.
        const float half = c.pen.style == kPenNoLine ? 0 : c.pen.width / 2;
        for (const PointF& q : c.points)
            if (q.x - half < rect.x1 - 0.001f || q.y - half < rect.y1 - 0.001f ||
                q.x + half > rect.x2 + 0.001f || q.y + half > rect.y2 + 0.001f)
                return false;
    }
    // Also the answer for an empty list, so a test should check separately that something was
    // drawn.
    return true;
}

}  // namespace Mirelon::Mapping::test
