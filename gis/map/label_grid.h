// Label candidates and the collision grid that keeps labels apart.
//
// A candidate is a set of text boxes in device pixels (y downward) and the glyph runs drawn in
// them. A box's corner (x, y) is the bottom-left of its text, on the baseline side; its angle is
// in whole degrees, counter-clockwise on the device: the baseline runs along (cos a, -sin a) and
// the text's top lies towards (-sin a, -cos a). Every generator and the label pass use this one
// convention.
//
// The grid covers the frame with cells of 5 x 5 pixels, one byte each (0 free, 1 taken), counted
// from the frame's top-left corner, which need not be the device's (0, 0). A box is walked cell
// by cell with the integer sine table, so testing a label costs no floating point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Mirelon::Mapping {

struct TextBox {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t angle = 0;  // degrees, counter-clockwise on the device
};

// Text drawn with its bottom-left corner at the box of the same index.
struct GlyphRun {
    std::u16string text;
};

struct LabelCandidate {
    std::vector<TextBox> boxes;
    std::vector<GlyphRun> runs;  // one per box

    void Clear()
    {
        boxes.clear();
        runs.clear();
    }
};

// Where a placed text stands, for the duplicate strategies: the middle of its candidate's
// bounding box and that box's larger side, in pixels.
struct Placement {
    int32_t centreX = 0;
    int32_t centreY = 0;
    double size = 0;
};

class CollisionGrid {
public:
    static constexpr int32_t kCellSize = 5;  // pixels per cell side

    // Cells for a frame of width x height pixels whose top-left corner is device (left, top), all
    // free: device pixel (x, y) lies in cell ((x - left) / 5, (y - top) / 5).
    void Init(int32_t left, int32_t top, int32_t width, int32_t height);
    // The same for a frame at the device's (0, 0).
    void Init(int32_t width, int32_t height) { Init(0, 0, width, height); }
    // No cells at all: everything is refused.
    void Clear();

    // Every box of the candidate lies on free cells inside the grid.
    bool Fits(const LabelCandidate& candidate) const;
    bool Fits(const TextBox& box) const;
    // Takes the cells of every box; a box's walk stops at its first cell outside the grid.
    void Mark(const LabelCandidate& candidate);
    void Mark(const TextBox& box);

    // Cells are counted from the frame's top-left corner.
    bool IsTaken(int32_t column, int32_t row) const;
    int32_t Columns() const { return columns_; }
    int32_t Rows() const { return rows_; }
    int32_t Left() const { return left_; }
    int32_t Top() const { return top_; }

private:
    int32_t left_ = 0;  // device pixel of the first cell's corner
    int32_t top_ = 0;
    int32_t columns_ = 0;
    int32_t rows_ = 0;
    std::vector<uint8_t> cells_;  // row by row
};

// The centre and size of a candidate's bounding box, in pixels from the frame's top-left corner
// (left, top). A box with a coordinate below 0 or above 10000 from that corner gives a placement
// of zeros.
Placement CentreAndSize(const LabelCandidate& candidate, int32_t left = 0, int32_t top = 0);

// The cheap hash of the placed texts: 0xDEADBEEF plus at most 16 evenly spaced code units, in
// unsigned 32-bit arithmetic.
uint32_t TextHash(std::u16string_view text);

}  // namespace Mirelon::Mapping
