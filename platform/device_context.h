// The device context: drawing state over a pixel surface, and the primitives that draw with it.
//
// Coordinates are integers in logical units; the viewport origin is added to turn them into
// device pixels (row 0 at the top). Pixel (x, y) is the unit square from (x, y) to (x + 1, y + 1).
// Primitives are aliased:
//   - lines one pixel wide set the pixels of the integer line from the start up to but excluding
//     the end point; wider lines are the pixels whose centres lie inside the stroke (round joins
//     and ends when solid, flat ends when dashed);
//   - fills set the pixels whose centres lie inside the area under the poly-fill mode;
//   - rectangles and ellipses occupy the pixels from (left, top) up to but excluding (right,
//     bottom): the brush fills that box (or the ellipse inscribed in it) and the pen outlines it
//     from inside, so a wider pen never grows the figure.
// Drawing writes opaque pixels (alpha 0xff) except in the Xor draw mode, which flips the colour
// bits of pens and brushes and leaves alpha alone, so drawing a shape twice restores the pixels.
// Text is drawn anti-aliased from FreeType outlines; its pixels blend with what is below.
//
// A device context is used by one thread at a time. Failures are reported by return values.
#pragma once

#include <memory>
#include <string_view>

#include "platform/draw_objects.h"
#include "platform/draw_types.h"
#include "platform/surface.h"

namespace platform {

enum class DeviceTechnology {
    RasterDisplay = 0,
    RasterPrinter = 1,
    Plotter = 2,
    CharacterStream = 3,
    Metafile = 4,
    DisplayFile = 5,
};

struct DeviceCaps {
    DeviceTechnology technology = DeviceTechnology::RasterDisplay;
    int horizontalResolution = 0;  // pixels: the width of the selected surface
    int verticalResolution = 0;    // pixels: its height
    int logicalPixelsPerInchX = 96;
    int logicalPixelsPerInchY = 96;
    int bitsPerPixel = 32;
};

enum class BackgroundMode { Transparent, Opaque };
enum class DrawMode { Copy, Xor };

enum class HorizontalAlign { Left, Centre, Right };
enum class VerticalAlign { Top, Baseline, Bottom };

// Where TextOut's point lies on the text.
struct TextAlign {
    HorizontalAlign horizontal = HorizontalAlign::Left;
    VerticalAlign vertical = VerticalAlign::Top;
    friend bool operator==(const TextAlign&, const TextAlign&) = default;
};

enum class ClipKind { None, Empty, Rectangle, Complex };

struct TextMetrics {
    int height = 0;  // ascent + descent
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;  // height minus the character height
    int externalLeading = 0;  // extra line gap the face asks for
    int averageCharWidth = 0;
    int maxCharWidth = 0;
    int weight = 400;
    bool italic = false;
    bool underlined = false;
};

// Flags of DrawTextBox.
enum TextBoxFlags : unsigned {
    kTextBoxLeft = 0,
    kTextBoxCentre = 1u << 0,
    kTextBoxRight = 1u << 1,
    kTextBoxTop = 0,
    kTextBoxVCentre = 1u << 2,
    kTextBoxBottom = 1u << 3,
    kTextBoxSingleLine = 1u << 4,  // line breaks are drawn as nothing instead of breaking
    kTextBoxNoClip = 1u << 5,      // draw beyond the rectangle
    kTextBoxCalcRect = 1u << 6,    // only measure: the rectangle takes the text's size
};

class DeviceContext {
public:
    // A memory device context over a 1 x 1 surface of the screen's format (select a surface into
    // it to draw).
    static std::unique_ptr<DeviceContext> CreateMemory();
    // A memory device context whose default surface and capabilities match another context.
    static std::unique_ptr<DeviceContext> CreateCompatible(const DeviceContext& other);
    // A device context over the surface; null for a null surface.
    static std::unique_ptr<DeviceContext> CreateOver(std::shared_ptr<Surface> surface);

    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // A surface in the format of this context's surface, for selecting into a compatible context.
    std::shared_ptr<Surface> CreateCompatibleSurface(int width, int height) const;

    // --- Surface and objects. Selecting returns what was selected before; a null argument
    // selects nothing and returns null.
    std::shared_ptr<Surface> SelectSurface(std::shared_ptr<Surface> surface);
    const std::shared_ptr<Surface>& CurrentSurface() const;
    std::shared_ptr<Pen> SelectPen(std::shared_ptr<Pen> pen);
    std::shared_ptr<Brush> SelectBrush(std::shared_ptr<Brush> brush);
    std::shared_ptr<Font> SelectFont(std::shared_ptr<Font> font);
    const std::shared_ptr<Pen>& CurrentPen() const;
    const std::shared_ptr<Brush>& CurrentBrush() const;
    const std::shared_ptr<Font>& CurrentFont() const;

