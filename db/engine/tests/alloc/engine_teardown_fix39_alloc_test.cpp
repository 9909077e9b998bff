// The last close of a database, and with it the engine's teardown, with each allocation failing
// in turn (operator new, then the C heap). Once the holder is closed (a close that runs out
// before it lets go leaves it open, to be closed again), no Schema or engine use is left, the
// engine is down, and the next open in the process succeeds: a teardown cut short
// must not leave the engine counted as running with its registries half stopped, where the new
// Schema could not register its "SERVER" implementation.
#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/engine/resources.h"
#include "db/engine/tests/engine_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace {

using namespace kvd;
using engine_test::connection_opens;

constexpr const char16_t* db_path = u"/virtual/engine_teardown_alloc.map";

// Which allocations fail: operator new's, or the C heap's (the registry's instance blocks, the
// engine heap).
enum class failing_t { new_, heap };

std::int64_t made(failing_t kind)
{
    return kind == failing_t::new_ ? alloc_test::allocations_made() : alloc_test::heap_allocations_made();
}

class EngineTeardownAlloc : public engine_test::EngineTest, public testing::WithParamInterface<failing_t> {};

// Closes an open holder with its n-th allocation failing, checks that the engine is down, and
// opens again. True when the close ran out of memory; `used` gets the close's allocations.
bool close_then_reopen(failing_t kind, std::int64_t n, const std::string& where, std::int64_t& used)
{
    database_t database;
    database.open(db_path, nullptr, 0, 0, 0, 0);
    bool raised = false;
    const std::int64_t start = made(kind);
    if (kind == failing_t::new_)
        alloc_test::fail_allocation_in(n);
    else
        alloc_test::fail_heap_allocation_in(n);
    try {
        database.close();
    } catch (const std::bad_alloc&) {
        raised = true;
    } catch (const char* text) {
        EXPECT_TRUE(std::string(text).ends_with("out of memory")) << where << ": " << text;
        raised = true;
    }
    alloc_test::fail_allocation_in(-1);
    alloc_test::fail_heap_allocation_in(-1);
    used = made(kind) - start;
    // A close that runs out before the holder lets go leaves it open, to be closed again.
    if (database.is_open()) {
        EXPECT_TRUE(raised) << where;
        EXPECT_TRUE(database.close()) << where;
    }
    EXPECT_EQ(Schema::live(), 0) << where;
    EXPECT_EQ(engine_use_count(), 0) << where;
    EXPECT_FALSE(engine_running()) << where;

    database_t again;
    EXPECT_EQ(engine_test::raised([&] { again.open(db_path, nullptr, 0, 0, 0, 0); }), "(nothing raised)") << where;
    EXPECT_TRUE(connection_opens(db_path)) << where;
    // The interface registry came back whole, with the operations plug-ins reach it through.
    for (const char16_t* resource : {u"InstantiateInterface", u"EnableInterfaceInstance", u"RemoveInterfaceInstance"})
        EXPECT_NE(resource_find(resource), nullptr) << where;
    if (again.is_open()) {
        EXPECT_TRUE(again.close()) << where;
    }
    EXPECT_FALSE(engine_running()) << where;
    return raised;
}

TEST_P(EngineTeardownAlloc, ALastCloseOutOfMemoryLeavesTheNextOpenWorking)
{
    alloc_sweep::no_failing_t guard;
    std::int64_t raised = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        std::int64_t used = 0;
        raised += close_then_reopen(GetParam(), n, "allocation " + std::to_string(n), used);
        if (HasFailure() || used <= n)
            break;
    }
    // operator new's failures reach the caller; the C heap's are mostly answered by a null block.
    if (GetParam() == failing_t::new_) {
        EXPECT_GT(raised, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Failing, EngineTeardownAlloc, testing::Values(failing_t::new_, failing_t::heap),
                         [](const testing::TestParamInfo<failing_t>& info) {
                             return info.param == failing_t::new_ ? std::string("new") : std::string("heap");
                         });

}  // namespace
