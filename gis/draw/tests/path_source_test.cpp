#include "gis/draw/path_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Mirelon::Display {
namespace {

struct Vertex {
    unsigned command;
    double x, y;
};

std::vector<Vertex> Drain(VertexSource& source, size_t limit = 1000)
{
    std::vector<Vertex> out;
    source.rewind(0);
    for (size_t i = 0; i < limit; ++i) {
        Vertex v{0, 0, 0};
        v.command = source.vertex(&v.x, &v.y);
        out.push_back(v);
        if (v.command == PathCommand::kStop)
            break;
    }
    return out;
}

std::vector<unsigned> Commands(const std::vector<Vertex>& vertices)
{
    std::vector<unsigned> out;
    for (const Vertex& v : vertices)
        out.push_back(v.command);
    return out;
}

constexpr unsigned M = PathCommand::kMoveTo, L = PathCommand::kLineTo, S = PathCommand::kStop;
constexpr unsigned kClose = PathCommand::kEndPoly | PathCommand::kCloseFlag;

TEST(CanvasPathSource, PolyPolygonPartsGiveMoveAndLineCommands)
{
    const PointF points[] = {{0, 0}, {10, 0}, {10, 10}, {20, 20}, {30, 20}};
    const int32_t counts[] = {3, 2};
    CanvasPathSource source;
    source.SetPoints(points, counts, 2);
    const auto vertices = Drain(source);
    EXPECT_EQ(Commands(vertices), (std::vector<unsigned>{M, L, L, M, L, S}));
    // Array points move onto pixel centres.
    EXPECT_DOUBLE_EQ(vertices[3].x, 20.5);
    EXPECT_DOUBLE_EQ(vertices[3].y, 20.5);
}

// A point that is not a number has no place on the device: its part runs on from the points
// around it, the first defined point of a part starting it, instead of turning to the corner.
TEST(CanvasPathSource, SkipsPointsThatAreNotNumbers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PointF points[] = {{0, 0}, {nan, 5}, {10, 0}, {20, nan}, {nan, nan}, {30, 30}, {40, 40}};
    const int32_t counts[] = {4, 3};
    CanvasPathSource source;
    source.SetPoints(points, counts, 2);
    const auto vertices = Drain(source);
    ASSERT_EQ(Commands(vertices), (std::vector<unsigned>{M, L, M, L, S}));
    const double expected[][2] = {{0.5, 0.5}, {10.5, 0.5}, {30.5, 30.5}, {40.5, 40.5}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(vertices[i].x, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(vertices[i].y, expected[i][1]) << i;
    }
}

TEST(CanvasPathSource, AddsOriginAndSkipsEmptyParts)
{
    const PointF points[] = {{1, 2}, {3, 4}, {5, 6}};
    const int32_t counts[] = {0, 2, -4, 1};
    CanvasPathSource source;
    source.SetPoints(points, counts, 4);
    source.SetOrigin(100, 200);
    const auto vertices = Drain(source);
    EXPECT_EQ(Commands(vertices), (std::vector<unsigned>{M, L, M, S}));
    EXPECT_DOUBLE_EQ(vertices[0].x, 101.5);
    EXPECT_DOUBLE_EQ(vertices[0].y, 202.5);
    EXPECT_DOUBLE_EQ(vertices[2].x, 105.5);

    // Rewinding to a later part starts there.
    source.Rewind(3);
    double x = 0, y = 0;
    EXPECT_EQ(source.Vertex(&x, &y), M);
    EXPECT_DOUBLE_EQ(x, 105.5);
    EXPECT_EQ(source.Vertex(&x, &y), S);

    source.SetPoints(nullptr, counts, 4);
    EXPECT_EQ(Commands(Drain(source)), (std::vector<unsigned>{S}));
}

TEST(CanvasPathSource, EllipseRunsClockwiseOnTheDeviceAroundItsCentreWithOrigin)
{
    CanvasPathSource source;
    source.SetEllipse(50, 40, 20, 10);
    source.SetOrigin(5, 5);
    const auto vertices = Drain(source);
    ASSERT_GT(vertices.size(), 8u);
    EXPECT_EQ(vertices[0].command, M);
    EXPECT_DOUBLE_EQ(vertices[0].x, 75);  // rightmost point, no half-pixel shift
    EXPECT_DOUBLE_EQ(vertices[0].y, 45);
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, area = 0;
    for (size_t i = 0; i + 1 < vertices.size(); ++i) {
        if (!(vertices[i].command == M || vertices[i].command == L))
            continue;
        minX = std::min(minX, vertices[i].x);
        maxX = std::max(maxX, vertices[i].x);
        minY = std::min(minY, vertices[i].y);
        maxY = std::max(maxY, vertices[i].y);
    }
    for (size_t i = 0; i + 2 < vertices.size() && vertices[i + 1].command == L; ++i)
        area += vertices[i].x * vertices[i + 1].y - vertices[i + 1].x * vertices[i].y;
    EXPECT_NEAR(minX, 35, 0.01);
    EXPECT_NEAR(maxX, 75, 0.01);
    EXPECT_NEAR(minY, 35, 0.01);
    EXPECT_NEAR(maxY, 55, 0.01);
    EXPECT_GT(area, 0);  // positive shoelace sum on y-down axes: clockwise as seen
}

TEST(CanvasPathSource, RoundedRectRadiiShrinkToFit)
{
    CanvasPathSource source;
    source.SetRoundedRect(0, 0, 10, 40, 30);  // 2 x 30 > 10: radii scale to 5
    const auto vertices = Drain(source);
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    bool cornerTouched = false;
    for (const Vertex& v : vertices) {
        if (v.command != M && v.command != L)
            continue;
        minX = std::min(minX, v.x);
        maxX = std::max(maxX, v.x);
        minY = std::min(minY, v.y);
        maxY = std::max(maxY, v.y);
        cornerTouched |= v.x < 0.5 && v.y < 0.5;
    }
    EXPECT_NEAR(minX, 0, 1e-9);
    EXPECT_NEAR(maxX, 10, 1e-9);
    EXPECT_NEAR(minY, 0, 1e-9);
    EXPECT_NEAR(maxY, 40, 1e-9);
    EXPECT_FALSE(cornerTouched);
}

// A shape thousands of pixels across makes thousands of points. Against a visible box, one that
// encloses the box grown by the reach (and two pixels) comes as that grown box, one that stays
// clear of it as no path, an ellipse crossing it as those of its points that come near it and
// a few far ones, and any other shape as it is.
TEST(CanvasPathSource, HugeShapesAgainstTheVisibleBoxComeAsFewPoints)
{
    // Thinned: the generator's points near the box, and few others (maybe none near).
    enum Expect { Cover, Nothing, Whole, Arcs, Thinned };
    struct Case {
        const char* name;
        bool rounded;
        double a, b, c, d, radius;  // centre and radii, or sides and radius
        double originX;
        double reach;
        Expect expect;
    };
    const Case cases[] = {
        {"covering ellipse", false, 32, 24, 4e6, 4e6, 0, 0, 3, Cover},
        {"covering ellipse, origin", false, 3e6 + 32, 24, 1e6, 1e6, 0, -3e6, 3, Cover},
        {"flat ellipse covering", false, 32, 24, 4e6, 40, 0, 0, 3, Cover},
        {"ellipse off the box", false, 2e6 + 70, 24, 2e6, 2e6, 0, 0, 3, Nothing},
        {"ellipse within reach", false, 2e6 + 70, 24, 2e6, 2e6, 0, 0, 5, Arcs},
        {"ellipse crossing", false, 1e6 + 10, 24, 1e6, 1e6, 0, 0, 3, Arcs},
        {"ellipse too flat", false, 32, 24, 4e6, 20, 0, 0, 3, Arcs},
        {"covering ellipse, wide reach", false, 32, 24, 1e6, 1e6, 0, 0, 1e6, Arcs},
        {"small ellipse", false, 32, 24, 10, 8, 0, 0, 3, Whole},
        // Under 256 steps, a curve crossing the box is traced whole, its far side too.
        {"ellipse crossing, too few steps to thin", false, 1600 + 10, 24, 1600, 1600, 0, 0, 3, Whole},
        {"ellipse crossing, origin", false, 3e6 + 10, 24, 1e6, 1e6, 0, -2e6, 3, Arcs},
        {"line of an ellipse crossing", false, 32, 24, 2e6, 0, 0, 0, 3, Arcs},
        {"tall ellipse crossing twice", false, 30, 24, 10, 1e6, 0, 0, 3, Arcs},
        {"covering rounded", true, -4e6, -4e6, 4e6, 4e6, 2e6, 0, 3, Cover},
        {"covering rounded, radius shrinks", true, -1e6, -4e6, 1e6, 4e6, 4e6, 0, 3, Cover},
        {"rounded off the box", true, -4e6, 100, 4e6, 4e6, 4e6, 0, 3, Nothing},
        {"rounded corner cut", true, 8, 8, 4e6, 4e6, 2e6, 0, 3, Thinned},
        {"rounded, box in the cut corner", true, -10, -10, 4e6, 4e6, 2e6, 0, 3, Thinned},
        {"rounded arc crossing", true, -4e6, -4e6, -1e6 + 1414236, -1e6 + 1414236, 1414236, 0, 3,
         Arcs},
        {"rounded arc crossing, origin", true, -3e6, -4e6, -1e6 + 1414236 + 1e6, -1e6 + 1414236,
         1414236, -1e6, 3, Arcs},
        {"rounded side crossing", true, 50 - 2e6, -2e6, 50, 2e6, 2e6, 0, 3, Thinned},
        {"rounded crossing, too few steps to thin", true, -970, -980, 1030, 1020, 1000, 0, 3,
         Whole},
        {"rounded, negative radius", true, -4e6, -4e6, 4e6, 4e6, -2e6, 0, 3, Whole},
    };
    for (const Case& c : cases) {
        CanvasPathSource plain, boxed;
        for (CanvasPathSource* source : {&plain, &boxed}) {
            if (c.rounded)
                source->SetRoundedRect(c.a, c.b, c.c, c.d, c.radius);
            else
                source->SetEllipse(c.a, c.b, c.c, c.d);
            source->SetOrigin(c.originX, 0);
        }
        boxed.SetVisibleBox(0, 0, 64, 48, c.reach);
        const auto whole = Drain(plain, 100000);
        const auto delivered = Drain(boxed, 100000);
        if (c.expect == Whole) {
            ASSERT_EQ(delivered.size(), whole.size()) << c.name;
            for (size_t i = 0; i < whole.size(); ++i) {
                ASSERT_EQ(delivered[i].command, whole[i].command) << c.name << " " << i;
                ASSERT_EQ(delivered[i].x, whole[i].x) << c.name << " " << i;
                ASSERT_EQ(delivered[i].y, whole[i].y) << c.name << " " << i;
            }
            continue;
        }
        EXPECT_GT(whole.size(), 1000u) << c.name;  // the work left out
        if (c.expect == Arcs || c.expect == Thinned) {
            // The generator's own points, in its order: all of those near the grown box, few
            // others.
            const double grow = c.reach + 2;
            // A reach as wide as the shape leaves most of its points near the box.
            EXPECT_LE(delivered.size(), c.reach > 1000 ? whole.size() : 200u) << c.name;
            ASSERT_GE(delivered.size(), 3u) << c.name;
            EXPECT_EQ(delivered[0].command, M) << c.name;
            EXPECT_EQ(delivered[delivered.size() - 2].command, whole[whole.size() - 2].command)
                << c.name;
            EXPECT_EQ(delivered.back().command, S) << c.name;
            size_t next = 0, near = 0;
            for (const Vertex& w : whole) {
                const bool isNear = w.x >= -grow - 1 && w.x <= 64 + grow + 1 && w.y >= -grow - 1 &&
                                    w.y <= 48 + grow + 1;
                if (next < delivered.size() && delivered[next].command == w.command &&
                    delivered[next].x == w.x && delivered[next].y == w.y) {
                    ++next;
                    near += isNear;
                    continue;
                }
                EXPECT_FALSE(isNear) << c.name << " left out " << w.x << ", " << w.y;
            }
            EXPECT_EQ(next, delivered.size()) << c.name;  // nothing but the generator's points
            if (c.expect == Arcs) {
                EXPECT_GT(near, 0u) << c.name;
            }
            continue;
        }
        if (c.expect == Nothing) {
            EXPECT_EQ(Commands(delivered), (std::vector<unsigned>{S})) << c.name;
            continue;
        }
        EXPECT_EQ(Commands(delivered), (std::vector<unsigned>{M, L, L, L, kClose, S})) << c.name;
        const double grow = c.reach + 2;
        const double corners[4][2] = {
            {-grow, -grow}, {64 + grow, -grow}, {64 + grow, 48 + grow}, {-grow, 48 + grow}};
        for (size_t i = 0; i < 4 && i < delivered.size(); ++i) {
            EXPECT_EQ(delivered[i].x, corners[i][0]) << c.name << " " << i;
            EXPECT_EQ(delivered[i].y, corners[i][1]) << c.name << " " << i;
        }
    }

    // Cleared, the box no longer changes a shape.
    CanvasPathSource source;
    source.SetEllipse(32, 24, 4e6, 4e6);
    source.SetVisibleBox(0, 0, 64, 48, 0);
    source.ClearVisibleBox();
    EXPECT_GT(Drain(source, 100000).size(), 1000u);

    // Kept to their own length, crossing ellipses come whole; the box's other shapes stay.
    CanvasPathSource crossing, covering, roundedCrossing;
    crossing.SetEllipse(1e6 + 10, 24, 1e6, 1e6);
    covering.SetEllipse(32, 24, 4e6, 4e6);
    roundedCrossing.SetRoundedRect(-4e6, -4e6, -1e6 + 1414236, -1e6 + 1414236, 1414236);
    for (CanvasPathSource* kept : {&crossing, &covering, &roundedCrossing}) {
        kept->SetVisibleBox(0, 0, 64, 48, 3);
        kept->KeepCurveLengths(true);
    }
    EXPECT_GT(Drain(crossing, 100000).size(), 1000u);
    EXPECT_GT(Drain(roundedCrossing, 100000).size(), 1000u);
    EXPECT_EQ(Drain(covering, 100000).size(), 6u);
    // Cleared with the box.
    crossing.ClearVisibleBox();
    crossing.SetVisibleBox(0, 0, 64, 48, 3);
    EXPECT_LT(Drain(crossing, 100000).size(), 200u);
}

TEST(CanvasPathSource, EllipsesAndRoundedRectsWithAnUndefinedValueGiveNoPath)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int undefined = 0; undefined < 4; ++undefined) {
        double v[4] = {20, 20, 10, 10};
        v[undefined] = nan;
        CanvasPathSource ellipse;
        ellipse.SetEllipse(v[0], v[1], v[2], v[3]);
        EXPECT_EQ(Commands(Drain(ellipse)), std::vector<unsigned>{S}) << undefined;
        double side[4] = {0, 0, 10, 40};
        side[undefined] = nan;
        CanvasPathSource rect;
        rect.SetRoundedRect(side[0], side[1], side[2], side[3], 3);
        EXPECT_EQ(Commands(Drain(rect)), std::vector<unsigned>{S}) << undefined;
    }
    // An undefined radius alone keeps the rectangle, with square corners.
    CanvasPathSource square;
    square.SetRoundedRect(0, 0, 10, 40, nan);
    bool cornerTouched = false;
    for (const Vertex& v : Drain(square))
        cornerTouched |= (v.command == M || v.command == L) && v.x == 0 && v.y == 0;
    EXPECT_TRUE(cornerTouched);
}

