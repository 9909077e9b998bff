/*
 * Turns a feature's visible anchor into candidate text boxes for its label, one at a time on
 * request. Begin stores text, anchor and measure and prepares the placement state; Next then fills
 * one candidate per call until it returns false, and a new Begin restarts the sequence. Points try
 * ranked positions around them, lines are walked outward from their middle, and polygons are cut
 * by horizontal scan lines whose spans are walked in turn. The rotated polygon variant turns the
 * rings until their main direction lies flat, runs an inner generator on them and turns its boxes
 * back.
 */
#include "gis/map/label_candidates.h"

#include "gis/map/curved_labels.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Mirelon::Mapping {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kNoSpread = 2.220446e-16;  // vx + vy below this: all points (nearly) equal
constexpr double kAxisShare = 0.01;          // a variance below this share: that axis
constexpr double kRoundness = 0.9;           // smaller / larger eigenvalue above this: no direction
// As a cosine, 0.999 allows about 2.6 degrees between the edge and the direction.
constexpr double kAlongEdge = 0.999;         // an edge this parallel to the direction votes
constexpr char16_t kLetterA[] = u"A";

// Width of the letter A, from which the gaps around points and line starts are taken.
int32_t LetterWidth(const TextMeasure& measure)
{
    int32_t a = 0, h = 0;
    measure.MeasureText(kLetterA, 1, &a, &h);
    return a;
}

// Rounds down on both sides of zero: -0.5 gives -1, where a plain cast would give 0 and shift
// points left of or above the origin.
int32_t Floor(double v) { return int32_t(std::floor(v)); }

// Reduces an anchor to one chain of points, as a copy. A polygon gives its first ring, so its
// other rings have no influence on placement, and a point becomes a line of length 0.
std::vector<AnchorPoint> LineOf(const LabelAnchor& anchor)
{
    switch (anchor.Kind()) {
    case AnchorKind::Line: return static_cast<const LineAnchor&>(anchor).points;
    case AnchorKind::Polygon: {
        const auto& rings = static_cast<const PolygonAnchor&>(anchor).rings;
        return rings.empty() ? std::vector<AnchorPoint>{} : rings[0];
    }
    default: return {anchor.FirstPoint()};
    }
}

}  // namespace

// The corner is the lower left one of the unturned box, with y growing downwards. The candidate is
// cleared before the text is tested, so after a false return it holds nothing from an earlier
// call.
bool StraightCandidate(LabelCandidate& candidate, const std::u16string& text,
                       const AnchorPoint& corner, int32_t angle, const TextMeasure& measure)
{
    candidate.Clear();
    if (text.empty())
        return false;
    TextBox box;
    measure.MeasureText(text.data(), int32_t(text.size()), &box.width, &box.height);
    box.x = corner.x;
    box.y = corner.y;
    box.angle = angle;
    candidate.boxes.push_back(box);
    candidate.runs.push_back(GlyphRun{text});
    return true;
}

// The measure is kept as a bare pointer and must outlive the calls to Next. The derived generators
// test finished_ before they use anchor_ or measure_, since either may be null when it is set.
void CandidateGenerator::Begin(const std::u16string& text,
                               std::shared_ptr<const LabelAnchor> anchor,
                               const TextMeasure* measure)
{
    text_ = text;
    anchor_ = std::move(anchor);
    measure_ = measure;
    finished_ = anchor_ == nullptr || measure_ == nullptr || text_.empty();
}

// ----- points -----

PointPositionGenerator::PointPositionGenerator(const PointRanks& ranks)
{
    for (int32_t i = 0; i < int32_t(ranks.size()); ++i)
        if (ranks[size_t(i)] != 0)
            order_.push_back(i);
    // Rank 0 leaves a position out and lower ranks come first; the stable sort keeps equal ranks
    // in index order. Ranks starting 2, 0, 1, 1 with zeros after them give the order 2, 3, 0.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](int32_t a, int32_t b) { return ranks[size_t(a)] < ranks[size_t(b)]; });
}

void PointPositionGenerator::Begin(const std::u16string& text,
                                   std::shared_ptr<const LabelAnchor> anchor,
                                   const TextMeasure* measure)
{
    CandidateGenerator::Begin(text, std::move(anchor), measure);
    next_ = 0;
    if (finished_)
        return;
    measure_->MeasureText(text_.data(), int32_t(text_.size()), &width_, &height_);
    const int32_t a = LetterWidth(*measure_);
    // The gaps scale with the font: a letter 12 pixels wide gives 4 pixels sideways and 2 up or
    // down.
    dx_ = a / 3;
    dy_ = a / 6;
    at_ = anchor_->FirstPoint();
}

