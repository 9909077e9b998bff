// The glyph source of the device context's fonts, on FreeType: faces found by the font lookup,
// sized to the font's pixel height, hinted outlines flattened into paths, with imitated bold and
// italic where the family lacks them and fallback faces for characters the face does not have.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <agg_curves.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/dc_detail.h"
#include "platform/font_lookup.h"

namespace platform {

namespace detail {
namespace {

// One FreeType library for the process. Creating and releasing faces is serialised by its lock;
// each face is then used under its engine's lock only. Never released: faces of stock fonts live
// until the process ends.
struct Library {
    FT_Library library = nullptr;
    std::mutex mutex;
};

Library& TheLibrary() {
    static Library* library = [] {
        auto* l = new Library();
        if (FT_Init_FreeType(&l->library) != 0) l->library = nullptr;
        return l;
    }();
    return *library;
}

constexpr int kDefaultEmHeight = 16;
constexpr int kMaxEmHeight = 16384;
// Imitated italic leans glyphs by this shear (x grows by 0.2 of the height above the baseline).
constexpr double kItalicShearValue = 0.2;

struct Decomposer {
    Path* path;
    double lastX = 0;
    double lastY = 0;
    bool open = false;
};

double Px(FT_Pos v) { return double(v) / 64.0; }

int MoveTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    if (d->open) d->path->push_back({d->lastX, d->lastY, PathVertex::kClose});
    d->lastX = Px(to->x);
    d->lastY = -Px(to->y);
    d->path->push_back({d->lastX, d->lastY, PathVertex::kMove});
    d->open = true;
    return 0;
}

int LineTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->lastX = Px(to->x);
    d->lastY = -Px(to->y);
    d->path->push_back({d->lastX, d->lastY, PathVertex::kLine});
    return 0;
}

template <class Curve>
void AddCurve(Decomposer* d, Curve& curve) {
    curve.approximation_scale(4.0);
    curve.rewind(0);
    double x = 0, y = 0;
    bool first = true;
    unsigned cmd;
    while (!agg::is_stop(cmd = curve.vertex(&x, &y))) {
        if (first) {  // the curve's start is the current point
            first = false;
            continue;
        }
        d->path->push_back({x, y, PathVertex::kLine});
    }
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    agg::curve3 curve(d->lastX, d->lastY, Px(control->x), -Px(control->y), Px(to->x), -Px(to->y));
    AddCurve(d, curve);
    d->lastX = Px(to->x);
    d->lastY = -Px(to->y);
    return 0;
}

int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    agg::curve4 curve(d->lastX, d->lastY, Px(c1->x), -Px(c1->y), Px(c2->x), -Px(c2->y), Px(to->x),
                      -Px(to->y));
    AddCurve(d, curve);
    d->lastX = Px(to->x);
    d->lastY = -Px(to->y);
    return 0;
}

}  // namespace

struct FontEngine::Impl {
    struct Face {
        FT_Face face = nullptr;
        bool synthesiseBold = false;
        bool synthesiseItalic = false;
    };
    struct Glyph {
        int advance = 0;
        Path outline;  // glyph frame: origin on the baseline, y downward, pixels
    };

    int emHeight = kDefaultEmHeight;
    bool bold = false;
    bool italic = false;
    FaceMetrics metrics;
    std::vector<Face> faces;                // [0] the font's own face
    std::map<std::string, int> faceByFile;  // "path#index" -> index into faces
    std::unordered_map<char32_t, std::pair<int, unsigned>> glyphByCodePoint;  // face, glyph
    std::map<std::pair<int, unsigned>, Glyph> glyphs;

    ~Impl() {
        Library& lib = TheLibrary();
        std::lock_guard<std::mutex> guard(lib.mutex);
        for (Face& f : faces) FT_Done_Face(f.face);
    }