TEST(CanvasPathSource, ConverterIsReadWithOrigin)
{
    const PointF points[] = {{0, 0}, {4, 0}};
    const int32_t counts[] = {2};
    CanvasPathSource inner;
    inner.SetPoints(points, counts, 1);
    CanvasPathSource outer;
    outer.SetConverter(&inner);
    outer.SetOrigin(10, 0);
    const auto vertices = Drain(outer);
    EXPECT_EQ(Commands(vertices), (std::vector<unsigned>{M, L, S}));
    EXPECT_DOUBLE_EQ(vertices[1].x, 14.5);
}

TEST(OffsetStage, ZeroOffsetPassesVerticesThrough)
{
    const PointF points[] = {{0, 0}, {10, 0}, {10, 10}, {20, 20}, {30, 20}};
    const int32_t counts[] = {3, 2};
    CanvasPathSource source;
    source.SetPoints(points, counts, 2);
    const auto plain = Drain(source);
    OffsetStage stage(&source);
    const auto staged = Drain(stage);
    ASSERT_EQ(staged.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(staged[i].command, plain[i].command);
        EXPECT_EQ(staged[i].x, plain[i].x);
        EXPECT_EQ(staged[i].y, plain[i].y);
    }
}

TEST(OffsetStage, OffsetsEachSubPathSeparately)
{
    // Two horizontal runs left to right; offset 2 moves both up by 2 on the device.
    const PointF points[] = {{0, 0}, {10, 0}, {20, 0}, {0, 10}, {5, 10}};
    const int32_t counts[] = {3, 2};
    CanvasPathSource source;
    source.SetPoints(points, counts, 2);
    OffsetStage stage(&source);
    stage.SetOffset(2);
    const auto vertices = Drain(stage);
    ASSERT_EQ(Commands(vertices), (std::vector<unsigned>{M, L, L, M, L, S}));
    const double expected[][2] = {{0.5, -1.5}, {10.5, -1.5}, {20.5, -1.5}, {0.5, 8.5}, {5.5, 8.5}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(vertices[i].x, expected[i][0], 1e-5) << i;
        EXPECT_NEAR(vertices[i].y, expected[i][1], 1e-5) << i;
    }
    // A second pass after rewinding gives the same.
    EXPECT_EQ(Drain(stage).size(), vertices.size());
}

