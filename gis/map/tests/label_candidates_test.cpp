// Candidate generators and the curved layout, over a fixed text measure: every unit is 12 pixels
// wide and 14 high (so the letter A gives gaps of 12 / 3 = 4 and 12 / 6 = 2 around points).
#include "gis/draw/arabic_shaping.h"
#include "gis/map/curved_labels.h"
#include "gis/map/label_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Mirelon::Mapping {
namespace {

class FixedMeasure final : public TextMeasure {
public:
    void MeasureText(const char16_t*, int32_t length, int32_t* width,
                     int32_t* height) const override
    {
        *width = 12 * length;
        *height = 14;
    }
};

const FixedMeasure kMeasure;

std::vector<LabelCandidate> All(CandidateGenerator& g, const std::u16string& text,
                                std::shared_ptr<const LabelAnchor> anchor, size_t limit = 1000)
{
    g.Begin(text, std::move(anchor), &kMeasure);
    std::vector<LabelCandidate> out;
    LabelCandidate c;
    while (out.size() < limit && g.Next(c))
        out.push_back(c);
    return out;
}

std::shared_ptr<LabelAnchor> LineOf(std::vector<AnchorPoint> points)
{
    return std::make_shared<LineAnchor>(std::move(points));
}

std::shared_ptr<LabelAnchor> PolygonOf(AnchorRing ring)
{
    return std::make_shared<PolygonAnchor>(std::vector<AnchorRing>{std::move(ring)});
}

TEST(PointPositions, RanksOrderThePositions)
{
    struct Case {
        const char* name;
        PointRanks ranks;
        std::vector<int32_t> order;
    } cases[] = {
        {"Default", kDefaultPointRanks, {2, 3, 4, 0, 1, 5, 6, 7, 8}},
        {"OnlyAboveRight", {0, 0, 1, 0, 0, 0, 0, 0, 0}, {2}},
        {"EqualRanksKeepIndexOrder", {2, 1, 2, 1, 0, 0, 0, 0, 5}, {1, 3, 0, 2, 8}},
        {"NoneUsed", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointPositionGenerator g(c.ranks);
        EXPECT_EQ(g.Order(), c.order);
        EXPECT_EQ(All(g, u"abcde", std::make_shared<PointAnchor>(AnchorPoint{100, 100})).size(),
                  c.order.size());
    }
}

TEST(PointPositions, CornersAroundThePoint)
{
    // Text 60 x 14 at (100, 100); dx = 4, dy = 2.
    const AnchorPoint expected[9] = {
        {36, 98},    // above left: x - dx - W, y - dy
        {70, 98},    // above: x - W / 2
        {104, 98},   // above right: x + dx
        {104, 107},  // right: y + H / 2
        {104, 116},  // below right: y + dy + H
        {70, 116},   // below
        {36, 116},   // below left
        {36, 107},   // left
        {70, 107},   // centred on the point
    };
    PointPositionGenerator g({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto all = All(g, u"abcde", std::make_shared<PointAnchor>(AnchorPoint{100, 100}));
    ASSERT_EQ(all.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(all[size_t(i)].boxes.size(), 1u);
        const TextBox& b = all[size_t(i)].boxes[0];
        EXPECT_EQ((AnchorPoint{b.x, b.y}), expected[i]);
        EXPECT_EQ(b.width, 60);
        EXPECT_EQ(b.height, 14);
        EXPECT_EQ(b.angle, 0);
        EXPECT_EQ(all[size_t(i)].runs[0].text, u"abcde");
    }
    // A line's point positions stand by its first point.
    PointPositionGenerator first({0, 0, 1, 0, 0, 0, 0, 0, 0});
    const auto onLine = All(first, u"a", LineOf({{10, 20}, {90, 20}}));
    ASSERT_EQ(onLine.size(), 1u);
    EXPECT_EQ((AnchorPoint{onLine[0].boxes[0].x, onLine[0].boxes[0].y}), (AnchorPoint{14, 18}));
}

TEST(AlongLine, StepsOutwardFromTheMiddle)
{
    // Length 30, step 10: centres at 15, 5, 25; then 2 x 20 > 30 ends it. Text "a" is 12 x 14:
    // box x = centre - 6, y = 40 + 7.
    AlongLineGenerator g(10);
    const auto all = All(g, u"a", LineOf({{0, 40}, {30, 40}}));
    std::vector<int32_t> xs;
    for (const auto& c : all) {
        xs.push_back(c.boxes[0].x);
        EXPECT_EQ(c.boxes[0].y, 47);
        EXPECT_EQ(c.boxes[0].angle, 0);
    }
    EXPECT_EQ(xs, (std::vector<int32_t>{9, -1, 19}));
    // Along a bent line the length is measured along the segments: the middle of
    // (0, 0)-(40, 0)-(40, 40) is the corner.
    const auto bent = All(g, u"a", LineOf({{0, 0}, {40, 0}, {40, 40}}), 1);
    ASSERT_EQ(bent.size(), 1u);
    EXPECT_EQ(bent[0].boxes[0].x, 34);
    EXPECT_EQ(bent[0].boxes[0].y, 7);
}

TEST(LineStart, OneLabelByTheFirstPoint)
{
    LineStartGenerator g;
    const auto all = All(g, u"ab", LineOf({{50, 60}, {90, 60}}));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ((AnchorPoint{all[0].boxes[0].x, all[0].boxes[0].y}), (AnchorPoint{54, 56}));
}

// A U open at the top: arms x 0-30 and 70-100, bottom below y = 70.
const AnchorRing kU{{0, 0},   {30, 0},  {30, 70}, {70, 70},
                    {70, 0},  {100, 0}, {100, 100}, {0, 100}, {0, 0}};

TEST(HorizontalPolygon, TakesTheWidestGapEvenBetweenTheArms)
{
    // The middle scan line y = 50 crosses at 0, 30, 70, 100: the widest gap, 30-70, lies between
    // the arms, outside the polygon. Text "ab" (24 wide) on the span 42-58: centred at 50.
    HorizontalPolygonGenerator g(false, 10);
    const auto all = All(g, u"ab", PolygonOf(kU), 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].boxes[0].x, 38);
    EXPECT_EQ(all[0].boxes[0].y, 57);
}

TEST(HorizontalPolygon, ScanLinesAlternateDownAndUp)
{
    // A square 0-100: scan lines at 50, 60, 40, 70, 30, ...; the first candidate of each is
    // centred on the span's middle, x = 50 - 6.
    HorizontalPolygonGenerator g(false, 10);
    const AnchorRing square{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}};
    const auto all = All(g, u"a", PolygonOf(square));
    std::vector<int32_t> firstRows;
    for (const auto& c : all)
        if (c.boxes[0].x == 44)
            firstRows.push_back(c.boxes[0].y - 7);
    ASSERT_GE(firstRows.size(), 5u);
    EXPECT_EQ(std::vector<int32_t>(firstRows.begin(), firstRows.begin() + 5),
              (std::vector<int32_t>{50, 60, 40, 70, 30}));
    // Inside: the available height is 100 - 14 / 2 = 93, so offsets up to 40 (2 x 50 > 93).
    EXPECT_EQ(firstRows.size(), 9u);
}

TEST(HorizontalPolygon, NarrowPolygonNeedsLabelsOutside)
{
    // 20 pixels wide, the label 60: nothing inside.
    const AnchorRing narrow{{40, 0}, {60, 0}, {60, 100}, {40, 100}, {40, 0}};
    HorizontalPolygonGenerator inside(false, 10);
    EXPECT_TRUE(All(inside, u"abcde", PolygonOf(narrow)).empty());
    // Allowed outside, the search runs again with labels wider than the polygon.
    HorizontalPolygonGenerator outside(true, 10);
    const auto all = All(outside, u"abcde", PolygonOf(narrow), 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].boxes[0].x, 20);  // centred on x = 50
}

// A rectangle 200 x 40 centred on (200, 150), its long axis along (cos 30, sin 30) on the device.
// With `split` its upper long edge is cut in two, so that the edges along the axis vote for the
// opposite sense.
AnchorRing TurnedRectangle(bool split)
{
    const double c = std::cos(30 * M_PI / 180), s = std::sin(30 * M_PI / 180);
    auto at = [&](double u, double v) {
        return AnchorPoint{int32_t(std::lround(200 + u * c - v * s)),
                           int32_t(std::lround(150 + u * s + v * c))};
    };
    AnchorRing ring{at(-100, 20), at(100, 20), at(100, -20)};
    if (split)
        ring.push_back(at(0, -20));
    ring.push_back(at(-100, -20));
    ring.push_back(ring.front());
    return ring;
}

TEST(RotatedPolygon, FollowsTheMainDirectionAndNeverReadsUpsideDown)
{
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "opposite sense" : "along the axis");
        RotatedPolygonGenerator::Direction d;
        ASSERT_TRUE(RotatedPolygonGenerator::MainDirection(TurnedRectangle(split), &d));
        EXPECT_NEAR(std::fabs(d.degrees), split ? 150 : 30, 0.5);
        RotatedPolygonGenerator g(false, 10);
        const auto all = All(g, u"abcd", PolygonOf(TurnedRectangle(split)), 1);
        ASSERT_EQ(all.size(), 1u);
        const TextBox& b = all[0].boxes[0];
        // Counter-clockwise on the device: the baseline runs down to the right.
        EXPECT_EQ(b.angle, -30);
        // The first candidate sits in the middle of the rectangle.
        const Placement p = CentreAndSize(all[0]);
        EXPECT_NEAR(p.centreX, 200, 3);
        EXPECT_NEAR(p.centreY, 150, 3);
    }
    // A square has no main direction; a wide box has the x axis: both stay horizontal.
    RotatedPolygonGenerator::Direction d;
    EXPECT_FALSE(RotatedPolygonGenerator::MainDirection(
        {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}, &d));
    RotatedPolygonGenerator wide(false, 10);
    const auto flat = All(wide, u"a", PolygonOf({{0, 0}, {200, 0}, {200, 1}, {0, 1}, {0, 0}}), 1);
    ASSERT_EQ(flat.size(), 0u);  // 1 pixel high: no room inside
}

