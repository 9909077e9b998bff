#include "platform/visible_runs.h"

#include <cmath>

namespace platform {

namespace {

// Narrows [t0, t1] to the parameters where p + t * d lies on the inner side of one box edge
// (Liang-Barsky): q is the distance to the edge, positive inside, and p its rate of change.
bool ClipEdge(double p, double q, double* t0, double* t1) {
    if (p == 0) return q >= 0;
    const double t = q / p;
    if (p < 0) {
        if (t > *t1) return false;
        if (t > *t0) *t0 = t;
    } else {
        if (t < *t0) return false;
        if (t < *t1) *t1 = t;
    }
    return true;
}

}  // namespace

void AddVisibleRuns(const double* xy, std::size_t count, double left, double top, double right,
                    double bottom, VisibleRuns* out) {
    double distance = 0;
    bool open = false;  // a run is being extended
    auto endRun = [&] {
        if (open && out->runs.back().count < 2) {
            out->points.resize(2 * out->runs.back().first);
            out->runs.pop_back();
        }
        open = false;
    };
    for (std::size_t i = 1; i < count; ++i) {
        const double ax = xy[2 * i - 2], ay = xy[2 * i - 1];
        const double bx = xy[2 * i], by = xy[2 * i + 1];
        const double dx = bx - ax, dy = by - ay;
        const double length = std::hypot(dx, dy);
        if (!std::isfinite(length)) {
            endRun();
            continue;
        }
        double t0 = 0, t1 = 1;
        const bool inside = ClipEdge(-dx, ax - left, &t0, &t1) && ClipEdge(dx, right - ax, &t0, &t1) &&
                            ClipEdge(-dy, ay - top, &t0, &t1) && ClipEdge(dy, bottom - ay, &t0, &t1);
        if (!inside) {
            endRun();
        } else {
            if (!open || t0 > 0) {
                endRun();
                out->runs.push_back({out->points.size() / 2, 1, distance + t0 * length});
                out->points.push_back(ax + t0 * dx);
                out->points.push_back(ay + t0 * dy);
                open = true;
            }
            out->points.push_back(t1 == 1 ? bx : ax + t1 * dx);
            out->points.push_back(t1 == 1 ? by : ay + t1 * dy);
            ++out->runs.back().count;
            if (t1 < 1) endRun();
        }
        distance += length;
    }
    endRun();
}

}  // namespace platform
