/*
 * Converts symbol sizes to device units, optionally following the map's reference scale.
 */
#include "gis/draw/size_units.h"

#include "gis/draw/display_transformation.h"

#include <cmath>

namespace Mirelon::Display {

namespace {
constexpr double kInchesPerMillimetre = 0.03937;
}

float SizeToDevice(bool useReferenceScale, double size, const DisplayTransformation* transformation)
{
    if (transformation == nullptr || size == 0)
        return float(std::floor(size + 0.5));
    double factor = 1;
    // The zero test guards the division below; the factor then stays 1.
    if (useReferenceScale && transformation->scale != 0 && transformation->UsesReferenceScale())
        factor = transformation->referenceScale / transformation->scale;
    // Size 10 at 96 dpi with factor 1 gives about 37.8, left unrounded.
    return float(size * factor * transformation->dpi * kInchesPerMillimetre);
}

}  // namespace Mirelon::Display
