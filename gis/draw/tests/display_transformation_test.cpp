#include "gis/draw/display_transformation.h"

#include "gis/system/delegate.h"
#include "gis/system/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace Mirelon::Display {
namespace {

// Counts the emissions of each of a transformation's five lists.
struct EventCounter {
    explicit EventCounter(DisplayTransformation& t)
    {
        t.DeviceRectChanged.Add(MakeDelegate(this, &EventCounter::OnDeviceRect));
        t.ResolutionChanged.Add(MakeDelegate(this, &EventCounter::OnResolution));
        t.RotationChanged.Add(MakeDelegate(this, &EventCounter::OnRotation));
        t.UnitsChanged.Add(MakeDelegate(this, &EventCounter::OnUnits));
        t.ExtentChanged.Add(MakeDelegate(this, &EventCounter::OnExtent));
    }
    void OnDeviceRect(DisplayTransformation*) { ++deviceRect; }
    void OnResolution(DisplayTransformation*) { ++resolution; }
    void OnRotation(DisplayTransformation*) { ++rotation; }
    void OnUnits(DisplayTransformation*) { ++units; }
    void OnExtent(DisplayTransformation*) { ++extent; }
    int Total() const { return deviceRect + resolution + rotation + units + extent; }

    int deviceRect = 0, resolution = 0, rotation = 0, units = 0, extent = 0;
};

ravel::bbox_t Box(double xmin, double ymin, double xmax, double ymax)
{
    ravel::bbox_t b;
    b.state = ravel::bbox_t::finite;
    b.xmin = xmin;
    b.ymin = ymin;
    b.xmax = xmax;
    b.ymax = ymax;
    return b;
}

constexpr int32_t kMeters = kUnitMeters2;

TEST(DisplayTransformation, ConstructionSetsCentreResolutionAndWindow)
{
    DisplayTransformation t(RectF(0, 0, 200, 100), kUnitInches, 96, 960);
    EXPECT_EQ(t.deviceCenter, (PointF{100, 50}));
    EXPECT_DOUBLE_EQ(t.resolution, 10.0);  // one inch x 960 / 96
    EXPECT_DOUBLE_EQ(t.matrix[0], 0.1);
    EXPECT_DOUBLE_EQ(t.matrix[3], -0.1);
    EXPECT_EQ(t.windowRect, RectF(0, 0, 200, 100));
    EXPECT_EQ(t.pointBufferKey, 10000);
    EXPECT_EQ(t.partBufferKey, 20000);
    EXPECT_FALSE(t.IsPerspective());
    // Centre (0, 0) shown at the device centre: the visible extent is 2000 x 1000 around it.
    EXPECT_DOUBLE_EQ(t.visibleExtent.xmin, -1000);
    EXPECT_DOUBLE_EQ(t.visibleExtent.xmax, 1000);
    EXPECT_DOUBLE_EQ(t.visibleExtent.ymin, -500);
    EXPECT_DOUBLE_EQ(t.visibleExtent.ymax, 500);
}

TEST(DisplayTransformation, FarPointsAreClampedToTheDeviceLimit)
{
    DisplayTransformation t(RectF(0, 0, 200, 100), kMeters, 96, 1);
    t.FitExtent(Box(0, 0, 100, 100));
    const PointD map[3] = {{1e12, -1e12}, {-1e12, 1e12}, {50, 50}};
    PointF device[3];
    t.MapToDevice(map, 3, device);
    EXPECT_EQ(device[0], (PointF{500000, 500000}));
    EXPECT_EQ(device[1], (PointF{-500000, -500000}));
    EXPECT_EQ(device[2], (PointF{100, 50}));
}

TEST(DisplayTransformation, DegenerateFitsChangeNothingAndEmitNothing)
{
    ravel::bbox_t unbounded;
    unbounded.state = ravel::bbox_t::unbounded;
    struct Case {
        const char* name;
        RectF device;
        ravel::bbox_t extent;
    } cases[] = {
        {"zero width", RectF(0, 0, 200, 100), Box(5, 0, 5, 100)},
        {"zero height", RectF(0, 0, 200, 100), Box(0, 7, 100, 7)},
        {"unbounded", RectF(0, 0, 200, 100), unbounded},
        {"empty extent", RectF(0, 0, 200, 100), ravel::bbox_t()},
        {"empty device rectangle", RectF(), Box(0, 0, 100, 100)},
        {"infinite coordinate", RectF(0, 0, 200, 100), Box(0, 0, INFINITY, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayTransformation t(c.device, kMeters, 96, 1000);
        EventCounter events(t);
        const double scale = t.scale, resolution = t.resolution;
        t.FitExtent(c.extent);
        EXPECT_EQ(events.Total(), 0);
        EXPECT_EQ(t.scale, scale);
        EXPECT_EQ(t.resolution, resolution);
        EXPECT_EQ(t.mapCenter.x, 0);
        EXPECT_EQ(t.mapCenter.y, 0);
    }
}

TEST(DisplayTransformation, FitsAnExtentIntoTheDeviceRectangleByRotation)
{
    struct Case {
        ravel::bbox_t extent;
        double rotation;
        double resolution;
    } cases[] = {
        {Box(0, 0, 100, 100), 0, 1.0},     // the height decides: 100 / 100
        {Box(0, 0, 100, 100), 90, 1.0},    // a square turned is the same square
        {Box(0, 0, 400, 100), 0, 2.0},     // the width decides: 400 / 200
        {Box(0, 0, 400, 100), 90, 4.0},    // turned, the width meets the 100-pixel side
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent.xmax);
        SCOPED_TRACE(c.rotation);
        DisplayTransformation t(RectF(0, 0, 200, 100), kMeters, 96, 1);
        t.SetRotation(c.rotation);
        EventCounter events(t);
        t.FitExtent(c.extent);
        EXPECT_EQ(events.extent, 1);
        EXPECT_NEAR(t.resolution, c.resolution, 1e-12);
        EXPECT_NEAR(t.scale, c.resolution * 96 / t.InchInMapUnits(), 1e-9);
        EXPECT_NEAR(t.resolution, t.InchInMapUnits() * t.scale / t.dpi, 1e-12);
        EXPECT_EQ(t.mapCenter.x, (c.extent.xmin + c.extent.xmax) / 2);
        EXPECT_EQ(t.mapCenter.y, 50);
        // The fitted extent lies inside what is shown.
        const RectF r = t.ExtentToDeviceRect(c.extent);
        EXPECT_GE(r.x1, -1e-3);
        EXPECT_LE(r.x2, 200 + 1e-3);
        EXPECT_GE(r.y1, -1e-3);
        EXPECT_LE(r.y2, 100 + 1e-3);
    }
}

TEST(DisplayTransformation, ResizingInModeOneKeepsTheMapAlongTheSmallerSide)
{
    struct Case {
        RectF to;
        double scaleFactor;
    } cases[] = {
        {RectF(0, 0, 200, 100), 1.0},  // smaller side 100 both times
        {RectF(0, 0, 200, 200), 0.5},
        {RectF(0, 0, 50, 80), 2.0},
    };
    for (const Case& c : cases) {
        DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 5000);
        EventCounter events(t);
        t.SetDeviceRect(c.to, 1);
        EXPECT_EQ(events.deviceRect, 1);
        EXPECT_EQ(events.extent, 0);
        EXPECT_DOUBLE_EQ(t.scale, 5000 * c.scaleFactor);
        EXPECT_EQ(t.deviceRect, c.to);
        EXPECT_EQ(t.deviceCenter, (PointF{c.to.x2 / 2, c.to.y2 / 2}));
        EXPECT_NEAR(t.resolution, t.InchInMapUnits() * t.scale / t.dpi, 1e-12);
    }
}

TEST(DisplayTransformation, OtherModesChangeNothingButStillEmit)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 5000);
    EventCounter events(t);
    t.SetDeviceRect(RectF(0, 0, 300, 300), 7);
    EXPECT_EQ(events.deviceRect, 1);
    EXPECT_EQ(t.deviceRect, RectF(0, 0, 100, 100));
    t.SetDeviceRect(RectF(10, 20, 30, 40), 0);
    EXPECT_EQ(events.deviceRect, 2);
    EXPECT_EQ(t.deviceCenter, (PointF{20, 30}));
    EXPECT_EQ(t.scale, 5000);
}

