// The GDI canvas: the canvas contract over a platform device context, with the device context's
// plain (aliased) primitives. Windows compose their images on it, printing draws through it, and
// it is the target of copies from the raster canvases' back buffers. It answers class id 4023,
// and 4033 through its DeviceContextSurface interface, so that another canvas can copy from it.
//
// Coordinates are truncated toward zero (and bounded) before every device-context call; colours
// go to the device context as their low 24 bits, alpha dropped.
//
// Object caching: pens, brushes and fonts are created only when the record pointer (and, for
// fonts, the angle) differs from the last one set up, so a run of features drawn with one symbol
// creates each object once. Invariant: while savedPen_ is set, the pen selected in the device
// context is the canvas's own and is deleted when it is replaced or when the saved pen is put
// back; the same for the brush and the font. A caller that changes a record in place between two
// calls of one pass must not rely on the change being seen.
//
// Used on the thread that owns the device context; callers lock with Lock/Unlock.
#pragma once

#include "gis/draw/canvas.h"
#include "platform/device_context.h"
#include "platform/window.h"

#include <memory>
#include <vector>

namespace Mirelon::Display {

class GdiCanvas : public Canvas, public DeviceContextSurface {
public:
    static constexpr int32_t kClassId = CanvasClassIds::GdiCanvas;
    // Longest face name handed to the device context, in UTF-16 units.
    static constexpr size_t kMaxFaceNameUnits = 31;

    // Over the window's device context, given back to the window (and what was drawn presented)
    // when the canvas is destroyed. For a dead window the canvas draws into a scratch context and
    // nothing shows. UI thread.
    explicit GdiCanvas(platform::WindowHandle window);
    // Over a device context that stays the caller's; it must outlive the canvas.
    explicit GdiCanvas(platform::DeviceContext& dc);
    // Over a device context the canvas owns and deletes when destroyed.
    explicit GdiCanvas(std::unique_ptr<platform::DeviceContext> dc);
    // Puts back the device context's own pen, brush and font (deleting the canvas's own), then
    // gives a window's device context back.
    ~GdiCanvas() override;
    GdiCanvas(const GdiCanvas&) = delete;
    GdiCanvas& operator=(const GdiCanvas&) = delete;

    void* CastTo(int32_t id) override;
    int32_t GetClassId() const override { return kClassId; }
    platform::DeviceContext& SurfaceDeviceContext() override { return *dc_; }
    // The window whose device context the canvas took; none for the other forms.
    platform::WindowHandle Window() const { return window_; }
    bool ReleasesDc() const { return windowDc_ != nullptr; }

    int GetDeviceKind() const override;
    // Saves the device context's state; a pass still open is ended first, so that the context
    // holds at most one saved state for the canvas.
    void BeginDraw() override;
    // Puts back the context's own pen, brush and font and restores the state BeginDraw saved.
    void EndDraw() override;
    RectF GetClipRect() override;
    void SetClipRect(const RectF& rect) override;
    void SetClipPolygons(const PointF* points, const int32_t* counts, int32_t partCount) override;
    void ResetClip() override;
    void Clear(Colour colour, const RectF* rect) override;
    std::unique_ptr<Canvas> CreateCompatible(float width, float height) override;
    void DrawImage(System::ClassIdObject* source, const PointF& sourcePoint,
                   const RectF& destRect, int flag) override;
    using Canvas::DrawPoint;
    void DrawPoint(const Pen* pen, const Brush* brush, float x, float y) override;
    void SetPixel(float x, float y, Colour colour) override;
    using Canvas::DrawLine;
    void DrawLine(const Pen* pen, float x1, float y1, float x2, float y2) override;
    void DrawPolyline(const Pen* pen, const PointF* points, int32_t count) override;
    void DrawRoundRect(const Pen* pen, const Brush* brush, const RectF& rect,
                       float radius) override;
    using Canvas::DrawRect;
    void DrawRect(const Pen* pen, const Brush* brush, const RectF& rect) override;
    using Canvas::DrawEllipse;
    void DrawEllipse(const Pen* pen, const Brush* brush, float left, float top, float right,
                     float bottom) override;
    using Canvas::DrawPolygon;
    void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                     int32_t count) override;
    using Canvas::DrawPolyPolygon;
    void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                         const int32_t* counts, int32_t partCount) override;
    // Measured as the device context's text box of the text (lines broken as DrawText breaks
    // them); the ascent from the font's metrics.
    void MeasureText(const Font* font, const char16_t* text, int32_t length, float* width,
                     float* height, float* ascent) override;
    // Height and ascent of the font; size is not written.
    void GetFontMetrics(const Font* font, float* height, float* ascent, float* size) override;
    // Nothing for a font whose size or angle is not a finite number.
    void DrawText(const Font* font, const char16_t* text, int32_t length, const PointF& point,
                  int flags) override;
    void DrawTextAlongLine(const Font*, const char16_t*, int32_t, const PointF*,
                           int32_t) override
    {
    }
    void DrawBitmap(const Bitmap*, const RectF&, bool, int) override {}
    void DrawBitmapTransformed(const Bitmap*, const PointF&, double, bool, int, double, double,
                               bool, bool) override
    {
    }
    // The pixel's colour with alpha 0xff (0xffffffff outside the surface or the clip).
    Colour GetPixel(float x, float y) override;
    PointF GetOrigin() override;
    void SetOrigin(const PointF& origin) override;
    PointF GetBrushOrigin() override;
    void SetBrushOrigin(const PointF& origin) override;
    // An empty record of format 8: a GDI canvas offers no pixels of its own.
    Bitmap* GetBitmap() override { return &bitmap_; }
    const Bitmap* GetBitmap() const override { return &bitmap_; }

private:
    void SetUpPen(const Pen* pen);
    void SetUpBrush(const Brush* brush);
    void SetUpFont(const Font* font);
    void PutBackOwnObjects();
    // The points into pointBuffer_ (after what it holds, or in its place), those that are not
    // numbers left out; the number kept.
    int32_t AppendDevicePoints(const PointF* points, size_t count);
    int32_t DevicePoints(const PointF* points, size_t count);
    // All parts of a poly-polygon into pointBuffer_ and partCountBuffer_ in their place (each
    // count the points kept), a negative count as a part without points; none for missing arrays.
    void DevicePolygonParts(const PointF* points, const int32_t* counts, int32_t partCount);
    // DevicePolygonParts, but false for missing arrays, no parts or a negative count.
    bool DevicePolygons(const PointF* points, const int32_t* counts, int32_t partCount);

    std::unique_ptr<platform::DeviceContext> ownedDc_;  // set when the canvas deletes the context
    std::unique_ptr<platform::WindowDc> windowDc_;      // set when it gives a window's back
    platform::WindowHandle window_;
    platform::DeviceContext* dc_;
    // The records set up last, for change detection only (not owned); null when a pass begins.
    const Pen* currentPen_ = nullptr;
    const Brush* currentBrush_ = nullptr;
    const Font* currentFont_ = nullptr;
    double currentFontAngle_ = 0;
    int savedState_ = 0;  // the device-context state saved by BeginDraw; 0 none
    Bitmap bitmap_;
    // The device context's own objects, kept while the canvas's own are selected.
    std::shared_ptr<platform::Font> savedFont_;
    std::shared_ptr<platform::Pen> savedPen_;
    std::shared_ptr<platform::Brush> savedBrush_;
    // Reused integer copies of the points and part counts of a call.
    std::vector<platform::Point> pointBuffer_;
    std::vector<int> partCountBuffer_;
};

}  // namespace Mirelon::Display
