#include "db/runtime/hash_table.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/arena.h"

namespace {

void* as_value(std::uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

TEST(NextPrime, PicksTheSmallestListedPrimeAtOrAbove)
{
    const struct {
        std::uint32_t n;
        std::uint32_t prime;
    } cases[] = {{0, 31},          {31, 31},        {32, 47},          {48, 61},
                 {8192, 32003},    {1048573, 1048573}, {1048574, 1048573}, {2000000, 1048573}};
    for (const auto& c : cases)
        EXPECT_EQ(kvd::next_prime(c.n), c.prime) << c.n;
    // Every listed count answers for itself and for everything down to one past the one before.
    const std::uint32_t listed[] = {31,    47,    61,     89,     127,    181,    251,    379,    509,
                                    761,   1021,  1531,   2039,   3067,   4093,   6143,   8191,   32003,
                                    65521, 131071, 191057, 262807, 408857, 524287, 1048573};
    std::uint32_t previous = 0;
    for (const std::uint32_t prime : listed) {
        EXPECT_EQ(kvd::next_prime(prime), prime);
        EXPECT_EQ(kvd::next_prime(previous + 1), prime) << previous + 1;
        previous = prime;
    }
}

struct int_hash_deleter_t {
    void operator()(kvd::int_hash_t* table) const { kvd::int_hash_t::destroy(&table); }
};
using int_hash_ptr = std::unique_ptr<kvd::int_hash_t, int_hash_deleter_t>;

TEST(IntHash, GrowsWhenTheCountReachesTheBucketCount)
{
    int_hash_ptr table(kvd::int_hash_t::create(0, nullptr));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->bucket_count(), 31u);
    for (std::uint32_t key = 1; key <= 30; ++key)
        table->set(key * 1000, as_value(key));
    EXPECT_EQ(table->bucket_count(), 31u);
    table->set(31000, as_value(31));  // the 31st distinct key
    EXPECT_EQ(table->bucket_count(), 47u);
    EXPECT_EQ(table->count(), 31u);
    for (std::uint32_t key = 1; key <= 31; ++key)
        EXPECT_EQ(table->find(key * 1000), as_value(key));
    table->set(5000, as_value(99));  // overwriting does not count
    EXPECT_EQ(table->count(), 31u);
    EXPECT_EQ(table->find(5000), as_value(99));
}

TEST(IntHash, GrowingIntoOneBucketFromManyKeepsEveryKey)
{
    // Multiples of 47 fill 31 distinct buckets of 31 and then all meet in bucket 0 of 47: the
    // growth has no chain entry to reuse and must make 30 of them.
    for (const bool in_arena : {false, true}) {
        SCOPED_TRACE(in_arena ? "arena" : "heap");
        kvd::arena_t arena;
        kvd::int_hash_t* table = in_arena ? kvd::int_hash_t::create_in_arena(0, arena) : kvd::int_hash_t::create(0, nullptr);
        ASSERT_NE(table, nullptr);
        for (std::uint32_t i = 1; i <= 31; ++i)
            table->set(i * 47, as_value(i));
        EXPECT_EQ(table->bucket_count(), 47u);
        std::set<std::uint32_t> seen;
        kvd::int_hash_t::iterator_t it;
        table->iter_init(it);
        std::uint32_t key;
        void* value;
        while (table->iter_next(it, key, value)) {
            EXPECT_EQ(value, as_value(key / 47));
            EXPECT_TRUE(seen.insert(key).second);
        }
        EXPECT_EQ(seen.size(), 31u);
        if (!in_arena)
            kvd::int_hash_t::destroy(&table);
    }
}

TEST(IntHash, GrowingReusesAChainEntryThatFoundAnEmptyBucket)
{
    // Of 31 buckets, 31 is chained behind 0; of 47, 31 has a bucket of its own, so its chain
    // entry is set free. 188 (bucket 2 of 31) meets 0 in bucket 0 of 47 and needs a chain entry:
    // the growth must hand it the one set free, having allocated none for it. With 2 in its
    // place nothing needs it, and the growth gives it back (the leak checker sees it otherwise).
    for (const std::uint32_t third : {188u, 2u}) {
        std::vector<std::uint32_t> keys{0, 31, third};
        for (std::uint32_t key = 3; key <= 30; ++key)
            keys.push_back(key);
        for (const bool in_arena : {false, true}) {
            SCOPED_TRACE(in_arena ? "arena" : "heap");
            SCOPED_TRACE(third);
            kvd::arena_t arena;
            kvd::int_hash_t* table =
                in_arena ? kvd::int_hash_t::create_in_arena(0, arena) : kvd::int_hash_t::create(0, nullptr);
            ASSERT_NE(table, nullptr);
            for (const std::uint32_t key : keys)
                table->set(key, as_value(std::uintptr_t{key} + 1));
            EXPECT_EQ(table->bucket_count(), 47u);
            EXPECT_EQ(table->count(), 31u);
            for (const std::uint32_t key : keys)
                EXPECT_EQ(table->find(key), as_value(std::uintptr_t{key} + 1)) << key;
            EXPECT_TRUE(table->remove(0));  // 188, chained behind it, moves into the bucket
            EXPECT_EQ(table->find(third), as_value(std::uintptr_t{third} + 1));
            if (!in_arena)
                kvd::int_hash_t::destroy(&table);
        }
    }
}

void grow_through_bucket_sizes(kvd::int_hash_t& table)
{
    // Keys that collide a lot at every size: multiples of 7 with a wide spread.
    std::vector<std::uint32_t> sizes{table.bucket_count()};
    std::map<std::uint32_t, std::uintptr_t> expected;
    for (std::uint32_t i = 1; i <= 5000; ++i) {
        const std::uint32_t key = i * 7919u * 7u;
        table.set(key, as_value(i));
        expected[key] = i;
        if (table.bucket_count() != sizes.back())
            sizes.push_back(table.bucket_count());
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{31, 47, 61, 89, 127, 181, 251, 379, 509, 761, 1021, 1531, 2039,
                                                  3067, 4093, 6143}));
    EXPECT_EQ(table.count(), 5000u);
    for (const auto& [key, value] : expected)
        ASSERT_EQ(table.find(key), as_value(value)) << key;