TEST(DisplayTransformation, RestoringFromZeroSizeRefitsTheKeptExtent)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
    t.SetRotation(30);
    t.FitExtent(Box(0, 0, 100, 100));
    t.SetDeviceRect(RectF(0, 0, 0, 100), 0);  // minimised: zero width
    const ravel::bbox_t kept = t.visibleExtent;
    EventCounter events(t);
    t.SetDeviceRect(RectF(0, 0, 200, 200), 1);
    EXPECT_EQ(events.extent, 1);
    EXPECT_EQ(events.deviceRect, 1);
    EXPECT_DOUBLE_EQ(t.mapCenter.x, (kept.xmin + kept.xmax) / 2);
    EXPECT_DOUBLE_EQ(t.mapCenter.y, (kept.ymin + kept.ymax) / 2);
}

TEST(DisplayTransformation, ResizingFromTheEmptyRectangleNeverTurnsTheScaleNegative)
{
    DisplayTransformation t(RectF(), kMeters, 96, 5000);  // (0, 0, -1, -1): not set yet
    t.SetDeviceRect(RectF(0, 0, 200, 100), 1);
    EXPECT_GT(t.scale, 0);
    EXPECT_LT(t.matrix[3], 0);  // map y still grows upward

    DisplayTransformation shrink(RectF(0, 0, 100, 100), kMeters, 96, 5000);
    shrink.SetDeviceRect(RectF(), 1);  // to the empty value: a plain set
    EXPECT_EQ(shrink.scale, 5000);
    EXPECT_EQ(shrink.deviceRect, RectF());
}

