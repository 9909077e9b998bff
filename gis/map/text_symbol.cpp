/*
 * Draws a label at a point, on a line or inside a polygon, with an optional mark behind it, and
 * saves and loads both. Recompute turns the stored sizes into device sizes in font_, which
 * measuring and drawing then read, so it has to run first. DrawShape chooses its path by the
 * current shape's type and changes the angle and alignment in font_ for the length of the call, so
 * two draws of one symbol must not overlap. The background's box is measured from that same font
 * state, which keeps mark and glyphs together.
 */
#include "gis/map/text_symbol.h"

#include "gis/draw/point_rotation.h"
#include "gis/draw/size_units.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Mirelon::Mapping {

using namespace System;
using Display::Font;
using Display::SizeToDevice;

namespace {

constexpr uint8_t kTextTag = 1;
constexpr uint8_t kFontTag = 1;
constexpr uint8_t kBackgroundTag = 1;
constexpr double kDegreesPerRadian = 57.29577951308232;

// Restores a font field when the scope ends.
template <class T>
struct Restore {
    // A reference, so the guarded field must outlive the guard. The old value comes back on every
    // return path, early ones included.
    T& field;
    T saved;
    explicit Restore(T& f) : field(f), saved(f) {}
    ~Restore() { field = saved; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
};

bool Differ(const PointF& a, const PointF& b)
{
    // The tolerance applies to each axis: (5, 5) and (5.0005, 5) count as one point, so no
    // direction is taken from rounding noise.
    return std::fabs(a.x - b.x) >= 0.001f || std::fabs(a.y - b.y) >= 0.001f;
}

bool BoxesDiffer(const RectF& a, const RectF& b)
{
    return std::fabs(a.x1 - b.x1) >= 0.001f || std::fabs(a.y1 - b.y1) >= 0.001f ||
           std::fabs(a.x2 - b.x2) >= 0.001f || std::fabs(a.y2 - b.y2) >= 0.001f;
}

}  // namespace

// ----- font section -----

void SaveFont(const Font& font, BinaryStream& stream)
{
    // The order and widths of these writes are the format, and LoadFont must match them. Size and
    // halo width are left out because Recompute derives them; each alignment is cut to one byte.
    SectionWriter section(stream, kFontTag);
    WriteString(stream, font.face);
    WriteInt16(stream, font.charset);
    WriteInt32(stream, int32_t(font.colour));
    WriteInt32(stream, font.style);
    WriteDouble(stream, font.angle);
    WriteInt32(stream, int32_t(font.haloColour));
    WriteByte(stream, font.transparent ? 1 : 0);
    WriteByte(stream, uint8_t(font.verticalAlign));
    WriteByte(stream, uint8_t(font.horizontalAlign));
}

void LoadFont(Font& font, BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    font.face = ReadString(stream);
    font.charset = ReadInt16(stream);
    font.colour = Display::Colour(ReadInt32(stream));
    font.style = ReadInt32(stream);
    font.angle = ReadDouble(stream);
    font.haloColour = Display::Colour(ReadInt32(stream));
    // Any byte other than 1 reads as false.
    font.transparent = ReadByte(stream) == 1;
    font.verticalAlign = ReadByte(stream);
    font.horizontalAlign = ReadByte(stream);
    SkipSection(header);
}

// ----- MarkerTextBackground -----

void MarkerTextBackground::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kBackgroundTag);
    WriteByte(stream, fitToScale_ ? 1 : 0);
    WriteSymbol(symbol_.get(), stream);
}

void MarkerTextBackground::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    fitToScale_ = ReadByte(stream) == 1;
    symbol_ = ReadSymbol(&stream);
    // Forgets the last fitted box, so the first draw after loading measures the loaded symbol
    // again.
    lastBox_ = RectF();
    SkipSection(header);
}

