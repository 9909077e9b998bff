// The picture operations of the raster canvases: DrawImage (copying or blending another canvas's
// pixels, the cheapest path per pair of layouts), DrawBitmap and DrawBitmapTransformed. None is
// limited by clip polygons; all but the per-pixel DrawImage path keep to the clip box.
#include "gis/draw/picture_sampler.h"
#include "gis/draw/raster_canvas.h"
#include "gis/draw/raster_engine.h"
#include "platform/device_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Mirelon::Display {

namespace {

// Float coordinates become pixels by truncation, bounded so that the conversion stays defined.
int Pixel(double v)
{
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, -1e9, 1e9));
}

// The columns or rows i in [0, n) for which both a + i lies in [lowA, highA) and b + i lies in
// [lowB, highB); empty when first >= last.
struct Range {
    int first;
    int last;
};

Range Overlap(int n, int a, int lowA, int highA, int b, int lowB, int highB)
{
    const int64_t first = std::max<int64_t>({0, int64_t(lowA) - a, int64_t(lowB) - b});
    const int64_t last = std::min<int64_t>({n, int64_t(highA) - a, int64_t(highB) - b});
    return Range{int(std::clamp<int64_t>(first, 0, n)), int(std::clamp<int64_t>(last, 0, n))};
}

// The pixels a DrawImage source offers to be read by (x, y): a raster canvas, any other canvas
// through GetPixel, or a bare 32-bit pixel buffer; only those in [left, right) x [top, bottom)
// are read (a canvas whose size is not known offers all from (0, 0) on).
struct SourcePixels {
    Canvas* canvas = nullptr;
    PixelRows rows;
    int left = 0;
    int top = 0;
    int right = 1 << 30;
    int bottom = 1 << 30;

    Colour Get(int x, int y) const
    {
        if (rows.firstRow) {
            const uint8_t* p = rows.firstRow + ptrdiff_t(y) * rows.stride + ptrdiff_t(x) * 4;
            return MakeColour(p[2], p[1], p[0], p[3]);
        }
        return canvas->GetPixel(float(x), float(y));
    }
};

}  // namespace

void RasterCanvas::BlendRows(const uint8_t* firstRow, ptrdiff_t stride, int width, int height,
                             int sx, int sy, int left, int top, int w, int h, unsigned opacity,
                             bool copy)
{
    const agg::rect_i clip = engine_->RendererClip();
    const Range cols = Overlap(w, sx, 0, width, left, clip.x1, clip.x2 + 1);
    const Range rows = Overlap(h, sy, 0, height, top, clip.y1, clip.y2 + 1);
    if (cols.first >= cols.last || rows.first >= rows.last)
        return;
    const int n = cols.last - cols.first;
    const detail::Bgra32Pixels* dest = engine_->Pixels32();
    for (int j = rows.first; j < rows.last; ++j) {
        const uint8_t* src = firstRow + ptrdiff_t(sy + j) * stride + ptrdiff_t(sx + cols.first) * 4;
        const int y = top + j, x0 = left + cols.first;
        if (dest && copy) {
            std::memmove(dest->At(x0, y), src, size_t(n) * 4);
            continue;
        }
        if (dest) {
            BlendRow32(dest->At(x0, y), src, n, opacity);
            continue;
        }
        for (int i = 0; i < n; ++i, src += 4)
            if (src[3] != 0)
                engine_->BlendPixel(x0 + i, y, agg::rgba8(src[2], src[1], src[0], src[3]),
                                    opacity);
    }
}

