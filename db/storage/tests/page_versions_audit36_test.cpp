// Several transactions over one storage at once, checked step by step against a simple model:
// raw pages and node pages made, changed, freed, read and held pinned, transactions committed and
// rolled back in any order, changes made without a transaction, checkpoints and reopenings, and
// (in one run) writes failing past a file-size limit at random points. After every reopening each
// committed page reads back as the model has it, and no page in use, no alternate page and no
// catalogue chain page is called free or counted twice.
#include "db/storage/page_cache.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using storage_test::raised_text;

// Gives a storage up through release() instead of delete, so that a storage_ptr can own it.
struct storage_closer_t {
    void operator()(kvd::storage* s) const { s->release(); }
};
using storage_ptr = std::unique_ptr<kvd::storage, storage_closer_t>;

// What one open transaction should have done so far, kept beside the real one. A page number is in
// at most one of created, changed and deleted, and with at most one transaction.
struct model_trx_t {
    std::unique_ptr<kvd::server_trx_t> trx;
    std::map<std::uint32_t, std::string> created;
    std::map<std::uint32_t, std::string> changed;
    std::set<std::uint32_t> deleted;
    // Pins on committed pages, each with the text the page had when pinned; the copy must go on
    // showing that text even after another transaction commits a newer one.
    std::vector<std::pair<kvd::page_copy_t*, std::string>> held;
};

