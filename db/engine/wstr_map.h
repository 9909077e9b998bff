// Maps from wide-string keys, over a hash_map_t of 101 buckets: to the caller's pointers
// (wstr_object_map_t) and to owned wide texts (wstr_text_map_t). Both own engine-heap copies
// of their keys. The configuration tree, the registries and connection parameters use them.
// Keys compare exactly (case-sensitive). No map locks itself.
#pragma once

#include "db/engine/hash_table.h"

namespace kvd {

class arena_t;

class wstr_object_map_t {
public:
    static constexpr std::uint32_t bucket_count = 101;

    // The underlying map in the arena when one is given; key copies are on the engine heap.
    explicit wstr_object_map_t(arena_t* arena = nullptr);
    wstr_object_map_t(const wstr_object_map_t&) = delete;
    wstr_object_map_t& operator=(const wstr_object_map_t&) = delete;
    ~wstr_object_map_t();

    static wstr_object_map_t* create(arena_t* arena = nullptr) { return new wstr_object_map_t(arena); }
    static void destroy(wstr_object_map_t** map);

    // Stores value under a copy of key, replacing the value of an existing key.
    void set(const char16_t* key, void* value);
    // The value of key, or null.
    void* find(const char16_t* key) const;
    bool contains(const char16_t* key) const;
    // Removes the entry and frees its key copy; nothing when the key is absent.
    void remove(const char16_t* key);
    // fn(key, value, argument) for every entry; the map must not change meanwhile.
    void for_each(void (*fn)(const char16_t* key, void* value, void* argument), void* argument) const;
    // Frees every key copy and empties the map; values are not touched.
    void clear();
    bool is_empty() const { return map_->is_empty(); }
    std::uint32_t size() const { return map_->size(); }

private:
    hash_map_t* map_;
};

class wstr_text_map_t {
public:
    static constexpr std::uint32_t bucket_count = 101;

    explicit wstr_text_map_t(arena_t* arena = nullptr);
    wstr_text_map_t(const wstr_text_map_t&) = delete;
    wstr_text_map_t& operator=(const wstr_text_map_t&) = delete;
    ~wstr_text_map_t();

    static wstr_text_map_t* create(arena_t* arena = nullptr) { return new wstr_text_map_t(arena); }
    static void destroy(wstr_text_map_t** map);

    // A null or empty value removes the key; otherwise the map keeps a copy of the value under
    // a copy of the key, freeing a value it replaces.
    void set(const char16_t* key, const char16_t* value);
    // The value text of key, or null.
    const char16_t* find(const char16_t* key) const;
    bool contains(const char16_t* key) const;
    // fn(key, value, argument) for every entry; the map must not change meanwhile.
    void for_each(void (*fn)(const char16_t* key, const char16_t* value, void* argument), void* argument) const;
    // Frees every key and value copy and empties the map.
    void clear();
    bool is_empty() const { return map_->is_empty(); }
    std::uint32_t size() const { return map_->size(); }

private:
    hash_map_t* map_;
};

}  // namespace kvd
