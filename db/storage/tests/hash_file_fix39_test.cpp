// A store the hash file refuses with nothing changed leaves the handle usable.
#include "db/storage/hash_file.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::last_fatal;
using storage_test::page_key;
using storage_test::raised_text;
using storage_test::record_and_raise;

class HashFileFix39 : public storage_test::TempFolderTest {};

// Pages 32 and 256 share one hash, and so do 15 more page numbers below 180,000: a bucket full
// of them (16 elements in 512-byte blocks) cannot take the seventeenth, which no split would
// part from them. That store is refused before any space is taken; it is no damage, so the same
// handle goes on storing and fetching other keys.
TEST_F(HashFileFix39, HandleGoesOnAfterAStoreNoSplitCanPlace) {
    const int32_t hash = kvd::hash_file_key_hash(page_key(32).data(), 4);
    std::vector<std::vector<uint8_t>> family;
    for (uint32_t n = 0; family.size() < 17; ++n) {
        const auto key = page_key(n);
        if (kvd::hash_file_key_hash(key.data(), key.size()) == hash) family.push_back(key);
    }
    hash_file_ptr file(kvd::hash_file_open(path("family.db"), 0, 512, kvd::hash_file_new | kvd::hash_file_no_lock,
                                           0600, record_and_raise));
    ASSERT_TRUE(file);
    for (std::size_t k = 0; k < 16; ++k) {
        ASSERT_EQ(kvd::hash_file_store(file.get(), family[k].data(), 4, "d", 1, true), 0) << k;
    }
    last_fatal.clear();
    EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), family[16].data(), 4, "d", 1, true); }),
              "GDBM fatal error");
    EXPECT_EQ(last_fatal, "bucket cannot be split");

    const auto other = page_key(1);
    ASSERT_NE(kvd::hash_file_key_hash(other.data(), 4), hash);
    EXPECT_EQ(raised_text([&] { EXPECT_EQ(kvd::hash_file_store(file.get(), other.data(), 4, "other", 5, true), 0); }),
              "(nothing raised)")
        << last_fatal;
    std::vector<uint8_t> got;
    EXPECT_EQ(raised_text([&] {
                  for (std::size_t k = 0; k < 16; ++k) {
                      ASSERT_TRUE(kvd::hash_file_fetch(file.get(), family[k].data(), 4, got)) << k;
                      EXPECT_EQ(got, std::vector<uint8_t>{'d'});
                  }
                  ASSERT_TRUE(kvd::hash_file_fetch(file.get(), other.data(), 4, got));
                  EXPECT_EQ(got, std::vector<uint8_t>({'o', 't', 'h', 'e', 'r'}));
                  EXPECT_FALSE(kvd::hash_file_fetch(file.get(), family[16].data(), 4, got));
              }),
              "(nothing raised)")
        << last_fatal;
}

}  // namespace
