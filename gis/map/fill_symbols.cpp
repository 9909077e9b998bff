#include "gis/map/fill_symbols.h"

#include "gis/draw/size_units.h"
#include "gis/map/line_symbols.h"
#include "gis/map/text_symbol.h"

#include <cmath>

namespace Mirelon::Mapping {

using namespace System;
using Display::Bitmap;
using Display::SizeToDevice;

namespace {

constexpr uint8_t kFillTag = 1;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

int64_t TotalPoints(const int32_t* counts, int32_t partCount)
{
    int64_t total = 0;
    for (int32_t i = 0; i < partCount; ++i)
        total += counts[i];
    return total;
}

// Whether pixel (column j, memory row i) of the 8 x 8 hatch of the type is a line pixel.
bool HatchLine(int type, int i, int j)
{
    switch (type) {
    case kFillHorizontal: return i == 0;
    case kFillVertical: return j == 0;
    case kFillDiagonalUp: return i == 7 - j;
    case kFillDiagonalDown: return i == j;
    case kFillCross: return i == 0 || j == 0;
    case kFillHorizontalDiagonal: return i == 0 || i == 7 - j;
    default: return false;
    }
}

void PutPixel(uint8_t* p, Colour c)
{
    p[0] = uint8_t(c >> 16);  // blue
    p[1] = uint8_t(c >> 8);   // green
    p[2] = uint8_t(c);        // red
    p[3] = uint8_t(c >> 24);  // alpha
}

// Saves the canvas's clip rectangle, clips to the polygon, and on leaving resets the clip and
// sets the saved rectangle again.
class PolygonClip {
public:
    PolygonClip(Canvas& canvas, const PointF* points, const int32_t* counts, int32_t partCount)
        : canvas_(canvas), saved_(canvas.GetClipRect())
    {
        canvas.SetClipPolygons(points, counts, partCount);
    }
    ~PolygonClip()
    {
        canvas_.ResetClip();
        canvas_.SetClipRect(saved_);
    }
    PolygonClip(const PolygonClip&) = delete;
    PolygonClip& operator=(const PolygonClip&) = delete;

    const RectF& Saved() const { return saved_; }

private:
    Canvas& canvas_;
    RectF saved_;
};

bool Finite(const RectF& r)
{
    return std::isfinite(r.x1) && std::isfinite(r.y1) && std::isfinite(r.x2) &&
           std::isfinite(r.y2);
}

// A symbol that the fill draws with DrawShape may defer marks of its own (a hash line whose
// strokes are a stack that buffers itself); only its DrawFeatures shows them, and nobody but the
// fill calls it.
void FlushDeferred(Symbol& symbol, const DrawContext& context)
{
    symbol.DrawFeatures(context, nullptr);
}

}  // namespace

RectF PointsBox(const PointF* points, const int32_t* counts, int32_t partCount)
{
    RectF box;
    IncludePoints(points, TotalPoints(counts, partCount), box);
    return box;
}

// ----- FillSymbol -----

FillSymbol::FillSymbol() : color_(RandomLightColor()) {}

void FillSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kFillTag);
    Symbol::Save(stream);
    WriteInt32(stream, int32_t(color_));
    WriteByte(stream, outline_ ? 1 : 0);
    if (outline_)
        WriteSymbol(outline_.get(), stream);
}

void FillSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Symbol::Load(stream);
    color_ = Colour(ReadInt32(stream));
    if (ReadByte(stream) == 1)
        outline_ = ReadSymbol(&stream);
    SkipSection(header);
    MarkDirty();
}

void FillSymbol::Recompute(const DrawContext& context)
{
    if (outline_)
        outline_->Recompute(context);
}

void FillSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                                 const DrawContext& context, RectF& rect)
{
    IncludePoints(points, TotalPoints(counts, partCount), rect);
    if (!outline_)
        return;
    // How far the outline reaches from the ring: half its thickness, or more when it is drawn
    // beside the ring (an offset line).
    GrowRect(rect, ReachBeyondStroke(*outline_, context));
    // And what it draws along this ring: the mitres of its sharp corners reach farther.
    RectF drawn;
    outline_->GetDeviceBounds(points, counts, partCount, context, drawn);
    rect.Union(drawn);
}

int FillSymbol::DrawOutline(const DrawContext& context, const PointF* points,
                            const int32_t* counts, int32_t partCount)
{
    if (!outline_)
        return 0;
    const int result = outline_->DrawShape(context, points, counts, partCount);
    FlushDeferred(*outline_, context);
    return result;
}

// ----- SimpleFillSymbol -----

SimpleFillSymbol::SimpleFillSymbol()
{
    fillPen_.colour = Display::kOpaqueBlack;
    fillPen_.width = 1.0f;
    fillPen_.cap = 1;
    fillPen_.join = 1;
}

