// Fills of the raster canvases: brushes turned into anti-aliased areas (solid, pattern picture,
// gradient), and the area operations that fill first and outline second.
#include "gis/draw/raster_canvas.h"

#include "gis/draw/raster_engine.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {

namespace {

// Gradient positions are taken on a grid of 1/16 pixel.
constexpr int kGradientSubpixels = 16;
constexpr int kGradientSteps = 256;

int Subpixel(double v)
{
    return int(std::lround(std::clamp(v, -1e8, 1e8) * kGradientSubpixels));
}

// A linear gradient along x (or y) from `from` to `to` through 256 colour steps; positions
// before the start take the first step, after the end the last.
class GradientSpans final : public detail::SpanSource {
public:
    GradientSpans(bool alongY, double from, double to, Colour first, Colour last)
        : alongY_(alongY), from_(Subpixel(from)), to_(Subpixel(to))
    {
        const agg::rgba8 a = detail::ToAgg(first), b = detail::ToAgg(last);
        for (int i = 0; i < kGradientSteps; ++i) {
            auto mix = [&](int u, int v) { return agg::int8u(u + (v - u) * i / (kGradientSteps - 1)); };
            table_[i] = agg::rgba8(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a));
        }
    }

    void Generate(agg::rgba8* span, int x, int y, unsigned length) override
    {
        int64_t range = int64_t(to_) - from_;
        const int sign = range < 0 ? -1 : 1;
        range = std::max<int64_t>(range * sign, 1);
        for (unsigned i = 0; i < length; ++i) {
            // The pixel's centre on the subpixel grid.
            const int64_t p = (int64_t(alongY_ ? y : x + int(i)) * 2 + 1) * kGradientSubpixels / 2;
            const int64_t step = (p - from_) * sign * kGradientSteps / range;
            span[i] = table_[std::clamp<int64_t>(step, 0, kGradientSteps - 1)];
        }
    }

private:
    bool alongY_;
    int from_;
    int to_;
    agg::rgba8 table_[kGradientSteps];
};

class PatternSpans final : public detail::SpanSource {
public:
    PatternSpans(const Bitmap& picture, const PointF& brushOrigin)
        : width_(int(picture.width)), height_(int(picture.height))
    {
        const ptrdiff_t rowBytes = ptrdiff_t(picture.RowBytes());
        // Rows from the last row in memory upward: the picture's bottom-up storage.
        firstRow_ = picture.pixels + (height_ - 1) * rowBytes;
        stride_ = -rowBytes;
        offsetX_ = Wrap(WholePixels(brushOrigin.x), width_);
        offsetY_ = Wrap(WholePixels(brushOrigin.y), height_);
    }

    void Generate(agg::rgba8* span, int x, int y, unsigned length) override
    {
        const uint8_t* row = firstRow_ + Wrap(int64_t(y) + offsetY_, height_) * stride_;
        int px = int(Wrap(int64_t(x) + offsetX_, width_));
        for (unsigned i = 0; i < length; ++i) {
            const uint8_t* p = row + px * 4;
            span[i] = agg::rgba8(p[2], p[1], p[0], p[3]);
            if (++px == width_)
                px = 0;
        }
    }

private:
    // The origin truncated to whole pixels; far-out values are bounded and one that is not a
    // number counts as 0, so that the conversion stays defined.
    static int64_t WholePixels(float v)
    {
        return std::isnan(v) ? 0 : int64_t(std::clamp(double(v), -1e9, 1e9));
    }

    static int64_t Wrap(int64_t v, int size)
    {
        const int64_t m = v % size;
        return m < 0 ? m + size : m;
    }

    const uint8_t* firstRow_;
    ptrdiff_t stride_;
    int width_;
    int height_;
    int64_t offsetX_;
    int64_t offsetY_;
};

bool Usable32(const Bitmap& picture)
{
    return picture.BitsPerPixel() == 32 && picture.pixels != nullptr && picture.width > 0 &&
           picture.height > 0;
}

}  // namespace

void detail::RenderPattern(RasterEngine& engine, const Bitmap& picture, const PointF& brushOrigin)
{
    if (!Usable32(picture))
        return;
    PatternSpans spans(picture, brushOrigin);
    engine.RenderSpans(spans);
}

void RasterCanvas::Fill(const Brush& brush, const PointF* gradientStart, const PointF* gradientEnd)
{
    if (brush.style == kBrushNone)
        return;
    if (brush.pattern && !Usable32(*brush.pattern))
        return;
    detail::RasterEngine& e = *engine_;
    e.rasteriser.reset();
    e.rasteriser.add_path(e.path);
    if (brush.style == kBrushPattern && brush.pattern) {
        detail::RenderPattern(e, *brush.pattern, brushOrigin_);
        return;
    }
    if (brush.style == kBrushHorizontalGradient || brush.style == kBrushVerticalGradient) {
        const bool alongY = brush.style == kBrushVerticalGradient;
        double from = 0, to = 0;
        if (gradientStart && gradientEnd &&
            (std::fabs(gradientStart->x - gradientEnd->x) >= 0.001f ||
             std::fabs(gradientStart->y - gradientEnd->y) >= 0.001f)) {
            const PointF a = *gradientStart, b = *gradientEnd;
            from = alongY ? a.y + origin_.y : a.x + origin_.x;
            to = alongY ? b.y + origin_.y : b.x + origin_.x;
        } else {
            // The path's own extent along the axis, from its first vertex on (so that shapes
            // lying wholly at negative coordinates get their true extent).
            PathExtent(e.path, alongY, from, to);
        }
        GradientSpans spans(alongY, from, to, brush.colour, brush.secondColour);
        e.RenderSpans(spans);
        return;
    }
    e.RenderSolid(detail::ToAgg(brush.colour));
}