TEST(DisplayTransformation, ZeroDpiKeepsAnInvertibleMatrix)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 0, 1000);
    const PointD p{3, 4};
    PointF device;
    PointD back;
    t.MapToDevice(&p, 1, &device);
    t.DeviceToMap(&device, 1, &back);
    EXPECT_TRUE(std::isfinite(device.x));
    EXPECT_NEAR(back.x, 3, 1e-5);
    EXPECT_NEAR(back.y, 4, 1e-5);
}

// The visible extent after fitting follows the fitted extent at any size a map may state,
// however far the resolution lies from 1: device points go back to the map points they show.
TEST(DisplayTransformation, FitsExtentsOfExtremeSizesAndConvertsBack)
{
    const double halfSides[] = {1e-300, 1e-160, 1e-3, 1e3, 1e160, 1e300};
    const double rotations[] = {0, 30};
    for (double rotation : rotations)
        for (double half : halfSides) {
            SCOPED_TRACE(testing::Message() << "half side " << half << ", rotation " << rotation);
            DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
            t.SetRotation(rotation);
            t.FitExtent(Box(-half, -half, half, half));
            // The square fitted into the square window: its corners stay inside the view, and
            // the view is no more than twice as wide as the square once turned (1.37 at 30).
            const ravel::bbox_t& v = t.visibleExtent;
            ASSERT_TRUE(std::isfinite(v.xmin) && std::isfinite(v.xmax) && std::isfinite(v.ymin) &&
                        std::isfinite(v.ymax));
            EXPECT_LE(v.xmin, -half * 0.999);
            EXPECT_GE(v.xmax, half * 0.999);
            EXPECT_LE(v.xmax - v.xmin, 4 * half);
            const PointF device{75, 20};
            PointD map;
            PointF again;
            t.DeviceToMap(&device, 1, &map);
            t.MapToDevice(&map, 1, &again);
            EXPECT_NEAR(again.x, 75, 1e-3);
            EXPECT_NEAR(again.y, 20, 1e-3);
        }
}

// An extent near the end of the double range on one side: its middle lies in range although
// the sum of its sides does not.
TEST(DisplayTransformation, FitsAnExtentNearTheEndOfTheDoubleRange)
{
    const double lows[] = {1e308, -1.5e308};
    for (double low : lows) {
        SCOPED_TRACE(low);
        const double high = low + 0.5e308;
        DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
        t.FitExtent(Box(low, low, high, high));
        EXPECT_DOUBLE_EQ(t.mapCenter.x, low + 0.25e308);
        EXPECT_DOUBLE_EQ(t.mapCenter.y, low + 0.25e308);
        EXPECT_DOUBLE_EQ(t.visibleExtent.xmin, low);
        EXPECT_DOUBLE_EQ(t.visibleExtent.ymax, high);
    }
}

