#include "core/allocator.h"
#include "core/str.h"

#include "counting_value_allocator.h"
#include "repeated_region.h"
#include "str_printer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using ravel::BasicChildAllocator;
using ravel::str_t;
using ravel::testing::counting_value_allocator;
using ravel::testing::refusing_value_allocator;
using ravel::testing::repeated_region_t;

// A child whose request to give back memory fails.
class throwing_child : public BasicChildAllocator {
public:
    using BasicChildAllocator::BasicChildAllocator;
    int32_t notify(int32_t) override { throw std::runtime_error("notify failed"); }
};

// A child whose notify throws: the exception reaches the caller and the registry's lock is left
// behind it. The lock is re-entrant, so only another thread can show that it was left.
TEST(AllocatorAudit33, NotifyThatThrowsLeavesTheRegistryUnlocked) {
    auto* parent = new ravel::CRTGeneralAllocator;
    auto* keeper = new BasicChildAllocator(parent);  // keeps the parent alive to the end
    {
        throwing_child child(parent);
        EXPECT_THROW(parent->notify_children(), std::runtime_error);
    }
    std::atomic<bool> registered{false};
    std::thread other([&] {
        BasicChildAllocator child(parent);
        registered = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!registered && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!registered) {
        // The thread still waits on the lock: leave it, the parent and the keeper as they are.
        other.detach();
        FAIL() << "another thread could not register a child after notify threw";
    }
    other.join();
    EXPECT_EQ(parent->child_count(), 1u);
    delete keeper;  // the last child: the parent ends with it
}

// One decoding call reads at most INT32_MAX bytes. A longer text must not come back as its first
// INT32_MAX bytes: here those bytes end exactly between two characters, so a decoding cut there
// looks sound. Each 64-byte piece is ten six-byte forms of "A" and four "b"s, and INT32_MAX is
// 63 modulo 64, so the cut falls after the third "b" of a piece.
TEST(StrUtf8Audit33, TextLongerThanOneDecodingCallIsRefusedNotCut) {
    std::string piece;
    for (int i = 0; i < 10; ++i)
        piece += "\xFC\x80\x80\x80\x81\x81";
    piece += "bbbb";
    ASSERT_EQ(piece.size(), 64u);
    ASSERT_EQ(std::size_t{INT32_MAX} % 64, 63u);
    const repeated_region_t text(piece, (std::size_t{1} << 31) + (std::size_t{1} << 24));
    ASSERT_NE(text.data(), nullptr);

    str_t s(u"old");
    EXPECT_EQ(s.from_utf8(reinterpret_cast<const char*>(text.data())), -1);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.length(), 0);
}

// A format that cannot allocate its text leaves the string as it was, and so a writable pointer
// handed out before it still keeps copies from sharing the text.
TEST(StrFormatAudit33, FailedFormatKeepsAnOutstandingWritablePointerUnshared) {
    for (const bool printf_rules : {true, false}) {
        SCOPED_TRACE(printf_rules ? "format" : "format_invariant");
        refusing_value_allocator allocator;
        str_t text(u"abc", &allocator);
        char16_t* writable = text.get_buffer();
        ASSERT_NE(writable, nullptr);
        allocator.refuse = true;
        if (printf_rules)
            text.format(u"%d", 12345);
        else
            text.format_invariant(u"%d", 12345);
        allocator.refuse = false;
        EXPECT_EQ(text, u"abc");
        EXPECT_FALSE(text.shareable());
        const str_t copy(text);
        writable[0] = u'X';
        EXPECT_EQ(text, u"Xbc");
        EXPECT_EQ(copy, u"abc");
    }
}

// Appending a string's own text goes through a copy of that text. When the copy cannot be made,
// nothing is appended, and nothing is read from where the copy should have been.
TEST(StrConcatAudit33, OwnTextWhoseCopyCannotBeMadeIsNotAppended) {
    ravel::ValueAllocator* const installed = str_t::default_allocator();
    refusing_value_allocator own;
    refusing_value_allocator others;
    struct append_case {
        const char* name;
        void (*append)(str_t&);
    };
    const append_case cases[] = {
        {"itself", [](str_t& text) { text += text; }},
        {"its own units", [](str_t& text) { text += text.c_str() + 2; }},
    };
    for (const append_case& c : cases) {
        SCOPED_TRACE(c.name);
        str_t text(u"abcdef", &own);
        str_t::set_default_allocator(&others);
        others.refuse = true;
        c.append(text);
        others.refuse = false;
        str_t::set_default_allocator(installed);
        EXPECT_EQ(text, u"abcdef");
    }
}

// replace works on copies of its two texts. A text with a writable pointer out is copied, not
// shared, and that copy can fail: then nothing is replaced (an empty search text would be found
// at the end without end, an empty replacement would delete every occurrence).
TEST(StrEditAudit33, ReplaceWhoseTextsCannotBeCopiedChangesNothing) {
    struct replace_case {
        const char* name;
        bool from_unshareable;
        const char16_t* from;
        const char16_t* to;
    };
    const replace_case cases[] = {
        {"search text, other length", true, u"X", u"YY"},
        {"search text, same length", true, u"X", u"Y"},
        {"replacement, other length", false, u"X", u"YY"},
        {"replacement, same length", false, u"X", u"Y"},
    };
    for (const replace_case& c : cases) {
        SCOPED_TRACE(c.name);
        refusing_value_allocator pinned;
        str_t from(c.from, c.from_unshareable ? &pinned : nullptr);
        str_t to(c.to, c.from_unshareable ? nullptr : &pinned);
        ASSERT_NE((c.from_unshareable ? from : to).get_buffer(), nullptr);
        str_t text(u"aXbXc");
        pinned.refuse = true;
        EXPECT_EQ(text.replace(from, to), 0);
        pinned.refuse = false;
        EXPECT_EQ(text, u"aXbXc");
    }
}

}  // namespace