// ----- curved layout -----

std::vector<int32_t> Angles(const LabelCandidate& c)
{
    std::vector<int32_t> out;
    for (const TextBox& b : c.boxes)
        out.push_back(b.angle);
    return out;
}

TEST(CurvedLayout, StraightLineSpacesCharactersTenPercentWider)
{
    LabelCandidate c;
    ASSERT_TRUE(LayOutCurved(c, u"abcd", {{0, 50}, {200, 50}}, kMeasure, 20));
    ASSERT_EQ(c.boxes.size(), 4u);
    ASSERT_EQ(c.runs.size(), 4u);
    // Advances of 12: feet 13.2 apart from x = 20.
    const int32_t xs[4] = {20, 33, 46, 59};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.boxes[i].x, xs[i]);
        EXPECT_EQ(c.boxes[i].y, 50);
        EXPECT_EQ(c.boxes[i].width, 13);
        EXPECT_EQ(c.boxes[i].height, 14);
        EXPECT_EQ(c.boxes[i].angle, 0);
        EXPECT_EQ(c.runs[i].text, std::u16string(1, u"abcd"[i]));
    }
}

// Each unit 10 pixels wide per step past 'a' ('a' 10, 'b' 20, 'c' 30).
class UnitMeasure final : public TextMeasure {
public:
    void MeasureText(const char16_t* text, int32_t length, int32_t* width,
                     int32_t* height) const override
    {
        *width = 0;
        for (int32_t i = 0; i < length; ++i)
            *width += 10 * (text[i] - u'a' + 1);
        *height = 14;
    }
};

