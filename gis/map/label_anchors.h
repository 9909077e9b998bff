// Label anchors: the part of a feature's shape that is visible in the frame, in integer device
// pixels, from which the candidate generators place its label. A point, one line (the longest
// visible run of the shape's part with the most vertices) or a polygon (its rings clipped to the
// frame).
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::Mapping {

struct AnchorPoint {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const AnchorPoint&, const AnchorPoint&) = default;
};

using AnchorRing = std::vector<AnchorPoint>;

enum class AnchorKind : int32_t { Point = 0, Line = 1, Polygon = 2 };

class LabelAnchor {
public:
    virtual ~LabelAnchor() = default;
    virtual AnchorKind Kind() const = 0;
    virtual std::shared_ptr<LabelAnchor> Clone() const = 0;
    // The point a label at the feature's start stands by: the point itself, the line's first
    // point, or the first point of the first ring.
    virtual AnchorPoint FirstPoint() const = 0;
};

class PointAnchor final : public LabelAnchor {
public:
    explicit PointAnchor(AnchorPoint p) : point(p) {}
    AnchorKind Kind() const override { return AnchorKind::Point; }
    std::shared_ptr<LabelAnchor> Clone() const override
    {
        return std::make_shared<PointAnchor>(*this);
    }
    AnchorPoint FirstPoint() const override { return point; }

    AnchorPoint point;
};

class LineAnchor final : public LabelAnchor {
public:
    explicit LineAnchor(std::vector<AnchorPoint> p) : points(std::move(p)) {}
    AnchorKind Kind() const override { return AnchorKind::Line; }
    std::shared_ptr<LabelAnchor> Clone() const override
    {
        return std::make_shared<LineAnchor>(*this);
    }
    AnchorPoint FirstPoint() const override { return points.empty() ? AnchorPoint{} : points[0]; }

    std::vector<AnchorPoint> points;  // at least one
};

class PolygonAnchor final : public LabelAnchor {
public:
    explicit PolygonAnchor(std::vector<AnchorRing> r) : rings(std::move(r)) {}
    AnchorKind Kind() const override { return AnchorKind::Polygon; }
    std::shared_ptr<LabelAnchor> Clone() const override
    {
        return std::make_shared<PolygonAnchor>(*this);
    }
    AnchorPoint FirstPoint() const override
    {
        return rings.empty() || rings[0].empty() ? AnchorPoint{} : rings[0][0];
    }

    // Closed rings (last point = first point), each of at least four points. The first is the
    // visible ring of the shape's part with the most vertices that is not a hole, when that part
    // shows.
    std::vector<AnchorRing> rings;
};

// The anchor of a shape in the display's device rectangle, or null when nothing of it shows.
std::shared_ptr<LabelAnchor> MakeAnchor(const Display::DisplayTransformation& display,
                                        const ravel::shp_t& shape);

// A line label whose line is shorter than its text: the larger side of the line's bounding box
// below textWidth x 10 / 14 (a line of one point is always too short). Other anchors never are.
bool IsLineTooShort(const LabelAnchor& anchor, int32_t textWidth);

// Integer length of a segment: the integer square root of its squared length, in 64 bits.
int64_t SegmentLength(const AnchorPoint& a, const AnchorPoint& b);

}  // namespace Mirelon::Mapping
