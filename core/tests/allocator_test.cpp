#include "core/allocator.h"

#include "core/blob.h"
#include "core/str.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ravel::BaseGeneralAllocator;
using ravel::BasicChildAllocator;
using ravel::ChildAllocator;

// A general allocator over malloc that reports its own end.
class probe_general_allocator : public BaseGeneralAllocator {
public:
    explicit probe_general_allocator(bool* destroyed) : destroyed_(destroyed) {}
    ~probe_general_allocator() override { *destroyed_ = true; }
    void* allocate(ChildAllocator*, size_t size) override { return std::malloc(size); }
    void free(ChildAllocator*, void* block) override { std::free(block); }

private:
    bool* destroyed_;
};

// A child with a cache: records each notify it receives in a shared log.
class caching_child : public BasicChildAllocator {
public:
    caching_child(ravel::GeneralAllocator* parent, int id, std::vector<int>* log)
        : BasicChildAllocator(parent), id_(id), log_(log) {}
    int32_t notify(int32_t level) override {
        log_->push_back(id_ * 10 + level);
        return 0;
    }
    int32_t cached_size() override { return 64; }

private:
    int id_;
    std::vector<int>* log_;
};

// A value allocator that hands out nothing and records what it is asked.
class recording_value_allocator : public ravel::ValueAllocator {
public:
    void* allocate(uint32_t size) override {
        sizes.push_back(size);
        return nullptr;
    }
    void free(void*) override { ++frees; }

    std::vector<uint32_t> sizes;
    int frees = 0;
};

TEST(ValueAllocate, PassesSizesUpTo32BitsAndNoNullBlocks) {
    recording_value_allocator allocator;
    EXPECT_EQ(ravel::value_allocate(&allocator, UINT32_MAX), nullptr);
    EXPECT_EQ(ravel::value_allocate(&allocator, size_t{UINT32_MAX} + 1), nullptr);
    EXPECT_EQ(ravel::value_allocate(&allocator, size_t{UINT32_MAX} + 9), nullptr);
    // The size is never cut down to 32 bits: only the first request reaches the allocator.
    EXPECT_EQ(allocator.sizes, std::vector<uint32_t>{UINT32_MAX});
    // Nor without an allocator, where the run time could give such a block.
    EXPECT_EQ(ravel::value_allocate(nullptr, size_t{UINT32_MAX} + 1), nullptr);

    ravel::value_free(&allocator, nullptr);
    EXPECT_EQ(allocator.frees, 0);
    int block = 0;
    ravel::value_free(&allocator, &block);
    EXPECT_EQ(allocator.frees, 1);
}

TEST(BasicChildAllocator, WithoutParentAllocatesNothingAndRegistersNowhere) {
    BasicChildAllocator child(nullptr);
    EXPECT_EQ(child.parent(), nullptr);
    EXPECT_EQ(child.allocate(16), nullptr);
    int on_stack = 0;
    child.free(&on_stack);  // ignored: there is no parent to pass it to
    EXPECT_EQ(child.notify(0), 0);
    EXPECT_EQ(child.cached_size(), 0);
}

TEST(BaseGeneralAllocator, DestroysItselfWhenLastChildUnregisters) {
    bool destroyed = false;
    auto* parent = new probe_general_allocator(&destroyed);
    auto first = std::make_unique<BasicChildAllocator>(parent);
    auto second = std::make_unique<BasicChildAllocator>(parent);
    EXPECT_EQ(parent->child_count(), 2u);
    void* block = first->allocate(32);
    ASSERT_NE(block, nullptr);
    first->free(block);
    first.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(parent->child_count(), 1u);
    second.reset();
    EXPECT_TRUE(destroyed);
}

TEST(BaseGeneralAllocator, IgnoresUnregisteringAChildItDoesNotHold) {
    bool destroyed = false;
    auto* parent = new probe_general_allocator(&destroyed);
    BasicChildAllocator held(parent);
    BasicChildAllocator stranger(nullptr);
    parent->unregister_child(&stranger);
    EXPECT_EQ(parent->child_count(), 1u);
    EXPECT_FALSE(destroyed);
}

