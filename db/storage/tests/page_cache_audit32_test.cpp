// The page cache and the server transaction: a first change that cannot have its alternate page,
// versions reached by two routes (a reader pinned across commits, a page moved back and forth),
// the limits of growth and of a node page, and the registries' refusals.
#include "db/storage/page_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using storage_test::raised_text;
using storage_test::read_file;

class PageCacheAudit32Test : public page_cache_test::PageCacheTest {};

}  // namespace

// A first change whose alternate page cannot be had (the file cannot grow, as on a full disk)
// raises and leaves the page as it was: no owner, nothing in the transaction, the caller's pin on
// the committed version. Another transaction then changes and commits the page as usual.
TEST_F(PageCacheAudit32Test, FirstChangeWithoutRoomForItsAlternateChangesNothing)
{
    open();
    const std::uint32_t id = committed_page("old");
    // Every page of the file in use, so the next number must come from growing the file.
    std::vector<std::uint32_t> filler;
    while (store_->free_map().find_first(true) >= 0)
        filler.push_back(committed_page("filler"));
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* seen = cache_->pin_page(&trx, id);
    ASSERT_NE(seen, nullptr);
    {
        storage_test::file_size_limit_t full(static_cast<rlim_t>(std::filesystem::file_size(path("db.strg"))));
        EXPECT_EQ(raised_text([&] { cache_->modify_page(id, &trx); }), "storage::Can't append page");
    }
    EXPECT_EQ(trx.touched_count(), 0u);
    const kvd::page_entry_t* entry = cache_->find_entry(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->owner, nullptr);
    EXPECT_EQ(entry->alternate, 0u);
    EXPECT_EQ(cache_->buffer(seen->buffer_index())->pins, 1);
    EXPECT_EQ(cache_->unpin_page(seen, &trx, false), 0);
    EXPECT_EQ(pinned_buffers(), 0);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));

    kvd::server_trx_t other(*cache_);
    change(&other, id, "new");
    ASSERT_TRUE(kvd::server_trx_t::commit(&other));
    ASSERT_TRUE(store_->checkpoint());
    open();
    EXPECT_EQ(read(nullptr, id), "new");
    EXPECT_EQ(store_->remap_table().size(), 1u);
}

// A reader holds the committed version pinned while one transaction moves the page to its
// alternate page and a second moves it back. The reader keeps the image it pinned; whenever it
// lets go, and whether it asks for the buffer's release or not, nothing of its old image is
// written, and every later reader, also after reopening, sees the last commit.
TEST_F(PageCacheAudit32Test, ReaderPinnedAcrossTwoCommitsNeitherSeesNorWritesThem)
{
    for (const bool release : {false, true}) {
        for (const int let_go_after : {1, 2}) {
            SCOPED_TRACE(std::string(release ? "release" : "keep") + " after commit " +
                         std::to_string(let_go_after));
            close();
            std::filesystem::remove(path("db.strg"));
            open();
            const std::uint32_t id = committed_page("v1");
            cache_->drop_all();

            kvd::server_trx_t reader(*cache_);
            kvd::page_copy_t* held = cache_->pin_page(&reader, id);
            ASSERT_NE(held, nullptr);

            kvd::server_trx_t first(*cache_);
            change(&first, id, "v2");
            ASSERT_TRUE(kvd::server_trx_t::commit(&first));
            const std::uint32_t alternate = store_->remap_table().at(id);
            EXPECT_EQ(text_of(held), "v1");
            EXPECT_EQ(read(nullptr, id), "v2");
            if (let_go_after == 1)
                cache_->unpin_page(held, &reader, release);

            kvd::server_trx_t second(*cache_);
            change(&second, id, "v3");
            EXPECT_EQ(read(nullptr, id), "v2");
            ASSERT_TRUE(kvd::server_trx_t::commit(&second));
            if (let_go_after == 2) {
                EXPECT_EQ(text_of(held), "v1");
                cache_->unpin_page(held, &reader, release);
            }
            ASSERT_TRUE(kvd::server_trx_t::commit(&reader));

            EXPECT_EQ(pinned_buffers(), 0);
            EXPECT_EQ(read(nullptr, id), "v3");
            EXPECT_TRUE(store_->remap_table().empty());
            EXPECT_TRUE(is_free(alternate));
            ASSERT_TRUE(store_->checkpoint());
            open();
            EXPECT_EQ(read(nullptr, id), "v3");
            EXPECT_TRUE(is_free(alternate));
        }
    }
}

