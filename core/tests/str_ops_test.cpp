/*
 * Exercises the UTF-16 string type ravel::str_t: comparison, search, substrings, in-place edits,
 * concatenation, splitting, printf-style formatting and UTF-8 conversion. The tests share no
 * mutable state; some loop over a table of cases, others run a sequence on one string, where an
 * expectation depends on the edits before it. Two concerns recur: a copy may share its buffer, so
 * an edit must not show through it, and an argument may point into the string or list being
 * overwritten. After several edits shareable() is checked too, since it decides whether a later
 * copy may borrow the buffer.
 */
#include "core/str.h"

#include "str_printer.h"
#include "decimal_comma_locale.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ravel::str_t;

// Turns the list into standard strings so that one EXPECT_EQ can check the number, order and text
// of the pieces. It reads through c_str(), so a piece holding a zero unit would be cut short
// there.
std::vector<std::u16string> pieces(const ravel::str_vector_t& list) {
    std::vector<std::u16string> out;
    for (const str_t& piece : list)
        out.emplace_back(piece.c_str());
    return out;
}

TEST(StrCompare, OrdersByUnitsOrByUpperCasedUnits) {
    struct compare_case {
        const char16_t* left;
        const char16_t* right;
        bool case_sensitive;
        // Case-sensitive rows expect -1, 0 or 1. Case-insensitive rows expect a difference of
        // units: 'C' - 'D' after upper-casing, but where one text has ended the other's unit
        // counts as it stands, so "ab" against "abc" gives 0 - 'c' and not 0 - 'C'.
        int expected;
    };
    const compare_case cases[] = {
        {u"abc", u"abd", true, -1},
        {u"abd", u"abc", true, 1},
        {u"abc", u"abc", true, 0},
        {u"abc", u"ABD", false, u'C' - u'D'},
        {u"ab", u"abc", false, 0 - u'c'},
        {u"abc", u"AB", false, u'c'},
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", false, 0},
        {u"", u"a", true, -1},
        {u"a", u"", true, 1},
        {u"", u"", false, 0},
    };
    for (const auto& c : cases) {
        const str_t left(c.left);
        EXPECT_EQ(left.compare(c.right, c.case_sensitive), c.expected)
            << std::string(str_t(c.left).mb_str()) << " vs " << str_t(c.right).mb_str();
        EXPECT_EQ(left.equals(c.right, c.case_sensitive), c.expected == 0);
    }
}

