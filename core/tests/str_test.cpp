#include "core/str.h"

#include "str_printer.h"

#include "counting_value_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ravel::str_t;
using ravel::testing::counting_value_allocator;

// Refuses every block larger than limit bytes and remembers the largest one asked for.
class limited_value_allocator : public counting_value_allocator {
public:
    void* allocate(uint32_t size) override {
        largest = std::max(largest, size);
        return size > limit ? nullptr : counting_value_allocator::allocate(size);
    }
    uint32_t limit = UINT32_MAX;
    uint32_t largest = 0;
};

TEST(Str, DefaultHasNoRepresentationAndReadsAsEmpty) {
    const str_t text;
    EXPECT_FALSE(text.has_representation());
    EXPECT_EQ(text.length(), 0);
    EXPECT_TRUE(text.empty());
    ASSERT_NE(text.c_str(), nullptr);
    EXPECT_EQ(text.c_str()[0], u'\0');
    EXPECT_STREQ(text.mb_str(), "");
}

TEST(Str, ConstructsFromWideTextWithLength) {
    struct wide_case {
        const char16_t* text;
        int length;
        bool has_rep;
        const char16_t* expected;
        uint32_t capacity;
    };
    const wide_case cases[] = {
        {u"abcdef", 3, true, u"abc", 3},
        {u"abcdef", -1, true, u"abcdef", 6},
        {u"abc", 10, true, u"abc", 3},  // never reads past the terminator
        {u"abcdef", 0, false, u"", 0},
        {u"", -1, false, u"", 0},
        {nullptr, -1, false, u"", 0},
    };
    for (const auto& c : cases) {
        const str_t text(c.text, c.length);
        EXPECT_EQ(text.has_representation(), c.has_rep) << c.length;
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(text.capacity(), c.capacity);
    }
}

TEST(Str, LengthLargerThanTheTextReadsNothingPastItsTerminator) {
    // The text sits alone in its allocation, so a read past the terminator is caught.
    for (int units = 1; units <= 6; ++units) {
        std::vector<char16_t> text(static_cast<size_t>(units), u'x');
        text.back() = 0;
        for (int length = units; length <= units + 8; ++length) {
            const str_t copy(text.data(), length);
            EXPECT_EQ(copy.length(), units - 1) << units << " " << length;
        }
    }
}

TEST(Str, ConstructsFromUtf8WithByteLength) {
    const str_t whole("d\xC3\xA9j\xC3\xA0");
    EXPECT_EQ(whole, u"d\u00E9j\u00E0");
    const str_t part("d\xC3\xA9j\xC3\xA0", 3);
    EXPECT_EQ(part, u"d\u00E9");
    const str_t cut("d\xC3\xA9", 2);  // the cut leaves half a character: replaced, not dropped
    EXPECT_EQ(cut, u"d\uFFFD");
    // Buffers hold exactly the units decoded, however many bytes they took.
    EXPECT_EQ(whole.capacity(), 4u);
    EXPECT_EQ(part.capacity(), 2u);
    EXPECT_FALSE(str_t("", -1).has_representation());
    EXPECT_FALSE(str_t(static_cast<const char*>(nullptr)).has_representation());
}

TEST(Str, CopySharesUntilAWritablePointerIsOut) {
    str_t first(u"abc");
    str_t second(first);
    EXPECT_EQ(first.ref_count(), 2);
    EXPECT_EQ(first.c_str(), second.c_str());

    char16_t* buffer = first.get_buffer();  // first gets a private copy, second keeps the old
    EXPECT_EQ(first.ref_count(), 1);
    EXPECT_EQ(second.ref_count(), 1);
    EXPECT_NE(first.c_str(), second.c_str());
    EXPECT_FALSE(first.shareable());
    buffer[0] = u'x';
    EXPECT_EQ(first, u"xbc");
    EXPECT_EQ(second, u"abc");

    const str_t third(first);  // unshareable: the text is duplicated
    EXPECT_EQ(third, u"xbc");
    EXPECT_NE(third.c_str(), first.c_str());
    EXPECT_EQ(first.ref_count(), 1);
    EXPECT_TRUE(third.shareable());

    EXPECT_TRUE(first.reserve(10));  // a new buffer: shareable again
    EXPECT_TRUE(first.shareable());
    const str_t fourth(first);
    EXPECT_EQ(fourth.c_str(), first.c_str());
}

