#include "gis/map/label_anchors.h"

#include "gis/system/hit_test.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace Mirelon::Mapping {

namespace {

struct Vec {
    double x;
    double y;
};

struct Rect {
    double x1, y1, x2, y2;
};

// The parts of a shape as (first point, point count); a shape without part starts is one part.
std::vector<std::pair<int32_t, int32_t>> Parts(const ravel::shp_t& shape)
{
    std::vector<std::pair<int32_t, int32_t>> parts;
    const int32_t n = shape.num_parts();
    if (n <= 0) {
        parts.emplace_back(0, shape.num_points());
        return parts;
    }
    for (int32_t i = 0; i < n; ++i)
        parts.emplace_back(int32_t(shape.parts()[i]), shape.part_size(i));
    return parts;
}

// The index of the part with the most points, the first on ties.
size_t LargestPart(const std::vector<std::pair<int32_t, int32_t>>& parts)
{
    size_t best = 0;
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].second > parts[best].second)
            best = i;
    return best;
}

// Whether the point lies on an edge of the ring (within a hair of its size): such a point tells
// nothing of which side of the ring the rest of the part lies.
bool OnRing(const PointD& p, const ravel::unaligned_double_t* xy, int32_t count)
{
    double x1 = HUGE_VAL, y1 = HUGE_VAL, x2 = -HUGE_VAL, y2 = -HUGE_VAL;
    for (int32_t k = 0; k < count; ++k) {
        const double x = xy[2 * k], y = xy[2 * k + 1];
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        x1 = std::min(x1, x);
        x2 = std::max(x2, x);
        y1 = std::min(y1, y);
        y2 = std::max(y2, y);
    }
    if (x1 > x2)
        return false;
    const double hair = 1e-9 * std::max({x2 - x1, y2 - y1, std::fabs(x1), std::fabs(x2),
                                         std::fabs(y1), std::fabs(y2)});
    if (!(p.x >= x1 - hair && p.x <= x2 + hair && p.y >= y1 - hair && p.y <= y2 + hair))
        return false;
    for (int32_t k = 0; k + 1 < count; ++k) {
        const double ax = xy[2 * k], ay = xy[2 * k + 1], bx = xy[2 * k + 2], by = xy[2 * k + 3];
        const double dx = bx - ax, dy = by - ay, length2 = dx * dx + dy * dy;
        double t = length2 > 0 ? ((p.x - ax) * dx + (p.y - ay) * dy) / length2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        if (std::hypot(p.x - (ax + t * dx), p.y - (ay + t * dy)) <= hair)
            return true;
    }
    return false;
}