TEST(StrCompare, TreatsNullAndEmptyArgumentsAsEmpty) {
    const str_t empty;
    const str_t text(u"a");
    // A bare nullptr would fit both the wide and the narrow pointer overload, so the cast names
    // the one under test.
    EXPECT_EQ(empty.compare(static_cast<const char16_t*>(nullptr)), 0);
    EXPECT_EQ(text.compare(static_cast<const char16_t*>(nullptr)), 1);
    EXPECT_EQ(text.compare(static_cast<const char*>(nullptr)), 1);
    EXPECT_TRUE(empty == static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(empty == u"");
    EXPECT_TRUE(empty == str_t());
    EXPECT_EQ(text.compare(str_t()), 1);
    EXPECT_EQ(empty.compare(text), -1);
}

// The arguments are decoded before comparing: the five bytes C3 A9 74 C3 A9 equal three units. C3
// 89 is the capital form of C3 A9, so the last check needs both decoding and case folding beyond
// ASCII.
TEST(StrCompare, NarrowArgumentsAreUtf8) {
    const str_t text(u"\u00E9t\u00E9");
    EXPECT_TRUE(text == "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(text != "ete");
    EXPECT_EQ(text.compare("\xC3\x89T\xC3\x89", false), 0);
}

TEST(StrCompare, RelationalOperatorsFollowCaseSensitiveOrder) {
    const str_t a(u"abc"), b(u"abd");
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a >= a);
    EXPECT_FALSE(b <= a);
    EXPECT_TRUE(a != b);
}

TEST(StrSearch, FindsFromAStartAndReportsMisses) {
    const str_t text(u"abcabc");
    EXPECT_EQ(text.find(u"bc"), 1);
    // The start index is inclusive, and the result counts from the beginning of the text, not from
    // the start index. From 2 the next "bc" is at 4; from 5 just "c" is left, which is a miss.
    EXPECT_EQ(text.find(u"bc", 2), 4);
    EXPECT_EQ(text.find(u"bc", 5), -1);
    EXPECT_EQ(text.find(u"abc", 6), -1);
    EXPECT_EQ(text.find(u"abc", 7), -1);   // past the end
    EXPECT_EQ(text.find(u"abc", -1), -1);  // before the start
    // An empty search text is a miss, unlike in std::u16string::find, which would report the start
    // position.
    EXPECT_EQ(text.find(u""), -1);
    EXPECT_EQ(text.find(static_cast<const char16_t*>(nullptr)), -1);
    EXPECT_EQ(str_t().find(u"a"), -1);
    EXPECT_EQ(text.find("ca"), 2);
    // This overload returns success as a bool and stores the position in its first argument. The
    // 99 is a marker showing that a miss leaves the variable untouched.
    int at = 99;
    EXPECT_FALSE(text.find(at, u"x", 0));
    EXPECT_EQ(at, 99);
    EXPECT_TRUE(text.find(at, u"ca", 0));
    EXPECT_EQ(at, 2);
    EXPECT_EQ(text.rfind(u'a'), 3);
    EXPECT_EQ(text.rfind('c'), 5);
    EXPECT_EQ(text.rfind(u'x'), -1);
    EXPECT_EQ(text.rfind(u'\0'), -1);  // the terminator is not part of the text
    EXPECT_EQ(str_t(u"\u00FF").rfind('\xFF'), -1);  // not a whole UTF-8 character
}

TEST(StrSubstring, MidLeftRightAndBeforeAny) {
    const str_t text(u"abcdef");
    EXPECT_EQ(text.mid(2, 3), u"cde");
    // A count that runs past the end is cut to what remains, so 10 units from index 4 give "ef". A
    // start equal to the length, or a negative one, gives an empty string, while a negative count
    // means the rest of the text.
    EXPECT_EQ(text.mid(4, 10), u"ef");
    EXPECT_TRUE(text.mid(6, 1).empty());
    EXPECT_TRUE(text.mid(-1, 2).empty());
    EXPECT_EQ(text.mid(1, -5), u"bcdef");
    const str_t whole = text.mid(0, -1);
    EXPECT_EQ(whole.c_str(), text.c_str());  // a shared copy
    EXPECT_EQ(text.left(2), u"ab");
    EXPECT_EQ(text.right(2), u"ef");
    EXPECT_EQ(text.right(10), u"abcdef");
    EXPECT_TRUE(text.right(0).empty());
    const str_t commas(u",");
    // The result ends before the first unit found in the given set. A delimiter at index 0
    // therefore gives an empty string, and a text without one comes back whole.
    EXPECT_EQ(str_t(u"a,b").before_any(commas), u"a");
    EXPECT_TRUE(str_t(u",a").before_any(commas).empty());
    EXPECT_EQ(str_t(u"ab").before_any(commas), u"ab");
}

TEST(StrEdit, TrimRemovesTheFixedWhiteSpaceSet) {
    struct trim_case {
        const char16_t* text;
        const char16_t* trimmed;
        const char16_t* left_trimmed;
    };
    const trim_case cases[] = {
        {u"  a  ", u"a", u"a  "},
        {u"   ", u"", u""},
        {u"\t\r\n a b \v\f", u"a b", u"a b \v\f"},
        {u"\u00A0\u3000x\u2009\u2028", u"x", u"x\u2009\u2028"},
        {u"\u200Bx", u"\u200Bx", u"\u200Bx"},  // a zero-width space is not white space
        {u"x", u"x", u"x"},
    };
    for (const auto& c : cases) {
        // Trimming edits the string in place, so each call gets its own fresh copy of the case
        // text.
        str_t both(c.text), left(c.text);
        EXPECT_EQ(both.trim(), c.trimmed);
        EXPECT_EQ(left.trim_left(), c.left_trimmed);
    }
}

TEST(StrEdit, TrimOfASharedStringLeavesTheOtherCopy) {
    str_t text(u" a ");
    const str_t copy(text);
    // Asking for the narrow text before the edit matters: if trim() kept a narrow form made
    // earlier, the mb_str() check below would still see " a ".
    text.mb_str();
    text.trim();
    EXPECT_EQ(text, u"a");
    EXPECT_STREQ(text.mb_str(), "a");
    EXPECT_EQ(copy, u" a ");
}

TEST(StrEdit, CaseConversionKeepsSharedCopiesApart) {
    str_t text(u"Stra\u00DFe \u00E9t\u00E9");
    const str_t copy(text);
    text.make_upper();
    // The sharp s has no single-unit capital, so it stays as it is and the length does not change.
    EXPECT_EQ(text, u"STRA\u00DFE \u00C9T\u00C9");
    EXPECT_TRUE(text.shareable());
    text.make_lower();
    EXPECT_EQ(text, u"stra\u00DFe \u00E9t\u00E9");
    // The capital S tells the copy from the edited text, which has been through both conversions
    // and now starts with a small s.
    EXPECT_EQ(copy, u"Stra\u00DFe \u00E9t\u00E9");
}

TEST(StrEdit, ReplacesCharacters) {
    str_t text(u"aXbXc");
    const str_t copy(text);
    EXPECT_EQ(text.replace(u'X', u'Z'), 2);
    EXPECT_EQ(text, u"aZbZc");
    // Replacing single units leaves the string unshareable, whereas make_upper() in the test above
    // leaves it shareable.
    EXPECT_FALSE(text.shareable());
    EXPECT_EQ(copy, u"aXbXc");
    // Replacing a unit with itself counts as no replacement, although the text holds two of them.
    EXPECT_EQ(text.replace(u'Z', u'Z'), 0);
    EXPECT_EQ(text.replace(u'\0', u'Z'), 0);
    EXPECT_EQ(text.replace('Z', '-'), 2);
    EXPECT_EQ(text, u"a-b-c");
    EXPECT_EQ(text.replace('\xE9', 'e'), 0);
    EXPECT_EQ(text.replace(u'Q', u'Z'), 0);  // a unit the text does not hold
    EXPECT_EQ(text, u"a-b-c");
}

TEST(StrEdit, ReplacesTexts) {
    struct replace_case {
        const char16_t* text;
        const char16_t* from;
        const char16_t* to;
        int count;
        const char16_t* result;
    };
    // Matches are taken from left to right without overlap: in "XXX" the pair at 0 becomes "Y" and
    // the last X stays, giving "YX". In "aab" the match at 1 gives "aba", whose new "ab" at 0 is
    // left alone. Equal search and replacement texts, or an empty search text, count 0.
    const replace_case cases[] = {
        {u"aXbXc", u"X", u"YY", 2, u"aYYbYYc"},
        {u"aXbXc", u"X", u"Z", 2, u"aZbZc"},
        {u"aXbXc", u"Q", u"Z", 0, u"aXbXc"},
        {u"aXXb", u"XX", u"", 1, u"ab"},
        {u"XXX", u"XX", u"Y", 1, u"YX"},
        {u"XX", u"XX", u"", 1, u""},
        {u"abab", u"ab", u"ab", 0, u"abab"},
        {u"aab", u"ab", u"ba", 1, u"aba"},  // what was put in is not searched again
        {u"abc", u"", u"z", 0, u"abc"},
    };
    for (const auto& c : cases) {
        str_t text(c.text);
        EXPECT_EQ(text.replace(str_t(c.from), str_t(c.to)), c.count) << str_t(c.text).mb_str();
        EXPECT_EQ(text, c.result);
    }
}

TEST(StrEdit, ReplaceRenewsTheNarrowCopy) {
    str_t text(u"abc");
    EXPECT_STREQ(text.mb_str(), "abc");
    EXPECT_EQ(text.replace(str_t(u"b"), str_t(u"x")), 1);
    EXPECT_STREQ(text.mb_str(), "axc");
}

TEST(StrEdit, ReplaceAcceptsItsOwnTextAsArgument) {
    str_t text(u"ab");
    // The search text is the string being rewritten, so it must stay readable until the result is
    // built. The new text contains the old one, yet the count is 1.
    EXPECT_EQ(text.replace(text, str_t(u"[ab]")), 1);
    EXPECT_EQ(text, u"[ab]");
}

TEST(StrConcat, AppendsAndBuildsNewStrings) {
    str_t text(u"ab");
    const str_t copy(text);
    text += u'c';
    text += u"de";
    text += static_cast<const char16_t*>(nullptr);
    text += str_t(u"f");
    text += str_t();
    text += "\xC3\xA9";
    EXPECT_EQ(text, u"abcdef\u00E9");
    EXPECT_EQ(copy, u"ab");
    // The capacity equals the length, six letters and one accented unit, with the terminator not
    // counted. An append that reserved spare room would fail here.
    EXPECT_EQ(text.capacity(), 7u);
    text += "g";  // a narrow text of one byte
    EXPECT_EQ(text, u"abcdef\u00E9g");

    const str_t base(u"x");
    EXPECT_EQ(base + u"y", u"xy");
    EXPECT_EQ(base + static_cast<const char16_t*>(nullptr), u"x");
    EXPECT_EQ(base + str_t(u"z"), u"xz");
    EXPECT_EQ(base + "\xC3\xA9", u"x\u00E9");
    EXPECT_EQ(u'<' + base, u"<x");
    EXPECT_EQ("\xC3\xA9" + base, u"\u00E9x");
    EXPECT_EQ(u"pre-" + base, u"pre-x");
    EXPECT_EQ(base, u"x");
}

TEST(StrConcat, AppendingItsOwnTextIsSafe) {
    str_t text(u"abc");
    text += text;
    EXPECT_EQ(text, u"abcabc");
    // The pointer leads into the string's own buffer, at the "bc" that starts at index 4 of
    // "abcabc". The append must read those units before it gives up the old buffer.
    text += text.c_str() + 4;
    EXPECT_EQ(text, u"abcabcbc");
}

TEST(StrConcat, KeepsAnUnshareableStringUnshareable) {
    str_t text(u"ab");
    // Calling get_buffer() makes the string unshareable, and an append that moves to a new buffer
    // has to carry that state over.
    text.get_buffer();
    text += u'c';
    EXPECT_FALSE(text.shareable());
    EXPECT_EQ(text, u"abc");
}

TEST(StrSplit, SplitsByDelimiterTextOrAnyCharacter) {
    struct split_case {
        const char16_t* text;
        const char16_t* delimiter;
        int flags;
        std::vector<std::u16string> expected;
    };
    // Without split_any_char the delimiter matches as a whole, so ";," cuts "a;,b" once. An empty
    // text gives no pieces, while "," alone gives two empty ones. Trimming comes before dropping:
    // with both flags the blank middle piece of " a , , b " becomes empty and disappears. An empty
    // delimiter gives the whole text as one piece.
    const split_case cases[] = {
        {u"a,b,,c", u",", 0, {u"a", u"b", u"", u"c"}},
        {u"a,b,,c", u",", str_t::split_drop_empty, {u"a", u"b", u"c"}},
        {u"a,b,", u",", 0, {u"a", u"b", u""}},
        {u"a,b,", u",", str_t::split_drop_empty, {u"a", u"b"}},
        {u"", u",", 0, {}},
        {u"a;b,c", u";,", str_t::split_any_char, {u"a", u"b", u"c"}},
        {u"a;,b", u";,", 0, {u"a", u"b"}},
        {u",a", u",", 0, {u"", u"a"}},
        {u",", u",", 0, {u"", u""}},
        {u" a , , b ", u",", str_t::split_trim, {u"a", u"", u"b"}},
        {u" a , , b ", u",", str_t::split_trim | str_t::split_drop_empty, {u"a", u"b"}},
        {u"abc", u"", 0, {u"abc"}},
    };
    for (const auto& c : cases) {
        ravel::str_vector_t out;
        // An element left from before shows that split() replaces the contents of the list and
        // does not append to them.
        out.push_back(str_t(u"stale"));
        str_t(c.text).split(out, str_t(c.delimiter), c.flags);
        EXPECT_EQ(pieces(out), c.expected) << str_t(c.text).mb_str() << " flags " << c.flags;
        // Filling the list must leave it with the default child allocator, which comparing the
        // pieces alone would not reveal.
        EXPECT_EQ(out.get_allocator().child(), ravel::default_child_allocator());
    }
}

TEST(StrSplit, TextAndDelimiterMayBeElementsOfTheOutput) {
    // Unshareable elements, so that the pieces cannot borrow their text from a shared buffer.
    ravel::str_vector_t out;
    out.push_back(str_t(u"a;b;c"));
    out.push_back(str_t(u";"));
    out[0].get_buffer();
    out[1].get_buffer();
    // Both the text and the delimiter live in the list that is being refilled, so split() must not
    // lose them when the old elements go.
    out[0].split(out, out[1]);
    EXPECT_EQ(pieces(out), (std::vector<std::u16string>{u"a", u"b", u"c"}));

    out.push_back(str_t(u"x-y"));
    out.back().get_buffer();
    str_t(u"1-2").split(out, out.back().mid(1, 1));
    EXPECT_EQ(pieces(out), (std::vector<std::u16string>{u"1", u"2"}));
    out.back().get_buffer();
    // The last piece of the split before is "2", which serves as the delimiter here and is itself
    // overwritten by the result.
    str_t(u"p2q").split(out, out.back());
    EXPECT_EQ(pieces(out), (std::vector<std::u16string>{u"p", u"q"}));
}

TEST(StrFormat, FormatsTypedArgumentsIntoAnUnshareableString) {
    str_t text;
    text.format_invariant(u"%5d|%-3s|%.2f", 42, u"ab", 0.5);
    // In format_invariant() the precision is an upper limit: "%.2f" of 0.5 gives "0.5", where
    // format() pads with zeros, as in the "-45.50" of the status bar test. The fields take 5, 3
    // and 3 units and the bars 2, which makes the capacity of 13 checked below.
    EXPECT_EQ(text, u"   42|ab |0.5");
    EXPECT_FALSE(text.shareable());
    EXPECT_EQ(text.capacity(), 13u);
    const str_t copy(text);
    // An unshareable string cannot lend its buffer, so copying it has to produce a different
    // pointer.
    EXPECT_NE(copy.c_str(), text.c_str());
    text.format_invariant(u"none");
    EXPECT_EQ(text, u"none");
    text.format_invariant(u"%s", u"");  // an empty result replaces the text too
    EXPECT_EQ(text, u"");
}

TEST(StrFormat, AcceptsItsOwnTextAndStringArguments) {
    str_t text(u"ab");
    text.format_invariant(u"%s-%s", text, text.c_str());
    EXPECT_EQ(text, u"ab-ab");
    str_t fmt(u"[%d]");
    // The format itself is the text being replaced, so the result must be complete before the old
    // text is let go.
    fmt.format_invariant(fmt.c_str(), 7);
    EXPECT_EQ(fmt, u"[7]");
}

TEST(StrFormat, NarrowFormatTakesUtf8TextArguments) {
    str_t text;
    // The type of the argument decides how "%s" reads it: the same narrow format takes a UTF-8
    // text and a UTF-16 one.
    text.format("%s=%d %s", "\xC3\xA9", 3, u"w");
    EXPECT_EQ(text, u"\u00E9=3 w");
    // Unlike format_invariant(), format() leaves the string shareable, so the copy made below has
    // the same pointer.
    EXPECT_TRUE(text.shareable());
    text.format(u"%x", 255u);
    EXPECT_EQ(text, u"ff");
    const str_t copy(text);
    EXPECT_EQ(copy.c_str(), text.c_str());
}

// The C library's own text for one conversion, as UTF-16.
template <class T>
std::u16string c_printf(const char* fmt, T value) {
    // The first call only measures. The extra byte is for the terminator, which the returned range
    // leaves out again. Each byte is widened to one unit, which is right for ASCII output, and T
    // must be the type the conversion expects.
    std::string buffer(static_cast<std::size_t>(std::snprintf(nullptr, 0, fmt, value)) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), fmt, value);
    return std::u16string(buffer.begin(), buffer.end() - 1);
}

