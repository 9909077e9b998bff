#include "gis/map/label_grid.h"

#include "gis/draw/sine_table.h"

#include <algorithm>
#include <climits>

namespace Mirelon::Mapping {

namespace {

constexpr int64_t kTableOne = 10000;  // the sine table's unit
constexpr uint32_t kHashSeed = 0xDEADBEEFu;
constexpr int32_t kMaxHashSamples = 16;
constexpr int32_t kMaxCentreCoordinate = 10000;

// Rounds toward minus infinity, so that a box starting a few pixels left of or above the frame
// lands in column or row -1 and is refused instead of sharing cell 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Calls visit(column, row) for every cell of the box's walk, along the baseline in the outer
// loop and towards the text's top in the inner one, until visit returns false. The walk takes
// one step beyond each side (the "+ 4" rounds up, the "+ 1" adds the margin) so that labels
// keep a cell apart.
//
// A box at a multiple of 90 degrees steps from cell to cell. A box at any other angle is walked
// at half-cell steps from half a step before its exact corner pixel, in units of 1 / 4000 pixel: whole-cell steps of
// a turned box skip cells (the turned steps land twice in some cells and never in others), and
// a label could then overlap another through the holes. Both walks give the same cells for the
// right angles.
template <class Visit>
void WalkBox(const TextBox& frameBox, int32_t left, int32_t top, Visit&& visit)
{
    // In pixels from the frame's corner, so that cell edges fall every 5 pixels from it.
    const struct {
        int64_t x, y, width, height, angle;
    } box{int64_t(frameBox.x) - left, int64_t(frameBox.y) - top, frameBox.width, frameBox.height,
          frameBox.angle};
    const int d = Display::WholeDegrees(double(box.angle));
    const int64_t c = Display::TableCosine(d), s = Display::TableSine(d);
    const int64_t along = (std::max<int64_t>(box.width, 0) + 4) / CollisionGrid::kCellSize + 1;
    const int64_t across = (std::max<int64_t>(box.height, 0) + 4) / CollisionGrid::kCellSize + 1;
    if (d % 90 == 0) {
        const int64_t column0 = FloorDiv(box.x, CollisionGrid::kCellSize);
        const int64_t row0 = FloorDiv(box.y, CollisionGrid::kCellSize);
        for (int64_t i = 0; i <= along; ++i)
            for (int64_t j = 0; j <= across; ++j)
                if (!visit(column0 + (i * c - j * s) / kTableOne,
                           row0 - (i * s + j * c) / kTableOne))
                    return;
        return;
    }
    // A half-cell step (2.5 pixels) along a table direction is (c, s) in 1/4000 pixels.
    constexpr int64_t kUnitsPerPixel = 4000;
    constexpr int64_t kUnitsPerCell = kUnitsPerPixel * CollisionGrid::kCellSize;
    const int64_t x0 = box.x * kUnitsPerPixel, y0 = box.y * kUnitsPerPixel;
    // Starting half a step behind and below catches the cells that the box's start and bottom
    // edges only cut across.
    for (int64_t i = -1; i <= 2 * along; ++i)
        for (int64_t j = -1; j <= 2 * across; ++j)
            if (!visit(FloorDiv(x0 + i * c - j * s, kUnitsPerCell),
                       FloorDiv(y0 - i * s - j * c, kUnitsPerCell)))
                return;
}

}  // namespace

void CollisionGrid::Init(int32_t left, int32_t top, int32_t width, int32_t height)
{
    left_ = left;
    top_ = top;
    columns_ = std::max(width, 0) / kCellSize + 1;
    rows_ = std::max(height, 0) / kCellSize + 1;
    cells_.assign(size_t(columns_) * size_t(rows_), 0);
}

void CollisionGrid::Clear()
{
    cells_.clear();
    columns_ = rows_ = 0;
    left_ = top_ = 0;
}

bool CollisionGrid::IsTaken(int32_t column, int32_t row) const
{
    if (column < 0 || row < 0 || column >= columns_ || row >= rows_)
        return false;
    return cells_[size_t(row) * size_t(columns_) + size_t(column)] != 0;
}

bool CollisionGrid::Fits(const TextBox& box) const
{
    bool fits = true;
    WalkBox(box, left_, top_, [&](int64_t column, int64_t row) {
        if (column < 0 || row < 0 || column >= columns_ || row >= rows_ ||
            cells_[size_t(row) * size_t(columns_) + size_t(column)] != 0)
            fits = false;
        return fits;
    });
    return fits;
}

bool CollisionGrid::Fits(const LabelCandidate& candidate) const
{
    return std::all_of(candidate.boxes.begin(), candidate.boxes.end(),
                       [this](const TextBox& box) { return Fits(box); });
}

void CollisionGrid::Mark(const TextBox& box)
{
    WalkBox(box, left_, top_, [&](int64_t column, int64_t row) {
        if (column < 0 || row < 0 || column >= columns_ || row >= rows_)
            return false;
        cells_[size_t(row) * size_t(columns_) + size_t(column)] = 1;
        return true;
    });
}

void CollisionGrid::Mark(const LabelCandidate& candidate)
{
    for (const TextBox& box : candidate.boxes)
        Mark(box);
}

Placement CentreAndSize(const LabelCandidate& candidate, int32_t left, int32_t top)
{
    int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
    for (const TextBox& box : candidate.boxes) {
        const int64_t bx = int64_t(box.x) - left, by = int64_t(box.y) - top;
        if (bx < 0 || by < 0 || bx > kMaxCentreCoordinate || by > kMaxCentreCoordinate)
            return {};
        // The grid's table, so that right angles are exact and truncation matches the walk.
        const int d = Display::WholeDegrees(double(box.angle));
        const double sa = Display::TableSine(d) / double(kTableOne);
        const double ca = Display::TableCosine(d) / double(kTableOne);
        const double x = double(bx), y = double(by), w = box.width, h = box.height;
        const double corners[4][2] = {{x, y},
                                      {x - h * sa, y - h * ca},
                                      {x + w * ca, y - w * sa},
                                      {x + w * ca - h * sa, y - w * sa - h * ca}};
        for (const auto& corner : corners) {
            const int64_t cx = int64_t(corner[0]), cy = int64_t(corner[1]);
            x1 = std::min(x1, cx);
            y1 = std::min(y1, cy);
            x2 = std::max(x2, cx);
            y2 = std::max(y2, cy);
        }
    }
    if (candidate.boxes.empty())
        return {};
    Placement p;
    p.centreX = int32_t((x1 + x2) / 2);
    p.centreY = int32_t((y1 + y2) / 2);
    p.size = double(std::max(x2 - x1, y2 - y1));
    return p;
}

uint32_t TextHash(std::u16string_view text)
{
    const int64_t n = int64_t(text.size());
    uint32_t hash = kHashSeed;
    if (n == 0)
        return hash;
    const int64_t step = n / kMaxHashSamples + 1;
    for (int64_t p = 0; p <= n - step; p += step)
        hash += uint32_t(text[size_t(p)]);
    return hash;
}

}  // namespace Mirelon::Mapping
