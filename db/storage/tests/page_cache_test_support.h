// A test fixture owning a storage in a fresh folder and its page cache (the cache goes first).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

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

// The storage and cache fixture with helpers that write, read and change pages and nodes.
class PageCacheTest : public StorageWithCacheTest {
protected:
    // Writes `text` into a new page committed by its own transaction; returns the page id.
    std::uint32_t committed_page(const std::string& text)
    {
        kvd::server_trx_t trx(*cache_);
        std::uint32_t id = 0;
        kvd::page_copy_t* page = cache_->new_page(&trx, id);
        fill(*page, text);
        cache_->unpin_page(page, &trx, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        return id;
    }

    // A new node of the tree holding `values`, committed by its own transaction; returns its page.
    std::uint32_t committed_node(kvd_test::stand_in_tree_t& tree, const std::vector<std::uint32_t>& values)
    {
        kvd::server_trx_t creator(*cache_);
        std::uint32_t id = 0;
        kvd::btree_node_t* node = cache_->new_node(&tree, &creator, id);
        static_cast<kvd_test::stand_in_node_t*>(node)->values = values;
        cache_->unpin_node(node, &creator, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&creator));
        return id;
    }

    static void fill(kvd::page_copy_t& page, const std::string& text)
    {
        std::memset(page.image(), 0, page.size());
        page.set_word(1, static_cast<std::uint32_t>(text.size()));
        std::memcpy(page.payload(), text.data(), text.size());
    }
    static std::string text_of(const kvd::page_copy_t* page)
    {
        if (!page)
            return "(null)";
        return std::string(reinterpret_cast<const char*>(page->payload()), page->word(1));
    }
    // The text the transaction reads, pinning and unpinning the page.
    std::string read(kvd::server_trx_t* trx, std::uint32_t id)
    {
        kvd::page_copy_t* page = cache_->pin_page(trx, id);
        const std::string text = text_of(page);
        if (page)
            cache_->unpin_page(page, trx, false);
        return text;
    }
    // Changes a page's text in the transaction (pin, modify, unpin).
    void change(kvd::server_trx_t* trx, std::uint32_t id, const std::string& text)
    {
        kvd::page_copy_t* page = cache_->pin_page(trx, id);
        ASSERT_NE(page, nullptr);
        kvd::page_copy_t* writable = cache_->modify_page(id, trx);
        ASSERT_NE(writable, nullptr);
        fill(*writable, text);
        cache_->unpin_page(writable, trx, false);
    }
    bool is_free(std::uint32_t page) const { return store_->free_map().test(page); }
    // The committed values of a node, pinning and releasing it (a node page written as new stays
    // cached unless released).
    std::vector<std::uint32_t> node_values(kvd_test::stand_in_tree_t& tree, std::uint32_t id)
    {
        kvd::btree_node_t* node = cache_->pin_node(&tree, nullptr, id);
        std::vector<std::uint32_t> values = node ? kvd_test::values_of(node) : std::vector<std::uint32_t>{};
        cache_->unpin_node(node, nullptr, true);
        return values;
    }
    // The buffers from the tail on, following the previous links backwards and reversed: the
    // same as lru_order() when every previous link mirrors a next link.
    std::vector<std::int32_t> lru_order_by_previous_links()
    {
        const std::vector<std::int32_t> forward = cache_->lru_order();
        std::vector<std::int32_t> backward;
        std::int32_t index = forward.front();
        for (std::size_t k = 0; k < forward.size(); ++k) {
            index = cache_->buffer(index)->previous;
            backward.push_back(index);
        }
        std::reverse(backward.begin(), backward.end());
        return backward;
    }
    std::int32_t pinned_buffers() const
    {
        std::int32_t n = 0;
        for (std::int32_t i = 0; i < cache_->size(); ++i)
            n += cache_->buffer(i)->pins > 0;
        return n;
    }
};

}  // namespace page_cache_test
