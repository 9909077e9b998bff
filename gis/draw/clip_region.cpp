#include "gis/draw/clip_region.h"

#include "gis/draw/pixel_blender.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {

void ClipRegion::Build(int32_t partCount, const double* points, const int32_t* counts)
{
    built_ = true;
    edges_.clear();
    bands_.clear();
    box_ = ravel::bbox_t();
    if (partCount < 0 || points == nullptr || counts == nullptr)
        partCount = 0;

    int64_t total = 0;
    for (int32_t p = 0; p < partCount; ++p)
        total += std::max(counts[p], 0);
    edges_.reserve(size_t(total));

    // A vertex that is not finite is dropped: its part closes over the vertices that remain.
    std::vector<const double*> ring;
    const double* part = points;
    for (int32_t p = 0; p < partCount; ++p) {
        const int32_t count = std::max(counts[p], 0);
        ring.clear();
        for (int32_t i = 0; i < count; ++i) {
            const double* a = part + 2 * i;
            if (std::isfinite(a[0]) && std::isfinite(a[1]))
                ring.push_back(a);
        }
        part += 2 * count;
        const size_t n = ring.size();
        for (size_t i = 0; i < n; ++i) {
            const double* a = ring[i];
            const double* b = ring[(i + 1) % n];
            if (box_.state != ravel::bbox_t::finite) {
                box_.state = ravel::bbox_t::finite;
                box_.xmin = box_.xmax = a[0];
                box_.ymin = box_.ymax = a[1];
            } else {
                box_.xmin = std::min(box_.xmin, a[0]);
                box_.xmax = std::max(box_.xmax, a[0]);
                box_.ymin = std::min(box_.ymin, a[1]);
                box_.ymax = std::max(box_.ymax, a[1]);
            }
            if (a[0] == b[0] && a[1] == b[1])
                continue;
            Edge e{a[0], a[1], b[0], b[1], 0, 0};
            if (e.y0 > e.y1) {
                std::swap(e.x0, e.x1);
                std::swap(e.y0, e.y1);
            }
            if (e.y1 != e.y0) {
                e.k = (e.x1 - e.x0) / (e.y1 - e.y0);
                e.c = e.y0 * e.k;
            }
            edges_.push_back(e);
        }
    }
    if (box_.state != ravel::bbox_t::finite)
        return;
    box_.xmin -= kBoxMargin;
    box_.ymin -= kBoxMargin;
    box_.xmax += kBoxMargin;
    box_.ymax += kBoxMargin;

    bandCount_ = ChooseBandCount();
    double h = 0;
    auto bandOf = [&](double y) {
        const double b = std::floor((y - box_.ymin) / h);
        return int32_t(std::clamp(b, 0.0, double(bandCount_ - 1)));
    };
    // The band count follows the middle edges' lengths, so edges placed first and last in a part
    // can be far longer and cross every one of thousands of bands, each crossing stored twice.
    // Past a budget of crossings per edge the bands grow taller, which changes no answer.
    const int64_t budget = kBandEntriesPerEdge * int64_t(edges_.size()) + kBandEntriesFree;
    for (;;) {
        h = (box_.ymax - box_.ymin + 1) / bandCount_;
        int64_t entries = 0;
        for (const Edge& e : edges_)
            entries += std::min(bandOf(e.y1) + 1, bandCount_ - 1) - std::max(bandOf(e.y0) - 1, 0) + 1;
        if (entries <= budget || bandCount_ == kMinBands)
            break;
        bandCount_ = int32_t(std::max<int64_t>(kMinBands, bandCount_ * budget / entries));
    }
    // The edges each band may meet, found from each edge's y-range rather than by testing every
    // edge for every band. The range is widened by a band on either side, so that rounding in the
    // division never leaves out an edge that BuildBand's own test admits; indices stay in edge
    // order.
    std::vector<std::vector<int32_t>> candidates(static_cast<size_t>(bandCount_));
    for (size_t i = 0; i < edges_.size(); ++i) {
        const int32_t first = std::max(bandOf(edges_[i].y0) - 1, 0);
        const int32_t last = std::min(bandOf(edges_[i].y1) + 1, bandCount_ - 1);
        for (int32_t b = first; b <= last; ++b)
            candidates[size_t(b)].push_back(int32_t(i));
    }
    bands_.resize(size_t(bandCount_));
    for (int32_t i = 0; i < bandCount_; ++i)
        BuildBand(bands_[size_t(i)], candidates[size_t(i)], box_.ymin + i * h, box_.ymin + (i + 1) * h);
}

// The band height follows the typical edge length (the mean with the longest and shortest tenth
// of the edges, taken in edge order, left out), so that a cell holds few edges at any scale.
int32_t ClipRegion::ChooseBandCount() const
{
    const int64_t n = int64_t(edges_.size());
    int64_t b = std::max<int64_t>(n / 10, 1);
    if (n - 2 * b <= 0)
        b = 0;
    double sum = 0;
    int64_t used = 0;
    for (int64_t i = b; i <= n - b - 1; ++i, ++used) {
        const Edge& e = edges_[size_t(i)];
        sum += std::hypot(e.x1 - e.x0, e.y1 - e.y0);
    }
    if (used == 0 || !(sum > 0))
        return kMinBands;
    const double mean = sum / double(used);
    const double bands = (box_.ymax - box_.ymin + 1) / mean;
    if (!(bands >= kMinBands))
        return kMinBands;
    if (bands >= kMaxBands)
        return kMaxBands;
    return int32_t(bands);
}