void RasterCanvas::PolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                               const int32_t* counts, int32_t partCount,
                               const PointF* gradientStart, const PointF* gradientEnd)
{
    if (partCount <= 0 || points == nullptr || counts == nullptr || engine_->width == 0)
        return;
    if (brush && brush->style != kBrushNone) {
        engine_->path.SetPoints(points, counts, partCount);
        Fill(*brush, gradientStart, gradientEnd);
    }
    if (pen && pen->style != kPenNoLine) {
        const PointF* part = points;
        for (int32_t p = 0; p < partCount; ++p) {
            const int32_t n = std::max(counts[p], 0);
            DrawPolyline(pen, part, n);
            part += n;
        }
    }
}

void RasterCanvas::DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                                   const int32_t* counts, int32_t partCount)
{
    PolyPolygon(pen, brush, points, counts, partCount, nullptr, nullptr);
}

void RasterCanvas::DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                                   const int32_t* counts, int32_t partCount,
                                   const PointF& gradientStart, const PointF& gradientEnd)
{
    PolyPolygon(pen, brush, points, counts, partCount, &gradientStart, &gradientEnd);
}

void RasterCanvas::DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                               int32_t count)
{
    PolyPolygon(pen, brush, points, &count, 1, nullptr, nullptr);
}

void RasterCanvas::DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                               int32_t count, const PointF& gradientStart,
                               const PointF& gradientEnd)
{
    PolyPolygon(pen, brush, points, &count, 1, &gradientStart, &gradientEnd);
}

namespace {
// Whether a side of the rectangle is not a number: such a rectangle has no place (its ring would
// keep only the corners of its other sides).
bool AnySideUndefined(const RectF& r)
{
    return std::isnan(r.x1) || std::isnan(r.y1) || std::isnan(r.x2) || std::isnan(r.y2);
}

// The closed ring of a rectangle's border pixels: (left, top), (left, bottom - 1),
// (right - 1, bottom - 1), (right - 1, top), (left, top).
void RectRing(const RectF& r, PointF (&ring)[5])
{
    ring[0] = {r.x1, r.y1};
    ring[1] = {r.x1, r.y2 - 1};
    ring[2] = {r.x2 - 1, r.y2 - 1};
    ring[3] = {r.x2 - 1, r.y1};
    ring[4] = {r.x1, r.y1};
}
}  // namespace

void RasterCanvas::DrawRect(const Pen* pen, const Brush* brush, const RectF& rect)
{
    if (AnySideUndefined(rect))
        return;
    PointF ring[5];
    RectRing(rect, ring);
    DrawPolygon(pen, brush, ring, 5);
}

void RasterCanvas::DrawRect(const Pen* pen, const Brush* brush, const RectF& rect,
                            const PointF& gradientStart, const PointF& gradientEnd)
{
    if (AnySideUndefined(rect))
        return;
    PointF ring[5];
    RectRing(rect, ring);
    DrawPolygon(pen, brush, ring, 5, gradientStart, gradientEnd);
}

void RasterCanvas::DrawEllipse(const Pen* pen, const Brush* brush, float left, float top,
                               float right, float bottom)
{
    if (engine_->width == 0)
        return;
    engine_->path.SetEllipse((double(left) + right) / 2, (double(top) + bottom) / 2,
                             (double(right) - left) / 2, (double(bottom) - top) / 2);
    DrawShape(pen, brush);
}

void RasterCanvas::DrawRoundRect(const Pen* pen, const Brush* brush, const RectF& rect,
                                 float radius)
{
    if (engine_->width == 0)
        return;
    engine_->path.SetRoundedRect(rect.x1, rect.y1, rect.x2, rect.y2, radius);
    DrawShape(pen, brush);
}

void RasterCanvas::DrawShape(const Pen* pen, const Brush* brush)
{
    detail::RasterEngine& e = *engine_;
    // A shape far larger than the surface need not be traced point by point where it cannot
    // show; a gradient spans the shape's own extent, so its shape is traced whole.
    const bool gradient = brush && (brush->style == kBrushHorizontalGradient ||
                                     brush->style == kBrushVerticalGradient);
    if (!gradient)
        e.path.SetVisibleBox(0, 0, e.width, e.height, ShapeOutlineReach(pen));
    // Cleared however the drawing ends, so that no later shape is cut to this one's box.
    struct ClearBox {
        CanvasPathSource& path;
        ~ClearBox() { path.ClearVisibleBox(); }
    } clearBox{e.path};
    if (brush)
        Fill(*brush, nullptr, nullptr);
    // Dashes run along the curve's own length: the points left out where it cannot show would
    // move them.
    if (pen && OutlineIsDashed(*pen))
        e.path.KeepCurveLengths(true);
    DrawShapeOutline(pen);
}

}  // namespace Mirelon::Display