// A rotation or a centre that is not a number (a damaged saved view) must not leave the view
// showing nothing with an undefined extent from then on: such a rotation turns nothing and such
// a centre keeps the one before, while the scale and the events go on as usual.
TEST(DisplayTransformation, UndefinedRotationOrCentreKeepsTheViewUsable)
{
    const double undefined[] = {NAN, INFINITY, -INFINITY};
    for (double bad : undefined) {
        SCOPED_TRACE(bad);
        DisplayTransformation t(RectF(0, 0, 200, 100), kMeters, 96, 1);
        t.FitExtent(Box(0, 0, 200, 100));
        const ravel::bbox_t unturned = t.visibleExtent;
        EventCounter events(t);
        t.SetRotation(bad);
        EXPECT_EQ(events.rotation, 1);
        EXPECT_DOUBLE_EQ(t.visibleExtent.xmin, unturned.xmin);
        EXPECT_DOUBLE_EQ(t.visibleExtent.ymax, unturned.ymax);
        t.FitExtent(Box(0, 0, 400, 200));
        EXPECT_EQ(events.extent, 1);
        EXPECT_DOUBLE_EQ(t.visibleExtent.xmax, 400);
        const PointD p{100, 50};
        PointF device;
        t.MapToDevice(&p, 1, &device);
        EXPECT_FLOAT_EQ(device.x, 50);
        EXPECT_FLOAT_EQ(device.y, 75);

        t.SetRotation(0);
        const double scale = t.scale;
        t.SetCenterAndScale(PointD{bad, 40}, scale * 2);
        EXPECT_EQ(events.extent, 2);
        EXPECT_DOUBLE_EQ(t.mapCenter.x, 200);
        EXPECT_DOUBLE_EQ(t.mapCenter.y, 100);
        EXPECT_DOUBLE_EQ(t.scale, scale * 2);
        EXPECT_DOUBLE_EQ(t.visibleExtent.xmax - t.visibleExtent.xmin, 800);
        t.SetCenterAndScale(PointD{10, bad}, 0);
        EXPECT_DOUBLE_EQ(t.mapCenter.x, 200);
        EXPECT_DOUBLE_EQ(t.mapCenter.y, 100);
    }
}

TEST(DisplayTransformation, SetRotationAlwaysEmits)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
    EventCounter events(t);
    t.SetRotation(0);
    t.SetRotation(0);
    EXPECT_EQ(events.rotation, 2);
    t.SetRotation(90);
    EXPECT_EQ(events.rotation, 3);
    EXPECT_NEAR(t.matrix[0], 0, 1e-12 / t.resolution);
    EXPECT_NEAR(t.matrix[1], 1 / t.resolution, 1e-12);
    t.SetDpi(72);
    EXPECT_EQ(events.resolution, 1);
    EXPECT_EQ(events.Total(), 4);
}

TEST(DisplayTransformation, UnitsCodeZeroIsCentimetres)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), 0, 100, 1000);
    EXPECT_NEAR(t.InchInMapUnits(), 2.54, 1e-5);
    EXPECT_NEAR(t.resolution, 2.54 * 1000 / 100, 1e-4);
    EXPECT_FALSE(t.UsesReferenceScale());
    t.referenceScale = 5000;
    EXPECT_FALSE(t.UsesReferenceScale());  // unknown units
    t.units = kMeters;
    EXPECT_TRUE(t.UsesReferenceScale());
    EXPECT_NEAR(t.InchInMapUnits(), 0.0254, 1e-6);
}

TEST(DisplayTransformation, DeviceToMapUndoesMapToDevice)
{
    const double rotations[] = {0, 30, 45, 90, 135, 180, 270, -60, 359.5};
    const PointD points[] = {{0, 0}, {123.25, -77.5}, {1000, 1000}, {-3.125, 2500}};
    for (double rotation : rotations) {
        SCOPED_TRACE(rotation);
        DisplayTransformation t(RectF(0, 0, 640, 480), kMeters, 96, 1);
        t.SetRotation(rotation);
        t.FitExtent(Box(-500, -500, 2000, 3000));
        for (const PointD& p : points) {
            PointF device;
            PointD back;
            t.MapToDevice(&p, 1, &device);
            t.DeviceToMap(&device, 1, &back);
            // Float device coordinates keep about 7 digits of a few hundred pixels.
            EXPECT_NEAR(back.x, p.x, 0.01);
            EXPECT_NEAR(back.y, p.y, 0.01);
        }
    }
}

