// Outlines of the raster canvases: pens turned into anti-aliased strokes.
#include "gis/draw/raster_canvas.h"

#include "gis/draw/raster_engine.h"
#include "gis/draw/stroke_reach.h"
#include "platform/visible_runs.h"

#include <agg_conv_clip_polygon.h>
#include <agg_path_storage.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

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
template <class Dash>
DashPeriod LoadDashes(Dash& dash, const Pen& pen)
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

// The most work the dashes of one outline may make, counted in outline vertices and rasteriser
// cells. The walked path reaches as far beyond the surface as the pen is wide, so a pen far wider
// than the surface (only damaged data has one) would otherwise cost one stroke per period along
// millions of pixels, each with round caps of thousands of steps and sides across the whole
// surface; a pattern that needs more is drawn as the solid line of its covered share, as a too
// fine one is.
constexpr double kMaxDashWork = 1 << 19;

// The work of one dash: the vertices of its outline (its sides, and with round caps, or a cap
// value that keeps the stroker's previous cap, which may be round, the steps the stroker turns
// each half circle in at its arc accuracy), and the cells of its two sides where they cross the
// surface.
double WorkPerDash(const Pen& pen, double width, int surfaceWidth, int surfaceHeight)
{
    double vertices = 6;
    const double halfWidth = width / 2;
    if (pen.cap != 0 && pen.cap != 2 && halfWidth > 0) {
        const double step = std::acos(halfWidth / (halfWidth + 0.125)) * 2;
        vertices = 4 + 2 * std::min(std::numbers::pi / step, 1e9);
    }
    return vertices + 2 * std::min(width, double(surfaceWidth) + surfaceHeight);
}

// How far a stroke's outline reaches beyond its centre line, in widths: the corners of a cut
// mitre, the stroker being set up with the same limit.
const double kOutlineReach = kStrokeFarthestReach;

// Path points are bounded to kCoordinateLimit, so only an outline whose reach takes it past the
// rasteriser's range needs cutting.
constexpr double kOutlineLimit = CanvasPathSource::kOutlineLimit;
const double kUncutWidth = (kOutlineLimit - CanvasPathSource::kCoordinateLimit) / kOutlineReach;

double StrokeWidth(const Pen& pen) { return std::min(double(pen.width), kStrokeMaxWidth); }

template <class Stroke>
void SetUpStroke(Stroke& stroke, const Pen& pen, double arcScale)
{
    if (const auto cap = LineCapOfPen(pen.cap))
        stroke.line_cap(agg::line_cap_e(int(*cap)));
    if (const auto join = LineJoinOfPen(pen.join))
        stroke.line_join(agg::line_join_e(int(*join)));
    // The bounds line symbols report count on this limit.
    stroke.miter_limit(kStrokeMiterLimit);
    // Widths beyond any surface are bounded; AddOutline keeps the outline in range.
    stroke.width(StrokeWidth(pen));
    stroke.approximation_scale(arcScale);
}

// Round joins and caps turn in steps whose chords stay within an eighth of a pixel of the arc
// (at the stroker's own scale, 1): about 4 * sqrt(r) steps per half turn of radius r, thousands
// for the widest pens. Pens of half-widths up to this keep those steps whatever happens.
constexpr double kFewerArcStepsFrom = 1000;
// The coarsest scale used. The stroker also makes a join whose arc would not differ visibly
// from a mitre at its scale a single mitre point; at this scale or finer, such a point lies
// within twice the half-width of its vertex (the join's turn being under 120 degrees).
constexpr double kCoarsestArcScale = 1.0 / 512;

// A vertex source read through, counting the vertices it delivers.
template <class Source>
struct CountedSource {
    Source& source;
    int64_t& count;
    void rewind(unsigned part) { source.rewind(part); }
    unsigned vertex(double* x, double* y)
    {
        const unsigned command = source.vertex(x, y);
        count += agg::is_vertex(command) ? 1 : 0;
        return command;
    }
};

// Adds a stroke's outline to the rasteriser, cut to the rasteriser's range when the pen is wide
// enough to reach past it.
template <class Stroke>
void AddOutline(detail::RasterEngine& e, Stroke& stroke, double width)
{
    CountedSource<Stroke> counted{stroke, e.outlineVertices};
    if (width <= kUncutWidth) {
        e.rasteriser.add_path(counted);
        return;
    }
    agg::conv_clip_polygon<CountedSource<Stroke>> cut(counted);
    cut.clip_box(-kOutlineLimit, -kOutlineLimit, kOutlineLimit, kOutlineLimit);
    e.rasteriser.add_path(cut);
}

// The length of the open polyline of count (x, y) pairs.
double PolylineLength(const double* xy, size_t count)
{
    double length = 0;
    for (size_t i = 1; i < count; ++i)
        length += std::hypot(xy[2 * i] - xy[2 * i - 2], xy[2 * i + 1] - xy[2 * i - 1]);
    return length;
}

