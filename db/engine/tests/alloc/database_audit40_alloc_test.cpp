// A new connection made with each allocation failing in turn, operator new's and the C heap's
// (its parameter map's table): running out of memory is told by a null connection, never by a
// raise, and a connection that is made works.
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/tests/engine_test_support.h"
#include "db/runtime/arena.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;

constexpr const char16_t* db_path = u"/virtual/audit40_connection.map";

class DatabaseAudit40Alloc : public engine_test::EngineTest, public testing::WithParamInterface<bool> {};

TEST_P(DatabaseAudit40Alloc, ANewConnectionIsNullWhenMemoryRunsOut)
{
    const bool heap = GetParam();
    database_t database;
    database.open(db_path, nullptr, 0, 0, 0, 0);
    alloc_sweep::no_failing_t guard;
    std::int64_t refused = 0;
    for (std::int64_t n = 0; n < alloc_test::sweep_round_limit; ++n) {
        const std::string where = "allocation " + std::to_string(n);
        Connection* connection = nullptr;
        std::string raised = "(nothing raised)";
        const std::int64_t start = heap ? alloc_test::heap_allocations_made() : alloc_test::allocations_made();
        if (heap)
            alloc_test::fail_heap_allocation_in(n);
        else
            alloc_test::fail_allocation_in(n);
        try {
            create_connection(&connection);
        } catch (const char* text) {
            raised = text;
        } catch (...) {
            raised = "(something else)";
        }
        alloc_test::fail_allocation_in(-1);
        alloc_test::fail_heap_allocation_in(-1);
        const std::int64_t used =
            (heap ? alloc_test::heap_allocations_made() : alloc_test::allocations_made()) - start;
        EXPECT_EQ(raised, "(nothing raised)") << where;
        if (connection == nullptr) {
            ++refused;
        } else {
            EXPECT_TRUE(connection->open(ravel::str_t(db_path))) << where;
            EXPECT_EQ(connection->Release(), 0) << where;
        }
        if (HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(database.close());
}

// An arena that cannot get a block under an open database asks the databases to give memory
// back; when that walk runs out of memory too, the arena still makes its second try and answers
// a block (or null), never a raise its callers do not expect.
using ArenaAudit40Alloc = engine_test::EngineTest;

TEST_F(ArenaAudit40Alloc, AnArenaGetsItsBlockWhenThePressureHandlerRunsOutToo)
{
    database_t database;
    database.open(db_path, nullptr, 0, 0, 0, 0);
    alloc_sweep::no_failing_t guard;
    for (std::int64_t n = 0; n < 4; ++n) {
        arena_t arena;
        void* block = nullptr;
        std::string raised = "(nothing raised)";
        alloc_test::fail_heap_allocation_in(0);  // the arena's first try
        alloc_test::fail_allocation_in(n);       // the handler's walk
        try {
            block = arena.alloc(64);
        } catch (...) {
            raised = "(raised)";
        }
        alloc_test::fail_allocation_in(-1);
        alloc_test::fail_heap_allocation_in(-1);
        EXPECT_EQ(raised, "(nothing raised)") << "allocation " << n;
        EXPECT_NE(block, nullptr) << "allocation " << n;
    }
    EXPECT_TRUE(database.close());
}

INSTANTIATE_TEST_SUITE_P(Failing, DatabaseAudit40Alloc, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("heap") : std::string("new");
                         });

}  // namespace
