// The last close of a map in the process, the catalogue's Schema and the engine's stop and
// teardown with it, with each allocation failing in turn (operator new's, then the C heap's).
// Once the holder is closed (a close that runs out before it lets go stays open, to be closed
// again), the engine is down with no use left, and the next open of the map succeeds and reads
// its table: a stop cut short must not leave the engine counted as running over half-stopped
// registries, where the next Schema is refused with "Interfaces startup failed".
#include "../catalog_test_support.h"
#include "core/tests/alloc_support/failing_new.h"
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/resources.h"
#include "db/runtime/column_types.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

using namespace kvd;

namespace {

enum class failing_t { new_, heap };

std::int64_t made(failing_t kind)
{
    return kind == failing_t::new_ ? alloc_test::allocations_made() : alloc_test::heap_allocations_made();
}

// No engine use of the fixture's own: the last close tears the engine down.
class EngineCloseAlloc : public storage_test::TempFolderTest, public testing::WithParamInterface<failing_t> {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(engine_use_count(), 0);
        install_catalogue();
        const std::string narrow = path("map.kvd");
        file_ = std::u16string(narrow.begin(), narrow.end());
        database_t db;
        db.open(file_.c_str(), nullptr, 0, 0, 0, 0);
        const column_info_t columns[] = {catalog_test::column(u"name", column_string)};
        db.schema()->create_table(nullptr, u"towns", 1, columns, nullptr);
        db.close();
    }
    void TearDown() override
    {
        EXPECT_EQ(engine_use_count(), 0);
        EXPECT_FALSE(engine_running());
        set_schema_factory(nullptr, nullptr);
        set_schema_allocator(nullptr);
        TempFolderTest::TearDown();
    }

    std::u16string file_;
};

TEST_P(EngineCloseAlloc, ALastCloseOutOfMemoryLeavesTheNextOpenWorking)
{
    const failing_t kind = GetParam();
    std::int64_t raised = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::string where = "allocation " + std::to_string(n);
        database_t db;
        db.open(file_.c_str(), nullptr, 0, 0, 0, 0);
        const std::int64_t start = made(kind);
        if (kind == failing_t::new_)
            alloc_test::fail_allocation_in(n);
        else
            alloc_test::fail_heap_allocation_in(n, 2);
        std::string error;
        try {
            db.close();
        } catch (const std::bad_alloc&) {
            error = "std::bad_alloc";
        } catch (const char* text) {
            error = text;
        }
        alloc_test::fail_allocation_in(-1);
        alloc_test::fail_heap_allocation_in(-1);
        const std::int64_t used = made(kind) - start;
        // An allocation of the close that failed is told, never a close reported as done: the
        // teardown goes on past a step that ran out and raises what it ran into at the end.
        if (kind == failing_t::new_ && used > n) {
            EXPECT_FALSE(error.empty()) << where;
        }
        if (!error.empty()) {
            ++raised;
            EXPECT_TRUE(error == "std::bad_alloc" || error.ends_with("out of memory")) << where << ": " << error;
        }
        if (db.is_open()) {
            EXPECT_FALSE(error.empty()) << where;
            EXPECT_EQ(catalog_test::raised_text([&] { db.close(); }), "(nothing raised)") << where;
        }
        EXPECT_EQ(engine_use_count(), 0) << where;
        EXPECT_FALSE(engine_running()) << where;

        database_t again;
        EXPECT_EQ(catalog_test::raised_text([&] { again.open(file_.c_str(), nullptr, 0, 0, 0, 0); }),
                  "(nothing raised)")
            << where;
        if (again.is_open()) {
            EXPECT_NE(again.schema()->find_table(u"towns"), nullptr) << where;
    // The interface registry came back whole, with the operations plug-ins reach it through.
    for (const char16_t* resource : {u"InstantiateInterface", u"EnableInterfaceInstance", u"RemoveInterfaceInstance"})
        EXPECT_NE(resource_find(resource), nullptr) << where;
            again.close();
        }
        if (HasFailure() || used <= n)
            break;
    }
    if (kind == failing_t::new_) {
        EXPECT_GT(raised, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Failing, EngineCloseAlloc, testing::Values(failing_t::new_, failing_t::heap),
                         [](const testing::TestParamInfo<failing_t>& info) {
                             return info.param == failing_t::new_ ? std::string("new") : std::string("heap");
                         });

}  // namespace
