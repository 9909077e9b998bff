#include "db/storage/page_cache.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using storage_test::raised_text;
using storage_test::read_file;

constexpr std::uint32_t page_size = 8192;

using page_cache_test::PageCacheTest;

TEST_F(PageCacheTest, PinningTwiceGivesTheSameCopyWithTwoPins)
{
    open();
    const std::uint32_t id = committed_page("seven");
    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* first = cache_->pin_page(&trx, id);
    kvd::page_copy_t* second = cache_->pin_page(&trx, id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->page_id(), id);
    EXPECT_EQ(cache_->buffer(first->buffer_index())->pins, 2);
    EXPECT_EQ(text_of(first), "seven");
    cache_->unpin_page(first, &trx, false);
    cache_->unpin_page(second, &trx, false);
    EXPECT_EQ(pinned_buffers(), 0);
}

TEST_F(PageCacheTest, ChangingTransactionSeesItsCopyOthersTheCommittedImage)
{
    open();
    const std::uint32_t id = committed_page("committed");
    kvd::server_trx_t writer(*cache_);
    kvd::server_trx_t reader(*cache_);

    // The writer's pin moves from the committed version it pinned to its own new version.
    kvd::page_copy_t* committed = cache_->pin_page(&writer, id);
    ASSERT_NE(committed, nullptr);
    kvd::page_copy_t* own = cache_->modify_page(id, &writer);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own->buffer_index(), committed->buffer_index());
    EXPECT_EQ(own->page_id(), id);
    EXPECT_EQ(cache_->buffer(own->buffer_index())->pins, 1);
    EXPECT_EQ(cache_->buffer(committed->buffer_index())->pins, 0);
    fill(*own, "changed");
    cache_->unpin_page(own, &writer, false);
    EXPECT_EQ(pinned_buffers(), 0);
    const kvd::page_entry_t* entry = cache_->find_entry(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->alternate, 0u);
    EXPECT_NE(entry->alternate, id);
    EXPECT_FALSE(is_free(entry->alternate));
    EXPECT_EQ(entry->owner, &writer);

    EXPECT_EQ(read(&writer, id), "changed");
    EXPECT_EQ(read(&reader, id), "committed");
    EXPECT_EQ(read(nullptr, id), "committed");
    // Another transaction cannot change a page that one owns.
    kvd::page_copy_t* pinned = cache_->pin_page(&reader, id);
    EXPECT_EQ(cache_->modify_page(id, &reader), nullptr);
    cache_->unpin_page(pinned, &reader, false);

    // The writer's version survives being pushed out of the cache.
    cache_->drop_all();
    EXPECT_EQ(read(&reader, id), "committed");
    EXPECT_TRUE(kvd::server_trx_t::rollback(&writer));
}

TEST_F(PageCacheTest, CommitRemapsThenASecondCommitMovesThePageBack)
{
    open();
    const std::uint32_t id = committed_page("v1");

    kvd::server_trx_t first(*cache_);
    change(&first, id, "v2");
    const std::uint32_t alternate = cache_->find_entry(id)->alternate;
    ASSERT_TRUE(kvd::server_trx_t::commit(&first));
    ASSERT_EQ(store_->remap_table().count(id), 1u);
    EXPECT_EQ(store_->remap_table().at(id), alternate);
    EXPECT_EQ(read(nullptr, id), "v2");
    EXPECT_EQ(first.touched_count(), 0u);

    // The next version goes back to the page id; committing it drops the pair and frees the
    // alternate page.
    kvd::server_trx_t second(*cache_);
    change(&second, id, "v3");
    EXPECT_EQ(read(nullptr, id), "v2");
    EXPECT_EQ(read(&second, id), "v3");
    ASSERT_TRUE(kvd::server_trx_t::commit(&second));
    EXPECT_EQ(store_->remap_table().count(id), 0u);
    EXPECT_TRUE(is_free(alternate));
    EXPECT_EQ(read(nullptr, id), "v3");

    // What is on disk: the page id holds v3 (the second commit wrote it there).
    std::vector<std::uint8_t> image(page_size);
    ASSERT_EQ(store_->read_page(id, image.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 16, 2), "v3");
}

TEST_F(PageCacheTest, CommittedChangeSurvivesCheckpointAndReopening)
{
    open();
    const std::uint32_t kept = committed_page("kept");
    const std::uint32_t moved = committed_page("before");
    kvd::server_trx_t trx(*cache_);
    change(&trx, moved, "after");
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    const std::uint32_t alternate = store_->remap_table().at(moved);
    EXPECT_TRUE(store_->checkpoint());
    // The checkpoint wrote the cache's dirty version into the alternate page.
    std::vector<std::uint8_t> image(page_size);
    ASSERT_EQ(store_->read_page(alternate, image.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 16, 5), "after");
    close();

    open();
    ASSERT_EQ(store_->remap_table().count(moved), 1u);
    EXPECT_EQ(store_->remap_table().at(moved), alternate);
    EXPECT_EQ(read(nullptr, moved), "after");
    EXPECT_EQ(read(nullptr, kept), "kept");
    EXPECT_FALSE(is_free(moved));
    EXPECT_FALSE(is_free(alternate));
}

TEST_F(PageCacheTest, StorageReleasedFirstLivesUntilItsCacheGoes)
{
    open();
    const std::uint32_t id = committed_page("still here");
    // The storage's owner lets go first: the cache keeps it alive, reads and writes back through
    // it, and closing it (with a checkpoint) is left to the cache's end.
    store_.reset();
    EXPECT_EQ(read(nullptr, id), "still here");
    cache_.reset();

    open();
    EXPECT_EQ(read(nullptr, id), "still here");
}

