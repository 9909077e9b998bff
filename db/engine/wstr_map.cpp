/*
 * Implements the two wide-string maps as thin owners of a hash_map_t whose entries hold only
 * pointers. Setting a new key duplicates its text on the engine heap and inserts the copy's
 * address, while lookups pass the address of the caller's pointer and copy the stored pointer out.
 * The hash map does not free those texts, so removal and clearing here pair each dropped entry
 * with kvd_free. The object map stores values as given; the text map also duplicates and frees
 * them.
 */
#include "db/engine/wstr_map.h"

#include <cstring>

#include "db/engine/engine_heap.h"
#include "db/engine/error.h"

namespace kvd {

namespace {

// The bucket count of both map classes comes from wstr_object_map_t.
hash_map_t* new_wstring_map(arena_t* arena)
{
    hash_map_t* map = hash_map_t::create_wstring(wstr_object_map_t::bucket_count, arena);
    if (map == nullptr)
        throw_engine_error("wide-string map: out of memory");
    return map;
}

char16_t* heap_copy(const char16_t* text)
{
    char16_t* copy = dup_wide_string(text);
    if (copy == nullptr)
        throw_engine_error("wide-string map: out of memory");
    return copy;
}

// Entries of both maps: the key pointer, then a pointer-sized value.
const char16_t* key_of(const void* entry)
{
    // Entry memory is untyped, so the pointer is copied out bytewise rather than through a cast.
    const char16_t* key;
    std::memcpy(&key, entry, sizeof key);
    return key;
}

void* pointer_at(const void* value_address)
{
    void* value;
    std::memcpy(&value, value_address, sizeof value);
    return value;
}

// Frees every key copy, and every value too when `values` is set.
void free_copies(hash_map_t* map, bool values)
{
    // Entries keep dangling pointers after this loop, so the caller must empty the map before any
    // further lookup.
    hash_map_t::iterator_t it;
    map->iter_init(it);
    void* key_address;
    void* value_address;
    while (map->iter_next(it, key_address, value_address)) {
        kvd_free(const_cast<char16_t*>(key_of(key_address)));
        if (values)
            kvd_free(pointer_at(value_address));
    }
}

}  // namespace

// ---- wstr_object_map_t ----

wstr_object_map_t::wstr_object_map_t(arena_t* arena) : map_(new_wstring_map(arena)) {}

wstr_object_map_t::~wstr_object_map_t()
{
    // Key copies are on the engine heap even when the map sits in an arena, so they must be freed
    // before the table goes.
    clear();
    hash_map_t::destroy(&map_);
}

void wstr_object_map_t::destroy(wstr_object_map_t** map)
{
    // A null *map is fine, but map itself must not be null.
    delete *map;
    *map = nullptr;
}

void wstr_object_map_t::set(const char16_t* key, void* value)
{
    if (key == nullptr)
        return;
    // Replacing allocates nothing, and the old pointer is overwritten without being freed; a
    // caller owning it must fetch it first.
    if (void* slot = map_->find(&key)) {
        std::memcpy(slot, &value, sizeof value);  // the existing key copy stays
        return;
    }
    const char16_t* copy = heap_copy(key);
    map_->insert(&copy, &value);
}

void* wstr_object_map_t::find(const char16_t* key) const
{
    if (key == nullptr)
        return nullptr;
    const void* slot = map_->find(&key);
    // A stored null value also gives null here; contains tells it from an absent key.
    return slot != nullptr ? pointer_at(slot) : nullptr;
}

bool wstr_object_map_t::contains(const char16_t* key) const
{
    return key != nullptr && map_->find(&key) != nullptr;
}

void wstr_object_map_t::remove(const char16_t* key)
{
    if (key == nullptr)
        return;
    const void* entry = map_->find_entry(&key);
    if (entry == nullptr)
        return;
    const char16_t* copy = key_of(entry);  // read before remove moves entries
    map_->remove(&key);
    // Freed only after the removal, which still has to match the key against this copy.
    kvd_free(const_cast<char16_t*>(copy));
}

void wstr_object_map_t::for_each(void (*fn)(const char16_t* key, void* value, void* argument), void* argument) const
{
    hash_map_t::iterator_t it;
    map_->iter_init(it);
    void* key_address;
    void* value_address;
    while (map_->iter_next(it, key_address, value_address))
        fn(key_of(key_address), pointer_at(value_address), argument);
}

void wstr_object_map_t::clear()
{
    free_copies(map_, false);
    map_->clear();
}

// ---- wstr_text_map_t ----

wstr_text_map_t::wstr_text_map_t(arena_t* arena) : map_(new_wstring_map(arena)) {}

wstr_text_map_t::~wstr_text_map_t()
{
    clear();
    hash_map_t::destroy(&map_);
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
    // Empty texts are never stored, so a null from find means that the key is absent.
    if (value == nullptr || value[0] == 0) {
        const void* entry = map_->find_entry(&key);
        if (entry == nullptr)
            return;
        // Both pointers are taken while the entry exists and freed once it is gone.
        const char16_t* key_copy = key_of(entry);
        void* value_copy = pointer_at(map_->find(&key));
        map_->remove(&key);
        kvd_free(const_cast<char16_t*>(key_copy));
        kvd_free(value_copy);
        return;
    }
    // Copied before the old value is freed, so value may be the map's own text, as in set(key,
    // find(key)); a failed copy leaves the map unchanged.
    char16_t* value_copy = heap_copy(value);
    if (void* slot = map_->find(&key)) {
        kvd_free(pointer_at(slot));
        std::memcpy(slot, &value_copy, sizeof value_copy);
        return;
    }
    const char16_t* key_copy = dup_wide_string(key);
    // Not heap_copy, whose throw would leak value_copy.
    if (key_copy == nullptr) {
        kvd_free(value_copy);
        throw_engine_error("wide-string map: out of memory");
    }
    map_->insert(&key_copy, &value_copy);
}

const char16_t* wstr_text_map_t::find(const char16_t* key) const
{
    if (key == nullptr)
        return nullptr;
    const void* slot = map_->find(&key);
    return slot != nullptr ? static_cast<const char16_t*>(pointer_at(slot)) : nullptr;
}

bool wstr_text_map_t::contains(const char16_t* key) const
{
    return key != nullptr && map_->find(&key) != nullptr;
}

void wstr_text_map_t::for_each(void (*fn)(const char16_t* key, const char16_t* value, void* argument),
                               void* argument) const
{
    hash_map_t::iterator_t it;
    map_->iter_init(it);
    void* key_address;
    void* value_address;
    while (map_->iter_next(it, key_address, value_address))
        fn(key_of(key_address), static_cast<const char16_t*>(pointer_at(value_address)), argument);
}

void wstr_text_map_t::clear()
{
    free_copies(map_, true);
    map_->clear();
}

}  // namespace kvd
