// A database open that fails while the engine's teardown, run to undo the open's engine use,
// fails as well: the caller is told why the open failed, and the engine is down and opens again.
#include "db/engine/database.h"

#include "db/engine/engine.h"
#include "db/runtime/error.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/audit40_open.map";

// How the teardown fails: a layer's teardown hook raising an engine error, or the plug-ins'
// stop hook running out of memory.
enum class teardown_failure_t { engine_error, out_of_memory };

struct failing_open_t {
    const char* name;
    bool null_path;  // else the catalogue's create raises
    teardown_failure_t teardown;
    const char* expected;
};

// Every test leaves the hooks removed.
class DatabaseAudit40Close : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        set_engine_teardown_hook(nullptr);
        set_engine_plugins_stop_hook(nullptr);
        engine_test::EngineTest::TearDown();
    }
};

class DatabaseAudit40 : public DatabaseAudit40Close, public testing::WithParamInterface<failing_open_t> {};

TEST_P(DatabaseAudit40, AFailedOpenIsToldItsOwnErrorWhenTheTeardownFailsToo)
{
    const failing_open_t& c = GetParam();
    if (!c.null_path) {
        set_schema_factory([](database_open_params_t&) -> Schema* { throw_engine_error("storage not found"); },
                           [](Schema* schema) { delete schema; });
    }
    if (c.teardown == teardown_failure_t::engine_error)
        set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
    else
        set_engine_plugins_stop_hook([] { throw std::bad_alloc(); });

    database_t database;
    database_open_params_t params;
    params.path = c.null_path ? nullptr : db_path;
    EXPECT_EQ(raised([&] { database.open_with(params); }), c.expected);
    EXPECT_FALSE(database.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());

    // The engine was taken down all the same: a later open starts it again.
    set_engine_teardown_hook(nullptr);
    set_engine_plugins_stop_hook(nullptr);
    Schema::install(false);
    database.open(db_path, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(engine_test::connection_opens(db_path));
    EXPECT_TRUE(database.close());
}

INSTANTIATE_TEST_SUITE_P(
    Failing, DatabaseAudit40,
    testing::Values(failing_open_t{"missing_path_hook_error", true, teardown_failure_t::engine_error,
                                   "KVD Database path is missing"},
                    failing_open_t{"missing_path_out_of_memory", true, teardown_failure_t::out_of_memory,
                                   "KVD Database path is missing"},
                    failing_open_t{"storage_hook_error", false, teardown_failure_t::engine_error, "storage not found"},
                    failing_open_t{"storage_out_of_memory", false, teardown_failure_t::out_of_memory,
                                   "storage not found"}),
    [](const testing::TestParamInfo<failing_open_t>& info) { return std::string(info.param.name); });

// The last close, whose Schema's end fails, with the teardown failing too: the caller is told of
// the Schema's failure (what changed may not have reached the file), and the engine is down.
TEST_F(DatabaseAudit40Close, ALastCloseIsToldTheSchemasFailureWhenTheTeardownFailsToo)
{
    for (const bool out_of_memory : {false, true}) {
        const std::string where = out_of_memory ? "out of memory" : "engine error";
        if (out_of_memory)
            set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                               [](Schema* schema) {
                                   delete schema;
                                   throw std::bad_alloc();
                               });
        else
            set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                               [](Schema* schema) {
                                   delete schema;
                                   throw_engine_error("last write failed");
                               });
        database_t database;
        database.open(db_path, nullptr, 0, 0, 0, 0);
        set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
        std::string text;
        try {
            database.close();
            text = "(nothing raised)";
        } catch (const std::bad_alloc&) {
            text = "out of memory";
        } catch (const char* error) {
            text = error;
        }
        EXPECT_EQ(text, out_of_memory ? "out of memory" : "last write failed") << where;
        EXPECT_FALSE(database.is_open()) << where;
        EXPECT_EQ(engine_use_count(), 0) << where;
        EXPECT_FALSE(engine_running()) << where;
        set_engine_teardown_hook(nullptr);
    }
}

// The last close's teardown, two of whose steps fail with engine errors: the caller is told the
// first, whose text the second's must not have replaced.
TEST_F(DatabaseAudit40Close, ALastCloseIsToldTheTeardownsFirstFailure)
{
    database_t database;
    database.open(db_path, nullptr, 0, 0, 0, 0);
    set_engine_plugins_stop_hook([] { throw_engine_error("plug-ins stop failed"); });
    set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
    EXPECT_EQ(raised([&] { database.close(); }), "plug-ins stop failed");
    EXPECT_FALSE(database.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
}

}  // namespace
