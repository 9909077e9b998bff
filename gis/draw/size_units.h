// Symbol sizes: millimetres on the sheet to device units.
#pragma once

namespace Mirelon::Display {

class DisplayTransformation;

// Without a transformation, or for size 0, the size rounded to the nearest integer (halves up).
// Otherwise size x factor x dpi x 0.03937 (inches per millimetre), where factor is
// referenceScale / scale when useReferenceScale is set, the scale is not 0 and the
// transformation uses a reference scale, else 1: symbols shrink and grow with the map around
// the reference scale.
float SizeToDevice(bool useReferenceScale, double size, const DisplayTransformation* transformation);

}  // namespace Mirelon::Display
