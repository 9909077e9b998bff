#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/arena.h"
#include "db/runtime/byte_stream.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/hash_table.h"
#include "db/runtime/varint.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

void* as_value(std::uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

bytes_t pattern(std::size_t n)
{
    bytes_t bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

struct hash_map_deleter_t {
    void operator()(kvd::hash_map_t* map) const { kvd::hash_map_t::destroy(&map); }
};
using hash_map_ptr = std::unique_ptr<kvd::hash_map_t, hash_map_deleter_t>;

// Products past 2^24 and past 2^32: the bucket comes from the low 24 bits of the product
// wrapped at 32 bits, and only then from the bucket count. Buckets worked out by hand for 101.
TEST(HashMap, BucketComesFromTheLow24BitsOfTheWrappedHash)
{
    hash_map_ptr wide(kvd::hash_map_t::create_wstring(101, nullptr));
    hash_map_ptr narrow(kvd::hash_map_t::create_narrow(101, nullptr));
    hash_map_ptr int64(kvd::hash_map_t::create_int64(101, nullptr));

    const struct {
        const char16_t* key;
        std::uint32_t bucket;
    } wide_cases[] = {
        {u"zzzz", 73},     // 123^4 = 0x0DA48871: 0xA48871 mod 101 (the whole product gives 37)
        {u"zzzzz", 100},   // 123^5 wraps to 0x8E0D8E4B: 0x0D8E4B mod 101
        {u"\uFFFF", 88},   // units are unsigned: 0x10000 mod 101 (read signed it would be 0)
    };
    for (const auto& c : wide_cases) {
        EXPECT_EQ(wide->bucket_of(&c.key), c.bucket) << std::u16string(c.key).size();
        const std::uintptr_t v = c.bucket;
        wide->insert(&c.key, &v);
    }
    const struct {
        const char* key;
        std::uint32_t bucket;
    } narrow_cases[] = {
        {"\x80", 80},      // -128 + 1 = -127: 0xFFFFFF81, low 24 bits 0xFFFF81 mod 101
        {"\x80\x80", 70},  // (-127)^2 = 0x3F01
    };
    for (const auto& c : narrow_cases) {
        EXPECT_EQ(narrow->bucket_of(&c.key), c.bucket) << std::strlen(c.key);
        const std::uintptr_t v = c.bucket;
        narrow->insert(&c.key, &v);
    }
    const struct {
        std::uint64_t key;
        std::uint32_t bucket;
    } int64_cases[] = {
        {0x1000000, 0},                   // 2^24 keeps no low bit (16777216 mod 101 would be 5)
        {0x123456789ABCDEF0ull, 96},      // 0x9ABCDEF0 | 0x12345678 = 0x9ABCDEF8: 0xBCDEF8 mod 101
    };
    for (const auto& c : int64_cases) {
        EXPECT_EQ(int64->bucket_of(&c.key), c.bucket) << c.key;
        const std::uintptr_t v = c.bucket;
        int64->insert(&c.key, &v);
    }
    // Each is found again where it was put.
    for (const auto& c : wide_cases)
        EXPECT_NE(wide->find(&c.key), nullptr);
    for (const auto& c : narrow_cases)
        EXPECT_NE(narrow->find(&c.key), nullptr);
    for (const auto& c : int64_cases)
        EXPECT_NE(int64->find(&c.key), nullptr);
}

// Keys of 31 buckets: 1, 32, 63 and 94 share bucket 1, 0 and 2 have buckets of their own. A
// later key of a bucket is linked directly after the bucket's own entry, so a chain lists the
// newest first; removing the bucket's own entry moves the first chained one into its place.
const std::uint32_t order_keys[] = {1, 32, 63, 0, 2, 94};
const std::vector<std::uint32_t> order_stored = {0, 1, 94, 63, 32, 2};
const std::vector<std::uint32_t> order_without_1 = {0, 94, 63, 32, 2};
const std::vector<std::uint32_t> order_without_1_63 = {0, 94, 32, 2};

std::vector<std::uint32_t> visit_order(const kvd::int_hash_t& table)
{
    std::vector<std::uint32_t> keys;
    kvd::int_hash_t::iterator_t it;
    table.iter_init(it);
    std::uint32_t key;
    void* value;
    while (table.iter_next(it, key, value)) {
        EXPECT_EQ(value, as_value(key + 100));
        keys.push_back(key);
    }
    return keys;
}

std::vector<std::uint32_t> visit_order(const kvd::hash_map_t& map)
{
    std::vector<std::uint32_t> keys;
    kvd::hash_map_t::iterator_t it;
    map.iter_init(it);
    void* key_address;
    void* value_address;
    while (map.iter_next(it, key_address, value_address)) {
        std::uint64_t key;
        std::uintptr_t value;
        std::memcpy(&key, key_address, sizeof key);
        std::memcpy(&value, value_address, sizeof value);
        EXPECT_EQ(value, key + 100);
        keys.push_back(static_cast<std::uint32_t>(key));
    }
    return keys;
}

TEST(IntHash, VisitsBucketsInOrderEachOwnEntryThenItsChainNewestFirst)
{
    kvd::int_hash_t* table = kvd::int_hash_t::create(31, nullptr);
    ASSERT_NE(table, nullptr);
    for (const std::uint32_t key : order_keys)
        table->set(key, as_value(key + 100));
    EXPECT_EQ(visit_order(*table), order_stored);
    EXPECT_TRUE(table->remove(1));
    EXPECT_EQ(visit_order(*table), order_without_1);
    EXPECT_TRUE(table->remove(63));
    EXPECT_EQ(visit_order(*table), order_without_1_63);
    EXPECT_EQ(table->count(), 4u);
    kvd::int_hash_t::destroy(&table);
}

TEST(HashMap, VisitsBucketsInOrderEachOwnEntryThenItsChainNewestFirst)
{
    hash_map_ptr map(kvd::hash_map_t::create_int64(31, nullptr));
    for (const std::uint32_t key : order_keys) {
        const std::uint64_t key64 = key;
        const std::uintptr_t value = key + 100;
        map->insert(&key64, &value);
    }
    EXPECT_EQ(map->collisions(), 3u);
    EXPECT_EQ(visit_order(*map), order_stored);
    const std::uint64_t one = 1;
    const std::uint64_t sixty_three = 63;
    EXPECT_TRUE(map->remove(&one));
    EXPECT_EQ(visit_order(*map), order_without_1);
    EXPECT_TRUE(map->remove(&sixty_three));
    EXPECT_EQ(visit_order(*map), order_without_1_63);
    EXPECT_EQ(map->size(), 4u);
}

// The table as its rules describe it: per bucket its own entry, then its chain. A new key of an
// occupied bucket goes directly after the bucket's own entry; growth takes the old buckets in
// index order and each one's entries in order, placing each the same way into the new array;
// removing a bucket's own entry lets its first chained entry take its place.
class int_hash_model_t {
public:
    explicit int_hash_model_t(std::uint32_t buckets) : buckets_(buckets) {}

    void set(std::uint32_t key, std::uintptr_t value)
    {
        auto& bucket = buckets_[key % buckets_.size()];
        for (auto& entry : bucket) {
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        }
        place(buckets_, key, value);
        ++count_;
        if (5ull * count_ / buckets_.size() > 4 && buckets_.size() <= 1048572)
            grow();
    }
    bool remove(std::uint32_t key)
    {
        auto& bucket = buckets_[key % buckets_.size()];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->first == key) {
                bucket.erase(it);
                --count_;
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> visit() const
    {
        std::vector<std::pair<std::uint32_t, std::uintptr_t>> all;
        for (const auto& bucket : buckets_)
            all.insert(all.end(), bucket.begin(), bucket.end());
        return all;
    }
    std::uint32_t bucket_count() const { return static_cast<std::uint32_t>(buckets_.size()); }
    std::uint32_t count() const { return count_; }

private:
    using buckets_t = std::vector<std::vector<std::pair<std::uint32_t, std::uintptr_t>>>;

    static void place(buckets_t& buckets, std::uint32_t key, std::uintptr_t value)
    {
        auto& bucket = buckets[key % buckets.size()];
        bucket.insert(bucket.empty() ? bucket.end() : bucket.begin() + 1, {key, value});
    }
    void grow()
    {
        buckets_t grown(kvd::next_prime(bucket_count() + 1));
        for (const auto& bucket : buckets_)
            for (const auto& [key, value] : bucket)
                place(grown, key, value);
        buckets_ = std::move(grown);
    }

    buckets_t buckets_;
    std::uint32_t count_ = 0;
};

std::vector<std::pair<std::uint32_t, std::uintptr_t>> visit_all(const kvd::int_hash_t& table)
{
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> all;
    kvd::int_hash_t::iterator_t it;
    table.iter_init(it);
    std::uint32_t key;
    void* value;
    while (table.iter_next(it, key, value))
        all.emplace_back(key, reinterpret_cast<std::uintptr_t>(value));
    return all;
}

// Random sets, overwrites and removes of keys that meet in few buckets at every size, through
// growths from 31 to 1021 buckets: the table holds what the rules say, in the order they say,
// after every step (and, under the sanitizers, growth never runs short of chain entries).
TEST(IntHash, FollowsItsPlacementAndGrowthRulesStepByStep)
{
    for (const bool in_arena : {false, true}) {
        SCOPED_TRACE(in_arena ? "arena" : "heap");
        kvd::arena_t arena;
        kvd::int_hash_t* table = in_arena ? kvd::int_hash_t::create_in_arena(0, arena) : kvd::int_hash_t::create(0, nullptr);
        ASSERT_NE(table, nullptr);
        int_hash_model_t model(31);
        std::uint32_t model_buckets = 31;
        std::mt19937 random(in_arena ? 105u : 2105u);
        const std::uint32_t spreads[] = {1, 31, 47, 31 * 47, 61 * 89, 0x9E3779B1u};
        for (int step = 0; step < 3000; ++step) {
            const std::uint32_t key = static_cast<std::uint32_t>(random() % 400) * spreads[random() % 6];
            if (random() % 10 < 7) {
                const std::uintptr_t value = step + 1;
                table->set(key, as_value(value));
                model.set(key, value);
            } else {
                ASSERT_EQ(table->remove(key), model.remove(key)) << step;
            }
            const bool grew = table->bucket_count() != model_buckets;
            ASSERT_EQ(table->bucket_count(), model.bucket_count()) << step;
            ASSERT_EQ(table->count(), model.count()) << step;
            model_buckets = model.bucket_count();
            if (grew || step % 8 == 0) {  // a misplaced entry stays misplaced until looked at
                ASSERT_EQ(visit_all(*table), model.visit()) << step;
            }
        }
        EXPECT_GE(model.bucket_count(), 1021u);
        if (!in_arena)
            kvd::int_hash_t::destroy(&table);
    }
}

// Reading and writing in turn: bytes appended while the reader is still inside the content are
// read in order without a rewind; once a read has taken the last byte (here the end of a full
// block), later bytes wait for the rewind.
TEST(MemSes, WritesBetweenReadsAreReadInOrder)
{
    kvd::memses_t stream;
    const bytes_t bytes = pattern(5010);
    stream.write(bytes.data(), 10);
    bytes_t back(5010);
    ASSERT_EQ(stream.read(back.data(), 4), 4u);
    stream.write(bytes.data() + 10, 5000);  // fills the first block and starts a second
    EXPECT_EQ(stream.available(), 5006u);
    EXPECT_EQ(stream.read(back.data() + 4, 6000), 5006u);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(stream.available(), 0u);

    kvd::memses_t full;
    const bytes_t block = pattern(kvd::memses_block_t::capacity + 3);
    full.write(block.data(), kvd::memses_block_t::capacity);
    bytes_t taken(block.size());
    ASSERT_EQ(full.read(taken.data(), kvd::memses_block_t::capacity), std::size_t{kvd::memses_block_t::capacity});
    full.write(block.data() + kvd::memses_block_t::capacity, 3);  // a new block behind the read end
    EXPECT_EQ(full.available(), 0u);
    EXPECT_EQ(full.read(taken.data(), 1), 0u);
    full.seek_read(0);
    EXPECT_EQ(full.available(), block.size());
    EXPECT_EQ(full.read(taken.data(), taken.size() + 1), block.size());
    EXPECT_EQ(taken, block);
}

// A stored text whose bytes hold a zero (plain or in its two-byte form) ends at it, and a
// four-byte sequence comes back as a surrogate pair; the text is sized for what it holds and
// the stream goes on after the stored length.
TEST(WideStringOnStream, ZeroAndFourByteFormsReadSafely)
{
    const struct {
        bytes_t bytes;
        std::u16string text;
    } cases[] = {
        {{0x03, 'a', 0x00, 'b'}, u"a"},
        {{0x04, 'a', 0xC0, 0x80, 'b'}, u"a"},
        {{0x04, 0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
        {{0x05, 'x', 0xF4, 0x8F, 0xBF, 0xBF}, u"x\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        kvd::memses_t stream;
        stream.write(c.bytes.data(), c.bytes.size());
        stream.puts("\x01z");  // what follows
        char16_t* text = kvd::read_wide_string(stream);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), c.text);
        kvd::kvd_free(text);
        char16_t* next = kvd::read_wide_string(stream);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(std::u16string(next), u"z");
        kvd::kvd_free(next);
    }
}

}  // namespace