TEST(Str, AssignmentKeepsStateForSelfAndSharedSources) {
    str_t first(u"abc");
    str_t second(first);
    const str_t& alias = first;
    first = alias;
    EXPECT_EQ(first.ref_count(), 2);
    second = first;
    EXPECT_EQ(first.ref_count(), 2);
    EXPECT_EQ(second, u"abc");

    str_t bare;
    bare = str_t();
    EXPECT_FALSE(bare.has_representation());
    bare = static_cast<const char16_t*>(nullptr);
    EXPECT_FALSE(bare.has_representation());

    second = static_cast<const char16_t*>(nullptr);  // a representation without buffer
    EXPECT_TRUE(second.has_representation());
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(second.capacity(), 0u);
    EXPECT_EQ(second.length(), 0);
    ASSERT_NE(second.c_str(), nullptr);
    EXPECT_EQ(second.c_str()[0], u'\0');
    EXPECT_EQ(first.ref_count(), 1);

    second = u"";
    EXPECT_TRUE(second.empty());
    second = "n\xC3\xA4";
    EXPECT_EQ(second, u"n\u00E4");
}

TEST(Str, AssignmentOfAnEmptySource) {
    // Onto a string with text: the text goes with its representation.
    str_t text(u"abc");
    const str_t none;
    text = none;
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(text.has_representation());
    str_t moved(u"abc");
    moved = str_t();
    EXPECT_FALSE(moved.has_representation());

    // Onto a string without representation: nothing happens, whatever the source holds.
    str_t no_buffer(u"x");
    no_buffer = static_cast<const char16_t*>(nullptr);
    str_t empty_buffer(u"x");
    empty_buffer = u"";
    for (const str_t* source : {&no_buffer, &empty_buffer}) {
        str_t bare;
        bare = *source;
        EXPECT_FALSE(bare.has_representation());
        EXPECT_EQ(source->ref_count(), 1);
    }
}

TEST(Str, AssignmentTakesTheAllocatorOnlyWithARepresentation) {
    counting_value_allocator own;
    counting_value_allocator other;
    str_t text(u"abc", &own);
    const str_t none(&other);
    text = none;  // no representation: the allocator stays
    EXPECT_FALSE(text.has_representation());
    EXPECT_EQ(text.allocator(), &own);
    text = u"abc";
    str_t moved(&other);
    text = std::move(moved);
    EXPECT_EQ(text.allocator(), &own);

    const str_t source(u"xyz", &other);
    text = source;  // shares the source's representation and takes its allocator
    EXPECT_EQ(text.allocator(), &other);
    EXPECT_EQ(text.c_str(), source.c_str());
    EXPECT_EQ(source.ref_count(), 2);
    EXPECT_EQ(own.live(), 0u);
}

TEST(Str, AssignmentFromCTextUsesTheStringsAllocator) {
    counting_value_allocator allocator;
    str_t text(&allocator);
    text = u"abc";
    EXPECT_EQ(allocator.live(), 2u);
    EXPECT_EQ(allocator.size_of(text.c_str()), 4 * sizeof(char16_t));
    text = "d\xC3\xA9";
    EXPECT_EQ(allocator.live(), 2u);
    EXPECT_EQ(allocator.size_of(text.c_str()), 3 * sizeof(char16_t));
    text = static_cast<const char*>(nullptr);
    EXPECT_EQ(allocator.live(), 1u);  // the record alone
}