TEST_F(PageCacheTest, RollbackFreesThePagesTheTransactionCreated)
{
    open();
    const std::uint32_t existing = committed_page("stays");
    kvd::server_trx_t trx(*cache_);
    std::uint32_t created[3] = {};
    for (std::uint32_t& id : created) {
        kvd::page_copy_t* page = cache_->new_page(&trx, id);
        fill(*page, "new");
        cache_->unpin_page(page, &trx, false);
        EXPECT_FALSE(is_free(id));
    }
    change(&trx, existing, "changed");
    const std::uint32_t alternate = cache_->find_entry(existing)->alternate;
    EXPECT_EQ(trx.touched_count(), 4u);

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    for (std::uint32_t id : created)
        EXPECT_TRUE(is_free(id)) << id;
    EXPECT_TRUE(is_free(alternate));
    EXPECT_EQ(trx.touched_count(), 0u);
    EXPECT_EQ(read(&trx, existing), "stays");
    EXPECT_EQ(store_->remap_table().count(existing), 0u);
}

TEST_F(PageCacheTest, RolledBackDeletionLeavesThePageReadable)
{
    open();
    const std::uint32_t id = committed_page("alive");
    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* page = cache_->pin_page(&trx, id);
    ASSERT_NE(page, nullptr);
    std::uint32_t doomed = id;
    EXPECT_EQ(cache_->free_page(doomed, &trx), 0);
    EXPECT_EQ(doomed, 0u);
    EXPECT_FALSE(is_free(id));  // stays allocated until the commit
    EXPECT_EQ(raised_text([&] { cache_->modify_page(id, &trx); }), "attempt to modrel deleted page");

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_FALSE(is_free(id));
    EXPECT_EQ(read(nullptr, id), "alive");
}

// A rolled-back deletion leaves no mark on the page's entry, still cached for a holder: the
// holder's unpin succeeds and the next transaction changes the page.
TEST_F(PageCacheTest, PageWhoseDeletionWasRolledBackCanBeChangedAgain)
{
    open();
    const std::uint32_t id = committed_page("kept");
    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* held = cache_->pin_page(&trx, id);
    ASSERT_EQ(cache_->pin_page(&trx, id), held);  // held twice: freeing drops one pin
    std::uint32_t doomed = id;
    cache_->free_page(doomed, &trx);
    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(cache_->unpin_page(held, &trx, false), 0);

    kvd::server_trx_t next(*cache_);
    change(&next, id, "changed");
    EXPECT_EQ(read(&next, id), "changed");
    EXPECT_EQ(read(nullptr, id), "kept");
    EXPECT_TRUE(kvd::server_trx_t::rollback(&next));
}

TEST_F(PageCacheTest, CommittedDeletionFreesThePageAndItsAlternate)
{
    // Freed by a transaction that commits, or without one, which frees it at once.
    for (const bool in_transaction : {true, false}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "without a transaction");
        open();
        const std::uint32_t id = committed_page("v1");
        kvd::server_trx_t remapper(*cache_);
        change(&remapper, id, "v2");
        ASSERT_TRUE(kvd::server_trx_t::commit(&remapper));
        const std::uint32_t alternate = store_->remap_table().at(id);

        kvd::server_trx_t trx(*cache_);
        kvd::server_trx_t* freeing = in_transaction ? &trx : nullptr;
        ASSERT_NE(cache_->pin_page(freeing, id), nullptr);
        std::uint32_t doomed = id;
        cache_->free_page(doomed, freeing);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        EXPECT_TRUE(is_free(id));
        EXPECT_TRUE(is_free(alternate));
        EXPECT_EQ(store_->remap_table().count(id), 0u);
    }
}

TEST_F(PageCacheTest, NewPageIgnoresAStaleRemapPairForItsNumber)
{
    // A damaged remap table can name a free page number; the pair's alternate is some live page.
    // A page later made under that number must neither read, write nor free that live page.
    enum class end_t { commit, rollback, no_transaction };
    for (const end_t end : {end_t::commit, end_t::rollback, end_t::no_transaction}) {
        SCOPED_TRACE(static_cast<int>(end));
        close();
        std::filesystem::remove(path("db.strg"));
        open();
        const std::uint32_t live = committed_page("live");
        std::uint32_t number = 0;
        {
            kvd::server_trx_t probe(*cache_);
            cache_->unpin_page(cache_->new_page(&probe, number), &probe, false);
            ASSERT_TRUE(kvd::server_trx_t::rollback(&probe));
        }
        ASSERT_TRUE(is_free(number));
        store_->set_remap(number, live);

        std::uint32_t id = 0;
        if (end == end_t::no_transaction) {
            const std::uint8_t node[4] = {};
            id = cache_->add_node_page(nullptr, node, sizeof node);
        } else {
            kvd::server_trx_t trx(*cache_);
            kvd::page_copy_t* page = cache_->new_page(&trx, id);
            fill(*page, "new");
            cache_->unpin_page(page, &trx, false);
            ASSERT_TRUE(end == end_t::commit ? kvd::server_trx_t::commit(&trx)
                                             : kvd::server_trx_t::rollback(&trx));
        }
        ASSERT_EQ(id, number);
        EXPECT_EQ(store_->remap_table().count(number), 0u);
        EXPECT_FALSE(is_free(live));
        cache_->drop_all();
        EXPECT_EQ(read(nullptr, live), "live");
        if (end == end_t::commit) {
            EXPECT_EQ(read(nullptr, id), "new");
        }
    }
}

