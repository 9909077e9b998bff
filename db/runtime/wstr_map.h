// Maps from wide-string keys, over a hash_map_t of 101 buckets: to the caller's pointers
// (wstr_object_map_t) and to owned wide texts (wstr_text_map_t). Both own engine-heap copies
// of their keys. The configuration tree, the registries and connection parameters use them.
// Keys compare exactly (case-sensitive). No map locks itself.
#pragma once

#include "db/runtime/hash_table.h"

namespace kvd {

class arena_t;

namespace detail {

// What both maps share: the hash map, its key copies and pointer-sized values.
class wstr_keyed_map_t {
public:
    static constexpr std::uint32_t bucket_count = 101;

    wstr_keyed_map_t(const wstr_keyed_map_t&) = delete;
    wstr_keyed_map_t& operator=(const wstr_keyed_map_t&) = delete;

    bool contains(const char16_t* key) const;
    bool is_empty() const { return map_->is_empty(); }
    std::uint32_t size() const { return map_->size(); }

protected:
    // The hash map in the arena when one is given; key copies are on the engine heap.
    explicit wstr_keyed_map_t(arena_t* arena);
    // Frees the key copies (the derived map frees its values first) and the hash map.
    ~wstr_keyed_map_t();

    // The value under key, or null.
    void* value_of(const char16_t* key) const;
    // Stores value under key (copying the key when it is new); returns the value it replaced,
    // or null.
    void* put(const char16_t* key, void* value);
    // Removes key and frees its copy; returns its value, or null when absent.
    void* erase(const char16_t* key);
    void visit(void (*fn)(const char16_t* key, void* value, void* argument), void* argument) const;
    // Frees every key copy, and with free_values every value, and empties the map.
    void clear_entries(bool free_values);

private:
    hash_map_t* map_;
};

}  // namespace detail

class wstr_object_map_t : public detail::wstr_keyed_map_t {
public:
    explicit wstr_object_map_t(arena_t* arena = nullptr) : wstr_keyed_map_t(arena) {}
    ~wstr_object_map_t() { clear(); }

    static wstr_object_map_t* create(arena_t* arena = nullptr) { return new wstr_object_map_t(arena); }
    static void destroy(wstr_object_map_t** map);

    // Stores value under a copy of key, replacing the value of an existing key.
    void set(const char16_t* key, void* value) { put(key, value); }
    // The value of key, or null.
    void* find(const char16_t* key) const { return value_of(key); }
    // Removes the entry and frees its key copy; nothing when the key is absent.
    void remove(const char16_t* key) { erase(key); }
    // fn(key, value, argument) for every entry; the map must not change meanwhile.
    void for_each(void (*fn)(const char16_t* key, void* value, void* argument), void* argument) const
    {
        visit(fn, argument);
    }
    // Frees every key copy and empties the map; values are not touched.
    void clear() { clear_entries(false); }
};

class wstr_text_map_t : public detail::wstr_keyed_map_t {
public:
    explicit wstr_text_map_t(arena_t* arena = nullptr) : wstr_keyed_map_t(arena) {}
    ~wstr_text_map_t() { clear(); }

    static wstr_text_map_t* create(arena_t* arena = nullptr) { return new wstr_text_map_t(arena); }
    static void destroy(wstr_text_map_t** map);

    // A null or empty value removes the key; otherwise the map keeps a copy of the value under
    // a copy of the key, freeing a value it replaces.
    void set(const char16_t* key, const char16_t* value);
    // The value text of key, or null.
    const char16_t* find(const char16_t* key) const { return static_cast<const char16_t*>(value_of(key)); }
    // fn(key, value, argument) for every entry; the map must not change meanwhile.
    void for_each(void (*fn)(const char16_t* key, const char16_t* value, void* argument), void* argument) const;
    // Frees every key and value copy and empties the map.
    void clear() { clear_entries(true); }
};

}  // namespace kvd
