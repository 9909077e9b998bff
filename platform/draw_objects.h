// Drawing objects of the device context: pens, brushes, fonts and regions. Each is created by a
// Create function, selected into device contexts, and deleted when the last reference goes: a
// device context holds a reference to what is selected in it and to what its saved states hold,
// so an object deleted by its creator while still selected lives until it is deselected. Every
// created object is counted (object_counts.h); the stock objects below are not.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/draw_types.h"

namespace platform {

enum class PenStyle { Solid = 0, Dash = 1, Dot = 2, DashDot = 3, DashDotDot = 4, None = 5 };

// The style for a stored style code 0-5; nullopt for any other code.
std::optional<PenStyle> PenStyleFromCode(int code);

class Pen {
public:
    ~Pen();
    Pen(const Pen&) = delete;
    Pen& operator=(const Pen&) = delete;

    PenStyle Style() const { return style_; }
    int Width() const { return width_; }  // pixels, 1 to kMaxPenWidth
    Rgb Colour() const { return colour_; }

private:
    friend std::shared_ptr<Pen> CreatePen(PenStyle, int, Rgb);
    friend const std::shared_ptr<Pen>& BlackPen();
    friend const std::shared_ptr<Pen>& NullPen();
    Pen(PenStyle style, int width, Rgb colour, bool counted);

    PenStyle style_;
    int width_;
    Rgb colour_;
    bool counted_;
};

// Widest pen, in pixels; wider requests are narrowed to it.
constexpr int kMaxPenWidth = 1 << 20;

// A pen; a width below 1 draws one pixel wide.
std::shared_ptr<Pen> CreatePen(PenStyle style, int width, Rgb colour);

enum class BrushStyle { Solid = 0, Null = 1 };

class Brush {
public:
    ~Brush();
    Brush(const Brush&) = delete;
    Brush& operator=(const Brush&) = delete;

    BrushStyle Style() const { return style_; }
    Rgb Colour() const { return colour_; }

private:
    friend std::shared_ptr<Brush> CreateBrush(BrushStyle, Rgb);
    friend const std::shared_ptr<Brush>& WhiteBrush();
    friend const std::shared_ptr<Brush>& NullBrush();
    Brush(BrushStyle style, Rgb colour, bool counted);

    BrushStyle style_;
    Rgb colour_;
    bool counted_;
};

std::shared_ptr<Brush> CreateBrush(BrushStyle style, Rgb colour);
inline std::shared_ptr<Brush> CreateSolidBrush(Rgb colour) {
    return CreateBrush(BrushStyle::Solid, colour);
}

struct FontSpec {
    // Negative: the character (em) height in pixels; positive: the cell height (ascent plus
    // descent) in pixels; 0: the default character height of 16 pixels.
    int height = 0;
    int weight = 400;  // 100-900; 600 and above is bold
    bool italic = false;
    bool underline = false;
    int escapement = 0;        // direction of the baseline, tenths of a degree counter-clockwise
    std::uint8_t charSet = 1;  // kept for callers; glyphs are chosen by Unicode whatever it says
    std::u16string faceName;   // at most kMaxFaceNameUnits units; empty: the default sans face
};

constexpr std::size_t kMaxFaceNameUnits = 31;

namespace detail {
struct FontEngine;
}

class Font {
public:
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const FontSpec& Spec() const { return spec_; }
    bool Bold() const { return spec_.weight >= 600; }

    // The glyph source behind the font, loaded on first use by the text code; shared by the
    // device contexts that select the font and guarded by its own lock.
    detail::FontEngine& Engine() const;

private:
    friend std::shared_ptr<Font> CreateFont(const FontSpec&);
    friend const std::shared_ptr<Font>& DefaultFont();
    Font(const FontSpec& spec, bool counted);

    FontSpec spec_;
    bool counted_;
    mutable std::mutex engineMutex_;
    mutable std::shared_ptr<detail::FontEngine> engine_;  // guarded by engineMutex_
};

// A font; a face name longer than kMaxFaceNameUnits is cut to that length (never through the
// middle of a surrogate pair).
std::shared_ptr<Font> CreateFont(const FontSpec& spec);

enum class FillMode { Alternate, Winding };

// A set of pixels: a rectangle, or polygons filled by a fill mode. A pixel belongs to a polygon
// region when its centre lies inside.
class Region {
public:
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    bool IsRectangle() const { return isRectangle_; }
    Rect Box() const { return box_; }  // smallest rectangle holding every pixel of the region
    bool Contains(int x, int y) const;

    const std::vector<Point>& Points() const { return points_; }
    const std::vector<int>& Counts() const { return counts_; }
    FillMode Mode() const { return mode_; }

private:
    friend std::shared_ptr<Region> CreateRectRegion(const Rect&);
    friend std::shared_ptr<Region> CreatePolyPolygonRegion(const Point*, const int*, int, FillMode);
    Region();

    bool isRectangle_ = true;
    Rect box_;
    std::vector<Point> points_;  // polygon regions: all parts one after another
    std::vector<int> counts_;
    FillMode mode_ = FillMode::Alternate;
};

// Largest number of points a polygon region or a polygon primitive accepts.
constexpr long kMaxPolygonPoints = 1L << 24;

std::shared_ptr<Region> CreateRectRegion(const Rect& rect);
// Null when the arrays are missing, a count is negative, the part count is not positive or the
// points exceed kMaxPolygonPoints.
std::shared_ptr<Region> CreatePolyPolygonRegion(const Point* points, const int* counts, int parts,
                                                FillMode mode);

// The objects a new device context holds: a black solid pen one pixel wide, a white solid brush
// and the default font (default sans face, character height 16). NullPen and NullBrush draw
// nothing.
const std::shared_ptr<Pen>& BlackPen();
const std::shared_ptr<Pen>& NullPen();
const std::shared_ptr<Brush>& WhiteBrush();
const std::shared_ptr<Brush>& NullBrush();
const std::shared_ptr<Font>& DefaultFont();

}  // namespace platform
