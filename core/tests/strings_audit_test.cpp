#include "core/str.h"
#include "core/utf8.h"
#include "core/narrow.h"
#include "core/number_parse.h"

#include "counting_value_allocator.h"
#include "str_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ravel::str_t;
using ravel::testing::counting_value_allocator;

// Substrings, concatenations and pieces are new strings: they take the default value allocator,
// never the allocator of the string they came from. A result that is the whole string is a plain
// copy instead: it shares the representation and keeps the source's allocator.
TEST(StrOpsAllocators, NewStringsTakeTheDefaultAllocatorAndWholeCopiesShare) {
    counting_value_allocator own;
    const str_t text(u"abcdef", &own);
    ASSERT_NE(text.allocator(), str_t::default_allocator());
    const int drawn = own.allocations;

    struct built_case {
        const char* name;
        str_t result;
        const char16_t* expected;
    };
    const built_case built[] = {
        {"mid", text.mid(1, 2), u"bc"},
        {"mid to the end", text.mid(4), u"ef"},
        {"left", text.left(3), u"abc"},
        {"right", text.right(2), u"ef"},
        {"before_any", text.before_any(str_t(u"d")), u"abc"},
        {"plus wide text", text + u"x", u"abcdefx"},
        {"plus string", text + str_t(u"y"), u"abcdefy"},
        {"unit plus string", u'q' + text, u"qabcdef"},
        {"wide text plus string", u"w" + text, u"wabcdef"},
        {"narrow text plus string", "n" + text, u"nabcdef"},
    };
    for (const built_case& c : built) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
        EXPECT_EQ(c.result.allocator(), str_t::default_allocator());
        EXPECT_NE(c.result.c_str(), text.c_str());
    }

    ravel::str_vector_t out;
    text.split(out, str_t(u"c"));
    ASSERT_EQ(out.size(), 2u);
    for (const str_t& piece : out)
        EXPECT_EQ(piece.allocator(), str_t::default_allocator());
    EXPECT_EQ(own.allocations, drawn);  // nothing above was drawn from the source's allocator

    struct whole_case {
        const char* name;
        str_t result;
    };
    const whole_case whole[] = {
        {"mid from 0 past the end", text.mid(0, 10)},
        {"left past the end", text.left(6)},
        {"right of the whole length", text.right(6)},
        {"right past the end", text.right(10)},
        {"before_any without a match", text.before_any(str_t(u"xyz"))},
        {"plus an empty string", text + str_t()},
    };
    for (const whole_case& c : whole) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.c_str(), text.c_str());
        EXPECT_EQ(c.result.allocator(), &own);
    }
    EXPECT_EQ(text.ref_count(), 1 + static_cast<int>(std::size(whole)));
}

// from_utf8 and format_invariant replace the text with a new representation of this string's
// own allocator, and the old one goes back to the allocator that made it.
TEST(StrOpsAllocators, ReplacedTextsUseTheStringsOwnAllocator) {
    counting_value_allocator own;
    {
        str_t text(u"old", &own);
        const int drawn = own.allocations;
        EXPECT_EQ(text.from_utf8("\xC3\xA9t\xC3\xA9"), 6);
        EXPECT_EQ(text, u"\u00E9t\u00E9");
        EXPECT_GT(own.allocations, drawn);
        EXPECT_EQ(own.size_of(text.c_str()), 4 * sizeof(char16_t));  // exactly 3 units + 1

        const int before_format = own.allocations;
        text.format_invariant(u"%d-%s", 12, u"ab");
        EXPECT_EQ(text, u"12-ab");
        EXPECT_GT(own.allocations, before_format);
        EXPECT_EQ(own.size_of(text.c_str()), 6 * sizeof(char16_t));
    }
    EXPECT_EQ(own.live(), 0u);
}

// Case-insensitive comparison answers the difference of the upper-cased units (or of the units
// where one text ends), not only its sign.
TEST(StrCompareAudit, CaseInsensitiveAnswersTheUnitDifference) {
    struct compare_case {
        const char16_t* left;
        const char16_t* right;
        int expected;
    };
    const compare_case cases[] = {
        {u"abc", u"ABZ", u'C' - u'Z'},
        {u"abz", u"ABC", u'Z' - u'C'},
        {u"\u00E9", u"\u00C8", 0xC9 - 0xC8},  // both upper-cased first
        {u"ab", u"ABCD", -int(u'C')},         // where one text ends, the raw units
        {u"abcd", u"AB", int(u'c')},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(str_t(c.left).mb_str() + std::string(" / ") + str_t(c.right).mb_str());
        EXPECT_EQ(str_t(c.left).compare(c.right, false), c.expected);
        EXPECT_EQ(str_t(c.left).compare(str_t(c.right), false), c.expected);
    }
}

