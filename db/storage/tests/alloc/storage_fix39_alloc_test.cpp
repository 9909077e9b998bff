// Opening and closing a storage of either kind with each allocation failing in turn. Running out
// of memory passes on as the allocation's own error: an open never reads as damage ("Can't create
// storage", "GDBM fatal error"), and a close that fails leaves the storage open, so the next
// close saves everything.
#include "db/storage/storage_file.h"
#include "db/storage/tests/alloc/alloc_sweep.h"
#include "db/storage/tests/storage_fix39_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using alloc_sweep::ran_out;
using storage_test::read_file;

class StorageFix39Alloc : public storage_fix39::KindTest {};

// The file, the hash file behind it and the registry are read with each allocation failing: the
// open raises no engine error, changes nothing in the file and leaves nothing open.
TEST_P(StorageFix39Alloc, OpenPassesOutOfMemoryOn) {
    {
        kvd::storage* store = changed_store();
        ASSERT_FALSE(HasFatalFailure());
        store->release();
    }
    const std::vector<uint8_t> file = read_file(path("map.db"));
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::string raised;
        const bool failed = ran_out(n, [&] {
            try {
                open_store()->release_or_drop();
            } catch (const char* text) {
                raised = text;
            }
        }, used);
        EXPECT_EQ(raised, "") << where;
        EXPECT_EQ(read_file(path("map.db")), file) << where;
        check_reopened(where);
        return failed;
    });
}

// Making a new file with each allocation failing: no engine error, and no half-made file is left
// behind to keep the next open failing.
TEST_P(StorageFix39Alloc, CreatePassesOutOfMemoryOn) {
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::filesystem::remove(path("map.db"));
        std::string raised;
        bool made = false;
        const bool failed = ran_out(n, [&] {
            try {
                kvd::storage* store = open_store();
                made = true;
                store->release_or_drop();
            } catch (const char* text) {
                raised = text;
            }
        }, used);
        EXPECT_EQ(raised, "") << where;
        if (!made) {
            EXPECT_FALSE(std::filesystem::exists(path("map.db"))) << where;
        }
        check_reopened(where);
        return failed;
    });
}

// A close whose last checkpoint runs out of memory anywhere leaves the storage open: the next
// close saves every change, and the reopened file reads them all.
TEST_P(StorageFix39Alloc, CloseThatRanOutOfMemoryCanBeTriedAgain) {
    int refused_rounds = 0;
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::filesystem::remove(path("map.db"));
        bodies_.clear();
        data_.clear();
        kvd::storage* store = changed_store();
        if (HasFatalFailure()) return false;
        std::string raised;
        const bool failed = ran_out(n, [&] {
            try {
                store->close();
            } catch (const char* text) {
                raised = text;
            }
        }, used);
        EXPECT_EQ(raised, "") << where;
        bool refused = false;
        if (failed) {
            // A hash file that ran out of memory in the middle of a store refuses every later
            // request, as after a failed write (see the hash file's sweep); nothing is saved then.
            raised = storage_test::raised_text([&] { check_contents(*store, where + ", after the failed close"); });
            refused = GetParam() == kvd::storage_kind_hash && raised == "GDBM fatal error";
            if (!refused) {
                EXPECT_EQ(raised, "(nothing raised)") << where;
                raised = storage_test::raised_text([&] { store->close(); });
                EXPECT_EQ(raised, "(nothing raised)") << where;
            }
            refused_rounds += refused;
        }
        delete store;
        if (!refused) check_reopened(where);
        return failed;
    });
    // A paged file is never refused.
    if (GetParam() == kvd::storage_kind_paged) {
        EXPECT_EQ(refused_rounds, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StorageFix39Alloc,
                         testing::Values(kvd::storage_kind_paged, kvd::storage_kind_hash), storage_fix39::kind_name);

}  // namespace
