// A point of two single-precision coordinates: device pixels (y downward) in drawing, tile
// centres in the render loader. One type for both, so code that sees the whole engine names one
// point.
#pragma once

namespace Mirelon {

struct PointF {
    float x = 0;
    float y = 0;
    friend bool operator==(const PointF&, const PointF&) = default;
};

}  // namespace Mirelon
