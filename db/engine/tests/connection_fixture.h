// A fixture for connection tests: a database open under the schema double and a closed
// connection. The connection is released at the end unless the test let it go (set it to null);
// the database is closed unless the test closed it.
#pragma once

#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

namespace engine_test {

class ConnectionFixture : public EngineTest {
protected:
    explicit ConnectionFixture(const char16_t* path) : path_(path) {}

    void SetUp() override
    {
        EngineTest::SetUp();
        database_.open(path_, nullptr, 0, 0, 0, 0);
        schema_ = database_.schema();
        ASSERT_NE(schema_, nullptr);
        kvd::create_connection(&connection_);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override
    {
        if (connection_ != nullptr) {
            EXPECT_EQ(connection_->Release(), 0);
        }
        database_.close_if_open();
        EngineTest::TearDown();
    }

    const char16_t* path_;
    kvd::database_t database_;
    kvd::Schema* schema_ = nullptr;
    kvd::Connection* connection_ = nullptr;
};

}  // namespace engine_test
