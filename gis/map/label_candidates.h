// Label placement candidates: a generator yields one candidate position after another for a
// label until the engine finds one that fits the collision grid. Nine positions around a point in
// a chosen order, horizontal labels along a line sliding outward from its middle, curved labels
// along a line, one label at a line's start, and labels inside a polygon on horizontal scan lines
// (optionally turned to the polygon's main direction).
//
// Boxes follow the convention of label_grid.h: corner at the text's bottom-left, angle
// counter-clockwise on the device.
#pragma once

#include "gis/map/label_anchors.h"
#include "gis/map/label_grid.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Mirelon::Mapping {

// Whole-pixel text measures with a label's font (truncated).
class CurvedText;

class TextMeasure {
public:
    virtual ~TextMeasure() = default;
    virtual void MeasureText(const char16_t* text, int32_t length, int32_t* width,
                             int32_t* height) const = 0;
};

// Empties the candidate and fills it with one box at `corner` (the measured text) and one run
// holding the whole text. False for an empty text.
bool StraightCandidate(LabelCandidate& candidate, const std::u16string& text,
                       const AnchorPoint& corner, int32_t angle, const TextMeasure& measure);

class CandidateGenerator {
public:
    virtual ~CandidateGenerator() = default;
    // Starts on a label; the generator shares the anchor, and the measure must outlive its use.
    virtual void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
                       const TextMeasure* measure);
    // The next candidate into `candidate`; false when there is none left.
    virtual bool Next(LabelCandidate& candidate) = 0;

protected:
    std::u16string text_;
    std::shared_ptr<const LabelAnchor> anchor_;
    const TextMeasure* measure_ = nullptr;
    bool finished_ = false;
};

// Position indexes around a point: 0 above left, 1 above, 2 above right, 3 right, 4 below right,
// 5 below, 6 below left, 7 left, 8 centred on the point.
using PointRanks = std::array<int32_t, 9>;
// The order tried without labelling options: above right, right, below right, then the rest.
inline constexpr PointRanks kDefaultPointRanks = {3, 3, 1, 2, 2, 3, 3, 3, 3};

class PointPositionGenerator final : public CandidateGenerator {
public:
    // Positions of rank 0 are never tried; smaller ranks first, equal ranks in index order.
    explicit PointPositionGenerator(const PointRanks& ranks);
    void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
               const TextMeasure* measure) override;
    bool Next(LabelCandidate& candidate) override;
    // The position indexes in the order they are tried.
    const std::vector<int32_t>& Order() const { return order_; }

private:
    std::vector<int32_t> order_;
    size_t next_ = 0;
    AnchorPoint at_;
    int32_t width_ = 0, height_ = 0, dx_ = 0, dy_ = 0;
};

// Offsets from the middle of a line's length: 0, -step, +step, -2 step, +2 step, ...
class OutwardOffsets {
public:
    // With positiveFirst the order is 0, +step, -step, +2 step, -2 step, ... A step below one
    // pixel (or not a number) is taken as one, so that every search ends.
    explicit OutwardOffsets(double step, bool positiveFirst = false)
        : step_(step >= 1 ? step : 1), positiveFirst_(positiveFirst)
    {
    }
    void Reset() { index_ = 0; }
    double Next();

private:
    double step_;
    bool positiveFirst_;
    int64_t index_ = 0;
};

// The cumulative lengths of a line's segments, for finding a point at a length along it.
class LineWalk {
public:
    explicit LineWalk(const std::vector<AnchorPoint>& points);
    double Length() const { return lengths_.empty() ? 0 : lengths_.back(); }
    // The point at `at` along the line (clamped to the ends), integer.
    AnchorPoint PointAt(double at) const;

private:
    const std::vector<AnchorPoint>* points_;
    std::vector<double> lengths_;  // lengths_[k]: from the first point to point k
};

// What the two along-line generators share: the line, its length, the measured text and the
// offsets stepping outward from the middle.
class AlongLineBase : public CandidateGenerator {
public:
    void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
               const TextMeasure* measure) override;