// A node page that cannot be written (no file may be written here, as on a full disk) goes back
// at once, whether the write answers a failure (paged file) or raises (hash file): the
// transaction, committed anyway, keeps no page that nothing names.
TEST_F(PageCacheTest, NodePageThatCannotBeWrittenIsGivenBack)
{
    struct case_t {
        int kind;
        const char* raised;
    };
    for (const case_t& c : {case_t{kvd::storage_kind_paged, "storage::Can't write page"},
                            case_t{kvd::storage_kind_hash, "GDBM fatal error"}}) {
        SCOPED_TRACE(c.kind);
        close();
        const std::string file = path("kind" + std::to_string(c.kind) + ".strg");
        const std::u16string wide(file.begin(), file.end());
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.new_file_kind = c.kind;
        store_.reset(new kvd::storage(nullptr, params));
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 16);
        // A free number inside the file, which the node page then takes without the file growing.
        std::uint32_t number = 0;
        {
            kvd::server_trx_t probe(*cache_);
            cache_->unpin_page(cache_->new_page(&probe, number), &probe, false);
            ASSERT_TRUE(kvd::server_trx_t::rollback(&probe));
        }
        ASSERT_TRUE(is_free(number));

        kvd::server_trx_t trx(*cache_);
        const std::uint8_t node[4] = {1, 2, 3, 4};
        std::string raised;
        {
            storage_test::file_size_limit_t full(1);
            raised = raised_text([&] { cache_->add_node_page(&trx, node, sizeof node); });
        }
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(trx.touched_count(), 0u);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        EXPECT_TRUE(is_free(number));
        EXPECT_EQ(cache_->find_entry(number), nullptr);
        // The disk has room again: the close writes what the failed write left, then checkpoints.
        cache_.reset();
        kvd::storage* closing = store_.release();
        EXPECT_EQ(raised_text([&] { closing->release(); }), "(nothing raised)");
    }
}

TEST_F(PageCacheTest, PageMadeWithoutATransactionIsCommittedForTheNextOne)
{
    // A page made (and left unwritten) without a transaction, then changed in one.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        open();
        std::uint32_t id = 0;
        kvd::page_copy_t* page = cache_->new_page(nullptr, id);
        fill(*page, "base");
        cache_->unpin_page(page, nullptr, false);
        kvd::server_trx_t trx(*cache_);
        change(&trx, id, "changed");
        EXPECT_EQ(read(&trx, id), "changed");
        if (commit) {
            ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        } else {
            ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
        }
        EXPECT_FALSE(is_free(id));
        EXPECT_EQ(read(nullptr, id), commit ? "changed" : "base");
        cache_->flush_dirty();
        cache_->drop_all();
        EXPECT_EQ(read(nullptr, id), commit ? "changed" : "base");
    }
}

TEST_F(PageCacheTest, PageCreatedAndFreedInOneTransactionIsFreeAtOnce)
{
    open();
    kvd::server_trx_t trx(*cache_);
    std::uint32_t id = 0;
    kvd::page_copy_t* page = cache_->new_page(&trx, id);
    ASSERT_NE(page, nullptr);
    const std::uint32_t number = id;
    EXPECT_FALSE(is_free(number));
    cache_->free_page(id, &trx);
    EXPECT_TRUE(is_free(number));
    EXPECT_EQ(trx.touched_count(), 0u);
    EXPECT_EQ(pinned_buffers(), 0);
}

// A writer that encodes on trial logs the pages it makes, to give back those of a discarded try;
// a page another transaction (or none) makes meanwhile is not its to give back.
TEST_F(PageCacheTest, NewPageLogKeepsOnlyTheLoggedTransactionsPages)
{
    open();
    kvd::server_trx_t logged(*cache_);
    kvd::server_trx_t other(*cache_);
    std::vector<std::uint32_t> log;
    cache_->log_new_pages(&logged, &log);
    std::uint32_t theirs = 0;
    std::uint32_t mine = 0;
    std::uint32_t plain = 0;
    cache_->unpin_page(cache_->new_page(&other, theirs), &other, false);
    cache_->unpin_page(cache_->new_page(&logged, mine), &logged, false);
    cache_->unpin_page(cache_->new_page(nullptr, plain), nullptr, false);
    cache_->log_new_pages(nullptr, nullptr);
    std::uint32_t later = 0;
    cache_->unpin_page(cache_->new_page(&logged, later), &logged, false);
    EXPECT_EQ(log, std::vector<std::uint32_t>{mine});
    EXPECT_TRUE(kvd::server_trx_t::rollback(&logged));
    EXPECT_TRUE(kvd::server_trx_t::rollback(&other));
}

// Page 0 is the main page: no page entry or remap pair names it, and reading or writing it
// through the cache (a damaged node naming it as a child) is refused.
TEST_F(PageCacheTest, MainPageIsNeitherReadNorWrittenThroughTheCache)
{
    open();
    std::vector<std::uint8_t> image(page_size, 0);
    EXPECT_EQ(cache_->read_page_for(nullptr, 0, image.data()), -1);
    EXPECT_EQ(cache_->write_page_for(nullptr, 0, image.data()), -1);
    const std::vector<std::uint8_t> file = read_file(path("db.strg"));
    ASSERT_GE(file.size(), 20u);
    EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 20), "STRG");
}

TEST_F(PageCacheTest, CacheGrowsWhenEveryBufferIsPinned)
{
    struct grow_case_t {
        std::int32_t size;
        std::int32_t grown;
    };
    const grow_case_t cases[] = {{4, 6}, {1000, 1500}};
    for (const grow_case_t& c : cases) {
        open(c.size);
        kvd::server_trx_t trx(*cache_);
        std::vector<kvd::page_copy_t*> pinned;
        std::uint32_t id = 0;
        for (std::int32_t i = 0; i < c.size; ++i)
            pinned.push_back(cache_->new_page(&trx, id));
        EXPECT_EQ(cache_->size(), c.size);
        const std::vector<std::int32_t> before = cache_->lru_order();
        pinned.push_back(cache_->new_page(&trx, id));
        EXPECT_EQ(cache_->size(), c.grown) << c.size;
        // The first buffer of the growth served the claim.
        EXPECT_EQ(pinned.back()->buffer_index(), c.size);
        // The new buffers came in as one run before the old ones, which kept their order; the
        // claimed one is now the most recently used.
        std::vector<std::int32_t> expected;
        for (std::int32_t i = c.size + 1; i < c.grown; ++i)
            expected.push_back(i);
        expected.insert(expected.end(), before.begin(), before.end());
        expected.push_back(c.size);
        EXPECT_EQ(cache_->lru_order(), expected) << c.size;
        EXPECT_EQ(lru_order_by_previous_links(), expected) << c.size;
        for (kvd::page_copy_t* page : pinned)
            cache_->unpin_page(page, &trx, false);
        kvd::server_trx_t::rollback(&trx);
    }
}

