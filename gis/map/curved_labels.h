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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Mirelon::Mapping {

// A label's text made ready for many layouts along one line: shaped once, cut into characters
// (a surrogate pair is one character, an unpaired surrogate one of its own), and each character
// measured the first time a layout reaches it, so that the start positions a label tries share
// the work. The measure must outlive the text.
class CurvedText {
public:
    CurvedText(const std::u16string& text, const TextMeasure& measure);

    // The number of characters.
    size_t Size() const { return starts_.size(); }
    // The units of character i.
    std::u16string_view Character(size_t i) const;
    // Advance and height of character i alone; characters are reached in order from the first.
    void Measure(size_t i, int32_t& width, int32_t& height);

private:
    struct Metrics {
        int32_t width;
        int32_t height;
    };
    std::u16string shaped_;
    std::vector<size_t> starts_;  // the first unit of each character
    const TextMeasure& measure_;
    std::vector<Metrics> measured_;  // of the characters 0 .. size - 1
};

// Lays the text out along the points from startOffset pixels along the line. On success the
// candidate holds one box and one run per character of non-zero advance, box angles
// counter-clockwise on the device (the negated chord directions); on failure it is left empty.
bool LayOutCurved(LabelCandidate& candidate, const std::u16string& text,
                  const std::vector<AnchorPoint>& points, const TextMeasure& measure,
                  double startOffset);

// The same for a prepared text. With unitsLeft given, every character a pass steps over (placed
// or skipped) takes one from it, and the layout fails once it reaches 0: a long text on a long line
// cannot make the layouts of one label run for minutes.
bool LayOutCurved(LabelCandidate& candidate, CurvedText& text,
                  const std::vector<AnchorPoint>& points, double startOffset,
                  int64_t* unitsLeft);

}  // namespace Mirelon::Mapping
