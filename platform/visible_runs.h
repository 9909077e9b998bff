// The parts of a polyline that cross a box, each with the distance along the polyline at which it
// starts. Dashed strokes use it to generate dashes only where they can be seen: a pattern's phase
// at a run's start is that distance, so the dashes inside the box are those of the whole line,
// while a line running millions of pixels off the surface costs one step per segment instead of
// one per dash.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

struct VisibleRun {
    std::size_t first = 0;  // index of the run's first point in VisibleRuns::points
    std::size_t count = 0;  // its points (2 or more)
    double start = 0;       // distance along the polyline to the run's first point
};

struct VisibleRuns {
    std::vector<double> points;  // x, y pairs of every run, one run after another
    std::vector<VisibleRun> runs;
};

// Appends to out the runs of the open polyline of count (x, y) pairs inside the box [left,
// right] x [top, bottom]. A run is cut where the polyline leaves the box and starts again where it
// comes back, so callers widen the box by whatever a stroke adds beyond its centre line (half the
// width, caps, mitres). Points that are not finite end the current run and add nothing to the
// distance.
void AddVisibleRuns(const double* xy, std::size_t count, double left, double top, double right,
                    double bottom, VisibleRuns* out);

}  // namespace platform