TEST(CurvedLayout, EachCharacterTakesItsOwnAdvance)
{
    const UnitMeasure measure;
    LabelCandidate c;
    ASSERT_TRUE(LayOutCurved(c, u"cab", {{0, 50}, {200, 50}}, measure, 20));
    ASSERT_EQ(c.boxes.size(), 3u);
    // Advances 30, 10, 20, spaced ten percent wider: feet at 20, 53 and 64.
    const int32_t xs[3] = {20, 53, 64}, widths[3] = {33, 11, 22};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.boxes[i].x, xs[i]) << i;
        EXPECT_EQ(c.boxes[i].width, widths[i]) << i;
    }
}

TEST(CurvedLayout, ArabicTextIsShapedBeforeLayout)
{
    const std::u16string text = u"\u0628\u064a\u062a";
    const std::u16string shaped = Display::ShapeArabicText(text);
    ASSERT_NE(shaped, text);
    LabelCandidate c;
    ASSERT_TRUE(LayOutCurved(c, text, {{0, 50}, {200, 50}}, kMeasure, 20));
    std::u16string laidOut;
    for (const auto& run : c.runs)
        laidOut += run.text;
    EXPECT_EQ(laidOut, shaped);
}

TEST(CurvedLayout, ACharacterBeyondTheFirstPlaneIsOneRun)
{
    // Its two units are measured and drawn together; apart, neither has a glyph.
    LabelCandidate c;
    ASSERT_TRUE(LayOutCurved(c, u"a\U0001D400b\xD800", {{0, 50}, {200, 50}}, kMeasure, 20));
    std::vector<std::u16string> runs;
    for (const auto& run : c.runs)
        runs.push_back(run.text);
    EXPECT_EQ(runs, (std::vector<std::u16string>{u"a", u"\U0001D400", u"b", u"\xD800"}));
    ASSERT_EQ(c.boxes.size(), 4u);
    EXPECT_EQ(c.boxes[1].width, 26);  // 24 measured for the pair, ten percent wider
    EXPECT_EQ(c.boxes[2].x, 20 + 13 + 26);
}

