// A database file kept open only by its connections, seen from another spelling of its path.
#include "db/engine/database.h"

#include "db/engine/connection.h"
#include "db/engine/ref_ptr.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kvd;
using engine_test::raised;

using DatabaseMut32 = engine_test::EngineStorageTest;

// When the last holder of a file closes while a connection still uses it, the Schema stays with
// the connection. Another spelling of the file's path is refused as long as it does (a second
// Schema would write over the first one's pages), and opens once the connection has closed.
TEST_F(DatabaseMut32, FileKeptByItsConnectionIsNotOpenedUnderAnotherSpelling)
{
    const std::u16string plain = wide(path("kept.map"));
    const std::u16string linked = wide(path("link.map"));
    {
        database_open_params_t record;
        record.path = plain.c_str();
        database_t maker;
        maker.open_with(record);
        maker.close();
    }
    storage_test::fs::create_symlink(path("kept.map"), path("link.map"));

    database_t first;
    first.open(plain.c_str(), nullptr, 0, 0, 0, 0);
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_TRUE(connection->open(ravel::str_t(plain.c_str())));
    first.close();
    ASSERT_EQ(Schema::live(), 1);

    database_t second;
    EXPECT_EQ(raised([&] { second.open(linked.c_str(), nullptr, 0, 0, 0, 0); }),
              "KVD Database is already open under another path");
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(Schema::live(), 1);

    connection->close();
    EXPECT_EQ(Schema::live(), 0);
    second.open(linked.c_str(), nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(second.is_open());
    second.close();
}

}  // namespace
