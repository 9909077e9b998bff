// A bucket the hash file cannot split.
#include "db/storage/hash_file.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::last_fatal;
using storage_test::page_key;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::record_and_raise;

// Splits tell keys apart by the top 27 bits of their hashes, no more. The hash of a 4-byte key
// adds its bytes at shifts of 0, 5, 10 and 15 bits, so page keys fall into families sharing one
// hash: pages 32 and 256, say, and 17 members of their family lie below page 180,000. A bucket full of one
// family (16 elements in 512-byte blocks) cannot take another member: each split would put
// every key on the same side, doubling the directory up to 2^27 entries (1 GiB in memory, a
// minute's work) before the last one failed. The store is refused at once, and the file and
// the handle's directory are left as they were.
class HashFileAudit33 : public storage_test::TempFolderTest {};

TEST_F(HashFileAudit33, KeysNoSplitCanTellApartAreRefusedBeforeTheDirectoryGrows) {
    const auto first = page_key(32);
    const int32_t hash = kvd::hash_file_key_hash(first.data(), first.size());
    ASSERT_EQ(kvd::hash_file_key_hash(page_key(256).data(), 4), hash);
    std::vector<std::vector<uint8_t>> family;
    for (uint32_t n = 0; family.size() < 17; ++n) {
        const auto key = page_key(n);
        if (kvd::hash_file_key_hash(key.data(), key.size()) == hash) family.push_back(key);
    }
    const std::string file_path = path("family.db");
    {
        hash_file_ptr file(kvd::hash_file_open(file_path, 0, 512, kvd::hash_file_new | kvd::hash_file_no_lock, 0600,
                                               record_and_raise));
        ASSERT_TRUE(file);
        for (std::size_t k = 0; k < 16; ++k) {
            ASSERT_EQ(kvd::hash_file_store(file.get(), family[k].data(), 4, "d", 1, true), 0) << k;
        }
        const std::vector<uint8_t> before = read_file(file_path);
        const kvd::hash_file_stats_t stats = kvd::hash_file_stats(file.get());
        last_fatal.clear();
        EXPECT_EQ(raised_text([&] { kvd::hash_file_store(file.get(), family[16].data(), 4, "d", 1, true); }),
                  "GDBM fatal error");
        EXPECT_EQ(last_fatal, "bucket cannot be split");
        EXPECT_EQ(kvd::hash_file_stats(file.get()).directory_bits, stats.directory_bits);
        EXPECT_EQ(read_file(file_path), before);
    }
    // The sixteen stored before still read back.
    hash_file_ptr reader(
        kvd::hash_file_open(file_path, 0, 512, kvd::hash_file_reader | kvd::hash_file_no_lock, 0600, record_and_raise));
    ASSERT_TRUE(reader);
    std::vector<uint8_t> got;
    for (std::size_t k = 0; k < 16; ++k) {
        ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), family[k].data(), 4, got)) << k;
        EXPECT_EQ(got, std::vector<uint8_t>{'d'});
    }
}

}  // namespace
