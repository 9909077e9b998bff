// The device context's rasteriser on AGG: aliased fills and strokes by thresholding AGG's area
// coverage at one half (for a straight edge crossing a pixel that is exactly "the centre is
// inside"), and anti-aliased glyph fills.
#include <agg_basics.h>
#include <agg_conv_dash.h>
#include <agg_conv_stroke.h>
#include <agg_gamma_functions.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_scanline_bin.h>
#include <agg_scanline_u.h>

#include "platform/dc_detail.h"
#include "platform/visible_runs.h"

#include <agg_path_storage.h>

#include <cmath>

namespace platform::detail {
namespace {

// Pixel centres that lie exactly on an edge are decided by moving the geometry up and left by
// one subpixel step of the rasteriser: a centre on a left or top edge is then inside, on a right
// or bottom edge outside, so that a stroke of width w covers exactly w rows or columns.
constexpr double kTieShift = 1.0 / 256.0;

// The path as an AGG vertex source.
class PathSource {
public:
    explicit PathSource(const Path& path) : path_(path) {}
    void rewind(unsigned) { index_ = 0; }
    unsigned vertex(double* x, double* y) {
        if (index_ >= path_.size()) return agg::path_cmd_stop;
        const PathVertex& v = path_[index_++];
        *x = v.x - kTieShift;
        *y = v.y - kTieShift;
        switch (v.command) {
            case PathVertex::kMove:
                return agg::path_cmd_move_to;
            case PathVertex::kLine:
                return agg::path_cmd_line_to;
            case PathVertex::kClose:
                return unsigned(agg::path_cmd_end_poly) | unsigned(agg::path_flags_close);
        }
        return agg::path_cmd_stop;
    }

private:
    const Path& path_;
    std::size_t index_ = 0;
};

using AggRasteriser = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;

void Prepare(AggRasteriser* ras, const Rect& bounds, agg::filling_rule_e rule, bool aliased) {
    ras->reset();
    ras->clip_box(bounds.left, bounds.top, bounds.right, bounds.bottom);
    ras->filling_rule(rule);
    if (aliased)
        ras->gamma(agg::gamma_threshold(0.5));
    else
        ras->gamma(agg::gamma_none());
}

// How far a stroke's outline reaches beyond its centre line, in widths (round joins and butt or
// round caps: half the width; a margin is added on top).
constexpr double kOutlineReach = 1.0;

// The path's sub-paths as open polylines (a closed one ends on its first point again); true when
// every point lies inside the box.
bool ReadPolylines(const Path& path, double left, double top, double right, double bottom,
                   std::vector<double>* points, std::vector<std::size_t>* counts) {
    bool inside = true;
    double startX = 0, startY = 0;
    for (const PathVertex& v : path) {
        double x = v.x, y = v.y;
        if (v.command == PathVertex::kMove) {
            counts->push_back(0);
            startX = x;
            startY = y;
        } else if (counts->empty()) {
            continue;
        } else if (v.command == PathVertex::kClose) {
            x = startX;
            y = startY;
        }
        points->push_back(x - kTieShift);
        points->push_back(y - kTieShift);
        ++counts->back();
        if (!(x >= left && x <= right && y >= top && y <= bottom)) inside = false;
    }
    return inside;
}

}  // namespace

void AddRing(Path* path, const double* xy, int count) {
    if (count < 1) return;
    path->push_back({xy[0], xy[1], PathVertex::kMove});
    for (int i = 1; i < count; ++i) path->push_back({xy[2 * i], xy[2 * i + 1], PathVertex::kLine});
    path->push_back({xy[0], xy[1], PathVertex::kClose});
}

struct Rasteriser::Impl {
    AggRasteriser ras;
    agg::scanline_bin binary;
    agg::scanline_u8 covers;

    void SweepAliased(SpanSink* sink) {
        if (!ras.rewind_scanlines()) return;
        binary.reset(ras.min_x(), ras.max_x());
        while (ras.sweep_scanline(binary)) {
            const int y = binary.y();
            auto span = binary.begin();
            for (unsigned n = binary.num_spans(); n > 0; --n, ++span) {
                const int length = span->len < 0 ? -span->len : span->len;
                sink->Span(y, span->x, span->x + length);
            }
        }
    }

