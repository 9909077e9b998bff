// The value records in which every drawing call passes its parameters to a canvas: colours,
// points, float rectangles, pens, brushes, fonts and in-memory pictures, with the process-wide
// pen that draws no line and brush that fills nothing.
//
// Colour word: 0xAABBGGRR, red in bits 0-7, green 8-15, blue 16-23, alpha 24-31 (0xff opaque,
// 0 fully transparent). The low 24 bits are the colour a device context takes as it stands.
//
// The records are plain values without locks; threads copy them by value.
#pragma once

#include "core/str.h"
#include "gis/system/point.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Mirelon::Display {

using Colour = uint32_t;

constexpr Colour MakeColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 0xff)
{
    return Colour(red) | (Colour(green) << 8) | (Colour(blue) << 16) | (Colour(alpha) << 24);
}

inline constexpr Colour kOpaqueBlack = 0xff000000u;
inline constexpr Colour kOpaqueWhite = 0xffffffffu;

// Points are Mirelon::PointF, in device units (pixels, y downward).

// A rectangle in device units: left (x1), top (y1), right (x2), bottom (y2). It is empty when
// x1 > x2 or y1 > y2; {0, 0, -1, -1} is the empty value written everywhere, and the default. A
// rectangle with x1 == x2 is not empty, though it contains no point.
struct RectF {
    float x1 = 0;
    float y1 = 0;
    float x2 = -1;
    float y2 = -1;

    constexpr RectF() = default;
    constexpr RectF(float left, float top, float right, float bottom)
        : x1(left), y1(top), x2(right), y2(bottom)
    {
    }

    static constexpr RectF Empty() { return RectF(); }

    float Width() const { return x2 - x1; }
    float Height() const { return y2 - y1; }
    bool IsEmpty() const { return x1 > x2 || y1 > y2; }
    // Left and top edges inside, right and bottom edges outside.
    bool Contains(const PointF& point) const
    {
        return x1 <= point.x && point.x < x2 && y1 <= point.y && point.y < y2;
    }
    // Both non-empty and overlapping with a positive area; rectangles that only touch do not.
    bool Intersects(const RectF& other) const;
    // In place: larger minima, smaller maxima; {0, 0, -1, -1} when either is empty. Rectangles
    // that do not overlap leave an empty (or, when they touch, a zero-width) result.
    void Intersect(const RectF& other);
    // In place: grows to include other; an empty other changes nothing, an empty target takes it.
    void Union(const RectF& other);

    friend bool operator==(const RectF&, const RectF&) = default;
};

class Bitmap;

// Line styles of Pen::style (the device context's pen style codes).
enum PenStyleCode : int32_t {
    kPenSolid = 0,
    kPenDash = 1,
    kPenDot = 2,
    kPenDashDot = 3,
    kPenDashDotDot = 4,
    kPenNoLine = 5,
};

// The stroke record.
struct Pen {
    explicit Pen(bool noLine = false) : style(noLine ? kPenNoLine : kPenSolid) {}

    int32_t style;
    Colour colour = kOpaqueBlack;
    float width = 1.0f;  // device units; a device context takes it truncated
    int32_t cap = 1;     // 0 flat, 1 round, 2 square (anti-aliased canvases)
    int32_t join = 1;    // 0 miter, 1 round, 2 bevel (anti-aliased canvases)
    const Bitmap* pattern = nullptr;  // 32-bit picture stroked instead of the colour; not owned
    // Distance in device units at which the stroke runs parallel to the path, positive to the
    // left of the direction of travel; 0 none (anti-aliased canvases).
    float offset = 0.0f;
    // Alternating dash and gap lengths in device units; when not empty it replaces the style's
    // pattern on the anti-aliased canvases.
    std::vector<float> dashes;
};

// Fill kinds of Brush::style. Only solid and none mean the same on a device context.
enum BrushStyleCode : int32_t {
    kBrushSolid = 0,
    kBrushNone = 1,
    kBrushPattern = 3,
    kBrushHorizontalGradient = 4,
    kBrushVerticalGradient = 5,
};

