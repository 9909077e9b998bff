// A test fixture owning a storage in a fresh folder and its page cache (the cache goes first).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

namespace page_cache_test {

struct storage_closer_t {
    void operator()(kvd::storage* s) const { s->release(); }
};
using storage_ptr = std::unique_ptr<kvd::storage, storage_closer_t>;

class StorageWithCacheTest : public storage_test::TempFolderTest {
protected:
    // Opens (or creates, with 5 pages) the fixture's storage with a cache of `cache_size`
    // buffers, closing what was open.
    void open(std::int32_t cache_size = 16)
    {
        close();
        store_.reset(new kvd::storage(nullptr, ravel::str_t(path("db.strg").c_str()), 5, cache_size,
                                      nullptr, 0, 0));
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, cache_size);
    }
    void close()
    {
        cache_.reset();
        store_.reset();
    }
    void TearDown() override
    {
        close();
        storage_test::TempFolderTest::TearDown();
    }

    storage_ptr store_;
    std::unique_ptr<kvd::page_cache_t> cache_;
};

}  // namespace page_cache_test
