// The engine's own hash tables.
//
// int_hash_t: 32-bit keys to pointers, with prime bucket counts that grow with the content.
// hash_map_t: fixed-size keys and values stored inside the buckets, with a hash and an equality
// function per map; made for wide-string, narrow-string or 64-bit keys.
//
// Both keep the first entry of each bucket inline in the bucket array, so a lookup without
// collisions touches one bucket; further entries of a bucket hang in a chain right after it.
// A table is in the engine heap, or in an arena (then nothing of it is freed singly).
// No table locks itself: the owner guards every access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd {

class arena_t;

// The smallest of the engine's prime bucket counts (31, 47, 61, ..., 1,048,573) at or above n;
// 1,048,573 for any larger n.
std::uint32_t next_prime(std::uint32_t n);

class int_hash_t {
public:
    struct entry_t {
        std::uint32_t key;
        void* value;
        entry_t* next;  // empty_marker in an empty bucket; null ends a chain
    };

    struct iterator_t {
        std::uint32_t bucket = 0;
        const entry_t* entry = nullptr;  // next entry to visit within the bucket
    };

    // A heap table of next_prime(size_hint) buckets; null when memory is missing.
    static int_hash_t* create(std::uint32_t size_hint, void* user);
    // A table whose buckets and chain entries come from the arena and are never freed.
    static int_hash_t* create_in_arena(std::uint32_t size_hint, arena_t& arena);
    // Clears, frees the buckets and the table (heap form), and sets *table to null.
    static void destroy(int_hash_t** table);

    // The value of key, or null.
    void* find(std::uint32_t key) const;
    // The address of key's value field, or null. Valid until a key is removed (removing a
    // bucket's own entry moves its first chained entry into the bucket) or the table grows.
    void** find_slot(std::uint32_t key);
    // Overwrites the value of an existing key, else adds the entry; grows the table once the
    // count reaches the bucket count. Returns value.
    void* set(std::uint32_t key, void* value);
    // set on an arena table (the same rules; set works on either form).
    void* set_in_arena(std::uint32_t key, void* value) { return set(key, value); }
    // False when the key is absent. The first chain entry moves into the bucket when the
    // bucket's own entry is removed.
    bool remove(std::uint32_t key);
    // Frees all chain entries and empties every bucket.
    void clear();

    // Buckets in index order, each bucket's own entry and then its chain.
    void iter_init(iterator_t& iterator) const;
    bool iter_next(iterator_t& iterator, std::uint32_t& key, void*& value) const;

    std::uint32_t count() const { return count_; }
    std::uint32_t bucket_count() const { return bucket_count_; }
    void* user() const { return user_; }

private:
    int_hash_t() = default;

    entry_t* new_chain_entry();
    void free_chain_entry(entry_t* entry);
    entry_t* allocate_buckets(std::uint32_t n);
    // Stores key and value into a bucket array without counting or growing.
    static void place(entry_t* buckets, std::uint32_t n, entry_t* spare, std::uint32_t key, void* value);
    // Chain entries a growth into `grown` (n empty buckets, left empty) must allocate.
    std::uint32_t entries_wanted_to_grow(entry_t* grown, std::uint32_t n) const;
    void grow();

    entry_t* buckets_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t bucket_count_ = 0;
    void* user_ = nullptr;      // heap form: the creator's word
    arena_t* arena_ = nullptr;  // arena form: where everything comes from
};

class hash_map_t {
public:
    using hash_fn = std::uint32_t (*)(const void* key);
    using equal_fn = bool (*)(const void* a, const void* b);

    struct iterator_t {
        std::uint32_t bucket = 0;
        const std::uint8_t* entry = nullptr;
    };

    // Keys: the address of a zero-terminated UTF-16 text (the map stores the pointer); hash:
    // product of (unit + 1) over the units read unsigned; equal when the texts are.
    static hash_map_t* create_wstring(std::uint32_t bucket_count, arena_t* arena);
    // Keys: the address of a zero-terminated byte text; hash: product of (byte + 1) with each
    // byte read as signed.
    static hash_map_t* create_narrow(std::uint32_t bucket_count, arena_t* arena);
    // Keys: 64-bit values; hash: low word OR high word.
    static hash_map_t* create_int64(std::uint32_t bucket_count, arena_t* arena);
    // Values of these three maps are pointer-sized.
    static constexpr std::uint32_t value_size_of_creators = sizeof(void*);

    // A map of keys and values of the given sizes; null when memory is missing.
    static hash_map_t* create(std::uint32_t key_size, std::uint32_t value_size, std::uint32_t bucket_count,
                              hash_fn hash, equal_fn equal, arena_t* arena);
    // Clears; unless in an arena frees the buckets and the map; sets *map to null.
    static void destroy(hash_map_t** map);

    // The address of the value stored under the key at key_address, or null.
    void* find(const void* key_address) const;
    // The address of the entry (its key bytes), or null.
    void* find_entry(const void* key_address) const;
    // Copies key and value into the map without looking for an existing key.
    void insert(const void* key_address, const void* value_address);
    // Overwrites the value when the key is present, else inserts.
    void set(const void* key_address, const void* value_address);
    // Removes the key; false when absent.
    bool remove(const void* key_address);
    // Empties the map; the insert and remove counters restart, so is_empty holds afterwards.
    void clear();

    void iter_init(iterator_t& iterator) const;
    bool iter_next(iterator_t& iterator, void*& key_address, void*& value_address) const;

    std::uint32_t size() const { return inserts_ - removes_; }
    bool is_empty() const { return inserts_ == removes_; }
    std::uint32_t bucket_count() const { return bucket_count_; }
    std::uint32_t collisions() const { return collisions_; }
    // The bucket a key falls into: hash mod 2^24, then mod the bucket count.
    std::uint32_t bucket_of(const void* key_address) const;

private:
    hash_map_t() = default;

    std::uint8_t* entry_at(std::uint32_t bucket) const { return buckets_ + std::size_t{bucket} * entry_size_; }
    std::uint8_t* link_of(const std::uint8_t* entry) const;
    void set_link(std::uint8_t* entry, const std::uint8_t* link) const;
    bool is_empty_bucket(const std::uint8_t* entry) const;
    std::uint8_t* allocate(std::size_t bytes) const;
    std::uint8_t* locate(const void* key_address) const;
    void free_chain_entry(std::uint8_t* entry);

    std::uint32_t key_size_ = 0;
    std::uint32_t value_size_ = 0;
    std::uint32_t bucket_count_ = 0;
    std::uint32_t entry_size_ = 0;
    std::uint32_t value_offset_ = 0;
    std::uint32_t link_offset_ = 0;
    std::uint8_t* buckets_ = nullptr;
    std::uint32_t inserts_ = 0;
    std::uint32_t removes_ = 0;
    std::uint32_t collisions_ = 0;
    hash_fn hash_ = nullptr;
    equal_fn equal_ = nullptr;
    arena_t* arena_ = nullptr;  // null: engine heap
};

}  // namespace kvd
