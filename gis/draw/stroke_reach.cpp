#include "gis/draw/stroke_reach.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {

namespace {

// A round or bevel join so shallow that its arc or bevel would not show is made a single mitre
// point; at the coarsest arc accuracy the canvases use (1/512) that point lies within twice the
// half-width of its vertex.
constexpr double kShallowJoinReach = 2;
// The inner corner of a turn between segments shorter than the half-width is a mitre point up
// to this many half-widths from its vertex.
constexpr double kInnerMiterLimit = 1.01;
// The stroker drops a vertex this close to the one before it.
constexpr double kSameVertex = 1e-14;

struct Vec {
    double x = 0, y = 0;
};

// Grows rect by the point at + along * a + aside * b.
void IncludeAt(const PointF& at, Vec a, double along, Vec b, double aside, RectF& rect)
{
    const double x = at.x + a.x * along + b.x * aside;
    const double y = at.y + a.y * along + b.y * aside;
    rect.Union(RectF(float(x), float(y), float(x), float(y)));
}

// Grows rect by the farthest points of the join at vertex v between the segments of unit
// directions in and out, for a pen of half-width h.
void IncludeJoin(int32_t join, const PointF& v, Vec in, Vec out, double h, RectF& rect)
{
    const double turnCosine = in.x * out.x + in.y * out.y;
    const double halfTurnCosine = std::sqrt(std::max(0.0, (1 + turnCosine) / 2));
    const bool left = in.x * out.y - in.y * out.x > 0;  // turning towards +y of the device
    // The outer side's normals of the two segments; their sum points along the outer bisector.
    const double side = left ? 1 : -1;
    const Vec n1{in.y * side, -in.x * side}, n2{out.y * side, -out.x * side};
    Vec bisector{n1.x + n2.x, n1.y + n2.y};
    const double bisectorLength = std::hypot(bisector.x, bisector.y);
    const bool round = join == 1 || join == 2;  // round, bevel
    if (!(halfTurnCosine > 0) || !(bisectorLength > 0)) {
        // The line turns straight back: a mitre is cut at the limit beyond the vertex, along
        // the incoming direction, a half-width to either side.
        if (round)
            return;  // a half-circle or a flat end, within the half-width
        const Vec aside{-in.y, in.x};
        IncludeAt(v, in, kStrokeMiterLimit * h, aside, h, rect);
        IncludeAt(v, in, kStrokeMiterLimit * h, aside, -h, rect);
        return;
    }
    bisector = {bisector.x / bisectorLength, bisector.y / bisectorLength};
    const double mitre = h / halfTurnCosine;  // the mitre point's distance from the vertex
    IncludeAt(v, bisector, -std::min(mitre, kInnerMiterLimit * h), {}, 0, rect);
    if (round) {
        IncludeAt(v, bisector, std::min(mitre, kShallowJoinReach * h), {}, 0, rect);
        return;
    }
    // A mitre, or a join value that keeps the stroker's previous join, which may be one.
    const double limit = kStrokeMiterLimit * h;
    if (mitre <= limit) {
        IncludeAt(v, bisector, mitre, {}, 0, rect);
        return;
    }
    // Cut across at the limit: the outer edges run from the segments' corners (a half-width
    // aside) to the mitre point, and the cut takes them where they are at the limit.
    const Vec across{-bisector.y, bisector.x};
    const double cornerAlong = h * halfTurnCosine;
    const double cornerAside = h * std::sqrt(std::max(0.0, 1 - halfTurnCosine * halfTurnCosine));
    const double aside = cornerAside * (mitre - limit) / (mitre - cornerAlong);
    IncludeAt(v, bisector, limit, across, aside, rect);
    IncludeAt(v, bisector, limit, across, -aside, rect);
}

// Grows rect by the corners of a square cap at end e of a segment leaving it in direction
// outward, for a pen of half-width h (flat and round caps stay within the half-width).
void IncludeSquareCap(const PointF& e, Vec outward, double h, RectF& rect)
{
    const Vec aside{-outward.y, outward.x};
    IncludeAt(e, outward, h, aside, h, rect);
    IncludeAt(e, outward, h, aside, -h, rect);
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
    const double h = width > 0 && std::isfinite(width) ? std::min(width, kStrokeMaxWidth) / 2 : 0;
    // Every point with the half-width about it holds the sides of the stroke.
    for (int64_t i = 0; i < count; ++i)
        IncludeAround(points[i], h, rect);
    if (h == 0)
        return;
    // A cap value other than flat or round keeps the stroker's previous cap, which may be square.
    const bool square = pen.cap != 0 && pen.cap != 1;
    // A dash may end at or just before any vertex, its cap reaching past it.
    const bool dashed = pen.style != kPenSolid || pen.dashes.size() >= 2;
    // The vertices the stroker keeps: none closer than kSameVertex to the one before.
    int64_t previous = -1;  // the last vertex kept
    bool turned = false;    // a segment ends at `previous`
    Vec in;                 // unit direction of the segment into `previous`
    for (int64_t i = 0; i < count; ++i) {
        if (previous < 0) {
            previous = i;
            continue;
        }
        const double dx = double(points[i].x) - points[previous].x;
        const double dy = double(points[i].y) - points[previous].y;
        const double length = std::hypot(dx, dy);
        if (!(length > kSameVertex))
            continue;
        const Vec out{dx / length, dy / length};
        const Vec back{-out.x, -out.y};
        if (!turned) {
            if (square)
                IncludeSquareCap(points[previous], back, h, rect);
        } else {
            IncludeJoin(pen.join, points[previous], in, out, h, rect);
            if (square && dashed) {
                IncludeSquareCap(points[previous], in, h, rect);
                IncludeSquareCap(points[previous], back, h, rect);
            }
        }
        in = out;
        turned = true;
        previous = i;
    }
    if (turned && square)
        IncludeSquareCap(points[previous], in, h, rect);
}

}  // namespace Mirelon::Display