TEST(OffsetStage, FarAndUndefinedOffsetsStayWithinTheCoordinateBound)
{
    // The rasteriser takes coordinates as fixed-point integers: an offset far beyond any surface
    // must not carry the line past the bound the path source keeps, nor leave a NaN behind.
    const PointF points[] = {{0, 0}, {10, 0}, {10, 10}};
    const int32_t counts[] = {3};
    const double limit = CanvasPathSource::kCoordinateLimit;
    for (float offset : {1e30f, -1e30f, 1e9f, std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()}) {
        CanvasPathSource source;
        source.SetPoints(points, counts, 1);
        OffsetStage stage(&source);
        stage.SetOffset(offset);
        const auto vertices = Drain(stage);
        ASSERT_FALSE(vertices.empty());
        for (const auto& v : vertices) {
            if (v.command == S)
                continue;
            EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y)) << offset;
            EXPECT_LE(std::fabs(v.x), limit) << offset;
            EXPECT_LE(std::fabs(v.y), limit) << offset;
        }
    }
}

// An undefined offset, or an infinite one along an axis, leaves the offset points undefined:
// they are skipped, not drawn at 0 (a dot in the corner); the defined points of a run still
// start with a move-to.
TEST(OffsetStage, UndefinedOffsetPointsAreSkipped)
{
    const PointF points[] = {{0, 0}, {10, 0}};
    const int32_t counts[] = {2};
    struct Case {
        float offset;
        std::vector<unsigned> commands;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), {S}},
                 {std::numeric_limits<float>::infinity(), {S}},
                 {2, {M, L, S}}};
    for (const Case& c : cases) {
        CanvasPathSource source;
        source.SetPoints(points, counts, 1);
        OffsetStage stage(&source);
        stage.SetOffset(c.offset);
        EXPECT_EQ(Commands(Drain(stage)), c.commands) << c.offset;
    }
}

