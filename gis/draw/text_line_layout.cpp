/*
 * Sets text along a polyline by stepping a circle down it: the centre is the end of the previous
 * chord, the radius the next character's advance, and the point where the circle cuts the line
 * ahead ends the next chord. LayOutNext measures one character, has Advance find that point and
 * Place test it against the glyph before, and lengthens the chord after a refusal. NextGlyph and
 * Glyphs both pull through LayOutNext and share its buffer, so the layout only runs forward.
 */
#include "gis/draw/text_line_layout.h"

#include "platform/utf16.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace Mirelon::Display {

namespace {

constexpr double kBoxTolerance = 0.0001;
constexpr double kVerticalRatio = 0.0001;  // |dx / dy| below this: a vertical segment
constexpr double kRetryShare = 0.1;        // of the advance, added to the chord per try
constexpr int kMaxTries = 20;

bool InBox(double x, double y, double x1, double y1, double x2, double y2)
{
    return x >= std::min(x1, x2) - kBoxTolerance && x <= std::max(x1, x2) + kBoxTolerance &&
           y >= std::min(y1, y2) - kBoxTolerance && y <= std::max(y1, y2) + kBoxTolerance;
}

double Distance(double x1, double y1, double x2, double y2)
{
    return std::hypot(x2 - x1, y2 - y1);
}

}  // namespace

void ExtendLastSegment(std::vector<PointF>& points, double length)
{
    if (points.size() < 2 || !std::isfinite(length))
        return;
    const PointF before = points[points.size() - 2];
    PointF& last = points.back();
    const double dx = double(last.x) - before.x, dy = double(last.y) - before.y;
    // The negated test also returns for a NaN difference and for a length of zero or less.
    if (!(std::fabs(dx) < length && std::fabs(dy) < length))
        return;
    double stepX = 0, stepY = 0;
    // Two equal points come here too: both differences are +0, so the last point moves by the
    // length towards larger y.
    if (std::fabs(dx) < 0.0001) {
        stepY = std::copysign(length, dy);
    } else if (std::fabs(dy) < 0.0001) {
        stepX = std::copysign(length, dx);
    } else {
        const double t = dy / dx;
        // The longer axis takes the whole step, so the division is by a slope of at least 1 in
        // size. With dx 3, dy 4 and length 10.7, stepY is 10 and stepX 7.5.
        if (std::fabs(t) >= 1) {
            stepY = std::copysign(std::trunc(length), dy);
            stepX = stepY / t;
        } else {
            stepX = std::copysign(std::trunc(length), dx);
            stepY = t * stepX;
        }
    }
    last.x = float(before.x + stepX);
    last.y = float(before.y + stepY);
}

