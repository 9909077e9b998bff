/*
 * Turns sizes and offsets in millimetres and angles in degrees into device geometry, and stamps
 * that geometry on each point of a shape. Recompute must run before DrawShape or GetDeviceBounds,
 * because both work from the cached half size, offset, angle, pens, brush and arrow points; each
 * derived Recompute calls the base one first. Drawing and bounds take their corners from the same
 * helper, MarkPoints or Place, so a change of geometry reaches both. Save and Load mirror each
 * other field by field, with the base class's section nested first inside the derived one.
 */
#include "gis/map/marker_symbols.h"

#include "gis/draw/point_rotation.h"
#include "gis/draw/size_units.h"
#include "gis/map/line_symbols.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Mapping {

using namespace System;
using Display::SizeToDevice;

namespace {

constexpr uint8_t kMarkerTag = 2;
constexpr uint8_t kSimpleMarkerTag = 1;
constexpr uint8_t kArrowTag = 1;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

// Calls fn(point) for every point of every part.
template <class Fn>
void ForEachPoint(const PointF* points, const int32_t* counts, int32_t partCount, Fn fn)
{
    // The points of all parts lie in one flat array, so a single pointer walks on across part
    // borders: with counts {3, 2} the second part starts at points[3].
    for (int32_t i = 0; i < partCount; ++i)
        for (int32_t j = 0; j < counts[i]; ++j)
            fn(*points++);
}

}  // namespace

// ----- MarkerSymbol -----

MarkerSymbol::MarkerSymbol() : color_(RandomLightColor()) {}

void MarkerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kMarkerTag);
    Symbol::Save(stream);
    WriteDouble(stream, angle_);
    WriteInt32(stream, int32_t(color_));
    WriteDouble(stream, size_);
    WriteDouble(stream, offsetX_);
    WriteDouble(stream, offsetY_);
    WriteByte(stream, ignoreMapRotation_ ? 1 : 0);
}

void MarkerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Symbol::Load(stream);
    angle_ = ReadDouble(stream);
    color_ = Colour(ReadInt32(stream));
    size_ = ReadDouble(stream);
    offsetX_ = ReadDouble(stream);
    offsetY_ = ReadDouble(stream);
    // Sections of tag 1 end before this byte, so reading it there would run past their fields;
    // they get false, which lets the mark turn with the map.
    ignoreMapRotation_ = header.tag > 1 ? ReadByte(stream) == 1 : false;
    SkipSection(header);
    MarkDirty();
}

void MarkerSymbol::Recompute(const DrawContext& context)
{
    const DisplayTransformation* t = context.transformation;
    // Rounded down to whole device units: a size of 25 gives 12, and a size below 2 gives 0.
    halfSize_ = std::floor(SizeToDevice(ScaleDependent(), size_, t) * 0.5f);
    float ox = SizeToDevice(ScaleDependent(), offsetX_, t);
    // Device y grows downwards, so the sign flips to make a positive offsetY_ move the mark up.
    float oy = -SizeToDevice(ScaleDependent(), offsetY_, t);
    totalAngle_ = angle_ + (ignoreMapRotation_ ? 0 : t->rotation);
    // The offset turns with the mark: at 90 degrees an offset of (10, 0) becomes (0, 10), straight
    // below the point.
    if (totalAngle_ != 0) {
        const double a = totalAngle_ * kRadiansPerDegree;
        const double c = std::cos(a), s = std::sin(a);
        const double x = ox * c - oy * s;
        const double y = ox * s + oy * c;
        ox = float(x);
        oy = float(y);
    }
    deviceOffsetX_ = ox;
    deviceOffsetY_ = oy;
}

// ----- SimpleMarkerSymbol -----

SimpleMarkerSymbol::SimpleMarkerSymbol() : outlineColor_(RandomLineColor()) {}

void SimpleMarkerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kSimpleMarkerTag);
    MarkerSymbol::Save(stream);
    WriteByte(stream, uint8_t(style_));
    WriteByte(stream, outline_ ? 1 : 0);
    // The outline's colour and size are stored only while the outline is on; Load branches on the
    // same flag, otherwise it would read the fields out of step.
    if (outline_) {
        WriteInt32(stream, int32_t(outlineColor_));
        WriteDouble(stream, outlineSize_);
    }
}

void SimpleMarkerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    MarkerSymbol::Load(stream);
    style_ = ReadByte(stream);
    outline_ = ReadByte(stream) == 1;
    if (outline_) {
        outlineColor_ = Colour(ReadInt32(stream));
        outlineSize_ = ReadDouble(stream);
    }
    SkipSection(header);
}

void SimpleMarkerSymbol::Recompute(const DrawContext& context)
{
    MarkerSymbol::Recompute(context);
    const float s = SizeToDevice(ScaleDependent(), outlineSize_, context.transformation);
    if (style_ == kMarkerCross || style_ == kMarkerDiagonalCross) {
        markerPen_.colour = Color();
        if (outline_) {
            outlinePen_.colour = outlineColor_;
            // The outline lies under the cross's own stroke and must show on both sides: a stroke
            // of 1 with an outline of 2 needs a pen of 1 + 2 * 2 = 5.
            outlinePen_.width = markerPen_.width + 2 * s;
        }
    } else {
        brush_.colour = Color();
        if (outline_) {
            outlinePen_.style = Display::kPenSolid;
            outlinePen_.colour = outlineColor_;
            outlinePen_.width = s;
        } else {
            // DrawShape hands over outlinePen_ for closed marks whether or not there is an
            // outline, so the pen itself has to say that nothing is stroked.
            outlinePen_.style = Display::kPenNoLine;
        }
    }
}

bool SimpleMarkerSymbol::CanDraw(const ravel::shp_t& shape) const
{
    // The alpha is the top byte of a colour. A fully transparent fill still counts as drawable
    // when a visible outline of positive size goes with it.
    return shape.num_points() > 0 && Size() > 0 &&
           ((Color() >> 24) != 0 || (outline_ && (outlineColor_ >> 24) != 0 && outlineSize_ > 0));
}

int SimpleMarkerSymbol::MarkPoints(const PointF& c, PointF (&q)[5]) const
{
    const float h = HalfSize();
    int n = 0;
    switch (style_) {
    case kMarkerSquare:
        q[0] = {c.x - h, c.y - h};
        q[1] = {c.x + h, c.y - h};
        q[2] = {c.x + h, c.y + h};
        q[3] = {c.x - h, c.y + h};
        q[4] = q[0];
        n = 5;
        break;
    case kMarkerCross:
        // With c = (10, 10) and h = 4 the upright stroke runs from (10, 6) to (10, 15), one unit
        // beyond the half size, while the level one has its ends at (6, 10) and (14, 10).
        q[0] = {c.x, c.y - h};      // top
        q[1] = {c.x, c.y + h + 1};  // bottom
        q[2] = {c.x - h, c.y};      // left
        q[3] = {c.x + h, c.y};      // right
        n = 4;
        break;
    case kMarkerDiagonalCross:
        q[0] = {c.x - h, c.y - h};
        q[1] = {c.x + h + 1, c.y + h + 1};
        q[2] = {c.x - h, c.y + h};
        q[3] = {c.x + h, c.y - h};
        n = 4;
        break;
    case kMarkerDiamond:
        q[0] = {c.x, c.y - h};
        q[1] = {c.x - h, c.y};
        q[2] = {c.x, c.y + h};
        q[3] = {c.x + h, c.y};
        q[4] = q[0];
        n = 5;
        break;
    default:
        return 0;
    }
    // The mark turns about its own centre: the offset was already turned by Recompute.
    Display::RotatePoints(TotalAngle(), n, q, c);
    return n;
}

int SimpleMarkerSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                  const int32_t* counts, int32_t partCount)
{
    Canvas& canvas = *context.canvas;
    const float h = HalfSize();
    const PointF offset = DeviceOffset();
    ForEachPoint(points, counts, partCount, [&](const PointF& p) {
        const PointF c{p.x + offset.x, p.y + offset.y};
        PointF q[5];
        switch (style_) {
        case kMarkerCircle:
            canvas.DrawEllipse(&outlinePen_, &brush_, c.x - h, c.y - h, c.x + h, c.y + h);
            break;
        case kMarkerSquare:
        case kMarkerDiamond:
            canvas.DrawPolygon(&outlinePen_, &brush_, q, MarkPoints(c, q));
            break;
        case kMarkerCross:
        case kMarkerDiagonalCross: {
            MarkPoints(c, q);
            auto strokes = [&](const Display::Pen& pen) {
                canvas.DrawLine(&pen, q[0], q[1]);
                canvas.DrawLine(&pen, q[2], c);
                canvas.DrawLine(&pen, q[3], c);
            };
            // All three outline strokes come before the marker strokes; done stroke by stroke, a
            // later outline would cut across an arm already drawn.
            if (outline_)
                strokes(outlinePen_);
            strokes(markerPen_);
            break;
        }
        default:
            break;  // unknown styles draw nothing
        }
    });
    return 0;
}

void SimpleMarkerSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                         int32_t partCount, const DrawContext&, RectF& rect)
{
    const float h = HalfSize();
    const PointF o = DeviceOffset();
    // Half the widest stroke: the outline, or a cross's own stroke when it has no outline.
    const bool cross = style_ == kMarkerCross || style_ == kMarkerDiagonalCross;
    const float grow = (cross ? std::max(outlinePen_.width, markerPen_.width) : outlinePen_.width) / 2;
    ForEachPoint(points, counts, partCount, [&](const PointF& p) {
        const PointF c{p.x + o.x, p.y + o.y};
        // A circle does not turn; a turned square reaches beyond the square of the half size.
        RectF mark(c.x - h, c.y - h, c.x + h, c.y + h);
        PointF q[5];
        if (const int n = MarkPoints(c, q); n > 0) {
            // The unturned box is thrown away for marks with corners or stroke ends: a square of
            // half size 4 at 45 degrees reaches 4 * 1.414 = 5.66 along each axis.
            mark = RectF();
            IncludePoints(q, n, mark);
            IncludePoints(&c, 1, mark);
        }
        GrowRect(mark, grow);
        rect.Union(mark);
    });
}

// ----- ArrowMarkerSymbol -----

void ArrowMarkerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kArrowTag);
    MarkerSymbol::Save(stream);
    WriteDouble(stream, length_);
    WriteDouble(stream, width_);
}

void ArrowMarkerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    MarkerSymbol::Load(stream);
    length_ = ReadDouble(stream);
    width_ = ReadDouble(stream);
    SkipSection(header);
}

void ArrowMarkerSymbol::Recompute(const DrawContext& context)
{
    MarkerSymbol::Recompute(context);
    const float l = SizeToDevice(ScaleDependent(), length_, context.transformation);
    const float w = SizeToDevice(ScaleDependent(), width_, context.transformation);
    brush_.colour = Color();
    // The arrow points along +x about the origin: a length of 12 and a width of 6 give barbs at
    // (-6, 3) and (-6, -3), the tip at (6, 0) and the notch at (-4, 0). The last point repeats the
    // first to close the polygon.
    local_[0] = {-l / 2, w / 2};
    local_[1] = {l / 2, 0};
    local_[2] = {-l / 2, -w / 2};
    local_[3] = {-l / 3, 0};
    local_[4] = {-l / 2, w / 2};
}

// Turns the cached points about their own origin first and moves them to the marked point
// afterwards; the other way round they would swing about the canvas origin.
void ArrowMarkerSymbol::Place(const PointF& at, PointF (&out)[5]) const
{
    const double a = TotalAngle() * kRadiansPerDegree;
    const double c = std::cos(a), s = std::sin(a);
    for (int k = 0; k < 5; ++k)
        out[k] = {float(local_[k].x * c - local_[k].y * s + at.x),
                  float(local_[k].x * s + local_[k].y * c + at.y)};
}

int ArrowMarkerSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                 const int32_t* counts, int32_t partCount)
{
    ForEachPoint(points, counts, partCount, [&](const PointF& p) {
        PointF q[5];
        Place(p, q);
        context.canvas->DrawPolygon(&Display::NoLinePen(), &brush_, q, 5);
    });
    return 0;
}

void ArrowMarkerSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                        int32_t partCount, const DrawContext&, RectF& rect)
{
    ForEachPoint(points, counts, partCount, [&](const PointF& p) {
        PointF q[5];
        Place(p, q);
        IncludePoints(q, 5, rect);
    });
}

}  // namespace Mirelon::Mapping
