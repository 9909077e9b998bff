/*
 * Checks how a polyline is cut into the runs that lie inside a box. RunsOf passes flat x, y pairs
 * and the box from 0, 0 to 10, 10 to AddVisibleRuns and copies each run out of the shared point
 * array, and a table compares the points and starting distances.
 */
#include "platform/visible_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace platform {
namespace {

struct ExpectedRun {
    std::vector<double> points;
    // Length of the polyline before the run: in the detour case 10 down, 3 across and 5 back up to
    // the box make 18.
    double start;
};

std::vector<ExpectedRun> RunsOf(const std::vector<double>& xy) {
    VisibleRuns out;
    AddVisibleRuns(xy.data(), xy.size() / 2, 0, 0, 10, 10, &out);
    std::vector<ExpectedRun> runs;
    // first and count are in points of two doubles each, hence the factor 2 on both ends of the
    // copied range.
    for (const VisibleRun& r : out.runs)
        runs.push_back({std::vector<double>(out.points.begin() + std::ptrdiff_t(2 * r.first),
                                            out.points.begin() + std::ptrdiff_t(2 * (r.first + r.count))),
                        r.start});
    return runs;
}

TEST(VisibleRuns, CutsWhereThePolylineLeavesTheBoxAndCountsTheDistanceBefore) {
    struct Case {
        const char* name;
        std::vector<double> xy;
        std::vector<ExpectedRun> runs;
    } cases[] = {
        {"inside", {1, 1, 9, 1, 9, 9}, {{{1, 1, 9, 1, 9, 9}, 0}}},
        {"crossing", {-1000, 5, 1000, 5}, {{{0, 5, 10, 5}, 1000}}},
        {"outside", {-5, -5, -5, 20, 20, 20}, {}},
        // Out and back in: two runs, the second after the whole detour's length.
        {"detour", {5, 5, 5, 15, 8, 15, 8, 5}, {{{5, 5, 5, 10}, 0}, {{8, 10, 8, 5}, 18}}},
        // A point that is not finite ends the run and adds no distance.
        {"undefined", {1, 1, 4, 1, NAN, 3, 6, 1, 9, 1}, {{{1, 1, 4, 1}, 0}, {{6, 1, 9, 1}, 3}}},
        {"one point", {5, 5}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<ExpectedRun> runs = RunsOf(c.xy);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].points, c.runs[i].points) << c.name << " run " << i;
            EXPECT_DOUBLE_EQ(runs[i].start, c.runs[i].start) << c.name << " run " << i;
        }
    }
}

}  // namespace
}  // namespace platform
