// Text on the raster canvases: measuring, drawing aligned and rotated text with halo and
// underline, and text along a line.
#include "gis/draw/arabic_shaping.h"
#include "gis/draw/path_source.h"
#include "gis/draw/raster_canvas.h"
#include "gis/draw/raster_engine.h"
#include "gis/draw/sine_table.h"
#include "gis/draw/text_engine.h"
#include "gis/draw/text_line_layout.h"
#include "platform/font_lookup.h"
#include "platform/utf16.h"

#include <agg_conv_clip_polygon.h>
#include <agg_conv_contour.h>
#include <agg_path_storage.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Mirelon::Display {

namespace detail {

namespace {

// The largest glyph height drawn, in pixels; larger sizes draw at it.
constexpr double kMaxTextSize = 4096;

}  // namespace

TextEngine::Choice TextEngine::Primary(const Font& font)
{
    const bool bold = (font.style & kFontBold) != 0, italic = (font.style & kFontItalic) != 0;
    const char16_t* face = font.face.c_str();
    const std::u16string_view name = face ? std::u16string_view(face) : u"";
    std::u16string key(1, char16_t(u'0' + (bold ? 1 : 0) + (italic ? 2 : 0)));
    key.append(name);
    if (auto it = primaries_.find(key); it != primaries_.end())
        return it->second;
    Choice choice;
    if (const auto file = platform::FindFontFile(name, bold, italic))
        choice = Choice{faces_.Face(file->path, file->faceIndex), file->synthesiseBold,
                        file->synthesiseItalic};
    primaries_.emplace(std::move(key), choice);
    return choice;
}

TextEngine::Choice TextEngine::Fallback(char32_t codePoint, bool bold, bool italic)
{
    const uint64_t key = (uint64_t(codePoint) << 2) | (bold ? 1 : 0) | (italic ? 2 : 0);
    if (auto it = fallbacks_.find(key); it != fallbacks_.end())
        return it->second;
    Choice choice;
    if (const auto file = platform::FindFallbackFontFile(codePoint, bold, italic)) {
        choice = Choice{faces_.Face(file->path, file->faceIndex), file->synthesiseBold,
                        file->synthesiseItalic};
        if (choice.face >= 0 && faces_.GlyphIndex(choice.face, codePoint) == 0)
            choice.face = -1;
    }
    fallbacks_.emplace(key, choice);
    return choice;
}

TextLayout TextEngine::Layout(const Font& font, std::u16string_view text, const TextItemSink& sink)
{
    TextLayout layout;
    if (!std::isfinite(font.size) || !std::isfinite(font.angle))
        return layout;
    // Sizes below 0 (however large) draw nothing, like 0; sizes above the largest draw at it.
    const int size64 = int(std::clamp(double(font.size), 0.0, kMaxTextSize) * 64);
    const Choice primary = Primary(font);
    if (primary.face < 0 || size64 <= 0)
        return layout;
    const bool bold = (font.style & kFontBold) != 0, italic = (font.style & kFontItalic) != 0;
    layout.valid = true;
    layout.size = size64 / 64.0;
    const FaceMetrics m = faces_.Metrics(primary.face);
    if (m.lineHeight > 0) {
        layout.height = layout.size * (m.ascender - m.descender) / m.lineHeight;
        layout.ascent = layout.size * m.ascender / m.lineHeight;
    }
    layout.bold = bold && primary.synthesiseBold;

    double pen = 0, widest = 0;
    int previousFace = -1;
    uint32_t previousGlyph = 0;
    for (size_t i = 0; i < text.size() && text[i] != 0;) {
        const char32_t c = platform::NextCharacter(text, &i);
        TextItem item;
        if (c == 13 || c == 10) {
            item.kind = c == 13 ? TextItem::kCarriageReturn : TextItem::kLineFeed;
            if (sink)
                sink(item);
            if (c == 10) {
                layout.lineWidths.push_back(widest);
                widest = pen;
            } else {
                pen = 0;
            }
            previousFace = -1;
            continue;
        }
        Choice choice = primary;
        uint32_t glyph = faces_.GlyphIndex(primary.face, c);
        if (glyph == 0) {
            choice = Fallback(c, bold, italic);
            glyph = choice.face >= 0 ? faces_.GlyphIndex(choice.face, c) : 0;
        }
        const GlyphOutline* outline =
            glyph != 0 ? faces_.Glyph(choice.face, glyph, size64) : nullptr;
        if (outline == nullptr)
            continue;  // no glyph anywhere: skipped without advance
        item.outline = outline;
        item.synthesiseBold = bold && choice.synthesiseBold;
        item.synthesiseItalic = italic && choice.synthesiseItalic;
        const double widen = item.synthesiseBold ? kImitatedBoldWidening : 1.0;
        if (choice.face == previousFace)
            item.kerning = faces_.Kerning(choice.face, previousGlyph, glyph, size64) * widen;
        item.advance = outline->advance * widen;
        // Measurement counts an imitated-bold advance widened once more.
        pen += item.kerning + item.advance * (item.synthesiseBold ? kImitatedBoldWidening : 1.0);
        widest = std::max(widest, pen);
        previousFace = choice.face;
        previousGlyph = glyph;
        layout.anyGlyph = true;
        if (sink)
            sink(item);
    }
    layout.lineWidths.push_back(widest);
    return layout;
}

// Adds the outline's vertices, moved by the transform, to anything with add_vertex.
template <class Sink>
void AddOutline(const GlyphOutline& outline, const agg::trans_affine& m, Sink& sink)
{
    for (size_t k = 0; k < outline.commands.size(); ++k) {
        double x = outline.xy[2 * k], y = outline.xy[2 * k + 1];
        if (agg::is_vertex(outline.commands[k])) {
            // Far-out glyphs are bounded like every path, so that the rasteriser's fixed-point
            // coordinates stay defined.
            m.transform(&x, &y);
            x = std::clamp(x, -CanvasPathSource::kCoordinateLimit, CanvasPathSource::kCoordinateLimit);
            y = std::clamp(y, -CanvasPathSource::kCoordinateLimit, CanvasPathSource::kCoordinateLimit);
        }
        sink.add_vertex(x, y, outline.commands[k]);
    }
}

const GlyphMask& TextEngine::Mask(const TextItem& item, int phaseX, int phaseY)
{
    const int key = (phaseX * kMaskPhases + phaseY) * 4 + (item.synthesiseBold ? 1 : 0) +
                    (item.synthesiseItalic ? 2 : 0);
    auto& byKey = masks_[item.outline];
    if (auto it = byKey.find(key); it != byKey.end())
        return it->second;
    GlyphMask& mask = byKey[key];
    agg::trans_affine m = GlyphMatrix(item, 0);
    m *= agg::trans_affine_translation(double(phaseX) / kMaskPhases, double(phaseY) / kMaskPhases);
    agg::rasterizer_scanline_aa<> rasteriser;
    AddOutline(*item.outline, m, rasteriser);
    if (!rasteriser.rewind_scanlines())
        return mask;
    mask.left = rasteriser.min_x();
    mask.top = rasteriser.min_y();
    mask.width = rasteriser.max_x() - rasteriser.min_x() + 1;
    mask.height = rasteriser.max_y() - rasteriser.min_y() + 1;
    mask.covers.assign(size_t(mask.width) * size_t(mask.height), 0);
    agg::scanline_u8 scanline;
    scanline.reset(rasteriser.min_x(), rasteriser.max_x());
    while (rasteriser.sweep_scanline(scanline)) {
        uint8_t* row = mask.covers.data() + size_t(scanline.y() - mask.top) * size_t(mask.width);
        auto span = scanline.begin();
        for (unsigned n = scanline.num_spans(); n > 0; --n, ++span)
            std::copy(span->covers, span->covers + span->len, row + (span->x - mask.left));
    }
    return mask;
}

agg::trans_affine GlyphMatrix(const TextItem& item, double angleDegrees)
{
    agg::trans_affine m;
    if (item.synthesiseBold)
        m *= agg::trans_affine_scaling(kImitatedBoldWidening, 1.0);
    if (item.synthesiseItalic)
        m *= agg::trans_affine_skewing(std::atan(kImitatedItalicShear), 0.0);
    m *= agg::trans_affine_rotation(angleDegrees * std::numbers::pi / 180.0);
    return m;
}

}  // namespace detail