TEST_F(PageCacheTest, OneBufferCannotGrowAndRaisesNoBuffers)
{
    open(1);
    kvd::server_trx_t trx(*cache_);
    std::uint32_t id = 0;
    kvd::page_copy_t* page = cache_->new_page(&trx, id);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(raised_text([&] { cache_->new_page(&trx, id); }), "No buffers");
    EXPECT_EQ(cache_->size(), 1);
    cache_->unpin_page(page, &trx, false);
}

TEST_F(PageCacheTest, ReleasesLeastRecentlyUsedBuffersInOrder)
{
    open(4);
    std::uint32_t ids[6];
    for (std::size_t i = 0; i < std::size(ids); ++i)
        ids[i] = committed_page(std::string(1, 'p').append(std::to_string(i)));
    cache_->drop_all();

    // Pages 0..3 fill the four buffers; page 1 is then used again, so the order from the
    // least recently used is 0, 2, 3, 1.
    std::int32_t buffer_of[4];
    for (int i = 0; i < 4; ++i) {
        kvd::page_copy_t* page = cache_->pin_page(nullptr, ids[i]);
        buffer_of[i] = page->buffer_index();
        cache_->unpin_page(page, nullptr, false);
    }
    cache_->unpin_page(cache_->pin_page(nullptr, ids[1]), nullptr, false);
    const std::vector<std::int32_t> expected = {buffer_of[0], buffer_of[2], buffer_of[3], buffer_of[1]};
    EXPECT_EQ(cache_->lru_order(), expected);
    EXPECT_EQ(lru_order_by_previous_links(), expected);

    // Two new pages take the buffers of pages 0 and then 2, which leave the cache.
    kvd::page_copy_t* fifth = cache_->pin_page(nullptr, ids[4]);
    EXPECT_EQ(fifth->buffer_index(), buffer_of[0]);
    kvd::page_copy_t* sixth = cache_->pin_page(nullptr, ids[5]);
    EXPECT_EQ(sixth->buffer_index(), buffer_of[2]);
    EXPECT_EQ(cache_->find_entry(ids[0]), nullptr);
    EXPECT_EQ(cache_->find_entry(ids[2]), nullptr);
    EXPECT_NE(cache_->find_entry(ids[1]), nullptr);
    EXPECT_EQ(text_of(fifth), "p4");
    EXPECT_EQ(text_of(sixth), "p5");
    cache_->unpin_page(fifth, nullptr, false);
    cache_->unpin_page(sixth, nullptr, false);
    EXPECT_EQ(read(nullptr, ids[0]), "p0");
}

TEST_F(PageCacheTest, UnreadablePageGivesNothingAndLeavesNothingPinned)
{
    open();
    std::uint32_t last = 0;
    for (int i = 0; i < 4; ++i)
        last = committed_page("page " + std::to_string(i));
    store_->checkpoint();
    close();
    // Cut the file inside the last page.
    const std::string file = path("db.strg");
    std::filesystem::resize_file(file, std::uint64_t{last} * page_size + 100);

    open();
    kvd::server_trx_t trx(*cache_);
    EXPECT_EQ(cache_->pin_page(&trx, last), nullptr);
    EXPECT_EQ(cache_->pin_page(nullptr, last), nullptr);
    kvd_test::stand_in_tree_t tree;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cache_->pin_node(&tree, &trx, last), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CANT READ " + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", last);
        return std::string(hex);
    }() + "\n");
    EXPECT_EQ(pinned_buffers(), 0);
    EXPECT_EQ(cache_->find_entry(last), nullptr);
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
}

TEST_F(PageCacheTest, NodePageIsStoredWithItsFlagAndUsedLength)
{
    open();
    kvd_test::stand_in_tree_t tree;
    kvd::server_trx_t trx(*cache_);
    std::uint32_t id = 0;
    kvd::btree_node_t* node = cache_->new_node(&tree, &trx, id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->first_flag, 1);
    static_cast<kvd_test::stand_in_node_t*>(node)->values = {0x11223344u};
    cache_->unpin_node(node, &trx, false);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    store_->checkpoint();
    close();

    // Page `id` of the paged file, header big-endian:
    //   80 00 00 00   word 0: type 0 (node), bit 31 (the node's first flag)
    //   00 00 00 08   word 1: 8 payload bytes in use
    //   00 00 00 00   word 2: no next page
    //   00 00 00 00   word 3: no previous page
    //   01 00 00 00   payload: the stand-in's count, 1, little-endian
    //   44 33 22 11   its value 0x11223344, little-endian
    //   00 ...        zeros to the end of the page
    const std::vector<std::uint8_t> file = read_file(path("db.strg"));
    ASSERT_GE(file.size(), std::size_t{id + 1} * page_size);
    const std::uint8_t expected[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x01, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,
                                     0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + std::size_t{id} * page_size,
                                        file.begin() + std::size_t{id} * page_size + sizeof expected),
              std::vector<std::uint8_t>(expected, expected + sizeof expected));
}

