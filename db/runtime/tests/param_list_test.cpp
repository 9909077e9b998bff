#include "db/runtime/param_list.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/engine_heap.h"
#include "db/runtime/tests/param_list_text.h"

namespace {

using param_list_test::text_of;
using param_list_test::value;

std::vector<std::uint8_t> content(const kvd::memses_t& stream)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream.size()));
    stream.copy_out(bytes.data(), -1);
    return bytes;
}

TEST(ParamList, ParsesPairsUntilAPartWithoutEquals)
{
    const kvd::param_list_t list(u"a=1;b=x%3Dy;c");
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(value(list, u"a"), u"1");
    EXPECT_EQ(value(list, u"b"), u"x=y");
    EXPECT_EQ(value(list, u"c"), u"<null>");
    EXPECT_EQ(value(list, u"A"), u"<null>");  // names are case-sensitive
    EXPECT_EQ(value(list, u"ab"), u"<null>");  // a name is not found by a longer one it starts
}

TEST(ParamList, DecodesNamesAsUtf8)
{
    const kvd::param_list_t list(u"%D0%94=v+w;last=%F0%9F%98%80");
    EXPECT_EQ(value(list, u"\u0414"), u"v w");
    EXPECT_EQ(value(list, u"last"), u"\U0001F600");
    // A byte that is no UTF-8 is kept as one unit rather than dropping the pair.
    const kvd::param_list_t latin(u"n=caf%E9");
    EXPECT_EQ(value(latin, u"n"), u"caf\u00E9");
}

TEST(ParamList, ParseReplacesTheContent)
{
    kvd::param_list_t list(u"a=1;b=2;");
    list.parse(u"c=3");
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(value(list, u"a"), u"<null>");
    EXPECT_EQ(value(list, u"c"), u"3");
    list.parse(u"");
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(text_of(list), u"<null>");  // an empty list gives no text
}

TEST(ParamList, SetChangesEveryPairOfTheNameOrAddsOne)
{
    kvd::param_list_t list(u"a=1;b=2;a=3");
    EXPECT_EQ(value(list, u"a"), u"3");  // the newest pair
    list.set(u"a", u"9");
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(text_of(list), u"a=9;b=2;a=9;");  // newest first
    list.set(u"new", u"x;y");
    EXPECT_EQ(list.count(), 4u);
    EXPECT_EQ(text_of(list), u"new=x%3By;a=9;b=2;a=9;");
}

TEST(ParamList, SetRefusesAValueTooLongToHoldAndKeepsTheList)
{
    // Longer than one arena text can be (16 MiB of UTF-16).
    const std::u16string huge(8'400'000, u'x');
    for (const char16_t* name : {u"a", u"b"}) {  // a pair that exists, and a new one
        SCOPED_TRACE(std::string(name, name + 1));
        kvd::param_list_t list(u"a=1");
        EXPECT_THROW(list.set(name, huge.c_str()), const char*);
        EXPECT_EQ(list.count(), 1u);
        EXPECT_EQ(value(list, u"a"), u"1");
        EXPECT_EQ(text_of(list), u"a=1;");
    }
    // A new name too long to hold: its value fits, the pair is still refused.
    kvd::param_list_t list(u"a=1");
    try {
        list.set(huge.c_str(), u"v");
        ADD_FAILURE() << "no engine error";
    } catch (const char* text) {
        EXPECT_STREQ(text, "param_list_t: out of memory");
    }
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(text_of(list), u"a=1;");
}

TEST(ParamList, ToTextEncodesNamesAndValues)
{
    kvd::param_list_t list;
    list.set(u"a", u"1 2");
    EXPECT_EQ(text_of(list), u"a=1%202;");
    list.parse(nullptr);
    list.set(u"\u0414", u"100%");
    EXPECT_EQ(text_of(list), u"%D0%94=100%25;");

    // Long values are written whole.
    const std::u16string long_value(3000, u'\u20AC');
    list.parse(nullptr);
    list.set(u"long", long_value.c_str());
    const std::u16string text = text_of(list);
    EXPECT_EQ(text.size(), 5u + 3000u * 9u + 1u);
    const kvd::param_list_t back(text.c_str());
    EXPECT_EQ(value(back, u"long"), long_value);
}

