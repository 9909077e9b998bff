// The storage file with each allocation failing in turn: opening it, taking and giving back page
// numbers, a checkpoint whose catalogue chains grow, and closing. After each failure the storage
// either goes on or is refused cleanly; a reopen reads every section and every data page back, no
// page of a chain or of the data is free, and no page stands in two places.
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace kvd;

namespace {

namespace sf = storage_format;

// The storage's end for a test: its own destruction (and final checkpoint) never fails here.
struct release_t {
    void operator()(storage* store) const
    {
        alloc_test::fail_allocation_in(-1);
        store->release();
    }
};
using store_ptr = std::unique_ptr<storage, release_t>;

using alloc_sweep::no_failing_t;
using alloc_sweep::ran_out;

class StorageAlloc : public storage_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        path_ = std::make_unique<ravel::str_t>(path("map.db").c_str());
    }

    // The name is made before any allocation may fail: a string whose making runs out of memory
    // is left empty, which would name another file.
    store_ptr open_store() { return store_ptr(new storage(nullptr, *path_, 0, 0, nullptr, 0, 0)); }

    // A data page of the test, as a tree would write it: its number in the payload, no link.
    static std::vector<uint8_t> data_page(const storage& store, uint32_t n, uint32_t salt)
    {
        std::vector<uint8_t> page(static_cast<std::size_t>(store.page_size()), 0);
        const uint32_t used = 64;
        std::memcpy(page.data() + 4 * sf::w_used, &used, 4);
        for (uint32_t k = 0; k < used; ++k) page[16 + k] = static_cast<uint8_t>(n * 7 + salt + k);
        return page;
    }

    // Takes `count` new pages, writes them as data and remembers them.
    void add_data_pages(storage& store, int count, uint32_t salt)
    {
        for (int k = 0; k < count; ++k) {
            const uint32_t n = store.alloc_page_number();
            ASSERT_EQ(store.write_page(n, data_page(store, n, salt).data()), 0);
            ASSERT_TRUE(data_.emplace(n, salt).second) << "page " << n << " handed out twice";
        }
    }

    // A new file with a checkpoint of a section of a few pages and some data pages; then the
    // registry grows (a longer section, a new one) without a checkpoint yet.
    store_ptr fresh_store()
    {
        std::filesystem::remove(path("map.db"));
        infos_.clear();
        names_.clear();
        bodies_.clear();
        data_.clear();
        remap_.clear();
        store_ptr store = open_store();
        set_body(*store, u"a", 20000, 1);
        add_data_pages(*store, 3, 1);
        EXPECT_TRUE(store->checkpoint());
        checkpointed_bodies_ = bodies_;
        set_body(*store, u"a", 40000, 3);
        set_body(*store, u"c", 9000, 4);
        return store;
    }

    // Grows the named section's body (a section the storage writes as raw bytes).
    void set_body(storage& store, const std::u16string& name, std::size_t length, uint8_t fill)
    {
        section_t* section = store.find_section(name.c_str());
        if (section == nullptr) {
            infos_.push_back(std::make_unique<simple_sect_info_t>(7, names_.emplace_back(name).c_str()));
            section = store.add_section(infos_.back().get());
        }
        section->body.assign(length, fill);
        bodies_[name] = section->body;
    }

    // The pages of the storage's three catalogue chains.
    static std::vector<uint32_t> chain_pages(storage& store)
    {
        std::vector<uint32_t> pages;
        memses_t ignored;
        if (store.registry_head() != 0) {
            EXPECT_EQ(store.read_chain(store.registry_head(), ignored, &pages), 0);
        }
        for (const char16_t* name : {u"freelist", u"remap"}) {
            const section_t* section = store.find_section(name);
            if (section != nullptr && section->root != 0) {
                EXPECT_EQ(store.read_chain(section->root, ignored, &pages), 0);
            }
        }
        return pages;
    }

    // No page of a chain or of the data is free or stands twice.
    void check_in_memory(storage& store, const std::string& where)
    {
        std::set<uint32_t> seen;
        for (const uint32_t n : chain_pages(store)) {
            EXPECT_FALSE(store.free_map().test(n)) << where << ": chain page " << n << " is free";
            EXPECT_TRUE(seen.insert(n).second) << where << ": page " << n << " in two chains";
        }
        for (const auto& [n, salt] : data_) {
            EXPECT_FALSE(store.free_map().test(n)) << where << ": data page " << n << " is free";
            EXPECT_TRUE(seen.insert(n).second) << where << ": data page " << n << " also in a chain";
        }
    }

    // Reopened, the storage reads every section and data page back as last written.
    // `whole`: every page of the file is also free, in a chain or data (a checkpoint failing
    // partway may lose a few pages until the file is rebuilt; the next one that succeeds keeps
    // the rest whole).
    void check_reopened(const std::string& where, bool whole = true)
    {
        store_ptr store = open_store();
        check_in_memory(*store, where);
        for (const auto& [name, body] : bodies_) {
            const section_t* section = store->find_section(name.c_str());
            ASSERT_NE(section, nullptr) << where;
            EXPECT_EQ(section->body, body) << where;
        }
        std::vector<uint8_t> page(static_cast<std::size_t>(store->page_size()));
        for (const auto& [n, salt] : data_) {
            ASSERT_EQ(store->read_page(n, page.data()), 0) << where;
            EXPECT_EQ(page, data_page(*store, n, salt)) << where << ": data page " << n;
        }
        EXPECT_EQ(store->remap_table(), remap_) << where;
        if (!whole)
            return;
        std::set<uint32_t> in_use;
        for (const auto& [n, salt] : data_) in_use.insert(n);
        for (const uint32_t n : chain_pages(*store)) in_use.insert(n);
        for (uint32_t n = 1; n < store->page_limit(); ++n) {
            EXPECT_TRUE(store->free_map().test(n) || in_use.count(n) != 0) << where << ": page " << n << " is lost";
        }
    }

    std::unique_ptr<ravel::str_t> path_;
    std::vector<std::unique_ptr<simple_sect_info_t>> infos_;
    std::deque<std::u16string> names_;  // the infos' names, which must not move
    std::map<std::u16string, std::vector<uint8_t>> bodies_;
    std::map<std::u16string, std::vector<uint8_t>> checkpointed_bodies_;
    std::map<uint32_t, uint32_t> data_;  // data page -> its salt
    std::map<uint32_t, uint32_t> remap_;
};

