#include "gis/draw/stroke_reach.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Mirelon::Display {

namespace {

// The stroker draws pens no wider than this.
constexpr double kMaxStrokeWidth = 1.0e6;
// A round or bevel join so shallow that its arc or bevel would not show is made a single mitre
// point; at the coarsest arc accuracy the canvases use (1/512) that point lies within twice the
// half-width of its vertex.
constexpr double kShallowJoinReach = 2;
// The stroker drops a vertex this close to the one before it.
constexpr double kSameVertex = 1e-14;

// Distance from a join's vertex to the farthest point of its outline, in half-widths, for a turn
// whose direction changes by the angle with the cosine given.
double JoinReach(int32_t join, double turnCosine)
{
    const double halfTurnCosine = std::sqrt(std::max(0.0, (1 + turnCosine) / 2));
    const double mitre =
        halfTurnCosine > 0 ? 1 / halfTurnCosine : std::numeric_limits<double>::infinity();
    if (join == 1 || join == 2)  // round, bevel
        return std::clamp(mitre, 1.0, kShallowJoinReach);
    // A mitre, or a join value that keeps the stroker's previous join, which may be one. A
    // mitre beyond the limit is cut across at the limit, its corners at most a half-width aside.
    return mitre <= kStrokeMiterLimit ? std::max(mitre, 1.0)
                                      : std::hypot(kStrokeMiterLimit, 1.0);
}

// Distance from an end of a stroke to its cap's farthest corner, in half-widths.
double CapReach(int32_t cap)
{
    // Flat and round caps stay within a half-width; a square one (or a cap value that keeps the
    // stroker's previous cap, which may be square) reaches its corners.
    return cap == 0 || cap == 1 ? 1 : std::sqrt(2.0);
}

void IncludeAround(const PointF& p, double reach, RectF& rect)
{
    const double x = p.x, y = p.y;
    rect.Union(RectF(float(x - reach), float(y - reach), float(x + reach), float(y + reach)));
}

}  // namespace

void IncludeStroke(const Pen& pen, const PointF* points, int64_t count, RectF& rect)
{
    const double width = pen.width;
    const double half = width > 0 && std::isfinite(width) ? std::min(width, kMaxStrokeWidth) / 2 : 0;
    if (half == 0) {
        for (int64_t i = 0; i < count; ++i)
            IncludeAround(points[i], 0, rect);
        return;
    }
    const bool dashed = pen.style != kPenSolid || pen.dashes.size() >= 2;
    const double cap = CapReach(pen.cap);
    // A dash may end at or just before any vertex, its cap reaching past it.
    const double atVertex = dashed ? cap : 1;
    // Vertices the stroker keeps: none closer than kSameVertex to the one before.
    int64_t previous = -1;  // the last vertex kept
    int64_t last = -1;      // the vertex kept before that
    double inX = 0, inY = 0;  // unit direction of the segment into `previous`
    int64_t first = -1;
    double firstX = 0, firstY = 0;  // unit direction out of the first vertex
    for (int64_t i = 0; i < count; ++i) {
        if (previous >= 0) {
            const double dx = double(points[i].x) - points[previous].x;
            const double dy = double(points[i].y) - points[previous].y;
            const double length = std::hypot(dx, dy);
            if (!(length > kSameVertex))
                continue;
            const double ux = dx / length, uy = dy / length;
            if (last < 0) {
                firstX = ux;
                firstY = uy;
            } else {
                const double turn = JoinReach(pen.join, inX * ux + inY * uy);
                IncludeAround(points[previous], half * std::max(turn, atVertex), rect);
            }
            inX = ux;
            inY = uy;
            last = previous;
        } else {
            first = i;
        }
        previous = i;
    }
    if (first < 0)
        return;
    if (last < 0) {  // a single vertex: the stroker draws nothing there
        IncludeAround(points[first], half, rect);
        return;
    }
    // A ring ending on its first vertex is joined there when drawn as a polygon.
    const bool ring = points[previous].x == points[first].x && points[previous].y == points[first].y;
    const double closing = ring ? half * JoinReach(pen.join, inX * firstX + inY * firstY) : 0;
    IncludeAround(points[first], std::max(half * cap, closing), rect);
    IncludeAround(points[previous], std::max(half * cap, closing), rect);
}

}  // namespace Mirelon::Display
