// The engine's memory-pressure handler: open databases give cached memory back when an arena
// cannot get a block.
#include "db/runtime/arena.h"
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace kvd;

class MemoryPressureTest : public engine_test::EngineTest {};

TEST_F(MemoryPressureTest, RunningEngineInstallsTheHandlerAndTeardownRemovesIt)
{
    EXPECT_EQ(current_memory_pressure_handler(), nullptr);
    {
        database_t database;
        database.open(u"/virtual/pressure-a.map", nullptr, 0, 0, 0, 0);
        EXPECT_EQ(current_memory_pressure_handler(), &release_cached_memory);
    }
    EXPECT_EQ(current_memory_pressure_handler(), nullptr);
}

TEST_F(MemoryPressureTest, EveryOpenSchemaIsNotifiedOnce)
{
    database_t a;
    database_t b;
    database_t a_again;
    a.open(u"/virtual/pressure-a.map", nullptr, 0, 0, 0, 0);
    b.open(u"/virtual/pressure-b.map", nullptr, 0, 0, 0, 0);
    a_again.open(u"/virtual/pressure-a.map", nullptr, 0, 0, 0, 0);
    ASSERT_NE(a.schema(), b.schema());
    EXPECT_EQ(a.schema(), a_again.schema());

    // Both schemas share one general allocator, which notifies its children once per call.
    release_cached_memory();
    EXPECT_EQ(a.schema()->notified(), 1);
    EXPECT_EQ(b.schema()->notified(), 1);

    b.close();
    release_cached_memory();
    EXPECT_EQ(a.schema()->notified(), 2);
}

TEST_F(MemoryPressureTest, PressureOnAThreadHoldingTheEngineLockDoesNotWalkTheSchemas)
{
    database_t database;
    database.open(u"/virtual/pressure-a.map", nullptr, 0, 0, 0, 0);
    const memory_pressure_handler_t handler = current_memory_pressure_handler();
    ASSERT_NE(handler, nullptr);
    {
        // As when an allocation runs out while a Schema is being built or torn down: the
        // engine lock is held, twice over, by this very thread.
        engine_guard_t outer(engine_lock());
        engine_guard_t inner(engine_lock());
        EXPECT_TRUE(engine_lock_t::held_by_this_thread());
        handler();
        EXPECT_EQ(database.schema()->notified(), 0);
    }
    EXPECT_FALSE(engine_lock_t::held_by_this_thread());
    handler();
    EXPECT_EQ(database.schema()->notified(), 1);
}

TEST_F(MemoryPressureTest, WithoutARunningEngineNothingHappens)
{
    release_cached_memory();
    EXPECT_FALSE(engine_running());
}

}  // namespace
