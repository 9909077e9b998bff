// The text form of a parameter list must give back exactly the names and values it was made
// from, whatever they hold; "%" followed by two hexadecimal digits included.
#include "db/runtime/param_list.h"

#include <string>

#include <gtest/gtest.h>

#include "db/runtime/tests/param_list_text.h"
#include "db/runtime/url_coding.h"

namespace {

using param_list_test::text_of;
using param_list_test::value;

TEST(ParamTextAudit33, PercentSignsInNamesAndValuesSurviveTheTextForm)
{
    const struct {
        const char16_t* name;
        const char16_t* value;
        const char16_t* text;
    } cases[] = {
        {u"url", u"a%20b", u"url=a%2520b;"},  // not read back as "a b"
        {u"n", u"%41", u"n=%2541;"},
        {u"n", u"50%AB", u"n=50%25AB;"},
        {u"n", u"%c3%a9", u"n=%25c3%25a9;"},
        {u"%41", u"v", u"%2541=v;"},
        {u"n", u"100%", u"n=100%25;"},   // as before: no digits follow
        {u"n", u"%%", u"n=%25%25;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        kvd::param_list_t list;
        list.set(c.name, c.value);
        const std::u16string text = text_of(list);
        EXPECT_EQ(text, c.text);
        const kvd::param_list_t parsed(text.c_str());
        EXPECT_EQ(value(parsed, c.name), c.value);
        // And again: the text of the parsed list is the same text.
        EXPECT_EQ(text_of(parsed), text);
    }
}

// url_encode itself keeps escapes it finds (its callers may hand it encoded text); only the
// text form of a list, whose names and values are decoded, escapes every "%".
TEST(ParamTextAudit33, OnlyTheListsEncoderEscapesEveryPercentSign)
{
    char out[32];
    ASSERT_TRUE(kvd::url_encode("a%20b%4", out, sizeof out));
    EXPECT_STREQ(out, "a%20b%254");
    ASSERT_TRUE(kvd::url_encode_all("a%20b%4", out, sizeof out));
    EXPECT_STREQ(out, "a%2520b%254");
    // The same limit as url_encode: three bytes per escape and the terminator.
    EXPECT_FALSE(kvd::url_encode_all("%41", out, 5));
    ASSERT_TRUE(kvd::url_encode_all("%41", out, 6));
    EXPECT_STREQ(out, "%2541");
}

}  // namespace
