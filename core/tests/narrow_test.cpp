/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, ill-formed input included. The
 * two helpers call a converter first with a null output to get the length, then again to fill a
 * string of that size, so each conversion also checks that both passes agree. Tables pin exact
 * results, while a sweep over byte sequences and a trip through str_t check round trips.
 */
#include "core/narrow.h"

#include "core/str.h"

#include "str_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string decode(const std::string& bytes) {
    std::u16string out(ravel::utf8_to_utf16(bytes.data(), bytes.size(), nullptr), u'\0');
    EXPECT_EQ(ravel::utf8_to_utf16(bytes.data(), bytes.size(), out.data()), out.size());
    return out;
}

std::string encode(const std::u16string& units) {
    std::string out(ravel::utf16_to_utf8(units.data(), units.size(), nullptr), '\0');
    EXPECT_EQ(ravel::utf16_to_utf8(units.data(), units.size(), out.data()), out.size());
    return out;
}

struct decode_case {
    const char* what;
    std::string bytes;
    std::u16string units;
};

// A cut-off but so far valid prefix counts as one error: E2 82 at the end gives one U+FFFD. In E0
// 80 AF the 80 cannot follow E0, so each byte fails alone and gives three.
TEST(NarrowText, DecodesUtf8AndReplacesEachIllFormedSubsequence) {
    const decode_case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"largest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated before ascii", "\xC3\x41", u"\uFFFD" u"A"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes never used", "\xFE\xFF", u"\uFFFD\uFFFD"},
        {"embedded zero is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.bytes), c.units) << c.what;
}

TEST(NarrowText, EncodesPairsAndReplacesLoneSurrogates) {
    // EF BF BD is U+FFFD in UTF-8, so a lone surrogate grows from one unit to three bytes.
    const decode_case cases[] = {
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\xD83D\xDE00"},
        {"lone high surrogate", "\xEF\xBF\xBDx", u"\xD800x"},
        {"lone low surrogate", "x\xEF\xBF\xBD", u"x\xDC00"},
        {"high surrogate at the end", "\xEF\xBF\xBD", u"\xDBFF"},
        {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800"},
        {"pair before a unit above the surrogates", "\xF0\x9F\x98\x80\xEF\xBC\xA1",
         u"\xD83D\xDE00\uFF21"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.units), c.bytes) << c.what;
}

TEST(NarrowText, AnyBytesDecodeToTextThatRoundTrips) {
    // Every pair of bytes, and every lead byte followed by each of a few continuations: the
    // decoded text re-encodes to well-formed UTF-8 that decodes to the same units, and a
    // well-formed input comes back byte for byte.
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b)
            inputs.push_back({char(a), char(b)});
        // These values straddle limits set by the lead byte: after F4, 8F is the last valid second
        // byte and 90 the first invalid one; after ED the split is 9F to A0.
        for (int b : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF})
            for (int c : {0x80, 0xBF, 0x41})
                for (int d : {0x80, 0xBF})
                    inputs.push_back({char(a), char(b), char(c), char(d)});
    }
    for (const std::string& bytes : inputs) {
        const std::u16string units = decode(bytes);
        ASSERT_LE(units.size(), bytes.size());
        const std::string again = encode(units);
        EXPECT_EQ(decode(again), units);
        // Replacement loses the input bytes: C3 41 decodes to U+FFFD and "A", which encodes as EF
        // BF BD 41. Only text without U+FFFD can be compared with its input.
        if (units.find(ravel::replacement_unit) == std::u16string::npos) {
            EXPECT_EQ(again, bytes);
        }
    }
}

TEST(NarrowText, RoundTripsEveryValidCodePointClass) {
    // First and last code points of the encoded lengths, the neighbours of the surrogate range,
    // and the lowest and highest pairs.
    const std::u16string text = u"A\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF\xD800\xDC00\xDBFF\xDFFF";
    EXPECT_EQ(decode(encode(text)), text);
    const ravel::str_t wide(text.c_str());
    const ravel::str_t back(wide.mb_str());
    EXPECT_EQ(back, wide);
}

}  // namespace
