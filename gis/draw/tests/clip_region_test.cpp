#include "gis/draw/clip_region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Mirelon::Display {
namespace {

// Polygon parts as the canvas hands them over: all vertices as x, y pairs, and per-part counts.
struct Parts {
    std::vector<double> xy;
    std::vector<int32_t> counts;
    void Add(std::initializer_list<double> ring)
    {
        for (const double v : ring)
            xy.push_back(v);
        counts.push_back(int32_t(ring.size() / 2));
    }
    ClipRegion Build() const
    {
        ClipRegion region;
        region.Build(int32_t(counts.size()), xy.data(), counts.data());
        return region;
    }
};

// Plain even-odd ray cast over all parts, the reference the banded index must agree with.
bool EvenOdd(const Parts& parts, double x, double y)
{
    bool inside = false;
    size_t start = 0;
    for (int32_t n : parts.counts) {
        for (int32_t i = 0; i < n; ++i) {
            const double* a = &parts.xy[2 * (start + size_t(i))];
            const double* b = &parts.xy[2 * (start + size_t((i + 1) % n))];
            if ((a[1] <= y) != (b[1] <= y)) {
                const double xc = a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
                if (x >= xc)
                    inside = !inside;
            }
        }
        start += size_t(n);
    }
    return inside;
}

Parts RingWithHole()
{
    Parts p;
    p.Add({0, 0, 100, 0, 100, 100, 0, 100});
    p.Add({30, 30, 30, 70, 70, 70, 70, 30});
    return p;
}

TEST(ClipRegion, RingWithHoleUsesEvenOddRule)
{
    const ClipRegion region = RingWithHole().Build();
    struct Case {
        double x, y;
        bool inside;
    } cases[] = {
        {50, 50, false},   // in the hole
        {10, 50, true},    // between the rings
        {50, 10, true},    {85, 85, true},  {35, 65, false},
        {-5, 50, false},   // left of everything
        {50, 105, false},  // below everything
        {29.5, 50, true},  {30.5, 50, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(region.Contains(c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(ClipRegion, AgreesWithRayCastingOnEveryPixel)
{
    Parts star;  // a self-crossing five-pointed star: its centre pentagon is outside (even-odd)
    for (int i = 0; i < 5; ++i) {
        const double a = (i * 144.0 - 90) * M_PI / 180;
        star.xy.push_back(60 + 50 * std::cos(a));
        star.xy.push_back(55 + 50 * std::sin(a));
    }
    star.counts.push_back(5);
    for (const Parts& parts : {RingWithHole(), star}) {
        const ClipRegion region = parts.Build();
        int mismatches = 0;
        for (int y = -3; y < 110; ++y)
            for (int x = -3; x < 115; ++x)
                mismatches += region.Contains(x + 0.25, y + 0.25) != EvenOdd(parts, x + 0.25, y + 0.25);
        EXPECT_EQ(mismatches, 0);
    }
    EXPECT_FALSE(star.Build().Contains(60, 55));  // the star's middle
}

TEST(ClipRegion, OverlapOfTwoSquaresIsOutside)
{
    Parts p;
    p.Add({0, 0, 20, 0, 20, 20, 0, 20});
    p.Add({10, 10, 30, 10, 30, 30, 10, 30});
    const ClipRegion region = p.Build();
    EXPECT_TRUE(region.Contains(5, 5));
    EXPECT_TRUE(region.Contains(25, 25));
    EXPECT_FALSE(region.Contains(15, 15));
}

TEST(ClipRegion, UnbuiltContainsAllAndEdgelessContainsNothing)
{
    ClipRegion region;
    EXPECT_TRUE(region.Contains(1e9, -1e9));
    Parts degenerate;  // every edge has identical ends
    degenerate.Add({5, 5, 5, 5, 5, 5});
    region = degenerate.Build();
    EXPECT_TRUE(region.IsBuilt());
    EXPECT_TRUE(region.Edges().empty());
    EXPECT_FALSE(region.Contains(5, 5));
    region.Build(0, nullptr, nullptr);
    EXPECT_FALSE(region.Contains(0, 0));
}

TEST(ClipRegion, PointOnBoxMaximumLiesInNoCell)
{
    const ClipRegion region = RingWithHole().Build();
    EXPECT_DOUBLE_EQ(region.Box().xmax, 100.2);
    EXPECT_DOUBLE_EQ(region.Box().xmin, -0.2);
    EXPECT_FALSE(region.Contains(100.2, 50));
    EXPECT_FALSE(region.Contains(std::nan(""), 50));
}

TEST(ClipRegion, BandWithoutEdgesHasOneEmptyOutsideEdgeCell)
{
    Parts p;  // two squares far apart vertically: the bands between them meet no edge
    p.Add({0, 0, 10, 0, 10, 10, 0, 10});
    p.Add({0, 190, 10, 190, 10, 200, 0, 200});
    const ClipRegion region = p.Build();
    ASSERT_GE(region.BandCount(), 10);
    const auto& middle = region.Bands()[size_t(region.BandCount() / 2)];
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_TRUE(middle[1].edges.empty());
    EXPECT_FALSE(middle[0].inside);
    EXPECT_FALSE(middle[1].inside);
    EXPECT_FALSE(middle[2].inside);
    EXPECT_FALSE(region.Contains(5, 100));
    EXPECT_TRUE(region.Contains(5, 5));
    EXPECT_TRUE(region.Contains(5, 195));
}

TEST(ClipRegion, BandCountStaysWithinBounds)
{
    Parts longEdge;  // one long diagonal (there and back): still five bands
    longEdge.Add({0, 0, 1000, 1000});
    EXPECT_EQ(longEdge.Build().BandCount(), ClipRegion::kMinBands);

    Parts tiny;  // a staircase of tiny steps spanning a tall box would ask for millions of bands
    for (int i = 0; i < 200; ++i) {
        tiny.xy.push_back(i * 0.001);
        tiny.xy.push_back(i * 0.001);
    }
    tiny.xy.push_back(0);
    tiny.xy.push_back(400000);
    tiny.counts.push_back(201);
    EXPECT_EQ(tiny.Build().BandCount(), ClipRegion::kMaxBands);
}

// The points where the region and the plain ray cast disagree, over a grid of the box.
int Mismatches(const Parts& parts, const ClipRegion& region, double left, double top,
               double right, double bottom, int steps)
{
    int mismatches = 0;
    for (int j = 0; j < steps; ++j)
        for (int i = 0; i < steps; ++i) {
            const double x = left + (right - left) * (i + 0.37) / steps;
            const double y = top + (bottom - top) * (j + 0.41) / steps;
            mismatches += region.Contains(x, y) != EvenOdd(parts, x, y);
        }
    return mismatches;
}

// The band height follows the middle edges of a part; long edges placed first would otherwise
// cross each of thousands of bands, each crossing listed twice (millions of entries for a
// polygon of a few thousand points).
TEST(ClipRegion, LongEdgesAroundTinyOnesKeepTheBandListsShort)
{
    Parts parts;
    std::vector<double>& xy = parts.xy;
    for (int i = 0; i < 100; ++i) {  // edges 1000 tall, up and down one line
        xy.push_back(0);
        xy.push_back(i % 2 == 0 ? 0 : 1000);
    }
    for (int i = 1; i <= 900; ++i) {  // a staircase of steps a thousandth long
        xy.push_back(i * 0.001);
        xy.push_back(1000 - (i / 2) * 0.001);
    }
    parts.counts.push_back(int32_t(xy.size() / 2));
    const ClipRegion region = parts.Build();
    int64_t entries = 0;
    for (const auto& band : region.Bands())
        for (const ClipRegion::Cell& cell : band)
            entries += int64_t(cell.edges.size());
    const int64_t edges = int64_t(region.Edges().size());
    EXPECT_LE(entries, ClipRegion::kBandEntriesPerEdge * edges + ClipRegion::kBandEntriesFree);
    EXPECT_GE(region.BandCount(), ClipRegion::kMinBands);
    EXPECT_EQ(Mismatches(parts, region, -0.5, -2, 1.5, 1002, 40), 0);
}

// A band crossed by thousands of edges has thousands of cells; a lookup halves its way to the
// point's cell instead of walking them.
TEST(ClipRegion, FindsAPointsCellByHalving)
{
    Parts comb;  // 1000 teeth, each half a pixel wide and 100 tall
    for (int i = 0; i < 1000; ++i)
        for (const double v : {i * 1.0, 0.0, i * 1.0, 100.0, i + 0.5, 100.0, i + 0.5, 0.0})
            comb.xy.push_back(v);
    comb.counts.push_back(int32_t(comb.xy.size() / 2));
    const ClipRegion region = comb.Build();
    size_t cells = 0;
    for (const auto& band : region.Bands())
        cells = std::max(cells, band.size());
    ASSERT_GT(cells, 2000u);
    const uint64_t before = region.CellsExamined();
    EXPECT_EQ(Mismatches(comb, region, -1, -1, 1001, 101, 30), 0);
    const uint64_t lookups = 30 * 30;
    EXPECT_LE(region.CellsExamined() - before, lookups * 14);  // 2 + log2 of the cells each
}

TEST(AlphaPlane, BlendsAndFillsOnlyInsideTheMask)
{
    const ClipRegion region = RingWithHole().Build();
    std::vector<uint8_t> bytes(100 * 100, 0);
    AlphaPlane plane{bytes.data(), 100, 100, 100};

    // a + v - ((a * v + 255) >> 8): 0 with 128 gives 128; 128 with 128 gives 128 + 128 - 64 = 192.
    EXPECT_TRUE(plane.BlendAlpha(&region, 128, 10, 50));
    EXPECT_EQ(bytes[50 * 100 + 10], 128);
    EXPECT_TRUE(plane.BlendAlpha(&region, 128, 10, 50));
    EXPECT_EQ(bytes[50 * 100 + 10], 192);
    EXPECT_TRUE(plane.BlendAlpha(nullptr, 255, 10, 50));
    EXPECT_EQ(bytes[50 * 100 + 10], 255);
    EXPECT_FALSE(plane.BlendAlpha(&region, 200, 50, 50));  // in the hole
    EXPECT_EQ(bytes[50 * 100 + 50], 0);
    EXPECT_FALSE(plane.BlendAlpha(nullptr, 200, 100, 0));  // outside the plane
    EXPECT_FALSE(plane.BlendAlpha(nullptr, 200, -1, 0));

    // A span across the hole stops at the row's end and skips the hole's pixels.
    plane.FillAlphaSpan(&region, 20, 40, 1000, 77);
    for (int x = 0; x < 100; ++x) {
        const bool expected = x >= 20 && !(x >= 30 && x < 70);  // the hole owns its left edge
        EXPECT_EQ(bytes[40 * 100 + size_t(x)] == 77, expected) << x;
    }
    plane.FillAlphaSpan(nullptr, -5, 0, 10, 9);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(bytes[4], 9);
    EXPECT_EQ(bytes[5], 0);
    plane.FillAlphaSpan(nullptr, 0, 100, 10, 9);  // below the plane: nothing
}

// A vertex that is not finite is dropped: the part is the polygon of its other vertices.
TEST(ClipRegion, DropsVerticesThatAreNotFinite)
{
    const double nan = std::nan(""), inf = INFINITY;
    Parts damaged, clean;
    damaged.Add({0, 0, nan, 5, 10, 0, 10, 10, inf, -inf, 0, 10, 5, nan});
    clean.Add({0, 0, 10, 0, 10, 10, 0, 10});
    const ClipRegion a = damaged.Build(), b = clean.Build();
    EXPECT_EQ(a.Edges().size(), b.Edges().size());
    for (double y = -2; y < 12; y += 0.5)
        for (double x = -2; x < 12; x += 0.5)
            ASSERT_EQ(a.Contains(x, y), b.Contains(x, y)) << x << "," << y;
    Parts onlyUndefined;
    onlyUndefined.Add({nan, nan, inf, 0, 0, -inf});
    const ClipRegion none = onlyUndefined.Build();
    EXPECT_FALSE(none.Contains(0, 0));
}

}  // namespace
}  // namespace Mirelon::Display