// A buffer taken over for a new node, of the same tree (the node is reused) or of another (it is
// replaced), keeps none of the old node's bytes in the node counter, which is back at 0 once
// every node is gone.
TEST_F(PageCacheTest, ReusedNodeBufferLeavesNoBytesInTheNodeCounter)
{
    for (const bool same_tree : {true, false}) {
        SCOPED_TRACE(same_tree ? "same tree" : "another tree");
        open(1);
        kvd_test::stand_in_tree_t tree;
        kvd_test::stand_in_tree_t other;
        tree.descriptor().root = 1000;  // not this page: the page is decoded
        // The stand-in's payload: count 2, values 1 and 2 (little-endian).
        const std::uint8_t payload[] = {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
        const std::uint32_t id = cache_->add_node_page(nullptr, payload, sizeof payload);
        kvd::btree_node_t* node = cache_->pin_node(&tree, nullptr, id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(cache_->node_bytes(), sizeof payload);
        cache_->unpin_node(node, nullptr, false);

        kvd::server_trx_t trx(*cache_);
        std::uint32_t made_id = 0;
        kvd::btree_node_t* made = cache_->new_node(same_tree ? &tree : &other, &trx, made_id);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->buffer_index(), 0);  // the only buffer, taken over
        EXPECT_EQ(cache_->node_bytes(), 0u);
        EXPECT_EQ(kvd_test::stand_in_node_t::live, 1);
        cache_->unpin_node(made, &trx, false);
        ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
        cache_->drop_all();
        EXPECT_EQ(cache_->node_bytes(), 0u);
        EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
    }
}

// Both node flags come from bit 31 of a node page's first header word. A page with nothing used
// is decoded (and found damaged) unless it is the tree's visible root: a new tree's empty root.
// The buffer records the handle that pinned the node last.
TEST_F(PageCacheTest, NodeIsReadWithItsStoredFlagAndAnEmptyRootIsNotDecoded)
{
    open();
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 1000;  // none of these pages
    std::uint32_t flagged = 0;
    {
        kvd::server_trx_t trx(*cache_);
        kvd::btree_node_t* node = cache_->new_node(&tree, &trx, flagged);
        static_cast<kvd_test::stand_in_node_t*>(node)->values = {7};
        cache_->unpin_node(node, &trx, false);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    const std::uint8_t payload[] = {1, 0, 0, 0, 9, 0, 0, 0};  // count 1, value 9
    const std::uint32_t plain = cache_->add_node_page(nullptr, payload, sizeof payload);
    const std::uint32_t empty = cache_->add_node_page(nullptr, nullptr, 0);
    cache_->drop_all();

    const struct {
        std::uint32_t page;
        std::uint8_t flag;
        std::vector<std::uint32_t> values;
    } cases[] = {{flagged, 1, {7}}, {plain, 0, {9}}};
    kvd_test::stand_in_tree_t other;
    other.descriptor().root = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        kvd::btree_node_t* node = cache_->pin_node(&tree, nullptr, c.page);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->first_flag, c.flag);
        EXPECT_EQ(node->changed_flag, c.flag);
        EXPECT_EQ(kvd_test::values_of(node), c.values);
        EXPECT_EQ(cache_->buffer(node->buffer_index())->tree, &tree);
        cache_->unpin_node(node, nullptr, false);
        // Pinned again through another handle, the cached node serves it.
        kvd::btree_node_t* again = cache_->pin_node(&other, nullptr, c.page);
        EXPECT_EQ(again, node);
        EXPECT_EQ(cache_->buffer(node->buffer_index())->tree, &other);
        cache_->unpin_node(again, nullptr, true);
    }

    EXPECT_EQ(raised_text([&] { cache_->pin_node(&tree, nullptr, empty); }), "node damaged");
    tree.descriptor().root = empty;
    kvd::btree_node_t* root = cache_->pin_node(&tree, nullptr, empty);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(kvd_test::values_of(root).empty());
    cache_->unpin_node(root, nullptr, true);
    EXPECT_EQ(pinned_buffers(), 0);
}

// Unpinning a node answers whether its page lives; the last unpin detaches the node from its
// tree and transaction.
TEST_F(PageCacheTest, UnpinningANodeDetachesItAndAnswersWhetherItsPageLives)
{
    open();
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 1000;  // none of these pages
    const std::uint8_t payload[] = {0, 0, 0, 0};  // no values
    const std::uint32_t kept = cache_->add_node_page(nullptr, payload, sizeof payload);
    const std::uint32_t freed = cache_->add_node_page(nullptr, payload, sizeof payload);
    EXPECT_EQ(cache_->unpin_node(nullptr, nullptr, false), -1);

    kvd::server_trx_t trx(*cache_);
    kvd::btree_node_t* node = cache_->pin_node(&tree, &trx, kept);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->tree(), &tree);
    EXPECT_EQ(node->trx(), &trx);
    EXPECT_EQ(cache_->unpin_node(node, &trx, false), 0);
    EXPECT_EQ(node->tree(), nullptr);
    EXPECT_EQ(node->trx(), nullptr);

    // Pinned twice, so that freeing the page (which drops one pin) leaves the node held.
    kvd::btree_node_t* doomed = cache_->pin_node(&tree, &trx, freed);
    ASSERT_EQ(cache_->pin_node(&tree, &trx, freed), doomed);
    std::uint32_t id = freed;
    cache_->free_page(id, &trx);
    EXPECT_EQ(cache_->unpin_node(doomed, &trx, false), -1);
    EXPECT_EQ(pinned_buffers(), 0);
    EXPECT_TRUE(kvd::server_trx_t::rollback(&trx));
}