namespace {

std::u16string_view UnitsOf(const char16_t* text, int32_t length)
{
    if (text == nullptr || length <= 0)
        return {};
    std::u16string_view view(text, size_t(length));
    return view.substr(0, std::min(view.size(), view.find(u'\0')));
}

// One character as UTF-16: a surrogate pair beyond the first plane, else the unit itself.
std::u16string UnitsOfCharacter(char32_t c)
{
    std::u16string units;
    platform::AppendCharacter(c, &units);
    return units;
}

// Vertical offset of the first baseline for the alignment: top, middle, baseline, bottom.
double VerticalOffset(int32_t align, double height, double ascent)
{
    switch (align) {
    case 0:
        return ascent;
    case 1:
        return -(height / 2 - ascent);
    case 3:
        return -(height - ascent);
    default:
        return 0;
    }
}

// Larger glyphs are filled from their outlines each time rather than kept as coverage.
constexpr double kMaxMaskedSize = 128;

// A halo contour reaches at most twice its width beyond the glyph outline (mitred corners).
// Glyph points are bounded to kCoordinateLimit, so a contour wider than kUncutContour is cut to
// the rasteriser's range; wider than kMaxContour it covers any surface and is taken as that.
constexpr double kUncutContour =
    (CanvasPathSource::kOutlineLimit - CanvasPathSource::kCoordinateLimit) / 2;
constexpr double kMaxContour = 1.0e7;

double Bounded(double v)
{
    return std::clamp(v, -CanvasPathSource::kCoordinateLimit, CanvasPathSource::kCoordinateLimit);
}

double HorizontalOffset(int32_t align, double width)
{
    return align == 1 ? -width / 2 : align == 2 ? -width : 0;
}

double BlockWidth(const detail::TextLayout& layout)
{
    double w = 0;
    for (double line : layout.lineWidths)
        w = std::max(w, line);
    return w;
}

// One line's height and a line step for every line feed.
double BlockHeight(const detail::TextLayout& layout)
{
    return layout.height + layout.size * double(std::max<size_t>(layout.lineWidths.size(), 1) - 1);
}

}  // namespace

