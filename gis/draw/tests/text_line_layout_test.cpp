#include "gis/draw/text_line_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Mirelon::Display {
namespace {

// Every unit 10 wide and 12 high, except ' ' (4 wide) and the mark U+064E (no advance).
void Measure(char16_t unit, float* advance, float* height)
{
    *advance = unit == u' ' ? 4.0f : unit == u'\u064E' ? 0.0f : 10.0f;
    *height = 12;
}

TEST(TextLineLayout, StraightLineSpacesGlyphsByTheirAdvances)
{
    const PointF line[] = {{0, 50}, {200, 50}};
    TextLineLayout layout(u"ab c", line, 2, Measure);
    const float feet[] = {0, 10, 20, 24};
    ASSERT_EQ(layout.Glyphs().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const TextLineLayout::Placed& g = layout.Glyphs()[i];
        EXPECT_NEAR(g.x, feet[i], 1e-4) << i;
        EXPECT_NEAR(g.y, 50, 1e-4) << i;
        EXPECT_NEAR(g.angle, 0, 1e-9) << i;
        EXPECT_EQ(g.character, u"ab c"[i]);
    }
    TextLineLayout::Placed g;
    int n = 0;
    while (layout.NextGlyph(&g))
        ++n;
    EXPECT_EQ(n, 4);
}

TEST(TextLineLayout, SharpBendPushesTheNextGlyphOn)
{
    // Right 30, then sharply back up-left: a V lying on its side.
    const PointF line[] = {{0, 100}, {30, 100}, {5, 80}};
    TextLineLayout layout(u"abcd", line, 3, Measure);
    const auto& glyphs = layout.Glyphs();
    ASSERT_GE(glyphs.size(), 4u);
    EXPECT_NEAR(glyphs[2].x, 20, 1e-4);  // the third still on the first leg
    EXPECT_NEAR(glyphs[2].angle, 0, 1e-6);
    // The fourth turns onto the second leg; its chord was lengthened by tenths of its advance
    // until its leading edge no longer crossed the third glyph's trailing edge.
    EXPECT_GT(std::fabs(glyphs[3].angle), 90);
    EXPECT_GT(glyphs[3].advance, 10.0f);
    EXPECT_NEAR(std::fmod(glyphs[3].advance - 10.0f + 1e-4f, 1.0f), 0, 1e-3);
}

TEST(TextLineLayout, EndsWithTheLineAndKeepsMarksOnTheirBase)
{
    const PointF shortLine[] = {{0, 0}, {25, 0}};
    TextLineLayout cut(u"abcdef", shortLine, 2, Measure);
    EXPECT_EQ(cut.Glyphs().size(), 2u);  // a third glyph would end past the line

    const PointF line[] = {{0, 0}, {0, 100}};
    TextLineLayout marked(u"a\u064Eb", line, 2, Measure);
    ASSERT_EQ(marked.Glyphs().size(), 3u);
    const auto& g = marked.Glyphs();
    EXPECT_EQ(g[1].x, g[0].x);
    EXPECT_EQ(g[1].y, g[0].y);
    EXPECT_EQ(g[1].angle, g[0].angle);
    EXPECT_NEAR(g[0].angle, 90, 1e-9);  // straight down the screen
    EXPECT_NEAR(g[2].y, 10, 1e-4);

    TextLineLayout none(u"ab", line, 1, Measure);
    EXPECT_TRUE(none.Glyphs().empty());
}

TEST(TextLineLayout, ACharacterBeyondTheFirstPlaneIsOneGlyph)
{
    // Its two units are measured and drawn together; apart, neither has a glyph.
    const PointF line[] = {{0, 50}, {200, 50}};
    std::vector<char32_t> measured;
    TextLineLayout layout(u"a\U0001D400b\xD800", line, 2, [&](char32_t c, float* advance, float* height) {
        measured.push_back(c);
        Measure(char16_t(c), advance, height);
    });
    // Characters are measured as their glyphs are laid out.
    EXPECT_TRUE(measured.empty());
    ASSERT_EQ(layout.Glyphs().size(), 4u);
    EXPECT_EQ(measured, (std::vector<char32_t>{u'a', 0x1D400, u'b', 0xD800}));
    EXPECT_EQ(layout.Glyphs()[1].character, char32_t(0x1D400));
    EXPECT_NEAR(layout.Glyphs()[2].x, 20, 1e-4);
    EXPECT_EQ(layout.Glyphs()[3].character, char32_t(0xD800));  // unpaired: a unit of its own
}

TEST(TextLineLayout, OnlyAHighSurrogateThenALowOneMakeAPair)
{
    const PointF line[] = {{0, 50}, {400, 50}};
    struct Case {
        std::u16string text;
        std::vector<char32_t> characters;
    };
    const Case cases[] = {
        {u"\xD800\uE000", {0xD800, 0xE000}},
        {u"\xDBFF\xDFFF", {0x10FFFF}},
        {u"\xDC00\xDC00", {0xDC00, 0xDC00}},
        {u"\xDC00\xD800\xDC00", {0xDC00, 0x10000}},
        {u"\xD800\xD800\xDBFF", {0xD800, 0xD800, 0xDBFF}},
    };
    for (const Case& c : cases) {
        std::vector<char32_t> measured;
        TextLineLayout layout(c.text, line, 2, [&](char32_t ch, float* advance, float* height) {
            measured.push_back(ch);
            Measure(char16_t(ch), advance, height);
        });
        layout.Glyphs();  // characters are measured as they are laid out
        EXPECT_EQ(measured, c.characters) << c.text.size();
    }
}

TEST(TextLineLayout, LastSegmentIsExtendedAlongItsMainAxis)
{
    struct Case {
        PointF last;  // the segment runs from (0, 0)
        PointF expected;
    };
    const Case cases[] = {
        {{10, 2}, {30, 6}},     // mostly across: x step 30, y step along the slope
        {{3, -6}, {15, -30}},   // mostly up: y step -30, x step -30 / -2
        {{0, 5}, {0, 30}},      // vertical
        {{-4, 0}, {-30, 0}},    // horizontal, leftward
        {{100, 0}, {100, 0}},   // long enough already
    };
    for (const Case& c : cases) {
        std::vector<PointF> points = {{0, 0}, c.last};
        ExtendLastSegment(points, 30);
        EXPECT_FLOAT_EQ(points[1].x, c.expected.x) << c.last.x << "," << c.last.y;
        EXPECT_FLOAT_EQ(points[1].y, c.expected.y) << c.last.x << "," << c.last.y;
    }
}

}  // namespace
}  // namespace Mirelon::Display
