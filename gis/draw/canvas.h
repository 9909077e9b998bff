// The canvas: the one drawing surface of the system. Map layers, symbols, labels, map elements,
// widgets, printing and picture export draw through it and never touch the device below. Two
// families implement it: the GDI canvas over a platform device context (gdi_canvas.h) and the
// anti-aliased raster canvases over a pixel buffer.
//
// Coordinates are device units (pixels) as floats, x to the right, y downward; a canvas adds its
// origin (SetOrigin) to everything it draws. Poly-polygon operations take all parts one after
// another with an array of per-part counts, the layout DisplayTransformation::ShapeToDevice
// produces. Colours are 0xAABBGGRR words (drawing_records.h).
//
// Canvases never report errors: null or empty input, pictures of an unsupported format and fonts
// that cannot be loaded draw nothing.
//
// Concurrency: whoever draws brackets the work with Lock and Unlock (a recursive lock that guards
// the canvas's pixels and state). The records passed in are read without a lock and must not
// change during a call.
#pragma once

#include "core/lock.h"
#include "gis/draw/drawing_records.h"
#include "gis/system/class_registry.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {
class DeviceContext;
}

namespace Mirelon::Display {

// Class ids of the canvas family.
namespace CanvasClassIds {
inline constexpr int32_t Canvas = 4022;                // every canvas answers it with itself
inline constexpr int32_t GdiCanvas = 4023;
inline constexpr int32_t PixelBuffer = 4032;           // 32-bit pixel buffer interface
inline constexpr int32_t DeviceContextSurface = 4033;  // device context usable as a copy source
inline constexpr int32_t ImageSurface = 4034;
inline constexpr int32_t ScreenSurface32 = 4035;
inline constexpr int32_t ScreenSurface565 = 4036;
inline constexpr int32_t ScreenSurface565Alpha = 4039;
}  // namespace CanvasClassIds

// Device kinds of Canvas::GetDeviceKind.
enum DeviceKind : int {
    kDeviceScreen = 0,  // screen or memory surface
    kDevicePrinter = 1,
    kDevicePlotter = 2,
    kDeviceOther = 3,  // character stream, metafile or display file
};

// Text flags of Canvas::DrawText.
enum TextFlags : int { kTextHalo = 1, kTextGlyphs = 2 };

// Rows of a 32-bit pixel buffer: row y (0 at the top) starts at firstRow + y * stride; a
// negative stride means the top row is the last one in memory.
struct PixelRows {
    uint8_t* firstRow = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    ptrdiff_t stride = 0;
};

// The interface of class id 4032: a 32-bit pixel buffer (bytes blue, green, red, alpha).
class PixelBufferSurface {
public:
    virtual PixelRows Rows() const = 0;

protected:
    ~PixelBufferSurface() = default;
};

// The interface of class id 4033: an object holding a device context that other canvases may
// copy from.
class DeviceContextSurface {
public:
    virtual platform::DeviceContext& SurfaceDeviceContext() = 0;

protected:
    ~DeviceContextSurface() = default;
};

class Canvas : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = CanvasClassIds::Canvas;