void SimpleFillSymbol::SetType(int type)
{
    if (type == type_)
        return;
    type_ = type;
    brush_.pattern = nullptr;
    hatch_.reset();
    MarkDirty();
}

void SimpleFillSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kFillTag);
    FillSymbol::Save(stream);
    WriteInt32(stream, int32_t(colorBack_));
    WriteByte(stream, uint8_t(type_));
}

void SimpleFillSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    FillSymbol::Load(stream);
    colorBack_ = Colour(ReadInt32(stream));
    SetType(ReadByte(stream));
    SkipSection(header);
}

void SimpleFillSymbol::Recompute(const DrawContext& context)
{
    FillSymbol::Recompute(context);
    brush_.colour = Color();
    brush_.secondColour = colorBack_;
    if (type_ == kFillSolid)
        brush_.style = Display::kBrushSolid;
    else if (type_ == kFillHollow)
        brush_.style = Display::kBrushNone;
    else if (type_ >= kFillHorizontal && type_ <= kFillHorizontalDiagonal)
        brush_.style = Display::kBrushPattern;
    if (brush_.style != Display::kBrushPattern)
        return;
    auto hatch = std::make_unique<Bitmap>(kHatchSide, kHatchSide, Display::kBitmap32);
    for (int i = 0; i < kHatchSide; ++i) {
        uint8_t* row = hatch->pixels + size_t(i) * hatch->RowBytes();
        for (int j = 0; j < kHatchSide; ++j)
            PutPixel(row + 4 * j, HatchLine(type_, i, j) ? brush_.colour : brush_.secondColour);
    }
    hatch_ = std::move(hatch);
    brush_.pattern = hatch_.get();
}

bool SimpleFillSymbol::CanDraw(const ravel::shp_t& shape) const
{
    if (shape.num_points() < 3)
        return false;
    if (type_ != kFillHollow && (Color() >> 24) != 0)
        return true;
    if (type_ != kFillSolid && type_ != kFillHollow && (colorBack_ >> 24) != 0)
        return true;
    return Outline() && Outline()->CanDraw(shape);
}

int SimpleFillSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                const int32_t* counts, int32_t partCount)
{
    if (partCount == 1)
        context.canvas->DrawPolygon(&fillPen_, &brush_, points, counts[0]);
    else if (partCount > 1)
        context.canvas->DrawPolyPolygon(&fillPen_, &brush_, points, counts, partCount);
    return DrawOutline(context, points, counts, partCount);
}

// ----- LineFillSymbol -----

void LineFillSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kFillTag);
    FillSymbol::Save(stream);
    WriteDouble(stream, angle_);
    WriteDouble(stream, offset_);
    WriteDouble(stream, separation_);
    WriteByte(stream, line_ ? 1 : 0);
    if (line_)
        WriteSymbol(line_.get(), stream);
}

void LineFillSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    FillSymbol::Load(stream);
    angle_ = ReadDouble(stream);
    offset_ = ReadDouble(stream);
    separation_ = ReadDouble(stream);
    line_.reset();
    if (ReadByte(stream) == 1)
        line_ = ReadSymbol(&stream);
    SkipSection(header);
    MarkDirty();
}

void LineFillSymbol::Recompute(const DrawContext& context)
{
    FillSymbol::Recompute(context);
    if (line_)
        line_->Recompute(context);
    // Both ignore the reference scale.
    const DisplayTransformation* t = context.transformation;
    deviceOffset_ = SizeToDevice(false, offset_, t);
    deviceSeparation_ = std::trunc(SizeToDevice(false, separation_, t) + 0.5f);
}

bool LineFillSymbol::CanDraw(const ravel::shp_t& shape) const { return shape.num_points() >= 3; }

