// The interface registry's instance blocks (taken with calloc) failing in turn while a database
// opens: the engine's start, the Schema's own block and the clients' start take one each. Running
// out there is a failed open, told as "out of memory", never the end of the process or an open
// that goes on as though no database were open under the path.
#include "core/tests/alloc_support/failing_new.h"
#include "db/engine/tests/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;
using engine_test::connection_opens;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/instance_block_alloc.map";

// Ends failing on leaving, also when an assertion leaves early.
struct zeroed_failing_off_t {
    ~zeroed_failing_off_t() { alloc_test::fail_zeroed_allocation_in(-1); }
};

class InstanceBlockAlloc : public engine_test::EngineTest {};

TEST_F(InstanceBlockAlloc, AnOpenWhoseBlockCannotBeHadFailsAndTheNextOpenWorks)
{
    zeroed_failing_off_t off;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100; ++n) {
        const std::string where = "block " + std::to_string(n);
        database_t database;
        const std::int64_t start = alloc_test::zeroed_allocations_made();
        alloc_test::fail_zeroed_allocation_in(n);
        const std::string text = raised([&] { database.open(db_path, nullptr, 0, 0, 0, 0); });
        alloc_test::fail_zeroed_allocation_in(-1);
        const std::int64_t used = alloc_test::zeroed_allocations_made() - start;
        if (used > n) {
            ++failed;
            EXPECT_EQ(text, "out of memory") << where;
            EXPECT_FALSE(database.is_open()) << where;
            EXPECT_EQ(engine_use_count(), 0) << where;
            EXPECT_FALSE(engine_running()) << where;
            EXPECT_EQ(Schema::live(), 0) << where;
            EXPECT_EQ(raised([&] { database.open(db_path, nullptr, 0, 0, 0, 0); }), "(nothing raised)") << where;
        } else {
            EXPECT_EQ(text, "(nothing raised)") << where;
        }
        EXPECT_TRUE(connection_opens(db_path)) << where;
        database.close_if_open();
        if (HasFailure() || used <= n)
            break;
    }
    // The logs' start, the Schema's block and the client with its log: four blocks at least.
    EXPECT_GE(failed, 4);
}

TEST_F(InstanceBlockAlloc, ASecondOpenOfAnOpenPathThatCannotHaveItsBlockBuildsNoSecondSchema)
{
    // Read as "not open under this path", the failure would have a second Schema made over the
    // file the first one has open.
    zeroed_failing_off_t off;
    database_t first;
    first.open(db_path, nullptr, 0, 0, 0, 0);
    ASSERT_EQ(Schema::live(), 1);
    database_t second;
    alloc_test::fail_zeroed_allocation_in(0);
    EXPECT_EQ(raised([&] { second.open(db_path, nullptr, 0, 0, 0, 0); }), "out of memory");
    alloc_test::fail_zeroed_allocation_in(-1);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_TRUE(connection_opens(db_path));
    second.open(db_path, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_TRUE(second.close());
    EXPECT_TRUE(first.close());
}

}  // namespace