TEST(ParamList, WritesGoldenBytesAndReadsBackReversed)
{
    const kvd::param_list_t list(u"a=1;b=\u00E9");
    kvd::memses_t stream;
    list.write(stream);
    // count 2, then pairs newest first: "b" "é" (C3 A9), "a" "1"
    const std::vector<std::uint8_t> golden = {0x02, 0x01, 'b', 0x02, 0xC3, 0xA9, 0x01, 'a', 0x01, '1'};
    EXPECT_EQ(content(stream), golden);

    kvd::param_list_t back;
    back.read(stream);
    EXPECT_EQ(back.count(), 2u);
    EXPECT_EQ(text_of(back), u"a=1;b=%C3%A9;");  // reverse of the written order
}

TEST(ParamList, ReadFindsTheOtherDuplicateAfterARoundTrip)
{
    const kvd::param_list_t list(u"k=old;k=new");
    EXPECT_EQ(value(list, u"k"), u"new");
    kvd::memses_t stream;
    list.write(stream);
    kvd::param_list_t back;
    back.read(stream);
    EXPECT_EQ(value(back, u"k"), u"old");
}

TEST(ParamList, DamagedStreamRaises)
{
    const std::string count_error = "param_list_t::read: count beyond the end of the stream";
    const std::string length_error = "read_wide_string: length beyond the end of the stream";
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, count_error},        // count 2^32 - 1 with nothing behind it
        {{0x02, 0x01, 'a', 0x01, '1', 0x01}, length_error},   // second pair cut short
        {{0x01, 0x05, 'a'}, length_error},                   // a name longer than the stream
        {{0x81, 0x80, 0x80, 0x80, 0x10, 0x01, 'a', 0x01, '1'}, count_error},  // count 2^32 + 1, one pair behind it
        {{0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, count_error},  // three pairs cannot fit in five bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        kvd::memses_t stream;
        stream.write(c.bytes.data(), c.bytes.size());
        kvd::param_list_t list(u"x=1");
        try {
            list.read(stream);
            ADD_FAILURE() << "no engine error";
        } catch (const char* text) {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST(ParamList, ReadsPairsOfEmptyTextsFillingTheStream)
{
    // Two bytes per pair at the least: a count of 2 with four bytes behind it fits exactly.
    const std::vector<std::uint8_t> bytes = {0x02, 0x00, 0x00, 0x00, 0x00};
    kvd::memses_t stream;
    stream.write(bytes.data(), bytes.size());
    kvd::param_list_t list;
    list.read(stream);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(value(list, u""), u"");
}

// Names and values holding the characters of the text form itself, blanks, "+", characters of
// every UTF-8 length and lone surrogates come back from the text form as they were ("%" is
// left out: an escape already in a text passes the encoder on purpose).
TEST(ParamList, TextFormGivesBackEveryPair)
{
    std::mt19937 random(20261215);
    // "%" with hexadecimal digits after it too: a value holding "%41" is not read back as "A".
    const std::u16string alphabet = u"a=;+ &?/:%%0F9\x7f\u00e9\u0414\u20ac\uffff\xd800\xdc00";
    const auto random_text = [&] {
        std::u16string text(random() % 12, u' ');
        for (char16_t& unit : text)
            unit = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        kvd::param_list_t list;
        std::vector<std::pair<std::u16string, std::u16string>> pairs;
        const int count = 1 + static_cast<int>(random() % 5);
        for (int i = 0; i < count; ++i) {
            // A name of its own per pair, so each can be looked up.
            const std::u16string name = static_cast<char16_t>(u'A' + i) + random_text();
            pairs.emplace_back(name, random_text());
            list.set(name.c_str(), pairs.back().second.c_str());
        }
        const std::u16string text = text_of(list);
        const kvd::param_list_t parsed(text.c_str());
        ASSERT_EQ(parsed.count(), list.count()) << round;
        for (const auto& [name, value_text] : pairs)
            EXPECT_EQ(value(parsed, name.c_str()), value_text) << round;
    }
}

}  // namespace