TEST_F(PageCacheTest, DamagedNodeRaisesAndLeavesNothingPinned)
{
    open();
    // A node page whose count claims more values than its 8 used bytes hold.
    const std::uint8_t damaged[] = {0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const std::uint32_t id = committed_page(std::string(reinterpret_cast<const char*>(damaged), 8));
    cache_->drop_all();
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 1000;  // not this page: the page is decoded
    EXPECT_EQ(raised_text([&] { cache_->pin_node(&tree, nullptr, id); }), "node damaged");
    EXPECT_EQ(pinned_buffers(), 0);
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
    EXPECT_EQ(cache_->node_bytes(), 0u);
}

TEST_F(PageCacheTest, NodesChangeCopyOnWritePerTransaction)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {1, 2, 3});
    cache_->drop_all();

    kvd::server_trx_t writer(*cache_);
    kvd::server_trx_t reader(*cache_);
    kvd::btree_node_t* seen = cache_->pin_node(&tree, &writer, id);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(kvd_test::values_of(seen), (std::vector<std::uint32_t>{1, 2, 3}));
    kvd::btree_node_t* own = cache_->modify_node(id, &writer);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, seen);
    // The writer's pin moved to its clone, bound to the tree, the writer and the page; the
    // committed node, pinned no more, is detached.
    EXPECT_EQ(own->tree(), &tree);
    EXPECT_EQ(own->trx(), &writer);
    EXPECT_EQ(own->page_id(), id);
    EXPECT_EQ(cache_->buffer(own->buffer_index())->tree, &tree);
    EXPECT_EQ(cache_->buffer(own->buffer_index())->pins, 1);
    EXPECT_EQ(cache_->buffer(seen->buffer_index())->pins, 0);
    EXPECT_EQ(seen->tree(), nullptr);
    static_cast<kvd_test::stand_in_node_t*>(own)->values.push_back(4);
    cache_->unpin_node(own, &writer, false);

    kvd::btree_node_t* other = cache_->pin_node(&tree, &reader, id);
    EXPECT_EQ(kvd_test::values_of(other), (std::vector<std::uint32_t>{1, 2, 3}));
    cache_->unpin_node(other, &reader, false);
    kvd::btree_node_t* again = cache_->pin_node(&tree, &writer, id);
    EXPECT_EQ(kvd_test::values_of(again), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    cache_->unpin_node(again, &writer, false);

    ASSERT_TRUE(kvd::server_trx_t::commit(&writer));
    cache_->drop_all();
    kvd::btree_node_t* after = cache_->pin_node(&tree, &reader, id);
    EXPECT_EQ(kvd_test::values_of(after), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    cache_->unpin_node(after, &reader, true);
    EXPECT_EQ(pinned_buffers(), 0);
}

// A transaction that changes or pins a node it already changed gets its own version back, in
// whichever buffer that version lies (the first buffer included).
TEST_F(PageCacheTest, NodeChangedAgainGivesTheTransactionsOwnVersion)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {1, 2, 3});
    bool first_buffer_seen = false;
    for (std::int32_t shift = 0; shift <= cache_->size(); ++shift) {
        SCOPED_TRACE(shift);
        cache_->drop_all();
        // Pages read and let go move the buffer the next version takes.
        for (std::int32_t i = 0; i < shift; ++i)
            cache_->unpin_page(cache_->pin_page(nullptr, id), nullptr, false);
        kvd::server_trx_t writer(*cache_);
        ASSERT_NE(cache_->pin_node(&tree, &writer, id), nullptr);
        kvd::btree_node_t* own = cache_->modify_node(id, &writer);
        ASSERT_NE(own, nullptr);
        first_buffer_seen = first_buffer_seen || own->buffer_index() == 0;
        static_cast<kvd_test::stand_in_node_t*>(own)->values.push_back(4);
        EXPECT_EQ(cache_->modify_node(id, &writer), own);
        EXPECT_EQ(kvd_test::values_of(own), (std::vector<std::uint32_t>{1, 2, 3, 4}));
        cache_->unpin_node(own, &writer, false);
        kvd::btree_node_t* again = cache_->pin_node(&tree, &writer, id);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(kvd_test::values_of(again), (std::vector<std::uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(again, own) << "pinned again, the changed version is found where it lies";
        cache_->unpin_node(again, &writer, false);
        ASSERT_TRUE(kvd::server_trx_t::rollback(&writer));
    }
    EXPECT_TRUE(first_buffer_seen);
}

// Changing as a node a page the transaction holds pinned only as a raw page is a caller's error,
// refused before anything changes.
TEST_F(PageCacheTest, ModifyingAsANodeAPagePinnedRawIsRefused)
{
    open();
    const std::uint32_t id = committed_page("raw");
    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* raw = cache_->pin_page(&trx, id);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raised_text([&] { cache_->modify_node(id, &trx); }), "attempt to modify unpinned page");
    EXPECT_EQ(cache_->find_entry(id)->owner, nullptr);
    EXPECT_EQ(trx.touched_count(), 0u);
    cache_->unpin_page(raw, &trx, true);
}

TEST_F(PageCacheTest, DropNodeBuffersKeepsNewNodes)
{
    open();
    kvd_test::stand_in_tree_t tree;
    kvd::server_trx_t trx(*cache_);
    std::uint32_t fresh_id = 0;
    kvd::btree_node_t* fresh = cache_->new_node(&tree, &trx, fresh_id);
    cache_->unpin_node(fresh, &trx, false);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));  // commit drops the new node's buffer
    kvd::btree_node_t* loaded = cache_->pin_node(&tree, nullptr, fresh_id);
    ASSERT_NE(loaded, nullptr);
    loaded->first_flag = 0;
    cache_->unpin_node(loaded, nullptr, false);

    kvd::server_trx_t second(*cache_);
    std::uint32_t newer_id = 0;
    kvd::btree_node_t* newer = cache_->new_node(&tree, &second, newer_id);
    cache_->unpin_node(newer, &second, false);
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 2);
    cache_->drop_node_buffers();
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 1);  // only the new node stays
    EXPECT_EQ(cache_->find_entry(fresh_id), nullptr);
    kvd::server_trx_t::rollback(&second);
}

