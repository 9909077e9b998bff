// The anti-aliased raster canvases: the canvas contract over pixel memory, drawn through the
// anti-aliasing rasteriser. Every map image, overview and legend picture is drawn into one.
//
//   RasterCanvas32   32-bit DIB section (bytes blue, green, red, alpha; alpha not
//                    premultiplied) in a memory device context of its own.
//   RasterCanvas565  16-bit rgb565 DIB section (red bits 11-15, green 5-10, blue 0-4); reads
//                    back opaque.
//   RasterCanvas565A the rgb565 DIB section plus an alpha byte per pixel kept beside it.
//   ImageCanvas      a 32-bit Bitmap of its own, no device context (pixels with transparency
//                    that do not depend on the screen).
//
// CreateRasterCanvas picks the class that matches the screen. Row order: with bottomUp false,
// row 0 of every drawing operation is the top row as displayed; with bottomUp true the rows run
// the other way (y grows upward on the displayed image).
//
// Blending: the 32-bit classes blend with the exact non-premultiplied rule and the rgb565
// classes move each channel toward the colour (pixel_blender.h). A clip rectangle (origin
// included) limits everything drawn; clip polygons (even-odd) limit strokes and fills pixel by
// pixel.
//
// Class ids: every raster canvas answers 4022 with itself; RasterCanvas32, RasterCanvas565 and
// RasterCanvas565A answer their own surface id (4035, 4036, 4039) with the concrete canvas and
// 4033 with their DeviceContextSurface; ImageCanvas answers 4034 with itself and 4032 with its
// PixelBufferSurface.
//
// A canvas whose pixel memory could not be made (a side below 1 or too large) has size 0 x 0
// and draws nothing. Operations take no lock; callers sharing a canvas bracket their use with
// Lock and Unlock.
#pragma once

#include "gis/draw/canvas.h"

#include <memory>
#include <string_view>
#include <vector>

namespace platform {
class Surface;
}

namespace Mirelon::Display {

namespace detail {
class RasterEngine;
class TextEngine;
}

class RasterCanvas : public Canvas {
public:
    ~RasterCanvas() override;
    RasterCanvas(const RasterCanvas&) = delete;
    RasterCanvas& operator=(const RasterCanvas&) = delete;

    int32_t GetClassId() const override { return kClassId; }
    int GetDeviceKind() const override { return kDeviceScreen; }
    // Both only reset the clip.
    void BeginDraw() override { ResetClip(); }
    void EndDraw() override { ResetClip(); }
    RectF GetClipRect() override { return clipRect_; }
    void SetClipRect(const RectF& rect) override;
    void SetClipPolygons(const PointF* points, const int32_t* counts, int32_t partCount) override;
    void ResetClip() override;

    using Canvas::DrawPoint;
    void DrawPoint(const Pen*, const Brush*, float, float) override {}
    // A raster canvas leaves its pixels unchanged.
    void SetPixel(float, float, Colour) override {}

