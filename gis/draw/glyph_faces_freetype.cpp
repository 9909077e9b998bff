// Glyph faces through FreeType: the one file of the raster canvases that sees its interface.
// Outlines are loaded unhinted (text turns to any angle) and flattened with AGG's curves.
#include "gis/draw/glyph_faces.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <agg_basics.h>
#include <agg_curves.h>

#include <algorithm>
#include <unordered_map>

namespace Mirelon::Display::detail {

namespace {

// Sizes beyond this many pixels are drawn at it: outlines of larger glyphs would only cost
// memory, and FreeType refuses sizes that overflow its 16.16 arithmetic.
constexpr int kMaxSize64 = 4096 * 64;

// State of one FT_Outline_Decompose walk, handed to the callbacks below as their user pointer.
// FreeType passes a segment without its start, so lastX and lastY keep the last added point, in
// pixels with y downward, for the curve callbacks to start from.
struct Decomposer {
    GlyphOutline* glyph;
    double lastX = 0;
    double lastY = 0;
    bool open = false;

    void Add(double x, double y, unsigned command)
    {
        glyph->xy.push_back(x);
        glyph->xy.push_back(y);
        glyph->commands.push_back(command);
        lastX = x;
        lastY = y;
    }
    void Close()
    {
        // The end command takes a dummy (0, 0) pair so that xy keeps two values per command. It
        // also resets lastX and lastY, which does no harm because a contour's next point comes
        // from MoveTo.
        if (open)
            Add(0, 0, unsigned(agg::path_cmd_end_poly) | unsigned(agg::path_flags_close));
        open = false;
    }
};

// FreeType's 26.6 fixed point to pixels: 96 becomes 1.5.
double Px(FT_Pos v) { return double(v) / 64.0; }

void SetBounds(GlyphOutline& glyph)
{
    bool first = true;
    for (size_t k = 0; k < glyph.commands.size(); ++k) {
        // Skips the closing commands, whose (0, 0) would stretch the box to the origin. Without
        // vertices the box keeps its defaults, left 1 and right 0, which mark it as empty.
        if (!agg::is_vertex(glyph.commands[k]))
            continue;
        const double x = glyph.xy[2 * k], y = glyph.xy[2 * k + 1];
        if (first) {
            glyph.left = glyph.right = x;
            glyph.top = glyph.bottom = y;
            first = false;
        }
        glyph.left = std::min(glyph.left, x);
        glyph.right = std::max(glyph.right, x);
        glyph.top = std::min(glyph.top, y);
        glyph.bottom = std::max(glyph.bottom, y);
    }
}

// FreeType reports no end of a contour, so each move closes the one before it. Its y axis points
// up, hence the negated y here and in the other callbacks. Returning 0 lets the walk go on.
int MoveTo(const FT_Vector* to, void* user)
{
    auto* d = static_cast<Decomposer*>(user);
    d->Close();
    d->Add(Px(to->x), -Px(to->y), agg::path_cmd_move_to);
    d->open = true;
    return 0;
}

int LineTo(const FT_Vector* to, void* user)
{
    static_cast<Decomposer*>(user)->Add(Px(to->x), -Px(to->y), agg::path_cmd_line_to);
    return 0;
}

template <class Curve>
void AddCurve(Decomposer* d, Curve& curve)
{
    curve.rewind(0);
    double x = 0, y = 0;
    bool first = true;
    unsigned command;
    while (!agg::is_stop(command = curve.vertex(&x, &y))) {
        if (first) {  // the curve's start is the last point already added
            first = false;
            continue;
        }
        d->Add(x, y, agg::path_cmd_line_to);
    }
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user)
{
    auto* d = static_cast<Decomposer*>(user);
    // The start point is already converted; only the control and end points still need scaling and
    // flipping.
    agg::curve3 curve(d->lastX, d->lastY, Px(control->x), -Px(control->y), Px(to->x),
                      -Px(to->y));
    AddCurve(d, curve);
    return 0;
}

int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
{
    auto* d = static_cast<Decomposer*>(user);
    agg::curve4 curve(d->lastX, d->lastY, Px(c1->x), -Px(c1->y), Px(c2->x), -Px(c2->y),
                      Px(to->x), -Px(to->y));
    AddCurve(d, curve);
    return 0;
}

// Face id (below 2^12), glyph index (below 2^32) and size in 1/64 pixel (at most 2^18) in one
// word.
uint64_t GlyphKey(int face, uint32_t glyphIndex, int size64)
{
    // Size in bits 0 to 19, glyph index in 20 to 51, face in 52 to 63: face 1, glyph 3 at 10
    // pixels (size64 640) gives 2^52 + 3 * 2^20 + 640.
    return (uint64_t(uint32_t(face) & 0xfff) << 52) | (uint64_t(glyphIndex) << 20) |
           uint64_t(uint32_t(size64) & 0xfffff);
}

struct LoadedFace {
    FT_Face face = nullptr;
    int size64 = 0;  // the size the face is set to
    std::unordered_map<char32_t, uint32_t> indices;
};

}  // namespace

struct GlyphFaces::Impl {
    FT_Library library = nullptr;
    std::vector<LoadedFace> faces;
    std::map<std::pair<std::string, int>, int> byFile;
    // Glyphs by GlyphKey.
    std::unordered_map<uint64_t, std::unique_ptr<GlyphOutline>> glyphs;