// Runs random steps against the real storage and the model together. What a reader without a
// transaction must see is in committed_, and each model_trx_t holds what its transaction adds to
// that.
class PageVersionsModel : public storage_test::TempFolderTest {
protected:
    // Builds the cache over the storage and the tree over the cache. The model is left alone, so a
    // call after close_all shows what the file itself kept.
    void open_all()
    {
        const std::string p = path("model.db");
        wide_.assign(p.begin(), p.end());
        params_ = kvd::database_open_params_t();
        params_.path = wide_.c_str();
        params_.initial_page_count = 5;
        params_.page_cache_size = cache_size_;
        params_.page_size = page_size_;
        store_.reset(new kvd::storage(nullptr, params_));
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, cache_size_);
        tree_ = std::make_unique<kvd_test::stand_in_tree_t>(cache_.get());
    }
    void close_all()
    {
        cache_.reset();
        tree_.reset();
        store_.reset();
    }
    void TearDown() override
    {
        // Transactions go first: destroying an open one rolls it back through the cache, which
        // must still exist. This matters when a failed assertion ended the run with some open.
        trxs_.clear();
        close_all();
        TempFolderTest::TearDown();
    }

    // Gives a page as the transaction sees it, or as committed for a null transaction, as a text
    // to compare with the model. A node holding the one value 12 gives "N12", a raw page its
    // stored text, and a failure a bracketed text that no model entry equals.
    std::string read(kvd::server_trx_t* trx, std::uint32_t id)
    {
        if (nodes_.count(id)) {
            kvd::btree_node_t* node = cache_->pin_node(tree_.get(), trx, id);
            if (!node)
                return "(null node)";
            const std::vector<std::uint32_t> values = kvd_test::values_of(node);
            cache_->unpin_node(node, trx, release_nodes_);
            return values.size() == 1 ? "N" + std::to_string(values[0]) : "(bad node)";
        }
        kvd::page_copy_t* page = cache_->pin_page(trx, id);
        if (!page)
            return "(null)";
        // The length word is capped at 48, the payload of a 64-byte page, so that a wrong length
        // cannot lead the read past the page.
        std::string text(reinterpret_cast<const char*>(page->payload()), std::min<std::uint32_t>(page->word(1), 48));
        cache_->unpin_page(page, trx, false);
        return text;
    }
    // Writes the layout read() expects: the text's length in word 1, the text at the start of the
    // payload and zeros elsewhere. The text must fit the payload; the longest a run makes is like
    // "s2499".
    static void fill(kvd::page_copy_t& page, const std::string& text)
    {
        std::memset(page.image(), 0, page.size());
        page.set_word(1, static_cast<std::uint32_t>(text.size()));
        std::memcpy(page.payload(), text.data(), text.size());
    }

    void check_held(model_trx_t& m, int step)
    {
        for (auto& [copy, want] : m.held) {
            const std::string text(reinterpret_cast<const char*>(copy->payload()),
                                   std::min<std::uint32_t>(copy->word(1), 48));
            ASSERT_EQ(text, want) << "held, step " << step;
        }
    }
    // Index in trxs_ of the transaction that made, changed or freed the page, or -1 if none did.
    // It holds only until a transaction ends, as the erase shifts those behind it.
    int owner_of(std::uint32_t id) const
    {
        for (std::size_t t = 0; t < trxs_.size(); ++t) {
            const model_trx_t& m = trxs_[t];
            if (m.created.count(id) || m.changed.count(id) || m.deleted.count(id))
                return static_cast<int>(t);
        }
        return -1;
    }

    // Must be called with no transaction open: a page that an open one has made is not in
    // committed_ and, not being free either, would count as lost.
    void check_all(const char* when, int step)
    {
        // Every committed page reads back; none is free; alternates are in use and distinct.
        std::set<std::uint32_t> used;
        for (const auto& [id, text] : committed_) {
            ASSERT_EQ(read(nullptr, id), text) << when << " step " << step << " page " << id;
            ASSERT_FALSE(store_->free_map().test(id)) << when << " step " << step << " page " << id;
            ASSERT_TRUE(used.insert(id).second);
        }
        // A remapped page takes up two numbers. With page 4 remapped to 9, the loop above has put
        // 4 into used and this one adds 9, so the insert fails if 9 is also a committed page or
        // another page's alternate.
        for (const auto& [page, alternate] : store_->remap_table()) {
            ASSERT_TRUE(committed_.count(page)) << when << " step " << step << " remapped " << page;
            ASSERT_FALSE(store_->free_map().test(alternate)) << when << " step " << step << " alt " << alternate;
            ASSERT_TRUE(used.insert(alternate).second) << when << " step " << step << " alt " << alternate;
        }
        // Collects the numbers of the pages the chains run through; what is read into sink is not
        // looked at.
        std::vector<std::uint32_t> chains;
        kvd::memses_t sink;
        store_->read_chain(store_->registry_head(), sink, &chains);
        for (const char16_t* name : {u"remap", u"freelist"})
            if (const kvd::section_t* section = store_->find_section(name))
                store_->read_chain(section->root, sink, &chains);
        for (std::uint32_t n : chains) {
            ASSERT_FALSE(store_->free_map().test(n)) << when << " step " << step << " chain page " << n;
            ASSERT_TRUE(used.insert(n).second) << when << " step " << step << " chain page " << n;
        }
        int lost = 0;
        for (std::uint32_t n = 1; n < store_->page_limit(); ++n)
            if (!used.count(n) && !store_->free_map().test(n))
                ++lost;
        // Failed writes may leave a few pages neither free nor in use (never handed out twice);
        // without them every page is one or the other.
        if (!faults_) {
            ASSERT_EQ(lost, 0) << when << " step " << step;
        }
    }

    // Runs `steps` random steps from the seed; with `faults`, about one step in eight runs with
    // writes failing from a random page of the file's second half on.
    void run(unsigned seed, int steps, bool faults)
    {
        rng_.seed(seed);
        faults_ = faults;
        open_all();
        for (int step = 0; step < steps; ++step) {
            const int op = pick(100);
            release_nodes_ = pick(2) == 0;
            // Errors are raised as const char*. Without faults, one that gets out of a step fails
            // the test; with them it is counted and the run goes on.
            try {
                one_step(step, op);
            } catch (const char* e) {
                if (!faults_) {
                    ADD_FAILURE() << "step " << step << " op " << op << ": " << e;
                    return;
                }
                ++fault_count_;
            }
            // A failed ASSERT only leaves the function it stands in, so the loop must look for it
            // here, or later steps would run against a model that no longer agrees.
            if (HasFatalFailure())
                return;
        }
        finish();
    }
    // Gives 0 to n - 1, so n must be above 0. The plain remainder of the generator's output makes
    // the picks for a seed the same with any standard library.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // The value of op, 0 to 99, selects the step by range, but a range whose condition fails falls
    // through to the later ones. With no transaction open, op 30 ends up as a checkpoint; with one
    // open, op 90 does nothing.
    void one_step(int step, int op)
    {
        // Lives no longer than the step, so the limit goes however the step ends, by an error too.
        std::optional<storage_test::file_size_limit_t> limit;
        if (faults_ && pick(8) == 0) {
            const auto size = std::filesystem::file_size(path("model.db"));
            const auto pages = size / static_cast<unsigned>(page_size_);
            // Lies between the middle of the file and one page past its end. For 100 pages it is
            // 50 to 101, a limit of 3200 to 6464 bytes; from 100 on, the existing pages can still
            // be written and only growth is stopped.
            const auto at = pages / 2 + static_cast<unsigned>(pick(static_cast<int>(pages / 2 + 2)));
            limit.emplace(static_cast<rlim_t>(at * static_cast<unsigned>(page_size_)));
        }
        const std::string text = "s" + std::to_string(step);
        std::vector<std::uint32_t> ids;
        for (const auto& [id, t] : committed_)
            ids.push_back(id);
        if (op < 8) {
            // Up to three transactions at once.
            if (trxs_.size() < 3) {
                model_trx_t m;
                m.trx = std::make_unique<kvd::server_trx_t>(*cache_);
                trxs_.push_back(std::move(m));
            }
        } else if (op < 28 && !trxs_.empty()) {
            // A new node page (written whole) or a new raw page.
            model_trx_t& m = trxs_[static_cast<std::size_t>(pick(static_cast<int>(trxs_.size())))];
            std::uint32_t id = 0;
            if (pick(2) == 0) {
                std::uint32_t bytes[2] = {1, static_cast<std::uint32_t>(step)};
                try {
                    id = cache_->add_node_page(m.trx.get(), reinterpret_cast<const std::uint8_t*>(bytes), 8);
                } catch (const char* e) {
                    ASSERT_TRUE(faults_) << e;
                    return;
                }
                m.created[id] = "N" + std::to_string(step);
                nodes_.insert(id);
                return;
            }
            try {
                kvd::page_copy_t* page = cache_->new_page(m.trx.get(), id);
                // The number may have belonged to a node page since freed or rolled back. It stays
                // in nodes_ until here, and read() would otherwise take the new raw page for a
                // node.
                nodes_.erase(id);
                fill(*page, text);
                // Recorded before the unpin, so the model keeps the page even if the unpin raises
                // an error.
                m.created[id] = text;
                cache_->unpin_page(page, m.trx.get(), false);
            } catch (const char* e) {
                ASSERT_TRUE(faults_) << e;
            }
        } else if (op < 48 && !trxs_.empty() && !ids.empty()) {
            // A change of a committed raw page: null while another transaction owns it.
            const int t = pick(static_cast<int>(trxs_.size()));
            model_trx_t& m = trxs_[static_cast<std::size_t>(t)];
            const std::uint32_t id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
            const int owner = owner_of(id);
            if (m.deleted.count(id) || nodes_.count(id))
                return;
            // This pin passes to the copy modify_page returns: on success only w is unpinned,
            // while after a null or an error page itself is.
            kvd::page_copy_t* page = cache_->pin_page(m.trx.get(), id);
            ASSERT_NE(page, nullptr) << step;
            kvd::page_copy_t* w = nullptr;
            // Another transaction's hold on the page shows in two ways: if it freed the page,
            // modify_page raises an error; if it changed the page, the result is null.
            if (owner >= 0 && owner != t && trxs_[static_cast<std::size_t>(owner)].deleted.count(id)) {
                ASSERT_EQ(raised_text([&] { cache_->modify_page(id, m.trx.get()); }), "attempt to modrel deleted page");
                cache_->unpin_page(page, m.trx.get(), false);
                return;
            }
            try {
                w = cache_->modify_page(id, m.trx.get());
            } catch (const char* e) {
                ASSERT_TRUE(faults_) << e << " step " << step;
                cache_->unpin_page(page, m.trx.get(), false);
                return;
            }
            if (owner >= 0 && owner != t) {
                ASSERT_EQ(w, nullptr) << step;
                cache_->unpin_page(page, m.trx.get(), false);
                return;
            }
            ASSERT_NE(w, nullptr) << step;
            fill(*w, text);
            m.changed[id] = text;
            cache_->unpin_page(w, m.trx.get(), pick(2) == 0);
        } else if (op < 58 && !trxs_.empty()) {
            // Freeing a committed page or one the transaction made.
            const int t = pick(static_cast<int>(trxs_.size()));
            model_trx_t& m = trxs_[static_cast<std::size_t>(t)];
            std::vector<std::uint32_t> choices = ids;
            for (const auto& [id, x] : m.created)
                choices.push_back(id);
            if (choices.empty())
                return;
            std::uint32_t id = choices[static_cast<std::size_t>(pick(static_cast<int>(choices.size())))];
            const int owner = owner_of(id);
            if (m.deleted.count(id))
                return;
            const std::uint32_t kept = id;
            if (owner >= 0 && owner != t) {
                ASSERT_EQ(raised_text([&] { cache_->free_page(id, m.trx.get()); }),
                          "attempt to free a page another transaction changes");
                return;
            }
            // The caller holds a pin, as a tree does.
            kvd::page_copy_t* page = nullptr;
            kvd::btree_node_t* node = nullptr;
            if (nodes_.count(id)) {
                node = cache_->pin_node(tree_.get(), m.trx.get(), id);
                ASSERT_NE(node, nullptr);
            } else {
                page = cache_->pin_page(m.trx.get(), id);
                ASSERT_NE(page, nullptr);
            }
            try {
                // When free_page succeeds it has used up the caller's pin, so only the failure
                // path unpins.
                cache_->free_page(id, m.trx.get());
            } catch (const char* e) {
                ASSERT_TRUE(faults_) << e;
                if (page)
                    cache_->unpin_page(page, m.trx.get(), false);
                else
                    cache_->unpin_node(node, m.trx.get(), false);
                return;
            }
            // A page made and freed by the same transaction was never committed and just vanishes
            // from the model. A committed one loses its pending change and waits in deleted, since
            // others still read it until the commit.
            if (m.created.erase(kept) == 0) {
                m.changed.erase(kept);
                m.deleted.insert(kept);
            }
        } else if (op < 64 && !trxs_.empty() && !ids.empty()) {
            // A reader's pin on a committed page, held across the steps that follow.
            const int t = pick(static_cast<int>(trxs_.size()));
            model_trx_t& m = trxs_[static_cast<std::size_t>(t)];
            const std::uint32_t id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
            if (owner_of(id) >= 0 || nodes_.count(id))
                return;
            kvd::page_copy_t* page = cache_->pin_page(m.trx.get(), id);
            ASSERT_NE(page, nullptr);
            m.held.emplace_back(page, committed_[id]);
        } else if (op < 70 && !trxs_.empty()) {
            // Every page as the transaction sees it.
            const int t = pick(static_cast<int>(trxs_.size()));
            model_trx_t& m = trxs_[static_cast<std::size_t>(t)];
            check_held(m, step);
            for (const auto& [id, c] : committed_) {
                if (m.deleted.count(id))
                    continue;
                const auto it = m.changed.find(id);
                // Only the transaction's own changes may show; a page that another open
                // transaction has changed or freed still reads as committed.
                const std::string want = it != m.changed.end() ? it->second : c;
                ASSERT_EQ(read(m.trx.get(), id), want) << "step " << step << " page " << id;
            }
            for (const auto& [id, c] : m.created)
                ASSERT_EQ(read(m.trx.get(), id), c) << "step " << step << " page " << id;
        } else if (op < 80 && !trxs_.empty()) {
            // Commit (a failed one is rolled back) or rollback; held pins go after it.
            const std::size_t t = static_cast<std::size_t>(pick(static_cast<int>(trxs_.size())));
            model_trx_t& m = trxs_[t];
            bool done = false;
            // About two in three try to commit. A chosen rollback and a failed commit both leave
            // done false, and then committed_ stays as it was.
            if (pick(3) != 0) {
                try {
                    ASSERT_TRUE(kvd::server_trx_t::commit(m.trx.get()));
                    done = true;
                } catch (const char* e) {
                    ASSERT_TRUE(faults_) << e;
                }
            }
            if (done) {
                for (const auto& [id, c] : m.created)
                    committed_[id] = c;
                for (const auto& [id, c] : m.changed)
                    committed_[id] = c;
                for (std::uint32_t id : m.deleted)
                    committed_.erase(id);
            } else {
                ASSERT_TRUE(kvd::server_trx_t::rollback(m.trx.get()));
            }
            check_held(m, step);
            // The pins are given back under the transaction that took them, so this must come
            // before the erase below destroys it.
            for (auto& [copy, want] : m.held)
                cache_->unpin_page(copy, m.trx.get(), pick(2) == 0);
            m.held.clear();
            trxs_.erase(trxs_.begin() + static_cast<std::ptrdiff_t>(t));
        } else if (op < 86) {
            try {
                store_->checkpoint();
            } catch (const char* e) {
                ASSERT_TRUE(faults_) << e;
            }
        } else if (op < 92 && trxs_.empty() && !ids.empty()) {
            // A change without a transaction, in place.
            const std::uint32_t id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
            if (nodes_.count(id))
                return;
            kvd::page_copy_t* page = cache_->pin_page(nullptr, id);
            ASSERT_NE(page, nullptr);
            // With no transaction open there is no held pin whose text must last, so the pinned
            // copy itself is changed and the change counts as committed at once.
            kvd::page_copy_t* w = cache_->modify_page(id, nullptr);
            ASSERT_EQ(w, page);
            fill(*w, text);
            committed_[id] = text;
            cache_->unpin_page(w, nullptr, pick(2) == 0);
        } else if (op < 96 && trxs_.empty()) {
            // Lifted first because the checks and the checkpoint must succeed even in the run with
            // faults; an error from this checkpoint is a failure there too.
            limit.reset();
            check_all("before reopen", step);
            try {
                store_->checkpoint();
            } catch (const char* e) {
                ADD_FAILURE() << e;
            }
            close_all();
            open_all();
            check_all("after reopen", step);
        } else if (trxs_.empty()) {
            limit.reset();
            check_all("quiet", step);
        }
    }
    void finish()
    {
        // Destroying the transactions still open rolls them back, which gives check_all the state
        // it needs.
        trxs_.clear();
        check_all("end", -1);
        store_->checkpoint();
        close_all();
        open_all();
        check_all("end reopen", -1);
        if (faults_) {
            // Makes sure the run really met failures. Errors that one_step catches itself are not
            // in this count.
            EXPECT_GT(fault_count_, 0);
        }
    }

    // Holds the characters params_.path points to, so it has to outlive open_all.
    std::u16string wide_;
    kvd::database_open_params_t params_;
    storage_ptr store_;
    std::unique_ptr<kvd::page_cache_t> cache_;
    std::vector<model_trx_t> trxs_;
    std::map<std::uint32_t, std::string> committed_;
    std::mt19937 rng_;
    bool faults_ = false;
    int fault_count_ = 0;
    bool release_nodes_ = false;
    // Numbers whose page is, or last was, a node page; they decide between the node calls and the
    // raw page calls.
    std::set<std::uint32_t> nodes_;
    std::unique_ptr<kvd_test::stand_in_tree_t> tree_;
    // Pages of 48 payload bytes keep the catalogue chains several pages long; a small cache has
    // versions evicted, written back and read again.
    static constexpr std::int32_t page_size_ = 64;
    static constexpr std::int32_t cache_size_ = 6;
};

TEST_F(PageVersionsModel, TransactionsCheckpointsAndReopeningsAgreeWithTheModel)
{
    run(7, 2500, false);
}

TEST_F(PageVersionsModel, WritesFailingAtRandomPointsLoseNothingCommitted)
{
    run(8, 2500, true);
}

}  // namespace