bool PointPositionGenerator::Next(LabelCandidate& candidate)
{
    if (finished_ || next_ >= order_.size()) {
        finished_ = true;
        return false;
    }
    const int32_t x = at_.x, y = at_.y, w = width_, h = height_;
    // Positions of the box's lower left corner, which is why the lower row adds the text height.
    // For a point at (100, 100), text 40 x 12 and gaps 4 and 2, the columns are 56, 80, 104 and
    // the rows 98, 106, 114.
    const int32_t left = x - dx_ - w, centre = x - w / 2, right = x + dx_;
    const int32_t above = y - dy_, middle = y + h / 2, below = y + dy_ + h;
    // Read together, the two tables run clockwise from above left (0) to middle left (7), and 8 is
    // centred on the point itself. The indexes in order_ must therefore stay below 9.
    static constexpr int kColumn[9] = {0, 1, 2, 2, 2, 1, 0, 0, 1};  // 0 left, 1 centre, 2 right
    static constexpr int kRow[9] = {0, 0, 0, 1, 2, 2, 2, 1, 1};     // 0 above, 1 middle, 2 below
    const int32_t index = order_[next_++];
    const int32_t columns[3] = {left, centre, right};
    const int32_t rows[3] = {above, middle, below};
    return StraightCandidate(candidate, text_,
                             {columns[kColumn[index]], rows[kRow[index]]}, 0, *measure_);
}

// ----- along lines -----

double OutwardOffsets::Next()
{
    const int64_t i = index_++;
    if (i == 0)
        return 0;
    // Calls 1 and 2 share a distance, as do 3 and 4, with opposite signs. A step of 5 gives 0, 5,
    // -5, 10, -10 when positiveFirst_ is set, and the signs swapped otherwise.
    const double distance = double((i + 1) / 2) * step_;
    const bool odd = (i % 2) == 1;
    return (odd != positiveFirst_) ? -distance : distance;
}

// Stores the running length up to each point, starting with 0. The points are referred to and not
// copied, so the vector must outlive the walk and stay unchanged.
LineWalk::LineWalk(const std::vector<AnchorPoint>& points) : points_(&points)
{
    lengths_.reserve(points.size());
    double sum = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        if (k > 0)
            sum += std::hypot(double(points[k].x) - points[k - 1].x,
                              double(points[k].y) - points[k - 1].y);
        lengths_.push_back(sum);
    }
}

AnchorPoint LineWalk::PointAt(double at) const
{
    const std::vector<AnchorPoint>& p = *points_;
    if (p.empty())
        return {};
    if (p.size() == 1 || at <= 0)
        return p.front();
    // The first segment whose end lies at or beyond `at`.
    const auto it = std::lower_bound(lengths_.begin(), lengths_.end(), at);
    if (it == lengths_.end())
        return p.back();
    // For points (0, 0), (30, 40), (30, 140) the lengths are 0, 50, 150. A distance of 100 finds k
    // = 2 and t = 0.5, which gives (30, 90).
    const size_t k = size_t(it - lengths_.begin());
    if (k == 0)
        return p.front();
    const double span = lengths_[k] - lengths_[k - 1];
    const double t = span > 0 ? (at - lengths_[k - 1]) / span : 0;
    return {Floor(p[k - 1].x + (double(p[k].x) - p[k - 1].x) * t),
            Floor(p[k - 1].y + (double(p[k].y) - p[k - 1].y) * t)};
}

void AlongLineBase::Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
                          const TextMeasure* measure)
{
    CandidateGenerator::Begin(text, std::move(anchor), measure);
    offsets_.Reset();
    if (finished_)
        return;
    // The walk points into line_, so line_ must be filled before the walk is made and left alone
    // until the next Begin.
    line_ = LineOf(*anchor_);
    walk_ = std::make_unique<LineWalk>(line_);
    measure_->MeasureText(text_.data(), int32_t(text_.size()), &width_, &height_);
}

bool AlongLineGenerator::Next(LabelCandidate& candidate)
{
    if (finished_)
        return false;
    const double length = walk_->Length();
    const double offset = offsets_.Next();
    // Ends once the label's centre would pass an end of the line; the text itself may stick out.
    // With length 100 and step 30 the centres lie at 50, 80 and 20. A line of length 0 still gets
    // one candidate, at its point.
    if (2 * std::fabs(offset) > length) {
        finished_ = true;
        return false;
    }
    const AnchorPoint p = walk_->PointAt(length / 2 + offset);
    return StraightCandidate(candidate, text_, {p.x - width_ / 2, p.y + height_ / 2}, 0,
                             *measure_);
}

