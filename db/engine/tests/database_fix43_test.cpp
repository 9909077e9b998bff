// A database open that fails, whose undoing fails as well: the caller is told why the open
// failed, and the undoing's own failure is written to the standard error stream, as a failed
// last write at close is, rather than lost without a word. So is a failure in ending a
// database when its last connection lets go of it.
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

constexpr const char16_t* db_path = u"/virtual/fix43_open.map";

int not_a_schema = 0;

// Which step of the undoing fails, and how.
enum class undo_failure_t { teardown_error, teardown_out_of_memory, schema_end_out_of_memory };

struct failing_undo_t {
    const char* name;
    undo_failure_t failure;
    const char* raised;    // the open's own error
    const char* reported;  // the line on standard error
};

// The engine's test fixture, with the failing hooks a test installs removed at its end.
class FailingHooksTest : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        set_engine_teardown_hook(nullptr);
        set_engine_plugins_stop_hook(nullptr);
        engine_test::EngineTest::TearDown();
    }
};

class DatabaseFix43 : public FailingHooksTest, public testing::WithParamInterface<failing_undo_t> {};

TEST_P(DatabaseFix43, AFailedUndoingOfAFailedOpenIsReported)
{
    const failing_undo_t& c = GetParam();
    switch (c.failure) {
    case undo_failure_t::teardown_error:
        set_schema_factory([](database_open_params_t&) -> Schema* { throw_engine_error("storage not found"); },
                           [](Schema* schema) { delete schema; });
        set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
        break;
    case undo_failure_t::teardown_out_of_memory:
        set_schema_factory([](database_open_params_t&) -> Schema* { throw_engine_error("storage not found"); },
                           [](Schema* schema) { delete schema; });
        set_engine_plugins_stop_hook([] { throw std::bad_alloc(); });
        break;
    case undo_failure_t::schema_end_out_of_memory:
        // A Schema that registers no server for its path, and whose end runs out of memory.
        set_schema_factory([](database_open_params_t&) { return reinterpret_cast<Schema*>(&not_a_schema); },
                           [](Schema*) { throw std::bad_alloc(); });
        break;
    }
    database_t database;
    database_open_params_t params;
    params.path = db_path;
    testing::internal::CaptureStderr();
    const std::string text = raised([&] { database.open_with(params); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.raised);
    EXPECT_NE(printed.find(c.reported), std::string::npos) << printed;
    EXPECT_FALSE(database.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
}

INSTANTIATE_TEST_SUITE_P(
    Failing, DatabaseFix43,
    testing::Values(failing_undo_t{"teardown_error", undo_failure_t::teardown_error, "storage not found",
                                   "Undoing a failed database open failed: teardown failed\n"},
                    failing_undo_t{"teardown_out_of_memory", undo_failure_t::teardown_out_of_memory,
                                   "storage not found", "Undoing a failed database open failed: out of memory\n"},
                    failing_undo_t{"schema_end_out_of_memory", undo_failure_t::schema_end_out_of_memory,
                                   "KVD Database server is not registered",
                                   "Undoing a failed database open failed: out of memory\n"}),
    [](const testing::TestParamInfo<failing_undo_t>& info) { return std::string(info.param.name); });

constexpr const char16_t* kept_path = u"/virtual/fix43_kept.map";

struct failing_last_close_t {
    const char* name;
    bool out_of_memory;    // the plug-ins' stop runs out of memory, else the teardown hook fails
    const char* reported;  // the line on standard error
};

class ConnectionCloseFix43 : public FailingHooksTest, public testing::WithParamInterface<failing_last_close_t> {};

// The last connection to a database closed under it ends the Schema and the engine; a teardown
// that fails then is not the connection's to raise, but is written to standard error rather
// than lost without a word. The engine is stopped all the same.
TEST_P(ConnectionCloseFix43, AFailedTeardownAfterTheLastConnectionIsReported)
{
    const failing_last_close_t& c = GetParam();
    database_t database;
    database.open(kept_path, nullptr, 0, 0, 0, 0);
    Connection* connection = nullptr;
    create_connection(&connection);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->open(ravel::str_t(kept_path)));
    database.close();
    ASSERT_EQ(Schema::live(), 1);
    if (c.out_of_memory)
        set_engine_plugins_stop_hook([] { throw std::bad_alloc(); });
    else
        set_engine_teardown_hook([] { throw_engine_error("teardown failed"); });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(connection->close());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(c.reported), std::string::npos) << printed;
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(connection->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failing, ConnectionCloseFix43,
    testing::Values(failing_last_close_t{"teardown_error", false, "Closing a connection failed: teardown failed\n"},
                    failing_last_close_t{"teardown_out_of_memory", true, "Closing a connection failed: out of memory\n"}),
    [](const testing::TestParamInfo<failing_last_close_t>& info) { return std::string(info.param.name); });

}  // namespace