int LineFillSymbol::DrawShape(const DrawContext& context, const PointF* points,
                              const int32_t* counts, int32_t partCount)
{
    // Fewer than three points make no area, as CanDraw says; this also holds when another
    // symbol hands its two-point segments over directly (a line fill stored as the line symbol
    // of a line fill, alone or in a stack), which would otherwise hatch every hatch line again,
    // nesting without bound.
    if (TotalPoints(counts, partCount) < 3)
        return 0;
    Canvas& canvas = *context.canvas;
    PolygonClip clip(canvas, points, counts, partCount);
    RectF box = PointsBox(points, counts, partCount);
    if (box.IsEmpty() || box.Width() == 0 || box.Height() == 0)
        return 0;
    const float separation = deviceSeparation_;
    // Lines are generated only where they can show: across the box cut to the clip rectangle.
    // The phase below still comes from the brush origin, so the cut moves no line.
    box.Intersect(clip.Saved());
    if (line_ && separation >= 1 && !box.IsEmpty() && Finite(box)) {
        const double cx = (double(box.x1) + box.x2) / 2, cy = (double(box.y1) + box.y2) / 2;
        const double w = std::hypot(double(box.Width()), double(box.Height())) / 2;
        const double a = -angle_ * kRadiansPerDegree;
        const double cosA = std::cos(a), sinA = std::sin(a);
        auto turn = [&](double x, double y) {
            return PointD{(x - cx) * cosA - (y - cy) * sinA + cx,
                          (x - cx) * sinA + (y - cy) * cosA + cy};
        };
        const PointD A = turn(cx - w, cy - w);
        const PointD B = turn(cx + w, cy - w);
        const PointD C = turn(cx - w, cy + w);
        const double length = 2 * w;
        const PointD u{(C.x - A.x) / length, (C.y - A.y) / length};
        // The step across the lines, measured from A, of the brush origin's projection: lines
        // pass through it whatever the box.
        const PointF origin = canvas.GetBrushOrigin();
        const double along = (origin.x - A.x) * u.x + (origin.y - A.y) * u.y;
        const double phase = along - separation * std::floor(along / separation);
        const int64_t lines = int64_t(length / separation) + 1;
        const int32_t two = 2;
        for (int64_t j = 0; j < lines; ++j) {
            const double t = double(j) * separation + phase;
            const PointF segment[2] = {{float(A.x + t * u.x), float(A.y + t * u.y)},
                                       {float(B.x + t * u.x), float(B.y + t * u.y)}};
            line_->DrawShape(context, segment, &two, 1);
        }
        FlushDeferred(*line_, context);  // still clipped to the polygon
    }
    return DrawOutline(context, points, counts, partCount);
}

// ----- TextFillSymbol -----

TextFillSymbol::TextFillSymbol() = default;
TextFillSymbol::~TextFillSymbol() = default;

void TextFillSymbol::SetTextSymbol(std::unique_ptr<SimpleTextSymbol> text)
{
    text_ = std::move(text);
    MarkDirty();
}

void TextFillSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kFillTag);
    FillSymbol::Save(stream);
    WriteSymbol(text_.get(), stream);
}

void TextFillSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    FillSymbol::Load(stream);
    std::unique_ptr<Symbol> read = ReadSymbol(&stream);
    text_.reset();
    if (auto* text = ClassCast<SimpleTextSymbol>(read.get())) {
        read.release();
        text_.reset(text);
    }
    SkipSection(header);
    MarkDirty();
}

void TextFillSymbol::Recompute(const DrawContext& context)
{
    FillSymbol::Recompute(context);
    if (text_)
        Symbol::Prepare(*text_, context);
}

int TextFillSymbol::DrawShape(const DrawContext& context, const PointF* points,
                              const int32_t* counts, int32_t partCount)
{
    // Fewer than three points clip to no area: no cell could show, and a text fill handed
    // every hatch line of a line fill would set the whole grid once per line.
    if (text_ && TotalPoints(counts, partCount) >= 3) {
        Canvas& canvas = *context.canvas;
        PolygonClip clip(canvas, points, counts, partCount);
        RectF box = PointsBox(points, counts, partCount);
        if (box.IsEmpty() || (box.Width() == 0 && box.Height() == 0) || clip.Saved().IsEmpty())
            return 0;
        box.Intersect(clip.Saved());
        const PointF zero{0, 0};
        const int32_t one = 1;
        RectF cell;
        text_->GetDeviceBounds(&zero, &one, 1, context, cell);
        const double cw = cell.IsEmpty() ? 0 : cell.Width();
        const double ch = cell.IsEmpty() ? 0 : cell.Height();
        // A cell below one device unit would never step across the box.
        if (!box.IsEmpty() && Finite(box) && cw >= 1 && ch >= 1 && std::isfinite(cw) &&
            std::isfinite(ch)) {
            const PointF origin = canvas.GetBrushOrigin();
            auto align = [](double start, double min, double step) {
                if (start < min - step)
                    start += step * std::trunc((min - start) / step);
                if (min < start)
                    start -= step * (std::trunc((start - min) / step) + 1);
                return start;
            };
            const double x0 = align(origin.x, box.x1, cw);
            const double y0 = align(origin.y, box.y1, ch);
            for (double x = x0; x < box.x2 + cw; x += cw)
                for (double y = y0; y < box.y2 + ch; y += ch) {
                    const PointF at{float(x), float(y)};
                    text_->DrawShape(context, &at, &one, 1);
                }
        }
    }
    return DrawOutline(context, points, counts, partCount);
}

}  // namespace Mirelon::Mapping
