// Buckets the hash file cannot split, and records in the space a split takes.
#include "db/storage/hash_file.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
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

// Six-byte keys drawn at random, each handed to the first group that takes its hash and still
// wants keys, until every group has its count.
struct key_group_t {
    std::size_t count;
    std::function<bool(int32_t)> takes;
    std::vector<std::vector<uint8_t>> keys;
};
void draw_keys(const std::vector<key_group_t*>& groups) {
    std::mt19937_64 random(1);
    std::size_t wanted = 0;
    for (const key_group_t* g : groups) wanted += g->count;
    while (wanted > 0) {
        const uint64_t bits = random();
        std::vector<uint8_t> key(6);
        for (std::size_t k = 0; k < key.size(); ++k) key[k] = static_cast<uint8_t>(bits >> (8 * k));
        const int32_t hash = kvd::hash_file_key_hash(key.data(), key.size());
        if (hash >= (1 << 14) && hash < (1 << 30)) continue;  // no group takes these
        for (key_group_t* g : groups) {
            if (g->keys.size() < g->count && g->takes(hash)) {
                g->keys.push_back(key);
                --wanted;
                break;
            }
        }
    }
}

// A split gives one new bucket a fresh block at the end of the used part, which nothing writes
// until a record goes there. The empty key with empty data is a record of no bytes: stored into
// that bucket, it takes the block's address, past the file's last byte, and the store succeeds;
// read back after reopening, it must not be taken for a record cut off by the file's end.
//
// The empty key hashes to 12345: its bucket lies on the side of a split that gets the fresh
// block only at depth 18, and the block lies past the file's end only when the directory is
// already deep enough not to be doubled (and written out there) by that split.
TEST_F(HashFileAudit33, EmptyRecordInASplitsFreshBlockReadsBackAfterReopening) {
    ASSERT_EQ(kvd::hash_file_key_hash("", 0), 12345);
    // Seventeen keys sharing their top 17 bits in the upper half: they part at depth 18 at the
    // earliest, so the directory grows to 18 bits or more, and the old directories freed on the
    // way keep later splits from taking their buckets at the file's end.
    int32_t prefix = -1;
    key_group_t deep{17, [&prefix](int32_t hash) {
                         if (hash < (1 << 30)) return false;
                         if (prefix < 0) prefix = hash >> 14;
                         return (hash >> 14) == prefix;
                     }, {}};
    // The empty key's bucket (top 17 bits zero) filled with one key beside it at depth 18 (bit 13
    // set, as in 12345) and fifteen on the other side; the sixteenth on that side splits it down
    // to depth 18.
    key_group_t beside{1, [](int32_t hash) { return hash < (1 << 14) && hash >= (1 << 13); }, {}};
    key_group_t other_side{16, [](int32_t hash) { return hash < (1 << 13); }, {}};
    draw_keys({&deep, &beside, &other_side});
    const std::string file_path = path("fresh_block.db");
    {
        hash_file_ptr file(kvd::hash_file_open(file_path, 0, 512, kvd::hash_file_new | kvd::hash_file_no_lock, 0600,
                                               record_and_raise));
        ASSERT_TRUE(file);
        for (const key_group_t* group : {&deep, &beside, &other_side}) {
            for (const auto& key : group->keys) {
                ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), "kk", 2, true), 0);
            }
        }
        ASSERT_GE(kvd::hash_file_stats(file.get()).directory_bits, 18);
        ASSERT_EQ(kvd::hash_file_store(file.get(), "", 0, "", 0, true), 0);
        std::vector<uint8_t> got{1};
        ASSERT_TRUE(kvd::hash_file_fetch(file.get(), "", 0, got));
        EXPECT_TRUE(got.empty());
    }
    for (const int access : {kvd::hash_file_reader, kvd::hash_file_writer}) {
        SCOPED_TRACE(access);
        hash_file_ptr file(kvd::hash_file_open(file_path, 0, 512, access | kvd::hash_file_no_lock, 0600,
                                               record_and_raise));
        ASSERT_TRUE(file);
        last_fatal.clear();
        std::vector<uint8_t> got{1};
        EXPECT_EQ(raised_text([&] { EXPECT_TRUE(kvd::hash_file_fetch(file.get(), "", 0, got)); }), "(nothing raised)")
            << last_fatal;
        EXPECT_TRUE(got.empty());
        for (const key_group_t* group : {&deep, &beside, &other_side}) {
            for (const auto& key : group->keys) {
                ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), got));
                EXPECT_EQ(got, (std::vector<uint8_t>{'k', 'k'}));
            }
        }
    }
    // A writer goes on storing after it: the record's place past the end is sound space.
    hash_file_ptr writer(kvd::hash_file_open(file_path, 0, 512, kvd::hash_file_writer | kvd::hash_file_no_lock, 0600,
                                             record_and_raise));
    ASSERT_TRUE(writer);
    EXPECT_EQ(raised_text([&] { EXPECT_EQ(kvd::hash_file_store(writer.get(), "new", 3, "v", 1, true), 0); }),
              "(nothing raised)")
        << last_fatal;
}

}  // namespace