// The sub-paths of a source as open polylines of x, y pairs (a closed one ends on its first
// point again), and whether every point lies inside the box.
struct Polylines {
    std::vector<double> points;
    std::vector<size_t> counts;
    bool inside = true;
};

Polylines ReadPolylines(VertexSource& source, double left, double top, double right, double bottom)
{
    Polylines out;
    source.rewind(0);
    double x = 0, y = 0, startX = 0, startY = 0;
    for (unsigned command; (command = source.vertex(&x, &y)) != PathCommand::kStop;) {
        const unsigned kind = command & PathCommand::kCommandMask;
        if (kind == PathCommand::kMoveTo) {
            out.counts.push_back(0);
            startX = x;
            startY = y;
        } else if (kind == PathCommand::kEndPoly) {
            if ((command & PathCommand::kCloseFlag) && !out.counts.empty() && out.counts.back() > 1) {
                x = startX;
                y = startY;
            } else {
                continue;
            }
        } else if (kind != PathCommand::kLineTo || out.counts.empty()) {
            continue;
        }
        out.points.push_back(x);
        out.points.push_back(y);
        ++out.counts.back();
        if (!(x >= left && x <= right && y >= top && y <= bottom))
            out.inside = false;
    }
    return out;
}

}  // namespace

// A dashed outline whose path leaves the surface far behind: the dashes are generated only along
// the runs of the path that can show, each run starting at the phase the whole path has there.
// Returns kWalkWhole, adding nothing, when the path stays near the surface and the dash generator
// may walk it as it is, and kTooMany, adding nothing, when the dashes along the path to walk
// would make more than kMaxDashWork work.
RasterCanvas::DashWalk RasterCanvas::AddVisibleDashes(const Pen& pen, double periodLength,
                                                      double arcScale)
{
    detail::RasterEngine& e = *engine_;
    const double width = StrokeWidth(pen);
    const double margin = kOutlineReach * width + 2;
    const double left = -margin, top = -margin;
    const double right = e.width + margin, bottom = e.height + margin;
    const Polylines lines = ReadPolylines(e.offsetStage, left, top, right, bottom);
    const double maxLength =
        kMaxDashWork / WorkPerDash(pen, width, e.width, e.height) * periodLength;
    if (lines.inside) {
        double length = 0;
        size_t first = 0;
        for (size_t count : lines.counts) {
            length += PolylineLength(lines.points.data() + 2 * first, count);
            first += count;
        }
        return length > maxLength ? DashWalk::kTooMany : DashWalk::kWalkWhole;
    }

    platform::VisibleRuns runs;
    size_t first = 0;
    for (size_t count : lines.counts) {
        platform::AddVisibleRuns(lines.points.data() + 2 * first, count, left, top, right, bottom, &runs);
        first += count;
    }
    double length = 0;
    for (const platform::VisibleRun& run : runs.runs)
        length += PolylineLength(runs.points.data() + 2 * run.first, run.count);
    if (length > maxLength)
        return DashWalk::kTooMany;
    agg::path_storage path;
    agg::conv_dash<agg::path_storage> dash(path);
    const DashPeriod period = LoadDashes(dash, pen);
    agg::conv_stroke<agg::conv_dash<agg::path_storage>> stroke(dash);
    SetUpStroke(stroke, pen, arcScale);
    for (const platform::VisibleRun& run : runs.runs) {
        path.remove_all();
        const double* xy = runs.points.data() + 2 * run.first;
        path.move_to(xy[0], xy[1]);
        for (size_t i = 1; i < run.count; ++i)
            path.line_to(xy[2 * i], xy[2 * i + 1]);
        dash.dash_start(std::fmod(run.start, period.total));
        AddOutline(e, stroke, width);
    }
    return DashWalk::kAdded;
}

bool RasterCanvas::OutlineIsDashed(const Pen& pen)
{
    return pen.style != kPenSolid || pen.dashes.size() >= 2;
}

