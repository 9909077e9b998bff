// Shared pieces of the out-of-memory sweeps over trees and indexes: the key types of the lonely
// index "IDX" they build, and the pages of a file in use.
#pragma once

#include "db/catalog/schema.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage.h"

#include <cstdint>
#include <set>

namespace tree_alloc {

inline constexpr std::int32_t key_types[2] = {kvd::column_int64, kvd::column_int64};

// The pages the schema's free-page map marks in use.
inline std::set<std::int64_t> pages_in_use(kvd::Schema& schema)
{
    const kvd::BitString& free = schema.get_storage()->free_map();
    std::set<std::int64_t> used;
    for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
        used.insert(i);
    return used;
}

}  // namespace tree_alloc