    // Loads the file's face at the engine's size; -1 when it cannot be loaded.
    int OpenFace(const FontFile& file) {
        const std::string key = file.path + "#" + std::to_string(file.faceIndex);
        auto it = faceByFile.find(key);
        if (it != faceByFile.end()) return it->second;
        Library& lib = TheLibrary();
        FT_Face face = nullptr;
        {
            std::lock_guard<std::mutex> guard(lib.mutex);
            if (!lib.library ||
                FT_New_Face(lib.library, file.path.c_str(), file.faceIndex, &face) != 0) {
                faceByFile[key] = -1;
                return -1;
            }
        }
        FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, FT_UInt(emHeight)) != 0) {
            std::lock_guard<std::mutex> guard(lib.mutex);
            FT_Done_Face(face);
            faceByFile[key] = -1;
            return -1;
        }
        faces.push_back(Face{face, file.synthesiseBold, file.synthesiseItalic});
        const int index = int(faces.size()) - 1;
        faceByFile[key] = index;
        return index;
    }

    void ReadMetrics() {
        FT_Face face = faces[0].face;
        const FT_Size_Metrics& m = face->size->metrics;
        metrics.ascent = int(m.ascender >> 6);
        metrics.descent = int((-m.descender) >> 6);
        metrics.emHeight = emHeight;
        const FT_Pos gap = m.height - (m.ascender - m.descender);
        metrics.lineGap = gap > 0 ? int(gap >> 6) : 0;
        metrics.maxCharWidth = int((m.max_advance + 32) >> 6);
        const double scale = double(emHeight) / double(face->units_per_EM);
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        if (os2 && os2->version != 0xffff && os2->xAvgCharWidth > 0) {
            metrics.averageCharWidth = int(std::lround(os2->xAvgCharWidth * scale));
        } else {
            metrics.averageCharWidth = LoadGlyph(0, FT_Get_Char_Index(face, 'x')).advance;
        }
        metrics.underlinePosition = -face->underline_position * scale;
        metrics.underlineThickness = std::max(1.0, face->underline_thickness * scale);
    }

    // Finds the face and glyph index for a code point, asking the font lookup for a fallback face
    // when no loaded face has it. Face -1: no glyph anywhere.
    std::pair<int, unsigned> Lookup(char32_t codePoint) {
        auto it = glyphByCodePoint.find(codePoint);
        if (it != glyphByCodePoint.end()) return it->second;
        std::pair<int, unsigned> found{-1, 0};
        for (std::size_t i = 0; i < faces.size() && found.first < 0; ++i) {
            if (FT_UInt g = FT_Get_Char_Index(faces[i].face, FT_ULong(codePoint))) {
                found = {int(i), g};
            }
        }
        if (found.first < 0) {
            if (auto file = FindFallbackFontFile(codePoint, bold, italic)) {
                const int index = OpenFace(*file);
                if (index >= 0) {
                    if (FT_UInt g = FT_Get_Char_Index(faces[std::size_t(index)].face,
                                                      FT_ULong(codePoint))) {
                        found = {index, g};
                    }
                }
            }
        }
        glyphByCodePoint[codePoint] = found;
        return found;
    }

    const Glyph& LoadGlyph(int faceIndex, unsigned glyphIndex) {
        auto key = std::make_pair(faceIndex, glyphIndex);
        auto it = glyphs.find(key);
        if (it != glyphs.end()) return it->second;
        Glyph glyph;
        const Face& f = faces[std::size_t(faceIndex)];
        if (FT_Load_Glyph(f.face, glyphIndex, FT_LOAD_NO_BITMAP) == 0 &&
            f.face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_GlyphSlot slot = f.face->glyph;
            FT_Pos advance = slot->advance.x;
            if (bold && f.synthesiseBold) {
                // Thicken by a 24th of the em; the advance grows by the same amount.
                const FT_Pos strength = FT_Pos(emHeight) * 64 / 24;
                FT_Outline_EmboldenXY(&slot->outline, strength, 0);
                advance += strength;
            }
            if (italic && f.synthesiseItalic) {
                FT_Matrix shear{0x10000, FT_Fixed(kItalicShearValue * 0x10000), 0, 0x10000};
                FT_Outline_Transform(&slot->outline, &shear);
            }
            Decomposer d{&glyph.outline};
            FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
            FT_Outline_Decompose(&slot->outline, &funcs, &d);
            if (d.open) glyph.outline.push_back({d.lastX, d.lastY, PathVertex::kClose});
            glyph.advance = int((advance + 32) >> 6);
        }
        return glyphs.emplace(key, std::move(glyph)).first->second;
    }
};