void MarkerTextBackground::Draw(const DrawContext& context, const RectF& box)
{
    if (!symbol_)
        return;
    // The mark stands upright whatever the map's rotation; a private transformation at
    // rotation 0 keeps the caller's untouched (another thread may be reading it).
    const DisplayTransformation& t = *context.transformation;
    std::unique_ptr<DisplayTransformation> upright;
    DrawContext local = context;
    if (t.rotation != 0) {
        upright = CopyTransformation(t);
        upright->rotation = 0;
        // The rotation was written as a plain field, so the matrix has to be brought up to date
        // before anything is mapped with it.
        upright->UpdateMatrix();
        local.transformation = upright.get();
    }
    // Must precede measuring and drawing, as both depend on sizes computed for this context.
    Symbol::Prepare(*symbol_, local);
    const PointF centre{(box.x1 + box.x2) / 2, (box.y1 + box.y2) / 2};
    const int32_t one = 1;
    // Fitting changes the marker's stored size, so it runs only when the box has moved or changed
    // by 0.001 or more on some edge.
    if (fitToScale_ && BoxesDiffer(box, lastBox_)) {
        RectF bounds;
        symbol_->GetDeviceBounds(&centre, &one, 1, local, bounds);
        // Guards the divisions below; a symbol without extent keeps its size.
        if (!bounds.IsEmpty() && bounds.Width() > 0 && bounds.Height() > 0) {
            // The larger ratio makes the mark cover the box both ways. Bounds of 30 x 30 and a box
            // of 60 x 30 give r = 2, and a marker of size 8 becomes 8 * 2 * 1.25 = 20. A ratio
            // below 0.8 shrinks it.
            const double r = std::max(double(box.Width()) / bounds.Width(),
                                      double(box.Height()) / bounds.Height());
            auto grow = [&](Symbol* layer) {
                if (auto* marker = ClassCast<MarkerSymbol>(layer)) {
                    marker->SetSize(marker->Size() * r * 1.25);
                    Symbol::Prepare(*marker, local);
                }
            };
            // The ratio was taken from the whole stack before any layer changed, so all marker
            // layers scale alike. Layers of other kinds keep their size.
            if (auto* stack = ClassCast<MultiLayerSymbol>(symbol_.get())) {
                for (size_t i = 0; i < stack->LayerCount(); ++i)
                    grow(stack->Layer(i));
            } else {
                grow(symbol_.get());
            }
        }
        lastBox_ = box;
    }
    symbol_->DrawShape(local, &centre, &one, 1);
}

// ----- SimpleTextSymbol -----

SimpleTextSymbol::SimpleTextSymbol()
{
    font_.face = u"Arial";
    font_.colour = Display::kOpaqueBlack;
    font_.haloColour = Display::kOpaqueBlack;
    font_.transparent = true;
    // A starting value in device units; Recompute replaces it.
    font_.size = 12.0f;
    font_.haloWidth = 0;
}

SimpleTextSymbol::~SimpleTextSymbol() = default;

ravel::str_t WithCarriageReturns(const ravel::str_t& text)
{
    ravel::str_t out = text;
    // The order matters: the first step turns an existing \r\n into \r\r\n, and the second folds
    // that back to \r\n. Run the other way round, the extra \r would remain.
    out.replace(ravel::str_t(u"\n"), ravel::str_t(u"\r\n"));
    out.replace(ravel::str_t(u"\r\r"), ravel::str_t(u"\r"));
    return out;
}

void SimpleTextSymbol::SetText(const ravel::str_t& text)
{
    text_ = WithCarriageReturns(text);
    MarkDirty();
}

void SimpleTextSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kTextTag);
    Symbol::Save(stream);
    SaveFont(font_, stream);
    WriteString(stream, text_);
    WriteDouble(stream, size_);
    WriteDouble(stream, haloSize_);
    WriteInt32(stream, drawMode_);
    // One byte tells Load whether a background section follows.
    if (background_) {
        WriteByte(stream, 1);
        background_->Save(stream);
    } else {
        WriteByte(stream, 0);
    }
}

void SimpleTextSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Symbol::Load(stream);
    LoadFont(font_, stream);
    text_ = ReadString(stream);
    size_ = ReadDouble(stream);
    haloSize_ = ReadDouble(stream);
    drawMode_ = ReadInt32(stream);
    // Drops any earlier background first, so loading data without one leaves none behind.
    background_.reset();
    if (ReadByte(stream) == 1) {
        background_ = std::make_unique<MarkerTextBackground>();
        background_->Load(stream);
    }
    SkipSection(header);
    MarkDirty();
}

