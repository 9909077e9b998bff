// One storage's page cache used from several threads at once, as the sessions of one database
// use it: a writer changes pages in transactions and commits or rolls them back, a checkpoint
// writes the cache back beside it, and readers pin and read pages with and without transactions
// of their own, in a cache small enough that buffers are claimed, emptied and grown all along.
// Every operation takes the storage's lock and a pinned copy stays as it was pinned, so each
// reader must see whole committed versions only, never older than one it saw before.
#include "db/storage/page_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/tests/page_cache_test_support.h"

namespace {

constexpr std::uint32_t filled_bytes = 512;
constexpr std::uint32_t page_count = 6;

// A version of a page: its generation and page id, then bytes that both determine.
void fill(kvd::page_copy_t& page, std::uint32_t id, std::uint32_t generation)
{
    std::memset(page.image(), 0, page.size());
    page.set_word(1, filled_bytes);
    std::uint8_t* p = page.payload();
    std::memcpy(p, &generation, 4);
    std::memcpy(p + 4, &id, 4);
    std::memset(p + 8, static_cast<int>((generation * 31 + id) & 0xff), filled_bytes - 8);
}

// The generation a page holds, or a description of how it is not a whole version of `id`.
std::string generation_of(const kvd::page_copy_t* page, std::uint32_t id, std::uint32_t& generation)
{
    if (page == nullptr)
        return "page not readable";
    if (page->word(1) != filled_bytes)
        return "used length " + std::to_string(page->word(1));
    const std::uint8_t* p = page->payload();
    std::uint32_t held_id = 0;
    std::memcpy(&generation, p, 4);
    std::memcpy(&held_id, p + 4, 4);
    if (held_id != id)
        return "page " + std::to_string(held_id) + " in place of " + std::to_string(id);
    const auto expected = static_cast<std::uint8_t>((generation * 31 + id) & 0xff);
    for (std::uint32_t i = 8; i < filled_bytes; ++i) {
        if (p[i] != expected)
            return "torn at byte " + std::to_string(i) + " of generation " + std::to_string(generation);
    }
    return {};
}

// Generations the writer rolls back: no reader may ever see one.
bool rolled_back(std::uint32_t generation) { return generation % 4 == 3; }

class PageCacheThreads : public page_cache_test::StorageWithCacheTest {};

TEST_F(PageCacheThreads, ReadersSeeWholeCommittedVersionsWhileAWriterCommitsAndCheckpoints)
{
    open(4);
    std::vector<std::uint32_t> ids(page_count);
    {
        kvd::server_trx_t trx(*cache_);
        for (std::uint32_t& id : ids) {
            kvd::page_copy_t* page = cache_->new_page(&trx, id);
            ASSERT_NE(page, nullptr);
            fill(*page, id, 0);
            cache_->unpin_page(page, &trx, false);
        }
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }

    constexpr std::uint32_t last_generation = 40;
    // Stands in for the schema's lock, which requests, commits, rollbacks and checkpoints run
    // under; the readers pin and read without it.
    std::recursive_mutex schema_lock;
    std::atomic<bool> writing{true};
    std::vector<std::string> faults;
    std::mutex faults_lock;
    const auto fault = [&](const std::string& what) {
        const std::lock_guard<std::mutex> guard(faults_lock);
        if (faults.size() < 20)
            faults.push_back(what);
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (std::uint32_t generation = 1; generation <= last_generation; ++generation) {
            kvd::server_trx_t trx(*cache_);
            // The changes are made inside a request, under the schema's lock, as the commit is:
            // a checkpoint writes back the owner's versions too, so it must not meet one half
            // filled.
            const std::lock_guard<std::recursive_mutex> guard(schema_lock);
            for (const std::uint32_t id : ids) {
                kvd::page_copy_t* pinned = cache_->pin_page(&trx, id);
                kvd::page_copy_t* writable = pinned ? cache_->modify_page(id, &trx) : nullptr;
                if (writable == nullptr) {
                    fault("writer could not change page " + std::to_string(id));
                } else {
                    fill(*writable, id, generation);
                    cache_->unpin_page(writable, &trx, false);
                }
            }
            const bool ended = rolled_back(generation) ? kvd::server_trx_t::rollback(&trx)
                                                       : kvd::server_trx_t::commit(&trx);
            if (!ended)
                fault("generation " + std::to_string(generation) + " did not end");
        }
        writing = false;
    });
    threads.emplace_back([&] {
        while (writing) {
            const std::lock_guard<std::recursive_mutex> guard(schema_lock);
            if (!store_->checkpoint())
                fault("checkpoint failed");
        }
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::uint32_t> seen(page_count, 0);
            kvd::server_trx_t own(*cache_);
            for (std::uint32_t round = 0; writing || round < 3; ++round) {
                kvd::server_trx_t* trx = (round + static_cast<std::uint32_t>(r)) % 2 == 0 ? nullptr : &own;
                for (std::uint32_t i = 0; i < page_count; ++i) {
                    kvd::page_copy_t* page = cache_->pin_page(trx, ids[i]);
                    std::uint32_t generation = 0;
                    const std::string wrong = generation_of(page, ids[i], generation);
                    if (!wrong.empty())
                        fault("reader " + std::to_string(r) + ": " + wrong);
                    else if (rolled_back(generation))
                        fault("reader " + std::to_string(r) + " saw rolled-back generation " + std::to_string(generation));
                    else if (generation < seen[i])
                        fault("reader " + std::to_string(r) + " went back from generation " + std::to_string(seen[i]) +
                              " to " + std::to_string(generation));
                    seen[i] = std::max(seen[i], generation);
                    if (page != nullptr)
                        cache_->unpin_page(page, trx, round % 3 == 0);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& f : faults)
        ADD_FAILURE() << f;

    // What stays, in the cache and on disk: the last committed generation of every page.
    const std::uint32_t last_committed = rolled_back(last_generation) ? last_generation - 1 : last_generation;
    ASSERT_TRUE(store_->checkpoint());
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before reopening" : "after reopening");
        for (const std::uint32_t id : ids) {
            kvd::page_copy_t* page = cache_->pin_page(nullptr, id);
            std::uint32_t generation = 0;
            EXPECT_EQ(generation_of(page, id, generation), "");
            EXPECT_EQ(generation, last_committed);
            if (page != nullptr)
                cache_->unpin_page(page, nullptr, true);
        }
        open(4);
    }
}

}  // namespace