TEST(DisplayTransformation, ExtentAndDeviceRectangleConvertBothWays)
{
    DisplayTransformation t(RectF(0, 0, 200, 100), kMeters, 96, 1);
    t.FitExtent(Box(0, 0, 200, 100));
    const RectF r = t.ExtentToDeviceRect(Box(0, 0, 100, 50));
    EXPECT_EQ(r, RectF(0, 50, 100, 100));  // y turns downward
    const ravel::bbox_t back = t.DeviceRectToExtent(r);
    EXPECT_EQ(back.state, ravel::bbox_t::finite);
    EXPECT_DOUBLE_EQ(back.xmin, 0);
    EXPECT_DOUBLE_EQ(back.ymin, 0);
    EXPECT_DOUBLE_EQ(back.xmax, 100);
    EXPECT_DOUBLE_EQ(back.ymax, 50);
}

// A shape of one general type with one part holding the points.
ravel::shp_t MakeShape(int32_t code, const std::vector<PointD>& points, int parts = 1)
{
    ravel::shp_t shape;
    EXPECT_TRUE(shape.init(code, int32_t(points.size()), parts));
    std::vector<double> xy;
    for (const PointD& p : points) {
        xy.push_back(p.x);
        xy.push_back(p.y);
    }
    shape.set_points(xy.data(), int32_t(points.size()));
    if (parts > 0 && shape.parts())
        shape.parts()[0] = 0;
    shape.update_info();
    return shape;
}

TEST(DisplayTransformation, PartsCollapsingToOneDevicePointKeepTheirMinimum)
{
    struct Case {
        int32_t code;
        int parts;
        int32_t expected;
    } cases[] = {
        {ravel::shape_general_polyline, 1, 2},
        {ravel::shape_general_polygon, 1, 4},
        {ravel::shape_general_point, 0, 1},
        {ravel::shape_general_multipoint, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
        t.FitExtent(Box(0, 0, 1000, 1000));  // 10 map units per pixel
        const int n = c.code == ravel::shape_general_point ? 1 : 6;
        std::vector<PointD> points;
        for (int i = 0; i < n; ++i)
            points.push_back({500.0, 500.0});
        const ravel::shp_t shape = MakeShape(c.code, points, c.parts);
        const DeviceShape d = t.ShapeToDevice(shape);
        ASSERT_EQ(d.partCount, 1);
        ASSERT_EQ(d.partCounts[0], c.expected);
        for (int i = 0; i < c.expected; ++i)
            EXPECT_EQ(d.points[i], (PointF{50, 50}));
        t.ReleaseShapeBuffers();
    }
}

TEST(DisplayTransformation, ShapeToDeviceDropsRepeatedPointsAndSplitsParts)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
    t.FitExtent(Box(0, 0, 100, 100));
    ravel::shp_t shape;
    ASSERT_TRUE(shape.init(ravel::shape_general_polyline, 5, 2));
    const double xy[] = {10, 10, 10, 10, 20, 10, 30, 30, 40, 30};
    shape.set_points(xy, 5);
    shape.parts()[0] = 0;
    shape.parts()[1] = 3;
    shape.update_info();
    const DeviceShape d = t.ShapeToDevice(shape);
    ASSERT_EQ(d.partCount, 2);
    EXPECT_EQ(d.partCounts[0], 2);  // the repeated first point dropped
    EXPECT_EQ(d.partCounts[1], 2);
    EXPECT_EQ(d.points[0], (PointF{10, 90}));
    EXPECT_EQ(d.points[1], (PointF{20, 90}));
    EXPECT_EQ(d.points[2], (PointF{30, 70}));
    EXPECT_EQ(d.points[3], (PointF{40, 70}));
    t.ReleaseShapeBuffers();
}