// Whether the part lies inside an odd number of the shape's other rings: a hole, or a hole's
// island's hole. Its first readable point that lies on no other ring decides (a pond's outline
// may start on the field's); the middles of its edges are tried after its points. When every
// point tried touches another ring, the first readable point decides as it stands.
bool IsHole(const ravel::shp_t& shape, const std::vector<std::pair<int32_t, int32_t>>& parts,
            size_t part)
{
    // Each point tried reads every ring once: a part drawn along another's outline must not make
    // the test read the shape thousands of times.
    constexpr int32_t kMaxTried = 16;
    const ravel::unaligned_double_t* xy = shape.points();
    const int32_t first = parts[part].first, count = parts[part].second;
    struct Answer {
        bool inside = false;   // in an odd number of other rings
        bool touches = false;  // on another ring's edge
    };
    auto probe = [&](const PointD& p) {
        Answer answer;
        for (size_t other = 0; other < parts.size(); ++other) {
            if (other == part || parts[other].second < 3)
                continue;
            ShapeGeometry ring;
            ring.generalType = ravel::shape_general_polygon;
            ring.xy = xy + 2 * ptrdiff_t(parts[other].first);
            ring.pointCount = parts[other].second;
            answer.inside ^= PointInPolygon(p, ring);
            answer.touches = answer.touches || OnRing(p, ring.xy, ring.pointCount);
        }
        return answer;
    };
    auto point = [&](int32_t i) { return PointD{xy[2 * (first + i)], xy[2 * (first + i) + 1]}; };
    auto readable = [](const PointD& p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    std::optional<bool> firstAnswer;
    int32_t tried = 0;
    // The answer of the point when it lies clear of every other ring.
    auto clear = [&](const PointD& p) -> std::optional<bool> {
        ++tried;
        const Answer answer = probe(p);
        if (!firstAnswer)
            firstAnswer = answer.inside;
        return answer.touches ? std::nullopt : std::optional<bool>(answer.inside);
    };
    for (int32_t i = 0; i < count && tried < kMaxTried; ++i)
        if (const PointD p = point(i); readable(p))
            if (const auto answer = clear(p))
                return *answer;
    for (int32_t i = 0; i + 1 < count && tried < kMaxTried; ++i) {
        const PointD a = point(i), b = point(i + 1);
        const PointD middle{(a.x + b.x) / 2, (a.y + b.y) / 2};
        if (readable(middle))
            if (const auto answer = clear(middle))
                return *answer;
    }
    return firstAnswer.value_or(false);
}

// The part whose ring leads a polygon anchor: the one with the most points (the first on ties)
// that is not a hole, since labels are sought on the first ring. Only the few largest parts are
// tested, each test reading every ring once; when they are all holes the largest part leads.
size_t LeadingPart(const ravel::shp_t& shape,
                   const std::vector<std::pair<int32_t, int32_t>>& parts)
{
    constexpr size_t kMaxTested = 8;
    std::vector<size_t> order(parts.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const size_t tested = std::min(order.size(), kMaxTested);
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(tested), order.end(),
                      [&](size_t a, size_t b) {
                          return parts[a].second != parts[b].second
                                     ? parts[a].second > parts[b].second
                                     : a < b;
                      });
    for (size_t k = 0; k < tested; ++k)
        if (parts[order[k]].second > 0 && !IsHole(shape, parts, order[k]))
            return order[k];
    return LargestPart(parts);
}

std::vector<Vec> ToDevice(const Display::DisplayTransformation& display, const ravel::shp_t& shape,
                          int32_t first, int32_t count)
{
    std::vector<Vec> out;
    const ravel::unaligned_double_t* xy = shape.points();
    out.reserve(size_t(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) {
        const PointD map{xy[2 * (first + i)], xy[2 * (first + i) + 1]};
        if (!std::isfinite(map.x) || !std::isfinite(map.y))
            continue;
        PointF device;
        display.MapToDevice(&map, 1, &device);
        // A far point of a turned or tilted view can overflow both terms of the turn: its device
        // position is not a number and cannot be clipped or rounded.
        if (!std::isfinite(device.x) || !std::isfinite(device.y))
            continue;
        out.push_back({device.x, device.y});
    }
    return out;
}

AnchorPoint ToInt(const Vec& v)
{
    return {int32_t(std::floor(v.x)), int32_t(std::floor(v.y))};
}

// Liang-Barsky: the parameters t0 <= t1 of the segment a-b inside the rectangle, or false.
bool ClipSegment(const Vec& a, const Vec& b, const Rect& r, double* t0, double* t1)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - r.x1, r.x2 - a.x, a.y - r.y1, r.y2 - a.y};
    double lo = 0, hi = 1;
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0)
                return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            lo = std::max(lo, t);
        else
            hi = std::min(hi, t);
    }
    if (lo > hi)
        return false;
    *t0 = lo;
    *t1 = hi;
    return true;
}

Vec At(const Vec& a, const Vec& b, double t)
{
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// The longest chain of visible pieces of the line. A piece continues the current run only when
// it starts where the previous one ended unclipped; one clipped at its start begins a new run.
std::vector<AnchorPoint> LongestRun(const std::vector<Vec>& line, const Rect& r)
{
    std::vector<AnchorPoint> best, run;
    int64_t bestLength = -1, runLength = 0;
    bool open = false;  // the run can take the next piece
    auto close = [&] {
        if (!run.empty() && runLength > bestLength) {
            best = run;
            bestLength = runLength;
        }
        run.clear();
        runLength = 0;
        open = false;
    };
    if (line.size() == 1) {
        if (line[0].x >= r.x1 && line[0].x <= r.x2 && line[0].y >= r.y1 && line[0].y <= r.y2)
            return {ToInt(line[0])};
        return {};
    }
    for (size_t k = 0; k + 1 < line.size(); ++k) {
        double t0 = 0, t1 = 0;
        if (!ClipSegment(line[k], line[k + 1], r, &t0, &t1)) {
            close();
            continue;
        }
        const AnchorPoint from = ToInt(t0 > 0 ? At(line[k], line[k + 1], t0) : line[k]);
        const AnchorPoint to = ToInt(t1 < 1 ? At(line[k], line[k + 1], t1) : line[k + 1]);
        if (!open || t0 > 0) {
            close();
            run.push_back(from);
        }
        runLength += SegmentLength(run.back(), to);
        run.push_back(to);
        open = t1 >= 1;
        if (!open)
            close();
    }
    close();
    return best;
}

// Sutherland-Hodgman against one side of the rectangle; `side` 0 left, 1 right, 2 top, 3 bottom.
// Where the ring runs outside, the result follows the side, so the rectangle's corners passed on
// the way appear once the other sides are clipped, whichever way the ring turns.
std::vector<Vec> ClipRingSide(const std::vector<Vec>& ring, const Rect& r, int side)
{
    auto inside = [&](const Vec& v) {
        switch (side) {
        case 0: return v.x >= r.x1;
        case 1: return v.x <= r.x2;
        case 2: return v.y >= r.y1;
        default: return v.y <= r.y2;
        }
    };
    auto cross = [&](const Vec& a, const Vec& b) {
        double t = 0;
        switch (side) {
        case 0: t = (r.x1 - a.x) / (b.x - a.x); break;
        case 1: t = (r.x2 - a.x) / (b.x - a.x); break;
        case 2: t = (r.y1 - a.y) / (b.y - a.y); break;
        default: t = (r.y2 - a.y) / (b.y - a.y); break;
        }
        Vec v = At(a, b, t);
        // Exactly on the side, whatever the rounding of the interpolation.
        if (side == 0) v.x = r.x1;
        if (side == 1) v.x = r.x2;
        if (side == 2) v.y = r.y1;
        if (side == 3) v.y = r.y2;
        return v;
    };
    std::vector<Vec> out;
    if (ring.empty())
        return out;
    Vec previous = ring.back();
    bool previousIn = inside(previous);
    for (const Vec& v : ring) {
        const bool in = inside(v);
        if (in != previousIn)
            out.push_back(cross(previous, v));
        if (in)
            out.push_back(v);
        previous = v;
        previousIn = in;
    }
    return out;
}

// Twice the signed area of a closed ring.
int64_t DoubleArea(const AnchorRing& ring)
{
    int64_t sum = 0;
    for (size_t i = 0; i + 1 < ring.size(); ++i)
        sum += int64_t(ring[i].x) * ring[i + 1].y - int64_t(ring[i + 1].x) * ring[i].y;
    return sum;
}

AnchorRing ClipRing(std::vector<Vec> ring, const Rect& r)
{
    for (int side = 0; side < 4 && !ring.empty(); ++side)
        ring = ClipRingSide(ring, r, side);
    AnchorRing out;
    for (const Vec& v : ring) {
        const AnchorPoint p = ToInt(v);
        if (out.empty() || !(out.back() == p))
            out.push_back(p);
    }
    if (out.size() > 1 && out.front() == out.back())
        out.pop_back();
    if (out.size() < 3)
        return {};
    out.push_back(out.front());
    // A ring that only runs along the rectangle's sides (outside, not enclosing it) has no area.
    if (DoubleArea(out) == 0)
        return {};
    return out;
}

}  // namespace