void SimpleTextSymbol::Recompute(const DrawContext& context)
{
    font_.size = SizeToDevice(ScaleDependent(), size_, context.transformation);
    // A zero halo stays exactly 0 and skips the conversion.
    font_.haloWidth =
        haloSize_ == 0 ? 0.0f : SizeToDevice(ScaleDependent(), haloSize_, context.transformation);
}

bool SimpleTextSymbol::CanDraw(const ravel::shp_t&) const
{
    // The top byte of a colour is its alpha. A fully transparent text colour gives false even when
    // a halo is set.
    return (font_.colour >> 24) != 0 && font_.size != 0;
}

RectF SimpleTextSymbol::TextBox(Canvas& canvas, const PointF& at) const
{
    float w = 0, h = 0, a = 0;
    // Gives the width, the height and the ascent; the ascent matters only for baseline alignment.
    canvas.MeasureText(&font_, text_.c_str(), text_.length(), &w, &h, &a);
    float top, bottom, left, right;
    // Device rows run downward, as the canvas draws the glyphs: on the baseline the ascent
    // lies above the anchor and the rest of the height below it.
    switch (font_.verticalAlign) {
    case 0: top = at.y; bottom = at.y + h; break;
    case 1: top = at.y - h / 2; bottom = at.y + h / 2; break;
    case 2: top = at.y - a; bottom = at.y + (h - a); break;
    // Alignment 3 and any other value put the bottom edge on the anchor.
    default: top = at.y - h; bottom = at.y; break;
    }
    switch (font_.horizontalAlign) {
    case 0: left = at.x; right = at.x + w; break;
    case 1: left = at.x - w / 2; right = at.x + w / 2; break;
    default: left = at.x - w; right = at.x; break;
    }
    if (font_.angle == 0)
        return RectF(left, top, right, bottom);
    // The same sense as the raster canvases turn the glyphs (and as a two-point line sets it).
    PointF corners[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    // Turning moves the corners, so the result is the upright box around all four, larger than the
    // text itself at slanted angles.
    Display::RotatePoints(font_.angle, 4, corners, at);
    RectF box;
    IncludePoints(corners, 4, box);
    return box;
}

void SimpleTextSymbol::DrawBackground(const DrawContext& context, const PointF& at)
{
    if (background_)
        background_->Draw(context, TextBox(*context.canvas, at));
}

void SimpleTextSymbol::DrawAt(const DrawContext& context, const PointF& at, int32_t mode)
{
    context.canvas->DrawText(&font_, text_.c_str(), text_.length(), at, mode);
}

int SimpleTextSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                const int32_t* counts, int32_t partCount)
{
    if (partCount <= 0 || counts[0] <= 0)
        return 0;
    // The line branches overwrite the angle; this puts the user's own value back on return.
    Restore<double> angle(font_.angle);
    const ravel::shp_t* shape = CurrentShape();
    // Without a current shape the type is 0, and the text is drawn at the first point like a point
    // label.
    const int32_t general = shape ? shape->general_type() : 0;
    if (general == ravel::shape_general_polyline) {
        const int32_t n = counts[0];
        if (partCount == 1 && n == 1) {
            DrawAt(context, points[0], drawMode_);
        } else if (partCount == 1 && n == 2) {
            const bool differ = Differ(points[0], points[1]);
            // Coinciding points have no direction, so the font's own angle stays and the text goes
            // to the first point, whatever the alignment.
            if (differ)
                font_.angle = std::atan2(double(points[1].y) - points[0].y,
                                        double(points[1].x) - points[0].x) *
                              kDegreesPerRadian;
            if (font_.horizontalAlign == 0 || !differ)
                DrawAt(context, points[0], drawMode_);
            else if (font_.horizontalAlign == 1)
                DrawAt(context, {(points[0].x + points[1].x) / 2, (points[0].y + points[1].y) / 2},
                       drawMode_);
            else if (font_.horizontalAlign == 2)
                DrawAt(context, points[1], drawMode_);
        } else if (drawMode_ & kTextModeGlyphs) {
            // Text along a line draws halo and glyphs together: only a pass with glyphs draws it.
            font_.angle = 0;
            // Only the first part is used, as n is counts[0]. No branch for lines draws a
            // background.
            context.canvas->DrawTextAlongLine(&font_, text_.c_str(), text_.length(), points, n);
        }
        return 0;
    }
    if (general == ravel::shape_general_polygon) {
        // Worked out from the shape in map units, not from the device points passed in, hence the
        // mapping below.
        const PointD label = PolygonLabelPoint(*shape);
        PointF at;
        context.transformation->MapToDevice(&label, 1, &at);
        Restore<int32_t> vertical(font_.verticalAlign);
        Restore<int32_t> horizontal(font_.horizontalAlign);
        // Both alignments must be centred before the background is drawn, since its box is
        // measured with them.
        font_.verticalAlign = 1;
        font_.horizontalAlign = 1;
        DrawBackground(context, at);
        DrawAt(context, at, drawMode_);
        return 0;
    }
    DrawBackground(context, points[0]);
    DrawAt(context, points[0], drawMode_);
    return 0;
}

void SimpleTextSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                       int32_t partCount, const DrawContext& context, RectF& rect)
{
    // In every other case rect is left as the caller set it.
    if (partCount == 1 && counts[0] == 1)
        rect = TextBox(*context.canvas, points[0]);
}

PointD PolygonLabelPoint(const ravel::shp_t& shape)
{
    // A shape without points yields the origin.
    const ravel::unaligned_double_t* xy = shape.points();
    if (!xy || shape.num_points() <= 0)
        return {0, 0};
    const ravel::bbox_t extent = shape.extent();
    double best = 0;
    // The fallback when no scan line finds a span, for example in a polygon of zero height.
    PointD label{xy[0], xy[1]};
    std::vector<double> crossings;
    const int32_t parts = shape.num_parts();
    for (int i = 1; i <= 3; ++i) {
        // Scan lines at a quarter, half and three quarters of the height: an extent from 0 to 100
        // gives 25, 50 and 75.
        const double y = extent.ymin + (extent.ymax - extent.ymin) * 0.25 * i;
        crossings.clear();
        // Each ring's own edges: joining one ring's end to the next ring's start would add a
        // false pair of crossings.
        for (int32_t part = 0; part < std::max(parts, 1); ++part) {
            const int32_t start = parts > 0 ? shape.parts()[part] : 0;
            const int32_t count = parts > 0 ? shape.part_size(part) : shape.num_points();
            // Only neighbouring points are joined, so a ring has to repeat its first point at the
            // end to be closed.
            for (int32_t k = 1; k < count; ++k) {
                const double x1 = xy[2 * (start + k - 1)], y1 = xy[2 * (start + k - 1) + 1];
                const double x2 = xy[2 * (start + k)], y2 = xy[2 * (start + k) + 1];
                // Counting y equal to an end as above it makes a vertex on the scan line count
                // once where the outline passes through. Horizontal edges never qualify, so y2 -
                // y1 is not zero.
                if ((y >= y1) != (y >= y2))
                    crossings.push_back(x1 + (y - y1) / (y2 - y1) * (x2 - x1));
            }
        }
        std::sort(crossings.begin(), crossings.end());
        // Sorted crossings pair up as entry and exit, so steps of two visit the inside spans and
        // skip holes and gaps.
        for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
            const double wd = crossings[k + 1] - crossings[k];
            bool wins = false;
            // The middle line is favoured by a tenth. If the first line found 100, a middle span
            // of 95 wins because 9.5 > 5, and best becomes 104.5, which the last line would have
            // to exceed.
            if (i == 2) {
                if (wd > best) {
                    best = wd + wd / 10;
                    wins = true;
                } else if (wd / 10 > best - wd) {
                    best += wd / 10;
                    wins = true;
                }
            } else if (wd > best) {
                best = wd;
                wins = true;
            }
            if (wins)
                label = {(crossings[k] + crossings[k + 1]) / 2, y};
        }
    }
    return label;
}

}  // namespace Mirelon::Mapping