// Every unpinned buffer is looked at, down to the last: here the only one.
TEST_F(PageCacheTest, DropNodeBuffersEmptiesTheOnlyBuffer)
{
    open(1);
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 1000;  // not this page: the page is decoded
    const std::uint8_t payload[] = {1, 0, 0, 0, 9, 0, 0, 0};  // count 1, value 9
    const std::uint32_t id = cache_->add_node_page(nullptr, payload, sizeof payload);
    cache_->unpin_node(cache_->pin_node(&tree, nullptr, id), nullptr, false);
    ASSERT_EQ(kvd_test::stand_in_node_t::live, 1);
    cache_->drop_node_buffers();
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
    EXPECT_EQ(cache_->find_entry(id), nullptr);
    EXPECT_EQ(node_values(tree, id), std::vector<std::uint32_t>{9});
}

TEST(PageCacheRoots, VisibleRootFollowsTheOwner)
{
    kvd::page_cache_t* none = nullptr;
    (void)none;
    kvd::server_trx_t* a = reinterpret_cast<kvd::server_trx_t*>(0x10);
    kvd::server_trx_t* b = reinterpret_cast<kvd::server_trx_t*>(0x20);
    struct root_case_t {
        std::uint32_t root, new_root;
        kvd::server_trx_t* owner;
        kvd::server_trx_t* asking;
        std::uint32_t seen;
    };
    const root_case_t cases[] = {
        {5, 0, nullptr, a, 5},  // no owner: the committed root
        {5, 9, a, a, 9},        // the owner sees its new root
        {5, 9, a, b, 5},        // others see the committed root
        {0, 0, a, b, 0},        // a tree another transaction is creating
        {5, 0, a, a, 5},        // owner without a new root
        {5, 0, a, nullptr, 0},  // no transaction counts as another one
    };
    for (const root_case_t& c : cases) {
        kvd::tree_descriptor_t tree;
        tree.root = c.root;
        tree.new_root = c.new_root;
        tree.owner = c.owner;
        EXPECT_EQ(kvd::page_cache_t::visible_root(tree, c.asking), c.seen);
    }
}

}  // namespace

namespace {

class PageCacheMixedTest : public PageCacheTest {};

// A transaction that frees a page made without one gives it back only at its commit.
TEST_F(PageCacheMixedTest, PageCreatedWithoutATransactionOutlivesARolledBackFree)
{
    open();
    std::uint32_t id = 0;
    kvd::page_copy_t* page = cache_->new_page(nullptr, id);
    ASSERT_NE(page, nullptr);
    fill(*page, "plain");
    cache_->unpin_page(page, nullptr, false);

    kvd::server_trx_t trx(*cache_);
    ASSERT_NE(cache_->pin_page(&trx, id), nullptr);
    std::uint32_t doomed = id;
    cache_->free_page(doomed, &trx);
    EXPECT_FALSE(is_free(id));
    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_FALSE(is_free(id));
    EXPECT_EQ(read(nullptr, id), "plain");
}

// A change made without a transaction and not yet written back belongs to the committed
// version: a transaction that then changes the page and rolls back must not take it along.
TEST_F(PageCacheMixedTest, UnwrittenChangeWithoutATransactionOutlivesARolledBackOne)
{
    open();
    const std::uint32_t id = committed_page("v1");
    EXPECT_TRUE(store_->checkpoint());
    change(nullptr, id, "v2");
    {
        kvd::server_trx_t trx(*cache_);
        change(&trx, id, "v3");
        ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    }
    EXPECT_EQ(read(nullptr, id), "v2");
    EXPECT_TRUE(store_->checkpoint());
    close();
    open();
    EXPECT_EQ(read(nullptr, id), "v2");
}

// After a commit the old version's buffer can stay bound while a reader holds it. A change made
// then without a transaction lives in the other buffer; reusing the old one must not lose it.
TEST_F(PageCacheMixedTest, UnwrittenChangeSurvivesReuseOfTheOldVersionsBuffer)
{
    open(4);
    const std::uint32_t id = committed_page("v1");
    std::uint32_t others[4] = {};
    for (std::uint32_t& other : others)
        other = committed_page("other");
    kvd::server_trx_t writer(*cache_);
    kvd::server_trx_t reader(*cache_);
    kvd::page_copy_t* old = cache_->pin_page(&reader, id);
    ASSERT_NE(old, nullptr);
    change(&writer, id, "v2");
    ASSERT_TRUE(kvd::server_trx_t::commit(&writer));
    cache_->unpin_page(old, &reader, false);
    change(nullptr, id, "v3");
    EXPECT_EQ(read(nullptr, id), "v3");
    // Reading the other pages reuses every unpinned buffer, the old version's first.
    for (std::uint32_t other : others)
        EXPECT_EQ(read(nullptr, other), "other");
    EXPECT_EQ(read(nullptr, id), "v3");
}

}  // namespace

