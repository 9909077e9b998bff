/*
 * Implements two chained hash tables whose buckets hold their first entry inline, so an all-ones
 * link marks an empty bucket while a null link marks an occupied one without further entries.
 * int_hash_t reduces its keys modulo a prime bucket count, and its set moves the content into a
 * larger array once the table is full. hash_map_t keeps raw key and value bytes under a hash and
 * an equality function given at creation, and its bucket count stays fixed. Memory comes from the
 * engine heap or from an arena; in the arena form, dropped entries and arrays are simply left to
 * the arena.
 */
#include "db/runtime/hash_table.h"

#include <cstring>
#include <new>

#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

namespace kvd {

namespace {

// Must stay in ascending order, because next_prime takes the first value that is large enough, and
// must end with largest_prime, where growth stops.
constexpr std::uint32_t primes[] = {
    31,     47,     61,     89,     127,    181,    251,    379,    509,    761,    1021,   1531,    2039,
    3067,   4093,   6143,   8191,   32003,  65521,  131071, 191057, 262807, 408857, 524287, 1048573,
};
constexpr std::uint32_t largest_prime = 1048573;

// Hashes are taken modulo 2^24 before the bucket count.
constexpr std::uint32_t hash_mask = 0xFFFFFF;

// The empty mark has to differ from null, since null is the valid link of a bucket that holds
// exactly one entry.
int_hash_t::entry_t* const empty_entry = reinterpret_cast<int_hash_t::entry_t*>(~std::uintptr_t{0});
std::uint8_t* const empty_link = reinterpret_cast<std::uint8_t*>(~std::uintptr_t{0});

// Adding 7 and clearing the low three bits gives the next multiple of 8: 8 stays 8, 9 becomes 16,
// 0 stays 0.
std::uint32_t round_up8(std::uint32_t n)
{
    return (n + 7) & ~std::uint32_t{7};
}

// Product of (unit + 1) over a zero-terminated text whose pointer is stored at `key`; units
// are read as Unit (char16_t unsigned, signed char signed), so the same rule serves both maps.
template <class Unit>
std::uint32_t hash_text(const void* key)
{
    const Unit* text;
    // The key is the address of a pointer, not of the text, so the pointer is copied out first;
    // memcpy works whatever the alignment of the key bytes.
    std::memcpy(&text, key, sizeof text);
    std::uint32_t h = 1;
    // For "ab" this gives 98 * 99 = 9702, and "ba" gives the same, since the order of units does
    // not affect a product. A null text and an empty one both keep the initial 1; larger products
    // wrap at 32 bits.
    for (const Unit* p = text; p != nullptr && *p != 0; ++p)
        h *= static_cast<std::uint32_t>(static_cast<std::int32_t>(*p) + 1);
    return h;
}

template <class Unit>
bool equal_text(const void* a, const void* b)
{
    const Unit* x;
    const Unit* y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // A null text equals only another null text, not an empty one, although the two hash alike.
    if (x == nullptr || y == nullptr)
        return x == y;
    for (;; ++x, ++y) {
        if (*x != *y)
            return false;
        if (*x == 0)
            return true;
    }
}

std::uint32_t hash_int64(const void* key)
{
    std::uint64_t v;
    std::memcpy(&v, key, sizeof v);
    // The key 0x0000000100000002 hashes to 1 | 2 = 3, so keys with different halves can share a
    // bucket and the equality function has to tell them apart.
    return static_cast<std::uint32_t>(v) | static_cast<std::uint32_t>(v >> 32);
}

bool equal_int64(const void* a, const void* b)
{
    return std::memcmp(a, b, sizeof(std::uint64_t)) == 0;
}

}  // namespace

std::uint32_t next_prime(std::uint32_t n)
{
    // A request for 32 gives 47, and 0 gives 31, so a bucket count taken from here is never zero
    // and can be used as a divisor.
    for (std::uint32_t p : primes) {
        if (p >= n)
            return p;
    }
    return largest_prime;
}

// ---- int_hash_t ----

int_hash_t::entry_t* int_hash_t::allocate_buckets(std::uint32_t n)
{
    const std::size_t bytes = std::size_t{n} * sizeof(entry_t);
    auto* buckets = static_cast<entry_t*>(arena_ != nullptr ? arena_->alloc(bytes) : kvd_alloc(bytes));
    if (buckets != nullptr) {
        // Each bucket has to be marked by hand: a zeroed link would read as an occupied bucket
        // holding key 0.
        for (std::uint32_t i = 0; i < n; ++i)
            buckets[i] = {0, nullptr, empty_entry};
    }
    return buckets;
}

int_hash_t* int_hash_t::create(std::uint32_t size_hint, void* user)
{
    // The table object comes from new and its buckets from kvd_alloc, so destroy has to release
    // them with delete and kvd_free respectively.
    auto* table = new (std::nothrow) int_hash_t();
    if (table == nullptr)
        return nullptr;
    table->user_ = user;
    table->bucket_count_ = next_prime(size_hint);
    table->buckets_ = table->allocate_buckets(table->bucket_count_);
    if (table->buckets_ == nullptr) {
        delete table;
        return nullptr;
    }
    return table;
}

int_hash_t* int_hash_t::create_in_arena(std::uint32_t size_hint, arena_t& arena)
{
    void* memory = arena.alloc(sizeof(int_hash_t));
    if (memory == nullptr)
        return nullptr;
    auto* table = new (memory) int_hash_t();
    table->arena_ = &arena;
    table->bucket_count_ = next_prime(size_hint);
    table->buckets_ = table->allocate_buckets(table->bucket_count_);
    // When the buckets cannot be had, the table object's own bytes stay behind in the arena; there
    // is no single free for them.
    return table->buckets_ != nullptr ? table : nullptr;
}

void int_hash_t::destroy(int_hash_t** table)
{
    int_hash_t* t = *table;
    if (t == nullptr)
        return;
    // Chain entries are reachable only through the buckets, so they are released before the bucket
    // array is.
    t->clear();
    if (t->arena_ == nullptr) {
        kvd_free(t->buckets_);
        delete t;
    }
    *table = nullptr;
}

int_hash_t::entry_t* int_hash_t::new_chain_entry()
{
    return static_cast<entry_t*>(arena_ != nullptr ? arena_->alloc(sizeof(entry_t)) : kvd_alloc(sizeof(entry_t)));
}

void int_hash_t::free_chain_entry(entry_t* entry)
{
    if (arena_ == nullptr)
        kvd_free(entry);
}

void* int_hash_t::find(std::uint32_t key) const
{
    const entry_t* bucket = &buckets_[key % bucket_count_];
    // This test must come before the walk, which would otherwise take the all-ones mark for the
    // address of a chain entry and follow it.
    if (bucket->next == empty_entry)
        return nullptr;
    for (const entry_t* e = bucket; e != nullptr; e = e->next) {
        // A key stored with a null value gives the same result as an absent key; find_slot can
        // tell the two apart.
        if (e->key == key)
            return e->value;
    }
    return nullptr;
}

void** int_hash_t::find_slot(std::uint32_t key)
{
    entry_t* bucket = &buckets_[key % bucket_count_];
    if (bucket->next == empty_entry)
        return nullptr;
    for (entry_t* e = bucket; e != nullptr; e = e->next) {
        if (e->key == key)
            return &e->value;
    }
    return nullptr;
}

void* int_hash_t::set(std::uint32_t key, void* value)
{
    entry_t* bucket = &buckets_[key % bucket_count_];
    if (bucket->next == empty_entry) {
        *bucket = {key, value, nullptr};
    } else {
        // The whole chain is searched before anything is added, which keeps each key in the table
        // at most once.
        for (entry_t* e = bucket; e != nullptr; e = e->next) {
            if (e->key == key) {
                e->value = value;
                return value;
            }
        }
        entry_t* chained = new_chain_entry();
        // Nothing has been linked or counted yet, so a failed allocation leaves the table as it
        // was. A null result also occurs when the stored value itself is null.
        if (chained == nullptr)
            return nullptr;
        *chained = {key, value, bucket->next};
        // The new entry goes directly behind the bucket's own one, so adding needs no walk to the
        // end of the chain.
        bucket->next = chained;
    }
    ++count_;
    // With 31 buckets, 30 entries give 150 / 31 = 4 and the table stays, while 31 entries give 155
    // / 31 = 5 and it grows. The product is 64-bit so that it cannot overflow. A growth that fails
    // does not fail the set, as the entry is already stored.
    if (5ull * count_ / bucket_count_ > 4)
        grow();
    return value;
}

// Dry run of grow that counts how often a bucket entry would need a chain entry with no spare at
// hand. Say 31 buckets grow to 47 and hold the keys 0, 31 and 47. Key 0 takes bucket 0; key 31,
// chained behind it, takes the empty bucket 31 and leaves a spare; key 47 lands in bucket 0 and
// uses that spare, so the result is 0. Without key 31 it would be 1. The order of visits must
// match that of grow, or the count no longer holds.
std::uint32_t int_hash_t::entries_wanted_to_grow(entry_t* grown, std::uint32_t n) const
{
    // The moves of grow, in its order, marking taken buckets of the still empty array.
    std::uint32_t spares = 0;
    std::uint32_t wanted = 0;
    for (std::uint32_t i = 0; i < bucket_count_; ++i) {
        const entry_t* bucket = &buckets_[i];
        if (bucket->next == empty_entry)
            continue;
        for (const entry_t* e = bucket; e != nullptr; e = e->next) {
            entry_t& target = grown[e->key % n];
            if (target.next == empty_entry) {
                target.next = nullptr;
                if (e != bucket)
                    ++spares;  // a chain entry freed by the move
            } else if (e == bucket) {
                // A chained entry that lands in an occupied bucket needs neither branch, because
                // it is relinked there using its own memory.
                if (spares > 0)
                    --spares;
                else
                    ++wanted;
            }
        }
    }
    // The marks are wiped so that grow receives the array empty, as it was handed over.
    for (std::uint32_t i = 0; i < n; ++i)
        grown[i].next = empty_entry;
    return wanted;
}

void int_hash_t::grow()
{
    // At the largest prime there is no bigger size to move to; the table goes on accepting entries
    // and its chains get longer.
    if (bucket_count_ > largest_prime - 1)
        return;
    // Adding 1 forces the next larger prime: 31 asks for 32 and gets 47.
    const std::uint32_t n = next_prime(bucket_count_ + 1);
    entry_t* grown = allocate_buckets(n);
    if (grown == nullptr)
        return;  // the table keeps working with its old buckets
    // Chain entries that move into an empty bucket are kept as spares for bucket entries that
    // land in an occupied one, so growing rarely allocates. The entries it does need are all
    // had before anything moves: running out of memory halfway would leave entries linked from
    // both arrays, so the table keeps its old buckets instead.
    entry_t* spares = nullptr;
    auto free_spares = [&] {
        while (spares != nullptr) {
            entry_t* next = spares->next;
            free_chain_entry(spares);
            spares = next;
        }
    };
    const std::uint32_t wanted = entries_wanted_to_grow(grown, n);
    for (std::uint32_t i = 0; i < wanted; ++i) {
        entry_t* entry = new_chain_entry();
        if (entry == nullptr) {
            free_spares();
            // The old array has not been touched, so dropping the new one is enough to leave the
            // table fully usable.
            if (arena_ == nullptr)
                kvd_free(grown);
            return;
        }
        entry->next = spares;
        spares = entry;
    }
    // Puts one entry into the new array. chain_entry is the memory the entry already occupies, or
    // null when it sat inline in an old bucket and so has no memory that can be relinked.
    auto place = [&](std::uint32_t key, void* value, entry_t* chain_entry) {
        entry_t* target = &grown[key % n];
        if (target->next == empty_entry) {
            *target = {key, value, nullptr};
            // Key and value now live inline in the bucket, so the entry's old memory becomes a
            // spare.
            if (chain_entry != nullptr) {
                chain_entry->next = spares;
                spares = chain_entry;
            }
            return;
        }
        entry_t* entry = chain_entry;
        if (entry == nullptr) {
            // There is always one: the count above made sure of it.
            entry = spares;
            spares = spares->next;
        }
        *entry = {key, value, target->next};
        target->next = entry;
    };
    for (std::uint32_t i = 0; i < bucket_count_; ++i) {
        entry_t* bucket = &buckets_[i];
        if (bucket->next == empty_entry)
            continue;
        entry_t* chain = bucket->next;
        place(bucket->key, bucket->value, nullptr);
        while (chain != nullptr) {
            // Read before the move, because place overwrites the link of the entry it is given.
            entry_t* next = chain->next;
            place(chain->key, chain->value, chain);
            chain = next;
        }
    }
    // Spares remain when more chained entries moved into empty buckets than bucket entries were
    // pushed out into chains.
    free_spares();
    if (arena_ == nullptr)
        kvd_free(buckets_);
    // The count is left alone, since a growth moves entries without adding or dropping any. The
    // array and its size must change together, as every lookup uses both.
    buckets_ = grown;
    bucket_count_ = n;
}

bool int_hash_t::remove(std::uint32_t key)
{
    entry_t* bucket = &buckets_[key % bucket_count_];
    if (bucket->next == empty_entry)
        return false;
    if (bucket->key == key) {
        // The bucket's memory is part of the array and cannot be unlinked, so the first chained
        // entry is copied over it, link included, and its own memory is released.
        if (entry_t* first = bucket->next) {
            *bucket = *first;
            free_chain_entry(first);
        } else {
            // Only the link is reset; the stale key and value stay in the bucket and are not
            // looked at while it is marked empty.
            bucket->next = empty_entry;
        }
        --count_;
        return true;
    }
    // The bucket's own key has already been ruled out, so the walk starts at the first chained
    // entry and keeps its predecessor for the unlinking.
    for (entry_t* previous = bucket; previous->next != nullptr; previous = previous->next) {
        entry_t* e = previous->next;
        if (e->key == key) {
            previous->next = e->next;
            free_chain_entry(e);
            --count_;
            return true;
        }
    }
    return false;
}

void int_hash_t::clear()
{
    for (std::uint32_t i = 0; i < bucket_count_; ++i) {
        entry_t* bucket = &buckets_[i];
        if (bucket->next == empty_entry)
            continue;
        for (entry_t* e = bucket->next; e != nullptr;) {
            // The link is read before the entry that holds it is freed.
            entry_t* next = e->next;
            free_chain_entry(e);
            e = next;
        }
        bucket->next = empty_entry;
    }
    count_ = 0;
}

void int_hash_t::iter_init(iterator_t& iterator) const
{
    iterator = {};
}

// The iterator already points at the entry for the next call, so the table must not gain or lose
// entries during a walk: a removal may free that entry and a growth replaces the array.
bool int_hash_t::iter_next(iterator_t& iterator, std::uint32_t& key, void*& value) const
{
    // Passes over empty buckets. The index has moved on by the time a bucket's entries are handed
    // out, so the end of a chain continues with the following bucket, and calls after the end keep
    // returning false.
    while (iterator.entry == nullptr) {
        if (iterator.bucket >= bucket_count_)
            return false;
        const entry_t* bucket = &buckets_[iterator.bucket++];
        if (bucket->next != empty_entry)
            iterator.entry = bucket;
    }
    key = iterator.entry->key;
    value = iterator.entry->value;
    iterator.entry = iterator.entry->next;
    return true;
}

// ---- hash_map_t ----

hash_map_t* hash_map_t::create(std::uint32_t key_size, std::uint32_t value_size, std::uint32_t bucket_count,
                               hash_fn hash, equal_fn equal, arena_t* arena)
{
    // A zero bucket count would later be a divisor in bucket_of, so it is refused here along with
    // an empty key and missing functions.
    if (bucket_count == 0 || key_size == 0 || hash == nullptr || equal == nullptr)
        return nullptr;
    hash_map_t* map;
    if (arena != nullptr) {
        void* memory = arena->alloc(sizeof(hash_map_t));
        if (memory == nullptr)
            return nullptr;
        map = new (memory) hash_map_t();
    } else {
        map = new (std::nothrow) hash_map_t();
        if (map == nullptr)
            return nullptr;
    }
    // Entry: key bytes, value bytes, link (pointer); each part starts on 8 bytes.
    map->key_size_ = key_size;
    map->value_size_ = value_size;
    map->bucket_count_ = bucket_count;
    // With 8-byte pointers, a pointer key and a pointer value give a value offset of 8, a link
    // offset of 16 and entries of 24 bytes. A 12-byte key would move the value to 16.
    map->value_offset_ = round_up8(key_size);
    map->link_offset_ = round_up8(map->value_offset_ + value_size);
    map->entry_size_ = map->link_offset_ + static_cast<std::uint32_t>(sizeof(void*));
    map->hash_ = hash;
    map->equal_ = equal;
    map->arena_ = arena;
    map->buckets_ = map->allocate(std::size_t{bucket_count} * map->entry_size_);
    if (map->buckets_ == nullptr) {
        if (arena == nullptr)
            delete map;
        return nullptr;
    }
    // The link lies at a computed offset inside raw bytes, so each bucket is marked through
    // set_link before the map is first used.
    for (std::uint32_t i = 0; i < bucket_count; ++i)
        map->set_link(map->entry_at(i), empty_link);
    return map;
}

hash_map_t* hash_map_t::create_wstring(std::uint32_t bucket_count, arena_t* arena)
{
    // Only the pointer is copied into the map, so the text has to outlive its entry and stay
    // unchanged; otherwise later lookups compare against something else.
    return create(sizeof(const char16_t*), value_size_of_creators, bucket_count, hash_text<char16_t>, equal_text<char16_t>, arena);
}

hash_map_t* hash_map_t::create_narrow(std::uint32_t bucket_count, arena_t* arena)
{
    return create(sizeof(const char*), value_size_of_creators, bucket_count, hash_text<signed char>, equal_text<signed char>, arena);
}

hash_map_t* hash_map_t::create_int64(std::uint32_t bucket_count, arena_t* arena)
{
    return create(sizeof(std::uint64_t), value_size_of_creators, bucket_count, hash_int64, equal_int64, arena);
}

void hash_map_t::destroy(hash_map_t** map)
{
    hash_map_t* m = *map;
    if (m == nullptr)
        return;
    m->clear();
    if (m->arena_ == nullptr) {
        kvd_free(m->buckets_);
        delete m;
    }
    *map = nullptr;
}

std::uint8_t* hash_map_t::allocate(std::size_t bytes) const
{
    return static_cast<std::uint8_t*>(arena_ != nullptr ? arena_->alloc(bytes) : kvd_alloc(bytes));
}

std::uint8_t* hash_map_t::link_of(const std::uint8_t* entry) const
{
    std::uint8_t* link;
    std::memcpy(&link, entry + link_offset_, sizeof link);
    return link;
}

void hash_map_t::set_link(std::uint8_t* entry, const std::uint8_t* link) const
{
    std::memcpy(entry + link_offset_, &link, sizeof link);
}

bool hash_map_t::is_empty_bucket(const std::uint8_t* entry) const
{
    return link_of(entry) == empty_link;
}

void hash_map_t::free_chain_entry(std::uint8_t* entry)
{
    if (arena_ == nullptr)
        kvd_free(entry);
}

std::uint32_t hash_map_t::bucket_of(const void* key_address) const
{
    // The mask keeps the low 24 bits, so a hash of 0x01000005 counts as 5 before the division by
    // the bucket count.
    return (hash_(key_address) & hash_mask) % bucket_count_;
}

std::uint8_t* hash_map_t::locate(const void* key_address) const
{
    std::uint8_t* entry = entry_at(bucket_of(key_address));
    if (is_empty_bucket(entry))
        return nullptr;
    for (; entry != nullptr; entry = link_of(entry)) {
        // The key bytes sit at the start of an entry, so the entry's address serves as the stored
        // key's address for the equality function.
        if (equal_(entry, key_address))
            return entry;
    }
    return nullptr;
}

void* hash_map_t::find(const void* key_address) const
{
    std::uint8_t* entry = locate(key_address);
    // In a map with value size 0 the result is still non-null for a present key. It then tells
    // only that the key exists, as there are no value bytes behind it.
    return entry != nullptr ? entry + value_offset_ : nullptr;
}

void* hash_map_t::find_entry(const void* key_address) const
{
    return locate(key_address);
}

// Inserting a key that is already present leaves two entries for it. The bucket's own entry is
// still found first, and among chained duplicates the newest comes first; set avoids this by
// searching beforehand.
void hash_map_t::insert(const void* key_address, const void* value_address)
{
    std::uint8_t* bucket = entry_at(bucket_of(key_address));
    std::uint8_t* entry = bucket;
    if (is_empty_bucket(bucket)) {
        set_link(bucket, nullptr);
    } else {
        entry = allocate(entry_size_);
        // Raised before any link or counter changes, so the map is intact for whoever catches it.
        if (entry == nullptr)
            throw_engine_error("hash_map_t: out of memory");
        // The new entry takes over the old chain before the bucket points to it; in the reverse
        // order the rest of the chain would be lost.
        set_link(entry, link_of(bucket));
        set_link(bucket, entry);
        ++collisions_;
    }
    std::memcpy(entry, key_address, key_size_);
    if (value_size_ != 0)
        std::memcpy(entry + value_offset_, value_address, value_size_);
    ++inserts_;
}

void hash_map_t::set(const void* key_address, const void* value_address)
{
    if (void* value = find(key_address)) {
        if (value_size_ != 0)
            std::memcpy(value, value_address, value_size_);
        return;
    }
    insert(key_address, value_address);
}

bool hash_map_t::remove(const void* key_address)
{
    std::uint8_t* bucket = entry_at(bucket_of(key_address));
    if (is_empty_bucket(bucket))
        return false;
    if (equal_(bucket, key_address)) {
        if (std::uint8_t* first = link_of(bucket)) {
            // The copy spans the whole entry, so the bucket also takes over the link to the second
            // chained entry and the chain stays connected. It must precede the free.
            std::memcpy(bucket, first, entry_size_);  // key, value and link move into the bucket
            free_chain_entry(first);
        } else {
            set_link(bucket, empty_link);
        }
        ++removes_;
        return true;
    }
    for (std::uint8_t* previous = bucket; link_of(previous) != nullptr; previous = link_of(previous)) {
        std::uint8_t* entry = link_of(previous);
        if (equal_(entry, key_address)) {
            // Joins the predecessor to the successor while the entry's link can still be read.
            set_link(previous, link_of(entry));
            free_chain_entry(entry);
            ++removes_;
            return true;
        }
    }
    return false;
}

void hash_map_t::clear()
{
    for (std::uint32_t i = 0; i < bucket_count_; ++i) {
        std::uint8_t* bucket = entry_at(i);
        if (is_empty_bucket(bucket))
            continue;
        for (std::uint8_t* entry = link_of(bucket); entry != nullptr;) {
            std::uint8_t* next = link_of(entry);
            free_chain_entry(entry);
            entry = next;
        }
        set_link(bucket, empty_link);
    }
    // The size is the difference of these two counters, so they restart together; collisions_ runs
    // on across a clear.
    inserts_ = removes_ = 0;
}

void hash_map_t::iter_init(iterator_t& iterator) const
{
    iterator = {};
}

// Hands out addresses inside the map, so a value can be changed in place, while the key bytes must
// keep their hash and equality or the entry can no longer be found. As with int_hash_t, the
// iterator runs one entry ahead, so nothing may be removed during the walk.
bool hash_map_t::iter_next(iterator_t& iterator, void*& key_address, void*& value_address) const
{
    while (iterator.entry == nullptr) {
        if (iterator.bucket >= bucket_count_)
            return false;
        const std::uint8_t* bucket = entry_at(iterator.bucket++);
        if (!is_empty_bucket(bucket))
            iterator.entry = bucket;
    }
    auto* entry = const_cast<std::uint8_t*>(iterator.entry);
    key_address = entry;
    value_address = entry + value_offset_;
    iterator.entry = link_of(entry);
    return true;
}

}  // namespace kvd
