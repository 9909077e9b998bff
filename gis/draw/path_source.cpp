#include "gis/draw/path_source.h"

#include "gis/draw/line_offset.h"

#include <agg_basics.h>
#include <agg_ellipse.h>
#include <agg_math_stroke.h>
#include <agg_rounded_rect.h>

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {

static_assert(PathCommand::kStop == agg::path_cmd_stop);
static_assert(PathCommand::kMoveTo == agg::path_cmd_move_to);
static_assert(PathCommand::kLineTo == agg::path_cmd_line_to);
static_assert(PathCommand::kEndPoly == agg::path_cmd_end_poly);
static_assert(PathCommand::kCloseFlag == agg::path_flags_close);
static_assert(int(LineCap::Butt) == agg::butt_cap && int(LineCap::Square) == agg::square_cap &&
              int(LineCap::Round) == agg::round_cap);
static_assert(int(LineJoin::Miter) == agg::miter_join && int(LineJoin::Round) == agg::round_join &&
              int(LineJoin::Bevel) == agg::bevel_join);

namespace {
double Bounded(double v)
{
    if (std::isnan(v))
        return 0;
    return std::clamp(v, -CanvasPathSource::kCoordinateLimit, CanvasPathSource::kCoordinateLimit);
}
}  // namespace

struct CanvasPathSource::Shapes {
    agg::ellipse ellipse;
    agg::rounded_rect roundedRect;
    // The bounded values the current shape was made of: centre and radii of an ellipse; left,
    // top, right, bottom and radius of a rounded rectangle.
    double values[5] = {};
    // The generator's step count of the current ellipse, and the most any chord of one step
    // reaches from its start (the larger radius times the step's angle).
    uint32_t ellipseSteps = 0;
    double stepReach = 0;
};

namespace {
// Ellipses of fewer steps (radii below about 1,600 pixels) are always traced whole.
constexpr uint32_t kArcStepsFrom = 256;

// The corners of the box lie strictly inside the ellipse around (cx, cy) with radii shrunk by
// the factor k.
bool EllipseHoldsBox(double cx, double cy, double rx, double ry, double k, const double* box)
{
    for (const double x : {box[0], box[2]})
        for (const double y : {box[1], box[3]}) {
            const double u = (x - cx) / (k * rx), v = (y - cy) / (k * ry);
            if (!(u * u + v * v < 1))
                return false;
        }
    return true;
}

bool RectHoldsBox(double left, double top, double right, double bottom, const double* box)
{
    return left < box[0] && top < box[1] && box[2] < right && box[3] < bottom;
}

// Whether the box [left, right] x [top, bottom] stays clear of the box.
bool RectMissesBox(double left, double top, double right, double bottom, const double* box)
{
    return right < box[0] || box[2] < left || bottom < box[1] || box[3] < top;
}
}  // namespace

CanvasPathSource::CanvasPathSource() : shapes_(std::make_unique<Shapes>()) {}
CanvasPathSource::~CanvasPathSource() = default;

void CanvasPathSource::SetPoints(const PointF* points, const int32_t* counts, int32_t partCount)
{
    kind_ = Kind::Points;
    points_ = points;
    counts_ = counts;
    partCount_ = (points && counts && partCount > 0) ? partCount : 0;
    Rewind(0);
}

void CanvasPathSource::SetEllipse(double cx, double cy, double rx, double ry)
{
    // A centre or radius that is not a number has no place: no path at all.
    if (std::isnan(cx) || std::isnan(cy) || std::isnan(rx) || std::isnan(ry)) {
        SetPoints(nullptr, nullptr, 0);
        return;
    }
    kind_ = Kind::Ellipse;
    standIn_ = StandIn::None;
    shapes_->values[0] = Bounded(cx);
    shapes_->values[1] = Bounded(cy);
    shapes_->values[2] = Bounded(rx);
    shapes_->values[3] = Bounded(ry);
    // The generator's step count grows with the radii; bounded, and undefined input made 0, it
    // stays finite.
    // Not "clockwise" in the generator's y-up terms: its natural direction is clockwise on the
    // y-down device.
    const double* v = shapes_->values;
    shapes_->ellipse.init(v[0], v[1], v[2], v[3], 0, false);
    // The count the generator chose, by its own formula at scale 1.
    const double ra = (std::fabs(v[2]) + std::fabs(v[3])) / 2;
    const double da = std::acos(ra / (ra + 0.125)) * 2;
    shapes_->ellipseSteps = agg::uround(2 * agg::pi / da);
    shapes_->stepReach =
        std::max(std::fabs(v[2]), std::fabs(v[3])) * (2 * agg::pi / shapes_->ellipseSteps);
}

void CanvasPathSource::SetRoundedRect(double left, double top, double right, double bottom,
                                      double radius)
{
    // A side that is not a number has no place: no path at all (an undefined radius alone
    // leaves the corners square).
    if (std::isnan(left) || std::isnan(top) || std::isnan(right) || std::isnan(bottom)) {
        SetPoints(nullptr, nullptr, 0);
        return;
    }
    kind_ = Kind::RoundedRect;
    standIn_ = StandIn::None;
    double* v = shapes_->values;
    v[0] = Bounded(left);
    v[1] = Bounded(top);
    v[2] = Bounded(right);
    v[3] = Bounded(bottom);
    v[4] = Bounded(radius);
    shapes_->roundedRect.rect(v[0], v[1], v[2], v[3]);
    shapes_->roundedRect.radius(v[4]);
    shapes_->roundedRect.normalize_radius();
}

void CanvasPathSource::SetVisibleBox(double left, double top, double right, double bottom,
                                     double reach)
{
    // Two pixels more for the anti-aliased edge and rounding.
    const double grow = reach + 2;
    visible_[0] = left - grow;
    visible_[1] = top - grow;
    visible_[2] = right + grow;
    visible_[3] = bottom + grow;
    // Only a box well inside the delivered range: bounding the shape's points then keeps it on
    // the same side of them.
    const double limit = kCoordinateLimit / 2;
    hasVisibleBox_ = reach >= 0 && left <= right && top <= bottom;
    for (const double v : visible_)
        hasVisibleBox_ = hasVisibleBox_ && std::fabs(v) < limit;
}

CanvasPathSource::StandIn CanvasPathSource::StandInForShape() const
{
    if (!hasVisibleBox_ || !std::isfinite(originX_) || !std::isfinite(originY_))
        return StandIn::None;
    const double* v = shapes_->values;
    if (kind_ == Kind::Ellipse) {
        const double cx = v[0] + originX_, cy = v[1] + originY_;
        const double rx = std::fabs(v[2]), ry = std::fabs(v[3]);
        if (RectMissesBox(cx - rx, cy - ry, cx + rx, cy + ry, visible_))
            return StandIn::Nothing;
        // A curve of many points crossing the box keeps only those that can show.
        const StandIn crossing = !keepCurveLengths_ && shapes_->ellipseSteps >= kArcStepsFrom
                                     ? StandIn::Arcs
                                     : StandIn::None;
        if (rx == 0 || ry == 0)
            return crossing;
        // The generator's points lie on the curve at equal angle steps (as many as it counts
        // below), so its polygon encloses the ellipse shrunk by the cosine of half a step; one
        // step fewer leaves room for rounding.
        const double ra = (rx + ry) / 2;
        const double step = std::acos(ra / (ra + 0.125)) * 2;
        const double steps = std::max(std::round(2 * agg::pi / step) - 1, 3.0);
        const double k = std::cos(agg::pi / steps);
        return EllipseHoldsBox(cx, cy, rx, ry, k, visible_) ? StandIn::Cover : crossing;
    }
    if (kind_ == Kind::RoundedRect) {
        const double left = std::min(v[0], v[2]) + originX_;
        const double right = std::max(v[0], v[2]) + originX_;
        const double top = std::min(v[1], v[3]) + originY_;
        const double bottom = std::max(v[1], v[3]) + originY_;
        if (RectMissesBox(left, top, right, bottom, visible_))
            return StandIn::Nothing;
        // The corner arcs' chords stay inside the corner squares of the shrunk radius, so the
        // polygon encloses the cross of the rectangle without those squares. A negative radius
        // turns the corners outward: delivered whole.
        if (!(v[4] >= 0))
            return StandIn::None;
        const double r = std::min({v[4], (right - left) / 2, (bottom - top) / 2});
        if (RectHoldsBox(left, top + r, right, bottom - r, visible_) ||
            RectHoldsBox(left + r, top, right - r, bottom, visible_))
            return StandIn::Cover;
        // Four quarter arcs of radius r take as many points as an ellipse of that radius.
        if (!keepCurveLengths_ && r > 0) {
            const double step = std::acos(r / (r + 0.125)) * 2;
            if (std::round(2 * agg::pi / step) >= kArcStepsFrom)
                return StandIn::Thinned;
        }
    }
    return StandIn::None;
}

unsigned CanvasPathSource::CoverVertex(double* x, double* y)
{
    // The grown visible box, clockwise on the device as the ellipse, then closed.
    static constexpr int kCorners[4][2] = {{0, 1}, {2, 1}, {2, 3}, {0, 3}};
    const int32_t i = coverIndex_++;
    if (i < 4) {
        *x = visible_[kCorners[i][0]];
        *y = visible_[kCorners[i][1]];
        return i == 0 ? PathCommand::kMoveTo : PathCommand::kLineTo;
    }
    if (i == 4)
        return PathCommand::kEndPoly | PathCommand::kCloseFlag;
    coverIndex_ = 5;
    return PathCommand::kStop;
}

unsigned CanvasPathSource::ArcVertex(double* x, double* y)
{
    const uint32_t steps = shapes_->ellipseSteps;
    if (arcStep_ >= steps) {
        if (arcStep_ > steps)
            return PathCommand::kStop;
        ++arcStep_;
        return unsigned(agg::path_cmd_end_poly) | agg::path_flags_close | agg::path_flags_ccw;
    }
    // The generator's point of this step, computed as it computes it.
    const uint32_t step = arcStep_;
    const double* v = shapes_->values;
    const double angle = double(step) / double(steps) * 2.0 * agg::pi;
    *x = Bounded(v[0] + std::cos(angle) * v[2] + originX_);
    *y = Bounded(v[1] + std::sin(angle) * v[3] + originY_);
    // The curve's points within s steps of this one lie within s * stepReach of it, and so do
    // the generator's chords between them (bounding to the coordinate limit never moves two
    // points apart). When that is less than this point's distance from the grown box, the chord
    // to the point s steps on (or the closing chord) and the points it stands for enclose
    // nothing of the box, and their outlines stay clear of the surface. Half the distance is
    // used, leaving room for rounding.
    const double skip = std::floor(HalfDistanceToBox(*x, *y) / shapes_->stepReach);
    arcStep_ = step + uint32_t(std::clamp(skip, 1.0, double(steps - step)));
    return step == 0 ? PathCommand::kMoveTo : PathCommand::kLineTo;
}

double CanvasPathSource::HalfDistanceToBox(double x, double y) const
{
    const double dx = std::max({visible_[0] - x, x - visible_[2], 0.0});
    const double dy = std::max({visible_[1] - y, y - visible_[3], 0.0});
    return std::hypot(dx, dy) / 2;
}

unsigned CanvasPathSource::ThinnedVertex(double* x, double* y)
{
    for (;;) {
        HeldVertex next;
        if (readAhead_.set) {
            next = readAhead_;
            readAhead_.set = false;
        } else {
            next.command = shapes_->roundedRect.vertex(&next.x, &next.y);
            if (agg::is_vertex(next.command)) {
                next.x = Bounded(next.x + originX_);
                next.y = Bounded(next.y + originY_);
            }
        }
        // A line-to point within half the anchor's distance from the grown box: the chord from
        // the anchor to it, and the generator's points it stands for, lie in a disc around the
        // anchor that stays clear of the box by half that distance, so neither fill nor outline
        // changes a pixel when the points in between are left out.
        if (next.command == PathCommand::kLineTo && anchor_.set &&
            std::hypot(next.x - anchor_.x, next.y - anchor_.y) < anchorReach_) {
            leftOut_ = next;
            leftOut_.set = true;
            continue;
        }
        if (leftOut_.set) {
            // The last point left out ends the chord; the one read comes after it.
            readAhead_ = next;
            readAhead_.set = true;
            next = leftOut_;
            leftOut_.set = false;
        }
        anchor_ = next;
        anchor_.set = agg::is_vertex(next.command);
        anchorReach_ = anchor_.set ? HalfDistanceToBox(next.x, next.y) : 0;
        *x = next.x;
        *y = next.y;
        return next.command;
    }
}

void CanvasPathSource::SetConverter(VertexSource* converter)
{
    standIn_ = StandIn::None;
    kind_ = Kind::Converter;
    converter_ = converter;
}

void CanvasPathSource::Rewind(int32_t part)
{
    standIn_ = StandIn::None;
    if (kind_ == Kind::Ellipse || kind_ == Kind::RoundedRect) {
        standIn_ = StandInForShape();
        coverIndex_ = 0;
        arcStep_ = 0;
        anchor_ = leftOut_ = readAhead_ = HeldVertex{};
    }
    switch (kind_) {
    case Kind::Ellipse:
        shapes_->ellipse.rewind(0);
        return;
    case Kind::RoundedRect:
        shapes_->roundedRect.rewind(0);
        return;
    case Kind::Converter:
        if (converter_)
            converter_->rewind(0);
        return;
    case Kind::Points:
        break;
    }
    if (part < 0 || part >= partCount_) {
        if (partCount_ == 0)
            remaining_ = part_ = pointIndex_ = 0;
        return;
    }
    int32_t index = 0;
    for (int32_t i = 0; i < part; ++i)
        index += CountOf(i);
    pointIndex_ = index;
    remaining_ = CountOf(part);
    part_ = part;
    partStarted_ = false;
}

unsigned CanvasPathSource::Vertex(double* x, double* y)
{
    unsigned command = PathCommand::kStop;
    if (standIn_ == StandIn::Nothing)
        return PathCommand::kStop;
    if (standIn_ == StandIn::Cover)
        return CoverVertex(x, y);
    if (standIn_ == StandIn::Arcs)
        return ArcVertex(x, y);
    if (standIn_ == StandIn::Thinned)
        return ThinnedVertex(x, y);
    switch (kind_) {
    case Kind::Ellipse:
        command = shapes_->ellipse.vertex(x, y);
        break;
    case Kind::RoundedRect:
        command = shapes_->roundedRect.vertex(x, y);
        break;
    case Kind::Converter:
        command = converter_ ? converter_->vertex(x, y) : PathCommand::kStop;
        break;
    case Kind::Points:
        for (;;) {
            while (remaining_ == 0) {
                if (part_ + 1 >= partCount_)
                    return PathCommand::kStop;
                ++part_;
                remaining_ = CountOf(part_);
                partStarted_ = false;
            }
            // Array points sit on pixel corners; the rasteriser samples pixel centres.
            const double px = double(points_[pointIndex_].x) + originX_ + 0.5;
            const double py = double(points_[pointIndex_].y) + originY_ + 0.5;
            ++pointIndex_;
            --remaining_;
            // A point that is not a number has no place: its part runs on from the points
            // around it (taking it as 0 would draw a stroke to the corner).
            if (std::isnan(px) || std::isnan(py))
                continue;
            *x = Bounded(px);
            *y = Bounded(py);
            command = partStarted_ ? PathCommand::kLineTo : PathCommand::kMoveTo;
            partStarted_ = true;
            return command;
        }
    }
    if (agg::is_vertex(command)) {
        *x = Bounded(*x + originX_);
        *y = Bounded(*y + originY_);
    }
    return command;
}

void OffsetStage::Rewind()
{
    if (source_)
        source_->rewind(0);
    run_.clear();
    outIndex_ = 0;
    runStarted_ = false;
    finished_ = false;
    first_ = true;
}

unsigned OffsetStage::Vertex(double* x, double* y)
{
    if (source_ == nullptr)
        return PathCommand::kStop;
    if (offset_ == 0)
        return source_->vertex(x, y);
    for (;;) {
        while (outIndex_ < run_.size()) {
            // An offset far beyond the surface would carry the run past the rasteriser's
            // fixed-point range: bounded as the source bounds its own points. A point the offset
            // made undefined (an undefined or infinite offset) is skipped as the source skips its
            // own.
            const PointF& p = run_[outIndex_++];
            if (std::isnan(p.x) || std::isnan(p.y))
                continue;
            *x = Bounded(p.x);
            *y = Bounded(p.y);
            const bool first = !runStarted_;
            runStarted_ = true;
            return first ? PathCommand::kMoveTo : PathCommand::kLineTo;
        }
        if (finished_) {
            run_.clear();
            outIndex_ = 0;
            return PathCommand::kStop;
        }
        run_.clear();
        outIndex_ = 0;
        runStarted_ = false;
        double vx = 0, vy = 0;
        if (first_) {
            first_ = false;
            unsigned command = source_->vertex(&vx, &vy);
            while (command != PathCommand::kStop && !agg::is_vertex(command))
                command = source_->vertex(&vx, &vy);
            if (command == PathCommand::kStop) {
                finished_ = true;
                continue;
            }
            run_.push_back(PointF{float(vx), float(vy)});
        } else {
            run_.push_back(carry_);
        }
        // Read the sub-path up to the vertex that starts the next one (or the stop).
        for (;;) {
            const unsigned command = source_->vertex(&vx, &vy);
            if (command == PathCommand::kLineTo) {
                run_.push_back(PointF{float(vx), float(vy)});
                continue;
            }
            if (command == PathCommand::kStop) {
                finished_ = true;
                break;
            }
            if (agg::is_vertex(command)) {
                carry_ = PointF{float(vx), float(vy)};
                break;
            }
            // End-of-polygon markers carry no vertex.
        }
        if (run_.size() >= 2) {
            const PointF* points = run_.data();
            int32_t count = int32_t(run_.size());
            OffsetPolyline(offset_, points, &count, 1);
            run_.assign(points, points + count);
        }
    }
}

bool PathExtent(VertexSource& source, bool alongY, double& from, double& to)
{
    bool any = false;
    double x = 0, y = 0, low = 0, high = 0;
    source.rewind(0);
    for (unsigned command; (command = source.vertex(&x, &y)) != PathCommand::kStop;) {
        if (!agg::is_vertex(command))
            continue;
        const double v = alongY ? y : x;
        low = any ? std::min(low, v) : v;
        high = any ? std::max(high, v) : v;
        any = true;
    }
    if (any) {
        from = low;
        to = high;
    }
    return any;
}

std::optional<LineCap> LineCapOfPen(int32_t penCap)
{
    switch (penCap) {
    case 0:
        return LineCap::Butt;
    case 1:
        return LineCap::Round;
    case 2:
        return LineCap::Square;
    default:
        return std::nullopt;
    }
}

std::optional<LineJoin> LineJoinOfPen(int32_t penJoin)
{
    switch (penJoin) {
    case 0:
        return LineJoin::Miter;
    case 1:
        return LineJoin::Round;
    case 2:
        return LineJoin::Bevel;
    default:
        return std::nullopt;
    }
}

}  // namespace Mirelon::Display
