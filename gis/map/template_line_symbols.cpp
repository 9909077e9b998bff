#include "gis/map/template_line_symbols.h"

#include "gis/draw/line_offset.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Mirelon::Mapping {

using namespace System;

namespace {

constexpr uint8_t kTemplateTag = 1;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;

// Turns a marker to the device direction: a marker that turns with the map gets the map's
// rotation added by its Recompute, which the direction on the device already holds.
void TurnMarker(Symbol* symbol, double degrees, const DrawContext& context)
{
    if (auto* marker = ClassCast<MarkerSymbol>(symbol)) {
        marker->SetAngle(degrees -
                         (marker->IgnoreMapRotation() ? 0 : context.transformation->rotation));
        Symbol::Prepare(*marker, context);
    }
}

// A template line drawn from inside another's placements (a hash line whose strokes are template
// lines themselves, drawn at once or flushed from their buffer) multiplies the work: every outer
// place walks a whole inner line. The inner walks under one outermost walk or flush share
// kMaxNestedPlaces places plus kNestedPlacesPerPlace for every outer place (an inner stroke as
// long as a hash is wide has a handful); an outermost walk is not limited by it.
constexpr int64_t kMaxNestedPlaces = 1 << 14;
constexpr int64_t kNestedPlacesPerPlace = 32;
thread_local int placementDepth = 0;
thread_local int64_t nestedPlacesLeft = 0;

// Marks a placement walk (or a flush of strokes) in progress on this thread.
class PlacementScope {
public:
    // outerPlaces: the places, made before, whose strokes an outermost flush draws.
    explicit PlacementScope(int64_t outerPlaces = 0)
    {
        if (placementDepth++ == 0)
            nestedPlacesLeft = kMaxNestedPlaces + kNestedPlacesPerPlace * outerPlaces;
    }
    ~PlacementScope() { --placementDepth; }
    PlacementScope(const PlacementScope&) = delete;
    PlacementScope& operator=(const PlacementScope&) = delete;

    // False when this walk runs inside another and the places they share are used up.
    bool TakePlace() const
    {
        if (placementDepth <= 1) {
            nestedPlacesLeft += kNestedPlacesPerPlace;
            return true;
        }
        return nestedPlacesLeft-- > 0;
    }
};

// The stretch t0 to t1 (fractions of the segment from a to b) inside the rectangle; false when
// the segment misses it.
bool ClipSegment(double ax, double ay, double bx, double by, const RectF& r, double& t0,
                 double& t1)
{
    t0 = 0;
    t1 = 1;
    const double dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax - r.x1, r.x2 - ax, ay - r.y1, r.y2 - ay};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
    }
    return t0 <= t1;
}

}  // namespace

// ----- TemplatePlacementLineSymbol -----

void TemplatePlacementLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kTemplateTag);
    CartographicLineSymbol::Save(stream);
}

void TemplatePlacementLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    CartographicLineSymbol::Load(stream);
    SkipSection(header);
}

void TemplatePlacementLineSymbol::Recompute(const DrawContext& context)
{
    CartographicLineSymbol::Recompute(context);
    distances_.clear();
    noPlacements_ = true;
    const std::vector<float>& dashes = pen_.dashes;
    const size_t n = dashes.size() / 2;
    if (n == 0)
        return;
    auto mark = [&](size_t k) { return dashes[2 * k]; };
    auto gap = [&](size_t k) { return dashes[2 * k + 1]; };
    if (mark(0) > 0)
        distances_.push_back(mark(0) / 2);
    for (size_t k = 0; k + 1 < n; ++k)
        distances_.push_back(mark(k) / 2 + gap(k) + mark(k + 1) / 2);
    if (mark(0) > 0) {
        distances_.push_back(mark(n - 1) / 2 + gap(n - 1) + mark(0) / 2);
    } else if (n == 1) {
        return;  // a zero-length mark is a start offset only, never a place
    } else {
        distances_.push_back(mark(n - 1) / 2 + gap(n - 1) + gap(0) + mark(1) / 2);
    }
    // The walk steps by the repeating distances; a cycle below one device unit (an all-zero
    // template, for one) would place items at one spot without end, and that fine a period
    // draws as a solid line anyway.
    const double cycle = std::accumulate(distances_.begin() + 1, distances_.end(), 0.0);
    if (!(cycle >= 1) || !std::isfinite(cycle) || !std::isfinite(distances_[0]) ||
        distances_[0] < 0) {
        distances_.clear();
        return;
    }
    for (float d : distances_)
        if (d < 0) {
            distances_.clear();
            return;
        }
    cycle_ = cycle;
    noPlacements_ = false;
}