    using Canvas::DrawLine;
    void DrawLine(const Pen* pen, float x1, float y1, float x2, float y2) override;
    // The vertices every outline drawn so far handed the rasteriser: the work strokes made.
    int64_t OutlineVertices() const;
    void DrawPolyline(const Pen* pen, const PointF* points, int32_t count) override;
    void DrawRoundRect(const Pen* pen, const Brush* brush, const RectF& rect,
                       float radius) override;
    void DrawRect(const Pen* pen, const Brush* brush, const RectF& rect) override;
    void DrawRect(const Pen* pen, const Brush* brush, const RectF& rect,
                  const PointF& gradientStart, const PointF& gradientEnd) override;
    using Canvas::DrawEllipse;
    void DrawEllipse(const Pen* pen, const Brush* brush, float left, float top, float right,
                     float bottom) override;
    void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                     int32_t count) override;
    void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                         const int32_t* counts, int32_t partCount) override;
    void DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points, int32_t count,
                     const PointF& gradientStart, const PointF& gradientEnd) override;
    void DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                         const int32_t* counts, int32_t partCount, const PointF& gradientStart,
                         const PointF& gradientEnd) override;

    // Text (raster_text.cpp): shaped and put in visual order first, glyphs from the font file
    // the face name resolves to, with fallback faces for units the face has no glyph for.
    // MeasureText gives the widest line, the line height plus one glyph height per further line
    // (lines step down by the glyph height) and the ascent. DrawText draws the halo with
    // kTextHalo and the glyphs with kTextGlyphs.
    void MeasureText(const Font* font, const char16_t* text, int32_t length, float* width,
                     float* height, float* ascent) override;
    void GetFontMetrics(const Font* font, float* height, float* ascent, float* size) override;
    void DrawText(const Font* font, const char16_t* text, int32_t length, const PointF& point,
                  int flags) override;
    void DrawTextAlongLine(const Font* font, const char16_t* text, int32_t length,
                           const PointF* points, int32_t count) override;
    // Pictures (raster_pictures.cpp): limited by the clip box, never by clip polygons.
    void DrawImage(System::ClassIdObject* source, const PointF& sourcePoint,
                   const RectF& destRect, int flag) override;
    void DrawBitmap(const Bitmap* bitmap, const RectF& destRect, bool topDownRows,
                    int opacity) override;
    void DrawBitmapTransformed(const Bitmap* bitmap, const PointF& center, double angle,
                               bool topDownRows, int opacity, double scaleX, double scaleY,
                               bool transparentOutside, bool snapToPixels) override;

    // The colour word at the pixel (no origin added); 0 outside the surface.
    Colour GetPixel(float x, float y) override;
    PointF GetOrigin() override { return origin_; }
    void SetOrigin(const PointF& origin) override;
    PointF GetBrushOrigin() override { return brushOrigin_; }
    void SetBrushOrigin(const PointF& origin) override { brushOrigin_ = origin; }
    Bitmap* GetBitmap() override { return &bitmap_; }
    const Bitmap* GetBitmap() const override { return &bitmap_; }

    bool BottomUp() const { return bottomUp_; }
    int32_t Width() const;
    int32_t Height() const;

protected:
    explicit RasterCanvas(bool bottomUp);
    // Takes the pixel engine over the surface the derived class made, resets the clip and
    // clears the surface to transparent white (0x00ffffff).
    void Attach(std::unique_ptr<detail::RasterEngine> engine);

    // Whole surface: colour 0 may zero-fill; otherwise every pixel takes the colour unblended,
    // whatever the clip. With a rectangle: the pixels from (left, top) to (right - 1,
    // bottom - 1) inside the clip box, unblended.
    void ClearPixels(Colour colour, const RectF* rect, bool addOrigin);

    std::unique_ptr<detail::RasterEngine> engine_;
    Bitmap bitmap_;  // describes the pixel memory; owns it only for an ImageCanvas

private:
    // What AddVisibleDashes did: added the dashes along the visible runs, left the whole path to
    // the dash generator, or found more dashes to make than one outline may.
    enum class DashWalk { kAdded, kWalkWhole, kTooMany };

    void Outline(const Pen& pen);
    // Whether the pen's outline follows a dash pattern (or a style that would have one).
    static bool OutlineIsDashed(const Pen& pen);
    DashWalk AddVisibleDashes(const Pen& pen, double periodLength, double arcScale);
    // The stroker's arc accuracy for an outline of the current path with the pen: 1 (its own)
    // unless the pen is far wider than the surface and no arc comes near it.
    double ArcScale(const Pen& pen, bool dashed);
    void Fill(const Brush& brush, const PointF* gradientStart, const PointF* gradientEnd);
    void PolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                     const int32_t* counts, int32_t partCount, const PointF* gradientStart,
                     const PointF* gradientEnd);
    // Fills, then outlines, the ellipse or rounded rectangle of the path source.
    void DrawShape(const Pen* pen, const Brush* brush);
    void DrawShapeOutline(const Pen* pen);
    // How far the outline DrawShapeOutline draws reaches beyond its path; 0 when it draws none.
    static double ShapeOutlineReach(const Pen* pen);
    // Pictures: raster_pictures.cpp; text: raster_text.cpp.
    void BlendRows(const uint8_t* firstRow, ptrdiff_t stride, int width, int height, int sx,
                   int sy, int left, int top, int w, int h, unsigned opacity, bool copy);
    void DrawPicture(const Bitmap& bitmap, bool topDownRows, int opacity, const double* corners,
                     const double* toPicture, bool transparentOutside);
    detail::TextEngine& Text();
    void DrawTextAt(const Font& font, std::u16string_view visual, double x, double y, int flags);

    std::unique_ptr<detail::TextEngine> text_;  // made at first use

    RectF clipRect_;
    bool bottomUp_;
    PointF origin_;
    PointF brushOrigin_;
};