    // Iteration visits every entry once.
    kvd::int_hash_t::iterator_t it;
    table.iter_init(it);
    std::uint32_t key;
    void* value;
    std::set<std::uint32_t> seen;
    while (table.iter_next(it, key, value)) {
        EXPECT_TRUE(seen.insert(key).second);
        EXPECT_EQ(value, as_value(expected[key]));
    }
    EXPECT_EQ(seen.size(), 5000u);
}

TEST(IntHash, GrowsThroughItsBucketSizesKeepingEveryKey)
{
    int_hash_ptr table(kvd::int_hash_t::create(10, nullptr));
    grow_through_bucket_sizes(*table);
}

TEST(IntHash, ArenaFormGrowsTheSameWay)
{
    kvd::arena_t arena;
    kvd::int_hash_t* table = kvd::int_hash_t::create_in_arena(0, arena);
    ASSERT_NE(table, nullptr);
    grow_through_bucket_sizes(*table);
    table->set_in_arena(1, as_value(1));
    EXPECT_EQ(table->find(1), as_value(1));
    EXPECT_TRUE(table->remove(1));  // the arena form never frees a chain entry singly
}

// Keys at the ends of the 32-bit range share buckets with small ones; emptying the table and
// filling it again finds each of them, and keys removed stay gone.
TEST(IntHash, ExtremeKeysSurviveEmptyingAndRefilling)
{
    int_hash_ptr table(kvd::int_hash_t::create(0, nullptr));
    ASSERT_TRUE(table);
    // Of 31 buckets: 0, 31, 62 and 1457 share bucket 0, 0x7FFFFFFF and 1 bucket 1, 0x80000000
    // and 0xFFFFFFFF fall in buckets 2 and 3.
    const std::uint32_t keys[] = {0, 31, 62, 1457, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1};
    for (int round = 0; round < 2; ++round) {
        for (const std::uint32_t key : keys)
            table->set(key, as_value(std::uintptr_t{key} + 1));
        for (const std::uint32_t key : keys)
            EXPECT_EQ(table->find(key), as_value(std::uintptr_t{key} + 1)) << key;
        for (const std::uint32_t key : keys)
            EXPECT_TRUE(table->remove(key)) << key;
        for (const std::uint32_t key : keys) {
            EXPECT_FALSE(table->remove(key)) << key;
            EXPECT_EQ(table->find(key), nullptr) << key;
        }
        EXPECT_EQ(table->count(), 0u);
    }
}

