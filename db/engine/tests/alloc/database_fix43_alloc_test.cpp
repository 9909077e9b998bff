// A database open that fails while its teardown fails too, with each allocation failing in turn,
// those of the report of the teardown's failure included: once the open has met its own failure,
// the caller is told that one, never the report's running out of memory, and the engine is down.
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/tests/engine_test_support.h"
#include "db/runtime/error.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;

bool create_reached = false;

class DatabaseFix43Alloc : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        set_engine_teardown_hook(nullptr);
        engine_test::EngineTest::TearDown();
    }
};

TEST_F(DatabaseFix43Alloc, AFailedOpenIsToldItsOwnErrorWhenReportingItsUndoingRunsOut)
{
    set_schema_factory(
        [](database_open_params_t&) -> Schema* {
            create_reached = true;
            throw_engine_error("storage not found");
        },
        [](Schema* schema) { delete schema; });
    set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
    database_open_params_t params;
    params.path = u"/virtual/fix43_alloc.map";
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        database_t database;
        create_reached = false;
        testing::internal::CaptureStderr();
        // The raised text is kept as its pointer while allocations may fail, and copied after.
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] { database.open_with(params); });
        testing::internal::GetCapturedStderr();
        used = run.used;
        const std::string text = run.text != nullptr ? run.text : "";
        if (create_reached)
            EXPECT_EQ(text, "storage not found") << where << (run.out_of_memory ? " (ran out)" : "");
        else
            EXPECT_TRUE(run.out_of_memory || text.ends_with("out of memory")) << where << ": " << text;
        EXPECT_FALSE(database.is_open()) << where;
        EXPECT_EQ(engine_use_count(), 0) << where;
        EXPECT_FALSE(engine_running()) << where;
        return !create_reached;
    });
}

}  // namespace