// A checkpoint failing anywhere while the registry and the remap table grow by pages leaves the
// storage able to go on: pages handed out afterwards never lie in a chain the storage still names,
// and the next checkpoint writes a file that reads back whole.
TEST_F(StorageAlloc, CheckpointWhileChainsGrow)
{
    no_failing_t guard;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        std::int64_t used = 0;
        {
            store_ptr store = fresh_store();
            ASSERT_FALSE(HasFatalFailure());
            // The remap table grows to pages of its own too.
            for (uint32_t k = 0; k < 600; ++k) remap_[1000000 + 2 * k] = 1000001 + 2 * k;
            for (const auto& [page, alternate] : remap_) store->set_remap(page, alternate);
            failed += ran_out(n, [&] { store->checkpoint(); }, used);
            const std::string where = "allocation " + std::to_string(n);
            check_in_memory(*store, where + ", after the failed checkpoint");
            // Work goes on: new pages for the data, then a checkpoint that succeeds.
            add_data_pages(*store, 6, 2);
            ASSERT_TRUE(store->checkpoint());
            check_in_memory(*store, where + ", after the next checkpoint");
        }
        check_reopened("allocation " + std::to_string(n));
        if (HasFailure())
            return;
        if (used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

// Opening a storage whose catalogue chains span several pages: a failure is the allocation's own
// error (never a damage message), leaves nothing open, and the next open reads everything.
TEST_F(StorageAlloc, Open)
{
    no_failing_t guard;
    {
        store_ptr store = open_store();
        set_body(*store, u"a", 20000, 1);
        set_body(*store, u"c", 9000, 4);
        add_data_pages(*store, 3, 1);
        for (uint32_t k = 0; k < 40; ++k) remap_[1000000 + 2 * k] = 1000001 + 2 * k;
        for (const auto& [page, alternate] : remap_) store->set_remap(page, alternate);
    }
    const std::vector<uint8_t> file = storage_test::read_file(path("map.db"));
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        std::string raised;
        std::int64_t used = 0;
        failed += ran_out(n, [&] {
            try {
                store_ptr store = open_store();
            } catch (const char* text) {
                raised = text;
            }
        }, used);
        const std::string where = "allocation " + std::to_string(n);
        EXPECT_EQ(raised, "") << where;
        // Opening only reads: the file is as it was.
        EXPECT_EQ(storage_test::read_file(path("map.db")), file) << where;
        check_reopened(where);
        if (HasFailure())
            return;
        if (used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

// Closing (its last checkpoint) with memory running out: the error passes on, and what the
// last checkpoint before it wrote still reads back.
TEST_F(StorageAlloc, Close)
{
    no_failing_t guard;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        storage* store = fresh_store().release();
        ASSERT_FALSE(HasFatalFailure());
        std::int64_t used = 0;
        const bool closed = !ran_out(n, [&] { store->release_or_drop(); }, used);
        failed += !closed;
        if (!closed) {
            // The close stopped partway: the file holds the sections either as the last
            // checkpoint left them or as the close was writing them.
            store_ptr reopened = open_store();
            const section_t* c = reopened->find_section(u"c");
            if (c == nullptr || c->body != bodies_[u"c"])
                bodies_ = checkpointed_bodies_;
        }
        check_reopened("allocation " + std::to_string(n), closed);
        if (HasFailure())
            return;
        if (used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
