// Reading and writing UTF-16 characters: surrogate pairs join, every other unit (a surrogate
// without its partner too) stands for itself, and what is read is written back unit for unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf16.h"

namespace platform {
namespace {

TEST(Utf16, NextCharacterJoinsPairsAndKeepsLoneSurrogatesAsUnits)
{
    const struct {
        const char* name;
        std::u16string text;
        std::vector<char32_t> characters;
    } cases[] = {
        {"first plane", u"a\u00e9\uffff", {0x61, 0xe9, 0xffff}},
        {"pair", u"\xd83d\xde00", {0x1f600}},
        {"lowest and highest pair", u"\xd800\xdc00\xdbff\xdfff", {0x10000, 0x10ffff}},
        {"high at the end", u"a\xd83d", {0x61, 0xd83d}},
        {"high before a letter", u"\xd83dz", {0xd83d, 0x7a}},
        {"two highs then a low", u"\xd83d\xd83d\xde00", {0xd83d, 0x1f600}},
        {"low first", u"\xde00\xd83d", {0xde00, 0xd83d}},
        {"empty", u"", {}},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> read;
        std::u16string written;
        std::size_t i = 0;
        while (i < c.text.size()) {
            read.push_back(NextCharacter(c.text, &i));
            AppendCharacter(read.back(), &written);
        }
        EXPECT_EQ(i, c.text.size()) << c.name;
        EXPECT_EQ(read, c.characters) << c.name;
        EXPECT_EQ(written, c.text) << c.name;
        // The code-point reading differs only for the lone surrogates, which give U+FFFD.
        std::size_t j = 0;
        for (const char32_t expected : c.characters)
            EXPECT_EQ(NextCodePoint(c.text, &j), IsSurrogate(expected) ? 0xfffd : expected)
                << c.name;
    }
}

}  // namespace
}  // namespace platform
