#include "core/allocator.h"
#include "core/str.h"

#include "repeated_region.h"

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
using ravel::testing::repeated_region_t;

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

}  // namespace