TEST(Str, IndexReadsTheUnitThere) {
    const str_t text(u"abc");
    EXPECT_EQ(text[0], u'a');
    EXPECT_EQ(text[2], u'c');
    EXPECT_EQ(text[3], u'\0');
    EXPECT_EQ(&text[1], text.c_str() + 1);
    EXPECT_EQ(str_t()[0], u'\0');
}

TEST(Str, AtWritesThroughAPrivateBuffer) {
    str_t text(u"abc");
    const str_t copy(text);
    *text.at(1) = u'X';
    EXPECT_EQ(text, u"aXc");
    EXPECT_EQ(copy, u"abc");
    EXPECT_FALSE(text.shareable());
}

TEST(Str, AssignmentFromItsOwnTextIsSafe) {
    str_t text(u"abcdef");
    text = text.c_str() + 2;
    EXPECT_EQ(text, u"cdef");
    text = text.mb_str() + 1;
    EXPECT_EQ(text, u"def");
}

TEST(Str, NarrowCopyFollowsWritesThroughTheBuffer) {
    str_t text(u"caf\u00E9");
    EXPECT_STREQ(text.mb_str(), "caf\xC3\xA9");
    char16_t* buffer = text.get_buffer();
    buffer[0] = u'C';
    EXPECT_STREQ(text.mb_str(), "Caf\xC3\xA9");
    EXPECT_EQ(text.mb_str(), text.mb_str());  // cached until the text changes
}

TEST(Str, ReserveIsExactAndMakesPrivateFirst) {
    str_t text(u"ab");
    EXPECT_TRUE(text.reserve(0));
    EXPECT_EQ(text.capacity(), 2u);
    EXPECT_TRUE(text.reserve(1));
    EXPECT_EQ(text.capacity(), 2u);
    const str_t copy(text);
    EXPECT_TRUE(text.reserve(5));
    EXPECT_EQ(text.capacity(), 5u);
    EXPECT_EQ(text.ref_count(), 1);
    EXPECT_EQ(copy.ref_count(), 1);
    EXPECT_EQ(copy.capacity(), 2u);
    EXPECT_EQ(text, u"ab");
    EXPECT_FALSE(text.reserve(-1));
    EXPECT_FALSE(text.reserve(str_t::max_length + 1));
}

TEST(Str, ReserveWithRoomEnoughOrOutOfRangeChangesNothing) {
    str_t text(u"ab");
    const str_t copy(text);
    for (const int n : {0, 2, -1, str_t::max_length + 1}) {
        text.reserve(n);
        EXPECT_EQ(text.ref_count(), 2) << n;  // still shared
        EXPECT_EQ(text.capacity(), 2u) << n;
    }
    str_t bare;
    for (const int n : {0, -1, str_t::max_length + 1}) {
        bare.reserve(n);
        EXPECT_FALSE(bare.has_representation()) << n;
    }
    bare.unshare();
    EXPECT_FALSE(bare.has_representation());
}

TEST(Str, LongestTextIsAskedOfTheAllocator) {
    limited_value_allocator allocator;
    allocator.limit = 1000;
    str_t text(u"ab", &allocator);
    allocator.largest = 0;
    EXPECT_FALSE(text.reserve(str_t::max_length));  // refused by the allocator, not the string
    EXPECT_EQ(allocator.largest, (uint32_t(str_t::max_length) + 1) * sizeof(char16_t));
    allocator.largest = 0;
    EXPECT_EQ(text.buffer_for(str_t::max_length), nullptr);
    EXPECT_EQ(allocator.largest, (uint32_t(str_t::max_length) + 1) * sizeof(char16_t));
    allocator.largest = 0;
    EXPECT_FALSE(text.reserve(str_t::max_length + 1));
    EXPECT_EQ(text.buffer_for(str_t::max_length + 1), nullptr);
    EXPECT_EQ(allocator.largest, 0u);
    EXPECT_EQ(text, u"ab");
}

