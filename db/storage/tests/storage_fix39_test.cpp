// A close whose last checkpoint cannot write leaves the storage open, and so does the last release,
// whose close it is: once the disk is back, the next close (or release) saves every change.
#include "db/storage/tests/storage_fix39_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using storage_test::raised_text;

class StorageFix39 : public storage_fix39::KindTest {};

// The disk is full (no byte may be written past the file's end), or every flush fails. A hash
// file keeps what its failed write left and writes it with the next request.
TEST_P(StorageFix39, CloseThatCouldNotWriteCanBeTriedAgain) {
    for (const bool by_release : {false, true}) {
        for (const bool full_disk : {true, false}) {
            SCOPED_TRACE(std::string(by_release ? "release, " : "close, ") + (full_disk ? "full disk" : "failing flush"));
            std::filesystem::remove(path("map.db"));
            bodies_.clear();
            data_.clear();
            kvd::storage* store = changed_store();
            ASSERT_FALSE(HasFatalFailure());
            const auto finish = [&] {
                if (by_release) {
                    store->release();
                } else {
                    store->close();
                }
            };
            std::string raised;
            {
                std::optional<storage_test::file_size_limit_t> full;
                std::optional<storage_test::sync_error_t> failing;
                if (full_disk) {
                    full.emplace(std::filesystem::file_size(path("map.db")));
                } else {
                    failing.emplace(EIO);
                }
                raised = raised_text(finish);
            }
            EXPECT_NE(raised, "(nothing raised)");
            check_contents(*store, "after the failed close");
            EXPECT_EQ(raised_text(finish), "(nothing raised)");
            if (!by_release) delete store;
            check_reopened("after the second close");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StorageFix39, testing::Values(kvd::storage_kind_paged, kvd::storage_kind_hash),
                         storage_fix39::kind_name);

}  // namespace