namespace {

// A page that one transaction changes is that transaction's until it ends: freeing it from
// another transaction, or from none, would hand its number out again under the changer.
TEST_F(PageCacheTest, PageAnotherTransactionChangesCannotBeFreed)
{
    for (const bool with_transaction : {true, false}) {
        open();
        const std::uint32_t id = committed_page("v1");
        kvd::server_trx_t writer(*cache_);
        change(&writer, id, "v2");
        kvd::server_trx_t other(*cache_);
        kvd::server_trx_t* freeing = with_transaction ? &other : nullptr;
        kvd::page_copy_t* pinned = cache_->pin_page(freeing, id);
        ASSERT_NE(pinned, nullptr);
        std::uint32_t doomed = id;
        EXPECT_EQ(raised_text([&] { cache_->free_page(doomed, freeing); }),
                  "attempt to free a page another transaction changes")
            << with_transaction;
        EXPECT_EQ(doomed, id);
        cache_->unpin_page(pinned, freeing, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&other));
        EXPECT_FALSE(is_free(id));
        ASSERT_TRUE(kvd::server_trx_t::commit(&writer));
        EXPECT_FALSE(is_free(id));
        EXPECT_EQ(read(nullptr, id), "v2");
        close();
    }
}

// A first change that finds no buffer for its new version changes nothing: the page gets no owner
// and no alternate page, so committing the transaction keeps the committed version, in this
// session and the next, instead of making the never-written alternate page the committed one.
TEST_F(PageCacheTest, FirstChangeThatFindsNoBufferChangesNothing)
{
    open(1);  // a cache of one buffer cannot grow
    const std::uint32_t page_id = committed_page("committed");
    kvd_test::stand_in_tree_t tree;
    std::uint32_t node_id = 0;
    {
        kvd::server_trx_t creator(*cache_);
        kvd::btree_node_t* node = cache_->new_node(&tree, &creator, node_id);
        static_cast<kvd_test::stand_in_node_t*>(node)->values = {5, 6};
        cache_->unpin_node(node, &creator, false);
        ASSERT_TRUE(kvd::server_trx_t::commit(&creator));
    }
    ASSERT_TRUE(store_->checkpoint());
    const auto free_pages = [this] {
        std::vector<bool> bits;
        for (std::uint32_t i = 0; i < store_->free_map().size(); ++i)
            bits.push_back(is_free(i));
        return bits;
    };
    const std::vector<bool> free_before = free_pages();

    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* page = cache_->pin_page(&trx, page_id);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(raised_text([&] { cache_->modify_page(page_id, &trx); }), "No buffers");
    cache_->unpin_page(page, &trx, false);
    kvd::btree_node_t* node = cache_->pin_node(&tree, &trx, node_id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(raised_text([&] { cache_->modify_node(node_id, &trx); }), "No buffers");
    cache_->unpin_node(node, &trx, true);

    EXPECT_EQ(trx.touched_count(), 0u);
    EXPECT_EQ(free_pages(), free_before);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_TRUE(store_->remap_table().empty());
    EXPECT_EQ(read(nullptr, page_id), "committed");
    EXPECT_EQ(node_values(tree, node_id), (std::vector<std::uint32_t>{5, 6}));
    ASSERT_TRUE(store_->checkpoint());
    open(1);
    EXPECT_TRUE(store_->remap_table().empty());
    EXPECT_EQ(read(nullptr, page_id), "committed");
    EXPECT_EQ(node_values(tree, node_id), (std::vector<std::uint32_t>{5, 6}));
}

// Each session starts from what the file holds: the remap pair a commit made reaches the next
// session, whose commit of a further version moves the page back to its id, drops the pair and
// frees the alternate page, as the session after that finds. A rolled-back change in between
// leaves nothing behind.
TEST_F(PageCacheTest, VersionsMoveBetweenSlotsAcrossSessions)
{
    open();
    const std::uint32_t id = committed_page("v1");
    {
        kvd::server_trx_t trx(*cache_);
        change(&trx, id, "v2");
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    const std::uint32_t alternate = store_->remap_table().at(id);
    open();  // closed without an explicit checkpoint
    ASSERT_EQ(store_->remap_table().count(id), 1u);
    EXPECT_EQ(store_->remap_table().at(id), alternate);
    EXPECT_EQ(read(nullptr, id), "v2");
    {
        kvd::server_trx_t discarded(*cache_);
        change(&discarded, id, "lost");
        ASSERT_TRUE(kvd::server_trx_t::rollback(&discarded));
    }
    open();
    EXPECT_EQ(read(nullptr, id), "v2");
    EXPECT_FALSE(is_free(id));
    EXPECT_FALSE(is_free(alternate));
    {
        kvd::server_trx_t trx(*cache_);
        change(&trx, id, "v3");
        EXPECT_EQ(read(nullptr, id), "v2");
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    open();
    EXPECT_TRUE(store_->remap_table().empty());
    EXPECT_EQ(read(nullptr, id), "v3");
    EXPECT_FALSE(is_free(id));
    EXPECT_TRUE(is_free(alternate));
}

// A checkpoint that cannot write a transaction's version fails and changes nothing; rolled back,
// the transaction leaves the committed node and gives its alternate page back, and the next
// checkpoint, and the next session, find the committed node.
TEST_F(PageCacheTest, RollbackAfterAVersionFailedToBeWritten)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {1, 2});
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    ASSERT_NE(cache_->pin_node(&tree, &trx, id), nullptr);
    kvd::btree_node_t* own = cache_->modify_node(id, &trx);
    ASSERT_NE(own, nullptr);
    static_cast<kvd_test::stand_in_node_t*>(own)->values.assign(3000, 9);  // more than a page holds
    cache_->unpin_node(own, &trx, false);
    const std::uint32_t alternate = cache_->find_entry(id)->alternate;
    ASSERT_NE(alternate, 0u);
    EXPECT_EQ(raised_text([&] { store_->checkpoint(); }), "storage::Can't write page");
    EXPECT_EQ(trx.touched_count(), 1u);

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_TRUE(is_free(alternate));
    EXPECT_TRUE(store_->remap_table().empty());
    EXPECT_EQ(node_values(tree, id), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(store_->checkpoint());
    open();
    EXPECT_EQ(node_values(tree, id), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(is_free(id));
}

}  // namespace