CurvedLineGenerator::CurvedLineGenerator(double step, int64_t layoutBudget)
    : AlongLineBase(step), layoutBudget_(layoutBudget)
{
}

// Destroying prepared_ needs the complete CurvedText type, which is known here.
CurvedLineGenerator::~CurvedLineGenerator() = default;

void CurvedLineGenerator::Begin(const std::u16string& text,
                                std::shared_ptr<const LabelAnchor> anchor,
                                const TextMeasure* measure)
{
    AlongLineBase::Begin(text, std::move(anchor), measure);
    const int64_t points = std::max<int64_t>(int64_t(line_.size()), 1);
    // Lines with more points get fewer layouts, since the budget is shared out over the points: a
    // budget of 10000 and 500 points allow 20, unless kMaxLayouts is lower. The quotient is raised
    // to at least 1, but a budget of 0 still permits no layout because unitsLeft_ is tested too.
    layoutsLeft_ = std::clamp<int64_t>(layoutBudget_ / points, 1, kMaxLayouts);
    unitsLeft_ = layoutBudget_;
    prepared_ = finished_ ? nullptr : std::make_unique<CurvedText>(text_, *measure_);
}

bool CurvedLineGenerator::Next(LabelCandidate& candidate)
{
    if (finished_)
        return false;
    const double length = walk_->Length();
    const double half = width_ / 2.0;
    // The offsets grow by a step each time, so this ends after about length / step layouts, or
    // when the label's layouts are used up.
    for (;;) {
        const double offset = offsets_.Next();
        // Unlike the straight labels, the whole text must fit on the line: with length 200 and
        // width 60 the offset may reach 70 either way. The order of the tests matters, as an
        // offset that is too large ends the search without using up a layout.
        if (std::fabs(offset) + half > length / 2 || layoutsLeft_-- <= 0 || unitsLeft_ <= 0) {
            finished_ = true;
            return false;
        }
        // The start is measured along the line to the text's beginning, hence the half width taken
        // off: length 200, offset 10 and width 60 start at 80. A failed layout moves on to the
        // next offset.
        if (LayOutCurved(candidate, *prepared_, line_, length / 2 + offset - half, &unitsLeft_))
            return true;
    }
}

bool LineStartGenerator::Next(LabelCandidate& candidate)
{
    if (finished_)
        return false;
    // Set before the candidate is built, so there is a single attempt per Begin.
    finished_ = true;
    const int32_t a = LetterWidth(*measure_);
    const AnchorPoint p = anchor_->FirstPoint();
    return StraightCandidate(candidate, text_, {p.x + a / 3, p.y - a / 3}, 0, *measure_);
}

// ----- polygons -----