void RasterCanvas::DrawImage(System::ClassIdObject* source, const PointF& sourcePoint,
                             const RectF& destRect, int flag)
{
    if (source == nullptr || engine_->width == 0)
        return;
    const int sx = Pixel(double(sourcePoint.x) + origin_.x);
    const int sy = Pixel(double(sourcePoint.y) + origin_.y);
    const double l = double(destRect.x1) + origin_.x, t = double(destRect.y1) + origin_.y;
    const int left = Pixel(l), top = Pixel(t);
    const int w = Pixel(double(destRect.x2) + origin_.x - l);
    const int h = Pixel(double(destRect.y2) + origin_.y - t);
    if (w <= 0 || h <= 0)
        return;

    auto* sourceCanvas = static_cast<Canvas*>(source->CastTo(CanvasClassIds::Canvas));
    auto* raster = dynamic_cast<RasterCanvas*>(sourceCanvas);
    const bool self = raster == this;
    const bool toImage = CastTo(CanvasClassIds::ImageSurface) != nullptr;
    const bool to32 = toImage || CastTo(CanvasClassIds::ScreenSurface32) != nullptr;
    const bool to565A = CastTo(CanvasClassIds::ScreenSurface565Alpha) != nullptr;
    const bool to565 = !to565A && CastTo(CanvasClassIds::ScreenSurface565) != nullptr;
    const bool fromImage = raster && source->CastTo(CanvasClassIds::ImageSurface);
    const bool from32 = raster && source->CastTo(CanvasClassIds::ScreenSurface32);
    const bool from565A = raster && source->CastTo(CanvasClassIds::ScreenSurface565Alpha);

    // Same layout, rows in memory: move, copy or blend whole rows.
    if (to32 && (fromImage || from32) && raster->engine_->Pixels32()) {
        const detail::Bgra32Pixels& src = *raster->engine_->Pixels32();
        const int width = raster->engine_->width, height = raster->engine_->height;
        if (self && (toImage ? fromImage : from32)) {
            // Within one surface, in the order that reads every row before it is written over.
            const Range cols = Overlap(w, sx, 0, width, left, 0, width);
            const Range rows = Overlap(h, sy, 0, height, top, 0, height);
            if (cols.first >= cols.last)
                return;
            const size_t bytes = size_t(cols.last - cols.first) * 4;
            const bool down = top > sy;
            for (int k = rows.first; k < rows.last; ++k) {
                const int j = down ? rows.last - 1 - (k - rows.first) : k;
                std::memmove(src.At(left + cols.first, top + j), src.At(sx + cols.first, sy + j),
                             bytes);
            }
            return;
        }
        const bool copy = !toImage && from32 && flag == 0;
        BlendRows(src.At(0, 0), src.stride, width, height, sx, sy, left, top, w, h, 255, copy);
        return;
    }

    // Between device-context surfaces of the rgb565 classes: the device copies the block.
    auto* sourceDc = static_cast<DeviceContextSurface*>(
        source->CastTo(CanvasClassIds::DeviceContextSurface));
    auto* ownDc = static_cast<DeviceContextSurface*>(CastTo(CanvasClassIds::DeviceContextSurface));
    if ((to565 && !from565A && sourceDc && ownDc) || (to565A && (self || !from565A) && sourceDc &&
                                                      ownDc)) {
        ownDc->SurfaceDeviceContext().BlockCopy(left, top, w, h, sourceDc->SurfaceDeviceContext(),
                                                sx, sy);
        return;
    }

    SourcePixels pixels;
    if (raster) {
        pixels.canvas = raster;
        pixels.right = raster->engine_->width;
        pixels.bottom = raster->engine_->height;
    } else if (sourceCanvas) {
        pixels.canvas = sourceCanvas;
        if (const Bitmap* b = sourceCanvas->GetBitmap(); b && b->width > 0) {
            pixels.right = int(std::min<uint32_t>(b->width, 1u << 30));
            pixels.bottom = int(std::min<uint32_t>(b->height, 1u << 30));
        } else if (sourceDc) {
            // A device answers no colour for a pixel off its surface or outside its clip (the
            // answer reads as opaque white): only the pixels it can answer are read.
            platform::Rect box;
            sourceDc->SurfaceDeviceContext().GetClipBox(&box);
            pixels.left = box.left;
            pixels.top = box.top;
            pixels.right = box.right;
            pixels.bottom = box.bottom;
        }
    } else if (auto* buffer = static_cast<PixelBufferSurface*>(
                   source->CastTo(CanvasClassIds::PixelBuffer))) {
        pixels.rows = buffer->Rows();
        if (!pixels.rows.firstRow)
            return;
        pixels.right = pixels.rows.width;
        pixels.bottom = pixels.rows.height;
    } else {
        return;
    }

    // rgb565 destinations with an alpha-buffer source: inside both surfaces (565) or inside the
    // source and the clip box (565A), each source pixel blended once with its own alpha.
    const agg::rect_i clip = engine_->RendererClip();
    const bool alphaBlend = from565A && (to565 || to565A);
    const int highX = to565A && alphaBlend ? clip.x2 + 1 : engine_->width;
    const int highY = to565A && alphaBlend ? clip.y2 + 1 : engine_->height;
    const int lowX = to565A && alphaBlend ? clip.x1 : 0;
    const int lowY = to565A && alphaBlend ? clip.y1 : 0;
    const Range cols = Overlap(w, sx, pixels.left, pixels.right, left, lowX, highX);
    const Range rows = Overlap(h, sy, pixels.top, pixels.bottom, top, lowY, highY);
    for (int j = rows.first; j < rows.last; ++j)
        for (int i = cols.first; i < cols.last; ++i) {
            const Colour c = pixels.Get(sx + i, sy + j);
            const uint32_t a = c >> 24;
            if (a == 0)
                continue;
            const agg::rgba8 colour = detail::ToAgg(c);
            if (a == 255 && !to565A)
                engine_->Put(left + i, top + j, c | 0xff000000u);
            else
                engine_->BlendPixel(left + i, top + j, colour, 255);
        }
}