TEST(BaseGeneralAllocator, RegistersEveryChildBeyondThirtyTwo) {
    // Every child stays registered, so the parent outlives all of them and all are notified.
    bool destroyed = false;
    auto* parent = new probe_general_allocator(&destroyed);
    std::vector<int> log;
    std::vector<std::unique_ptr<caching_child>> children;
    for (int i = 0; i < 33; ++i)
        children.push_back(std::make_unique<caching_child>(parent, i, &log));
    EXPECT_EQ(parent->child_count(), 33u);
    parent->notify_children();
    EXPECT_EQ(log.size(), 33u);
    // Children end in any order; the parent ends with the last of them.
    for (int i = 0; i < 32; ++i)
        children[i].reset();
    EXPECT_FALSE(destroyed);
    void* block = children[32]->allocate(8);
    EXPECT_NE(block, nullptr);
    children[32]->free(block);
    children[32].reset();
    EXPECT_TRUE(destroyed);
}

TEST(BaseGeneralAllocator, NotifiesChildrenInOrderWithLevelZeroAfterRemovals) {
    bool destroyed = false;
    auto* parent = new probe_general_allocator(&destroyed);
    std::vector<int> log;
    auto a = std::make_unique<caching_child>(parent, 1, &log);
    auto b = std::make_unique<caching_child>(parent, 2, &log);
    auto c = std::make_unique<caching_child>(parent, 3, &log);
    BasicChildAllocator plain(parent);  // no cache: its notify does nothing
    b.reset();
    parent->notify_children();
    EXPECT_EQ(log, (std::vector<int>{10, 30}));
}

TEST(BaseGeneralAllocator, UnregisteringKeepsTheOrderOfTheOthers) {
    bool destroyed = false;
    auto* parent = new probe_general_allocator(&destroyed);
    std::vector<int> log;
    std::vector<std::unique_ptr<caching_child>> children;
    for (int i = 1; i <= 4; ++i)
        children.push_back(std::make_unique<caching_child>(parent, i, &log));
    children[1].reset();
    parent->notify_children();
    EXPECT_EQ(log, (std::vector<int>{10, 30, 40}));
    log.clear();
    children[0].reset();
    parent->notify_children();
    EXPECT_EQ(log, (std::vector<int>{30, 40}));
}

TEST(CRTGeneralAllocator, ZeroBytesGiveNull) {
    ravel::GeneralAllocator* crt = ravel::GetCRTGeneralAllocator();
    BasicChildAllocator child(crt);
    EXPECT_EQ(crt->allocate(&child, 0), nullptr);
    void* block = child.allocate(24);
    ASSERT_NE(block, nullptr);
    child.free(block);
    child.free(nullptr);
}

TEST(CRTGeneralAllocator, EndsWithItsLastChild) {
    // Under the address sanitizer a leak or a second release of the allocator is reported.
    auto* crt = new ravel::CRTGeneralAllocator;
    {
        BasicChildAllocator child(crt);
        void* block = child.allocate(10);
        EXPECT_NE(block, nullptr);
        child.free(block);
        EXPECT_EQ(crt->child_count(), 1u);
    }
}

TEST(CRTGeneralAllocator, ProcessWideOneStaysUsableAfterItsLastChildEnds) {
    // Whether or not other children hold the process-wide allocator, a child made after one
    // ended must never be bound to a destroyed allocator.
    {
        BasicChildAllocator child(ravel::GetCRTGeneralAllocator());
    }
    BasicChildAllocator child(ravel::GetCRTGeneralAllocator());
    void* block = child.allocate(16);
    ASSERT_NE(block, nullptr);
    child.free(block);
}

