// The layout of text along a polyline in device coordinates: each glyph stands on a chord of
// the line as long as its advance, turned to the chord's direction, its foot where the chord
// starts. A glyph whose leading edge would cross the trailing edge of the glyph before it (at a
// sharp bend) is pushed further along, by a tenth of its advance per try, at most 20 tries. The
// layout ends with the polyline: characters for which no chord remains are not placed.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Mirelon::Display {

// Advance and height in pixels of one character of text (a code point; an unpaired surrogate
// stands for itself).
using GlyphMeasure = std::function<void(char32_t character, float* advance, float* height)>;

// Moves the last point of the polyline so that its last segment runs `length` along its main
// axis from the point before, when the segment is shorter than that in both x and y: a (nearly)
// vertical or horizontal segment gets exactly `length`; otherwise the step along the main axis
// is `length` truncated, the other step follows the segment's slope. Fewer than two points, or a
// length that is not finite, change nothing.
void ExtendLastSegment(std::vector<PointF>& points, double length);

class TextLineLayout {
public:
    struct Placed {
        float x = 0;  // the glyph's foot, on its baseline
        float y = 0;
        double angle = 0;  // degrees, of the chord it stands on (y downward)
        char32_t character = 0;  // a code point: the units of a surrogate pair go together
        float advance = 0;  // the chord's length
        float height = 0;
    };

    // Lays out the (already shaped) text along the points.
    TextLineLayout(const std::u16string& text, const PointF* points, int32_t count,
                   const GlyphMeasure& measure);

    // The next placed glyph; false after the last.
    bool NextGlyph(Placed* glyph);
    const std::vector<Placed>& Glyphs() const { return glyphs_; }

private:
    struct Point {
        double x;
        double y;
    };
    bool Advance(double chord, int* passed);
    bool Place(double chord, double height, double advance, char32_t character);

    std::vector<Placed> glyphs_;
    size_t cursor_ = 0;
    std::vector<Point> line_;
    Point centre_{0, 0};    // where the next chord starts: the end of the last placed one
    Point position_{0, 0};  // the point the last Advance found
    bool started_ = false;  // a glyph has been placed
    Point lastFoot_{0, 0};  // trailing edge of the glyph before: its end and its top
    Point lastTop_{0, 0};
    int segment_ = 0;
};

}  // namespace Mirelon::Display