// The arcs of round joins and caps lie between r - 0.125 / scale and r from their centre (r the
// half-width), and a join the stroker makes a mitre point instead lies within 2r of its vertex
// (a bevel made one gains area inside r too, no nearer than its bevel);
// a scale no finer than kCoarsestArcScale changes the outline only there. So when every vertex
// of the path (and, for dashes, whose caps sit anywhere along it, every point of it) either has
// the whole surface closer than r less the arcs' depth, or farther than 2r, the outline differs
// only where no pixel is, and the arcs may take as few steps as that room allows.
double RasterCanvas::ArcScale(const Pen& pen, bool dashed)
{
    detail::RasterEngine& e = *engine_;
    const double r = StrokeWidth(pen) / 2;
    if (!(r > kFewerArcStepsFrom) || e.width <= 0 || e.height <= 0)
        return 1;
    // The surface with two pixels more for the anti-aliased edge and rounding.
    const double left = -2, top = -2, right = e.width + 2.0, bottom = e.height + 2.0;
    double farthestAround = 0;  // of the vertices around which the surface lies
    double x = 0, y = 0;
    e.offsetStage.rewind(0);
    for (unsigned command; (command = e.offsetStage.vertex(&x, &y)) != PathCommand::kStop;) {
        if (!agg::is_vertex(command))
            continue;
        const double farX = std::max(x - left, right - x), farY = std::max(y - top, bottom - y);
        const double farthest = std::hypot(farX, farY);
        if (farthest < r) {
            farthestAround = std::max(farthestAround, farthest);
            continue;
        }
        // Dashes along the path between a vertex beside the surface and the next may pass it.
        const double nearX = std::max({left - x, x - right, 0.0});
        const double nearY = std::max({top - y, y - bottom, 0.0});
        if (dashed || !(std::hypot(nearX, nearY) > 2 * r))
            return 1;
    }
    // The arcs may come as deep as half the room between the surface and the nearest of them.
    const double room = r - farthestAround;
    double scale = 0.25 / room;
    // A bevel the stroker makes a mitre point gains the triangle beyond the bevel, inside the
    // arc a round join would have; its bevel lies no nearer the vertex than r - r / (1024 *
    // scale), which must stay half the room away too. A join the pen leaves unset keeps the
    // stroker's previous one, which may be a bevel.
    const std::optional<LineJoin> join = LineJoinOfPen(pen.join);
    if (!join || *join == LineJoin::Bevel)
        scale = std::max(scale, r / (512 * room));
    return std::clamp(scale, kCoarsestArcScale, 1.0);
}

void RasterCanvas::Outline(const Pen& pen)
{
    detail::RasterEngine& e = *engine_;
    bool dashed = OutlineIsDashed(pen);
    agg::rgba8 colour = detail::ToAgg(pen.colour);
    DashPeriod period;
    // A solid line that covers each pixel by the share of the period the dashes cover, as the
    // dashes would on average (a pattern pen's picture is drawn as it is).
    const auto averageDashes = [&] {
        dashed = false;
        colour.a = agg::int8u(std::lround(colour.a * (period.covered / period.total)));
    };
    if (dashed) {
        const bool hasPattern =
            pen.dashes.size() >= 2 || (pen.style >= kPenDash && pen.style <= kPenDashDotDot);
        if (!hasPattern)
            return;  // a style without a pattern draws nothing
        period = LoadDashes(e.dash, pen);
        if (period.total == 0) {
            // Lengths that are all zero (a template without an interval gives them) would never
            // advance along the path: such a pattern draws the line solid.
            dashed = false;
        } else if (period.total < kMinVisibleDashPeriod) {
            averageDashes();  // too fine to show as dashes
        }
    }
    if (pen.pattern && (pen.pattern->BitsPerPixel() != 32 || pen.pattern->pixels == nullptr))
        return;
    e.rasteriser.reset();
    if (dashed) {
        const double arcScale = ArcScale(pen, true);
        const DashWalk walk = AddVisibleDashes(pen, period.total, arcScale);
        if (walk == DashWalk::kTooMany) {
            averageDashes();
        } else if (walk == DashWalk::kWalkWhole) {
            SetUpStroke(e.dashedStroke, pen, arcScale);
            AddOutline(e, e.dashedStroke, StrokeWidth(pen));
        }
    }
    if (!dashed) {
        SetUpStroke(e.solidStroke, pen, ArcScale(pen, false));
        AddOutline(e, e.solidStroke, StrokeWidth(pen));
    }
    if (pen.pattern)
        detail::RenderPattern(e, *pen.pattern, brushOrigin_);
    else
        e.RenderSolid(colour);
}

int64_t RasterCanvas::OutlineVertices() const { return engine_->outlineVertices; }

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
    // A width that is not a positive number draws nothing.
    if (points == nullptr || count <= 0 || !(pen->width > 0) || !std::isfinite(pen->width))
        return;
    detail::RasterEngine& e = *engine_;
    const int32_t counts[] = {count};
    e.path.SetPoints(points, counts, 1);
    e.offsetStage.SetOffset(pen->offset);
    Outline(*pen);
    e.offsetStage.SetOffset(0);
}

namespace {
bool DrawsShapeOutline(const Pen* pen)
{
    return pen && pen->style != kPenNoLine && pen->width > 0 && std::isfinite(pen->width);
}
}  // namespace

// The outline of the current (closed) path source of an ellipse or rounded rectangle.
void RasterCanvas::DrawShapeOutline(const Pen* pen)
{
    if (DrawsShapeOutline(pen))
        Outline(*pen);
}

double RasterCanvas::ShapeOutlineReach(const Pen* pen)
{
    return DrawsShapeOutline(pen) ? kOutlineReach * StrokeWidth(*pen) : 0;
}

}  // namespace Mirelon::Display
