// Inside the raster canvases: the font faces one canvas draws text with, and their glyph
// outlines at a pixel size, flattened to straight segments and kept for the canvas's life.
// Outlines are in pixels, y downward, the pen at the origin on the baseline; they carry no
// transform, which the text renderer applies while it collects them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Mirelon::Display::detail {

struct GlyphOutline {
    // Vertices as (x, y) pairs with one AGG path command each (move-to, line-to, end of polygon
    // with the close flag).
    std::vector<double> xy;
    std::vector<unsigned> commands;
    double advance = 0;  // pixels along the baseline
    // The box of the vertices; left > right when there are none.
    double left = 1, top = 1, right = 0, bottom = 0;
};

// A face's vertical metrics in its own font units.
struct FaceMetrics {
    double ascender = 0;
    double descender = 0;  // negative below the baseline
    double lineHeight = 0;
};

class GlyphFaces {
public:
    GlyphFaces();
    ~GlyphFaces();
    GlyphFaces(const GlyphFaces&) = delete;
    GlyphFaces& operator=(const GlyphFaces&) = delete;

    // The id of the face in the file (loaded at first use); -1 when it cannot be loaded.
    int Face(const std::string& path, int faceIndex);
    // 0 when the face has no glyph for the code point.
    uint32_t GlyphIndex(int face, char32_t codePoint);
    FaceMetrics Metrics(int face) const;
    // The glyph at the size in 1/64 pixel; null when it cannot be loaded. The pointer stays
    // valid for the life of this object.
    const GlyphOutline* Glyph(int face, uint32_t glyphIndex, int size64);
    // Horizontal kerning between two glyphs of the face at the size, in pixels.
    double Kerning(int face, uint32_t left, uint32_t right, int size64);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Mirelon::Display::detail