TEST(Str, LengthStopsAtTheFirstZeroUnitWhateverTheUnitsAround) {
    // Units with their high bit set, and a unit of 1, next to the zero unit: the length is the
    // count of units before the first zero, for every length and spare room behind it.
    const char16_t fillers[] = {u'a', u'\x0001', u'\x8000', u'\xFFFF'};
    for (const char16_t filler : fillers) {
        for (int n = 0; n <= 13; ++n) {
            for (int spare = 0; spare <= 5; ++spare) {
                str_t text;
                ASSERT_TRUE(text.reserve(n + spare));
                char16_t* buffer = text.get_buffer();
                for (int i = 0; i < n + spare; ++i)
                    buffer[i] = filler;
                buffer[n] = 0;
                EXPECT_EQ(text.length(), n) << int(filler) << " " << n << " " << spare;
            }
        }
    }
    // A text given with a length is read no further than that length.
    const char16_t units[] = {u'\xFFFF', u'\x8000', u'\x0001', u'x', u'y'};
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(str_t(units, n).length(), n) << n;
}

TEST(Str, BufferForAGivenLengthIsPrivateAndDropsTheNarrowCopy) {
    // A private string large enough keeps its buffer.
    str_t text(u"longer text");
    const char16_t* before = text.c_str();
    EXPECT_STREQ(text.mb_str(), "longer text");
    char16_t* buffer = text.buffer_for(3);
    ASSERT_EQ(buffer, before);
    buffer[0] = u'a';
    buffer[1] = 0;
    EXPECT_EQ(text, u"a");
    EXPECT_STREQ(text.mb_str(), "a");  // the copy made before the change is gone
    EXPECT_FALSE(text.shareable());

    // A shared one is copied away first: the other string keeps its text.
    str_t shared(u"shared");
    const str_t other(shared);
    char16_t* own = shared.buffer_for(2);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, other.c_str());
    own[0] = u'z';
    own[1] = 0;
    EXPECT_EQ(shared, u"z");
    EXPECT_EQ(other, u"shared");
    EXPECT_EQ(other.ref_count(), 1);

    // Too small, none at all, or shared with room to spare behind a shorter text (trimming keeps
    // the room of "abc   "): room for n units and the terminator.
    str_t roomy(u"abc   ");
    roomy.trim_right();
    ASSERT_EQ(roomy.capacity(), 6u);
    for (str_t small : {str_t(u"ab"), str_t(), roomy}) {
        char16_t* grown = small.buffer_for(6);
        ASSERT_NE(grown, nullptr);
        EXPECT_GE(small.capacity(), 6u);
        for (int i = 0; i < 6; ++i)
            grown[i] = u'q';
        grown[6] = 0;
        EXPECT_EQ(small, u"qqqqqq");
    }
    EXPECT_EQ(roomy, u"abc");
    EXPECT_EQ(text.buffer_for(-1), nullptr);
    EXPECT_EQ(text.buffer_for(str_t::max_length + 1), nullptr);
    EXPECT_EQ(text, u"a");
}

TEST(Str, GetBufferOnNothingGivesOneTerminatorUnit) {
    str_t text;
    char16_t* buffer = text.get_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(text.capacity(), 0u);
    EXPECT_TRUE(text.has_representation());
}

TEST(Str, RepresentationsUseTheStringsAllocatorAndAreFreed) {
    counting_value_allocator allocator;
    {
        str_t text(u"abc", &allocator);
        EXPECT_EQ(text.allocator(), &allocator);
        // The record and a buffer of exactly 4 units.
        EXPECT_EQ(allocator.live(), 2u);
        EXPECT_EQ(allocator.size_of(text.c_str()), 4 * sizeof(char16_t));
        str_t copy(text);  // shares: nothing allocated
        EXPECT_EQ(copy.allocator(), &allocator);
        EXPECT_EQ(allocator.live(), 2u);
        text.mb_str();
        EXPECT_EQ(allocator.live(), 3u);
        text.unshare();  // copy made with the string's allocator
        EXPECT_EQ(allocator.live(), 5u);
    }
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(allocator.allocations, allocator.frees);
}

