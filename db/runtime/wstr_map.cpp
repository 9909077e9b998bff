/*
 * Keeps wide-string keys in a hash map whose entries hold two raw pointers, a key copy made on the
 * engine heap and a value. The shared base does the lookups and owns the key copies, while the
 * derived maps decide whether values are owned too. Lookups pass the address of a key pointer,
 * because the map stores pointers rather than text. A null key is treated as absent throughout.
 */
#include "db/runtime/wstr_map.h"

#include <cstring>

#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

namespace kvd {

namespace {

// Entries: the key pointer, then a pointer-sized value.
const char16_t* key_at(const void* key_address)
{
    const char16_t* key;
    std::memcpy(&key, key_address, sizeof key);
    return key;
}

void* pointer_at(const void* value_address)
{
    void* value;
    std::memcpy(&value, value_address, sizeof value);
    return value;
}

char16_t* heap_copy(const char16_t* text)
{
    char16_t* copy = dup_wide_string(text);
    if (copy == nullptr)
        throw_engine_error("wide-string map: out of memory");
    return copy;
}

}  // namespace

namespace detail {

wstr_keyed_map_t::wstr_keyed_map_t(arena_t* arena) : map_(hash_map_t::create_wstring(bucket_count, arena))
{
    if (map_ == nullptr)
        throw_engine_error("wide-string map: out of memory");
}

// The derived destructor has already run and emptied the map, so an owning map has freed its
// values by now and this pass must not touch them.
wstr_keyed_map_t::~wstr_keyed_map_t()
{
    clear_entries(false);
    hash_map_t::destroy(&map_);
}

bool wstr_keyed_map_t::contains(const char16_t* key) const
{
    return key != nullptr && map_->find(&key) != nullptr;
}

// Null means either an absent key or a key stored with a null value; contains() tells the two
// apart.
void* wstr_keyed_map_t::value_of(const char16_t* key) const
{
    const void* slot = key != nullptr ? map_->find(&key) : nullptr;
    return slot != nullptr ? pointer_at(slot) : nullptr;
}

void* wstr_keyed_map_t::put(const char16_t* key, void* value)
{
    if (key == nullptr)
        return nullptr;
    if (void* slot = map_->find(&key)) {
        void* old = pointer_at(slot);
        std::memcpy(slot, &value, sizeof value);  // the existing key copy stays
        return old;
    }
    // The entry outlives the call, so it needs its own copy of the key; the caller's pointer
    // serves only for the lookup.
    const char16_t* copy = heap_copy(key);
    try {
        map_->insert(&copy, &value);
    } catch (...) {
        kvd_free(const_cast<char16_t*>(copy));  // no entry names it
        throw;
    }
    return nullptr;
}

void* wstr_keyed_map_t::erase(const char16_t* key)
{
    if (key == nullptr)
        return nullptr;
    const void* entry = map_->find_entry(&key);
    if (entry == nullptr)
        return nullptr;
    // Read before removing: the removal may move another entry into this place.
    const char16_t* copy = key_at(entry);
    // A second lookup is needed because find_entry gives the address of the key, while find gives
    // that of the value.
    void* value = pointer_at(map_->find(&key));
    map_->remove(&key);
    // Freed only after the removal, so that the map never holds an entry whose key is gone while
    // it searches.
    kvd_free(const_cast<char16_t*>(copy));
    return value;
}

void wstr_keyed_map_t::visit(void (*fn)(const char16_t* key, void* value, void* argument), void* argument) const
{
    hash_map_t::iterator_t it;
    map_->iter_init(it);
    void* key_address;
    void* value_address;
    while (map_->iter_next(it, key_address, value_address))
        fn(key_at(key_address), pointer_at(value_address), argument);
}

void wstr_keyed_map_t::clear_entries(bool free_values)
{
    hash_map_t::iterator_t it;
    map_->iter_init(it);
    void* key_address;
    void* value_address;
    while (map_->iter_next(it, key_address, value_address)) {
        kvd_free(const_cast<char16_t*>(key_at(key_address)));
        if (free_values)
            kvd_free(pointer_at(value_address));
    }
    // Until this runs, the entries still name freed keys, so no lookup may come between the loop
    // and this call.
    map_->clear();
}

}  // namespace detail

void wstr_object_map_t::destroy(wstr_object_map_t** map)
{
    delete *map;
    *map = nullptr;
}

void wstr_text_map_t::destroy(wstr_text_map_t** map)
{
    delete *map;
    *map = nullptr;
}

void wstr_text_map_t::set(const char16_t* key, const char16_t* value)
{
    if (key == nullptr)
        return;
    if (value == nullptr || value[0] == 0) {
        kvd_free(erase(key));
        return;
    }
    // Copied before the old value is freed, so value may be the text that find() returned for this
    // same key.
    char16_t* copy = heap_copy(value);
    void* replaced;
    try {
        replaced = put(key, copy);
    } catch (...) {
        kvd_free(copy);  // the map keeps the value it had
        throw;
    }
    kvd_free(replaced);
}

void wstr_text_map_t::for_each(void (*fn)(const char16_t* key, const char16_t* value, void* argument),
                               void* argument) const
{
    struct call_t {
        void (*fn)(const char16_t*, const char16_t*, void*);
        void* argument;
    } call{fn, argument};
    // A lambda without captures converts to the plain function pointer visit() takes, so the
    // caller's function and argument travel through call, which lives until visit() returns.
    visit([](const char16_t* key, void* value, void* c) {
        auto* target = static_cast<call_t*>(c);
        target->fn(key, static_cast<const char16_t*>(value), target->argument);
    }, &call);
}

}  // namespace kvd