    // Dashes only along the runs of the path near the bounds, each run at the phase the whole
    // path has there; false, adding nothing, when the whole path is near the bounds.
    bool AddVisibleDashes(const Path& path, double width, const std::vector<double>& dashes,
                          const Rect& bounds) {
        const double margin = kOutlineReach * width + 2;
        const double left = bounds.left - margin, top = bounds.top - margin;
        const double right = bounds.right + margin, bottom = bounds.bottom + margin;
        std::vector<double> points;
        std::vector<std::size_t> counts;
        if (ReadPolylines(path, left, top, right, bottom, &points, &counts)) return false;
        VisibleRuns runs;
        std::size_t first = 0;
        for (std::size_t count : counts) {
            AddVisibleRuns(points.data() + 2 * first, count, left, top, right, bottom, &runs);
            first += count;
        }
        double period = 0;
        agg::path_storage storage;
        agg::conv_dash<agg::path_storage> dash(storage);
        for (std::size_t i = 0; i + 1 < dashes.size(); i += 2) {
            dash.add_dash(dashes[i], dashes[i + 1]);
            period += dashes[i] + dashes[i + 1];
        }
        agg::conv_stroke<agg::conv_dash<agg::path_storage>> stroke(dash);
        stroke.width(width);
        stroke.line_cap(agg::butt_cap);
        stroke.line_join(agg::round_join);
        for (const VisibleRun& run : runs.runs) {
            storage.remove_all();
            const double* xy = runs.points.data() + 2 * run.first;
            storage.move_to(xy[0], xy[1]);
            for (std::size_t i = 1; i < run.count; ++i) storage.line_to(xy[2 * i], xy[2 * i + 1]);
            dash.dash_start(period > 0 ? std::fmod(run.start, period) : 0);
            ras.add_path(stroke);
        }
        return true;
    }
};

Rasteriser::Rasteriser() : impl_(std::make_unique<Impl>()) {}
Rasteriser::~Rasteriser() = default;

void Rasteriser::FillAliased(const Path& path, FillMode mode, const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty()) return;
    Prepare(&impl_->ras, bounds, mode == FillMode::Alternate ? agg::fill_even_odd : agg::fill_non_zero,
            true);
    PathSource source(path);
    impl_->ras.add_path(source);
    impl_->SweepAliased(sink);
}

void Rasteriser::StrokeAliased(const Path& path, double width, const std::vector<double>& dashes,
                               const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty() || !(width > 0) || !std::isfinite(width)) return;
    AggRasteriser& ras = impl_->ras;
    Prepare(&ras, bounds, agg::fill_non_zero, true);
    PathSource source(path);
    if (dashes.size() >= 2) {
        if (!impl_->AddVisibleDashes(path, width, dashes, bounds)) {
            agg::conv_dash<PathSource> dash(source);
            for (std::size_t i = 0; i + 1 < dashes.size(); i += 2)
                dash.add_dash(dashes[i], dashes[i + 1]);
            agg::conv_stroke<agg::conv_dash<PathSource>> stroke(dash);
            stroke.width(width);
            stroke.line_cap(agg::butt_cap);
            stroke.line_join(agg::round_join);
            ras.add_path(stroke);
        }
    } else {
        agg::conv_stroke<PathSource> stroke(source);
        stroke.width(width);
        stroke.line_cap(agg::round_cap);
        stroke.line_join(agg::round_join);
        ras.add_path(stroke);
    }
    impl_->SweepAliased(sink);
}

void Rasteriser::FillAntiAliased(const Path& path, const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty()) return;
    AggRasteriser& ras = impl_->ras;
    Prepare(&ras, bounds, agg::fill_non_zero, false);
    PathSource source(path);
    ras.add_path(source);
    if (!ras.rewind_scanlines()) return;
    agg::scanline_u8& sl = impl_->covers;
    sl.reset(ras.min_x(), ras.max_x());
    while (ras.sweep_scanline(sl)) {
        const int y = sl.y();
        auto span = sl.begin();
        for (unsigned n = sl.num_spans(); n > 0; --n, ++span) {
            sink->CoverSpan(y, span->x, span->len, span->covers);
        }
    }
}

}  // namespace platform::detail