TEST(StrCompareAudit, NullNarrowArgumentComparesAsEmpty) {
    EXPECT_EQ(str_t().compare(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(str_t(u"").compare(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(str_t(u"a").compare(static_cast<const char*>(nullptr)), 1);
}

// Every in-place edit drops a narrow copy built before it, also when the text is private and
// the buffer has room (nothing is reallocated then).
TEST(StrEditAudit, EditsRenewTheNarrowCopy) {
    struct edit_case {
        const char* name;
        const char16_t* before;
        void (*edit)(str_t&);
        const char* after;
    };
    const edit_case cases[] = {
        {"trim_left", u"  ab", [](str_t& s) { s.trim_left(); }, "ab"},
        {"trim_right", u"ab  ", [](str_t& s) { s.trim_right(); }, "ab"},
        {"trim", u" ab ", [](str_t& s) { s.trim(); }, "ab"},
        {"make_upper", u"ab\u00E9", [](str_t& s) { s.make_upper(); }, "AB\xC3\x89"},
        {"make_lower", u"AB\u00C9", [](str_t& s) { s.make_lower(); }, "ab\xC3\xA9"},
        {"append a unit into room", u"ab", [](str_t& s) { s += u'c'; }, "abc"},
        {"append a text into room", u"ab", [](str_t& s) { s += u"cd"; }, "abcd"},
        {"replace a unit", u"ab", [](str_t& s) { s.replace(u'b', u'x'); }, "ax"},
        {"replace a text", u"ab", [](str_t& s) { s.replace(str_t(u"b"), str_t(u"y")); }, "ay"},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        str_t text(c.before);
        ASSERT_TRUE(text.reserve(8));
        ASSERT_EQ(text.ref_count(), 1);
        const char* before = text.mb_str();
        EXPECT_EQ(str_t(before), c.before);
        c.edit(text);
        EXPECT_STREQ(text.mb_str(), c.after);
    }
}

// Same-length replacement goes on after each occurrence it wrote, never inside it.
TEST(StrEditAudit, SameLengthReplaceResumesAfterTheOccurrence) {
    str_t text(u"aaa");
    EXPECT_EQ(text.replace(str_t(u"aa"), str_t(u"ba")), 1);
    EXPECT_EQ(text, u"baa");
    str_t longer(u"aaa");
    EXPECT_EQ(longer.replace(str_t(u"aa"), str_t(u"baa")), 1);
    EXPECT_EQ(longer, u"baaa");
}

TEST(StrUtf8Audit, ExportIntoNoRoomWritesNothing) {
    const str_t text(u"abc");
    char buffer[2] = {'#', '#'};
    EXPECT_EQ(text.to_utf8(buffer, 0), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(text.to_utf8(buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

// A continuation byte lies in 0x80..0xBF: a lead byte where one is due is malformed.
TEST(Utf8DecodeAudit, LeadByteInPlaceOfAContinuationIsMalformed) {
    const std::vector<std::vector<unsigned char>> inputs = {
        {0xC3, 0xC3, 0xA9},
        {0xE2, 0x82, 0xC2, 0xAC},
        {0xF0, 0x9F, 0xF8, 0x80},
        {0xC3, 0xFF},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input[1]);
        char16_t out[8] = {};
        const unsigned char* p = input.data();
        EXPECT_EQ(ravel::utf8_decode(out, &p, static_cast<int>(input.size()), sizeof out), -1);
        EXPECT_EQ(p, input.data());
        const unsigned char* q = input.data();
        EXPECT_EQ(ravel::utf8_decode(nullptr, &q, static_cast<int>(input.size()), 0), -1);
    }
}

// A decoded zero ends the text uncounted, but the input pointer still moves past it.
TEST(Utf8DecodeAudit, InputPointerPassesADecodedZero) {
    struct zero_case {
        std::vector<unsigned char> input;
        int consumed;
    };
    const zero_case cases[] = {{{0x00, 'a'}, 1}, {{0xC0, 0x80, 'a'}, 2}, {{0xE0, 0x80, 0x80}, 3}};
    for (const zero_case& c : cases) {
        SCOPED_TRACE(c.consumed);
        char16_t out[4] = {u'#', u'#', u'#', u'#'};
        const unsigned char* p = c.input.data();
        EXPECT_EQ(ravel::utf8_decode(out, &p, static_cast<int>(c.input.size()), sizeof out), 0);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], u'#');
        EXPECT_EQ(p - c.input.data(), c.consumed);
    }
}

// Formatter cases beside the table of the core tests: a negative "*" width left-justifies, the
// "0" flag pads with zeros also under an explicit precision of 0, "%.0s" takes no unit, "f"/"g"
// keep at least one significant digit, one digit in exponent form has no point unless "#" asks
// for it, "+" marks zero as non-negative, and "L" is a modifier without effect.
TEST(FormatAudit, FlagWidthAndPrecisionCorners) {
    struct format_case {
        const char16_t* format;
        double real;
        int integer;
        const char16_t* expected;
    };
    const format_case cases[] = {
        {u"%*d|", 0, 42, u"42   |"},  // width -5 from the argument list
        {u"%05.0d", 0, 42, u"00042"},
        {u"%05.0d", 0, 0, u"00000"},
        {u"%-05.0d|", 0, 42, u"42   |"},
        {u"%.0s|", 0, 0, u"|"},
        {u"%3.0s|", 0, 0, u"   |"},
        {u"%.0g", 2.5, 0, u"3"},
        {u"%.0f", 0.25, 0, u"0.3"},
        {u"%.1g", 0.05, 0, u"5e-002"},
        {u"%#.1g", 0.05, 0, u"5.e-002"},
        {u"%.1G", 2e7, 0, u"2E+007"},
        {u"%+g", 0.0, 0, u"+0."},
        {u"%+e", 0.0, 0, u"+0.000000e+00"},
        {u"%+.1f", 0.25, 0, u"+0.3"},
        {u"%Ld|%hLd", 0, 42, u"42|42"},  // "L" is read as a modifier and changes nothing
        {u"%Lg", 0.5, 0, u"0.5"},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(str_t(c.format).mb_str());
        str_t text;
        const std::u16string format(c.format);
        if (format.find(u'*') != std::u16string::npos)
            text.format_invariant(c.format, -5, c.integer);
        else if (format.find(u's') != std::u16string::npos)
            text.format_invariant(c.format, u"abc");
        else if (format.find(u'd') != std::u16string::npos)
            text.format_invariant(c.format, c.integer, c.integer);
        else
            text.format_invariant(c.format, c.real);
        EXPECT_EQ(text, c.expected);
    }
}

// Leading zeros of the integer part are not significant: they never use up the 17 digits.
TEST(StrToDoubleAudit, LeadingZerosTakeNoSignificantDigits) {
    EXPECT_EQ(ravel::str_to_double("0000000000000000000000123"), 123.0);
    EXPECT_EQ(ravel::str_to_double("-00000000000000000000001.5"), -1.5);
    EXPECT_EQ(ravel::str_to_double("000000000000000000000012345678901234567"), 12345678901234567.0);
}

// Narrow (UTF-8) text: a sequence broken by a byte that cannot continue it is one replacement
// character, and the byte is read again as a start.
TEST(NarrowTextAudit, BrokenSequenceIsOneReplacementBeforeTheNextCharacter) {
    EXPECT_EQ(str_t("\xE2\x82" "A"), u"\uFFFDA");
    EXPECT_EQ(str_t("\xF0\x9F\x98" "\xC3\xA9"), u"\uFFFD\u00E9");
    EXPECT_EQ(str_t("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

// A high surrogate on the last unit of a range is replaced without reading the unit after it.
TEST(NarrowTextAudit, HighSurrogateEndingARangeReadsNoFurther) {
    const std::vector<char16_t> units = {u'a', char16_t(0xD83D)};
    const std::vector<char16_t> pair = {char16_t(0xD83D), char16_t(0xDE00)};
    char out[8] = {};
    ASSERT_EQ(ravel::utf16_to_utf8(units.data(), units.size(), nullptr), 4u);
    ravel::utf16_to_utf8(units.data(), units.size(), out);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD");
    EXPECT_EQ(ravel::utf16_to_utf8(pair.data(), 1, nullptr), 3u);  // the pair cut in two
    EXPECT_EQ(ravel::utf16_to_utf8(pair.data(), 2, nullptr), 4u);
}

}  // namespace
