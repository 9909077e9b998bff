/*
 * Runs one table through both trims, each of which edits its string in place and strips units
 * found in the set from a single end.
 */
#include "db/runtime/text_trim.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTrim, RemovesUnitsOfTheSetFromOneEnd)
{
    struct case_t {
        const char16_t* text;
        const char16_t* set;
        const char16_t* left;
        const char16_t* right;
    };
    const case_t cases[] = {
        {u"xxabcxx", u"x", u"abcxx", u"xxabc"},
        {u"xabcx", u"x", u"abcx", u"xabc"},  // one unit at each end
        {u"-+a+-", u"+-", u"a+-", u"-+a"},
        {u"xxxx", u"x", u"", u""},
        {u"abc", u"", u"abc", u"abc"},
        {u"", u"x", u"", u""},
        {u"abc", nullptr, u"abc", u"abc"},
    };
    for (const case_t& c : cases) {
        // Each side gets a fresh string, since the first trim would otherwise change the second's
        // input. A failure prints the first unit as a number, such as 120 for "x".
        ravel::str_t left(c.text);
        kvd::trim_left_chars(left, c.set);
        EXPECT_TRUE(left.equals(c.left)) << static_cast<int>(c.text[0]);
        ravel::str_t right(c.text);
        kvd::trim_right_chars(right, c.set);
        EXPECT_TRUE(right.equals(c.right)) << static_cast<int>(c.text[0]);
    }
}

}  // namespace