TEST(Str, CopyOfAnUnshareableStringUsesTheSourcesAllocator) {
    counting_value_allocator allocator;
    str_t text(u"abc", &allocator);
    text.get_buffer();
    const int before = allocator.allocations;
    const str_t copy(text);
    EXPECT_EQ(copy.allocator(), &allocator);
    // Its own record and buffer, both drawn from the source's allocator.
    EXPECT_EQ(allocator.allocations, before + 2);
    EXPECT_EQ(allocator.size_of(copy.c_str()), 4 * sizeof(char16_t));
}

TEST(Str, BufferIsReplacedOnlyWhenItsRoomIsTooSmall) {
    counting_value_allocator allocator;
    str_t text(u"ab", &allocator);
    ASSERT_TRUE(text.reserve(3));
    const char16_t* reserved = text.c_str();
    const int before = allocator.allocations;
    text += u'c';  // exactly the room reserved
    EXPECT_EQ(text.c_str(), reserved);
    EXPECT_EQ(text.capacity(), 3u);
    EXPECT_EQ(allocator.allocations, before);
    EXPECT_EQ(text, u"abc");

    // A one-unit buffer holding nothing is room enough for an empty text.
    str_t empty(&allocator);
    const char16_t* buffer = empty.get_buffer();
    EXPECT_EQ(empty.get_buffer(), buffer);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(Str, FailedAllocationLeavesTheStringAsItWas) {
    limited_value_allocator allocator;
    const std::u16string long_text(100, u'x');
    // Room for the record, not for the buffer: no representation, nothing kept.
    allocator.limit = sizeof(ravel::str_rep_t);
    const str_t refused(long_text.c_str(), &allocator);
    EXPECT_FALSE(refused.has_representation());
    EXPECT_EQ(allocator.live(), 0u);

    allocator.limit = UINT32_MAX;
    str_t text(long_text.c_str(), &allocator);
    const str_t copy(text);
    allocator.limit = sizeof(ravel::str_rep_t);
    // The private copy cannot be made: the string keeps sharing its text.
    EXPECT_EQ(text.get_buffer(), nullptr);
    text.unshare();
    EXPECT_EQ(text.ref_count(), 2);
    EXPECT_EQ(text.c_str(), copy.c_str());
    EXPECT_FALSE(text.reserve(200));
    EXPECT_EQ(text.capacity(), 100u);
    EXPECT_EQ(text, long_text.c_str());
    EXPECT_EQ(allocator.live(), 2u);

    // Not even a record: still no representation, and nothing to write into.
    allocator.limit = 0;
    str_t none(&allocator);
    EXPECT_EQ(none.get_buffer(), nullptr);
    EXPECT_FALSE(none.reserve(5));
    EXPECT_FALSE(none.has_representation());
}

TEST(Str, TakesTheDefaultAllocatorSetLast) {
    ravel::ValueAllocator* const installed = str_t::default_allocator();
    counting_value_allocator first;
    counting_value_allocator second;
    str_t::set_default_allocator(&first);
    const str_t a(u"a");
    str_t::set_default_allocator(&second);
    const str_t b(u"b");
    str_t::set_default_allocator(installed);
    EXPECT_EQ(a.allocator(), &first);
    EXPECT_EQ(b.allocator(), &second);
    EXPECT_EQ(second.live(), 2u);
}

TEST(Str, CopiesOnSeveralThreadsShareSafely) {
    const str_t original(u"shared text \u00E9");
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                str_t copy(original);
                if (std::strcmp(copy.mb_str(), "shared text \xC3\xA9") == 0)
                    ++ok[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<int>(4, 500));
    EXPECT_EQ(original.ref_count(), 1);
}

TEST(Str, MoveLeavesTheSourceWithoutRepresentation) {
    str_t source(u"abc");
    str_t target(std::move(source));
    EXPECT_EQ(target, u"abc");
    EXPECT_EQ(target.ref_count(), 1);
    EXPECT_FALSE(source.has_representation());  // NOLINT: moved-from state is defined
}

}  // namespace