detail::TextEngine& RasterCanvas::Text()
{
    if (!text_)
        text_ = std::make_unique<detail::TextEngine>();
    return *text_;
}

void RasterCanvas::MeasureText(const Font* font, const char16_t* text, int32_t length,
                               float* width, float* height, float* ascent)
{
    float w = 0, h = 0, a = 0;
    const std::u16string_view units = UnitsOf(text, length);
    if (font && !units.empty()) {
        const detail::TextLayout layout = Text().Layout(*font, ShapeArabicText(units));
        if (layout.valid) {
            w = float(BlockWidth(layout));
            h = float(BlockHeight(layout));
            a = float(layout.ascent);
        }
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (ascent)
        *ascent = a;
}

void RasterCanvas::GetFontMetrics(const Font* font, float* height, float* ascent, float* size)
{
    detail::TextLayout layout;
    if (font)
        layout = Text().Layout(*font, {});
    if (height)
        *height = float(layout.height);
    if (ascent)
        *ascent = float(layout.ascent);
    if (size)
        *size = float(layout.size);
}

void RasterCanvas::DrawText(const Font* font, const char16_t* text, int32_t length,
                            const PointF& point, int flags)
{
    const std::u16string_view units = UnitsOf(text, length);
    if (font == nullptr || units.empty() || engine_->width == 0)
        return;
    DrawTextAt(*font, ShapeArabicText(units), double(point.x) + origin_.x,
               double(point.y) + origin_.y, flags);
}

void RasterCanvas::DrawTextAt(const Font& font, std::u16string_view visual, double x, double y,
                              int flags)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    const agg::rect_i clip = engine_->RendererClip();
    if (clip.x1 > clip.x2 || clip.y1 > clip.y2)
        return;
    const detail::TextLayout layout = Text().Layout(font, visual);
    if (!layout.valid || !layout.anyGlyph)
        return;
    const bool halo = (flags & kTextHalo) && font.haloWidth != 0 && std::isfinite(font.haloWidth);
    const bool glyphs = (flags & kTextGlyphs) != 0;
    const double haloContour =
        std::clamp(2 * double(font.haloWidth) + 1, -kMaxContour, kMaxContour);
    const double glyphContour = layout.bold ? detail::kImitatedBoldContour : 0;
    // Middle and bottom are those of the whole block, as measured: every line lies in the box
    // that labels and text boxes reserve for it.
    const double f = VerticalOffset(font.verticalAlign, BlockHeight(layout), layout.ascent);
    // Offsets turn with the whole-degree table; glyphs and advances with the exact angle.
    const int degrees = WholeDegrees(font.angle);
    const double c = TableCosine(degrees) / 10000.0, s = TableSine(degrees) / 10000.0;
    // The angle within one turn: a finite angle near the largest double would become infinite
    // in radians, and its sine undefined.
    const double turn = std::fmod(font.angle, 360.0);
    const agg::trans_affine rotation = agg::trans_affine_rotation(turn * std::numbers::pi / 180.0);
    const bool underline = (font.style & kFontUnderline) != 0;
    const double underlineWidth = std::max(1.0, layout.size / 16);

    // What lies wholly beyond the clip box, widened by what the widest pass adds around an
    // outline and a pixel more, adds no coverage to any pixel: a long text is collected only
    // where it can be seen, and costs memory for that part alone.
    const double reach =
        2 * std::max(halo ? std::fabs(haloContour) : 0.0, std::fabs(glyphContour)) + 1;
    auto visible = [&](double x1, double y1, double x2, double y2, double margin) {
        return x2 >= clip.x1 - margin && x1 <= clip.x2 + 1 + margin && y2 >= clip.y1 - margin &&
               y1 <= clip.y2 + 1 + margin;
    };
    struct Placed {
        detail::TextItem item;
        double x = 0;  // the pen on the baseline
        double y = 0;
    };
    std::vector<Placed> placed;
    agg::path_storage underlines;

    size_t line = 0;
    double startX = 0, startY = 0;
    auto lineStart = [&](size_t index) {
        const double e = HorizontalOffset(font.horizontalAlign, layout.lineWidths[index]);
        const double down = f + layout.size * double(index);
        startX = x + e * c - down * s;
        startY = y + e * s + down * c;
    };
    lineStart(0);
    double pen = 0;  // along the baseline from the line start
    auto penAt = [&](double along, double* px, double* py) {
        double dx = along, dy = 0;
        rotation.transform(&dx, &dy);
        *px = startX + dx;
        *py = startY + dy;
    };
    auto addUnderline = [&]() {
        if (!underline || pen == 0)
            return;
        double ex = 0, ey = 0;
        penAt(pen, &ex, &ey);
        double sy = startY;
        if (std::fabs(ey - sy) < 1e-9) {
            ey = std::ceil(ey);
            sy = ey;
        }
        // Bounded like glyph points: a far-out line stays out without leaving the rasteriser's
        // range.
        const double x1 = Bounded(ex), y1 = Bounded(ey), x2 = Bounded(startX), y2 = Bounded(sy);
        if (!visible(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2),
                     underlineWidth + 1))
            return;
        underlines.move_to(x1, y1);
        underlines.line_to(x2, y2);
    };
    auto glyphVisible = [&](const detail::TextItem& item, double gx, double gy) {
        const detail::GlyphOutline& o = *item.outline;
        if (o.left > o.right)
            return false;  // no outline
        agg::trans_affine m = detail::GlyphMatrix(item, turn);
        m *= agg::trans_affine_translation(gx, gy);
        double bx[4] = {o.left, o.right, o.right, o.left};
        double by[4] = {o.top, o.top, o.bottom, o.bottom};
        for (int k = 0; k < 4; ++k) {
            m.transform(&bx[k], &by[k]);
            bx[k] = Bounded(bx[k]);
            by[k] = Bounded(by[k]);
        }
        return visible(*std::min_element(bx, bx + 4), *std::min_element(by, by + 4),
                       *std::max_element(bx, bx + 4), *std::max_element(by, by + 4), reach);
    };
    Text().Layout(font, visual, [&](const detail::TextItem& item) {
        if (item.kind == detail::TextItem::kCarriageReturn) {
            addUnderline();
            pen = 0;
            return;
        }
        if (item.kind == detail::TextItem::kLineFeed) {
            addUnderline();
            lineStart(++line);
            return;
        }
        pen += item.kerning;
        double gx = 0, gy = 0;
        penAt(pen, &gx, &gy);
        if (glyphVisible(item, gx, gy))
            placed.push_back(Placed{item, gx, gy});
        pen += item.advance;
    });
    addUnderline();

    static_assert(detail::kMaskPhases == 4, "the pen split below divides by 4");
    auto pass = [&](bool haloPass) {
        const agg::rgba8 colour = detail::ToAgg(haloPass ? font.haloColour : font.colour);
        const double contour = haloPass ? haloContour : glyphContour;
        const bool masked = contour == 0 && font.angle == 0 && layout.size <= kMaxMaskedSize;
        agg::path_storage path;
        for (const Placed& glyph : placed) {
            if (masked) {
                // Unrotated glyphs without a contour: their cached coverage at the nearest
                // quarter pixel.
                const double fx = std::floor(glyph.x * detail::kMaskPhases + 0.5);
                const double fy = std::floor(glyph.y * detail::kMaskPhases + 0.5);
                if (std::fabs(fx) < 1e9 && std::fabs(fy) < 1e9) {
                    const int qx = int(fx), qy = int(fy);
                    const int px = qx >> 2, py = qy >> 2;  // floor division by kMaskPhases
                    const detail::GlyphMask& mask = Text().Mask(glyph.item, qx & 3, qy & 3);
                    for (int row = 0; row < mask.height; ++row)
                        engine_->BlendCoverSpan(px + mask.left, py + mask.top + row, mask.width,
                                                colour, mask.covers.data() + size_t(row) * size_t(mask.width));
                }
                continue;
            }
            agg::trans_affine m = detail::GlyphMatrix(glyph.item, turn);
            m *= agg::trans_affine_translation(glyph.x, glyph.y);
            detail::AddOutline(*glyph.item.outline, m, path.vertices());
        }

        engine_->rasteriser.reset();
        engine_->rasteriser.filling_rule(agg::fill_non_zero);
        if (contour != 0) {
            agg::conv_contour<agg::path_storage> widened(path);
            widened.auto_detect_orientation(true);
            widened.width(contour);
            if (std::fabs(contour) <= kUncutContour) {
                engine_->rasteriser.add_path(widened);
            } else {
                agg::conv_clip_polygon<decltype(widened)> cut(widened);
                cut.clip_box(-CanvasPathSource::kOutlineLimit, -CanvasPathSource::kOutlineLimit,
                             CanvasPathSource::kOutlineLimit, CanvasPathSource::kOutlineLimit);
                engine_->rasteriser.add_path(cut);
            }
        } else {
            engine_->rasteriser.add_path(path);
        }
        if (!haloPass && underlines.total_vertices() > 0) {
            agg::conv_stroke<agg::path_storage> stroke(underlines);
            stroke.width(underlineWidth);
            engine_->rasteriser.add_path(stroke);
        }
        engine_->RenderSolid(colour);
    };
    if (halo)
        pass(true);
    if (glyphs)
        pass(false);
}