TEST(CurvedLayout, OnlyAHighSurrogateThenALowOneMakeOneRun)
{
    struct Case {
        std::u16string text;
        std::vector<std::u16string> runs;
    };
    const Case cases[] = {
        {u"\xD800\uE000", {u"\xD800", u"\uE000"}},
        {u"\xDBFF\xDFFF", {u"\xDBFF\xDFFF"}},
        {u"\xDC00\xDC00", {u"\xDC00", u"\xDC00"}},
        {u"\xDC00\xD800\xDC00", {u"\xDC00", u"\xD800\xDC00"}},
        {u"\xD800\xD800\xDBFF", {u"\xD800", u"\xD800", u"\xDBFF"}},
    };
    for (const Case& c : cases) {
        LabelCandidate candidate;
        ASSERT_TRUE(LayOutCurved(candidate, c.text, {{0, 50}, {400, 50}}, kMeasure, 20));
        std::vector<std::u16string> runs;
        for (const auto& run : candidate.runs)
            runs.push_back(run.text);
        EXPECT_EQ(runs, c.runs) << c.text.size();
    }
}

// A line running right from (0, 100) for 60 pixels, then bending by `bend` degrees (positive:
// towards the text's tops, up the screen) for 200 more.
std::vector<AnchorPoint> Bent(double bend)
{
    const double a = bend * M_PI / 180;
    return {{0, 100}, {60, 100},
            {int32_t(std::lround(60 + 200 * std::cos(a))), int32_t(std::lround(100 - 200 * std::sin(a)))}};
}

