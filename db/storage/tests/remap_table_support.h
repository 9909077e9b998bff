// The page cache fixture with a helper that lays a remap table into its closed file by hand.
#pragma once

#include "db/storage/storage_format.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_test_support.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace page_cache_test {

class RemapTableTest : public PageCacheTest {
protected:
    // Replaces the remap table of the closed fixture's file (page 2 of 8192 bytes) by the pairs:
    // a count byte and a byte for each page number, every value below 128 being its own varint.
    void write_remap(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
        std::vector<uint8_t> bytes = storage_test::read_file(path("db.strg"));
        std::vector<uint8_t> table{static_cast<uint8_t>(pairs.size())};
        for (const auto& [page, alternate] : pairs) {
            table.push_back(page);
            table.push_back(alternate);
        }
        kvd::storage_format::put_be32(bytes.data() + 2 * 8192 + 4, static_cast<uint32_t>(table.size()));
        std::memcpy(bytes.data() + 2 * 8192 + 16, table.data(), table.size());
        storage_test::write_file(path("db.strg"), bytes);
    }
};

}  // namespace page_cache_test