void TemplatePlacementLineSymbol::Advance(Walk& walk) const
{
    if (walk.next >= distances_.size())
        walk.next = 1;
    walk.remaining = distances_[walk.next++];
}

void TemplatePlacementLineSymbol::Skip(Walk& walk, double length) const
{
    if (!(length >= 0))
        return;
    if (walk.remaining > length) {
        walk.remaining -= length;
        return;
    }
    length -= walk.remaining;
    Advance(walk);
    // Whole cycles bring the walk back to the same distance.
    length = std::fmod(length, cycle_);
    while (walk.remaining <= length) {
        length -= walk.remaining;
        Advance(walk);
    }
    walk.remaining -= length;
}

int TemplatePlacementLineSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                           const int32_t* counts, int32_t partCount)
{
    if (noPlacements_)
        return 0;
    std::vector<int32_t> partCounts(counts, counts + partCount);
    if (pen_.offset != 0)
        Display::OffsetPolyline(pen_.offset, points, partCounts.data(), partCount);
    // Items are hash strokes as long as the pen is wide: one placed up to that far off the clip
    // may still cross it. Wider strokes are followed only up to kMaxStrokeReach, so that a
    // stored width cannot make every place of a long line count.
    const float stroke = DevicePen().width;
    RectF reach = context.canvas->GetClipRect();
    GrowRect(reach, kPlacementReach + (stroke > 0 ? std::min(stroke, kMaxStrokeReach) : 0));
    PlacementScope scope;
    bool placing = true;
    for (int32_t part = 0; part < partCount && placing; ++part) {
        const PointF* p = points;
        points += partCounts[part];
        Walk walk;
        walk.remaining = distances_[0];
        for (int32_t i = 0; i + 1 < partCounts[part] && placing; ++i) {
            const double ax = p[i].x, ay = p[i].y, bx = p[i + 1].x, by = p[i + 1].y;
            const double length = std::hypot(bx - ax, by - ay);
            double t0, t1;
            if (reach.IsEmpty() || !ClipSegment(ax, ay, bx, by, reach, t0, t1)) {
                Skip(walk, length);
                continue;
            }
            const double t = std::atan2(by - ay, bx - ax);
            const double c = std::cos(t), s = std::sin(t);
            Skip(walk, t0 * length);
            // In double precision, so that every step moves along however far out the line is.
            double cx = ax + t0 * (bx - ax), cy = ay + t0 * (by - ay);
            const double ex = ax + t1 * (bx - ax), ey = ay + t1 * (by - ay);
            while (walk.remaining <= std::hypot(ex - cx, ey - cy)) {
                if (!scope.TakePlace()) {
                    placing = false;
                    break;
                }
                const double px = cx + walk.remaining * c, py = cy + walk.remaining * s;
                PlaceAt(context, {float(px), float(py)}, t);
                Advance(walk);
                cx = px;
                cy = py;
            }
            walk.remaining -= std::hypot(ex - cx, ey - cy);
            Skip(walk, (1 - t1) * length);
        }
    }
    if (LineDecoration* decoration = GetDecoration())
        decoration->Draw(context);
    return 0;
}

void TemplatePlacementLineSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                                  int32_t partCount, const DrawContext& context,
                                                  RectF& rect)
{
    // The pen strokes nothing here: its width is only the items' size.
    RectF line;
    IncludeOffsetLine(points, counts, partCount, context, false, line);
    const float beyond = ItemReach(context) - DevicePen().width / 2;
    if (beyond > 0)
        GrowRect(line, beyond);
    rect.Union(line);
}

// ----- HashLineSymbol -----

