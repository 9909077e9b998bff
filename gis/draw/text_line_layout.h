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

    // Lays out the (already shaped) text along the points, glyph by glyph as they are asked
    // for: the measure is kept and called then.
    TextLineLayout(std::u16string text, const PointF* points, int32_t count,
                   GlyphMeasure measure);

    // The next placed glyph; false after the last. Glyphs it has passed are not kept, so that a
    // long text costs memory for one glyph at a time.
    bool NextGlyph(Placed* glyph);
    // The glyphs NextGlyph has yet to give, laid out to the end.
    const std::vector<Placed>& Glyphs();

    struct Bounds {
        double x1, y1, x2, y2;  // empty when x1 > x2
    };
    // A box holding the foot of every glyph NextGlyph has yet to give, and the chord it stands
    // on: the foot of the glyph given last (where a glyph of no advance stands), the end of its
    // chord and the line from there on. Empty once the layout has ended. A glyph's ink lies
    // within its own size of its foot, so a drawing can stop when this box, grown by the
    // largest glyph, lies outside what it can see.
    Bounds Ahead() const;

private:
    struct Point {
        double x;
        double y;
    };
    // Places the next character's glyph (or zero-advance unit) at the end of glyphs_; false
    // when the text or the line has ended.
    bool LayOutNext();
    bool Advance(double chord, int* passed);
    bool Place(double chord, double height, double advance, char32_t character);

    std::u16string text_;
    GlyphMeasure measure_;
    size_t next_ = 0;     // the first unit of text_ not laid out
    bool ended_ = true;   // nothing more is placed
    Placed last_;         // the glyph placed last, or the start of the line before the first
    std::vector<Placed> glyphs_;
    size_t cursor_ = 0;
    std::vector<Point> line_;
    std::vector<Bounds> ahead_;  // of line_[i] to the line's end, for each i
    Point centre_{0, 0};    // where the next chord starts: the end of the last placed one
    Point position_{0, 0};  // the point the last Advance found
    bool started_ = false;  // a glyph has been placed
    Point lastFoot_{0, 0};  // trailing edge of the glyph before: its end and its top
    Point lastTop_{0, 0};
    int segment_ = 0;
};

}  // namespace Mirelon::Display