// The two growth rules meet at 1000 buffers: below, the cache grows by half (999 to 1498, the
// half rounded down); from there on by 500 (1002 to 1502, where half would give 1503).
TEST_F(PageCacheAudit32Test, GrowthRuleChangesAtAThousandBuffers)
{
    const struct {
        std::int32_t size;
        std::int32_t grown;
    } cases[] = {{999, 1498}, {1002, 1502}, {2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        open(c.size);
        kvd::server_trx_t trx(*cache_);
        std::vector<kvd::page_copy_t*> pinned;
        std::uint32_t id = 0;
        for (std::int32_t i = 0; i <= c.size; ++i)
            pinned.push_back(cache_->new_page(&trx, id));
        EXPECT_EQ(cache_->size(), c.grown);
        for (kvd::page_copy_t* page : pinned)
            cache_->unpin_page(page, &trx, false);
        ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    }
}

// A node page holds at most a page less its 16 header bytes. The largest node is written whole
// and read back with that used length; one byte more is refused before anything is written or
// any page number taken.
TEST_F(PageCacheAudit32Test, NodePageTakesAtMostThePayloadOfAPage)
{
    open();
    const std::size_t payload = store_->page_size() - 16u;
    std::vector<std::uint8_t> bytes(payload + 1);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<std::uint8_t>(k * 7 + 1);

    const std::uint32_t id = cache_->add_node_page(nullptr, bytes.data(), payload);
    std::vector<std::uint8_t> image(store_->page_size());
    ASSERT_EQ(cache_->read_page_for(nullptr, id, image.data()), 0);
    std::uint32_t used = 0;
    std::memcpy(&used, image.data() + 4, 4);
    EXPECT_EQ(used, payload);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 16, image.end()),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(payload)));

    EXPECT_EQ(cache_->write_node_page(nullptr, id, false, bytes.data(), payload + 1), -1);
    ASSERT_EQ(cache_->read_page_for(nullptr, id, image.data()), 0);
    std::memcpy(&used, image.data() + 4, 4);
    EXPECT_EQ(used, payload);  // the page as it was

    const std::vector<std::uint8_t> file = read_file(path("db.strg"));
    const std::int64_t next_free = store_->free_map().find_first(true);
    kvd::server_trx_t trx(*cache_);
    EXPECT_EQ(raised_text([&] { cache_->add_node_page(&trx, bytes.data(), payload + 1); }),
              "storage::Can't write page");
    EXPECT_EQ(trx.touched_count(), 0u);
    EXPECT_EQ(store_->free_map().find_first(true), next_free);
    EXPECT_EQ(read_file(path("db.strg")), file);
}

// Unregistering from a root that another handle or layout is registered under is refused and
// leaves the registration as it was; a root with nothing registered is no error.
TEST_F(PageCacheAudit32Test, UnregisteringSomethingElseUnderARootIsRefused)
{
    open();
    kvd_test::stand_in_tree_t held;
    kvd_test::stand_in_tree_t stranger;
    const std::int32_t types[] = {4};
    kvd::row_layout_t layout(1, types, 1);
    kvd::row_layout_t other_layout(1, types, 1);
    cache_->register_tree(&held, 7);
    cache_->register_aggr(&layout, 7);

    EXPECT_EQ(raised_text([&] { cache_->unregister_tree(&stranger, 7); }), "mismatched tree in unregister");
    EXPECT_EQ(raised_text([&] { cache_->unregister_aggr(&other_layout, 7); }), "mismatched aggr in unregister");
    EXPECT_EQ(cache_->find_tree(7), &held);
    EXPECT_EQ(cache_->find_aggr(7), &layout);

    EXPECT_EQ(raised_text([&] { cache_->unregister_tree(&stranger, 8); }), "(nothing raised)");
    EXPECT_EQ(raised_text([&] { cache_->unregister_aggr(&other_layout, 8); }), "(nothing raised)");

    cache_->unregister_tree(&held, 7);
    cache_->unregister_aggr(&layout, 7);
    EXPECT_EQ(cache_->find_tree(7), nullptr);
    EXPECT_EQ(cache_->find_aggr(7), nullptr);
    EXPECT_EQ(cache_->tree_count(), 0u);
    EXPECT_EQ(cache_->layout_count(), 0u);
}