HashLineSymbol::HashLineSymbol()
{
    strokeShape_.init(ravel::shape_polyline, 2, 1);
    strokeShape_.parts()[0] = 0;
    strokeShape_.update_info();
}

HashLineSymbol::~HashLineSymbol() = default;

void HashLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kTemplateTag);
    TemplatePlacementLineSymbol::Save(stream);
    WriteSymbol(stroke_.get(), stream);
    WriteDouble(stream, hashAngle_);
}

void HashLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    TemplatePlacementLineSymbol::Load(stream);
    stroke_ = ReadSymbol(&stream);
    hashAngle_ = ReadDouble(stream);
    SkipSection(header);
    MarkDirty();
}

void HashLineSymbol::Recompute(const DrawContext& context)
{
    TemplatePlacementLineSymbol::Recompute(context);
    if (stroke_)
        stroke_->Recompute(context);
    angleRadians_ = -hashAngle_ * kPi / 180;
}

void HashLineSymbol::PlaceAt(const DrawContext& context, const PointF& at, double direction)
{
    if (!stroke_)
        return;
    ++placesSinceFlush_;
    const double h = DevicePen().width / 2;
    const double a = direction + angleRadians_;
    const PointF ends[2] = {{float(at.x - h * std::cos(a)), float(at.y - h * std::sin(a))},
                            {float(at.x + h * std::cos(a)), float(at.y + h * std::sin(a))}};
    PointD map[2];
    context.transformation->DeviceToMap(ends, 2, map);
    const double xy[4] = {map[0].x, map[0].y, map[1].x, map[1].y};
    strokeShape_.set_points(xy, 2);
    strokeShape_.update_info();
    strokeShape_.update_extent();
    Symbol::Draw(*stroke_, context, strokeShape_);
}

float HashLineSymbol::ItemReach(const DrawContext& context)
{
    // A stroke reaches half its length from the place, and its own symbol's mark beyond that.
    return stroke_ ? DevicePen().width / 2 + ReachBeyondStroke(*stroke_, context) : 0;
}

int HashLineSymbol::DrawFeatures(const DrawContext& context, DrawProgress* progress)
{
    const int result = TemplatePlacementLineSymbol::DrawFeatures(context, progress);
    if (stroke_) {
        // Buffered strokes replayed here are walks under this line's places.
        PlacementScope scope(placesSinceFlush_);
        stroke_->DrawFeatures(context, progress);
    }
    placesSinceFlush_ = 0;
    return result;
}

// ----- MarkerLineSymbol -----

void MarkerLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kTemplateTag);
    TemplatePlacementLineSymbol::Save(stream);
    WriteSymbol(marker_.get(), stream);
}

void MarkerLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    TemplatePlacementLineSymbol::Load(stream);
    marker_ = ReadSymbol(&stream);
    lastAngle_ = kUnturned;
    SkipSection(header);
    MarkDirty();
}

void MarkerLineSymbol::Recompute(const DrawContext& context)
{
    TemplatePlacementLineSymbol::Recompute(context);
    if (marker_)
        marker_->Recompute(context);
}

float MarkerLineSymbol::ItemReach(const DrawContext& context)
{
    // The marker is turned about its place whichever way the line runs.
    return marker_ ? TurnedReach(*marker_, context) : 0;
}

void MarkerLineSymbol::PlaceAt(const DrawContext& context, const PointF& at, double direction)
{
    if (!marker_)
        return;
    const double degrees = direction * kDegreesPerRadian;
    const double rotation = context.transformation->rotation;
    if (std::fabs(degrees - lastAngle_) >= 0.00001 || rotation != lastRotation_) {
        if (auto* stack = ClassCast<MultiLayerSymbol>(marker_.get())) {
            for (size_t k = 0; k < stack->LayerCount(); ++k)
                TurnMarker(stack->Layer(k), degrees, context);
        } else {
            TurnMarker(marker_.get(), degrees, context);
        }
        lastAngle_ = degrees;
        lastRotation_ = rotation;
    }
    const int32_t one = 1;
    marker_->DrawShape(context, &at, &one, 1);
}

}  // namespace Mirelon::Mapping
