// A database closed under an open connection with each allocation failing in turn. The close
// may raise, with the holder closed or still open (to be closed again); either way the Schema
// lives on for the connection, and the connection's close ends it and the engine's use.
#include "../schema_double.cpp"  // the double joins this binary, which has no other test sources

#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/engine/tests/engine_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;

constexpr const char16_t* db_path = u"/virtual/database_close_alloc.map";

class DatabaseCloseAlloc : public engine_test::EngineTest {};

TEST_F(DatabaseCloseAlloc, UnderAnOpenConnection)
{
    alloc_sweep::no_failing_t guard;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::string where = "allocation " + std::to_string(n);
        std::int64_t used = 0;
        {
            database_t database;
            database.open(db_path, nullptr, 0, 0, 0, 0);
            Connection* connection = nullptr;
            create_connection(&connection);
            ASSERT_TRUE(connection->open(ravel::str_t(db_path)));
            std::string text;
            const bool raised = alloc_sweep::ran_out(n, [&] {
                try {
                    database.close();
                } catch (const char* error) {
                    text = error;
                }
            }, used);
            failed += raised;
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
        }
        if (HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
