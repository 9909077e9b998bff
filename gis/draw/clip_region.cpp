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

    const double* part = points;
    for (int32_t p = 0; p < partCount; ++p) {
        const int32_t n = std::max(counts[p], 0);
        for (int32_t i = 0; i < n; ++i) {
            const double* a = part + 2 * i;
            const double* b = part + 2 * ((i + 1) % n);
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
        part += 2 * n;
    }
    if (box_.state != ravel::bbox_t::finite)
        return;
    box_.xmin -= kBoxMargin;
    box_.ymin -= kBoxMargin;
    box_.xmax += kBoxMargin;
    box_.ymax += kBoxMargin;

    bandCount_ = ChooseBandCount();
    const double h = (box_.ymax - box_.ymin + 1) / bandCount_;
    bands_.resize(size_t(bandCount_));
    for (int32_t i = 0; i < bandCount_; ++i)
        BuildBand(bands_[size_t(i)], box_.ymin + i * h, box_.ymin + (i + 1) * h);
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

void ClipRegion::BuildBand(std::vector<Cell>& cells, double top, double bottom) const
{
    struct Interval {
        double from, to;
    };
    std::vector<Interval> busy;
    for (const Edge& e : edges_) {
        if (!(e.y0 <= bottom && e.y1 >= top))
            continue;
        Interval pair{};
        EdgeRangeInBand(e, top, bottom, pair.from, pair.to);
        // Grow the pair over every interval it touches, then insert it in order of its start.
        for (bool merged = true; merged;) {
            merged = false;
            for (auto it = busy.begin(); it != busy.end(); ++it) {
                if (it->from <= pair.to && pair.from <= it->to) {
                    pair.from = std::min(pair.from, it->from);
                    pair.to = std::max(pair.to, it->to);
                    busy.erase(it);
                    merged = true;
                    break;
                }
            }
        }
        auto at = std::find_if(busy.begin(), busy.end(),
                               [&](const Interval& v) { return v.from > pair.from; });
        busy.insert(at, pair);
    }
    if (busy.empty())
        busy.push_back({box_.xmin, box_.xmax});

    cells.clear();
    cells.reserve(busy.size() * 2 + 1);
    double gapFrom = box_.xmin;
    for (const Interval& iv : busy) {
        cells.push_back(Cell{gapFrom, iv.from, false, {}});
        Cell edgeCell{iv.from, iv.to, false, {}};
        for (size_t i = 0; i < edges_.size(); ++i) {
            const Edge& e = edges_[i];
            if (!(e.y0 <= bottom && e.y1 >= top))
                continue;
            double lo = 0, hi = 0;
            EdgeRangeInBand(e, top, bottom, lo, hi);
            if (lo <= iv.to && iv.from <= hi)
                edgeCell.edges.push_back(int32_t(i));
        }
        cells.push_back(std::move(edgeCell));
        gapFrom = iv.to;
    }
    cells.push_back(Cell{gapFrom, box_.xmax, false, {}});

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
    const std::vector<Cell>& cells = bands_[size_t(band)];
    for (size_t j = 0; j < cells.size(); ++j) {
        const Cell& cell = cells[j];
        if (!(cell.from <= x && x < cell.to))
            continue;
        if (cell.edges.empty())
            return cell.inside;
        int32_t n = 0;
        for (int32_t index : cell.edges) {
            const Edge& e = edges_[size_t(index)];
            if (e.y0 <= y && y < e.y1 && x >= e.XAt(y))
                ++n;
        }
        const bool before = j > 0 && cells[j - 1].inside;
        return (n & 1) ? !before : before;
    }
    return false;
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