    // --- Clipping, in device pixels (the viewport origin does not move a clip).
    ClipKind SetClipRect(const Rect& rect);
    // Clips to a copy of the region; null removes the clip.
    ClipKind SetClipRegion(const Region* region);
    void ResetClip();
    // The bounding box of what is drawable now, in logical units: the clip's box cut to the
    // surface. ClipKind::None means no clip is set (the box is then the surface).
    ClipKind GetClipBox(Rect* box) const;

    // --- Origins and modes. Setters return the previous value.
    Point SetViewportOrigin(Point origin);
    Point GetViewportOrigin() const;
    Point SetBrushOrigin(Point origin);
    Point GetBrushOrigin() const;
    Rgb SetTextColour(Rgb colour);
    Rgb GetTextColour() const;
    Rgb SetBackgroundColour(Rgb colour);
    Rgb GetBackgroundColour() const;
    BackgroundMode SetBackgroundMode(BackgroundMode mode);
    BackgroundMode GetBackgroundMode() const;
    TextAlign SetTextAlign(TextAlign align);
    TextAlign GetTextAlign() const;
    DrawMode SetDrawMode(DrawMode mode);
    DrawMode GetDrawMode() const;
    FillMode SetPolyFillMode(FillMode mode);
    FillMode GetPolyFillMode() const;

    // --- Saved states: objects, clip, origins, colours, modes, alignment and current position.
    // SaveState returns the new depth (1 for the first save). RestoreState(n) with n > 0 goes back
    // to the state saved at depth n; n < 0 to the state -n saves back. False when there is no such
    // state.
    int SaveState();
    bool RestoreState(int level);

    // --- Capabilities.
    DeviceCaps GetDeviceCaps() const;
    void SetLogicalPixelsPerInch(int x, int y);  // 96 unless set; values below 1 are ignored
    void SetTechnology(DeviceTechnology technology);

    // --- Primitives, in logical units. They return false when nothing could be drawn because of
    // invalid input; drawing that is clipped away still succeeds.
    Point MoveTo(int x, int y);  // returns the previous current position
    Point GetCurrentPosition() const;
    bool LineTo(int x, int y);
    bool Polyline(const Point* points, int count);
    bool Polygon(const Point* points, int count);
    bool PolyPolygon(const Point* points, const int* counts, int parts);
    bool Rectangle(int left, int top, int right, int bottom);
    bool Ellipse(int left, int top, int right, int bottom);
    bool FillRect(const Rect& rect, const Brush& brush);  // no pen; always copies
    // Returns the colour set (rgb565 surfaces narrow it), or kInvalidColour outside the clip.
    Rgb SetPixel(int x, int y, Rgb colour);
    // The colour at the pixel, or kInvalidColour outside the surface or the clip.
    Rgb GetPixel(int x, int y) const;

    // --- Text (UTF-16). TextOut draws one line at the point by the text alignment, with an opaque
    // cell in the background colour when the background mode is Opaque. Characters the font's face
    // lacks come from a fallback face that has them (Chinese, for example), else are left out. The
    // text operations fail when no face could be loaded for the selected font.
    bool TextOut(int x, int y, std::u16string_view text);
    // Width and height of one line of text (the sum of the glyph advances; the font's height).
    bool MeasureText(std::u16string_view text, Size* size) const;
    bool GetTextMetrics(TextMetrics* metrics) const;
    // Lines broken at carriage returns and line feeds (CR LF counts once) drawn inside the
    // rectangle by the flags; with kTextBoxCalcRect nothing is drawn and the rectangle's right and
    // bottom are set to hold the text. Returns the height of the text, 0 on failure.
    int DrawTextBox(std::u16string_view text, Rect* rect, unsigned flags);

    // --- Path mode. Between BeginPath and EndPath the line, shape and text primitives add their
    // outlines to the path instead of drawing. StrokePath draws the path with the pen, FillPath
    // fills it with the brush by the poly-fill mode; both then discard it.
    bool BeginPath();
    bool EndPath();
    void AbortPath();
    bool StrokePath();
    bool FillPath();
    bool StrokeAndFillPath();

    // --- Copies. BlockCopy copies a width x height block from the source context (this one
    // included) at (sourceX, sourceY) to (x, y), both in each context's logical units, converting
    // between pixel formats (alpha 0xff from rgb565); pixels whose source lies outside the source
    // surface are left as they are. StretchCopy scales the source rectangle into
    // the destination rectangle (nearest pixel). StretchPixels does the same from 32-bit BGRA
    // pixels in the caller's memory whose first row (at pixels) is the top row and whose rows are
    // stride bytes apart. Copies honour the destination's clip.
    bool BlockCopy(int x, int y, int width, int height, const DeviceContext& source, int sourceX,
                   int sourceY);
    bool StretchCopy(const Rect& destination, const DeviceContext& source, const Rect& sourceRect);
    bool StretchPixels(const Rect& destination, const void* pixels, int pixelWidth, int pixelHeight,
                       int stride, const Rect& sourceRect);

    struct State;  // the private state; defined by the sources

private:
    explicit DeviceContext(std::shared_ptr<Surface> surface);
    std::unique_ptr<State> state_;
};

}  // namespace platform
