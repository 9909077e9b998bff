// Helpers for the tests of how free space moves between the header table, a bucket's table and
// the free-space stack of a hash file, read back from the bytes a 512-byte-block file holds.
#pragma once

#include "db/storage/hash_file.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace hash_file_space {

using storage_test::data_for;
using storage_test::last_fatal;
using storage_test::le_at;
using storage_test::page_key;
using storage_test::put_le;
using storage_test::read_file;
using storage_test::record_and_raise;
using storage_test::write_file;

// Geometry of a 512-byte-block file: the header table holds (512 - 96) / 16 + 1 = 27 entries, a
// block of the free-space stack takes (27 * 16) / 2 + 32 = 248 bytes, the one bucket of a new
// file lies at 1024 (the directory fills 512 to 1024).
constexpr std::size_t header_count_at = 68;
constexpr std::size_t header_table_at = 80;
constexpr std::size_t next_address_at = 56;
constexpr std::size_t stack_top_at = 72;
constexpr std::size_t bucket_at = 1024;
constexpr std::size_t bucket_table_at = bucket_at + 8;
constexpr int64_t stack_block_bytes = 248;

struct space_t {
    int64_t size;
    int64_t address;
    bool operator==(const space_t&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const space_t& s) {
    return out << "{" << s.size << " at " << s.address << "}";
}

// A table of free-space entries: 16 bytes each, size (int32), 4 bytes padding, address (int64).
inline void put_table(std::vector<uint8_t>& bytes, std::size_t table, const std::vector<space_t>& entries) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        put_le(bytes, table + 16 * k, entries[k].size, 4);
        put_le(bytes, table + 16 * k + 4, 0, 4);
        put_le(bytes, table + 16 * k + 8, entries[k].address, 8);
    }
}

// Writes a free-space block of the stack at `at` (capacity 27, no block below it) holding the
// entries, and makes it the stack's top.
inline void put_stack_top(std::vector<uint8_t>& bytes, std::size_t at, const std::vector<space_t>& entries) {
    put_le(bytes, stack_top_at, static_cast<int64_t>(at), 8);
    put_le(bytes, at, 27, 4);
    put_le(bytes, at + 4, static_cast<int64_t>(entries.size()), 4);
    put_le(bytes, at + 8, 0, 8);
    put_table(bytes, at + 16, entries);
}

inline std::vector<space_t> table_at(const std::vector<uint8_t>& bytes, std::size_t table, int64_t count) {
    std::vector<space_t> entries;
    for (int64_t k = 0; k < count; ++k) {
        const std::size_t at = table + 16 * static_cast<std::size_t>(k);
        entries.push_back({le_at(bytes, at, 4), le_at(bytes, at + 8, 8)});
    }
    return entries;
}

inline std::vector<space_t> header_table(const std::vector<uint8_t>& bytes) {
    return table_at(bytes, header_table_at, le_at(bytes, header_count_at, 4));
}

inline std::vector<space_t> bucket_table(const std::vector<uint8_t>& bytes) {
    return table_at(bytes, bucket_table_at, le_at(bytes, bucket_at, 4));
}

constexpr int writer_flags = kvd::hash_file_no_lock;

class HashFileSpace : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = path("space.db");
        last_fatal.clear();
    }

    kvd::hash_file_ptr open(int access) {
        return kvd::hash_file_ptr(kvd::hash_file_open(path_, 0, 512, access | writer_flags, 0600, record_and_raise));
    }

    // A new file holding key 1 with a 600-byte record: the record takes two blocks from the end
    // of the file (2048 to 3072), its leftover 424 bytes at 2648 join the bucket's own block
    // {512 at 1536}. Everything from 3072 on is free for the case to describe.
    std::vector<uint8_t> file_with_one_record() {
        {
            auto file = open(kvd::hash_file_new);
            EXPECT_TRUE(file);
            if (!file) return {};
            store(file.get(), 1, 596);
        }
        std::vector<uint8_t> bytes = read_file(path_);
        EXPECT_EQ(le_at(bytes, next_address_at, 8), 3072);
        EXPECT_EQ(bucket_table(bytes), (std::vector<space_t>{{424, 2648}, {512, 1536}}));
        EXPECT_EQ(header_table(bytes), std::vector<space_t>{});
        return bytes;
    }

    // Sets the used part's end (and the file's length) to `next`.
    void set_next(std::vector<uint8_t>& bytes, int64_t next) {
        bytes.resize(static_cast<std::size_t>(next), 0);
        put_le(bytes, next_address_at, next, 8);
    }

    void set_header_table(std::vector<uint8_t>& bytes, const std::vector<space_t>& entries) {
        put_le(bytes, header_count_at, static_cast<int64_t>(entries.size()), 4);
        put_table(bytes, header_table_at, entries);
    }

    void set_bucket_table(std::vector<uint8_t>& bytes, const std::vector<space_t>& entries) {
        put_le(bytes, bucket_at, static_cast<int64_t>(entries.size()), 4);
        put_table(bytes, bucket_table_at, entries);
    }

    // Makes the bytes the file, stores record n of `size` bytes through a writer, and returns
    // the file's bytes afterwards.
    std::vector<uint8_t> store_into(const std::vector<uint8_t>& bytes, uint32_t n, std::size_t size) {
        write_file(path_, bytes);
        {
            auto file = open(kvd::hash_file_writer);
            EXPECT_TRUE(file);
            if (file) store(file.get(), n, size);
        }
        return read_file(path_);
    }

    void store(kvd::hash_file_t* file, uint32_t n, std::size_t size) {
        const auto key = page_key(n);
        const auto data = data_for(n, size);
        ASSERT_EQ(kvd::hash_file_store(file, key.data(), key.size(), data.data(), data.size(), true), 0) << last_fatal;
    }

    void expect_record(kvd::hash_file_t* file, uint32_t n, std::size_t size) {
        const auto key = page_key(n);
        std::vector<uint8_t> got;
        ASSERT_TRUE(kvd::hash_file_fetch(file, key.data(), key.size(), got)) << n;
        EXPECT_EQ(got, data_for(n, size)) << n;
    }

    std::string path_;
};

}  // namespace hash_file_space