int64_t SegmentLength(const AnchorPoint& a, const AnchorPoint& b)
{
    const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
    const uint64_t squared = uint64_t(dx * dx) + uint64_t(dy * dy);
    uint64_t root = uint64_t(std::sqrt(double(squared)));
    // The double square root can be one off either way for large values.
    while (root * root > squared)
        --root;
    while ((root + 1) * (root + 1) <= squared)
        ++root;
    return int64_t(root);
}

std::shared_ptr<LabelAnchor> MakeAnchor(const Display::DisplayTransformation& display,
                                        const ravel::shp_t& shape)
{
    if (shape.num_points() <= 0 || shape.points() == nullptr)
        return nullptr;
    const Display::RectF device = display.deviceRect;
    if (device.IsEmpty())
        return nullptr;
    const Rect r{device.x1, device.y1, device.x2, device.y2};
    const int32_t general = shape.general_type();
    const auto parts = Parts(shape);

    if (general == ravel::shape_general_polyline) {
        const auto& part = parts[LargestPart(parts)];
        const std::vector<AnchorPoint> run =
            LongestRun(ToDevice(display, shape, part.first, part.second), r);
        if (run.empty())
            return nullptr;
        return std::make_shared<LineAnchor>(run);
    }
    if (general == ravel::shape_general_polygon) {
        const size_t largest = LeadingPart(shape, parts);
        std::vector<AnchorRing> rings;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].second <= 0)
                continue;
            AnchorRing ring = ClipRing(ToDevice(display, shape, parts[i].first, parts[i].second), r);
            if (ring.empty())
                continue;
            if (i == largest)
                rings.insert(rings.begin(), std::move(ring));
            else
                rings.push_back(std::move(ring));
        }
        if (rings.empty())
            return nullptr;
        return std::make_shared<PolygonAnchor>(std::move(rings));
    }
    const std::vector<Vec> first = ToDevice(display, shape, 0, 1);
    if (first.empty())
        return nullptr;
    const Vec p = first[0];
    if (!(p.x >= r.x1 && p.x < r.x2 && p.y >= r.y1 && p.y < r.y2))
        return nullptr;
    return std::make_shared<PointAnchor>(AnchorPoint{int32_t(p.x), int32_t(p.y)});
}

bool IsLineTooShort(const LabelAnchor& anchor, int32_t textWidth)
{
    if (anchor.Kind() != AnchorKind::Line)
        return false;
    const auto& points = static_cast<const LineAnchor&>(anchor).points;
    if (points.empty())
        return true;
    int64_t x1 = points[0].x, x2 = x1, y1 = points[0].y, y2 = y1;
    for (const AnchorPoint& p : points) {
        x1 = std::min<int64_t>(x1, p.x);
        x2 = std::max<int64_t>(x2, p.x);
        y1 = std::min<int64_t>(y1, p.y);
        y2 = std::max<int64_t>(y2, p.y);
    }
    if (x1 == x2 && y1 == y2)
        return true;
    return std::max(x2 - x1, y2 - y1) < int64_t(textWidth) * 10 / 14;
}

}  // namespace Mirelon::Mapping