    // A FreeType face holds one current size, shared by Glyph and Kerning, so both must come
    // through here before they load or measure. At 72 dpi a point is a pixel, and the width 0
    // means the same as the height.
    bool SetSize(int face, int size64)
    {
        LoadedFace& f = faces[size_t(face)];
        if (f.size64 == size64)
            return true;
        if (FT_Set_Char_Size(f.face, 0, FT_F26Dot6(size64), 72, 72) != 0)
            return false;
        f.size64 = size64;
        return true;
    }
};

GlyphFaces::GlyphFaces() : impl_(std::make_unique<Impl>())
{
    if (FT_Init_FreeType(&impl_->library) != 0)
        impl_->library = nullptr;
}

GlyphFaces::~GlyphFaces()
{
    // Faces go before the library, since FT_Done_FreeType destroys the faces still open in it.
    for (LoadedFace& f : impl_->faces)
        if (f.face)
            FT_Done_Face(f.face);
    if (impl_->library)
        FT_Done_FreeType(impl_->library);
}

int GlyphFaces::Face(const std::string& path, int faceIndex)
{
    const auto key = std::make_pair(path, faceIndex);
    if (auto it = impl_->byFile.find(key); it != impl_->byFile.end())
        return it->second;
    // A failure is stored in byFile as -1 too, so a file that could not be loaded is not tried
    // again.
    int id = -1;
    FT_Face face = nullptr;
    constexpr size_t kMaxFaces = 4096;  // face ids fit GlyphKey's 12 bits
    if (impl_->library && faceIndex >= 0 && impl_->faces.size() < kMaxFaces &&
        FT_New_Face(impl_->library, path.c_str(), FT_Long(faceIndex), &face) == 0) {
        if (FT_IS_SCALABLE(face)) {
            // The Unicode map is preferred when the face has several.
            FT_Select_Charmap(face, FT_ENCODING_UNICODE);
            // The id is the index in faces; entries are not removed before destruction, so it
            // stays valid. The other methods index with it unchecked and must not be given -1.
            id = int(impl_->faces.size());
            impl_->faces.push_back(LoadedFace{face, 0, {}});
        } else {
            FT_Done_Face(face);
        }
    }
    impl_->byFile.emplace(key, id);
    return id;
}

uint32_t GlyphFaces::GlyphIndex(int face, char32_t codePoint)
{
    LoadedFace& f = impl_->faces[size_t(face)];
    auto it = f.indices.find(codePoint);
    if (it == f.indices.end())
        it = f.indices.emplace(codePoint, FT_Get_Char_Index(f.face, FT_ULong(codePoint))).first;
    return it->second;
}

FaceMetrics GlyphFaces::Metrics(int face) const
{
    const FT_Face f = impl_->faces[size_t(face)].face;
    return FaceMetrics{double(f->ascender), double(f->descender), double(f->height)};
}

const GlyphOutline* GlyphFaces::Glyph(int face, uint32_t glyphIndex, int size64)
{
    // Clamped before the key is built, so that 5000 and 4096 pixels share one entry, outline and
    // advance both at 4096.
    size64 = std::min(size64, kMaxSize64);
    const uint64_t key = GlyphKey(face, glyphIndex, size64);
    if (auto it = impl_->glyphs.find(key); it != impl_->glyphs.end())
        return it->second.get();
    std::unique_ptr<GlyphOutline> glyph;
    LoadedFace& f = impl_->faces[size_t(face)];
    if (size64 > 0 && impl_->SetSize(face, size64) &&
        FT_Load_Glyph(f.face, glyphIndex, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        f.face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        glyph = std::make_unique<GlyphOutline>();
        glyph->advance = Px(f.face->glyph->advance.x);
        Decomposer d{glyph.get()};
        const FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
        // After a failed walk the glyph is kept with its advance but no vertices, so text still
        // moves on past it.
        if (FT_Outline_Decompose(&f.face->glyph->outline, &funcs, &d) != 0) {
            glyph->xy.clear();
            glyph->commands.clear();
        } else {
            // Closes the last contour, which no further MoveTo follows.
            d.Close();
            SetBounds(*glyph);
        }
    }
    // A null result is cached as well. The map holds owning pointers, so a rehash does not move
    // the outlines already handed out.
    return impl_->glyphs.emplace(key, std::move(glyph)).first->second.get();
}

double GlyphFaces::Kerning(int face, uint32_t left, uint32_t right, int size64)
{
    LoadedFace& f = impl_->faces[size_t(face)];
    if (!FT_HAS_KERNING(f.face) || left == 0 || right == 0 ||
        !impl_->SetSize(face, std::min(size64, kMaxSize64)))
        return 0;
    FT_Vector delta{0, 0};
    // Unfitted kerning is scaled to the current size but not rounded to whole pixels: a delta of
    // -48 gives -0.75.
    if (FT_Get_Kerning(f.face, left, right, FT_KERNING_UNFITTED, &delta) != 0)
        return 0;
    return Px(delta.x);
}

}  // namespace Mirelon::Display::detail