// After a commit that moves a remapped page back to its page id, or a rollback of a change, the
// alternate page is free again and the page keeps no claim on it, also while the page stays
// cached: a later transaction that takes that number for a new page keeps it when a third one
// deletes the first page.
TEST_F(PageCacheAudit32Test, GivenBackAlternateIsNotFreedAgainWithItsOldPage)
{
    for (const bool by_commit : {true, false}) {
        SCOPED_TRACE(by_commit ? "moved back by a commit" : "change rolled back");
        close();
        std::filesystem::remove(path("db.strg"));
        open();
        const std::uint32_t id = committed_page("v1");
        if (by_commit) {
            kvd::server_trx_t remapper(*cache_);
            change(&remapper, id, "v2");
            ASSERT_TRUE(kvd::server_trx_t::commit(&remapper));
        }
        kvd::server_trx_t changer(*cache_);
        kvd::page_copy_t* held = cache_->pin_page(&changer, id);  // keeps the page cached
        ASSERT_NE(held, nullptr);
        kvd::page_copy_t* own = cache_->modify_page(id, &changer);
        ASSERT_NE(own, nullptr);
        fill(*own, "v3");
        const std::uint32_t alternate = by_commit ? store_->remap_table().at(id) : cache_->find_entry(id)->alternate;
        ASSERT_NE(alternate, 0u);
        ASSERT_TRUE(by_commit ? kvd::server_trx_t::commit(&changer) : kvd::server_trx_t::rollback(&changer));
        EXPECT_TRUE(is_free(alternate));
        EXPECT_TRUE(store_->remap_table().empty());

        kvd::server_trx_t taker(*cache_);
        std::uint32_t taken = 0;
        kvd::page_copy_t* page = cache_->new_page(&taker, taken);
        ASSERT_EQ(taken, alternate);
        fill(*page, "taken");
        cache_->unpin_page(page, &taker, false);
        ASSERT_TRUE(kvd::server_trx_t::commit(&taker));

        cache_->unpin_page(own, nullptr, false);
        kvd::server_trx_t deleter(*cache_);
        std::uint32_t doomed = id;
        cache_->free_page(doomed, &deleter);
        ASSERT_TRUE(kvd::server_trx_t::commit(&deleter));
        EXPECT_TRUE(is_free(id));
        EXPECT_FALSE(is_free(taken));
        cache_->drop_all();
        EXPECT_EQ(read(nullptr, taken), "taken");
    }
}

// A commit that moves a remapped page back to its page id empties the buffer of the old version
// and puts it where the search for a free buffer starts: the next page read takes it.
TEST_F(PageCacheAudit32Test, OldVersionsBufferIsTheNextOneClaimed)
{
    open(4);
    const std::uint32_t id = committed_page("v1");
    const std::uint32_t other = committed_page("other");
    {
        kvd::server_trx_t remapper(*cache_);
        change(&remapper, id, "v2");
        ASSERT_TRUE(kvd::server_trx_t::commit(&remapper));
    }
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* old_version = cache_->pin_page(&trx, id);
    ASSERT_NE(old_version, nullptr);
    const std::int32_t old_buffer = old_version->buffer_index();
    kvd::page_copy_t* own = cache_->modify_page(id, &trx);
    ASSERT_NE(own, nullptr);
    fill(*own, "v3");
    cache_->unpin_page(own, &trx, false);
    ASSERT_NE(cache_->lru_order().front(), old_buffer);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));

    EXPECT_EQ(cache_->lru_order().front(), old_buffer);
    EXPECT_EQ(cache_->buffer(old_buffer)->entry, nullptr);
    EXPECT_EQ(cache_->buffer(old_buffer)->page_number, 0u);
    kvd::page_copy_t* next = cache_->pin_page(nullptr, other);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->buffer_index(), old_buffer);
    EXPECT_EQ(text_of(next), "other");
    cache_->unpin_page(next, nullptr, false);
    EXPECT_EQ(read(nullptr, id), "v3");
}

// Both versions of a page cached without an owner: a reader kept the old one pinned through the
// commit that moved the page to its alternate page. Reading other pages then takes both buffers
// one after the other; the first takes the entry with it, and the second, which held the other
// version, names nothing any more. The page still reads as committed.
TEST_F(PageCacheAudit32Test, BuffersOfBothVersionsAreTakenOverOneAfterTheOther)
{
    open(4);
    const std::uint32_t id = committed_page("v1");
    std::vector<std::uint32_t> others;
    for (int k = 0; k < 4; ++k)
        others.push_back(committed_page("other " + std::to_string(k)));
    cache_->drop_all();

    kvd::server_trx_t reader(*cache_);
    kvd::page_copy_t* held = cache_->pin_page(&reader, id);
    ASSERT_NE(held, nullptr);
    kvd::server_trx_t writer(*cache_);
    change(&writer, id, "v2");
    ASSERT_TRUE(kvd::server_trx_t::commit(&writer));
    cache_->unpin_page(held, &reader, false);
    const kvd::page_entry_t* entry = cache_->find_entry(id);
    ASSERT_NE(entry, nullptr);
    ASSERT_GE(entry->slot_buffer[kvd::slot_a], 0);
    ASSERT_GE(entry->slot_buffer[kvd::slot_b], 0);

    for (const std::uint32_t other : others)
        EXPECT_EQ(read(nullptr, other).substr(0, 5), "other");
    EXPECT_EQ(cache_->find_entry(id), nullptr);
    for (std::int32_t i = 0; i < cache_->size(); ++i)
        EXPECT_NE(cache_->buffer(i)->page_number, id);
    EXPECT_EQ(read(nullptr, id), "v2");
    EXPECT_EQ(read(&reader, id), "v2");
}
