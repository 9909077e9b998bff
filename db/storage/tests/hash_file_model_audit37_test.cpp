// The hash file against a std::map over long random runs of stores (new, replacing, refused),
// fetches, closes and reopenings, with keys sharing their first bytes or their top hash bits,
// empty keys and data, keys longer than a block and data around a block's size; and damage to
// every byte of a header and a directory.
#include "db/storage/hash_file.h"

#include "db/runtime/error.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <random>
#include <string>
#include <vector>

namespace {

using kvd::hash_file_ptr;
using storage_test::last_fatal;
using storage_test::raised_text;
using storage_test::record_and_raise;

using bytes_t = std::vector<uint8_t>;

// A pointer that is never null, for empty keys and data.
const uint8_t* ptr(const bytes_t& b) {
    static const uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

class HashFileModel : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = path("model.db");
        last_fatal.clear();
    }
    hash_file_ptr open(int access, int block, uint64_t base) {
        return hash_file_ptr(kvd::hash_file_open(path_, base, block, access | kvd::hash_file_no_lock, 0600,
                                                 record_and_raise));
    }
    std::string path_;
};

// Keys whose hashes share their top `bits` bits with the hash of {0}.
std::vector<bytes_t> colliding_keys(int bits, std::size_t count, std::mt19937& random) {
    std::vector<bytes_t> keys;
    const int32_t target = kvd::hash_file_key_hash("\0", 1) >> (31 - bits);
    while (keys.size() < count) {
        bytes_t key(6);
        for (auto& b : key) b = static_cast<uint8_t>(random());
        if ((kvd::hash_file_key_hash(key.data(), key.size()) >> (31 - bits)) == target) keys.push_back(key);
    }
    return keys;
}

struct model_case_t {
    int block;
    uint64_t base;
    int collide_bits;
    unsigned seed;
};

// Printed by its fields: gtest's fallback prints the object's bytes, padding that no one wrote
// included.
void PrintTo(const model_case_t& c, std::ostream* out)
{
    *out << "block " << c.block << ", base " << c.base << ", collide_bits " << c.collide_bits << ", seed " << c.seed;
}

class HashFileModelRun : public HashFileModel, public testing::WithParamInterface<model_case_t> {};

// Every answer agrees with the model, at a base offset the bytes before it stay as they were,
// and a writer's check of the whole file before its first store finds every byte accounted for.
TEST_P(HashFileModelRun, AgreesWithAMap) {
    const model_case_t c = GetParam();
    std::mt19937 random(c.seed);
    if (c.base != 0) storage_test::write_file(path_, bytes_t(c.base, 0xAB));
    auto file = open(kvd::hash_file_new, c.block, c.base);
    ASSERT_TRUE(file);
    std::map<bytes_t, bytes_t> model;
    std::vector<bytes_t> pool = colliding_keys(c.collide_bits, 300, random);
    for (int k = 0; k < 900; ++k) {
        bytes_t key(random() % 9);
        for (auto& b : key) b = static_cast<uint8_t>(random() % 4);  // many shared first bytes
        pool.push_back(key);
    }
    pool.push_back(bytes_t(c.block + 17, 0x80));
    const auto data_of = [&random, &c]() {
        std::size_t n = 0;
        switch (random() % 6) {
            case 0: n = 0; break;
            case 1: n = random() % 5; break;
            case 2: n = random() % 60; break;
            case 3: n = static_cast<std::size_t>(c.block) - 8 + random() % 16; break;
            case 4: n = random() % (3 * c.block); break;
            default: n = random() % 300; break;
        }
        bytes_t d(n);
        for (auto& b : d) b = static_cast<uint8_t>(random());
        return d;
    };
    const auto verify_all = [&](kvd::hash_file_t* f) {
        bytes_t got;
        for (const auto& [key, value] : model) {
            ASSERT_TRUE(kvd::hash_file_fetch(f, ptr(key), key.size(), got)) << key.size();
            ASSERT_EQ(got, value);
        }
    };
    for (int step = 0; step < 1500; ++step) {
        const bytes_t& key = pool[random() % pool.size()];
        const unsigned op = random() % 100;
        if (op < 55) {
            const bytes_t d = data_of();
            const bool replace = random() % 4 != 0;
            const bool exists = model.count(key) != 0;
            const int result = kvd::hash_file_store(file.get(), ptr(key), key.size(), ptr(d), d.size(), replace);
            if (exists && !replace) {
                ASSERT_EQ(result, 1) << step;
                ASSERT_EQ(kvd::hash_file_errno(), kvd::hash_file_cannot_replace);
            } else {
                ASSERT_EQ(result, 0) << step << " " << last_fatal;
                model[key] = d;
            }
        } else if (op < 90) {
            bytes_t got;
            const bool found = kvd::hash_file_fetch(file.get(), ptr(key), key.size(), got);
            const auto it = model.find(key);
            ASSERT_EQ(found, it != model.end()) << step;
            if (found) {
                ASSERT_EQ(got, it->second) << step;
            }
        } else if (op < 97) {
            ASSERT_TRUE(kvd::hash_file_close(file.release()));
            file = open(kvd::hash_file_writer, c.block, c.base);
            ASSERT_TRUE(file) << kvd::hash_file_errno();
        } else {
            ASSERT_TRUE(kvd::hash_file_close(file.release()));
            file = open(kvd::hash_file_reader, c.block, c.base);
            ASSERT_TRUE(file);
            verify_all(file.get());
            if (HasFatalFailure()) return;
            file = open(kvd::hash_file_writer, c.block, c.base);
            ASSERT_TRUE(file);
        }
    }
    verify_all(file.get());
    file.reset();
    if (c.base != 0) {
        const bytes_t all = storage_test::read_file(path_);
        for (uint64_t k = 0; k < c.base; ++k) ASSERT_EQ(all[k], 0xAB);
    }
    // A writer checks every byte of the file before its first store.
    file = open(kvd::hash_file_writer, c.block, c.base);
    ASSERT_TRUE(file);
    const bytes_t key{1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), key.data(), key.size(), true), 0) << last_fatal;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HashFileModelRun,
                         testing::Values(model_case_t{512, 0, 8, 1}, model_case_t{512, 1000, 10, 2},
                                         model_case_t{1024, 0, 6, 3}, model_case_t{512, 4096, 4, 5}));

