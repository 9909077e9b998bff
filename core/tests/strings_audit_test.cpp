#include "core/str.h"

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

}  // namespace
