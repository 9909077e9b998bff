#include "gis/map/curved_labels.h"

#include "gis/draw/arabic_shaping.h"
#include "platform/utf16.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Mirelon::Mapping {

namespace {

constexpr double kSpacing = 1.1;        // chord length per advance
constexpr double kRetryShare = 0.1;     // of the chord, added per refused try
constexpr int kMaxTries = 5;            // per character
constexpr double kMaxTurn = 0.34906584;  // 20 degrees: the sharpest bend towards the tops
constexpr double kQuarterTurn = 1.5707964;
constexpr double kBoxTolerance = 0.0001;
constexpr double kVerticalRatio = 0.0001;  // |dx / dy| below this: a vertical segment
constexpr double kParallel = 1e-9;
constexpr double kSnap = 1e-6;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kDegreesPerRadian = 57.29577951308232;

struct Vec {
    double x;
    double y;
};

// Truncates a coordinate, forgiving the last bits of the circle intersections: 19.9999999 is 20.
int32_t Truncate(double v) { return int32_t(std::floor(v + kSnap)); }

double Distance(const Vec& a, const Vec& b) { return std::hypot(b.x - a.x, b.y - a.y); }

bool InBox(const Vec& p, const Vec& a, const Vec& b)
{
    return p.x >= std::min(a.x, b.x) - kBoxTolerance && p.x <= std::max(a.x, b.x) + kBoxTolerance &&
           p.y >= std::min(a.y, b.y) - kBoxTolerance && p.y <= std::max(a.y, b.y) + kBoxTolerance;
}

// Whether segments a1-a2 and b1-b2 cross; (nearly) parallel ones never do.
bool SegmentsCross(const Vec& a1, const Vec& a2, const Vec& b1, const Vec& b2)
{
    const double rx = a2.x - a1.x, ry = a2.y - a1.y;
    const double sx = b2.x - b1.x, sy = b2.y - b1.y;
    const double det = rx * sy - ry * sx;
    if (std::fabs(det) < kParallel)
        return false;
    const double t = ((b1.x - a1.x) * sy - (b1.y - a1.y) * sx) / det;
    const Vec at{a1.x + t * rx, a1.y + t * ry};
    return InBox(at, a1, a2) && InBox(at, b1, b2);
}

class Layout {
public:
    Layout(CurvedText& text, int64_t* unitsLeft) : text_(text), unitsLeft_(unitsLeft) {}

    // One pass over the whole text along the line; false when a character found no place or
    // the units allowed ran out.
    bool Run(const std::vector<Vec>& line, LabelCandidate& candidate)
    {
        line_ = &line;
        candidate.Clear();
        chord_.assign(1, line[0]);
        segment_ = 0;
        hasPrevious_ = false;
        for (size_t i = 0; i < text_.Size(); ++i) {
            if (unitsLeft_) {
                if (*unitsLeft_ <= 0)
                    return false;
                --*unitsLeft_;
            }
            const std::u16string_view character = text_.Character(i);
            int32_t w = 0, h = 0;
            text_.Measure(i, w, h);
            if (w <= 0)
                continue;  // nothing to stand on a chord: no box, no run
            const double first = w * kSpacing;
            double chord = first;
            const double step = chord * kRetryShare;
            bool placed = false;
            for (int attempt = 0; attempt < kMaxTries && !placed; ++attempt) {
                const int passed = Advance(chord);
                if (passed < 0)
                    return false;
                placed = Place(first, chord, h, character, candidate);
                if (!placed) {
                    segment_ -= passed;
                    chord += step;
                }
            }
            if (!placed)
                return false;
        }
        return !candidate.boxes.empty();
    }

