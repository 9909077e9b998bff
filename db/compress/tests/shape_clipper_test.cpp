#include "db/compress/shape_clipper.h"
#include "db/compress/tests/grid_point_reader.h"
#include "db/compress/tests/shape_test_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;
using testing::parts_of;
using testing::test_part_t;

// Window [0, 10] x [0, 10]; the reader's grid is step 1 at the origin, so map units are grid
// units and the grid tolerance is the tolerance.
struct clip_result_t {
    bool clipped = false;
    std::int32_t type = -1;
    std::vector<test_part_t> parts;
};

ravel::bbox_t window_0_10() {
    ravel::bbox_t window;
    window.xmin = 0;
    window.xmax = 10;
    window.ymin = 0;
    window.ymax = 10;
    return window;
}

clip_result_t clip(const ravel::shp_t& shape, double tolerance = 0) {
    HuffShapeReader reader;
    reader.open_shape(shape, 1, 0, 0);
    const ravel::bbox_t window = window_0_10();
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    clip_result_t r;
    r.clipped = clipper.clip(reader, window, tolerance, out);
    r.type = out.type();
    r.parts = parts_of(out);
    return r;
}

TEST(ShapeClipper, RegionCodes) {
    const grid_window_t w{0, 10, 0, 10};
    EXPECT_EQ(region_code(w, {0, 10}), 0);  // on an edge: inside
    EXPECT_EQ(region_code(w, {-1, 5}), 1);
    EXPECT_EQ(region_code(w, {11, 5}), 2);
    EXPECT_EQ(region_code(w, {5, -1}), 4);
    EXPECT_EQ(region_code(w, {5, 11}), 8);
    EXPECT_EQ(region_code(w, {-1, -1}), 5);
    EXPECT_EQ(region_code(w, {11, 11}), 10);
}

struct line_case_t {
    const char* name;
    std::int32_t type;
    std::vector<test_part_t> input;
    double tolerance;
    std::int32_t out_type;
    std::vector<test_part_t> expected;
};

template <std::size_t N>
void check_cases(const line_case_t (&cases)[N]) {
    for (const line_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const clip_result_t r = clip(make_test_shape(c.type, c.input), c.tolerance);
        EXPECT_TRUE(r.clipped);
        EXPECT_EQ(r.type, c.out_type);
        EXPECT_EQ(r.parts, c.expected);
    }
}

TEST(ShapeClipper, PointsAndLines) {
    const line_case_t cases[] = {
        {"line inside loses points within tolerance", 3, {{{1, 1}, {5, 5}, {6, 5}, {9, 9}}}, 2, 3,
         {{{1, 1}, {5, 5}, {9, 9}}}},
        {"line crossing through", 3, {{{-5, 5}, {15, 5}}}, 0, 3, {{{0, 5}, {10, 5}}}},
        {"line crossing twice gives two parts", 3, {{{-5, 2}, {5, 2}, {5, 15}, {8, 15}, {8, 5}}}, 0, 3,
         {{{0, 2}, {5, 2}, {5, 10}}, {{8, 10}, {8, 5}}}},
        // The reader truncates -2 + 0.5 toward zero: grid points (-1, 6) and (6, -1).
        {"line cutting a corner", 3, {{{-2, 6}, {6, -2}}}, 0, 3, {{{0, 5}, {5, 0}}}},
        {"line missing the window past a corner", 3, {{{-2, 27}, {27, -2}}}, 0, 0, {}},
        {"line touching in one point", 3, {{{-5, 5}, {0, 5}, {-5, 8}}}, 0, 0, {}},
        {"line within tolerance of its first point", 3, {{{1, 1}, {2, 1}, {1, 2}}}, 3, 0, {}},
        {"line loses a point exactly the tolerance from its predecessor", 3, {{{1, 1}, {3, 3}, {8, 8}}}, 2, 3,
         {{{1, 1}, {8, 8}}}},
        {"one-point part before a line", 3, {{{5, 5}}, {{-5, 5}, {15, 5}}}, 0, 3, {{{0, 5}, {10, 5}}}},
        {"empty parts between the parts of a line", 3, {{}, {{-5, 5}, {15, 5}}, {}, {}, {{1, 1}, {2, 2}}, {}}, 0, 3,
         {{{0, 5}, {10, 5}}, {{1, 1}, {2, 2}}}},
        {"line type with Z goes to the line clipper", 13, {{{-5, 5}, {15, 5}}}, 0, 3, {{{0, 5}, {10, 5}}}},
        {"multipoint loses points on the edge", 8, {{{0, 5}, {5, 5}, {10, 3}, {5, 10}, {3, 3}, {20, 20}}}, 0, 8,
         {{{5, 5}, {3, 3}}}},
        {"point outside", 1, {{{11, 5}}}, 0, 0, {}},
        {"point inside", 1, {{{4, 5}}}, 0, 8, {{{4, 5}}}},
    };
    check_cases(cases);
}