TEST(CurvedLayout, BendsTowardsTheTopsAreLimited)
{
    for (const double bend : {30.0, -30.0}) {
        SCOPED_TRACE(bend);
        LabelCandidate c;
        ASSERT_TRUE(LayOutCurved(c, u"abcdefghij", Bent(bend), kMeasure, 0));
        ASSERT_EQ(c.boxes.size(), 10u);
        const auto angles = Angles(c);
        EXPECT_EQ(angles.front(), 0);
        EXPECT_NEAR(angles.back(), bend, 1);
        // No character turns more than 20 degrees towards the tops of the one before it.
        for (size_t i = 1; i < angles.size(); ++i)
            EXPECT_LE(angles[i] - angles[i - 1], 20) << i;
    }
    // A hairpin towards the tops cannot be passed within five tries.
    LabelCandidate c;
    EXPECT_FALSE(LayOutCurved(c, u"abcdefghij", {{0, 100}, {60, 100}, {0, 90}}, kMeasure, 0));
    EXPECT_TRUE(c.boxes.empty());
}

TEST(CurvedLayout, RightToLeftLineReadsLeftToRight)
{
    LabelCandidate c;
    ASSERT_TRUE(LayOutCurved(c, u"abcd", {{200, 50}, {0, 50}}, kMeasure, 20));
    ASSERT_EQ(c.boxes.size(), 4u);
    // Laid out again from the far end of the covered stretch (x = 180 - 4 x 13.2) rightwards.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.boxes[i].angle, 0);
        EXPECT_EQ(c.runs[i].text, std::u16string(1, u"abcd"[i]));
        if (i > 0) {
            EXPECT_GT(c.boxes[i].x, c.boxes[i - 1].x);
        }
    }
    EXPECT_NEAR(c.boxes[0].x, 127, 1);
}

TEST(CurvedLayout, FailsBeyondTheLine)
{
    LabelCandidate c;
    EXPECT_FALSE(LayOutCurved(c, u"ab", {{0, 50}, {200, 50}}, kMeasure, 250));
    EXPECT_FALSE(LayOutCurved(c, u"ab", {{0, 50}, {200, 50}}, kMeasure, 190));  // no room left
    EXPECT_FALSE(LayOutCurved(c, u"ab", {{0, 50}}, kMeasure, 0));
    EXPECT_TRUE(c.boxes.empty());
}

TEST(CurvedGenerator, StartsFromTheMiddleAndStopsAtTheEnds)
{
    // Text "abcd" (48 wide) on a 100 long line: starts at 50 - 24 = 26, then 16, 36, 6, 46
    // (|offset| + 24 <= 50 keeps offsets up to 20... 26 - 20 = 6 and 26 + 20 = 46).
    CurvedLineGenerator g(10);
    const auto all = All(g, u"abcd", LineOf({{0, 50}, {100, 50}}));
    std::vector<int32_t> starts;
    for (const auto& c : all)
        starts.push_back(c.boxes[0].x);
    EXPECT_EQ(starts, (std::vector<int32_t>{26, 16, 36, 6, 46}));
}

TEST(CurvedGenerator, BoundsTheLayoutsOfALineOfManyPoints)
{
    // 1001 points a pixel apart: about 100 start positions, each layout copying the whole line.
    // With a budget of 20020 points the label gets the 20 positions nearest the middle.
    std::vector<AnchorPoint> many;
    for (int32_t x = 0; x <= 1000; ++x)
        many.push_back({x, 50});
    CurvedLineGenerator g(10, 20020);
    const auto all = All(g, u"abcd", LineOf(many));
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0].boxes[0].x, 500 - 24);
    EXPECT_EQ(all[19].boxes[0].x, 500 - 24 - 100);
}