TextLineLayout::TextLineLayout(std::u16string text, const PointF* points, int32_t count,
                               GlyphMeasure measure)
    : text_(std::move(text)), measure_(std::move(measure))
{
    // The early returns leave ended_ at its initial true, so such a layout gives no glyphs.
    if (points == nullptr || count < 2)
        return;
    for (int32_t i = 0; i < count; ++i)
        if (std::isfinite(points[i].x) && std::isfinite(points[i].y))
            line_.push_back(Point{points[i].x, points[i].y});
    if (line_.size() < 2)
        return;
    ahead_.resize(line_.size());
    Bounds box{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    // Runs backwards so that each box is the next one grown by a single point; ahead_[i] then
    // covers line_[i] to the end without a scan in Ahead.
    for (size_t i = line_.size(); i-- > 0;) {
        box = {std::min(box.x1, line_[i].x), std::min(box.y1, line_[i].y),
               std::max(box.x2, line_[i].x), std::max(box.y2, line_[i].y)};
        ahead_[i] = box;
    }
    centre_ = line_[0];
    // Before the first glyph, a zero-advance unit stands at the start, along the first segment.
    last_.x = float(line_[0].x);
    last_.y = float(line_[0].y);
    last_.angle = std::atan2(line_[1].y - line_[0].y, line_[1].x - line_[0].x) * 180.0 /
                  std::numbers::pi;
    ended_ = false;
}

bool TextLineLayout::LayOutNext()
{
    if (ended_ || next_ >= text_.size()) {
        ended_ = true;
        return false;
    }
    const char32_t unit = platform::NextCharacter(text_, &next_);
    float w = 0, h = 0;
    measure_(unit, &w, &h);
    // Catches zero, negative, NaN and infinite advances. The unit repeats the last position and
    // angle, while centre_ and the trailing edge stay put, so the next glyph is laid out as if it
    // were not there.
    if (!(w > 0) || !std::isfinite(w)) {
        Placed same = last_;
        same.character = unit;
        same.advance = 0;
        same.height = h;
        glyphs_.push_back(same);
        last_ = same;
        return true;
    }
    // Only the chord grows between tries; Place still gets the measured advance. For w = 10 the
    // chords are 10, 11 and so on up to 29.
    double chord = w;
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        const int start = segment_;
        int passed = 0;
        if (!Advance(chord, &passed))
            break;  // the line ends before this glyph: the rest stays unplaced
        if (Place(chord, h, w, unit))
            return true;
        // Advance may have moved on to a later segment, where the refused point lies. The longer
        // chord has to search again from the segment that holds centre_.
        segment_ = start;
        chord += kRetryShare * w;
    }
    ended_ = true;
    return false;
}

bool TextLineLayout::NextGlyph(Placed* glyph)
{
    // Glyphs already laid out are handed out first. After the clear, a successful LayOutNext has
    // appended exactly one glyph, so index 0 is valid below.
    if (cursor_ >= glyphs_.size()) {
        // What was passed is not kept: a long text costs memory for one glyph at a time.
        glyphs_.clear();
        cursor_ = 0;
        if (!LayOutNext())
            return false;
    }
    *glyph = glyphs_[cursor_++];
    return true;
}

const std::vector<TextLineLayout::Placed>& TextLineLayout::Glyphs()
{
    while (LayOutNext()) {
    }
    return glyphs_;
}

