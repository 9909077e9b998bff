// A fixture for tests of the storage's pages and catalogue chains: files of 1024-byte pages and
// (unless a test says otherwise) five initial pages in a fresh folder, and the main page's
// big-endian words.
#pragma once

#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/tests/storage_test_support.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace storage_test {

struct storage_closer_t {
    void operator()(kvd::storage* s) const { s->release(); }
};
using storage_ptr = std::unique_ptr<kvd::storage, storage_closer_t>;

inline uint32_t be32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return kvd::storage_format::get_be32(bytes.data() + at);
}

class StoragePagesTest : public TempFolderTest {
protected:
    // A new file is made with `kind` and `page_size`; an existing one is opened as it is.
    storage_ptr open_storage(const std::string& file, int kind = 0, int32_t page_size = 1024) {
        wide_ = std::u16string(file.begin(), file.end());
        params_ = kvd::database_open_params_t();
        params_.path = wide_.c_str();
        params_.initial_page_count = initial_pages_;
        params_.page_cache_size = 16;
        params_.page_size = page_size;
        params_.new_file_kind = kind;
        return storage_ptr(new kvd::storage(nullptr, params_));
    }

    std::u16string wide_;
    kvd::database_open_params_t params_;
    int32_t initial_pages_ = 5;  // for a new file
};

}  // namespace storage_test