FontEngine::FontEngine() : impl_(std::make_unique<Impl>()) {}

FontEngine::~FontEngine() = default;

std::shared_ptr<FontEngine> FontEngine::Load(const FontSpec& spec, bool bold) {
    std::shared_ptr<FontEngine> engine(new FontEngine());
    Impl& impl = *engine->impl_;
    impl.bold = bold;
    impl.italic = spec.italic;
    const std::optional<FontFile> file = FindFontFile(spec.faceName, bold, spec.italic);
    if (!file) return engine;
    // The size: first opened at the default em to read the face's proportions when a cell
    // height is asked for.
    if (spec.height < 0) {
        impl.emHeight = spec.height < -kMaxEmHeight ? kMaxEmHeight : -spec.height;
    } else if (spec.height > 0) {
        impl.emHeight = kDefaultEmHeight;
        if (impl.OpenFace(*file) < 0) return engine;
        FT_Face face = impl.faces[0].face;
        const double cell = double(face->ascender) - double(face->descender);
        double em = cell > 0 ? spec.height * double(face->units_per_EM) / cell : spec.height;
        em = std::clamp(std::round(em), 1.0, double(kMaxEmHeight));
        impl.emHeight = int(em);
        // The engine rounds ascent and descent outward, so step down until the cell fits.
        FT_Error error = FT_Set_Pixel_Sizes(face, 0, FT_UInt(impl.emHeight));
        while (error == 0 && impl.emHeight > 1 &&
               ((face->size->metrics.ascender - face->size->metrics.descender) >> 6) >
                   spec.height) {
            --impl.emHeight;
            error = FT_Set_Pixel_Sizes(face, 0, FT_UInt(impl.emHeight));
        }
        if (error != 0) {
            Library& lib = TheLibrary();
            std::lock_guard<std::mutex> guard(lib.mutex);
            FT_Done_Face(face);
            impl.faces.clear();
            impl.faceByFile.clear();
            return engine;
        }
    }
    if (impl.faces.empty() && impl.OpenFace(*file) < 0) return engine;
    impl.ReadMetrics();
    return engine;
}

bool FontEngine::HasFace() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !impl_->faces.empty();
}

FaceMetrics FontEngine::Metrics() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return impl_->metrics;
}

int FontEngine::Advance(char32_t codePoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (impl_->faces.empty()) return 0;
    const auto [face, glyph] = impl_->Lookup(codePoint);
    if (face < 0) return 0;
    return impl_->LoadGlyph(face, glyph).advance;
}

int FontEngine::AppendGlyph(char32_t codePoint, double x, double y, double cosine, double sine,
                            Path* path) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (impl_->faces.empty()) return 0;
    const auto [face, index] = impl_->Lookup(codePoint);
    if (face < 0) return 0;
    const Impl::Glyph& glyph = impl_->LoadGlyph(face, index);
    for (const PathVertex& v : glyph.outline) {
        // Baseline direction (cos, -sin); the glyph's downward direction (sin, cos).
        path->push_back({x + v.x * cosine + v.y * sine, y - v.x * sine + v.y * cosine, v.command});
    }
    return glyph.advance;
}

}  // namespace detail

detail::FontEngine& Font::Engine() const {
    std::lock_guard<std::mutex> guard(engineMutex_);
    if (!engine_) engine_ = detail::FontEngine::Load(spec_, Bold());
    return *engine_;
}

}  // namespace platform