TEST(IntHash, RemovingABucketsOwnEntryKeepsItsChain)
{
    int_hash_ptr table(kvd::int_hash_t::create(0, nullptr));
    // 5, 36 and 67 share bucket 5 of 31: 5 in the bucket, the others chained.
    for (std::uint32_t key : {5u, 36u, 67u})
        table->set(key, as_value(key + 1));
    EXPECT_TRUE(table->remove(5));
    EXPECT_EQ(table->find(5), nullptr);
    EXPECT_EQ(table->find(36), as_value(37));
    EXPECT_EQ(table->find(67), as_value(68));
    EXPECT_TRUE(table->remove(67));  // a chain entry
    EXPECT_EQ(table->find(36), as_value(37));
    EXPECT_FALSE(table->remove(67));
    EXPECT_TRUE(table->remove(36));
    EXPECT_FALSE(table->remove(36));
    EXPECT_EQ(table->count(), 0u);
    table->set(98, as_value(1));  // the emptied bucket takes a key again
    EXPECT_EQ(table->find(98), as_value(1));
}

TEST(IntHash, FindSlotClearAndDestroy)
{
    kvd::int_hash_t* table = kvd::int_hash_t::create(100, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(table->bucket_count(), 127u);
    EXPECT_EQ(table->user(), reinterpret_cast<void*>(0x1234));
    table->set(0xFFFFFFFFu, as_value(3));  // keys are unsigned
    void** slot = table->find_slot(0xFFFFFFFFu);
    ASSERT_NE(slot, nullptr);
    *slot = as_value(4);
    EXPECT_EQ(table->find(0xFFFFFFFFu), as_value(4));
    EXPECT_EQ(table->find_slot(7), nullptr);
    for (std::uint32_t key = 0; key < 500; key += 127)
        table->set(key, as_value(key + 1));
    table->clear();
    EXPECT_EQ(table->count(), 0u);
    EXPECT_EQ(table->find(127), nullptr);
    kvd::int_hash_t::destroy(&table);
    EXPECT_EQ(table, nullptr);
}

struct hash_map_deleter_t {
    void operator()(kvd::hash_map_t* map) const { kvd::hash_map_t::destroy(&map); }
};
using hash_map_ptr = std::unique_ptr<kvd::hash_map_t, hash_map_deleter_t>;

std::uintptr_t stored(const void* value_address)
{
    std::uintptr_t v;
    std::memcpy(&v, value_address, sizeof v);
    return v;
}

TEST(HashMap, WideStringKeysHashByUnitProduct)
{
    hash_map_ptr map(kvd::hash_map_t::create_wstring(101, nullptr));
    const char16_t* ab = u"ab";
    // (0x61 + 1) x (0x62 + 1) = 9702; 9702 mod 101 = 6
    EXPECT_EQ(map->bucket_of(&ab), 6u);
    const char16_t* ba = u"ba";  // the same product: the same bucket, another key
    std::uintptr_t one = 1;
    std::uintptr_t two = 2;
    map->insert(&ab, &one);
    map->insert(&ba, &two);
    EXPECT_EQ(map->collisions(), 1u);
    const std::u16string probe = u"ab";  // another buffer with the same text
    const char16_t* probe_key = probe.c_str();
    EXPECT_EQ(stored(map->find(&probe_key)), 1u);
    EXPECT_EQ(stored(map->find(&ba)), 2u);
    const char16_t* absent = u"abc";
    EXPECT_EQ(map->find(&absent), nullptr);

    // Removing the bucket's own entry moves the chained one into the bucket.
    EXPECT_TRUE(map->remove(&ab));
    EXPECT_EQ(map->find(&ab), nullptr);
    EXPECT_EQ(stored(map->find(&ba)), 2u);
    EXPECT_EQ(map->size(), 1u);
}

TEST(HashMap, NarrowKeysHashBySignedBytes)
{
    hash_map_ptr map(kvd::hash_map_t::create_narrow(101, nullptr));
    const char* ab = "ab";
    EXPECT_EQ(map->bucket_of(&ab), 6u);
    // 0xFF read as signed is -1: factor 0, so any text holding it hashes to 0.
    const char* with_ff = "x\xFFy";
    EXPECT_EQ(map->bucket_of(&with_ff), 0u);
    std::uintptr_t v = 7;
    map->set(&with_ff, &v);
    v = 8;
    map->set(&with_ff, &v);  // set overwrites
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(stored(map->find(&with_ff)), 8u);
}

TEST(HashMap, Int64KeysThatHashAlikeAreToldApart)
{
    hash_map_ptr map(kvd::hash_map_t::create_int64(31, nullptr));
    const std::uint64_t high = 0x100000000ull;
    const std::uint64_t low = 0x1ull;
    EXPECT_EQ(map->bucket_of(&high), map->bucket_of(&low));
    std::uintptr_t a = 10;
    std::uintptr_t b = 20;
    map->set(&high, &a);
    map->set(&low, &b);
    EXPECT_EQ(stored(map->find(&high)), 10u);
    EXPECT_EQ(stored(map->find(&low)), 20u);
    EXPECT_EQ(map->size(), 2u);

    // Absent keys, in an empty bucket and in the occupied one (also hashing to 1 | 1 = 1):
    // false, and nothing counted.
    const std::uint64_t absent[] = {2, 0x100000001ull};
    EXPECT_NE(map->bucket_of(&absent[0]), map->bucket_of(&low));
    EXPECT_EQ(map->bucket_of(&absent[1]), map->bucket_of(&low));
    for (const std::uint64_t& key : absent) {
        EXPECT_FALSE(map->remove(&key)) << key;
        EXPECT_EQ(map->size(), 2u);
    }
}

TEST(HashMap, IteratesEveryEntryAndClears)
{
    kvd::arena_t arena;
    kvd::hash_map_t* map = kvd::hash_map_t::create_int64(7, &arena);  // in an arena: long chains
    for (std::uint64_t key = 0; key < 100; ++key) {
        const std::uintptr_t v = key * 3;
        map->insert(&key, &v);
    }
    kvd::hash_map_t::iterator_t it;
    map->iter_init(it);
    void* key_address;
    void* value_address;
    std::set<std::uint64_t> seen;
    while (map->iter_next(it, key_address, value_address)) {
        std::uint64_t key;
        std::memcpy(&key, key_address, sizeof key);
        EXPECT_EQ(stored(value_address), key * 3);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 100u);
    for (std::uint64_t key = 0; key < 100; key += 2)
        EXPECT_TRUE(map->remove(&key));
    EXPECT_EQ(map->size(), 50u);
    map->clear();
    EXPECT_TRUE(map->is_empty());
    const std::uint64_t one = 1;
    EXPECT_EQ(map->find(&one), nullptr);
    kvd::hash_map_t::destroy(&map);
    EXPECT_EQ(map, nullptr);
}

std::uint32_t first_byte_hash(const void* key)
{
    return *static_cast<const std::uint8_t*>(key);
}

bool same_byte(const void* a, const void* b)
{
    return *static_cast<const std::uint8_t*>(a) == *static_cast<const std::uint8_t*>(b);
}

// A map that could not look a key up (no buckets, no key, no hash or no equality function) is
// refused at creation, never handed out to fail at the first lookup.
TEST(HashMap, CreationWithoutWhatALookupNeedsAnswersNull)
{
    const struct {
        const char* what;
        std::uint32_t key_size;
        std::uint32_t buckets;
        kvd::hash_map_t::hash_fn hash;
        kvd::hash_map_t::equal_fn equal;
    } cases[] = {
        {"no buckets", 1, 0, first_byte_hash, same_byte},
        {"empty keys", 0, 31, first_byte_hash, same_byte},
        {"no hash function", 1, 31, nullptr, same_byte},
        {"no equality function", 1, 31, first_byte_hash, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvd::hash_map_t::create(c.key_size, 8, c.buckets, c.hash, c.equal, nullptr), nullptr) << c.what;
    hash_map_ptr map(kvd::hash_map_t::create(1, 8, 31, first_byte_hash, same_byte, nullptr));
    ASSERT_NE(map, nullptr);
    const std::uint8_t key = 200;
    std::uintptr_t value = 5;
    map->set(&key, &value);
    EXPECT_EQ(stored(map->find(&key)), 5u);
}

}  // namespace