// The fill record; owners set every field.
struct Brush {
    int32_t style = kBrushSolid;
    Colour colour = kOpaqueWhite;        // fill colour, or the gradient's first colour
    Colour secondColour = kOpaqueBlack;  // the gradient's second colour
    const Bitmap* pattern = nullptr;     // 32-bit picture tiled by style 3; not owned
};

// Process-wide records passed where only a fill or only an outline is wanted: a pen of style 5
// (otherwise the constructor's values) and the brush {1, 0xffffffff, 0xff000000, null}. Their
// addresses never change, so canvases may recognise them by pointer.
const Pen& NoLinePen();
const Brush& NullBrush();

// Font style bits.
enum FontStyleBits : int32_t { kFontBold = 1, kFontItalic = 2, kFontUnderline = 4 };

// The text record.
struct Font {
    Font();

    ravel::str_t face;
    int16_t charset = 0;  // low byte: the character set a device context is asked for
    Colour colour = kOpaqueBlack;
    int32_t style = 0;  // FontStyleBits
    double angle = 0;   // degrees, counter-clockwise
    // Colour of the halo, and of the text cell when the text is not transparent.
    Colour haloColour = kOpaqueBlack;
    bool transparent = true;
    // Where the given point lies on the text block: 0 top, 1 middle, 2 a baseline, 3 bottom.
    int32_t verticalAlign = 0;
    int32_t horizontalAlign = 0;  // 0 left, 1 centre, 2 right
    // Character height in pixels and halo width in pixels (0: no halo). Owners set both before
    // first use; they start at 0 so that a forgotten one draws nothing rather than garbage.
    float size = 0;
    float haloWidth = 0;
};

// Pixel format codes of Bitmap::format.
enum BitmapFormat : int32_t {
    kBitmap1 = 0,
    kBitmap4 = 1,
    kBitmap8 = 2,
    kBitmap16a = 3,
    kBitmap16b = 4,
    kBitmap16c = 5,
    kBitmap16d = 6,  // rgb565
    kBitmap24 = 7,
    kBitmap32 = 8,   // bytes blue, green, red, alpha per pixel
};

// An in-memory picture. Rows run bottom-up unless the caller says otherwise and are padded to a
// multiple of 32 bits. Formats 0, 1 and 2 carry a palette of 2, 16 or 256 colour words.
//
// Copies are deep: a copy owns pixels (and the palette of a palette format) of its own, whether
// or not the source owned its pixels.
class Bitmap {
public:
    // Largest pixel storage a bitmap allocates, in bytes; larger requests give no pixels.
    static constexpr size_t kMaxBytes = size_t(1) << 30;

    // An empty bitmap: no pixels, 0 x 0, format 8, no palette, not owning.
    Bitmap() = default;
    // Uninitialised pixel rows for the size and format and, for formats 0-2, a palette filled
    // with 0xff000000; owns both. A size whose storage would exceed kMaxBytes, or an unknown
    // format, gives the empty bitmap of that format instead.
    Bitmap(uint32_t height, uint32_t width, int32_t format);
    Bitmap(const Bitmap& other);
    Bitmap& operator=(const Bitmap& other);
    Bitmap(Bitmap&& other) noexcept;
    Bitmap& operator=(Bitmap&& other) noexcept;
    ~Bitmap();

    // Bits per pixel of the format code: 1, 4, 8, 16, 16, 16, 16, 24, 32; 0 for another code.
    static int BitsPerPixel(int32_t format);
    int BitsPerPixel() const { return BitsPerPixel(format); }
    // Palette entries of the format code: 2, 16, 256 for codes 0-2, else 0.
    static int PaletteSize(int32_t format);
    // Bytes of one row: ((bits per pixel x width + 31) / 32) x 4.
    static size_t RowBytes(uint32_t width, int32_t format);
    size_t RowBytes() const { return RowBytes(width, format); }

    uint8_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t format = kBitmap32;
    Colour* palette = nullptr;
    bool ownsPixels = false;

private:
    void Release();
    void CopyFrom(const Bitmap& other);
};

// True when b lies strictly within 0.00001 (taken in single precision) of a.
bool DoublesNearlyEqual(double a, double b);

}  // namespace Mirelon::Display
