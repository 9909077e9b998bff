#include "db/runtime/url_coding.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/str.h"

namespace {

std::string encoded(const char* source, std::size_t capacity = 256)
{
    std::string out(capacity, '#');
    if (!kvd::url_encode(source, out.data(), capacity))
        return "<false>";
    return out.c_str();
}

TEST(UrlEncode, EscapesAllButUnreservedBytes)
{
    const struct {
        const char* source;
        const char* text;
    } cases[] = {
        {"AZaz09-_.!~*()", "AZaz09-_.!~*()"},
        {"1 2", "1%202"},          // a blank is %20, not "+"
        {"x=y;z", "x%3Dy%3Bz"},
        {"\xD0\x94", "%D0%94"},    // upper-case hexadecimal digits
        {"%41", "%41"},            // already encoded: unchanged
        {"%4a", "%4a"},
        {"%4", "%254"},            // "%" without two hexadecimal digits is escaped
        {"100%", "100%25"},
        {"%zz", "%25zz"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(encoded(c.source), c.text);
    }
}

TEST(UrlEncode, FailsWhenOutputAndTerminatorDoNotFit)
{
    EXPECT_EQ(encoded("abc", 4), "abc");
    EXPECT_EQ(encoded("abc", 3), "<false>");  // no room for the terminator
    EXPECT_EQ(encoded(" ", 4), "%20");
    EXPECT_EQ(encoded(" ", 3), "<false>");
    EXPECT_EQ(encoded("", 1), "");
    EXPECT_EQ(encoded("", 0), "<false>");
}

TEST(UrlDecode, DecodesInPlace)
{
    const struct {
        const char* source;
        const char* text;
        int decoded;
    } cases[] = {
        {"x%3Dy", "x=y", 1},
        {"%d0%94", "\xD0\x94", 1},
        {"%6f%4F", "oO", 1},      // the last hexadecimal digit in both cases
        {"a+b", "a b", 0},
        {"100%%", "100%", 1},
        {"%zz", "%zz", 0},        // not hexadecimal: left as it is
        {"%4", "%4", 0},
        {"%", "%", 0},
        {"plain", "plain", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string buffer = c.source;
        int decoded = -1;
        std::size_t length = 0;
        EXPECT_EQ(kvd::url_decode(buffer.data(), &decoded, &length), buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.text);
        EXPECT_EQ(length, std::strlen(c.text));
        EXPECT_EQ(decoded, c.decoded);
    }
}

// Escapes cut short by the end of the text, or whose digits are not hexadecimal, are copied as
// they stand; the decoder never reads past the terminator (under the address sanitizer).
TEST(UrlDecode, MalformedEscapesAreCopiedAsTheyStand)
{
    const struct {
        const char* source;
        const char* text;
        std::size_t length;
        int decoded;
    } cases[] = {
        {"%%%", "%%", 2, 1},   // "%%", then a lone "%"
        {"a%%", "a%", 2, 1},
        {"%%4", "%4", 2, 1},
        {"%4G", "%4G", 3, 0},
        {"%G4", "%G4", 3, 0},
        {"%+", "% ", 2, 0},    // "+" is still a blank after a lone "%"
        {"+%2", " %2", 3, 0},
        {"%0", "%0", 2, 0},
        {"%00x", "", 2, 1},    // a zero byte decoded: the length still counts what follows it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Exactly as long as the text, so a read past its end lands outside the allocation.
        std::unique_ptr<char[]> buffer(new char[std::strlen(c.source) + 1]);
        std::memcpy(buffer.get(), c.source, std::strlen(c.source) + 1);
        int decoded = -1;
        std::size_t length = 99;
        kvd::url_decode(buffer.get(), &decoded, &length);
        EXPECT_STREQ(buffer.get(), c.text);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(decoded, c.decoded);
    }
}

TEST(UrlCoding, RoundTripsEveryByte)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    std::string out(all.size() * 3 + 1, '\0');
    ASSERT_TRUE(kvd::url_encode(all.c_str(), out.data(), out.size()));
    // Escapes that were already there pass the encoder, so only text without "%" round-trips.
    std::string without_percent;
    for (char c : all)
        if (c != '%')
            without_percent += c;
    ASSERT_TRUE(kvd::url_encode(without_percent.c_str(), out.data(), out.size()));
    std::size_t length = 0;
    kvd::url_decode(out.data(), nullptr, &length);
    EXPECT_EQ(std::string(out.c_str(), length), without_percent);
}

TEST(UrlCoding, DoubleBecomesEncodedSignificantDigitText)
{
    ravel::str_t text;
    kvd::double_to_url_text(0.5, text);
    EXPECT_EQ(std::u16string(text.c_str()), u"0.5");
    kvd::double_to_url_text(-1e-7, text);
    EXPECT_EQ(std::u16string(text.c_str()), u"-1.e-007");
    kvd::double_to_url_text(12345678.0, text);
    EXPECT_EQ(std::u16string(text.c_str()), u"1.23457e%2B007");  // "+" is not unreserved
}

}  // namespace