TextLineLayout::Bounds TextLineLayout::Ahead() const
{
    Bounds box{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    auto add = [&box](double x, double y) {
        box = {std::min(box.x1, x), std::min(box.y1, y), std::max(box.x2, x),
               std::max(box.y2, y)};
    };
    for (size_t k = cursor_; k < glyphs_.size(); ++k)
        add(glyphs_[k].x, glyphs_[k].y);
    if (ended_ || next_ >= text_.size())
        return box;
    // The next chord starts where the last ended, on the current segment, and ends ahead of it
    // on that segment (a root nearer its end) or on a later one; a retried glyph goes back to
    // the current segment, never before it.
    add(last_.x, last_.y);
    add(centre_.x, centre_.y);
    // This box begins at the end of the current segment. Together with centre_, added above, it
    // also covers what is left of that segment.
    const Bounds& rest = ahead_[std::min(size_t(segment_) + 1, ahead_.size() - 1)];
    add(rest.x1, rest.y1);
    add(rest.x2, rest.y2);
    return box;
}

bool TextLineLayout::Advance(double chord, int* passed)
{
    const double cx = centre_.x, cy = centre_.y;
    const int last = int(line_.size()) - 2;
    for (int i = segment_; i <= last; ++i) {
        const Point a = line_[size_t(i)], b = line_[size_t(i) + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        if (dx == 0 && dy == 0)
            continue;
        double roots[2][2];
        int n = 0;
        auto keep = [&](double x, double y) {
            if (InBox(x, y, a.x, a.y, b.x, b.y)) {
                roots[n][0] = x;
                roots[n][1] = y;
                ++n;
            }
        };
        // The slope dy / dx would be huge or infinite here, so x is held at a.x and only y is
        // solved for.
        if (dy != 0 && std::fabs(dx / dy) < kVerticalRatio) {
            const double under = chord * chord - (a.x - cx) * (a.x - cx);
            if (under >= 0) {
                const double r = std::sqrt(under);
                keep(a.x, cy + r);
                if (r > 0)
                    keep(a.x, cy - r);
            }
        } else {
            // Puts y = m * x + k into the circle's equation and solves the quadratic. With centre
            // (0, 0), chord 5 and a segment from (0, 0) to (10, 0), disc is 100 and the roots are
            // 5 and -5; only 5 lies on the segment.
            const double m = dy / dx, k = a.y - m * a.x;
            const double qa = 1 + m * m, qb = 2 * (m * (k - cy) - cx);
            const double qc = cx * cx + (k - cy) * (k - cy) - chord * chord;
            const double disc = qb * qb - 4 * qa * qc;
            if (disc >= 0) {
                const double r = std::sqrt(disc);
                const double x1 = (-qb + r) / (2 * qa), x2 = (-qb - r) / (2 * qa);
                keep(x1, m * x1 + k);
                if (r > 0)
                    keep(x2, m * x2 + k);
            }
        }
        int chosen = -1;
        // Once a glyph stands, a single root counts only if it is nearer the segment's end than
        // the centre is; otherwise the text would turn back over itself. Of two roots the one
        // nearer the end is taken.
        if (n == 1) {
            if (!started_ ||
                Distance(roots[0][0], roots[0][1], b.x, b.y) < Distance(cx, cy, b.x, b.y))
                chosen = 0;
        } else if (n == 2) {
            chosen = Distance(roots[0][0], roots[0][1], b.x, b.y) <=
                             Distance(roots[1][0], roots[1][1], b.x, b.y)
                         ? 0
                         : 1;
        }
        if (chosen >= 0) {
            position_ = Point{roots[chosen][0], roots[chosen][1]};
            *passed = i - segment_;
            segment_ = i;
            return true;
        }
    }
    return false;
}

bool TextLineLayout::Place(double chord, double height, double advance, char32_t character)
{
    const double g = std::atan2(position_.y - centre_.y, position_.x - centre_.x);
    // The foot is measured back from the chord's end by the advance, not the chord: with chord 12
    // and advance 10 it stands 2 past the previous end, which opens the gap a retry is after.
    const double footX = position_.x - advance * std::cos(g);
    const double footY = position_.y - advance * std::sin(g);
    // With y downward, a quarter turn less points to the glyph's top: for g = 0 the top is at a
    // smaller y.
    const double up = g - std::numbers::pi / 2;
    const double topX = footX + height * std::cos(up), topY = footY + height * std::sin(up);
    if (started_) {
        // Does the new leading edge (foot to top) cross the previous trailing edge?
        const double rx = topX - footX, ry = topY - footY;
        const double sx = lastTop_.x - lastFoot_.x, sy = lastTop_.y - lastFoot_.y;
        const double det = rx * sy - ry * sx;
        // Parallel edges, or an edge of no height, have no single crossing point and are accepted.
        if (std::fabs(det) > 1e-12) {
            const double t = ((lastFoot_.x - footX) * sy - (lastFoot_.y - footY) * sx) / det;
            const double ix = footX + t * rx, iy = footY + t * ry;
            if (InBox(ix, iy, footX, footY, topX, topY) &&
                InBox(ix, iy, lastFoot_.x, lastFoot_.y, lastTop_.x, lastTop_.y))
                return false;
        }
    }
    // State changes only from here on, after the last refusal, so a refused try leaves centre_ and
    // the previous trailing edge as they were for the next one.
    lastFoot_ = position_;
    lastTop_ = Point{position_.x + height * std::cos(up), position_.y + height * std::sin(up)};
    Placed glyph;
    glyph.x = float(footX);
    glyph.y = float(footY);
    glyph.angle = g * 180.0 / std::numbers::pi;
    glyph.character = character;
    glyph.advance = float(chord);
    glyph.height = float(height);
    glyphs_.push_back(glyph);
    last_ = glyph;
    centre_ = position_;
    started_ = true;
    return true;
}

}  // namespace Mirelon::Display