void HorizontalPolygonGenerator::Begin(const std::u16string& text,
                                       std::shared_ptr<const LabelAnchor> anchor,
                                       const TextMeasure* measure)
{
    CandidateGenerator::Begin(text, std::move(anchor), measure);
    outside_ = false;
    foundAny_ = false;
    spanActive_ = false;
    scanOffsets_.Reset();
    if (finished_)
        return;
    ring_ = LineOf(*anchor_);
    const std::vector<AnchorPoint>& ring = ring_;
    if (ring.empty()) {
        finished_ = true;
        return;
    }
    int32_t ymin = ring[0].y, ymax = ring[0].y;
    for (const AnchorPoint& p : ring) {
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    // Summed in 64 bits, since two large coordinates could overflow 32.
    middle_ = int32_t((int64_t(ymin) + ymax) / 2);
    measure_->MeasureText(text_.data(), int32_t(text_.size()), &width_, &height_);
    spread_ = double(ymax) - ymin;
}

// Finds the next scan line with a usable span and hands that span to span_. scanOffsets_ keeps its
// place between calls, so the search resumes after the last line used, alternating about the
// ring's middle.
bool HorizontalPolygonGenerator::NextScanLine()
{
    const std::vector<AnchorPoint>& ring = ring_;
    // Inside, half the text height is held back: a ring from y 0 to 100 and a height of 20 leave
    // 90, so lines from 5 to 95. A ring flatter than half the text height gives a negative value
    // and no line at all, while the outside pass still tries the middle.
    const double available = outside_ ? spread_ : spread_ - height_ / 2;
    std::vector<int64_t> crossings;
    for (;;) {
        const double offset = scanOffsets_.Next();
        if (2 * std::fabs(offset) > available)
            return false;
        const int64_t y = int64_t(middle_) + int64_t(offset);
        crossings.clear();
        for (size_t k = 0; k + 1 < ring.size(); ++k) {
            const AnchorPoint a = ring[k], b = ring[k + 1];
            // Horizontal edges would divide by zero below, and their ends are found through the
            // neighbouring edges. A corner exactly on the scan line is counted by both of its
            // sloping edges.
            if (a.y == b.y || y < std::min(a.y, b.y) || y > std::max(a.y, b.y))
                continue;
            crossings.push_back(a.x + (y - a.y) * (int64_t(b.x) - a.x) / (int64_t(b.y) - a.y));
        }
        if (crossings.size() < 2)
            continue;
        std::sort(crossings.begin(), crossings.end());
        // Takes the widest gap between neighbouring crossings, the leftmost on ties. For 10, 10,
        // 60, 90 that is 10 to 60; the zero gap of a doubled corner loses to any real one.
        size_t widest = 0;
        for (size_t k = 1; k + 1 < crossings.size(); ++k)
            if (crossings[k + 1] - crossings[k] > crossings[widest + 1] - crossings[widest])
                widest = k;
        const int64_t x1 = crossings[widest], x2 = crossings[widest + 1];
        if (!outside_ && x2 - x1 < width_)
            continue;
        // Pulled in by half the text width at both ends, so that a box centred on an end just
        // reaches the crossing: 10 to 110 with width 40 becomes 30 to 90. In the outside pass a
        // gap narrower than the text swaps the two ends, but their middle stays the same.
        std::vector<AnchorPoint> span{{int32_t(x1 + width_ / 2), int32_t(y)},
                                      {int32_t(x2 - width_ / 2), int32_t(y)}};
        span_.Begin(text_, std::make_shared<LineAnchor>(std::move(span)), measure_);
        return true;
    }
}

bool HorizontalPolygonGenerator::Next(LabelCandidate& candidate)
{
    if (finished_)
        return false;
    for (;;) {
        // The current span is used up before another scan line is sought. Setting foundAny_ here
        // rules out the outside pass for this label.
        if (spanActive_ && span_.Next(candidate)) {
            foundAny_ = true;
            return true;
        }
        spanActive_ = NextScanLine();
        if (spanActive_)
            continue;
        // Nothing at all fitted inside: once, let the label leave the polygon.
        if (!outside_ && allowOutside_ && !foundAny_) {
            // The scan restarts from the middle with the width test lifted. As outside_ is now
            // set, this branch cannot be taken again before the next Begin.
            outside_ = true;
            scanOffsets_.Reset();
            continue;
        }
        finished_ = true;
        return false;
    }
}

// Finds the direction in which the ring's points spread most, from their variances and covariance.
// Returns false, leaving the result untouched, for an empty ring, coinciding points or a shape too
// round to have a direction.
bool RotatedPolygonGenerator::MainDirection(const AnchorRing& ring, Direction* direction)
{
    // A closed ring repeats its first point at the end; count it once.
    size_t n = ring.size();
    if (n > 1 && ring.front() == ring.back())
        --n;
    if (n == 0)
        return false;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += ring[i].x;
        my += ring[i].y;
    }
    mx /= double(n);
    my /= double(n);
    double vx = 0, vy = 0, cov = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = ring[i].x - mx, dy = ring[i].y - my;
        vx += dx * dx;
        vy += dy * dy;
        cov += dx * dy;
    }
    vx /= double(n);
    vy /= double(n);
    cov /= double(n);
    const double total = vx + vy;
    if (total < kNoSpread)
        return false;
    double c = 1, s = 0;
    if (vx / total < kAxisShare) {
        c = 0;
        s = 1;
    } else if (vy / total < kAxisShare) {
        c = 1;
        s = 0;
    } else {
        const double half = (vx - vy) / 2;
        const double root = std::sqrt(half * half + cov * cov);
        const double larger = total / 2 + root, smaller = total / 2 - root;
        // The corners of a square have equal eigenvalues and end here, as turning the text would
        // gain nothing.
        if (smaller > kRoundness * larger)
            return false;
        // An eigenvector of the larger eigenvalue; cov is not 0 here, or one variance would be
        // the larger eigenvalue with an axis as its vector.
        if (cov != 0) {
            // With vx = vy = 5 and cov = 3 the eigenvalues are 8 and 2, and the vector (3, 3) is
            // the 45 degree diagonal.
            c = larger - vy;
            s = cov;
        } else if (vx < vy) {
            // Reached without covariance when y spreads more, as with vx 100 and vy 400. When x
            // spreads more, the initial x axis stands.
            c = 0;
            s = 1;
        }
        const double norm = std::hypot(c, s);
        c /= norm;
        s /= norm;
    }
    // The spread gives an axis without a sense. Edges nearly parallel to it vote by the way the
    // ring runs along them, one vote each whatever their length; a tie keeps the sense as
    // computed.
    int64_t votes = 0;
    for (size_t i = 0; i + 1 < ring.size(); ++i) {
        const double dx = double(ring[i + 1].x) - ring[i].x, dy = double(ring[i + 1].y) - ring[i].y;
        const double length = std::hypot(dx, dy);
        const double along = dx * c + dy * s;
        if (length > 0 && std::fabs(along) >= kAlongEdge * length)
            votes += along > 0 ? 1 : -1;
    }
    if (votes < 0) {
        c = -c;
        s = -s;
    }
    direction->cosine = c;
    direction->sine = s;
    direction->degrees = std::atan2(s, c) * kDegreesPerRadian;
    return true;
}