// Damage to any byte of the header or the directory of a file that split, doubled its directory
// and reused freed space is refused, or every record still reads back as stored: none is
// answered with other bytes. (Damage to a bucket's record sizes is not caught: without checksums
// a size that still fits the file reads a record one byte longer or shorter.)
TEST_F(HashFileModel, DamagedHeaderOrDirectoryNeverAnswersOtherBytes) {
    std::mt19937 random(11);
    std::map<bytes_t, bytes_t> model;
    {
        auto file = open(kvd::hash_file_new, 512, 0);
        ASSERT_TRUE(file);
        for (int k = 0; k < 150; ++k) {
            bytes_t key(1 + random() % 6);
            for (auto& b : key) b = static_cast<uint8_t>(random());
            bytes_t d(random() % 10 == 0 ? random() % 700 : random() % 12);
            for (auto& b : d) b = static_cast<uint8_t>(random());
            ASSERT_EQ(kvd::hash_file_store(file.get(), ptr(key), key.size(), ptr(d), d.size(), true), 0);
            model[key] = d;
        }
        ASSERT_GT(kvd::hash_file_stats(file.get()).distinct_buckets, 8);
    }
    const bytes_t good = storage_test::read_file(path_);
    const auto dir = static_cast<std::size_t>(storage_test::le_at(good, 32, 8));
    const std::size_t dir_bytes = std::size_t{8} << storage_test::le_at(good, 44, 4);
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < 512; ++at) places.push_back(at);
    for (std::size_t at = dir; at < dir + dir_bytes; ++at) places.push_back(at);
    int refused = 0;
    for (const std::size_t at : places) {
        for (const int change : {0xFF, 1, -1}) {
            bytes_t bad = good;
            bad[at] = static_cast<uint8_t>(change == 0xFF ? bad[at] ^ 0xFF : bad[at] + change);
            storage_test::write_file(path_, bad);
            auto file = open(kvd::hash_file_reader, 512, 0);
            if (!file) {
                ++refused;
                continue;
            }
            try {
                bytes_t got;
                for (const auto& [key, value] : model) {
                    if (kvd::hash_file_fetch(file.get(), ptr(key), key.size(), got)) {
                        ASSERT_EQ(got, value) << "byte " << at << " changed by " << change;
                    }
                }
            } catch (const char*) {
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
