// A fixture for tests that run the engine: the schema double is installed, and every test ends
// with the engine stopped and its configuration freed.
#pragma once

#include "db/engine/config_tree.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/storage/tests/storage_test_support.h"
#include "schema_double.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace engine_test {

inline std::string raised(const std::function<void()>& action)
{
    try {
        action();
    } catch (const char* text) {
        return text;
    }
    return "(nothing raised)";
}

// True when a new connection opens on the path (it needs the clients running) and is released.
inline bool connection_opens(const char16_t* path)
{
    kvd::Connection* connection = nullptr;
    kvd::create_connection(&connection);
    if (connection == nullptr)
        return false;
    const bool opened = connection->open(ravel::str_t(path));
    connection->Release();
    return opened;
}

class EngineTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvd::engine_use_count(), 0);
        kvd::Schema::install(false);
    }
    void TearDown() override
    {
        kvd::Schema::uninstall();
        EXPECT_EQ(kvd::engine_use_count(), 0);
        EXPECT_FALSE(kvd::engine_running());
        EXPECT_EQ(kvd::Schema::live(), 0);
        kvd::config_free();
    }
};

// The same over the real storage, in a temporary folder of its own: the schema double opens the
// storage its open record names.
class EngineStorageTest : public storage_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(kvd::engine_use_count(), 0);
        kvd::Schema::install(true);
    }
    void TearDown() override
    {
        kvd::Schema::uninstall();
        EXPECT_EQ(kvd::engine_use_count(), 0);
        EXPECT_EQ(kvd::Schema::live(), 0);
        kvd::config_free();
        TempFolderTest::TearDown();
    }

    static std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
};

}  // namespace engine_test