void RotatedPolygonGenerator::Begin(const std::u16string& text,
                                    std::shared_ptr<const LabelAnchor> anchor,
                                    const TextMeasure* measure)
{
    CandidateGenerator::Begin(text, anchor, measure);
    turned_ = false;
    // The inner generator is started here too, even with nothing to place, because Next relies on
    // it in both cases.
    if (finished_ || anchor_->Kind() != AnchorKind::Polygon) {
        inner_.Begin(text, std::move(anchor), measure);
        return;
    }
    const auto& rings = static_cast<const PolygonAnchor&>(*anchor_).rings;
    Direction d;
    if (rings.empty() || !MainDirection(rings[0], &d) || d.sine == 0) {
        // No direction, or the x axis: the polygon as it stands.
        inner_.Begin(text, std::move(anchor), measure);
        return;
    }
    direction_ = d;
    turned_ = true;
    // The rings are turned in a copy because the anchor is shared and const. With direction (0, 1)
    // the point (10, 200) becomes (200, -10).
    auto copy = std::static_pointer_cast<PolygonAnchor>(anchor_->Clone());
    // Turn by minus the direction, so that the direction becomes the x axis.
    for (AnchorRing& ring : copy->rings)
        for (AnchorPoint& p : ring) {
            const double x = p.x, y = p.y;
            p = {int32_t(std::lround(x * d.cosine + y * d.sine)),
                 int32_t(std::lround(y * d.cosine - x * d.sine))};
        }
    inner_.Begin(text, std::move(copy), measure);
}

// Passes on the inner generator's candidate and, if the rings were turned, applies the opposite
// turn to its boxes: (200, -10) goes back to (10, 200) for direction (0, 1).
bool RotatedPolygonGenerator::Next(LabelCandidate& candidate)
{
    if (!inner_.Next(candidate))
        return false;
    if (!turned_)
        return true;
    const Direction& d = direction_;
    // Beyond 90 degrees the text would stand on its head. Several boxes are left as they are,
    // since turning each about itself would not reverse their sequence.
    const bool flip = candidate.boxes.size() == 1 && std::fabs(d.degrees) > 90;
    for (TextBox& box : candidate.boxes) {
        const double x = box.x, y = box.y;
        double bx = x * d.cosine - y * d.sine;
        double by = y * d.cosine + x * d.sine;
        // The direction is measured with y downwards and box angles run the other way, hence the
        // subtraction: 135 degrees gives -135, which the flip makes 45.
        int32_t angle = int32_t(std::lround(box.angle - d.degrees));
        if (flip) {
            // The far corner of the box becomes its corner and the text turns half a circle.
            const double a = angle / kDegreesPerRadian;
            // Moves along the text by its width and then up by its height. An angle of 180 with a
            // 100 x 20 box moves the corner by (-100, 20).
            bx += box.width * std::cos(a) - box.height * std::sin(a);
            by += -box.width * std::sin(a) - box.height * std::cos(a);
            angle += 180;
        }
        // Brings the angle above -180 and up to 180: a flipped 135 is 315 and becomes -45, and
        // -180 becomes 180.
        if (angle > 180)
            angle -= 360;
        if (angle <= -180)
            angle += 360;
        box.x = int32_t(std::lround(bx));
        box.y = int32_t(std::lround(by));
        box.angle = angle;
    }
    return true;
}

}  // namespace Mirelon::Mapping
