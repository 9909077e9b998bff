#include "core/utf8.h"

#include "repeated_region.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace ravel {
namespace {

using bytes = std::vector<unsigned char>;
using ravel::testing::repeated_region_t;

struct decode_case {
    const char* name;
    bytes input;
    int result;             // bytes of UTF-16, or -1
    std::u16string units;   // units stored, the decoded zero included
    int consumed;           // input bytes read (when result is not -1)
};

const decode_case decode_cases[] = {
    {"two-byte then zero", {0xC3, 0xA9, 0x00}, 2, {u'\u00E9', 0}, 3},
    {"lone continuation byte", {0x80}, -1, {}, 0},
    {"lead byte without continuation", {0xC3, 0x41}, -1, {}, 0},
    {"0xFE is never a lead byte", {0xFE, 0x80}, -1, {}, 0},
    {"four-byte keeps low 16 bits", {0xF0, 0x9F, 0x98, 0x80}, 2, {char16_t(0xF600)}, 4},
    {"overlong form accepted", {0xC1, 0x81}, 2, {u'A'}, 2},
    {"surrogate value passes", {0xED, 0xA0, 0xBD}, 2, {char16_t(0xD83D)}, 3},
    {"five-byte form", {0xF8, 0x80, 0x80, 0x81, 0x81}, 2, {char16_t(0x0041)}, 5},
    {"six-byte form", {0xFC, 0x80, 0x80, 0x80, 0x81, 0x81}, 2, {char16_t(0x0041)}, 6},
    {"ascii without terminator", {'a', 'b', 'c'}, 6, {u'a', u'b', u'c'}, 3},
    // A sequence that begins inside the input but would need bytes beyond it is malformed: the
    // decoder never reads past the bytes it was given.
    {"sequence cut by the end of input", {'a', 0xE2, 0x82}, -1, {}, 0},
};

TEST(Utf8Decode, DecodesTable) {
    for (const decode_case& c : decode_cases) {
        SCOPED_TRACE(c.name);
        std::vector<char16_t> out(16, u'#');
        const unsigned char* p = c.input.data();
        const int result = utf8_decode(out.data(), &p, static_cast<int>(c.input.size()), 32);
        EXPECT_EQ(result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(std::u16string(out.data(), c.units.size()), c.units);
            EXPECT_EQ(p - c.input.data(), c.consumed);
        } else {
            EXPECT_EQ(p, c.input.data()) << "input pointer stays on failure";
        }
        // Counting without an output gives the same result.
        const unsigned char* q = c.input.data();
        EXPECT_EQ(utf8_decode(nullptr, &q, static_cast<int>(c.input.size()), 0), c.result);
    }
}

TEST(Utf8Decode, StopsWhenOutputCapacityIsReached) {
    const bytes input = {'a', 0xC3, 0xA9, 'b', 0};
    char16_t out[4] = {u'#', u'#', u'#', u'#'};
    const unsigned char* p = input.data();
    EXPECT_EQ(utf8_decode(out, &p, 5, 5), 4);  // 5 bytes hold 2 units
    EXPECT_EQ(out[0], u'a');
    EXPECT_EQ(out[1], u'\u00E9');
    EXPECT_EQ(out[2], u'#');
    EXPECT_EQ(p, input.data() + 3);

    for (int capacity : {0, 1, -4}) {  // no room for a unit: nothing written or read
        SCOPED_TRACE(capacity);
        char16_t none[1] = {u'#'};
        const unsigned char* q = input.data();
        EXPECT_EQ(utf8_decode(none, &q, 5, capacity), 0);
        EXPECT_EQ(none[0], u'#');
        EXPECT_EQ(q, input.data());
    }
}

// Counting a gigabyte of text stops at the largest count whose size in bytes an int holds, so the
// result and the input position still agree.
TEST(Utf8Decode, CountingStopsBeforeTheByteCountOverflows) {
    const repeated_region_t text("a", std::size_t{1} << 30);
    ASSERT_NE(text.data(), nullptr);
    const unsigned char* p = text.data();
    const int result = utf8_decode(nullptr, &p, 1 << 30, 0);
    EXPECT_EQ(result, INT_MAX - 1);
    EXPECT_EQ(p - text.data(), (INT_MAX - 1) / 2);
}

TEST(Utf8Count, CountsCharactersBeforeTheZero) {
    EXPECT_EQ(utf8_count("a\xC3\xA9"), 2);
    EXPECT_EQ(utf8_count("\xE2\x82"), -1);
    EXPECT_EQ(utf8_count(""), 0);
    EXPECT_EQ(utf8_count(nullptr), 0);
    EXPECT_EQ(utf8_count("\xF0\x9F\x98\x80x"), 2);
}

struct encode_case {
    const char* name;
    std::u16string input;
    int limit;
    bytes output;
    int units_taken;
};

const encode_case encode_cases[] = {
    {"two-byte", u"\u00E9", 16, {0xC3, 0xA9}, 1},
    {"three-byte", u"\u20AC", 16, {0xE2, 0x82, 0xAC}, 1},
    {"high surrogate alone", u"\xD83D", 16, {0xED, 0xA0, 0xBD}, 1},
    {"pair not combined", u"\xD83D\xDE00", 16, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, 2},
    {"boundary of two bytes", u"\u007F\u0080\u07FF\u0800", 16, {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80}, 4},
    // "ab\u00E9c" is 5 bytes: the two-byte unit would bring the total to the limit 4, so it stops.
    {"multi-byte unit may not reach the limit", u"ab\u00E9c", 4, {'a', 'b'}, 2},
    // A one-byte unit may bring the total exactly to the limit.
    {"one-byte unit may reach the limit", u"abc\u00E9", 4, {'a', 'b', 'c'}, 3},
    {"ascii up to the limit", u"abcdef", 4, {'a', 'b', 'c', 'd'}, 4},
    {"three-byte unit needs a free byte", u"\u20AC", 3, {}, 0},
    {"three-byte unit with a free byte", u"\u20AC", 4, {0xE2, 0x82, 0xAC}, 1},
};

TEST(Utf8Encode, EncodesTable) {
    for (const encode_case& c : encode_cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[32] = {};
        const char16_t* p = c.input.data();
        const int result = utf8_encode(out, &p, static_cast<int>(c.input.size()), c.limit);
        EXPECT_EQ(result, static_cast<int>(c.output.size()));
        EXPECT_EQ(bytes(out, out + result), c.output);
        EXPECT_EQ(p - c.input.data(), c.units_taken);
    }
}

TEST(Utf8Encode, WritesNothingWithoutOutputOrLimit) {
    const char16_t* text = u"abc";
    const char16_t* p = text;
    unsigned char out[4] = {};
    EXPECT_EQ(utf8_encode(nullptr, &p, 3, 10), 0);
    EXPECT_EQ(utf8_encode(out, &p, 3, 0), 0);
    EXPECT_EQ(p, text);
}

TEST(Utf8Length, CountsBytesOfEachUnit) {
    EXPECT_EQ(utf8_length(nullptr), 0);
    EXPECT_EQ(utf8_length(u""), 0);
    EXPECT_EQ(utf8_length(u"a\u00E9\u20AC\xD83D\xDE00"), 1 + 2 + 3 + 6);
}

// A text whose UTF-8 form would not fit in an int byte count is refused, not miscounted.
TEST(Utf8Length, RefusesATextTooLongForAnIntCount) {
    const std::size_t units = INT_MAX / 3 + 1;  // three bytes each
    const repeated_region_t text(std::string("\xAC\x20", 2), units * 2);
    ASSERT_NE(text.data(), nullptr);
    EXPECT_EQ(utf8_length(reinterpret_cast<const char16_t*>(text.data())), -1);
}

// Every unit that is not a surrogate survives encoding and decoding; surrogate units survive one
// by one too, because each is encoded alone.
TEST(Utf8RoundTrip, EveryUnitSurvives) {
    std::u16string all;
    for (unsigned u = 1; u <= 0xFFFF; ++u)
        all += static_cast<char16_t>(u);
    const int size = utf8_length(all.c_str());
    std::vector<unsigned char> encoded(static_cast<std::size_t>(size) + 1);
    const char16_t* p = all.c_str();
    ASSERT_EQ(utf8_encode(encoded.data(), &p, static_cast<int>(all.size()), size + 1), size);
    encoded[static_cast<std::size_t>(size)] = 0;
    std::u16string decoded(all.size() + 1, u'#');
    const unsigned char* q = encoded.data();
    ASSERT_EQ(utf8_decode(decoded.data(), &q, size + 1, static_cast<int>(decoded.size()) * 2),
              static_cast<int>(all.size()) * 2);
    decoded.resize(all.size());
    EXPECT_EQ(decoded, all);
}

}  // namespace
}  // namespace ravel