// A point whose device position is not a number (damaged map data, or a far point whose turned
// terms overflow with opposite signs) has no place on the device: it is dropped as a repeated
// point is, instead of reaching the canvases, which would draw it at their corner.
TEST(DisplayTransformation, ShapeToDeviceDropsPointsThatAreNotNumbers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int32_t code;
        double rotation;
        double extent;  // fitted into the 100 x 100 device
        std::vector<PointD> points;
        std::vector<PointF> expected;
    } cases[] = {
        {"polyline", ravel::shape_general_polyline, 0, 100,
         {{10, 10}, {nan, 20}, {20, 10}, {30, nan}}, {{10, 90}, {20, 90}}},
        {"multipoint", ravel::shape_general_multipoint, 0, 100, {{nan, 5}, {10, 10}}, {{10, 90}}},
        // 100 pixels per unit: both terms of the far point's y overflow, one up, one down.
        {"overflowing turn", ravel::shape_general_polyline, 45, 1,
         {{0.25, 0.25}, {1.7e308, 1.7e308}, {0.75, 0.25}}, {{}, {}}},
        {"all undefined", ravel::shape_general_polygon, 0, 100, {{nan, 1}, {2, nan}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
        t.FitExtent(Box(0, 0, c.extent, c.extent));
        t.SetRotation(c.rotation);
        const bool parts = c.code != ravel::shape_general_multipoint;
        const DeviceShape d = t.ShapeToDevice(MakeShape(c.code, c.points, parts ? 1 : 0));
        ASSERT_EQ(d.partCount, 1);
        ASSERT_EQ(d.partCounts[0], int32_t(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(std::isfinite(d.points[i].x) && std::isfinite(d.points[i].y)) << i;
            if (c.rotation == 0) {
                EXPECT_EQ(d.points[i], c.expected[i]) << i;
            }
        }
        t.ReleaseShapeBuffers();
    }
}

TEST(DisplayTransformation, ScratchKeysWorkAsAStackPerThread)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), kMeters, 96, 1);
    const ravel::shp_t shape = MakeShape(ravel::shape_general_polyline, {{1, 1}, {2, 2}});
    const DeviceShape first = t.ShapeToDevice(shape);
    const DeviceShape nested = t.ShapeToDevice(shape);  // the first is still in use
    EXPECT_NE(first.points, nested.points);
    EXPECT_NE(first.partCounts, nested.partCounts);
    EXPECT_EQ(t.pointBufferKey, 10002);
    t.ReleaseShapeBuffers();
    const DeviceShape again = t.ShapeToDevice(shape);  // reuses the released level
    EXPECT_EQ(again.points, nested.points);
    t.ReleaseShapeBuffers();
    t.ReleaseShapeBuffers();
    EXPECT_EQ(t.pointBufferKey, 10000);
    EXPECT_EQ(t.partBufferKey, 20000);

    // Another thread converting under the same keys gets buffers of its own.
    PointF* other = nullptr;
    std::thread worker([&] {
        DisplayTransformation own(RectF(0, 0, 100, 100), kMeters, 96, 1);
        other = own.ShapeToDevice(shape).points;
        own.ReleaseShapeBuffers();
    });
    worker.join();
    EXPECT_NE(other, first.points);
}

TEST(DisplayTransformation, PerspectiveKeepsTheCentreAndSurvivesAZeroDivisor)
{
    // A height of 4698.5 makes A = 9397, so a point 3420 pixels above the centre lies on the
    // horizon of the tilted plane, where the inverse's divisor is 0.
    DisplayTransformation t(RectF(0, 0, 1000, 4698.5f), kMeters, 96, 1);
    t.SetPerspective(true);
    EXPECT_TRUE(t.IsPerspective());
    const PointD centre = t.mapCenter;
    PointF device;
    t.MapToDevice(&centre, 1, &device);
    EXPECT_EQ(device, t.deviceCenter);

    const PointF horizon{t.deviceCenter.x + 10, t.deviceCenter.y - 3420};
    PointD map;
    t.DeviceToMap(&horizon, 1, &map);
    EXPECT_TRUE(std::isfinite(map.x));
    EXPECT_TRUE(std::isfinite(map.y));

    // Near the centre the forward and inverse steps agree to a few pixels.
    const PointF near{t.deviceCenter.x + 40, t.deviceCenter.y + 30};
    t.DeviceToMap(&near, 1, &map);
    t.MapToDevice(&map, 1, &device);
    EXPECT_NEAR(device.x, near.x, 3);
    EXPECT_NEAR(device.y, near.y, 3);

    // An empty device rectangle gives a defined answer too.
    t.SetDeviceRect(RectF(), 0);
    t.DeviceToMap(&near, 1, &map);
    t.MapToDevice(&map, 1, &device);
    EXPECT_TRUE(std::isfinite(device.x));
}

}  // namespace
}  // namespace Mirelon::Display
