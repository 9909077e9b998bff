// Shared pieces of the out-of-memory sweeps over trees and indexes: the key types of the lonely
// index "IDX" they build, the pages of a file in use, and what a failed run may raise.
#pragma once

#include "core/tests/alloc_support/alloc_sweep.h"
#include "db/catalog/schema.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace tree_alloc {

inline constexpr std::int32_t key_types[2] = {kvd::column_int64, kvd::column_int64};

using catalog_test::pages_in_use;

// Whether the run raised; a text the engine raised must say it ran out of memory, as a tree
// reports a failed allocation.
inline bool raised_out_of_memory(const alloc_test::failing_run_t& run)
{
    if (run.text != nullptr) {
        EXPECT_STREQ(run.text, "out of memory");
    }
    return run.raised();
}

}  // namespace tree_alloc