// Counts its calls and gives up (throws) beyond a limit, so that a layout that steps through a
// long text over and over fails quickly instead of running for minutes. Units below 0x20 have no
// advance.
class CountingMeasure final : public TextMeasure {
public:
    explicit CountingMeasure(int64_t limit) : limit_(limit) {}
    void MeasureText(const char16_t* text, int32_t length, int32_t* width,
                     int32_t* height) const override
    {
        if (++calls > limit_)
            throw std::runtime_error("measured too often");
        int32_t w = 0;
        for (int32_t i = 0; i < length; ++i)
            w += text[i] < 0x20 ? 0 : 12;
        *width = w;
        *height = 14;
    }
    mutable int64_t calls = 0;

private:
    int64_t limit_;
};

TEST(CurvedGenerator, PlacesOrdinaryLabelsAsSingleLayoutsDo)
{
    // The generator shapes and measures once for all its layouts; each candidate must be what
    // a layout of its own from the same start gives.
    const std::vector<AnchorPoint> wavy = {{0, 100}, {80, 90}, {160, 120}, {240, 80},
                                           {320, 100}, {400, 95}, {480, 130}, {560, 100}};
    const struct {
        std::u16string text;
        std::vector<AnchorPoint> line;
    } cases[] = {
        {u"Main Street", wavy},
        {u"\u0628\u064a\u062a", wavy},  // shaped and reordered before layout
        {u"River\u0001Road", wavy},       // a unit without advance gets no box
        {u"abcd", {{400, 50}, {0, 50}}},  // laid out again from the other end
    };
    for (const auto& c : cases) {
        CurvedLineGenerator g(10);
        const auto all = All(g, c.text, LineOf(c.line));
        ASSERT_FALSE(all.empty());
        // The starts the generator tries, in its order: the offsets from the middle.
        LineWalk walk(c.line);
        int32_t w = 0, h = 0;
        kMeasure.MeasureText(c.text.data(), int32_t(c.text.size()), &w, &h);
        OutwardOffsets offsets(10);
        size_t matched = 0;
        for (int tries = 0; tries < 1000 && matched < all.size(); ++tries) {
            const double offset = offsets.Next();
            LabelCandidate single;
            if (!LayOutCurved(single, c.text, c.line, kMeasure,
                              walk.Length() / 2 + offset - w / 2.0))
                continue;
            const LabelCandidate& got = all[matched++];
            ASSERT_EQ(got.boxes.size(), single.boxes.size());
            for (size_t i = 0; i < got.boxes.size(); ++i) {
                EXPECT_EQ(got.boxes[i].x, single.boxes[i].x);
                EXPECT_EQ(got.boxes[i].y, single.boxes[i].y);
                EXPECT_EQ(got.boxes[i].width, single.boxes[i].width);
                EXPECT_EQ(got.boxes[i].height, single.boxes[i].height);
                EXPECT_EQ(got.boxes[i].angle, single.boxes[i].angle);
                EXPECT_EQ(got.runs[i].text, single.runs[i].text);
            }
        }
        EXPECT_EQ(matched, all.size());
    }
}

TEST(CurvedGenerator, BoundsTheWorkOfALongText)
{
    // About a megabyte of text, mostly units without advance, on a line of 3000 points: every
    // layout would step through the whole text. The label's layouts together take at most the
    // budget's units, each measured once.
    std::vector<AnchorPoint> line;
    for (int32_t i = 0; i < 3000; ++i)
        line.push_back({i * 4, 100 + (i % 2)});
    std::u16string text(500000, u'\u0001');
    text.replace(0, 3, u"abc");
    const int64_t budget = 200000;
    const CountingMeasure measure(2 * budget);
    CurvedLineGenerator g(10, budget);
    g.Begin(text, LineOf(line), &measure);
    LabelCandidate c;
    int candidates = 0;
    EXPECT_NO_THROW(while (g.Next(c)) ++candidates);
    EXPECT_EQ(candidates, 0);
    // One measure of the whole text in Begin, then each unit stepped over at most once.
    EXPECT_LE(measure.calls, budget + 1);
}

}  // namespace
}  // namespace Mirelon::Mapping
