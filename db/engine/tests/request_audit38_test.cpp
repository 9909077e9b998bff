// Texts of a reply whose units hold a zero: the string type keeps what comes before the first
// zero unit, so a text that starts with one reads back empty. That is the text as sent, not a
// text that got no room, and reading it raises nothing.
#include "db/engine/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kvd;

TEST(ReplyTexts, UnitsAfterAZeroUnitAreNotKeptAndNothingIsRaised)
{
    struct case_t {
        std::u16string sent;
        std::u16string read;
    } const cases[] = {
        {std::u16string(u"\0abc", 4), u""},
        {std::u16string(u"a\0b", 3), u"a"},
        {std::u16string(u"\0", 1), u""},
        {u"abc", u"abc"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.sent.begin(), c.sent.end()));
        arena_t arena;
        inproc_request_t request(arena_list(arena, {0, 0, 0}), nullptr, nullptr, nullptr);
        request.write_units(c.sent.data(), c.sent.size());
        request.write_units(c.sent.data(), c.sent.size());
        request.rewind();
        ravel::str_t fresh;
        ravel::str_t held(u"a text held before, longer than any sent");
        bool read_fresh = false, read_held = false;
        EXPECT_NO_THROW(read_fresh = request.read_string(fresh));
        EXPECT_NO_THROW(read_held = request.read_string(held));
        EXPECT_TRUE(read_fresh);
        EXPECT_TRUE(read_held);
        EXPECT_EQ(std::u16string(fresh.c_str()), c.read);
        EXPECT_EQ(std::u16string(held.c_str()), c.read);
    }
}

}  // namespace