TEST(CRTGeneralAllocator, ProcessWideOneTakenOnceOutlivesItsLastChild) {
    // A caller may keep the pointer and bind to it later: the process-wide allocator must not
    // end when what was its last child ends (run alone, as the test runner runs each test, nothing
    // else in the process holds it).
    ravel::GeneralAllocator* crt = ravel::GetCRTGeneralAllocator();
    {
        BasicChildAllocator child(crt);
    }
    BasicChildAllocator child(crt);
    void* block = child.allocate(16);
    ASSERT_NE(block, nullptr);
    child.free(block);
    EXPECT_EQ(ravel::GetCRTGeneralAllocator(), crt);
}

TEST(CRTGeneralAllocator, ProcessWideOneSurvivesLastChildEndingWhileAnotherThreadBinds) {
    // Threads bind children to the process-wide allocator and end them, over and over, so that
    // again and again one thread ends what was the last child while another takes the allocator
    // and binds a new one. A child bound to an allocator that ended is reported by the address
    // sanitizer (or crashes). Run alone, as the test runner runs each test, nothing else in the
    // process holds the allocator, so its last child does end here.
    constexpr int rounds = 4000;
    auto bind_and_end_children = [] {
        for (int i = 0; i < rounds; ++i) {
            BasicChildAllocator child(ravel::GetCRTGeneralAllocator());
            void* block = child.allocate(8);
            EXPECT_NE(block, nullptr);
            child.free(block);
        }
    };
    auto bind_and_end_value_allocators = [] {
        for (int i = 0; i < rounds; ++i) {
            ravel::DefaultValueAllocator values;
            void* block = values.allocate(8);
            EXPECT_NE(block, nullptr);
            values.free(block);
        }
    };
    std::thread first(bind_and_end_children);
    std::thread second(bind_and_end_value_allocators);
    bind_and_end_children();
    first.join();
    second.join();
}

TEST(CRTGeneralAllocator, FirstUseFromSeveralThreadsBuildsOneAllocator) {
    // Threads released together all make the first call (run alone, as the test runner runs
    // each test, nothing has built the allocator yet): they must all be handed the same one.
    constexpr int thread_count = 4;
    std::atomic<int> waiting{thread_count};
    ravel::GeneralAllocator* taken[thread_count] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            taken[t] = ravel::GetCRTGeneralAllocator();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (ravel::GeneralAllocator* crt : taken)
        EXPECT_EQ(crt, ravel::GetCRTGeneralAllocator());
}

TEST(CRTGeneralAllocator, IsOneProcessWideObjectWhileChildrenLive) {
    ravel::ChildAllocator* child = ravel::default_child_allocator();
    EXPECT_EQ(child, ravel::default_child_allocator());
    EXPECT_EQ(child->parent(), ravel::GetCRTGeneralAllocator());
}

TEST(ContainerAllocator, DrawsFromTheDefaultChild) {
    std::vector<int, ravel::container_allocator<int>> numbers;
    EXPECT_EQ(numbers.get_allocator().child(), ravel::default_child_allocator());
    for (int i = 0; i < 100; ++i)
        numbers.push_back(i);
    EXPECT_EQ(numbers[99], 99);
}

TEST(DefaultValueAllocators, InstallOnceAndStaySame) {
    ravel::install_default_value_allocators();
    ravel::ValueAllocator* for_strings = ravel::str_t::default_allocator();
    ravel::ValueAllocator* for_blobs = ravel::blob_t::default_allocator();
    ASSERT_NE(for_strings, nullptr);
    ASSERT_NE(for_blobs, nullptr);
    EXPECT_NE(for_strings, for_blobs);
    ravel::install_default_value_allocators();
    EXPECT_EQ(ravel::str_t::default_allocator(), for_strings);
    EXPECT_EQ(ravel::blob_t::default_allocator(), for_blobs);

    ravel::str_t text(u"through the default");
    EXPECT_EQ(text.allocator(), for_strings);
    ravel::blob_t bytes("xyz", 3);
    EXPECT_EQ(bytes.allocator(), for_blobs);
    EXPECT_EQ(bytes.size(), 3u);
}

}  // namespace
