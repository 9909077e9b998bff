// The integer sine table that the raster text and the label collision grid turn offsets with:
// entry k is round(sin(k degrees) * 10000) for k = 0 to 359.
#pragma once

#include <cstdint>

namespace Mirelon::Display {

// Entry k of the table; k is taken as a Euclidean remainder modulo 360, so any int is accepted.
int32_t SineTableEntry(int k);

// The cosine and sine of a whole-degree angle, times 10000: entries (a + 450) and (a + 360)
// modulo 360.
inline int32_t TableCosine(int degrees) { return SineTableEntry(degrees % 360 + 450); }
inline int32_t TableSine(int degrees) { return SineTableEntry(degrees % 360 + 360); }

// The angle in whole degrees: reduced to (-360, 360) first, then truncated toward zero; 0 for a
// value that is not finite.
int WholeDegrees(double angle);

}  // namespace Mirelon::Display