struct printf_case {
    const char* format;
    double real;
};

// No expected texts are stored, because the test asks the C library for them. A new row needs a
// format that takes one double; the "%.*f" row also needs a precision, which the loop supplies.
const printf_case floating_cases[] = {
    {"%.2f", 3.14159}, {"%f", 1.0}, {"%g", 100.0}, {"%e", 1234.5}, {"%E", 1e-7},
    {"%.2lf", 1234.567}, {"%.2lf", -45.5}, {"%10.3f", -2.5}, {"%-10.1e|", 0.125}, {"%+.0f", 2.5},
    {"%.0f", 3.5}, {"%#.0f", 3.0}, {"%g", 1e-5}, {"%g", 123456789.0}, {"%.3g", 0.00012345},
    {"%#g", 1.5}, {"%G", 1e20}, {"%010.2f", -3.25}, {"% f", 0.1}, {"%.15g", 0.1},
    {"%.17g", 0.1}, {"%f", 1e300}, {"%e", 0.0}, {"%f", -0.0}, {"%g", 1.0 / 0.0}, {"%5.1f", -1.0 / 0.0},
    {"%.10e", 2.0 / 3.0}, {"%.*f", 0.0},
};

struct printf_integer_case {
    const char* format;
    long long value;
};

// Values are kept as long long, and rows without "ll" are narrowed to int before use. For "%u",
// 4000000000 becomes -294967296, which the conversion reads as 4000000000 again.
const printf_integer_case integer_cases[] = {
    {"%d", -42}, {"%5d", 42}, {"%-5d|", 42}, {"%05d", -42}, {"%.3d", 7}, {"%05.3d", 7},
    {"%+d", 0}, {"% d", 5}, {"%.0d", 0}, {"%x", 255}, {"%#x", 255}, {"%#o", 0}, {"%#o", 8},
    {"%X", 48879}, {"%#.5X", 48879}, {"%u", 4000000000LL}, {"%lld", -9000000000000000000LL},
    {"%llx", 0x123456789abcLL}, {"%lld", -4611686018427387904LL}, {"%lld", LLONG_MIN},
};

