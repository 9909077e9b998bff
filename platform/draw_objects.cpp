/*
 * Builds the pens, brushes, fonts and regions that device contexts share through shared_ptr.
 * Constructors bring their input into range once, so later readers can use the stored values
 * without checking them again. The create functions pass counted = true and the stock accessors
 * pass false; the flag stays in the object so that its destructor reverses exactly what its
 * constructor counted. Regions have no stock form and carry no flag. Polygon regions keep their
 * vertices and answer pixel queries on demand instead of storing a mask.
 */
#include "platform/draw_objects.h"

#include <algorithm>
#include <cstdint>

#include "platform/object_counts.h"
#include "platform/utf16.h"

namespace platform {

std::optional<PenStyle> PenStyleFromCode(int code) {
    // The range check must come before the cast, which would otherwise accept a code that names no
    // style.
    if (code < 0 || code > 5) return std::nullopt;
    return PenStyle(code);
}

// Width is clamped to 1..kMaxPenWidth, so 0 or -3 becomes 1. The mask keeps the low 24 bits of the
// colour: 0xff123456 is stored as 0x123456.
Pen::Pen(PenStyle style, int width, Rgb colour, bool counted)
    : style_(style),
      width_(std::clamp(width, 1, kMaxPenWidth)),
      colour_(colour & 0xffffff),
      counted_(counted) {
    if (counted_) detail::CountCreated(ObjectKind::Pen);
}

Pen::~Pen() {
    if (counted_) detail::CountDeleted(ObjectKind::Pen);
}

std::shared_ptr<Pen> CreatePen(PenStyle style, int width, Rgb colour) {
    // The constructor is private and open to this friend, which std::make_shared is not, hence the
    // plain new.
    return std::shared_ptr<Pen>(new Pen(style, width, colour, true));
}

const std::shared_ptr<Pen>& BlackPen() {
    // Built on the first call and shared by all callers; the static's own reference keeps it alive
    // when every context has deselected it.
    static const std::shared_ptr<Pen> pen(new Pen(PenStyle::Solid, 1, 0, false));
    return pen;
}

const std::shared_ptr<Pen>& NullPen() {
    static const std::shared_ptr<Pen> pen(new Pen(PenStyle::None, 1, 0, false));
    return pen;
}

Brush::Brush(BrushStyle style, Rgb colour, bool counted)
    : style_(style), colour_(colour & 0xffffff), counted_(counted) {
    if (counted_) detail::CountCreated(ObjectKind::Brush);
}

Brush::~Brush() {
    if (counted_) detail::CountDeleted(ObjectKind::Brush);
}

std::shared_ptr<Brush> CreateBrush(BrushStyle style, Rgb colour) {
    return std::shared_ptr<Brush>(new Brush(style, colour, true));
}

const std::shared_ptr<Brush>& WhiteBrush() {
    static const std::shared_ptr<Brush> brush(
        new Brush(BrushStyle::Solid, MakeRgb(255, 255, 255), false));
    return brush;
}

const std::shared_ptr<Brush>& NullBrush() {
    static const std::shared_ptr<Brush> brush(new Brush(BrushStyle::Null, 0, false));
    return brush;
}

Font::Font(const FontSpec& spec, bool counted) : spec_(spec), counted_(counted) {
    std::u16string& name = spec_.faceName;
    // With a limit of 31, a 40-unit name keeps units 0 to 30, or 0 to 29 when unit 30 is a high
    // surrogate.
    if (name.size() > kMaxFaceNameUnits) {
        std::size_t keep = kMaxFaceNameUnits;
        // A high surrogate whose partner would be cut off goes too.
        if (IsHighSurrogate(name[keep - 1])) --keep;
        name.resize(keep);
    }
    if (counted_) detail::CountCreated(ObjectKind::Font);
}

Font::~Font() {
    if (counted_) detail::CountDeleted(ObjectKind::Font);
}

std::shared_ptr<Font> CreateFont(const FontSpec& spec) {
    return std::shared_ptr<Font>(new Font(spec, true));
}

const std::shared_ptr<Font>& DefaultFont() {
    static const std::shared_ptr<Font> font(new Font(FontSpec{}, false));
    return font;
}

Region::Region() { detail::CountCreated(ObjectKind::Region); }

Region::~Region() { detail::CountDeleted(ObjectKind::Region); }

std::shared_ptr<Region> CreateRectRegion(const Rect& rect) {
    std::shared_ptr<Region> region(new Region());
    region->isRectangle_ = true;
    // Any empty rectangle is stored as the same default Rect, whatever its coordinates were.
    region->box_ = rect.IsEmpty() ? Rect{} : rect;
    return region;
}

std::shared_ptr<Region> CreatePolyPolygonRegion(const Point* points, const int* counts, int parts,
                                                FillMode mode) {
    // All validation precedes the allocation, so rejected input never touches the region count.
    // Zero-length parts are accepted; if every part is empty, the box stays at its default.
    if (!points || !counts || parts <= 0) return nullptr;
    long total = 0;
    for (int i = 0; i < parts; ++i) {
        if (counts[i] < 0) return nullptr;
        total += counts[i];
        if (total > kMaxPolygonPoints) return nullptr;
    }
    std::shared_ptr<Region> region(new Region());
    region->isRectangle_ = false;
    region->mode_ = mode;
    // Both arrays are copied, so the caller may free its own afterwards.
    region->points_.assign(points, points + total);
    region->counts_.assign(counts, counts + parts);
    // The box of the pixels whose centres can lie inside: from the smallest vertex coordinate up
    // to the largest, exclusive.
    if (total > 0) {
        Rect box{points[0].x, points[0].y, points[0].x, points[0].y};
        for (long i = 1; i < total; ++i) {
            box.left = std::min(box.left, points[i].x);
            box.top = std::min(box.top, points[i].y);
            box.right = std::max(box.right, points[i].x);
            box.bottom = std::max(box.bottom, points[i].y);
        }
        region->box_ = box.IsEmpty() ? Rect{} : box;
    }
    return region;
}

bool Region::Contains(int x, int y) const {
    // The box test cheaply rejects far pixels and fully decides rectangles, which have no vertices
    // to walk.
    if (!box_.Contains(x, y)) return false;
    if (isRectangle_) return true;
    // Crossing count (alternate) or winding number (winding) of a ray from the pixel centre.
    const double px = x + 0.5;
    const double py = y + 0.5;
    int crossings = 0;
    int winding = 0;
    std::size_t start = 0;
    for (int count : counts_) {
        for (int i = 0; i < count; ++i) {
            const Point& a = points_[start + std::size_t(i)];
            // The modulo closes each part, joining its last vertex to its first.
            const Point& b = points_[start + std::size_t((i + 1) % count)];
            // Vertices are integers and py ends in .5, so no vertex lies on the ray. Horizontal
            // edges fail this test, which keeps dy nonzero in the division below.
            if ((a.y <= py) != (b.y <= py)) {
                // Differences of two ints can exceed int; in 64 bits they are exact, and a double
                // holds them exactly too.
                const double dy = double(std::int64_t(b.y) - std::int64_t(a.y));
                const double dx = double(std::int64_t(b.x) - std::int64_t(a.x));
                const double t = (py - a.y) / dy;
                // For the square (0,0) (4,0) (4,4) (0,4) and pixel (1,1), the edge at x = 4 lies
                // right of 1.5 and counts; the edge at x = 0 does not. One crossing means inside.
                if (a.x + t * dx > px) {
                    ++crossings;
                    winding += b.y > a.y ? 1 : -1;
                }
            }
        }
        start += std::size_t(count);
    }
    // Inside two nested squares drawn in the same direction there are 2 crossings and a winding of
    // 2 or -2: outside for Alternate, inside for Winding.
    return mode_ == FillMode::Alternate ? (crossings & 1) != 0 : winding != 0;
}

}  // namespace platform