void ClipRegion::EdgeRangeInBand(const Edge& e, double top, double bottom, double& lo, double& hi)
{
    const double exMin = std::min(e.x0, e.x1);
    const double exMax = std::max(e.x0, e.x1);
    if (e.k == 0) {
        lo = exMin;
        hi = exMax;
        return;
    }
    lo = std::clamp(e.XAt(top), exMin, exMax);
    hi = std::clamp(e.XAt(bottom), exMin, exMax);
    if (lo > hi)
        std::swap(lo, hi);
}

void ClipRegion::BuildBand(std::vector<Cell>& cells, const std::vector<int32_t>& candidates,
                           double top, double bottom) const
{
    struct Interval {
        double from, to;
    };
    // The x-ranges of the edges that meet the band, then their union: touching or overlapping
    // ranges join into one interval.
    struct EdgeRange {
        double from, to;
        int32_t edge;
    };
    std::vector<EdgeRange> ranges;
    ranges.reserve(candidates.size());
    for (int32_t index : candidates) {
        const Edge& e = edges_[size_t(index)];
        if (!(e.y0 <= bottom && e.y1 >= top))
            continue;
        EdgeRange r{0, 0, index};
        EdgeRangeInBand(e, top, bottom, r.from, r.to);
        ranges.push_back(r);
    }
    std::vector<EdgeRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const EdgeRange& a, const EdgeRange& b) { return a.from < b.from; });
    std::vector<Interval> busy;
    for (const EdgeRange& r : sorted) {
        if (!busy.empty() && r.from <= busy.back().to)
            busy.back().to = std::max(busy.back().to, r.to);
        else
            busy.push_back({r.from, r.to});
    }
    if (busy.empty())
        busy.push_back({box_.xmin, box_.xmax});

    cells.clear();
    cells.reserve(busy.size() * 2 + 1);
    double gapFrom = box_.xmin;
    for (const Interval& iv : busy) {
        cells.push_back(Cell{gapFrom, iv.from, false, {}});
        cells.push_back(Cell{iv.from, iv.to, false, {}});
        gapFrom = iv.to;
    }
    cells.push_back(Cell{gapFrom, box_.xmax, false, {}});
    // Each edge lies in exactly one interval (the one holding its range's start); edges are
    // visited in index order, so every cell lists its edges in that order.
    for (const EdgeRange& r : ranges) {
        const auto at = std::upper_bound(busy.begin(), busy.end(), r.from,
                                         [](double x, const Interval& v) { return x < v.from; });
        const size_t interval = size_t(at - busy.begin()) - 1;
        cells[2 * interval + 1].edges.push_back(r.edge);
    }

    // Inside flags of the gap cells, left to right: crossing an edge cell at the band's middle
    // flips the state once per edge that spans that height. The outermost gaps are outside.
    const double ym = (top + bottom) / 2;
    const size_t last = cells.size() - 1;
    for (size_t j = 2; j < last; j += 2) {
        const double t = (cells[j].from + cells[j].to) / 2;
        int32_t n = 0;
        for (int32_t index : cells[j - 1].edges) {
            const Edge& e = edges_[size_t(index)];
            if (e.y0 <= ym && ym < e.y1 && e.XAt(ym) <= t)
                ++n;
        }
        cells[j].inside = cells[j - 2].inside != ((n & 1) != 0);
    }
    if (cells.size() == 3 && cells[1].edges.empty())
        cells[1].inside = false;
}

bool ClipRegion::Contains(double x, double y) const
{
    if (!built_)
        return true;
    if (edges_.empty() || std::isnan(x) || std::isnan(y))
        return false;
    if (x < box_.xmin || x > box_.xmax || y < box_.ymin || y > box_.ymax)
        return false;
    const double h = (box_.ymax - box_.ymin + 1) / bandCount_;
    const int32_t band = std::clamp(int32_t((y - box_.ymin) / h), 0, bandCount_ - 1);
    // The cells run left to right, each starting where the one before ends (some empty), so the
    // one holding x is the last that starts at or before it: found by halving, as a band crossed
    // by thousands of edges has thousands of cells.
    const std::vector<Cell>& cells = bands_[size_t(band)];
    size_t low = 0, high = cells.size();  // the cell holding x is in [low, high)
    while (high - low > 1) {
        ++cellsExamined_;
        const size_t middle = low + (high - low) / 2;
        if (cells[middle].from <= x)
            low = middle;
        else
            high = middle;
    }
    const Cell& cell = cells[low];
    ++cellsExamined_;
    if (!(cell.from <= x && x < cell.to))
        return false;
    if (cell.edges.empty())
        return cell.inside;
    int32_t n = 0;
    for (int32_t index : cell.edges) {
        const Edge& e = edges_[size_t(index)];
        if (e.y0 <= y && y < e.y1 && x >= e.XAt(y))
            ++n;
    }
    const bool before = low > 0 && cells[low - 1].inside;
    return (n & 1) ? !before : before;
}

bool AlphaPlane::BlendAlpha(const ClipRegion* mask, uint8_t value, int32_t x, int32_t y)
{
    if (bytes == nullptr || x < 0 || y < 0 || x >= width || y >= height)
        return false;
    if (mask != nullptr && !mask->Contains(x, y))
        return false;
    uint8_t& a = bytes[size_t(y) * size_t(stride) + size_t(x)];
    a = CombineAlpha(a, value);
    return true;
}

void AlphaPlane::FillAlphaSpan(const ClipRegion* mask, int32_t x, int32_t y, int32_t n,
                               uint8_t value)
{
    if (bytes == nullptr || y < 0 || y >= height || n <= 0)
        return;
    int32_t end = int32_t(std::min<int64_t>(int64_t(x) + n, width));
    uint8_t* row = bytes + size_t(y) * size_t(stride);
    for (int32_t i = std::max(x, 0); i < end; ++i)
        if (mask == nullptr || mask->Contains(i, y))
            row[i] = value;
}

}  // namespace Mirelon::Display