TEST(PathExtent, StartsFromTheFirstVertexSoNegativeShapesKeepTheirExtent)
{
    // A shape wholly at negative coordinates: its extent is its own, not stretched to 0.
    const PointF points[] = {{-120, -50}, {-20, -80}, {-60, -10}};
    const int32_t counts[] = {3};
    CanvasPathSource source;
    source.SetPoints(points, counts, 1);
    double from = 1, to = 2;
    ASSERT_TRUE(PathExtent(source, false, from, to));
    EXPECT_DOUBLE_EQ(from, -119.5);
    EXPECT_DOUBLE_EQ(to, -19.5);
    ASSERT_TRUE(PathExtent(source, true, from, to));
    EXPECT_DOUBLE_EQ(from, -79.5);
    EXPECT_DOUBLE_EQ(to, -9.5);

    source.SetPoints(points, counts, 0);
    from = 1;
    to = 2;
    EXPECT_FALSE(PathExtent(source, false, from, to));
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 2);
}

TEST(PenMapping, CapsAndJoinsMapAndOthersKeepTheStroker)
{
    EXPECT_EQ(LineCapOfPen(0), LineCap::Butt);
    EXPECT_EQ(LineCapOfPen(1), LineCap::Round);
    EXPECT_EQ(LineCapOfPen(2), LineCap::Square);
    EXPECT_FALSE(LineCapOfPen(3).has_value());
    EXPECT_FALSE(LineCapOfPen(-1).has_value());
    EXPECT_EQ(LineJoinOfPen(0), LineJoin::Miter);
    EXPECT_EQ(LineJoinOfPen(1), LineJoin::Round);
    EXPECT_EQ(LineJoinOfPen(2), LineJoin::Bevel);
    EXPECT_FALSE(LineJoinOfPen(3).has_value());
}

}  // namespace
}  // namespace Mirelon::Display
