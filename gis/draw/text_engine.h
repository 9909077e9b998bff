// Inside the raster canvases: what one canvas measures and draws text with. Fonts resolve to
// face files by name and style; a unit the face has no glyph for is taken from a fallback face
// that has one. Kerning applies only between glyphs of one face.
#pragma once

#include "gis/draw/drawing_records.h"
#include "gis/draw/glyph_faces.h"

#include <agg_trans_affine.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Mirelon::Display::detail {

// Imitated bold widens glyphs by this factor and thickens them by a contour of this width.
inline constexpr double kImitatedBoldWidening = 1.05;
inline constexpr double kImitatedBoldContour = 0.5;
// Imitated italic shears x by this factor of the height above the baseline (y downward, so the
// top of a glyph leans right).
inline constexpr double kImitatedItalicShear = -0.30933624960962325;  // tan(-0.3)

// One unit of laid-out text.
struct TextItem {
    enum Kind { kGlyph, kCarriageReturn, kLineFeed };
    Kind kind = kGlyph;
    const GlyphOutline* outline = nullptr;
    bool synthesiseBold = false;
    bool synthesiseItalic = false;
    double kerning = 0;  // pen shift before the glyph, text frame pixels
    double advance = 0;  // drawn advance, text frame pixels
};

// A font set up for measuring and drawing, with the text measured in its own frame (x along the
// baseline, y downward, the first line's start at the origin).
struct TextLayout {
    bool valid = false;   // a face was found and the size is drawable
    double size = 0;      // glyph height s in pixels
    double height = 0;    // one line: s * (ascender - descender) / line height
    double ascent = 0;    // s * ascender / line height
    bool bold = false;    // bold asked and imitated by the chosen face
    bool anyGlyph = false;  // at least one unit has a glyph
    std::vector<double> lineWidths;  // measured width of each line (line feeds separate them)
};

// Takes the laid-out units one by one, in text order.
using TextItemSink = std::function<void(const TextItem&)>;

// A glyph's coverage at one sub-pixel position: covers of width x height pixels whose top-left
// lies at (left, top) from the whole-pixel pen position.
struct GlyphMask {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> covers;
};

// Sub-pixel positions of cached glyph coverage, per axis.
inline constexpr int kMaskPhases = 4;

class TextEngine {
public:
    // Sets the font up and measures the units (to the first 0 unit). With a sink, each unit is
    // handed to it as it is laid out (glyph pointers valid for the engine's life); none is kept,
    // so that a long text costs no memory for the units that a drawing leaves out.
    TextLayout Layout(const Font& font, std::u16string_view text, const TextItemSink& sink = {});

    // The coverage of the unrotated glyph with its pen at (phaseX, phaseY) / kMaskPhases.
    const GlyphMask& Mask(const TextItem& item, int phaseX, int phaseY);

private:
    struct Choice {
        int face = -1;
        bool synthesiseBold = false;
        bool synthesiseItalic = false;
    };
    Choice Primary(const Font& font);
    Choice Fallback(char32_t codePoint, bool bold, bool italic);

    GlyphFaces faces_;
    std::unordered_map<std::u16string, Choice> primaries_;  // by style unit + face name
    std::unordered_map<uint64_t, Choice> fallbacks_;        // by code point and style
    // Masks by outline, imitated styles and phases.
    std::unordered_map<const GlyphOutline*, std::unordered_map<int, GlyphMask>> masks_;
};

// The glyph transform of a face choice: imitated bold and italic, then the rotation.
agg::trans_affine GlyphMatrix(const TextItem& item, double angleDegrees);

}  // namespace Mirelon::Display::detail
