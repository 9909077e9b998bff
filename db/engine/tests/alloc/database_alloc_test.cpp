// A database opened, and closed under an open connection, with each allocation failing in turn.
// An open that fails leaves no Schema, no engine use and no registration behind, and the next
// open succeeds. The close
// may raise, with the holder closed or still open (to be closed again); either way the Schema
// lives on for the connection, and the connection's close ends it and the engine's use.
#include "../schema_double.cpp"  // the double joins this binary, which has no other test sources

#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/engine/tests/engine_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace {

using namespace kvd;
using engine_test::connection_opens;

constexpr const char16_t* db_path = u"/virtual/database_close_alloc.map";

class DatabaseAlloc : public engine_test::EngineTest {};

TEST_F(DatabaseAlloc, Open)
{
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::string text;
        database_t database;
        const bool failed = alloc_sweep::ran_out(n, [&] {
            try {
                database.open(db_path, nullptr, 0, 0, 0, 0);
            } catch (const char* error) {
                text = error;
            }
        }, used);
        // Running out of memory is told as such ("out of memory", or a table's "...: out of memory").
        EXPECT_TRUE(text.empty() || text.ends_with("out of memory")) << where << ": " << text;
        if (!database.is_open()) {
            EXPECT_EQ(Schema::live(), 0) << where;
            EXPECT_EQ(engine_use_count(), 0) << where;
            database.open(db_path, nullptr, 0, 0, 0, 0);
        }
        EXPECT_TRUE(connection_opens(db_path)) << where;
        EXPECT_TRUE(database.close()) << where;
        EXPECT_EQ(Schema::live(), 0) << where;
        EXPECT_EQ(engine_use_count(), 0) << where;
        return failed || !text.empty();
    });
}

TEST_F(DatabaseAlloc, CloseUnderAnOpenConnection)
{
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        database_t database;
        database.open(db_path, nullptr, 0, 0, 0, 0);
        Connection* connection = nullptr;
        create_connection(&connection);
        EXPECT_TRUE(connection->open(ravel::str_t(db_path)));
        std::string text;
        const bool raised = alloc_sweep::ran_out(n, [&] {
            try {
                database.close();
            } catch (const char* error) {
                text = error;
            }
        }, used);
        EXPECT_EQ(text, "") << where;
        EXPECT_EQ(Schema::live(), 1) << where;
        if (database.is_open()) {
            EXPECT_TRUE(raised) << where;
            EXPECT_TRUE(database.close()) << where;
        }
        // The Schema stays for the connection; the connection's end ends it.
        EXPECT_EQ(Schema::live(), 1) << where;
        EXPECT_TRUE(connection->close()) << where;
        EXPECT_EQ(connection->Release(), 0) << where;
        EXPECT_EQ(Schema::live(), 0) << where;
        EXPECT_EQ(engine_use_count(), 0) << where;
        return raised;
    });
}

// The connection that lets go of a Schema whose holders have all closed ends it and gives back the
// engine use it kept, also when the Schema's end runs out of memory (its last write, say): left
// running without a use, the engine would keep its logs and registries until the next start.
TEST_F(DatabaseAlloc, ALastConnectionStopsTheEngineWhenTheSchemasEndRunsOut)
{
    set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                       [](Schema* schema) {
                           delete schema;
                           throw std::bad_alloc();
                       });
    database_t database;
    database.open(db_path, nullptr, 0, 0, 0, 0);
    Connection* connection = nullptr;
    create_connection(&connection);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->open(ravel::str_t(db_path)));
    EXPECT_TRUE(database.close());
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_EQ(connection->Release(), 0);
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    Schema::install(false);
    database.open(db_path, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(connection_opens(db_path));
    EXPECT_TRUE(database.close());
}

}  // namespace
