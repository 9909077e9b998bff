// The collision grid's walk of (turned) boxes, its refusals at the frame's edges, the centre and
// size of candidates and the text hash of placed texts.
#include "gis/map/label_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace Mirelon::Mapping {
namespace {

using Cells = std::set<std::pair<int32_t, int32_t>>;  // (column, row)

Cells TakenCells(const CollisionGrid& grid)
{
    Cells out;
    for (int32_t r = 0; r < grid.Rows(); ++r)
        for (int32_t c = 0; c < grid.Columns(); ++c)
            if (grid.IsTaken(c, r))
                out.insert({c, r});
    return out;
}

Cells Block(int32_t c1, int32_t c2, int32_t r1, int32_t r2)
{
    Cells out;
    for (int32_t c = c1; c <= c2; ++c)
        for (int32_t r = r1; r <= r2; ++r)
            out.insert({c, r});
    return out;
}

LabelCandidate One(const TextBox& box)
{
    LabelCandidate c;
    c.boxes.push_back(box);
    c.runs.push_back({u"x"});
    return c;
}

TEST(CollisionGrid, SizesCellsFromTheDevice)
{
    CollisionGrid grid;
    grid.Init(1920, 1080);
    EXPECT_EQ(grid.Columns(), 385);  // 1920 / 5 + 1
    EXPECT_EQ(grid.Rows(), 217);
    grid.Clear();
    EXPECT_EQ(grid.Columns(), 0);
    EXPECT_FALSE(grid.Fits(TextBox{10, 20, 5, 5, 0}));
}

struct WalkCase {
    const char* name;
    TextBox box;
    Cells cells;
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class GridWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(GridWalk, MarksTheCellsOfTheBox)
{
    CollisionGrid grid;
    grid.Init(100, 100);
    ASSERT_TRUE(grid.Fits(GetParam().box));
    grid.Mark(GetParam().box);
    EXPECT_EQ(TakenCells(grid), GetParam().cells);
    EXPECT_FALSE(grid.Fits(GetParam().box));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, GridWalk,
    testing::Values(
        // 12 x 7 at (0, 27): (12 + 4) / 5 + 1 = 4 steps along -> columns 0-4; (7 + 4) / 5 + 1 =
        // 3 steps up from row 27 / 5 = 5 -> rows 5, 4, 3, 2.
        WalkCase{"Horizontal", {0, 27, 12, 7, 0}, Block(0, 4, 2, 5)},
        // Turned 90 degrees counter-clockwise: the baseline runs up (rows 10, 9, 8, 7 for
        // (10 + 4) / 5 + 1 = 3 steps) and the top lies to the left (columns 10, 9, 8).
        WalkCase{"QuarterTurn", {50, 50, 10, 5, 90}, Block(8, 10, 7, 10)},
        // Half a turn: the baseline runs left, the top lies below.
        WalkCase{"HalfTurn", {50, 50, 10, 5, 180}, Block(7, 10, 10, 12)}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The pixels (centres) of a box that fall in cells the walk did not mark.
int UnmarkedPixels(const TextBox& box)
{
    CollisionGrid grid;
    grid.Init(400, 400);
    grid.Mark(box);
    const double a = box.angle * M_PI / 180;
    int missed = 0;
    for (double u = 0.5; u < box.width; u += 1)
        for (double v = 0.5; v < box.height; v += 1) {
            // Along the baseline (cos a, -sin a), up (-sin a, -cos a).
            const double x = box.x + u * std::cos(a) - v * std::sin(a);
            const double y = box.y - u * std::sin(a) - v * std::cos(a);
            if (!grid.IsTaken(int(std::floor(x / 5)), int(std::floor(y / 5))))
                ++missed;
        }
    return missed;
}

TEST(CollisionGrid, TurnedBoxesLeaveNoHoles)
{
    // Every pixel of a box turned by any whole angle lies in a marked cell.
    for (int angle = -180; angle < 180; ++angle) {
        for (const int32_t corner : {200, 203}) {
            SCOPED_TRACE(testing::Message() << angle << " at " << corner);
            EXPECT_EQ(UnmarkedPixels(TextBox{corner, 401 - corner, 120, 17, angle}), 0);
        }
    }
}

TEST(CollisionGrid, RefusesBoxesReachingOutside)
{
    struct Case {
        TextBox box;
        bool fits;
    } cases[] = {
        {{70, 50, 16, 7, 0}, true},    // columns 14-19 of 21
        {{80, 50, 16, 7, 0}, false},   // 16 + 5 = column 21: the margin step leaves the grid
        {{10, 17, 20, 7, 0}, true},    // rows 3 down to 0
        {{10, 12, 20, 7, 0}, false},   // rows 2 down to -1: the margin step leaves the grid
        {{10, 8, 20, 7, 0}, false},    // rows 1 to -2: the text's top is 1 pixel from the edge
        {{-3, 50, 10, 5, 0}, false},   // 3 pixels left of the frame: column -1, not 0
        {{95, 50, 10, 5, 90}, true},   // turned up along the right edge, top to the left
        {{50, 2, 10, 5, 90}, false},   // turned up from row 0
    };
    CollisionGrid grid;
    grid.Init(100, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box.x << "," << c.box.y << " angle " << c.box.angle);
        EXPECT_EQ(grid.Fits(c.box), c.fits);
    }
}

TEST(CollisionGrid, CountsCellsFromTheFramesCorner)
{
    // A frame of 100 x 100 pixels whose corner is device (1003, 2002): the same boxes as at the
    // device's (0, 0), moved with it, fit and take the same cells.
    CollisionGrid grid;
    grid.Init(1003, 2002, 100, 100);
    EXPECT_EQ(grid.Columns(), 21);
    struct Case {
        TextBox box;  // at the device's (0, 0)
        bool fits;
    } cases[] = {
        {{70, 50, 16, 7, 0}, true},   // reaching the right margin
        {{80, 50, 16, 7, 0}, false},  // beyond it
        {{0, 40, 10, 5, 0}, true},    // on the frame's left edge
        {{-3, 50, 10, 5, 0}, false},  // 3 pixels left of it
        {{10, 17, 20, 7, 0}, true},   // by the top edge
        {{10, 12, 20, 7, 0}, false},
        {{95, 50, 10, 5, 90}, true},  // turned up along the right edge
        {{50, 50, 40, 7, 33}, true},  // turned at an angle inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box.x << "," << c.box.y << " angle " << c.box.angle);
        TextBox moved = c.box;
        moved.x += 1003;
        moved.y += 2002;
        EXPECT_EQ(grid.Fits(moved), c.fits);
    }
    // Cells are counted from the corner: the horizontal 12 x 7 box at (0, 27) of the frame takes
    // columns 0-4 and rows 2-5, as at the device's (0, 0).
    grid.Mark(TextBox{1003, 2002 + 27, 12, 7, 0});
    EXPECT_EQ(TakenCells(grid), Block(0, 4, 2, 5));
    // Neighbours collide by their distance in the frame, not by cells of the device's grid.
    EXPECT_FALSE(grid.Fits(TextBox{1003 + 22, 2002 + 27, 10, 7, 0}));
    EXPECT_TRUE(grid.Fits(TextBox{1003 + 25, 2002 + 27, 10, 7, 0}));
}

TEST(CollisionGrid, NeighboursCloserThanACellCollide)
{
    CollisionGrid grid;
    grid.Init(200, 100);
    // Ink from x = 10 to 20; the walk takes columns 2-5 (the margin step reaches x = 29).
    grid.Mark(TextBox{10, 50, 10, 7, 0});
    struct Case {
        int32_t x;
        bool fits;
    } cases[] = {{30, true}, {29, false}, {22, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(grid.Fits(One(TextBox{c.x, 50, 10, 7, 0})), c.fits);
    }
    // A candidate fits only when every box does.
    LabelCandidate two = One(TextBox{100, 50, 10, 7, 0});
    two.boxes.push_back(TextBox{12, 50, 4, 4, 0});
    EXPECT_FALSE(grid.Fits(two));
}

TEST(CentreAndSize, BoundsEveryCornerOfEveryBox)
{
    struct Case {
        const char* name;
        std::vector<TextBox> boxes;
        int32_t x, y;
        double size;
    } cases[] = {
        // Corners (10, 50), (10, 40), (50, 50), (50, 40).
        {"Horizontal", {{10, 50, 40, 10, 0}}, 30, 45, 40},
        // Baseline up from (50, 50) to (50, 10), top to the left: x 40-50, y 10-50.
        {"QuarterTurn", {{50, 50, 40, 10, 90}}, 45, 30, 40},
        // Two boxes side by side: x 10-70, y 38-50.
        {"TwoBoxes", {{10, 50, 20, 12, 0}, {50, 50, 20, 12, 0}}, 40, 44, 60},
        {"NegativeCoordinate", {{10, 50, 20, 12, 0}, {-1, 50, 20, 12, 0}}, 0, 0, 0},
        {"BeyondTenThousand", {{10001, 50, 20, 12, 0}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelCandidate candidate;
        candidate.boxes = c.boxes;
        const Placement p = CentreAndSize(candidate);
        EXPECT_EQ(p.centreX, c.x);
        EXPECT_EQ(p.centreY, c.y);
        EXPECT_EQ(p.size, c.size);
        // The same boxes in a frame whose corner is device (-500, 20000), counted from it.
        LabelCandidate moved = candidate;
        for (TextBox& box : moved.boxes) {
            box.x -= 500;
            box.y += 20000;
        }
        const Placement q = CentreAndSize(moved, -500, 20000);
        EXPECT_EQ(q.centreX, c.x);
        EXPECT_EQ(q.centreY, c.y);
        EXPECT_EQ(q.size, c.size);
    }
}

TEST(TextHash, SamplesAtMostSixteenEvenlySpacedUnits)
{
    EXPECT_EQ(TextHash(u""), 0xDEADBEEFu);
    // One unit: 0xDEADBEEF + 0x61.
    EXPECT_EQ(TextHash(u"a"), 0xDEADBF50u);
    // 40 units: step 40 / 16 + 1 = 3, samples at 0, 3, ..., 36 (13 of them):
    // 0xDEADBEEF + 13 x 0x61 = 0xDEADC3DC.
    const std::u16string base(40, u'a');
    EXPECT_EQ(TextHash(base), 0xDEADC3DCu);
    for (size_t i = 0; i < base.size(); ++i) {
        std::u16string changed = base;
        changed[i] = u'b';
        const bool sampled = i % 3 == 0 && i <= 36;
        SCOPED_TRACE(i);
        EXPECT_EQ(TextHash(changed), sampled ? 0xDEADC3DDu : 0xDEADC3DCu);
    }
    // Units above 0x7fff add as unsigned values.
    EXPECT_EQ(TextHash(u"\xffff\xffff"), 0xDEADBEEFu + 2u * 0xffffu);
}

}  // namespace
}  // namespace Mirelon::Mapping
