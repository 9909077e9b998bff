// A set of polygons that answers, for any point, whether it lies inside under the even-odd rule,
// fast enough to be asked for every pixel a raster canvas writes.
//
// The region keeps the polygons' edges and an index of horizontal bands over their bounding box.
// Each band is cut into cells that alternate gap, edge, gap, ..., gap: a gap cell holds no edge
// and is wholly inside or wholly outside; an edge cell holds the indices of the few edges that
// cross it. A point costs one division to find its band, a short scan of the band's cells and,
// inside an edge cell, a crossing count over that cell's edges.
//
// Coordinates are doubles in surface pixels. A region never built contains every point; a built
// region without edges contains none. Owned and read by one canvas under the canvas lock.
#pragma once

#include "core/bbox.h"

#include <cstdint>
#include <vector>

namespace Mirelon::Display {

class ClipRegion {
public:
    // Fewer bands are never made; more than kMaxBands neither, so that a box of many tiny edges
    // cannot ask for an unbounded number of bands.
    static constexpr int32_t kMinBands = 5;
    static constexpr int32_t kMaxBands = 16384;
    // The bands' lists of edges hold at most this many entries per edge, plus kBandEntriesFree;
    // edges far longer than the typical one make the bands taller rather than the lists longer.
    static constexpr int64_t kBandEntriesPerEdge = 16;
    static constexpr int64_t kBandEntriesFree = 1 << 16;
    // The bounding box grows by this much on every side after a build.
    static constexpr double kBoxMargin = 0.2;

    // An edge, oriented so that y0 <= y1. Its x at height y is k * y + x0 - c; k and c are 0
    // for a horizontal edge.
    struct Edge {
        double x0, y0, x1, y1, k, c;
        double XAt(double y) const { return k * y + x0 - c; }
    };

    // A half-open x-range [from, to) of one band.
    struct Cell {
        double from = 0;
        double to = 0;
        bool inside = false;
        std::vector<int32_t> edges;
    };

    ClipRegion() = default;

    // Replaces any earlier content. points holds all parts' vertices as pairs of doubles, one
    // part after another; counts the number of vertices of each part. Every part is closed
    // implicitly (its last vertex joins its first); edges of zero length are skipped. A vertex
    // that is not finite is dropped, as if its part did not hold it.
    void Build(int32_t partCount, const double* points, const int32_t* counts);

    // The even-odd test. A NaN coordinate is outside.
    bool Contains(double x, double y) const;

    bool IsBuilt() const { return built_; }
    const ravel::bbox_t& Box() const { return box_; }
    const std::vector<Edge>& Edges() const { return edges_; }
    const std::vector<std::vector<Cell>>& Bands() const { return bands_; }
    int32_t BandCount() const { return bandCount_; }
    // The cells Contains has looked at since the region was made: the work of its lookups.
    uint64_t CellsExamined() const { return cellsExamined_; }

private:
    int32_t ChooseBandCount() const;
    // candidates: indices, in order, of the edges whose y-range may meet the band.
    void BuildBand(std::vector<Cell>& cells, const std::vector<int32_t>& candidates, double bandTop,
                   double bandBottom) const;
    // The x-range (ordered) of an edge inside the band from top to bottom, clamped into the
    // edge's own x-range.
    static void EdgeRangeInBand(const Edge& e, double top, double bottom, double& lo, double& hi);

    ravel::bbox_t box_;
    std::vector<Edge> edges_;
    std::vector<std::vector<Cell>> bands_;
    int32_t bandCount_ = kMinBands;
    bool built_ = false;
    mutable uint64_t cellsExamined_ = 0;
};

// An 8-bit alpha plane (one byte per pixel, rows of `stride` bytes, row 0 at `bytes`), written by
// the rgb565 canvas that keeps transparency beside its colours. A clip region passed as the mask
// limits the writes to the pixels it contains; a null mask admits every pixel.
struct AlphaPlane {
    uint8_t* bytes = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;

    // Blends a coverage value v into the byte a at (x, y) as a + v - ((a * v + 255) >> 8).
    // Returns whether it wrote: false outside the plane or outside the mask.
    bool BlendAlpha(const ClipRegion* mask, uint8_t value, int32_t x, int32_t y);
    // Sets up to n bytes from (x, y) rightward to the value, only those the mask contains,
    // stopping at the row's end. Nothing outside the plane.
    void FillAlphaSpan(const ClipRegion* mask, int32_t x, int32_t y, int32_t n, uint8_t value);
};

}  // namespace Mirelon::Display