void RasterCanvas::DrawTextAlongLine(const Font* font, const char16_t* text, int32_t length,
                                     const PointF* points, int32_t count)
{
    const std::u16string_view units = UnitsOf(text, length);
    if (font == nullptr || units.empty() || points == nullptr || count < 2 ||
        !(font->size >= 2) || engine_->width == 0)
        return;
    // One pass over the shaped text measures it and finds how far any of its glyphs can reach
    // from the foot it stands on: the outline (turned, imitated bold and italic, under twice its
    // largest coordinate), the alignment's shift and the underline (each within an advance),
    // and the halo or bold contour.
    std::u16string shaped = ShapeArabicText(units);
    double extent = 0, widestAdvance = 0;
    const detail::TextLayout measured =
        Text().Layout(*font, shaped, [&](const detail::TextItem& item) {
            if (item.kind != detail::TextItem::kGlyph)
                return;
            const detail::GlyphOutline& o = *item.outline;
            if (o.left <= o.right)
                extent = std::max({extent, std::fabs(o.left), std::fabs(o.right),
                                   std::fabs(o.top), std::fabs(o.bottom)});
            widestAdvance = std::max(widestAdvance, std::fabs(item.advance));
        });
    const float w = measured.valid ? float(BlockWidth(measured)) : 0.0f;
    // A halo width that is not finite draws no halo.
    const double halo = std::isfinite(font->haloWidth) ? std::fabs(double(font->haloWidth)) : 0;
    const double reach = 2 * extent + 3 * widestAdvance * detail::kImitatedBoldWidening +
                         4 * halo + measured.size / 16 + 8;
    std::vector<PointF> line(points, points + count);
    ExtendLastSegment(line, 3 * double(w));
    Font along = *font;
    along.verticalAlign = 2;
    GlyphMeasure measure = [this, &along](char32_t character, float* advance, float* height) {
        const std::u16string units = UnitsOfCharacter(character);
        MeasureText(&along, units.data(), int32_t(units.size()), advance, height, nullptr);
    };
    TextLineLayout layout(std::move(shaped), line.data(), int32_t(line.size()), measure);
    // Where the rest of the line lies beyond the clip box by more than a glyph's reach, no glyph
    // still to come can touch a pixel: a long text leaving the view is not laid out to its end.
    const agg::rect_i clip = engine_->RendererClip();
    auto restHidden = [&] {
        const TextLineLayout::Bounds ahead = layout.Ahead();
        if (ahead.x1 > ahead.x2)
            return true;  // nothing more to lay out
        return std::isfinite(reach) &&
               (ahead.x2 < clip.x1 - reach || ahead.x1 > clip.x2 + 1 + reach ||
                ahead.y2 < clip.y1 - reach || ahead.y1 > clip.y2 + 1 + reach);
    };
    TextLineLayout::Placed glyph;
    while (!restHidden() && layout.NextGlyph(&glyph)) {
        along.angle = glyph.angle;
        DrawTextAt(along, UnitsOfCharacter(glyph.character), glyph.x, glyph.y,
                   kTextHalo | kTextGlyphs);
    }
}

}  // namespace Mirelon::Display
