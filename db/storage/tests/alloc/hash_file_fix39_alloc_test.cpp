// The hash file with each allocation failing in turn. Running out of memory is no damage: the
// request fails with the allocation's own error, and a later request succeeds once memory is
// back (the bucket cache made at the first request included). A store that runs out of memory
// after it began changing the handle's state drops what it changed and takes the state back
// from the disk; only one that had already written something leaves the handle refusing, as
// after a failed write. A reopen reads every record stored before.
#include "db/storage/hash_file.h"

#include "db/storage/tests/alloc/alloc_sweep.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::last_fatal;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::record_and_raise;
using storage_test::write_file;
using alloc_sweep::ran_out;

using records_t = std::map<std::vector<uint8_t>, std::vector<uint8_t>>;

std::vector<uint8_t> key_of(uint32_t n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 'k'}; }

// Data of a length that varies with the key and the round, so replacing moves records.
std::vector<uint8_t> data_of(uint32_t n, uint32_t round) {
    return std::vector<uint8_t>(static_cast<std::size_t>(5 + (n * 37 + round * 11) % 300), static_cast<uint8_t>(n + round));
}

class HashFileFix39Alloc : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = path("pages.db");
        hash_file_ptr file = open(kvd::hash_file_new);
        ASSERT_TRUE(file);
        for (uint32_t n = 0; n < 40; ++n) store(file.get(), n, 0);
        file.reset();
        image_ = read_file(path_);
    }

    hash_file_ptr open(int access) {
        return hash_file_ptr(kvd::hash_file_open(path_, 0, 512, access | kvd::hash_file_no_lock, 0600, record_and_raise));
    }

    void store(kvd::hash_file_t* file, uint32_t n, uint32_t round) {
        const std::vector<uint8_t> key = key_of(n);
        const std::vector<uint8_t> data = data_of(n, round);
        ASSERT_EQ(kvd::hash_file_store(file, key.data(), key.size(), data.data(), data.size(), true), 0);
        records_[key] = data;
    }

    // Every record reads back, and a key never stored is absent.
    void check_records(kvd::hash_file_t* file, const std::string& where) {
        const std::string raised = raised_text([&] {
            std::vector<uint8_t> got;
            for (const auto& [key, data] : records_) {
                ASSERT_TRUE(kvd::hash_file_fetch(file, key.data(), key.size(), got)) << where;
                EXPECT_EQ(got, data) << where;
            }
            const std::vector<uint8_t> absent = key_of(9999);
            EXPECT_FALSE(kvd::hash_file_fetch(file, absent.data(), absent.size(), got)) << where;
        });
        EXPECT_EQ(raised, "(nothing raised)") << where << ": " << last_fatal;
    }

    void check_reopened(const std::string& where) {
        hash_file_ptr reader = open(kvd::hash_file_reader);
        ASSERT_TRUE(reader) << where;
        check_records(reader.get(), where + ", reopened");
    }

    std::string path_;
    std::vector<uint8_t> image_;
    records_t records_;
};

// The first fetch of a map opened for reading makes the bucket cache. Out of memory anywhere in
// it, the fetch passes the allocation's error on and the handle answers the next fetches.
TEST_F(HashFileFix39Alloc, FirstFetchOfAReader) {
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        hash_file_ptr reader = open(kvd::hash_file_reader);
        EXPECT_TRUE(reader) << where;
        if (!reader) return false;
        const std::vector<uint8_t> key = key_of(7);
        std::vector<uint8_t> got;
        std::string raised = "(nothing raised)";
        const bool failed = ran_out(n, [&] {
            raised = raised_text([&] { kvd::hash_file_fetch(reader.get(), key.data(), key.size(), got); });
        }, used);
        EXPECT_EQ(raised, "(nothing raised)") << where << ": " << last_fatal;
        check_records(reader.get(), where);
        return failed;
    });
}

// The first stores of a map reopened for writing (as a map opened for reading is at its first
// change): they make the cache, check the file's space, replace records by longer and shorter
// ones, split buckets and grow the directory. Memory running out before the store changed
// anything leaves the handle usable: the same stores then succeed. Running out later leaves it
// refusing every request, and the file reads back what was stored before the failing store.
TEST_F(HashFileFix39Alloc, FirstStoresOfAWriter) {
    const records_t before = records_;
    int usable_rounds = 0;
    int refusing_rounds = 0;
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        write_file(path_, image_);
        records_ = before;
        hash_file_ptr writer = open(kvd::hash_file_writer);
        EXPECT_TRUE(writer) << where;
        if (!writer) return false;
        uint32_t next = 0;  // the stores that succeeded
        const auto stores = [&] {
            for (; next < 48; ++next) {
                const std::vector<uint8_t> key = key_of(next);
                const std::vector<uint8_t> data = data_of(next, 1);
                if (kvd::hash_file_store(writer.get(), key.data(), key.size(), data.data(), data.size(), true) != 0)
                    throw "store refused";
                records_[key] = data;
            }
        };
        std::string raised = "(nothing raised)";
        const bool failed = ran_out(n, [&] { raised = raised_text(stores); }, used);
        EXPECT_EQ(raised, "(nothing raised)") << where << ": " << last_fatal;
        const uint32_t failing = next;
        bool refusing = false;
        if (failed) {
            // The rest of the stores succeed, unless the failing one had begun changing the handle.
            raised = raised_text(stores);
            refusing = raised != "(nothing raised)";
            if (refusing) {
                EXPECT_EQ(last_fatal, "file broken by an earlier error") << where;
                EXPECT_EQ(next, failing) << where;
                ++refusing_rounds;
            } else {
                ++usable_rounds;
            }
        }
        if (!refusing) check_records(writer.get(), where);
        writer.reset();
        if (refusing) {
            // The failing store's record reads as before it or as it stored.
            hash_file_ptr reader = open(kvd::hash_file_reader);
            const std::vector<uint8_t> key = key_of(failing);
            std::vector<uint8_t> got;
            if (reader && raised_text([&] { kvd::hash_file_fetch(reader.get(), key.data(), key.size(), got); }) ==
                              "(nothing raised)" &&
                got == data_of(failing, 1)) {
                records_[key] = got;
            }
        }
        check_reopened(where);
        return failed;
    });
    // Memory running out in the middle of a store leaves the handle usable too: here no store
    // writes over space it gave up before memory runs out (only that may leave it refusing).
    EXPECT_GT(usable_rounds, 0);
    EXPECT_EQ(refusing_rounds, 0);
}

}  // namespace
