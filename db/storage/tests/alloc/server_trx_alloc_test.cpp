// A transaction over raw pages with each allocation failing in turn: its changes (pages changed,
// made and freed), then its commit. A failure leaves the transaction whole, to be rolled back or
// committed again; either way every page reads back as one of the two (never a mix or an
// unwritten page), no page in use is free, and no new page is left taken by nothing.
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

using namespace kvd;

namespace {

using alloc_sweep::ran_out;

class ServerTrxAlloc : public page_cache_test::PageCacheTest {
protected:
    // Committed pages: some changed, one freed by the transaction under test.
    void SetUp() override
    {
        PageCacheTest::SetUp();
        path_ = std::make_unique<ravel::str_t>(path("db.strg").c_str());
        fresh();
    }

    // A new file holding the committed pages.
    void fresh()
    {
        close();
        std::filesystem::remove(path("db.strg"));
        pages_.clear();
        open_here();
        for (int k = 0; k < 4; ++k) {
            const std::string text = "committed " + std::to_string(k);
            pages_[committed_page(text)] = text;
        }
        cache_->drop_all();
    }

    // The fixture's open, with a name made before allocations may fail.
    void open_here()
    {
        close();
        store_.reset(new storage(nullptr, *path_, 5, 16, nullptr, 0, 0));
        cache_ = std::make_unique<page_cache_t>(*store_, 16);
    }

    // The transaction's work: the first three pages changed, the last freed, two pages made.
    void work(server_trx_t& trx, std::vector<std::uint32_t>& made)
    {
        auto it = pages_.begin();
        for (int k = 0; k < 3; ++k, ++it) change(&trx, it->first, "changed " + std::to_string(k));
        for (int k = 0; k < 2; ++k) {
            std::uint32_t id = 0;
            page_copy_t* page = cache_->new_page(&trx, id);
            made.push_back(id);
            fill(*page, "made " + std::to_string(k));
            cache_->unpin_page(page, &trx, false);
        }
        std::uint32_t freed = it->first;
        ASSERT_NE(cache_->pin_page(&trx, freed), nullptr);
        cache_->free_page(freed, &trx);
    }

    // The pages as the transaction's commit leaves them.
    std::map<std::uint32_t, std::string> committed_work(const std::vector<std::uint32_t>& made) const
    {
        std::map<std::uint32_t, std::string> after;
        auto it = pages_.begin();
        for (int k = 0; k < 3; ++k, ++it) after[it->first] = "changed " + std::to_string(k);
        for (std::size_t k = 0; k < made.size(); ++k) after[made[k]] = "made " + std::to_string(k);
        return after;
    }

    // Reopened, every page expected reads back, none of them is free, and every other page of
    // the file is free or a page of the storage's own chains.
    void check_reopened(const std::map<std::uint32_t, std::string>& expected, const std::string& where)
    {
        open_here();
        for (const auto& [id, text] : expected) {
            EXPECT_FALSE(is_free(id)) << where << ": page " << id << " is free";
            EXPECT_EQ(read(nullptr, id), text) << where << ": page " << id;
        }
        std::uint32_t taken = 0;
        for (std::uint32_t n = 1; n < store_->page_limit(); ++n) taken += !is_free(n);
        // The main page aside: the pages, the alternates holding the committed content of
        // changed ones, and a page for each of the three chains of a file this small.
        EXPECT_EQ(taken, expected.size() + store_->remap_table().size() + 3) << where << ": pages taken by nothing";
    }

    // The sweep's rounds, each on a fresh file.
    template <class Round> void sweep(Round round)
    {
        alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
            if (n > 0)
                fresh();
            return round(n, where, used);
        });
    }

    std::unique_ptr<ravel::str_t> path_;
    std::map<std::uint32_t, std::string> pages_;
};

// Memory runs out while the transaction works or commits; it is then rolled back, and the pages
// read as they were committed before it.
TEST_F(ServerTrxAlloc, WorkOrCommitFailingThenRollback)
{
    sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::vector<std::uint32_t> made;
        made.reserve(8);
        server_trx_t trx(*cache_);
        bool committed = false;
        const bool failed = ran_out(n, [&] {
            work(trx, made);
            committed = server_trx_t::commit(&trx);
        }, used);
        if (committed) {
            check_reopened(committed_work(made), where + ", committed");
            return failed;
        }
        EXPECT_TRUE(server_trx_t::rollback(&trx)) << where;
        check_reopened(pages_, where);
        return failed;
    });
}

// Memory runs out while the transaction works, and what it did is committed anyway (a caller may
// go on after a failed change): each page reads as before or as changed, never as a version that
// was not written, and nothing is left taken by nothing.
TEST_F(ServerTrxAlloc, WorkFailingThenCommit)
{
    sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::vector<std::uint32_t> made;
        made.reserve(8);
        bool failed = false;
        {
            server_trx_t trx(*cache_);
            failed = ran_out(n, [&] { work(trx, made); }, used);
            EXPECT_TRUE(server_trx_t::commit(&trx)) << where;
        }
        // Each page as the commit left it: before or after its change.
        std::map<std::uint32_t, std::string> expected;
        open_here();
        const std::map<std::uint32_t, std::string> after = committed_work(made);
        for (const auto& [id, text] : pages_) {
            const std::string now = is_free(id) ? "(freed)" : read(nullptr, id);
            const auto changed = after.find(id);
            const bool freed = now == "(freed)" && changed == after.end();
            EXPECT_TRUE(now == text || freed || (changed != after.end() && now == changed->second))
                << where << ": page " << id << " reads " << now;
            if (!freed)
                expected[id] = now;
        }
        for (const std::uint32_t id : made)
            expected[id] = after.at(id);
        check_reopened(expected, where);
        return failed;
    });
}

// The work done, memory runs out during the commit; the commit is tried again and succeeds.
TEST_F(ServerTrxAlloc, CommitFailingThenCommittedAgain)
{
    sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::vector<std::uint32_t> made;
        bool failed = false;
        {
            server_trx_t trx(*cache_);
            work(trx, made);
            bool committed = false;
            failed = ran_out(n, [&] { committed = server_trx_t::commit(&trx); }, used);
            if (!committed) {
                EXPECT_TRUE(server_trx_t::commit(&trx)) << where;
            }
        }
        check_reopened(committed_work(made), where);
        return failed;
    });
}

}  // namespace
