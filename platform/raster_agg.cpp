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

using Rasteriser = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;

void Prepare(Rasteriser* ras, const Rect& bounds, agg::filling_rule_e rule, bool aliased) {
    ras->clip_box(bounds.left, bounds.top, bounds.right, bounds.bottom);
    ras->filling_rule(rule);
    if (aliased) ras->gamma(agg::gamma_threshold(0.5));
}

void SweepAliased(Rasteriser* ras, SpanSink* sink) {
    if (!ras->rewind_scanlines()) return;
    agg::scanline_bin sl;
    sl.reset(ras->min_x(), ras->max_x());
    while (ras->sweep_scanline(sl)) {
        const int y = sl.y();
        auto span = sl.begin();
        for (unsigned n = sl.num_spans(); n > 0; --n, ++span) {
            const int length = span->len < 0 ? -span->len : span->len;
            sink->Span(y, span->x, span->x + length);
        }
    }
}

}  // namespace

void AddRing(Path* path, const double* xy, int count) {
    if (count < 1) return;
    path->push_back({xy[0], xy[1], PathVertex::kMove});
    for (int i = 1; i < count; ++i) path->push_back({xy[2 * i], xy[2 * i + 1], PathVertex::kLine});
    path->push_back({xy[0], xy[1], PathVertex::kClose});
}

void FillAliased(const Path& path, FillMode mode, const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty()) return;
    Rasteriser ras;
    Prepare(&ras, bounds, mode == FillMode::Alternate ? agg::fill_even_odd : agg::fill_non_zero,
            true);
    PathSource source(path);
    ras.add_path(source);
    SweepAliased(&ras, sink);
}

void StrokeAliased(const Path& path, double width, const std::vector<double>& dashes,
                   const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty() || width <= 0) return;
    Rasteriser ras;
    Prepare(&ras, bounds, agg::fill_non_zero, true);
    PathSource source(path);
    if (dashes.size() >= 2) {
        agg::conv_dash<PathSource> dash(source);
        for (std::size_t i = 0; i + 1 < dashes.size(); i += 2)
            dash.add_dash(dashes[i], dashes[i + 1]);
        agg::conv_stroke<agg::conv_dash<PathSource>> stroke(dash);
        stroke.width(width);
        stroke.line_cap(agg::butt_cap);
        stroke.line_join(agg::round_join);
        ras.add_path(stroke);
    } else {
        agg::conv_stroke<PathSource> stroke(source);
        stroke.width(width);
        stroke.line_cap(agg::round_cap);
        stroke.line_join(agg::round_join);
        ras.add_path(stroke);
    }
    SweepAliased(&ras, sink);
}

void FillAntiAliased(const Path& path, const Rect& bounds, SpanSink* sink) {
    if (path.empty() || bounds.IsEmpty()) return;
    Rasteriser ras;
    Prepare(&ras, bounds, agg::fill_non_zero, false);
    PathSource source(path);
    ras.add_path(source);
    if (!ras.rewind_scanlines()) return;
    agg::scanline_u8 sl;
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
