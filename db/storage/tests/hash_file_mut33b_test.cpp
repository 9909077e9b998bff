// Records of the hash file with no bytes or a very few, read back from the disk.
#include "db/storage/hash_file.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::record_and_raise;

class HashFileShortRecords : public storage_test::TempFolderTest {};

hash_file_ptr open_file(const std::string& file_path, int access) {
    return hash_file_ptr(
        kvd::hash_file_open(file_path, 0, 512, access | kvd::hash_file_no_lock, 0600, record_and_raise));
}

// Only the record of no bytes at all is left unread; a key or data of one byte is read from
// the file like any other. Each record goes into a file of its own and is read through a fresh
// handle, so that no record cached by the store answers.
TEST_F(HashFileShortRecords, RecordsOfNoneOneOrTwoBytesReadBackAfterReopening) {
    struct record_t {
        std::string key;
        std::string data;
    };
    const std::vector<record_t> records = {{"", ""}, {"", "x"}, {"a", ""}, {"b", "y"}, {"cd", ""}};
    for (std::size_t k = 0; k < records.size(); ++k) {
        const record_t& r = records[k];
        SCOPED_TRACE("key '" + r.key + "', data '" + r.data + "'");
        const std::string file_path = path("short" + std::to_string(k) + ".db");
        {
            hash_file_ptr file = open_file(file_path, kvd::hash_file_new);
            ASSERT_TRUE(file);
            ASSERT_EQ(kvd::hash_file_store(file.get(), r.key.data(), r.key.size(), r.data.data(), r.data.size(), true),
                      0);
        }
        hash_file_ptr reader = open_file(file_path, kvd::hash_file_reader);
        ASSERT_TRUE(reader);
        std::vector<uint8_t> got{1, 2};
        ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), r.key.data(), r.key.size(), got));
        EXPECT_EQ(got, std::vector<uint8_t>(r.data.begin(), r.data.end()));
    }
}

// Two keys of one length that share their hash and their first four bytes are told apart by
// the rest of their bytes, read from their records: the byte at 4 and the byte at 28 of a key
// enter its hash at the same shift, so one up and the other down leaves the hash as it was.
TEST_F(HashFileShortRecords, KeysSharingHashLengthAndFirstBytesAreToldApartByTheirRecords) {
    const std::string first(29, 'k');
    std::string second = first;
    second[4] = 'l';
    second[28] = 'j';
    std::string absent = first;
    absent[4] = 'm';
    absent[28] = 'i';
    const int32_t hash = kvd::hash_file_key_hash(first.data(), first.size());
    ASSERT_EQ(kvd::hash_file_key_hash(second.data(), second.size()), hash);
    ASSERT_EQ(kvd::hash_file_key_hash(absent.data(), absent.size()), hash);
    const std::string file_path = path("same_hash.db");
    {
        hash_file_ptr file = open_file(file_path, kvd::hash_file_new);
        ASSERT_TRUE(file);
        ASSERT_EQ(kvd::hash_file_store(file.get(), first.data(), first.size(), "one", 3, false), 0);
        ASSERT_EQ(kvd::hash_file_store(file.get(), second.data(), second.size(), "two", 3, false), 0);
    }
    hash_file_ptr reader = open_file(file_path, kvd::hash_file_reader);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> got;
    ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), first.data(), first.size(), got));
    EXPECT_EQ(got, (std::vector<uint8_t>{'o', 'n', 'e'}));
    ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), second.data(), second.size(), got));
    EXPECT_EQ(got, (std::vector<uint8_t>{'t', 'w', 'o'}));
    EXPECT_FALSE(kvd::hash_file_fetch(reader.get(), absent.data(), absent.size(), got));
    EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_item_not_found);
}

// A key of another length with the same hash and the same first four bytes is another key,
// even when it spells out the start of a stored record: "kkkk" followed by these 25 bytes
// hashes as "kkkk" alone (the bytes make up for what the longer length adds), and the record of
// "kkkk" with these bytes as its data holds exactly the longer key's bytes.
TEST_F(HashFileShortRecords, AKeyOfAnotherLengthIsNotFoundInARecordThatStartsWithIt) {
    const std::vector<uint8_t> tail = {0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 14, 0, 1, 0, 0, 1, 1, 0, 0, 0};
    const std::string short_key = "kkkk";
    std::string long_key = short_key;
    long_key.append(tail.begin(), tail.end());
    ASSERT_EQ(kvd::hash_file_key_hash(long_key.data(), long_key.size()),
              kvd::hash_file_key_hash(short_key.data(), short_key.size()));
    const std::string file_path = path("prefix.db");
    {
        hash_file_ptr file = open_file(file_path, kvd::hash_file_new);
        ASSERT_TRUE(file);
        ASSERT_EQ(kvd::hash_file_store(file.get(), short_key.data(), short_key.size(), tail.data(), tail.size(), false),
                  0);
        std::vector<uint8_t> got;
        EXPECT_FALSE(kvd::hash_file_fetch(file.get(), long_key.data(), long_key.size(), got));
        EXPECT_EQ(kvd::hash_file_errno(), kvd::hash_file_item_not_found);
        ASSERT_EQ(kvd::hash_file_store(file.get(), long_key.data(), long_key.size(), "two", 3, false), 0);
    }
    hash_file_ptr reader = open_file(file_path, kvd::hash_file_reader);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> got;
    ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), short_key.data(), short_key.size(), got));
    EXPECT_EQ(got, tail);
    ASSERT_TRUE(kvd::hash_file_fetch(reader.get(), long_key.data(), long_key.size(), got));
    EXPECT_EQ(got, (std::vector<uint8_t>{'t', 'w', 'o'}));
}

}  // namespace