    // 4022 gives the canvas; derived classes answer their own ids first.
    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }

    // 0 screen or memory surface, 1 printer, 2 plotter, 3 character stream, metafile or
    // display file.
    virtual int GetDeviceKind() const = 0;
    // Starts a drawing pass: state that a previous pass left behind is forgotten.
    virtual void BeginDraw() = 0;
    // Ends it: the device is left as it was before BeginDraw.
    virtual void EndDraw() = 0;
    // The current clip box, or the whole surface when nothing clips.
    virtual RectF GetClipRect() = 0;
    virtual void SetClipRect(const RectF& rect) = 0;
    // Clips to the union of the polygons under the even-odd rule.
    virtual void SetClipPolygons(const PointF* points, const int32_t* counts,
                                 int32_t partCount) = 0;
    virtual void ResetClip() = 0;
    // Fills the rectangle, or the whole surface when rect is null, with the colour.
    virtual void Clear(Colour colour, const RectF* rect) = 0;
    // A new canvas of the same family and pixel format, owned by the caller (sizes truncated).
    virtual std::unique_ptr<Canvas> CreateCompatible(float width, float height) = 0;
    // Copies the pixels of another canvas or pixel buffer, from sourcePoint, into destRect (same
    // size). A source of a kind the canvas does not know draws nothing. The flag is read only by
    // raster screen canvases copying from one another: 0 copies, non-zero blends.
    virtual void DrawImage(System::ClassIdObject* source, const PointF& sourcePoint,
                           const RectF& destRect, int flag) = 0;
    virtual void DrawPoint(const Pen* pen, const Brush* brush, float x, float y) = 0;
    virtual void DrawPoint(const Pen* pen, const Brush* brush, const PointF& point)
    {
        DrawPoint(pen, brush, point.x, point.y);
    }
    virtual void SetPixel(float x, float y, Colour colour) = 0;
    virtual void DrawLine(const Pen* pen, float x1, float y1, float x2, float y2) = 0;
    virtual void DrawLine(const Pen* pen, const PointF& p1, const PointF& p2)
    {
        DrawLine(pen, p1.x, p1.y, p2.x, p2.y);
    }
    virtual void DrawPolyline(const Pen* pen, const PointF* points, int32_t count) = 0;
    virtual void DrawRoundRect(const Pen* pen, const Brush* brush, const RectF& rect,
                               float radius) = 0;
    virtual void DrawRect(const Pen* pen, const Brush* brush, const RectF& rect) = 0;
    // The gradient form: two points fix a gradient brush's range. Canvases without gradients
    // draw the plain form.
    virtual void DrawRect(const Pen* pen, const Brush* brush, const RectF& rect,
                          const PointF& /*gradientStart*/, const PointF& /*gradientEnd*/)
    {
        DrawRect(pen, brush, rect);
    }
    virtual void DrawEllipse(const Pen* pen, const Brush* brush, float left, float top,
                             float right, float bottom) = 0;
    virtual void DrawEllipse(const Pen* pen, const Brush* brush, const PointF& p1,
                             const PointF& p2)
    {
        DrawEllipse(pen, brush, p1.x, p1.y, p2.x, p2.y);
    }
    virtual void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                             int32_t count) = 0;
    // All parts filled as one area, each part stroked.
    virtual void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                                 const int32_t* counts, int32_t partCount) = 0;
    virtual void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                             int32_t count, const PointF& /*gradientStart*/,
                             const PointF& /*gradientEnd*/)
    {
        DrawPolygon(pen, brush, points, count);
    }
    virtual void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                                 const int32_t* counts, int32_t partCount,
                                 const PointF& /*gradientStart*/, const PointF& /*gradientEnd*/)
    {
        DrawPolyPolygon(pen, brush, points, counts, partCount);
    }
    // Size of the text block and the ascent of its font; each out pointer may be null.
    virtual void MeasureText(const Font* font, const char16_t* text, int32_t length,
                             float* width, float* height, float* ascent) = 0;
    // Line height and ascent, and on the raster canvases the glyph height; out pointers may be
    // null.
    virtual void GetFontMetrics(const Font* font, float* height, float* ascent, float* size) = 0;
    // Draws length UTF-16 units (lines separated by carriage returns or line feeds) aligned at
    // the point by the font's alignments; flags: kTextHalo, kTextGlyphs.
    virtual void DrawText(const Font* font, const char16_t* text, int32_t length,
                          const PointF& point, int flags) = 0;
    // Raster canvases: the glyphs follow the polyline.
    virtual void DrawTextAlongLine(const Font* font, const char16_t* text, int32_t length,
                                   const PointF* points, int32_t count) = 0;
    // Raster canvases: a 32-bit bitmap scaled into the rectangle, blended with opacity 0-255.
    virtual void DrawBitmap(const Bitmap* bitmap, const RectF& destRect, bool topDownRows,
                            int opacity) = 0;
    // Raster canvases: a 32-bit bitmap centred on the point, scaled and turned (degrees).
    virtual void DrawBitmapTransformed(const Bitmap* bitmap, const PointF& center, double angle,
                                       bool topDownRows, int opacity, double scaleX,
                                       double scaleY, bool transparentOutside,
                                       bool snapToPixels) = 0;
    virtual Colour GetPixel(float x, float y) = 0;
    virtual PointF GetOrigin() = 0;
    virtual void SetOrigin(const PointF& origin) = 0;
    virtual PointF GetBrushOrigin() = 0;
    virtual void SetBrushOrigin(const PointF& origin) = 0;
    // The canvas's own pixel record, not owning the pixels.
    virtual Bitmap* GetBitmap() = 0;
    virtual const Bitmap* GetBitmap() const = 0;
    virtual void Lock() { lock_.lock(); }
    virtual void Unlock() { lock_.unlock(); }

private:
    ravel::lock_t lock_;
};

// Clips a canvas to a rectangle for the life of the scope. When the rectangle does not overlap
// the current clip, `empty` is set, the clip is left alone and the user skips its drawing. On
// leaving, the clip is reset and the saved clip rectangle set again (also when empty).
class CanvasClipScope {
public:
    CanvasClipScope(Canvas& canvas, const RectF& rect);
    ~CanvasClipScope();
    CanvasClipScope(const CanvasClipScope&) = delete;
    CanvasClipScope& operator=(const CanvasClipScope&) = delete;

    RectF savedClip;
    RectF appliedClip;
    Canvas& canvas;
    bool empty = false;
};

// The text itself when its measured width is below maxWidth; otherwise the longest leading part
// followed by "\u2026" whose width is below it (never cutting a surrogate pair); empty when not
// even the ellipsis alone fits.
ravel::str_t EllipsizeText(const ravel::str_t& text, Canvas& canvas, const Font& font,
                           float maxWidth);

}  // namespace Mirelon::Display