TEST(ShapeClipper, TypesWithoutClipperGiveNoResult) {
    HuffShapeReader reader;
    const ravel::shp_t patch = make_test_shape(31, {});
    reader.open_shape(patch, 1, 0, 0);
    shape_window_clipper_t clipper;
    ravel::shp_t out = make_test_shape(1, {{{1, 1}}});
    EXPECT_FALSE(clipper.clip(reader, ravel::bbox_t{}, 0, out));
    EXPECT_EQ(out.type(), 1);  // left alone
}

TEST(ShapeClipper, Polygons) {
    const double inf = std::numeric_limits<double>::infinity();
    const line_case_t cases[] = {
        {"inside, unchanged", 5, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}, 0, 5,
         {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
        {"inside with Z and M goes to the polygon clipper", 15, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}, 0, 5,
         {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
        {"enclosing the window, clockwise", 5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"enclosing the window, counter-clockwise", 5, {{{-5, -5}, {15, -5}, {15, 15}, {-5, 15}, {-5, -5}}}, 0, 5,
         {{{0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}}},
        // (2, 2) to (2, 3) is within the tolerance: the ring is left as (5, 5), (2, 2), (5, 5).
        {"vertex exactly the tolerance from its predecessor", 5,
         {{{2, 2}, {2, 8}, {8, 8}, {8, 4}, {8, 2}, {2, 2}}}, 2, 5, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
        // All on the window's edges, through its corners: inside, not around it.
        {"ring along the window's edges, unchanged", 5, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}}, 0, 5,
         {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}}},
        {"thin triangle collapsing under the tolerance inside", 5, {{{5, 5}, {2, 2}, {2, 3}, {5, 5}}}, 0, 0, {}},
        {"thin triangle collapsing under the tolerance beside a square", 5,
         {{{2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}}, {{8, 8}, {6, 6}, {6, 7}, {8, 8}}}, 0, 5,
         {{{2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}}}},
        // Two squares meeting in the vertex (5, 5), the second crossing the right edge.
        {"ring touching itself in a vertex", 5,
         {{{2, 2}, {2, 5}, {5, 5}, {5, 8}, {15, 8}, {15, 5}, {5, 5}, {5, 2}, {2, 2}}}, 0, 5,
         {{{10, 5}, {5, 5}, {5, 2}, {2, 2}, {2, 5}, {5, 5}, {5, 8}, {10, 8}, {10, 5}}}},
        {"empty rings beside a ring crossing an edge", 5,
         {{}, {{5, 2}, {5, 8}, {15, 8}, {15, 2}, {5, 2}}, {}}, 0, 5, {{{10, 2}, {5, 2}, {5, 8}, {10, 8}, {10, 2}}}},
        {"outside, not enclosing", 5, {{{20, 20}, {20, 30}, {30, 30}, {30, 20}, {20, 20}}}, 0, 0, {}},
        // The first edge runs from one step above the top-right corner's height down past it, far
        // to the left of the window: it does not cross the ray from the corner.
        {"outside, an edge passing the top-right corner's height far to its left", 5,
         {{{12, 11}, {-100, 9}, {-100, 50}, {12, 50}, {12, 11}}}, 0, 0, {}},
        {"square crossing one edge", 5, {{{5, 2}, {5, 8}, {15, 8}, {15, 2}, {5, 2}}}, 0, 5,
         {{{10, 2}, {5, 2}, {5, 8}, {10, 8}, {10, 2}}}},
        // Out one step below the top-left corner, in again one step right of it: the boundary
        // walk passes the corner.
        {"square over the top-left corner, one step each way", 5,
         {{{-5, 9}, {-5, 15}, {1, 15}, {1, 9}, {-5, 9}}}, 0, 5, {{{1, 10}, {1, 9}, {0, 9}, {0, 10}, {1, 10}}}},
        {"square over a corner", 5, {{{5, 5}, {5, 15}, {15, 15}, {15, 5}, {5, 5}}}, 0, 5,
         {{{10, 5}, {5, 5}, {5, 10}, {10, 10}, {10, 5}}}},
        // A U open at the top, crossing the top edge four times: one ring.
        {"concave ring crossing four times, one ring", 5,
         {{{2, 2}, {2, 15}, {4, 15}, {4, 5}, {6, 5}, {6, 15}, {8, 15}, {8, 2}, {2, 2}}}, 0, 5,
         {{{4, 10}, {4, 5}, {6, 5}, {6, 10}, {8, 10}, {8, 2}, {2, 2}, {2, 10}, {4, 10}}}},
        // Two legs hanging into the window from above: two rings.
        {"concave ring crossing four times, two rings", 5,
         {{{2, 15}, {8, 15}, {8, 5}, {6, 5}, {6, 12}, {4, 12}, {4, 5}, {2, 5}, {2, 15}}}, 0, 5,
         {{{8, 10}, {8, 5}, {6, 5}, {6, 10}, {8, 10}}, {{4, 10}, {4, 5}, {2, 5}, {2, 10}, {4, 10}}}},
        {"window in a hole of a polygon around it", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{-2, -2}, {12, -2}, {12, 12}, {-2, 12}, {-2, -2}}}, 0, 0,
         {}},
        {"polygon around the window with a hole inside the window", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}, 0, 5,
         {{{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}, {{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"polygon around the window with a hole crossing it", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{5, 2}, {15, 2}, {15, 8}, {5, 8}, {5, 2}}}, 0, 5,
         {{{10, 8}, {5, 8}, {5, 2}, {10, 2}, {10, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 8}}}},
        // Rings around the window that touch it without crossing it still cover it.
        {"around the window, touching its top edge in one vertex", 5,
         {{{-5, -5}, {-5, 15}, {4, 15}, {5, 10}, {6, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // Grid points (-100, -100), (-100, 120), (120, -100): the long side is x + y = 20.
        {"around the window, through its top-right corner", 5,
         {{{-100.5, -100.5}, {-100.5, 120}, {120, -100.5}, {-100.5, -100.5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // The right side passes y = 10 at x = 10.5, half a grid step right of the corner.
        {"around the window, passing its top-right corner within a step", 5,
         {{{-10, -10}, {-10, 20}, {10, 20}, {11, 0}, {11, -10}, {-10, -10}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // Infinite coordinates go to the ends of the 64-bit grid.
        {"triangle with infinite corners", 5,
         {{{-inf, -inf}, {inf, inf}, {inf, -inf}, {-inf, -inf}}}, 0, 5,
         {{{0, 0}, {10, 10}, {10, 0}, {0, 0}}}},
        // A band across the window with a hole inside it.
        {"band with a hole", 5,
         {{{-5, 2}, {-5, 8}, {15, 8}, {15, 2}, {-5, 2}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}, 0, 5,
         {{{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}, {{0, 8}, {10, 8}, {10, 2}, {0, 2}, {0, 8}}}},
    };
    check_cases(cases);
}

TEST(ShapeClipper, LargeCoordinatesDoNotOverflow) {
    // Grid coordinates near 2^62: the crossing products need more than 64 bits.
    const double big = 4.0e18;
    const clip_result_t r = clip(make_test_shape(3, {{{-big, -big}, {big, big}}}));
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.parts, (std::vector<test_part_t>{{{0, 0}, {10, 10}}}));
}

// A line across nearly the whole grid entering a window near its far corner: both differences
// of an edge crossing exceed 2^63.5, so their product needs 129 bits. It overflowed 128 and the
// line entered the window anywhere.
TEST(ShapeClipper, CrossingsWhoseProductsNeedMoreThan128BitsStayOnTheLine) {
    HuffShapeReader reader;
    reader.open_shape(make_test_shape(3, {{{9.2e18, 9.2e18}, {-9.2e18, -9.2e18}}}), 1, 0, 0);
    ravel::bbox_t window;
    window.xmin = -9.22e18;
    window.xmax = -9.1e18;
    window.ymin = -9.22e18;
    window.ymax = -9.1e18;
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    ASSERT_TRUE(clipper.clip(reader, window, 0, out));
    EXPECT_EQ(out.type(), 3);
    EXPECT_EQ(parts_of(out), (std::vector<test_part_t>{{{-9.1e18, -9.1e18}, {-9.2e18, -9.2e18}}}));
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// Brute-force oracles on random shapes. Coordinates are whole, non-negative grid units (reader
// step 1 at the origin; the reader's rounding toward zero would move negative ones), so the only
// rounding is the clipper's truncated edge crossings, less than a unit.

struct lcg_t {
    std::uint64_t state;
    std::int64_t below(std::int64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(n));
    }
    double unit() { return static_cast<double>(below(1 << 30)) / static_cast<double>(1 << 30); }
};

using xy_t = std::pair<double, double>;

bool inside_even_odd(const std::vector<test_part_t>& rings, xy_t s) {
    bool in = false;
    for (const test_part_t& ring : rings)
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            const xy_t a = ring[i], b = ring[i + 1];
            if ((a.second > s.second) != (b.second > s.second) &&
                s.first < a.first + (b.first - a.first) * (s.second - a.second) / (b.second - a.second))
                in = !in;
        }
    return in;
}

double distance_to_segment(xy_t s, xy_t a, xy_t b) {
    const double dx = b.first - a.first, dy = b.second - a.second;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((s.first - a.first) * dx + (s.second - a.second) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(s.first - (a.first + t * dx), s.second - (a.second + t * dy));
}

double distance_to_rings(const std::vector<test_part_t>& rings, xy_t s) {
    double d = std::numeric_limits<double>::infinity();
    for (const test_part_t& ring : rings)
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) d = std::min(d, distance_to_segment(s, ring[i], ring[i + 1]));
    return d;
}

struct window_t {
    double xmin, xmax, ymin, ymax;
};

clip_result_t clip_to(const ravel::shp_t& shape, const window_t& w) {
    HuffShapeReader reader;
    reader.open_shape(shape, 1, 0, 0);
    ravel::bbox_t window;
    window.xmin = w.xmin;
    window.xmax = w.xmax;
    window.ymin = w.ymin;
    window.ymax = w.ymax;
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    clip_result_t r;
    r.clipped = clipper.clip(reader, window, 0, out);
    r.type = out.type();
    r.parts = parts_of(out);
    return r;
}

// The case in one line, for the message of a failed round.
std::string describe(const std::vector<test_part_t>& input, const clip_result_t& r, const window_t& w) {
    std::string t = "window " + std::to_string(w.xmin) + " " + std::to_string(w.xmax) + " " + std::to_string(w.ymin) +
                    " " + std::to_string(w.ymax);
    auto parts = [&t](const char* name, const std::vector<test_part_t>& ps) {
        for (const test_part_t& part : ps) {
            t += std::string("; ") + name;
            for (const xy_t& q : part) t += " (" + std::to_string(q.first) + ", " + std::to_string(q.second) + ")";
        }
    };
    parts("in", input);
    parts("out", r.parts);
    return t;
}

// A star-shaped ring around (cx, cy) with radii in [r0, r1], whole coordinates, closed;
// clockwise (y up) unless `ccw`.
test_part_t star_ring(lcg_t& rng, double cx, double cy, double r0, double r1, int n, bool ccw) {
    test_part_t ring;
    for (int k = 0; k < n; ++k) {
        const double a = (ccw ? 1 : -1) * 2 * 3.14159265358979 * (k + 0.8 * rng.unit()) / n;
        const double r = r0 + (r1 - r0) * rng.unit();
        ring.emplace_back(std::round(cx + r * std::cos(a)), std::round(cy + r * std::sin(a)));
    }
    ring.push_back(ring.front());
    return ring;
}

// Every sample point of the window clear of the polygon's and the window's edges is inside the
// clipped polygon exactly when it is inside the polygon; every output ring is closed and lies in
// the window.
void check_polygon_against_oracle(const std::vector<test_part_t>& rings, const window_t& w, lcg_t& rng) {
    const clip_result_t r = clip_to(make_test_shape(5, rings), w);
    ASSERT_TRUE(r.clipped);
    ASSERT_TRUE(r.type == 5 || r.type == 0) << r.type;
    for (const test_part_t& ring : r.parts) {
        ASSERT_GE(ring.size(), 4u);
        EXPECT_EQ(ring.front(), ring.back());
        for (const xy_t& p : ring) {
            EXPECT_TRUE(p.first >= w.xmin && p.first <= w.xmax && p.second >= w.ymin && p.second <= w.ymax)
                << p.first << " " << p.second;
        }
    }
    int checked = 0;
    for (int k = 0; k < 400; ++k) {
        const xy_t s{w.xmin + (w.xmax - w.xmin) * rng.unit(), w.ymin + (w.ymax - w.ymin) * rng.unit()};
        if (distance_to_rings(rings, s) < 2 || s.first - w.xmin < 2 || w.xmax - s.first < 2 ||
            s.second - w.ymin < 2 || w.ymax - s.second < 2)
            continue;
        ++checked;
        EXPECT_EQ(inside_even_odd(r.parts, s), inside_even_odd(rings, s)) << "sample " << s.first << " " << s.second;
    }
    EXPECT_GT(checked, 0);
    if (::testing::Test::HasFailure()) ADD_FAILURE() << describe(rings, r, w);
}

// Whether segments a-b and c-d share a point (whole coordinates, exact).
bool segments_meet(xy_t a, xy_t b, xy_t c, xy_t d) {
    auto orient = [](xy_t p, xy_t q, xy_t r) {
        const double v = (q.first - p.first) * (r.second - p.second) - (q.second - p.second) * (r.first - p.first);
        return v > 0 ? 1 : v < 0 ? -1 : 0;
    };
    auto on = [](xy_t p, xy_t q, xy_t r) {
        return std::min(p.first, q.first) <= r.first && r.first <= std::max(p.first, q.first) &&
               std::min(p.second, q.second) <= r.second && r.second <= std::max(p.second, q.second);
    };
    const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    if (o1 != o2 && o3 != o4 && o1 * o2 <= 0 && o3 * o4 <= 0 && (o1 != 0 || o2 != 0)) return true;
    return (o1 == 0 && on(a, b, c)) || (o2 == 0 && on(a, b, d)) || (o3 == 0 && on(c, d, a)) ||
           (o4 == 0 && on(c, d, b));
}

// True when no two edges of the rings meet but neighbours of one ring at their shared vertex.
bool rings_are_simple(const std::vector<test_part_t>& rings) {
    std::vector<std::pair<xy_t, xy_t>> edges;
    std::vector<std::pair<std::size_t, std::size_t>> where;
    for (std::size_t r = 0; r < rings.size(); ++r)
        for (std::size_t i = 0; i + 1 < rings[r].size(); ++i) {
            if (rings[r][i] == rings[r][i + 1]) return false;
            edges.emplace_back(rings[r][i], rings[r][i + 1]);
            where.emplace_back(r, i);
        }
    for (std::size_t i = 0; i < edges.size(); ++i)
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
            const bool same_ring = where[i].first == where[j].first;
            const std::size_t n = rings[where[i].first].size() - 1;
            const bool neighbours = same_ring && (where[j].second == where[i].second + 1 ||
                                                  (where[i].second == 0 && where[j].second == n - 1));
            if (neighbours) continue;
            if (segments_meet(edges[i].first, edges[i].second, edges[j].first, edges[j].second)) return false;
        }
    return true;
}

// Simple rings, each hole (counter-clockwise) inside the outer ring before it.
bool is_valid_polygon(const std::vector<test_part_t>& rings) {
    if (!rings_are_simple(rings)) return false;
    for (std::size_t k = 0; k < rings.size(); ++k) {
        double area2 = 0;
        for (std::size_t i = 0; i + 1 < rings[k].size(); ++i)
            area2 += rings[k][i].first * rings[k][i + 1].second - rings[k][i + 1].first * rings[k][i].second;
        if (area2 > 0 && (k == 0 || !inside_even_odd({rings[k - 1]}, rings[k][0]))) return false;
    }
    return true;
}

window_t random_window(lcg_t& rng) {
    const double x0 = static_cast<double>(rng.below(600)), y0 = static_cast<double>(rng.below(600));
    return {x0, x0 + 20 + static_cast<double>(rng.below(400)), y0, y0 + 20 + static_cast<double>(rng.below(400))};
}

TEST(ShapeClipperOracle, PolygonsWithHolesAnswerLikeTheEvenOddRule) {
    lcg_t rng{12345};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::vector<test_part_t> rings;
        const int islands = 1 + static_cast<int>(rng.below(3));
        for (int i = 0; i < islands; ++i) {
            const double cx = static_cast<double>(220 + 200 * i), cy = static_cast<double>(100 + rng.below(400));
            rings.push_back(star_ring(rng, cx, cy, 60, 95, 3 + static_cast<int>(rng.below(20)), false));
            if (rng.below(2) == 0)
                rings.push_back(star_ring(rng, cx, cy, 10, 50, 3 + static_cast<int>(rng.below(10)), true));
        }
        const window_t w = random_window(rng);
        if (!is_valid_polygon(rings)) continue;  // a hole poking out of a thin outer ring
        check_polygon_against_oracle(rings, w, rng);
        if (HasFailure()) return;
    }
}


// Vertices moved onto the window's edge lines or corners now and then, so rings touch the window
// in vertices, run along its edges and pass through its corners.
void snap_to_window(std::vector<test_part_t>& rings, const window_t& w, lcg_t& rng) {
    auto snap = [&rng](double& v, double lo, double hi) {
        if (rng.below(3) != 0) return;
        if (std::abs(v - lo) < 40) v = lo;
        else if (std::abs(v - hi) < 40) v = hi;
    };
    for (test_part_t& ring : rings) {
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            snap(ring[i].first, w.xmin, w.xmax);
            snap(ring[i].second, w.ymin, w.ymax);
        }
        ring.back() = ring.front();
    }
}

TEST(ShapeClipperOracle, PolygonsTouchingTheWindowAnswerLikeTheEvenOddRule) {
    lcg_t rng{4242};
    int rounds = 0;
    for (int attempt = 0; attempt < 4000 && rounds < 300; ++attempt) {
        SCOPED_TRACE(attempt);
        const window_t w = random_window(rng);
        std::vector<test_part_t> rings;
        const double cx = w.xmin + static_cast<double>(rng.below(static_cast<std::int64_t>(w.xmax - w.xmin) + 1));
        const double cy = w.ymin + static_cast<double>(rng.below(static_cast<std::int64_t>(w.ymax - w.ymin) + 1));
        rings.push_back(star_ring(rng, cx + 200, cy + 200, 60, 150, 3 + static_cast<int>(rng.below(16)), false));
        if (rng.below(2) == 0) rings.push_back(star_ring(rng, cx + 200, cy + 200, 10, 55, 3 + static_cast<int>(rng.below(8)), true));
        window_t shifted{w.xmin + 200, w.xmax + 200, w.ymin + 200, w.ymax + 200};
        snap_to_window(rings, shifted, rng);
        if (!is_valid_polygon(rings)) continue;
        ++rounds;
        check_polygon_against_oracle(rings, shifted, rng);
        if (HasFailure()) return;
    }
    EXPECT_EQ(rounds, 300);
}

// Self-touching polygons: a hole meeting its outer ring in a vertex, and a ring pinched to one
// vertex, under windows cutting through, around and along the touching points.
TEST(ShapeClipperOracle, SelfTouchingPolygonsAnswerLikeTheEvenOddRule) {
    const std::vector<std::vector<test_part_t>> polygons = {
        {{{100, 100}, {100, 300}, {300, 300}, {300, 100}, {100, 100}}, {{200, 150}, {300, 200}, {200, 250}, {200, 150}}},
        {{{100, 100}, {100, 200}, {200, 200}, {200, 300}, {300, 300}, {300, 200}, {200, 200}, {200, 100}, {100, 100}}},
        {{{100, 100}, {100, 300}, {300, 300}, {300, 100}, {100, 100}},
         {{150, 150}, {200, 150}, {200, 200}, {150, 200}, {150, 150}},
         {{200, 200}, {250, 200}, {250, 250}, {200, 250}, {200, 200}}},
    };
    const window_t windows[] = {{150, 350, 120, 280}, {200, 300, 150, 250}, {50, 200, 50, 200}, {180, 220, 180, 220},
                                {200, 200, 50, 350}, {120, 280, 200, 260}, {0, 400, 0, 400}, {210, 260, 160, 240}};
    lcg_t rng{31};
    for (std::size_t p = 0; p < polygons.size(); ++p)
        for (const window_t& w : windows) {
            SCOPED_TRACE(::testing::Message() << "polygon " << p << " window " << w.xmin << " " << w.ymin);
            if (w.xmax - w.xmin < 5) {
                // A window without width: whatever comes back lies in it.
                const clip_result_t r = clip_to(make_test_shape(5, polygons[p]), w);
                for (const test_part_t& ring : r.parts)
                    for (const xy_t& q : ring) EXPECT_EQ(q.first, w.xmin);
                continue;
            }
            check_polygon_against_oracle(polygons[p], w, rng);
        }
}

// Every output piece lies in the window along the line; every stretch of the line clear of the
// window's edges is covered by an output piece.
TEST(ShapeClipperOracle, LinesKeepExactlyTheirStretchesInTheWindow) {
    lcg_t rng{777};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<test_part_t> line(1 + static_cast<std::size_t>(rng.below(3)));
        for (test_part_t& part : line) {
            const int n = 2 + static_cast<int>(rng.below(12));
            for (int k = 0; k < n; ++k)
                part.emplace_back(static_cast<double>(rng.below(800)), static_cast<double>(rng.below(800)));
        }
        const window_t w = random_window(rng);
        const clip_result_t r = clip_to(make_test_shape(3, line), w);
        ASSERT_TRUE(r.clipped);
        ASSERT_TRUE(r.type == 3 || r.type == 0) << r.type;
        for (const test_part_t& piece : r.parts) {
            ASSERT_GE(piece.size(), 2u);
            for (std::size_t i = 0; i < piece.size(); ++i) {
                const xy_t p = piece[i];
                EXPECT_TRUE(p.first >= w.xmin && p.first <= w.xmax && p.second >= w.ymin && p.second <= w.ymax);
                EXPECT_LT(distance_to_rings(line, p), 1.5) << p.first << " " << p.second;
                if (i > 0) {
                    const xy_t m{(p.first + piece[i - 1].first) / 2, (p.second + piece[i - 1].second) / 2};
                    EXPECT_LT(distance_to_rings(line, m), 1.5) << m.first << " " << m.second;
                }
            }
        }
        for (const test_part_t& part : line)
            for (std::size_t i = 0; i + 1 < part.size(); ++i)
                for (int k = 0; k <= 16; ++k) {
                    const double t = k / 16.0;
                    const xy_t s{part[i].first + t * (part[i + 1].first - part[i].first),
                                 part[i].second + t * (part[i + 1].second - part[i].second)};
                    if (s.first - w.xmin < 2 || w.xmax - s.first < 2 || s.second - w.ymin < 2 || w.ymax - s.second < 2)
                        continue;
                    EXPECT_LT(distance_to_rings(r.parts, s), 1.5) << "uncovered " << s.first << " " << s.second;
                }
        if (HasFailure()) {
            ADD_FAILURE() << describe(line, r, w);
            return;
        }
    }
}

// Points strictly inside stay, in order; points on an edge or outside go.
TEST(ShapeClipperOracle, PointsKeepExactlyThoseStrictlyInside) {
    lcg_t rng{99};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const window_t w{static_cast<double>(rng.below(20)), static_cast<double>(20 + rng.below(20)),
                         static_cast<double>(rng.below(20)), static_cast<double>(20 + rng.below(20))};
        test_part_t points, expected;
        const int n = 1 + static_cast<int>(rng.below(30));
        for (int k = 0; k < n; ++k) {
            const xy_t p{static_cast<double>(rng.below(50) - 5), static_cast<double>(rng.below(50) - 5)};
            points.push_back(p);
            if (p.first > w.xmin && p.first < w.xmax && p.second > w.ymin && p.second < w.ymax) expected.push_back(p);
        }
        const clip_result_t r = clip_to(make_test_shape(8, {points}), w);
        ASSERT_TRUE(r.clipped);
        if (expected.empty()) {
            EXPECT_EQ(r.type, 0);
            EXPECT_TRUE(r.parts.empty());
        } else {
            EXPECT_EQ(r.type, 8);
            EXPECT_EQ(r.parts, std::vector<test_part_t>{expected});
        }
    }
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// One clipper cuts value after value into one output shape (the field reader keeps both):
// nothing of a value's parts, open output part, enclosing rings or result reaches the next one.
TEST(ShapeClipper, ReusedClipperCutsEachValueAsAFreshOne) {
    const std::vector<std::pair<std::int32_t, std::vector<test_part_t>>> values = {
        {3, {{{-5, 5}, {15, 5}}, {{1, 1}, {2, 2}, {-5, 2}}}},
        {5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}},
        {5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}},
        {5, {{{5, 2}, {5, 8}, {15, 8}, {15, 2}, {5, 2}}}},
        {3, {{{-5, 5}, {5, 5}, {5, 15}}}},
        {8, {{{5, 5}, {3, 3}}}},
        {3, {{{20, 20}, {30, 30}}}},
    };
    const ravel::bbox_t window = window_0_10();
    shape_window_clipper_t reused;
    ravel::shp_t out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        SCOPED_TRACE(k);
        const ravel::shp_t shape = make_test_shape(values[k].first, values[k].second);
        const clip_result_t fresh = clip(shape);
        HuffShapeReader reader;
        reader.open_shape(shape, 1, 0, 0);
        ASSERT_TRUE(reused.clip(reader, window, 0, out));
        EXPECT_EQ(out.type(), fresh.type);
        EXPECT_EQ(parts_of(out), fresh.parts);
    }
}

// A reader whose point stream ends before its part sizes say, as a damaged coded value's cursor
// does: its parts claim 100 points each.
TEST(ShapeClipper, PointStreamEndingBeforeItsPartsEndsThePart) {
    struct case_t {
        const char* name;
        std::int32_t type;
        std::vector<grid_point_t> points;
        std::int32_t out_type;
        std::vector<test_part_t> expected;
    };
    const case_t cases[] = {
        {"line", 3, {{-5, 5}, {15, 5}}, 3, {{{0, 5}, {10, 5}}}},
        {"polygon, closed again", 5, {{5, 2}, {5, 8}, {15, 8}, {15, 2}}, 5,
         {{{10, 2}, {5, 2}, {5, 8}, {10, 8}, {10, 2}}}},
    };
    const ravel::bbox_t window = window_0_10();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        testing::grid_point_reader_t reader(c.type, c.points, 2, 100);
        shape_window_clipper_t clipper;
        ravel::shp_t out;
        ASSERT_TRUE(clipper.clip(reader, window, 0, out));
        EXPECT_EQ(out.type(), c.out_type);
        EXPECT_EQ(parts_of(out), c.expected);
    }
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// Shapes that all meet the window [0, 10] x [0, 10], each kind of clipper at least once.
const std::pair<std::int32_t, std::vector<test_part_t>> shapes_meeting_the_window[] = {
    {3, {{{-5, 5}, {15, 5}}}},
    {3, {{{5, -5}, {5, 15}}}},
    {3, {{{2, 2}, {8, 8}}}},
    {5, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
    {5, {{{5, 2}, {5, 8}, {15, 8}, {15, 2}, {5, 2}}}},
    {5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}},
    {8, {{{5, 5}, {3, 7}}}},
};

// A window whose minimum passes its maximum holds no point: every shape is cut to nothing.
TEST(ShapeClipper, InvertedWindowGivesAnEmptyShape) {
    struct window_case_t {
        const char* name;
        window_t window;
    };
    const window_case_t windows[] = {
        {"x inverted", {10, 0, 0, 10}},
        {"y inverted", {0, 10, 10, 0}},
        {"both inverted", {10, 0, 10, 0}},
        {"x inverted by less than a grid step", {5.4, 5.2, 0, 10}},
    };
    for (const window_case_t& w : windows) {
        for (const auto& [type, parts] : shapes_meeting_the_window) {
            SCOPED_TRACE(std::string(w.name) + ", type " + std::to_string(type) + ", first x " +
                         std::to_string(parts[0][0].first));
            const clip_result_t r = clip_to(make_test_shape(type, parts), w.window);
            EXPECT_TRUE(r.clipped);
            EXPECT_EQ(r.type, 0);
            EXPECT_TRUE(r.parts.empty());
        }
    }
}

// The clipper and its output are reused value after value: a cut to an inverted window replaces
// the shape the previous cut left in the output, rather than leaving it there.
TEST(ShapeClipper, InvertedWindowReplacesThePreviousResult) {
    const ravel::shp_t shape = make_test_shape(3, {{{-5, 5}, {15, 5}}});
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    ravel::bbox_t window = window_0_10();
    HuffShapeReader first;
    first.open_shape(shape, 1, 0, 0);
    ASSERT_TRUE(clipper.clip(first, window, 0, out));
    ASSERT_EQ(out.type(), 3);
    std::swap(window.xmin, window.xmax);
    HuffShapeReader second;
    second.open_shape(shape, 1, 0, 0);
    EXPECT_TRUE(clipper.clip(second, window, 0, out));
    EXPECT_EQ(out.type(), 0);
    EXPECT_TRUE(parts_of(out).empty());
}

// A window of no width is still a window: a point on its edge is inside, so a line along it keeps
// its stretch there, and a polygon around it returns it as a ring; points must lie strictly inside.
TEST(ShapeClipper, WindowOfNoWidthKeepsWhatLiesOnIt) {
    const line_case_t cases[] = {
        {"line across it", 3, {{{-5, 5}, {15, 5}}}, 0, 0, {}},
        {"line along it", 3, {{{5, -5}, {5, 15}}}, 0, 3, {{{5, 0}, {5, 10}}}},
        {"multipoint on it", 8, {{{5, 5}, {3, 7}}}, 0, 0, {}},
        {"polygon around it", 5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 0, 5,
         {{{5, 10}, {5, 0}, {5, 0}, {5, 10}, {5, 10}}}},
        {"polygon beside it", 5, {{{6, 2}, {6, 8}, {8, 8}, {8, 2}, {6, 2}}}, 0, 0, {}},
    };
    for (const line_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const clip_result_t r = clip_to(make_test_shape(c.type, c.input), window_t{5, 5, 0, 10});
        EXPECT_TRUE(r.clipped);
        EXPECT_EQ(r.type, c.out_type);
        EXPECT_EQ(r.parts, c.expected);
    }
}

}  // namespace
}  // namespace kvd