protected:
    explicit AlongLineBase(double step) : offsets_(step) {}

    OutwardOffsets offsets_;
    std::vector<AnchorPoint> line_;
    std::unique_ptr<LineWalk> walk_;  // over line_
    int32_t width_ = 0, height_ = 0;
};

// Straight labels centred on points of the line, stepping outward from the middle of its length
// until twice the offset exceeds the length.
class AlongLineGenerator final : public AlongLineBase {
public:
    explicit AlongLineGenerator(double step = 10) : AlongLineBase(step) {}
    bool Next(LabelCandidate& candidate) override;
};

// Curved labels laid out from start positions stepping outward from the middle of the line,
// until the offset plus half the text's width exceeds half the line's length.
//
// Each layout copies and walks the line and steps through the text, and failed layouts yield
// nothing for the engine to count: a label tries at most kMaxLayouts layouts, fewer on a line of
// very many points (about kLayoutBudget points copied in all), and its layouts together step over
// at most kLayoutBudget units of the text, so that no line and no text can hold up the frame. The
// text is shaped and measured once for all its layouts.
class CurvedLineGenerator final : public AlongLineBase {
public:
    static constexpr int64_t kMaxLayouts = 10000;
    static constexpr int64_t kLayoutBudget = 5000000;

    explicit CurvedLineGenerator(double step = 10, int64_t layoutBudget = kLayoutBudget);
    ~CurvedLineGenerator() override;
    void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
               const TextMeasure* measure) override;
    bool Next(LabelCandidate& candidate) override;

private:
    int64_t layoutBudget_;
    int64_t layoutsLeft_ = 0;
    int64_t unitsLeft_ = 0;
    std::unique_ptr<CurvedText> prepared_;
};

// One label by the feature's first point, moved right and up by a third of the letter A's width.
class LineStartGenerator final : public CandidateGenerator {
public:
    bool Next(LabelCandidate& candidate) override;
};

// Labels on horizontal scan lines of the first ring, from its middle outward, each on the widest
// gap between neighbouring crossings.
class HorizontalPolygonGenerator final : public CandidateGenerator {
public:
    HorizontalPolygonGenerator(bool allowOutside, double step = 10)
        : allowOutside_(allowOutside), scanOffsets_(step, true), span_(step)
    {
    }
    void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
               const TextMeasure* measure) override;
    bool Next(LabelCandidate& candidate) override;

private:
    // Moves to the next scan line with a usable span; false when the search is over.
    bool NextScanLine();

    bool allowOutside_;
    bool outside_ = false;   // the current pass lets labels leave the polygon
    bool foundAny_ = false;  // the current pass yielded a candidate
    OutwardOffsets scanOffsets_;
    std::vector<AnchorPoint> ring_;  // the first ring
    int32_t middle_ = 0, width_ = 0, height_ = 0;
    double spread_ = 0;  // ymax - ymin of the ring
    AlongLineGenerator span_;
    bool spanActive_ = false;
};

// The horizontal polygon generator on the polygon turned so that its main direction is
// horizontal; the boxes are turned back, and flipped where they would read upside down.
class RotatedPolygonGenerator final : public CandidateGenerator {
public:
    RotatedPolygonGenerator(bool allowOutside, double step = 10) : inner_(allowOutside, step) {}
    void Begin(const std::u16string& text, std::shared_ptr<const LabelAnchor> anchor,
               const TextMeasure* measure) override;
    bool Next(LabelCandidate& candidate) override;

    struct Direction {
        double cosine = 1;
        double sine = 0;
        double degrees = 0;  // of (cosine, sine) in device coordinates, y downward
    };
    // The principal axis of the ring's points, its sign following the edges that run along it;
    // false when the ring has no clear direction.
    static bool MainDirection(const AnchorRing& ring, Direction* direction);

private:
    HorizontalPolygonGenerator inner_;
    Direction direction_;
    bool turned_ = false;
};

}  // namespace Mirelon::Mapping
