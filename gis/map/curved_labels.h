// Curved labels: the text of a line label set character by character on chords of the line.
// Each character stands on its own chord, 10 % longer than its advance, turned to the chord's
// direction, and gets a text box of its own for the collision grid. Unlike the canvas's text
// along a line, a character that bends more than 20 degrees towards the tops of the text before
// it, or whose leading edge would cross the trailing edge of the character before, is retried at
// most five times with a longer chord; the layout fails when the line ends first, and text that
// would read upside down is laid out again from the other end.
#pragma once

#include "gis/map/label_anchors.h"
#include "gis/map/label_candidates.h"

#include <string>
#include <vector>

namespace Mirelon::Mapping {

// Lays the text out along the points from startOffset pixels along the line. On success the
// candidate holds one box and one run per character of non-zero advance, box angles
// counter-clockwise on the device (the negated chord directions); on failure it is left empty.
bool LayOutCurved(LabelCandidate& candidate, const std::u16string& text,
                  const std::vector<AnchorPoint>& points, const TextMeasure& measure,
                  double startOffset);

}  // namespace Mirelon::Mapping