// str_t::format gives what the C library gives for the same conversion, narrow and wide.
TEST(StrFormat, FormatsNumbersAsTheCLibraryDoes) {
    for (const printf_case& c : floating_cases) {
        SCOPED_TRACE(c.format);
        str_t narrow, wide;
        // A star takes its precision from an extra int argument, which c_printf() cannot pass.
        // This row is compared here with precision 4 and skips the wide check.
        if (std::string(c.format).find('*') != std::string::npos) {
            narrow.format(c.format, 4, c.real);
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, c.format, 4, c.real);
            EXPECT_EQ(narrow, str_t(buffer));
            continue;
        }
        narrow.format(c.format, c.real);
        EXPECT_EQ(std::u16string(narrow.c_str()), c_printf(c.format, c.real));
        const str_t wide_format(c.format);
        wide.format(wide_format.c_str(), c.real);
        // The narrow result has just been matched with the C library, so equality with it covers
        // the wide format too.
        EXPECT_EQ(narrow, wide);
    }
    for (const printf_integer_case& c : integer_cases) {
        SCOPED_TRACE(c.format);
        str_t text;
        // The length modifier picks the argument type, since snprintf needs an argument of exactly
        // the width that the format names.
        const bool is_long = std::string(c.format).find("ll") != std::string::npos;
        if (is_long) {
            text.format(c.format, c.value);
            EXPECT_EQ(std::u16string(text.c_str()), c_printf(c.format, c.value));
        } else {
            text.format(c.format, static_cast<int>(c.value));
            EXPECT_EQ(std::u16string(text.c_str()), c_printf(c.format, static_cast<int>(c.value)));
        }
    }
}

