#include "gis/draw/size_units.h"

#include "gis/draw/display_transformation.h"
#include "gis/draw/point_rotation.h"

#include <gtest/gtest.h>

namespace Mirelon::Display {
namespace {

TEST(SizeToDevice, WithoutTransformationRoundsHalvesUp)
{
    struct Case {
        double size;
        float expected;
    } cases[] = {{2.4, 2}, {2.5, 3}, {0, 0}, {-0.4, 0}, {7.49, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(SizeToDevice(true, c.size, nullptr), c.expected) << c.size;
}

TEST(SizeToDevice, FollowsDpiAndReferenceScale)
{
    DisplayTransformation t(RectF(0, 0, 100, 100), 9, 96, 50000);
    struct Case {
        bool useReference;
        double referenceScale;
        int32_t units;
        double size;
        double expected;
    } cases[] = {
        {false, 25000, 9, 10, 10 * 96 * 0.03937},       // reference scale not asked for
        {true, 0, 9, 10, 10 * 96 * 0.03937},            // map has none
        {true, 25000, 9, 10, 10 * 0.5 * 96 * 0.03937},  // half size at twice the reference scale
        {true, 25000, 0, 10, 10 * 96 * 0.03937},        // unknown units: no reference scale
        {true, 25000, 1, 10, 10 * 0.5 * 96 * 0.03937},  // inches, feet, degrees: any known
        {true, 25000, 3, 10, 10 * 0.5 * 96 * 0.03937},  // units take the reference scale
        {true, 25000, 11, 4, 4 * 0.5 * 96 * 0.03937},
        {true, 25000, 9, 0, 0},                         // size 0 rounds
    };
    for (const Case& c : cases) {
        t.referenceScale = c.referenceScale;
        t.units = c.units;
        EXPECT_FLOAT_EQ(SizeToDevice(c.useReference, c.size, &t), float(c.expected));
    }
}

TEST(RotatePoints, TurnsAboutTheCentre)
{
    PointF points[] = {{20, 10}, {10, 10}, {10, 0}};
    RotatePoints(90, 3, points, PointF{10, 10});
    // x' = x cos a - y sin a, y' = x sin a + y cos a about (10, 10).
    EXPECT_NEAR(points[0].x, 10, 1e-5);
    EXPECT_NEAR(points[0].y, 20, 1e-5);
    EXPECT_NEAR(points[1].x, 10, 1e-5);
    EXPECT_NEAR(points[1].y, 10, 1e-5);
    EXPECT_NEAR(points[2].x, 20, 1e-5);
    EXPECT_NEAR(points[2].y, 10, 1e-5);
    RotatePoints(-90, 3, points, PointF{10, 10});
    EXPECT_NEAR(points[0].x, 20, 1e-5);
    EXPECT_NEAR(points[0].y, 10, 1e-5);
    RotatePoints(45, 0, nullptr, PointF{});
}

}  // namespace
}  // namespace Mirelon::Display
