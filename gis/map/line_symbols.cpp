/*
 * Turns stored line settings into a device pen, strokes each part of a shape with it and reports
 * the device rectangle the result covers. Recompute fills pen_ from width, colour, cap, join and
 * dash settings; DrawShape and GetDeviceBounds then only read pen_, so it has to be current before
 * either runs. Bounds are built by enlarging the caller's rectangle: first the stroke, then room
 * for the decoration's markers. Saving nests one section per class level, the base's inside the
 * derived one's, and loading reads them back in the same order.
 */
#include "gis/map/line_symbols.h"

#include "gis/draw/line_offset.h"
#include "gis/draw/size_units.h"
#include "gis/draw/stroke_reach.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Mapping {

using namespace System;
using Display::SizeToDevice;

namespace {

// Shared by the sections of all the class levels here, so the nesting order, not the tag, tells
// the levels apart.
constexpr uint8_t kLineTag = 1;
// Least bytes of one stored template pair: two doubles.
constexpr uint32_t kTemplatePairBytes = 16;

int64_t TotalPoints(const int32_t* counts, int32_t partCount)
{
    // Summed in 64 bits, since the 32-bit counts of many parts could overflow together.
    int64_t total = 0;
    for (int32_t i = 0; i < partCount; ++i)
        total += counts[i];
    return total;
}

// Grows rect to hold the pen's stroke along every part, its caps and joins included.
void IncludeStrokes(const Display::Pen& pen, const PointF* points, const int32_t* counts,
                    int32_t partCount, RectF& rect)
{
    for (int32_t i = 0; i < partCount; ++i) {
        Display::IncludeStroke(pen, points, counts[i], rect);
        // Parts lie back to back in one array: with counts {3, 2} the second part starts at point
        // 3.
        points += counts[i];
    }
}

void StrokeParts(Canvas& canvas, const Display::Pen& pen, const PointF* points,
                 const int32_t* counts, int32_t partCount)
{
    for (int32_t i = 0; i < partCount; ++i) {
        canvas.DrawPolyline(&pen, points, counts[i]);
        points += counts[i];
    }
}

}  // namespace

void IncludePoints(const PointF* points, int64_t count, RectF& rect)
{
    for (int64_t i = 0; i < count; ++i)
        rect.Union(RectF(points[i].x, points[i].y, points[i].x, points[i].y));
}

void GrowRect(RectF& rect, float d)
{
    // An empty rectangle stays empty; growing it would turn nothing into a real area.
    if (rect.IsEmpty())
        return;
    rect.x1 -= d;
    rect.y1 -= d;
    rect.x2 += d;
    rect.y2 += d;
}

// The radius around its point that a marker can reach at whatever angle it is turned to: the
// distance to the farthest corner of its bounds. Bounds from (-3, -4) to (2, 1) give hypot(3, 4) =
// 5.
float TurnedReach(Symbol& symbol, const DrawContext& context)
{
    // Placed at the origin so that the bounds' coordinates are themselves distances from the
    // point.
    const PointF at{0, 0};
    const int32_t one = 1;
    RectF bounds;
    symbol.GetDeviceBounds(&at, &one, 1, context, bounds);
    if (bounds.IsEmpty())
        return 0;
    return float(std::hypot(std::max(-bounds.x1, bounds.x2), std::max(-bounds.y1, bounds.y2)));
}

// Measures how far the symbol draws outside a line's own points, by asking for the bounds of a
// 50-pixel horizontal sample. Bounds from (95, 97) to (155, 103) exceed it by 3 above and below
// and by 5 at each end, so the result is 5.
float ReachBeyondStroke(Symbol& symbol, const DrawContext& context)
{
    constexpr float kX0 = 100, kX1 = 150, kY = 100;
    const PointF sample[2] = {{kX0, kY}, {kX1, kY}};
    const int32_t two = 2;
    RectF bounds;
    symbol.GetDeviceBounds(sample, &two, 1, context, bounds);
    if (bounds.IsEmpty())
        return 0;
    // The 0.0f keeps the reach from going negative when the bounds lie inside the sample.
    return std::max({kY - bounds.y1, bounds.y2 - kY, kX0 - bounds.x1, bounds.x2 - kX1, 0.0f});
}

// ----- LineSymbol -----

LineSymbol::LineSymbol()
    : color_(RandomLineColor()), decoration_(std::make_unique<LineDecoration>())
{
}

bool LineSymbol::CanDraw(const ravel::shp_t& shape) const
{
    // A colour with a zero top byte draws nothing. The point count is the whole shape's, so a
    // single part may still have fewer than two points.
    return (color_ >> 24) != 0 && width_ > 0 && shape.num_points() >= 2;
}

void LineSymbol::IncludeDecoration(const PointF* points, const int32_t* counts,
                                   int32_t partCount, const DrawContext& context, RectF& rect)
{
    // The largest reach among the entries serves for all of them, whatever their positions along
    // the line.
    float reach = 0;
    for (size_t k = 0; k < decoration_->EntryCount(); ++k) {
        Symbol& marker = *decoration_->EntrySymbol(k);
        // The markers are prepared when the decoration draws, which may not have happened yet.
        Symbol::Prepare(marker, context);
        reach = std::max(reach, TurnedReach(marker, context));
    }
    if (!(reach > 0))
        return;
    // Grown apart from rect, which may already hold the stroke and would otherwise be widened by
    // the markers' reach too. Markers stand on the segments, so the box of the vertices holds
    // their places.
    RectF marks;
    IncludePoints(points, TotalPoints(counts, partCount), marks);
    GrowRect(marks, reach);
    rect.Union(marks);
}

void LineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kLineTag);
    Symbol::Save(stream);
    WriteInt32(stream, int32_t(color_));
    WriteDouble(stream, width_);
    decoration_->Save(stream);
}

void LineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Symbol::Load(stream);
    // The cast undoes the one in Save, so the colour's 32 bits come back unchanged.
    color_ = Colour(ReadInt32(stream));
    width_ = ReadDouble(stream);
    decoration_->Load(stream);
    SkipSection(header);
    // The pen derives from the values just read and has to be recomputed before the next drawing.
    MarkDirty();
}

// ----- StrokeLineSymbol -----

void StrokeLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kLineTag);
    LineSymbol::Save(stream);
    WriteByte(stream, uint8_t(cap_));
    WriteByte(stream, uint8_t(join_));
}

void StrokeLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    LineSymbol::Load(stream);
    // Read after the base section in the order Save wrote them; swapping the two lines would
    // exchange cap and join.
    cap_ = ReadByte(stream);
    join_ = ReadByte(stream);
    SkipSection(header);
}

// ----- SimpleLineSymbol -----

void SimpleLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kLineTag);
    StrokeLineSymbol::Save(stream);
    WriteByte(stream, uint8_t(type_));
}

void SimpleLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    StrokeLineSymbol::Load(stream);
    type_ = ReadByte(stream);
    SkipSection(header);
}

void SimpleLineSymbol::Recompute(const DrawContext& context)
{
    pen_.width = SizeToDevice(ScaleDependent(), Width(), context.transformation);
    pen_.cap = Cap();
    pen_.colour = Color();
    pen_.join = Join();
    pen_.style = type_;
}

int SimpleLineSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                const int32_t* counts, int32_t partCount)
{
    StrokeParts(*context.canvas, pen_, points, counts, partCount);
    return 0;
}

void SimpleLineSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                       int32_t partCount, const DrawContext& context,
                                       RectF& rect)
{
    // The stroke's reach depends on pen_ as the last Recompute left it.
    IncludeStrokes(pen_, points, counts, partCount, rect);
    IncludeDecoration(points, counts, partCount, context, rect);
}

// ----- CartographicLineSymbol -----

void CartographicLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kLineTag);
    StrokeLineSymbol::Save(stream);
    WriteVarUInt(stream, uint32_t(template_.size()));
    for (const TemplatePair& pair : template_) {
        WriteDouble(stream, pair.mark);
        WriteDouble(stream, pair.gap);
    }
    WriteDouble(stream, offset_);
    WriteDouble(stream, interval_);
}

void CartographicLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    StrokeLineSymbol::Load(stream);
    const uint32_t count = ReadVarUInt(stream);
    // Checked before the reserve, so that a count the section cannot hold does not decide the
    // allocation: at 16 bytes a pair, 160 bytes hold at most 10 pairs.
    CheckCount(header, count, kTemplatePairBytes);
    template_.clear();
    template_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        TemplatePair pair;
        pair.mark = ReadDouble(stream);
        pair.gap = ReadDouble(stream);
        template_.push_back(pair);
    }
    offset_ = ReadDouble(stream);
    interval_ = ReadDouble(stream);
    SkipSection(header);
    MarkDirty();
}

void CartographicLineSymbol::Recompute(const DrawContext& context)
{
    const DisplayTransformation* t = context.transformation;
    pen_.colour = Color();
    pen_.width = SizeToDevice(ScaleDependent(), Width(), t);
    pen_.cap = Cap();
    pen_.join = Join();
    // The pen outlives each recomputation, so without this the pattern would grow by a copy of
    // itself every time.
    pen_.dashes.clear();
    for (const TemplatePair& pair : template_) {
        // Marks and gaps alternate in the list, each scaled by the interval: a mark of 2 and a gap
        // of 1 device pixels with interval 3 become 6 and 3. The offset below is not multiplied by
        // it.
        pen_.dashes.push_back(float(SizeToDevice(ScaleDependent(), pair.mark, t) * interval_));
        pen_.dashes.push_back(float(SizeToDevice(ScaleDependent(), pair.gap, t) * interval_));
    }
    pen_.offset = SizeToDevice(ScaleDependent(), offset_, t);
}

int CartographicLineSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                      const int32_t* counts, int32_t partCount)
{
    StrokeParts(*context.canvas, pen_, points, counts, partCount);
    return 0;
}

void CartographicLineSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                             int32_t partCount, const DrawContext& context,
                                             RectF& rect)
{
    IncludeOffsetLine(points, counts, partCount, context, true, rect);
}

// Encloses the line where the pen's offset puts it. With stroked set, the pen's caps and joins are
// followed; otherwise the points' box grown by half the pen width stands in for them.
void CartographicLineSymbol::IncludeOffsetLine(const PointF* points, const int32_t* counts,
                                               int32_t partCount, const DrawContext& context,
                                               bool stroked, RectF& rect)
{
    // OffsetPolyline takes counts it may write to, while the caller's are const and are needed
    // unchanged for the decoration below.
    std::vector<int32_t> copy(counts, counts + partCount);
    const PointF* line = points;
    if (pen_.offset != 0)
        Display::OffsetPolyline(pen_.offset, line, copy.data(), partCount);
    if (stroked) {
        IncludeStrokes(pen_, line, copy.data(), partCount, rect);
    } else {
        RectF along;
        IncludePoints(line, TotalPoints(copy.data(), partCount), along);
        // A stroke spreads half its width to either side: a pen 4 wide adds 2.
        GrowRect(along, pen_.width / 2);
        rect.Union(along);
    }
    // Given the original points, not the offset ones, because the decoration places its markers
    // along the map shape itself.
    IncludeDecoration(points, counts, partCount, context, rect);
}

}  // namespace Mirelon::Mapping