TEST(StrFormat, WritesTheCoordinateLineOfTheStatusBar) {
    str_t text;
    text.format("%.2lf   %.2lf %s", 1234.567, -45.5, "m");
    EXPECT_EQ(text, u"1234.57   -45.50 m");
    text.format(u"%hd|%hu", 70000, -1);
    // The "h" modifier cuts the value to 16 bits: 70000 - 65536 is 4464, and -1 read as unsigned
    // is 65535.
    EXPECT_EQ(text, u"4464|65535");
}

TEST(StrFormat, PrintfRulesKeepTheDecimalPoint) {
    const ravel::test::decimal_comma_locale_t comma;
    // Under a locale with a decimal point the check would pass without proving anything, so the
    // test is skipped instead.
    if (!comma.active())
        GTEST_SKIP() << "no locale with a decimal comma can be had";
    str_t text;
    text.format("%.2f|%e|%g", 3.14159, 1234.5, 0.5);
    EXPECT_EQ(text, u"3.14|1.234500e+03|0.5");
}

TEST(StrUtf8, ExportsThroughTheByteCodec) {
    const str_t text(u"abc\u20AC");
    EXPECT_EQ(text.utf8_length(), 6);
    char buffer[8];
    // One of the five bytes is kept for the zero byte. The euro sign needs three and would bring
    // the text to six, so output stops after "abc" and no partial character is written. The
    // returned count leaves out the zero byte.
    EXPECT_EQ(text.to_utf8(buffer, 5), 3);
    EXPECT_STREQ(buffer, "abc");
    // A buffer of utf8_length() + 1 bytes takes the whole text and the zero byte.
    EXPECT_EQ(text.to_utf8(buffer, 7), 6);
    EXPECT_STREQ(buffer, "abc\xE2\x82\xAC");
    EXPECT_EQ(str_t(u"\u00E9\u00E9").to_utf8(buffer, 4), 2);
    EXPECT_STREQ(buffer, "\xC3\xA9");
    EXPECT_EQ(str_t(u"abcd").to_utf8(buffer, 4), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(text.to_utf8(buffer, 0), 0);
    EXPECT_EQ(text.to_utf8(nullptr, 8), 0);
    char one[1] = {'x'};
    // A buffer of one byte has room for the zero byte alone, which is still written.
    EXPECT_EQ(text.to_utf8(one, 1), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(StrUtf8, ImportsThroughTheByteCodec) {
    struct import_case {
        const char* bytes;
        // The result counts two for each UTF-16 unit stored, so the four units of the accented
        // word give 8. A leading signature is removed and not counted, and malformed input gives
        // -1 and clears the old text.
        int result;
        const char16_t* text;
    };
    const import_case cases[] = {
        {"\xEF\xBB\xBF" "a", 2, u"a"},
        {"\xEF\xBB\xBF", 0, u""},
        {"\xEF\xBB", -1, u""},  // too short to be a signature, and malformed
        {"d\xC3\xA9j\xC3\xA0", 8, u"d\u00E9j\u00E0"},
        {"", 0, u""},
        {"a\x80", -1, u""},
        {"a\xC3", -1, u""},
    };
    for (const auto& c : cases) {
        str_t text(u"old");
        EXPECT_EQ(text.from_utf8(c.bytes), c.result) << c.bytes;
        EXPECT_EQ(text, c.text);
        if (c.result >= 0) {
            EXPECT_FALSE(text.shareable());
        }
    }
    str_t text(u"kept");
    // A null pointer also returns 0, as an empty input does, but it leaves the text alone.
    EXPECT_EQ(text.from_utf8(nullptr), 0);
    EXPECT_EQ(text, u"kept");
}

TEST(StrUtf8, ImportsItsOwnNarrowText) {
    // The narrow text belongs to the representation that the import replaces.
    str_t text(u"h\u00E9llo");
    // The five units give 10, twice their number, although the narrow text has six bytes.
    EXPECT_EQ(text.from_utf8(text.mb_str()), 10);
    EXPECT_EQ(text, u"h\u00E9llo");
}

TEST(StrUtf8, RoundTripsBasicPlaneText) {
    const str_t original(u"Gr\u00FC\u00DFe \u4E16\u754C \u20AC");
    char buffer[64];
    const int bytes = original.to_utf8(buffer, sizeof buffer);
    EXPECT_EQ(bytes, original.utf8_length());
    str_t back;
    // The text has ten units and takes 18 bytes in UTF-8, so the import returns 20: its result
    // follows the units stored and not the bytes read.
    EXPECT_EQ(back.from_utf8(buffer), original.length() * 2);
    EXPECT_EQ(back, original);
}

}  // namespace
