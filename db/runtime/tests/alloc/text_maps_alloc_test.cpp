// The wide-string maps and the hash tables under them while each allocation of the engine heap
// in turn fails: an entry that cannot be stored leaves the map as it was, with nothing of its key
// or value kept (LeakSanitizer at exit), and the map goes on working.
#include "db/runtime/arena.h"
#include "db/runtime/hash_table.h"
#include "db/runtime/wstr_map.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using kvd::wstr_object_map_t;
using kvd::wstr_text_map_t;

constexpr std::int64_t sweep_limit = 10000;

// Runs `step` with the n-th C-heap allocation from now failing; false when it raised.
template <class F>
bool run_failing(std::int64_t n, std::int64_t& used, F&& step) {
    const std::int64_t start = alloc_test::heap_allocations_made();
    alloc_test::fail_heap_allocation_in(n);
    bool raised = false;
    try {
        step();
    } catch (const char* text) {
        // The map's own text for its copies, the hash map's for a chain entry.
        const std::string why = text;
        EXPECT_TRUE(why == "wide-string map: out of memory" || why == "hash_map_t: out of memory") << why;
        raised = true;
    }
    alloc_test::fail_heap_allocation_in(-1);
    used = alloc_test::heap_allocations_made() - start;
    return !raised;
}

std::map<std::u16string, std::u16string> contents(const wstr_text_map_t& map) {
    std::map<std::u16string, std::u16string> out;
    map.for_each([](const char16_t* key, const char16_t* value, void* argument) {
        (*static_cast<std::map<std::u16string, std::u16string>*>(argument))[key] = value;
    }, &out);
    return out;
}

// Keys enough to fill most of a map's 101 buckets: a new key mostly needs a chain entry.
std::u16string some_key(int i)
{
    return u"key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 40)) + std::u16string(1, static_cast<char16_t>(u'a' + i / 40));
}

TEST(TextMapAlloc, AFailedSetLeavesTheMapAsItWas) {
    for (const char16_t* key : {u"LOG", u"NEW-KEY", u"keyCa", u"added", u"zz-1", u"zz-2", u"zz-3"}) {
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            wstr_text_map_t map;
            for (int i = 0; i < 200; ++i)
                map.set(some_key(i).c_str(), u"value");
            map.set(u"LOG", u"old");
            const auto before = contents(map);
            std::int64_t used = 0;
            const bool done = run_failing(n, used, [&] { map.set(key, u"new value"); });
            auto expected = before;
            if (done)
                expected[key] = u"new value";
            EXPECT_EQ(contents(map), expected) << "allocation " << n;
            map.set(key, u"again");
            EXPECT_EQ(std::u16string(map.find(key)), u"again");
            if (::testing::Test::HasFailure() || used <= n)
                break;
        }
    }
}

TEST(ObjectMapAlloc, AFailedSetLeavesTheMapAsItWas) {
    int values[50];
    for (std::int64_t n = 0; n < sweep_limit; ++n) {
        wstr_object_map_t map;
        for (int i = 0; i < 40; ++i)
            map.set(some_key(i).c_str(), &values[i]);
        std::int64_t used = 0;
        const bool done = run_failing(n, used, [&] { map.set(u"added", &values[45]); });
        EXPECT_EQ(map.size(), done ? 41u : 40u) << "allocation " << n;
        EXPECT_EQ(map.find(u"added"), done ? &values[45] : nullptr) << "allocation " << n;
        EXPECT_EQ(map.find(some_key(1).c_str()), &values[1]);
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
}

// 32-bit keys set while the C heap fails at each allocation in turn: a set that cannot chain
// its entry answers null and stores nothing, growth that cannot get its buckets keeps the old
// ones, and every key stored before reads back.
TEST(IntHashAlloc, AFailedSetStoresNothingAndLosesNothing) {
    int values[200];
    for (std::int64_t n = 0; n < sweep_limit; ++n) {
        kvd::int_hash_t* table = kvd::int_hash_t::create(31, nullptr);
        ASSERT_NE(table, nullptr);
        std::map<std::uint32_t, void*> model;
        std::int64_t used = 0;
        const std::int64_t start = alloc_test::heap_allocations_made();
        alloc_test::fail_heap_allocation_in(n);
        for (std::uint32_t i = 0; i < 200; ++i) {
            const std::uint32_t key = i * 31 % 97 + (i / 97) * 1000;  // collisions in 31 buckets
            if (table->set(key, &values[i]) != nullptr)
                model[key] = &values[i];
        }
        alloc_test::fail_heap_allocation_in(-1);
        used = alloc_test::heap_allocations_made() - start;
        EXPECT_EQ(table->count(), model.size()) << "allocation " << n;
        for (const auto& [key, value] : model)
            EXPECT_EQ(table->find(key), value) << "allocation " << n << " key " << key;
        kvd::int_hash_t::destroy(&table);
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
}

// An integer boxed in an arena that cannot get a block reads back as itself or raises, never as
// another integer.
TEST(ArenaAlloc, ABoxedIntegerIsItselfOrRaises) {
    for (std::int64_t n = 0; n < sweep_limit; ++n) {
        kvd::arena_t arena;
        const std::int64_t start = alloc_test::heap_allocations_made();
        alloc_test::fail_heap_allocation_in(n, 2);  // the arena's try and its retry
        kvd::item_t item = 0;
        bool raised = false;
        try {
            item = arena.box_int(123456);
        } catch (const char* text) {
            EXPECT_STREQ(text, "out of memory");
            raised = true;
        }
        alloc_test::fail_heap_allocation_in(-1);
        const std::int64_t used = alloc_test::heap_allocations_made() - start;
        if (!raised) {
            EXPECT_EQ(kvd::unbox_int(item), 123456) << "allocation " << n;
        }
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
}

}  // namespace
