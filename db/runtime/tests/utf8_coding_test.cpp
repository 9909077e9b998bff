/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, together with the functions that
 * count units or bytes beforehand. The converters take a pointer to the source pointer and move it
 * past what they consumed, so the tests check both the result and where the source stopped. The
 * decoder's capacity and result are in bytes, two per UTF-16 unit, while the count functions give
 * units. A zero character ends decoding and counting.
 */
#include "db/runtime/utf8_coding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Decodes into a scratch buffer and returns the decoder's own result. That result is in bytes, so
// it is halved to get the units of the text; a negative one leaves the text empty.
std::int64_t decode(const bytes_t& bytes, std::u16string& out, std::size_t capacity_bytes = 256)
{
    std::vector<char16_t> buffer(capacity_bytes / 2 + 1, u'#');
    const std::uint8_t* source = bytes.data();
    const std::int64_t written = kvd::utf8_to_utf16(buffer.data(), &source, bytes.size(), capacity_bytes);
    out.assign(buffer.data(), written < 0 ? 0 : static_cast<std::size_t>(written) / 2);
    return written;
}

TEST(Utf8Coding, DecodesSequencesOfEveryLength)
{
    struct case_t {
        bytes_t bytes;
        std::u16string text;
    };
    // Values past U+10FFFF keep only their low 16 bits. In the last row the lead gives 0x40000000
    // and the continuation bytes add 0x10000, 0x40 and 1, which leaves 0x0041, "A". Without the
    // lead's bit the value would be 0x10041, inside the planes, and would come out as a pair.
    const case_t cases[] = {
        {{0x41}, u"A"},
        {{0xC3, 0xA9}, u"\u00E9"},
        {{0xE2, 0x82, 0xAC}, u"\u20AC"},
        {{0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, u"\U0001F600"},  // unpaired-style surrogates, as written
        {{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},              // four-byte form becomes the same pair
        {{0xF8, 0x88, 0x80, 0x80, 0x81}, u"\u0001"},            // 0x200001: low 16 bits 1
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x81}, u"\u0001"},      // 0x4000001: low 16 bits 1
        {{0xEF, 0xBF, 0xBF}, u"\uFFFF"},                         // the last single unit
        {{0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},               // the last pair: DBFF DFFF
        {{0xF4, 0x90, 0x80, 0x81}, u"\u0001"},                   // 0x110001: past the planes
        {{0xFB, 0x80, 0x80, 0x80, 0x81}, u"\u0001"},             // 0x3000001: the last five-byte lead
        {{0xFD, 0x80, 0x80, 0x90, 0x81, 0x81}, u"A"},           // 0x40010041: the lead's bit 30 counts
    };
    for (const auto& c : cases) {
        std::u16string out;
        const std::int64_t written = decode(c.bytes, out);
        EXPECT_EQ(written, static_cast<std::int64_t>(c.text.size() * 2));
        EXPECT_EQ(out, c.text);
    }
}

TEST(Utf8Coding, MalformedInputGivesMinusOneAndKeepsTheSource)
{
    const bytes_t cases[] = {
        {0xC3, 0x28},        // no continuation byte
        {0xE2, 0x82},        // sequence cut by the end of the input
        {0x80},              // continuation byte in lead position
        {0xFF},
        {0x41, 0xFE},
    };
    for (const auto& bytes : cases) {
        char16_t buffer[8];
        const std::uint8_t* source = bytes.data();
        EXPECT_EQ(kvd::utf8_to_utf16(buffer, &source, bytes.size(), sizeof buffer), kvd::utf8_malformed);
        // The source stays at the start even in the last case, where a valid "A" comes before the
        // bad byte.
        EXPECT_EQ(source, bytes.data());
        EXPECT_EQ(kvd::utf8_char_count(bytes.data(), bytes.size()), kvd::utf8_malformed);
    }
}

TEST(Utf8Coding, DecoderStopsAtZeroAndAtCapacity)
{
    const bytes_t bytes = {0x61, 0x62, 0x00, 0x63};
    char16_t buffer[8] = {};
    const std::uint8_t* source = bytes.data();
    // Two units make 4 bytes; the zero is consumed but not counted in the result.
    EXPECT_EQ(kvd::utf8_to_utf16(buffer, &source, bytes.size(), sizeof buffer), 4);
    EXPECT_EQ(source, bytes.data() + 3);  // past the zero
    EXPECT_EQ(buffer[2], u'\0');

    source = bytes.data();
    EXPECT_EQ(kvd::utf8_to_utf16(buffer, &source, bytes.size(), 2), 2);  // room for one unit
    // When the output is full, the source stops at the first character not converted, so a caller
    // can go on from there.
    EXPECT_EQ(source, bytes.data() + 1);

    // 0x200000 keeps its low 16 bits: a zero character, which ends decoding.
    const bytes_t wide_zero = {0x61, 0xF8, 0x88, 0x80, 0x80, 0x80, 0x62};
    source = wide_zero.data();
    EXPECT_EQ(kvd::utf8_to_utf16(buffer, &source, wide_zero.size(), sizeof buffer), 2);
    // One byte for "a" and five for the sequence that became zero; the "b" is left unread.
    EXPECT_EQ(source, wide_zero.data() + 6);

    source = bytes.data();
    // The capacity of 0 does not matter here: the two characters still count as 4 bytes.
    EXPECT_EQ(kvd::utf8_to_utf16(nullptr, &source, 2, 0), 4);  // null output only counts
}

TEST(Utf8Coding, CountsUnitsUpToZero)
{
    const bytes_t bytes = {0x61, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0x00, 0x62};
    // One unit each for "a" and the two-byte character, two for the four-byte one; the "b" after
    // the zero is not counted.
    EXPECT_EQ(kvd::utf8_char_count(bytes.data(), bytes.size()), 4);
    EXPECT_EQ(kvd::utf8_char_count(bytes.data(), 3), 2);
    EXPECT_EQ(kvd::utf8_char_count_z(bytes.data()), 4);
    // The terminator stands where a continuation byte is due, so the text is malformed rather than
    // merely ended.
    const std::uint8_t cut[] = {0xE2, 0x82, 0x00};
    EXPECT_EQ(kvd::utf8_char_count_z(cut), kvd::utf8_malformed);
}

TEST(Utf8Coding, EncoderKeepsOneByteFreeForLongUnits)
{
    const char16_t euro[] = u"\u20AC";
    std::uint8_t out[4] = {0, 0, 0, 0};
    const char16_t* source = euro;
    // Three bytes would fit exactly, but a unit of this length needs a fourth one free. Nothing is
    // written and the source does not move.
    EXPECT_EQ(kvd::utf16_to_utf8(out, &source, 1, 3), 0u);
    EXPECT_EQ(source, euro);
    EXPECT_EQ(kvd::utf16_to_utf8(out, &source, 1, 4), 3u);
    EXPECT_EQ(source, euro + 1);
    EXPECT_EQ(bytes_t(out, out + 3), (bytes_t{0xE2, 0x82, 0xAC}));

    const char16_t ascii[] = u"abc";
    source = ascii;
    EXPECT_EQ(kvd::utf16_to_utf8(out, &source, 3, 3), 3u);  // one-byte units may fill it
    source = ascii;
    // Unlike the decoder, the encoder does not count with a null output; it returns 0. utf8_size
    // gives the size instead.
    EXPECT_EQ(kvd::utf16_to_utf8(nullptr, &source, 3, 3), 0u);
    EXPECT_EQ(kvd::utf16_to_utf8(out, &source, 3, 0), 0u);
}

TEST(Utf8Coding, EncodesEachLengthUpToItsLastUnit)
{
    // U+007F, U+0080, U+07FF, U+0800, U+FFFF: one, two, two, three and three bytes.
    const char16_t text[] = u"\u007F\u0080\u07FF\u0800\uFFFF";
    const bytes_t expected = {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF};
    std::uint8_t out[16] = {};
    const char16_t* source = text;
    EXPECT_EQ(kvd::utf16_to_utf8(out, &source, 5, sizeof out), expected.size());
    EXPECT_EQ(bytes_t(out, out + expected.size()), expected);
    // The size computed beforehand agrees with the 1 + 2 + 2 + 3 + 3 = 11 bytes written.
    EXPECT_EQ(kvd::utf8_size(text), expected.size());
}

TEST(Utf8Coding, SizesCountBytesPerUnit)
{
    EXPECT_EQ(kvd::utf8_size(nullptr), 0u);
    EXPECT_EQ(kvd::utf8_size(u""), 0u);
    // Each half of a surrogate pair counts as a unit of three bytes, so the last character takes
    // 6, not the 4 of its standard form.
    EXPECT_EQ(kvd::utf8_size(u"a\u00E9\u20AC\U0001F600"), 1u + 2u + 3u + 6u);
    EXPECT_EQ(kvd::utf8_size_n(u"a\u00E9\u20AC", 2), 3u);
    // A zero ends the count before the limit of five units is reached.
    EXPECT_EQ(kvd::utf8_size_n(u"ab\0cd", 5), 2u);
}

}  // namespace