// A raster canvas over a DIB section in a memory device context of its own.
class DibRasterCanvas : public RasterCanvas, public DeviceContextSurface {
public:
    ~DibRasterCanvas() override;
    platform::DeviceContext& SurfaceDeviceContext() override { return *dc_; }

protected:
    DibRasterCanvas(float width, float height, bool bottomUp, bool rgb565, bool withAlpha);
    // Answers 4033 with the device-context part and ownId with `self`.
    void* CastSurface(int32_t id, int32_t ownId, void* self);

private:
    std::unique_ptr<platform::DeviceContext> dc_;
    std::shared_ptr<platform::Surface> surface_;
    std::shared_ptr<platform::Surface> previous_;  // selected before ours; put back at the end
    std::vector<uint8_t> alpha_;  // RasterCanvas565A: one byte per pixel, rows of width bytes
};

// The three DIB-section classes differ only in their pixel layout and the surface id they
// answer; the rgb565 classes add the origin to the rectangle of Clear.
template <int32_t SurfaceId, bool Rgb565, bool WithAlpha>
class DibCanvasOf final : public DibRasterCanvas {
public:
    static constexpr int32_t kSurfaceId = SurfaceId;
    DibCanvasOf(float width, float height, bool bottomUp)
        : DibRasterCanvas(width, height, bottomUp, Rgb565, WithAlpha)
    {
    }
    void* CastTo(int32_t id) override { return CastSurface(id, kSurfaceId, this); }
    void Clear(Colour colour, const RectF* rect) override { ClearPixels(colour, rect, Rgb565); }
    std::unique_ptr<Canvas> CreateCompatible(float width, float height) override
    {
        return std::make_unique<DibCanvasOf>(width, height, BottomUp());
    }
};

using RasterCanvas32 = DibCanvasOf<CanvasClassIds::ScreenSurface32, false, false>;
using RasterCanvas565 = DibCanvasOf<CanvasClassIds::ScreenSurface565, true, false>;
using RasterCanvas565A = DibCanvasOf<CanvasClassIds::ScreenSurface565Alpha, true, true>;

class ImageCanvas final : public RasterCanvas, public PixelBufferSurface {
public:
    static constexpr int32_t kSurfaceId = CanvasClassIds::ImageSurface;
    // Pixels of its own, stored top-down.
    ImageCanvas(float width, float height, bool bottomUp);
    // Over the caller's 32-bit bitmap (top-down rows, not owned; it must outlive the canvas),
    // which is cleared to transparent white. A bitmap of another format gives an empty canvas.
    explicit ImageCanvas(Bitmap& bitmap);
    void* CastTo(int32_t id) override;
    PixelRows Rows() const override;
    void Clear(Colour colour, const RectF* rect) override { ClearPixels(colour, rect, false); }
    std::unique_ptr<Canvas> CreateCompatible(float width, float height) override;
};

// A new canvas of the screen's pixel format: RasterCanvas565A (withAlpha) or RasterCanvas565
// for a 16-bit 5-6-5 screen, RasterCanvas32 for any depth other than 16; null for another 16-bit
// layout, and null when the pixel memory cannot be made.
std::unique_ptr<Canvas> CreateRasterCanvas(bool bottomUp, float width, float height,
                                           bool withAlpha);

}  // namespace Mirelon::Display