void RasterCanvas::DrawPicture(const Bitmap& bitmap, bool topDownRows, int opacity,
                               const double* corners, const double* toPicture,
                               bool transparentOutside)
{
    detail::AffineMap map{toPicture[0], toPicture[1], toPicture[2],
                          toPicture[3], toPicture[4], toPicture[5]};
    detail::PictureSampler sampler(detail::RowsOf(bitmap, topDownRows), map, transparentOutside,
                                   opacity);
    // Corners are bounded like every path, so that the rasteriser's fixed-point coordinates
    // stay defined; an undefined corner draws nothing.
    double bounded[8];
    for (int k = 0; k < 8; ++k) {
        if (!std::isfinite(corners[k]))
            return;
        bounded[k] = std::clamp(corners[k], -CanvasPathSource::kCoordinateLimit,
                                CanvasPathSource::kCoordinateLimit);
    }
    engine_->rasteriser.reset();
    engine_->rasteriser.move_to_d(bounded[0], bounded[1]);
    for (int k = 1; k < 4; ++k)
        engine_->rasteriser.line_to_d(bounded[2 * k], bounded[2 * k + 1]);
    engine_->rasteriser.close_polygon();
    // Pictures are never limited by clip polygons.
    const bool regionActive = engine_->regionActive;
    engine_->regionActive = false;
    engine_->RenderSpans(sampler);
    engine_->regionActive = regionActive;
}

void RasterCanvas::DrawBitmap(const Bitmap* bitmap, const RectF& destRect, bool topDownRows,
                              int opacity)
{
    if (bitmap == nullptr || opacity <= 0 || engine_->width == 0)
        return;
    const detail::PictureRows rows = detail::RowsOf(*bitmap, topDownRows);
    if (rows.firstRow == nullptr)
        return;
    opacity = std::min(opacity, 255);
    const double l = double(destRect.x1) + origin_.x, t = double(destRect.y1) + origin_.y;
    const double r = double(destRect.x2) + origin_.x, b = double(destRect.y2) + origin_.y;
    const double rw = r - l, rh = b - t;
    if (!std::isfinite(rw) || !std::isfinite(rh) || rw == 0 || rh == 0)
        return;
    if (rw == rows.width && rh == rows.height) {
        BlendRows(rows.firstRow, rows.stride, rows.width, rows.height, 0, 0, Pixel(l), Pixel(t),
                  rows.width, rows.height, unsigned(opacity), false);
        return;
    }
    const double fx = rows.width / rw, fy = rows.height / rh;
    const double corners[8] = {l, t, r, t, r, b, l, b};
    const double toPicture[6] = {fx, 0, 0, fy, -l * fx, -t * fy};
    DrawPicture(*bitmap, topDownRows, opacity, corners, toPicture, true);
}

void RasterCanvas::DrawBitmapTransformed(const Bitmap* bitmap, const PointF& center,
                                         double angle, bool topDownRows, int opacity,
                                         double scaleX, double scaleY, bool transparentOutside,
                                         bool snapToPixels)
{
    if (bitmap == nullptr || opacity <= 0 || engine_->width == 0)
        return;
    const detail::PictureRows rows = detail::RowsOf(*bitmap, topDownRows);
    if (rows.firstRow == nullptr || !std::isfinite(angle) || !std::isfinite(scaleX) ||
        !std::isfinite(scaleY) || scaleX == 0 || scaleY == 0)
        return;
    opacity = std::min(opacity, 255);
    const double cx = double(center.x) + origin_.x, cy = double(center.y) + origin_.y;
    const double a = std::fmod(angle, 360.0) * std::numbers::pi / 180.0;
    const double cs = std::cos(a), sn = std::sin(a);
    const double midX = rows.width / 2, midY = rows.height / 2;
    // Picture to screen: scaled in the picture's axes, then turned by -angle (counter-clockwise
    // on the y-down screen for a positive angle) about the centre point.
    double corners[8];
    const double box[4][2] = {{-midX, -midY}, {midX, -midY}, {midX, midY}, {-midX, midY}};
    for (int k = 0; k < 4; ++k) {
        const double px = box[k][0] * scaleX, py = box[k][1] * scaleY;
        double x = cx + px * cs + py * sn, y = cy - px * sn + py * cs;
        if (snapToPixels) {
            x = std::trunc(x + 0.5);
            y = std::trunc(y + 0.5);
        }
        corners[2 * k] = x;
        corners[2 * k + 1] = y;
    }
    // Screen to picture: turned by +angle, unscaled, the centre point on the middle pixel.
    const double ax = cs / scaleX, bx = -sn / scaleX, ay = sn / scaleY, by = cs / scaleY;
    const double toPicture[6] = {ax, ay, bx, by, midX - ax * cx - bx * cy,
                                 midY - ay * cx - by * cy};
    DrawPicture(*bitmap, topDownRows, opacity, corners, toPicture, transparentOutside);
}

}  // namespace Mirelon::Display
