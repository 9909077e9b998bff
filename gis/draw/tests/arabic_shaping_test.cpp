#include "gis/draw/arabic_shaping.h"

#include <gtest/gtest.h>

namespace Mirelon::Display {
namespace {

struct ShapeCase {
    const char* name;
    std::u16string input;
    std::u16string expected;
};

TEST(ArabicShaping, ShapesAndOrdersForLeftToRightDrawing)
{
    const ShapeCase cases[] = {
        {"empty", u"", u""},
        {"latin unchanged", u"Main Street 12", u"Main Street 12"},
        {"chinese unchanged", u"\u5317\u4eac (12)", u"\u5317\u4eac (12)"},
        // Hebrew is right-to-left too, though it has no forms to take.
        {"hebrew", u"ab \u05D0\u05D1 cd", u"ab \u05D1\u05D0 cd"},
        // Seen initial, lam-alef final ligature, meem isolated (alef does not join forward),
        // then the run reversed.
        {"seen lam alef meem", u"\u0633\u0644\u0627\u0645", u"\uFEE1\uFEFC\uFEB3"},
        {"lone beh", u"\u0628", u"\uFE8F"},
        // Beh beh beh: initial, medial, final; reversed.
        {"three behs", u"\u0628\u0628\u0628", u"\uFE90\uFE92\uFE91"},
        // A mark between two behs does not break the joining; in visual order it follows its
        // own base, so that a zero-advance mark drawn after it lands on it.
        {"transparent mark", u"\u0628\u064E\u0628", u"\uFE90\uFE91\u064E"},
        // Lam-alef alone: the isolated ligature.
        {"isolated lam alef", u"\u0644\u0627", u"\uFEFB"},
        // An Arabic word inside Latin words is reversed on its own.
        {"word in a sentence", u"to \u0628\u0628 now", u"to \uFE90\uFE91 now"},
        // Digits keep their order inside right-to-left text.
        {"number in arabic", u"\u0628 12 \u0628", u"\uFE8F 12 \uFE8F"},
        // Brackets of right-to-left text are mirrored when reversed.
        {"brackets", u"\u0628(\u0628)", u"(\uFE8F)\uFE8F"},
        // Lines are ordered each on their own; the separator stays in place.
        {"two lines", u"\u0628\u0628\nab", u"\uFE90\uFE91\nab"},
        {"two arabic lines", u"\u0627\u0628\n\u0628\u0627",
         u"\uFE8F\uFE8D\n\uFE8E\uFE91"},
    };
    for (const ShapeCase& c : cases)
        EXPECT_EQ(ShapeArabicText(c.input), c.expected) << c.name;
}

TEST(ArabicShaping, LetterShapingKeepsLogicalOrder)
{
    EXPECT_EQ(ShapeArabicLetters(u"\u0633\u0644\u0627\u0645"), u"\uFEB3\uFEFC\uFEE1");
    // Tatweel stays itself and lets the letter before it take a joining form.
    EXPECT_EQ(ShapeArabicLetters(u"\u0628\u0640"), u"\uFE91\u0640");
}

}  // namespace
}  // namespace Mirelon::Display