    Vec LastChordPoint() const { return chord_.back(); }
    // The segment (from the line's start) holding the last chord point.
    int Segment() const { return segment_; }

private:
    // The next point of the line at straight distance `chord` from the last chord point, walking
    // forward from the current segment; the number of segments passed, or -1 at the line's end.
    int Advance(double chord)
    {
        const std::vector<Vec>& line = *line_;
        const Vec centre = chord_.back();
        const int last = int(line.size()) - 2;
        for (int i = segment_; i <= last; ++i) {
            const Vec a = line[size_t(i)], b = line[size_t(i) + 1];
            const double dx = b.x - a.x, dy = b.y - a.y;
            if (dx == 0 && dy == 0)
                continue;
            Vec roots[2];
            int n = 0;
            auto keep = [&](double x, double y) {
                if (InBox({x, y}, a, b))
                    roots[n++] = {x, y};
            };
            if (dy != 0 && std::fabs(dx / dy) < kVerticalRatio) {
                const double under = chord * chord - (a.x - centre.x) * (a.x - centre.x);
                if (under >= 0) {
                    const double r = std::sqrt(under);
                    keep(a.x, centre.y + r);
                    if (r > 0)
                        keep(a.x, centre.y - r);
                }
            } else {
                const double m = dy / dx, k = a.y - m * a.x;
                const double qa = 1 + m * m, qb = 2 * (m * (k - centre.y) - centre.x);
                const double qc = centre.x * centre.x + (k - centre.y) * (k - centre.y) -
                                  chord * chord;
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
            if (n == 1) {
                if (chord_.size() == 1 || Distance(roots[0], b) < Distance(centre, b))
                    chosen = 0;
            } else if (n == 2) {
                chosen = Distance(roots[0], b) <= Distance(roots[1], b) ? 0 : 1;
            }
            if (chosen >= 0) {
                position_ = roots[chosen];
                const int passed = i - segment_;
                segment_ = i;
                return passed;
            }
        }
        return -1;
    }

    // Sets the character on the chord ending at the last advance's point, or refuses it (and
    // leaves the chord as it was).
    bool Place(double first, double chord, int32_t h, std::u16string_view character,
               LabelCandidate& candidate)
    {
        const std::vector<Vec> saved = chord_;
        if (chord_.size() == 2) {
            const double previous = std::atan2(chord_[1].y - chord_[0].y, chord_[1].x - chord_[0].x);
            double next = std::atan2(position_.y - chord_[1].y, position_.x - chord_[1].x);
            if (next < 0 && previous >= 0)
                next += kTwoPi;
            double turn = next - previous;
            if (turn < 0)
                turn += kTwoPi;
            // Device angles grow clockwise: a turn past half a circle bends towards the tops.
            if (turn > std::numbers::pi && turn < kTwoPi - kMaxTurn)
                return false;
            chord_[0] = chord_[1];
            chord_[1] = position_;
        } else {
            chord_.push_back(position_);
        }
        const Vec end = chord_[1];
        const double g = std::atan2(end.y - chord_[0].y, end.x - chord_[0].x);
        const Vec foot{end.x - first * std::cos(g), end.y - first * std::sin(g)};
        const double up = g - kQuarterTurn;
        const Vec lift{h * std::cos(up), h * std::sin(up)};
        if (hasPrevious_ &&
            SegmentsCross(lastFoot_, lastTop_, foot, Vec{foot.x + lift.x, foot.y + lift.y})) {
            chord_ = saved;
            return false;
        }
        lastFoot_ = end;
        lastTop_ = {end.x + lift.x, end.y + lift.y};
        hasPrevious_ = true;
        TextBox box;
        box.x = Truncate(foot.x);
        box.y = Truncate(foot.y);
        box.width = Truncate(chord);
        box.height = h;
        // The grid's convention: counter-clockwise on the device, the chord's direction negated.
        box.angle = -int32_t(g * kDegreesPerRadian);
        candidate.boxes.push_back(box);
        candidate.runs.push_back(GlyphRun{std::u16string(character)});
        return true;
    }

    CurvedText& text_;
    int64_t* unitsLeft_;
    const std::vector<Vec>* line_ = nullptr;
    std::vector<Vec> chord_;  // the previous foot and the newest point
    Vec position_{0, 0};
    int segment_ = 0;
    Vec lastFoot_{0, 0}, lastTop_{0, 0};
    bool hasPrevious_ = false;
};

}  // namespace

CurvedText::CurvedText(const std::u16string& text, const TextMeasure& measure)
    : shaped_(Display::ShapeArabicText(text)), measure_(measure)
{
    starts_.reserve(shaped_.size());
    for (size_t i = 0; i < shaped_.size();) {
        starts_.push_back(i);
        platform::NextCharacter(shaped_, &i);
    }
}

std::u16string_view CurvedText::Character(size_t i) const
{
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : shaped_.size();
    return std::u16string_view(shaped_).substr(starts_[i], end - starts_[i]);
}

void CurvedText::Measure(size_t i, int32_t& width, int32_t& height)
{
    while (measured_.size() <= i) {
        Metrics m{0, 0};
        const std::u16string_view c = Character(measured_.size());
        measure_.MeasureText(c.data(), int32_t(c.size()), &m.width, &m.height);
        measured_.push_back(m);
    }
    width = measured_[i].width;
    height = measured_[i].height;
}

bool LayOutCurved(LabelCandidate& candidate, const std::u16string& text,
                  const std::vector<AnchorPoint>& points, const TextMeasure& measure,
                  double startOffset)
{
    CurvedText prepared(text, measure);
    return LayOutCurved(candidate, prepared, points, startOffset, nullptr);
}

bool LayOutCurved(LabelCandidate& candidate, CurvedText& text,
                  const std::vector<AnchorPoint>& points, double startOffset, int64_t* unitsLeft)
{
    candidate.Clear();
    if (points.size() < 2 || text.Size() == 0 || !std::isfinite(startOffset))
        return false;
    std::vector<Vec> full;
    full.reserve(points.size());
    for (const AnchorPoint& p : points)
        full.push_back({double(p.x), double(p.y)});

    // The line from the start point on; `before` keeps the points behind it, nearest first.
    const double offset = std::max(startOffset, 0.0);
    std::vector<Vec> line, before;
    double walked = 0;
    for (size_t k = 0; k + 1 < full.size(); ++k) {
        const double length = Distance(full[k], full[k + 1]);
        if (walked + length > offset) {
            const double t = (offset - walked) / length;
            line.push_back({full[k].x + (full[k + 1].x - full[k].x) * t,
                            full[k].y + (full[k + 1].y - full[k].y) * t});
            line.insert(line.end(), full.begin() + std::ptrdiff_t(k) + 1, full.end());
            for (size_t b = k + 1; b-- > 0;)
                before.push_back(full[b]);
            break;
        }
        walked += length;
    }
    if (line.size() < 2)
        return false;

    Layout layout(text, unitsLeft);
    if (!layout.Run(line, candidate)) {
        candidate.Clear();
        return false;
    }
    if (line[0].x <= layout.LastChordPoint().x)
        return true;
    // The text runs right to left and would read upside down: lay it out once more from the
    // last chord point back towards the line's start. The line behind the start point stays
    // available, so chords that cut the bends differently still find room.
    std::vector<Vec> reversed{layout.LastChordPoint()};
    for (int k = layout.Segment(); k >= 0; --k)
        reversed.push_back(line[size_t(k)]);
    reversed.insert(reversed.end(), before.begin(), before.end());
    if (!layout.Run(reversed, candidate)) {
        candidate.Clear();
        return false;
    }
    return true;
}

}  // namespace Mirelon::Mapping
