// Outlines of the raster canvases: pens turned into anti-aliased strokes.
#include "gis/draw/raster_canvas.h"

#include "gis/draw/raster_engine.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {

namespace {

// A dash length as the dash generator may take it: not finite or negative counts as 0.
double DashLength(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// The lengths a pen's dash pattern gave the dash generator.
struct DashPeriod {
    double total = 0;    // one period of dashes and gaps; 0 when the pen yields no pair
    double covered = 0;  // the part of a period its dashes cover, caps included
};

// Fills the dash generator for the pen.
DashPeriod LoadDashes(agg::conv_dash<OffsetStage>& dash, const Pen& pen)
{
    dash.remove_all_dashes();
    DashPeriod period;
    // Caps other than flat add half the width at each end of a dash.
    const double capLength = pen.cap == 0 ? 0 : DashLength(pen.width);
    auto add = [&](double on, double off) {
        on = DashLength(on);
        off = DashLength(off);
        dash.add_dash(on, off);
        period.total += on + off;
        period.covered += std::min(on + capLength, on + off);
    };
    if (pen.dashes.size() >= 2) {
        // Pairs after the sixteenth and an odd last value are ignored.
        const size_t used = std::min(pen.dashes.size() / 2 * 2, detail::kMaxDashLengths);
        for (size_t i = 0; i < used; i += 2)
            add(pen.dashes[i], pen.dashes[i + 1]);
        return period;
    }
    const double w = pen.width;
    switch (pen.style) {
    case kPenDash:
        add(3 * w, 2 * w);
        break;
    case kPenDot:
        add(w, 2 * w);
        break;
    case kPenDashDot:
        add(3 * w, 2 * w);
        add(w, 2 * w);
        break;
    case kPenDashDotDot:
        add(3 * w, 2 * w);
        add(w, 2 * w);
        add(w, 2 * w);
        break;
    default:
        break;
    }
    return period;
}

// Dash patterns whose period is shorter than this (pixels) cannot show their gaps: every pixel
// spans a whole period. Generating their dashes would cost one stroke per period along the whole
// path, a line across the device range at a width of a hundredth of a pixel taking millions.
constexpr double kMinVisibleDashPeriod = 1.0;

constexpr double kMaxStrokeWidth = 1.0e6;

template <class Stroke>
void SetUpStroke(Stroke& stroke, const Pen& pen)
{
    if (const auto cap = LineCapOfPen(pen.cap))
        stroke.line_cap(agg::line_cap_e(int(*cap)));
    if (const auto join = LineJoinOfPen(pen.join))
        stroke.line_join(agg::line_join_e(int(*join)));
    // Widths beyond any surface are bounded so that the outline stays in the rasteriser's range.
    stroke.width(std::min(double(pen.width), kMaxStrokeWidth));
}

}  // namespace

void RasterCanvas::Outline(const Pen& pen)
{
    detail::RasterEngine& e = *engine_;
    bool dashed = pen.style != kPenSolid || pen.dashes.size() >= 2;
    agg::rgba8 colour = detail::ToAgg(pen.colour);
    if (dashed) {
        const bool hasPattern =
            pen.dashes.size() >= 2 || (pen.style >= kPenDash && pen.style <= kPenDashDotDot);
        if (!hasPattern)
            return;  // a style without a pattern draws nothing
        const DashPeriod period = LoadDashes(e.dash, pen);
        if (period.total == 0) {
            // Lengths that are all zero (a template without an interval gives them) would never
            // advance along the path: such a pattern draws the line solid.
            dashed = false;
        } else if (period.total < kMinVisibleDashPeriod) {
            // Too fine to show as dashes: a solid line that covers each pixel by the share of
            // the period the dashes cover, as the dashes would on average (a pattern pen's
            // picture is drawn as it is).
            dashed = false;
            colour.a = agg::int8u(std::lround(colour.a * (period.covered / period.total)));
        }
    }
    if (pen.pattern && (pen.pattern->BitsPerPixel() != 32 || pen.pattern->pixels == nullptr))
        return;
    e.rasteriser.reset();
    if (dashed) {
        SetUpStroke(e.dashedStroke, pen);
        e.rasteriser.add_path(e.dashedStroke);
    } else {
        SetUpStroke(e.solidStroke, pen);
        e.rasteriser.add_path(e.solidStroke);
    }
    if (pen.pattern)
        detail::RenderPattern(e, *pen.pattern, brushOrigin_);
    else
        e.RenderSolid(colour);
}

void RasterCanvas::DrawLine(const Pen* pen, float x1, float y1, float x2, float y2)
{
    const PointF points[] = {{x1, y1}, {x2, y2}};
    DrawPolyline(pen, points, 2);
}

void RasterCanvas::DrawPolyline(const Pen* pen, const PointF* points, int32_t count)
{
    if (pen == nullptr || pen->style == kPenNoLine || engine_->width == 0)
        return;
    if (pen->offset != 0 && count == 2 && points &&
        std::fabs(points[0].x - points[1].x) < 0.001f &&
        std::fabs(points[0].y - points[1].y) < 0.001f)
        return;
    if (points == nullptr || count <= 0 || pen->width == 0 || !std::isfinite(pen->width))
        return;
    detail::RasterEngine& e = *engine_;
    const int32_t counts[] = {count};
    e.path.SetPoints(points, counts, 1);
    e.offsetStage.SetOffset(pen->offset);
    Outline(*pen);
    e.offsetStage.SetOffset(0);
}

// The outline of the current (closed) path source of an ellipse or rounded rectangle.
void RasterCanvas::DrawShapeOutline(const Pen* pen)
{
    if (pen == nullptr || pen->style == kPenNoLine || pen->width == 0 ||
        !std::isfinite(pen->width))
        return;
    Outline(*pen);
}

}  // namespace Mirelon::Display
