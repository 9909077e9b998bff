#include "db/compress/blob_compressors.h"

#include "db/compress/blob_chain.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;

// Geometry of the blob pages for 8192-byte pages, worked out by hand: a data area of
// 8192 - 16 (header) - 16 (unused tail) = 8160 bytes, values inline up to ((8192 - 16) >> 3) * 3.
TEST(BlobChain, GeometryOfEightKilobytePages) {
    EXPECT_EQ(kvd::blob_chain_data_bytes(8192), 8160u);
    EXPECT_EQ(kvd::blob_inline_limit(8192), 3066u);
    EXPECT_FALSE(kvd::blob_goes_to_pages(3066, 8192));
    EXPECT_TRUE(kvd::blob_goes_to_pages(3067, 8192));
    EXPECT_EQ(kvd::blob_chain_page_count(0, 8160, 8160), 1u);
    EXPECT_EQ(kvd::blob_chain_page_count(5000, 5000, 8160), 2u);
}

struct storage_case_t {
    const char* name;
    std::int32_t kind;  // 0 paged file, 2 hash file
    std::int32_t page_size;
    bool keyed;
};

// Names the case in test output; without it the framework prints the struct's raw bytes,
// padding included, which a checker for uninitialised memory reports in every run.
void PrintTo(const storage_case_t& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> pattern(std::uint32_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// A storage, its page cache, and a node of blob rows whose column the compressor codes.
class BlobStorage : public storage_test::TempFolderTest, public testing::WithParamInterface<storage_case_t> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        kvd::register_blob_compressors();
        kvd::install_compressor_factory();
        path_ = path("blobs.strg");
        wide_.assign(path_.begin(), path_.end());
        open();
    }
    void TearDown() override {
        clear_rows();
        close();
        TempFolderTest::TearDown();
    }

    void open() {
        store_ = open_store(wide_);
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 64);
    }
    // A storage of the case's kind at `wide`; the caller releases it.
    static kvd::storage* open_store(const std::u16string& wide) {
        static const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.page_size = GetParam().page_size;
        params.new_file_kind = GetParam().kind;
        params.page_key = GetParam().keyed ? key : nullptr;
        params.page_key_length = GetParam().keyed ? 16 : 0;
        params.page_cache_size = 64;
        return new kvd::storage(nullptr, params);
    }
    void close() {
        cache_.reset();
        if (store_ != nullptr) store_->release();
        store_ = nullptr;
    }

    std::uint32_t c() const { return kvd::blob_chain_data_bytes(static_cast<std::uint32_t>(GetParam().page_size)); }
    std::uint32_t limit() const { return kvd::blob_inline_limit(static_cast<std::uint32_t>(GetParam().page_size)); }

    // Rows of one blob column: a value per entry, none for an empty optional.
    void make_rows(std::size_t n) {
        clear_rows();
        for (std::size_t i = 0; i < n; ++i) rows_.push_back(std::make_unique<kvd::row_t>(layout_, nullptr));
        pointers_.clear();
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(n);
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.cache = cache_.get();
        view_.arena = &arena_;
    }
    void clear_rows() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
        rows_.clear();
    }
    void set_value(std::size_t row, const std::vector<std::uint8_t>* bytes) {
        if (bytes == nullptr) {
            layout_.set_present(*rows_[row], 0, false);
            return;
        }
        layout_.set_present(*rows_[row], 0, true);
        kvd::blob_handle_t h{};
        h.assign(bytes->data(), static_cast<std::uint32_t>(bytes->size()), nullptr, true);  // owned heap copy
        kvd::blob_handle_t* slot = nullptr;
        ASSERT_TRUE(layout_.get_blob(*rows_[row], 0, &slot));
        slot->free_data();
        *slot = h;
    }
    kvd::blob_handle_t* slot(std::size_t row) {
        kvd::blob_handle_t* s = nullptr;
        return layout_.get_blob(*rows_[row], 0, &s) ? s : nullptr;
    }
    std::unique_ptr<kvd::stdBlobCompressor> compressor() {
        auto c = std::make_unique<kvd::stdBlobCompressor>();
        c->set_column(0);
        c->set_section(&view_);
        return c;
    }
    // Appends the given values to a fresh node in a transaction; returns the node image.
    std::vector<std::uint8_t> append_all(kvd::server_trx_t* trx, const std::vector<const std::vector<std::uint8_t>*>& values) {
        make_rows(values.size());
        view_.trx = trx;
        auto comp = compressor();
        for (std::size_t i = 0; i < values.size(); ++i) {
            set_value(i, values[i]);
            comp->append(static_cast<std::uint32_t>(i));
        }
        return encode(*comp);
    }
    std::vector<std::uint8_t> encode(kvd::stdBlobCompressor& comp) {
        std::vector<std::uint8_t> image(1 << 16);
        kvd::bit_writer_t writer(image.data(), image.size());
        const std::int32_t estimate = comp.final_size_bits();
        kvd::write_stored(comp, writer);
        EXPECT_LE(writer.bit_position(), static_cast<std::uint64_t>(estimate));
        image.resize(writer.finish());
        return image;
    }
    // A fresh node of n rows decoded from an image.
    void decode(const std::vector<std::uint8_t>& image, std::size_t n, kvd::server_trx_t* trx) {
        make_rows(n);
        view_.trx = trx;
        auto comp = compressor();
        kvd::bit_reader_t reader(image.data(), image.size());
        kvd::read_stored(*comp, reader);
    }
    bool is_free(std::uint32_t page) const { return store_->free_map().test(page); }
    // The state of a piecewise read of a stored value, at its start.
    static kvd::blob_read_state_t read_state(const kvd::page_ref_t& ref, std::uint32_t size) {
        kvd::blob_handle_t value{};
        value.stored = 1;
        value.size = size;
        value.pages = ref;
        kvd::blob_read_state_t state;
        state.start(value);
        return state;
    }
    // A stored value read with read_blob_part in pieces of 1000 bytes; false when a piece fails.
    static bool read_in_parts(kvd::blob_pages_t pages, const kvd::page_ref_t& ref, std::uint32_t size,
                              std::uint8_t* out) {
        kvd::blob_read_state_t state = read_state(ref, size);
        for (std::uint32_t done = 0; done < size;) {
            std::uint32_t n = 1000;
            if (!kvd::read_blob_part(pages, state, out + done, n) || n == 0) return false;
            done += n;
        }
        return true;
    }
    // Stores one value in a committed transaction; returns its reference.
    kvd::page_ref_t store_one(const std::vector<std::uint8_t>& value) {
        kvd::server_trx_t trx(*cache_);
        append_all(&trx, {&value});
        const kvd::page_ref_t ref = slot(0)->pages;
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        return ref;
    }
    std::vector<std::uint8_t> read_chain(const kvd::blob_handle_t& h, kvd::server_trx_t* trx) {
        std::vector<std::uint8_t> out(h.size);
        EXPECT_TRUE((kvd::blob_pages_t{*cache_, trx}.read(h.pages, h.size, out.data())));
        return out;
    }

    std::string path_;
    std::u16string wide_;
    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
    std::int32_t type_ = kvd::column_blob;
    kvd::row_layout_t layout_{1, &type_};
    std::vector<std::unique_ptr<kvd::row_t>> rows_;
    std::vector<kvd::row_t*> pointers_;
    kvd::node_view_t view_;
    kvd::arena_t arena_;
};

TEST_P(BlobStorage, ValuesUpToTheLimitStayInlineLargerOnesGoToPages) {
    const auto at = pattern(limit(), 1);
    const auto above = pattern(limit() + 1, 2);
    kvd::server_trx_t trx(*cache_);
    const auto image = append_all(&trx, {&at, nullptr, &above});
    EXPECT_FALSE(slot(0)->stored);
    EXPECT_TRUE(slot(2)->stored);
    EXPECT_EQ(slot(2)->pages.start_offset, 0u);
    EXPECT_EQ(slot(2)->pages.end_offset, limit() + 1);
    EXPECT_EQ(slot(2)->pages.first_page, slot(2)->pages.last_page);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));

    decode(image, 3, nullptr);
    ASSERT_NE(slot(0), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(slot(0)->data, slot(0)->data + slot(0)->size), at);
    EXPECT_EQ(slot(1), nullptr);
    ASSERT_NE(slot(2), nullptr);
    EXPECT_TRUE(slot(2)->stored);
    EXPECT_EQ(read_chain(*slot(2), nullptr), above);
}

TEST_P(BlobStorage, AValueOfOneDataAreaFillsOnePage) {
    const auto full = pattern(c(), 3);
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&full});
    const kvd::page_ref_t ref = slot(0)->pages;
    EXPECT_EQ(ref.first_page, ref.last_page);
    EXPECT_EQ(ref.start_offset, 0u);
    EXPECT_EQ(ref.end_offset, 0u);
    kvd::page_copy_t* page = cache_->pin_page(&trx, ref.first_page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->word(1), c());
    EXPECT_EQ(page->word(2), 0u);
    cache_->unpin_page(page, &trx, false);
    EXPECT_EQ(read_chain(*slot(0), &trx), full);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

// Two values of C/2 + 920 bytes: the first ends at C/2 + 920 in page A, the second fills A's
// remaining C/2 - 920 bytes and ends in page B at 2 * 920 = 1840 (5000 and 1840 for 8192-byte pages).
TEST_P(BlobStorage, ConsecutiveValuesShareAPageAndSurviveReopening) {
    const std::uint32_t size = c() / 2 + 920;
    const auto one = pattern(size, 4);
    const auto two = pattern(size, 5);
    std::vector<std::uint8_t> image;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    {
        kvd::server_trx_t trx(*cache_);
        image = append_all(&trx, {&one, &two});
        a = slot(0)->pages.first_page;
        EXPECT_EQ(slot(0)->pages.last_page, a);
        EXPECT_EQ(slot(0)->pages.end_offset, size);
        EXPECT_EQ(slot(1)->pages.first_page, a);
        EXPECT_EQ(slot(1)->pages.start_offset, size);
        b = slot(1)->pages.last_page;
        EXPECT_NE(b, a);
        EXPECT_EQ(slot(1)->pages.end_offset, 1840u);
        kvd::blob_pages_t pages{*cache_, &trx};
        EXPECT_EQ(pages.pages_of(slot(0)->pages, size), std::vector<std::uint32_t>{a});
        EXPECT_EQ(pages.pages_of(slot(1)->pages, size), (std::vector<std::uint32_t>{a, b}));

        // The second value's first page costs one bit: dropping the sharing (a fresh chain for it)
        // makes the column longer by the first page's entry.
        kvd::page_ref_t shared = slot(1)->pages;
        auto comp = compressor();
        const std::int32_t with_sharing = comp->fullReCalc();
        slot(1)->pages.first_page = b + 1;
        const std::int32_t without = comp->fullReCalc();
        EXPECT_GT(without, with_sharing);
        slot(1)->pages = shared;
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    ASSERT_TRUE(store_->checkpoint());
    clear_rows();
    close();
    open();

    kvd::server_trx_t trx(*cache_);
    decode(image, 2, &trx);
    ASSERT_TRUE(slot(0)->stored && slot(1)->stored);
    EXPECT_EQ(slot(1)->pages.first_page, a);
    EXPECT_EQ(slot(1)->pages.last_page, b);
    EXPECT_EQ(read_chain(*slot(0), &trx), one);
    EXPECT_EQ(read_chain(*slot(1), &trx), two);

    // Through the engine's slot reader, with and without a transaction.
    for (kvd::server_trx_t* t : {&trx, static_cast<kvd::server_trx_t*>(nullptr)}) {
        std::uint8_t* out = nullptr;
        std::uint32_t length = 0;
        ASSERT_TRUE(slot(1)->read_all(store_, t, &out, &length, &arena_));
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + length), two);
    }

    // In pieces of 100 bytes, through the chain's own piecewise read and the engine's blob stream.
    kvd::blob_read_state_t state;
    state.start(*slot(1));
    std::vector<std::uint8_t> pieces;
    for (;;) {
        std::uint8_t buffer[100];
        std::uint32_t n = 100;
        ASSERT_TRUE(kvd::read_blob_part(kvd::blob_pages_t{*cache_, &trx}, state, buffer, n));
        if (n == 0) break;
        pieces.insert(pieces.end(), buffer, buffer + n);
    }
    EXPECT_EQ(pieces, two);

    kvd::blobio_t stream(*cache_, &trx);
    stream.set_pages(slot(1)->pages.first_page, slot(1)->pages.last_page, slot(1)->pages.start_offset, size);
    pieces.clear();
    for (;;) {
        std::uint8_t buffer[100];
        std::uint32_t n = 0;
        ASSERT_TRUE(stream.read_part(buffer, 100, n));
        if (n == 0) break;
        pieces.insert(pieces.end(), buffer, buffer + n);
    }
    EXPECT_EQ(pieces, two);
}

// A node whose rows are all absent in the column writes only the presence bits after the index,
// and its size says exactly that many bits.
TEST_P(BlobStorage, AColumnOfAbsentValuesCostsExactlyWhatItWrites) {
    for (const std::size_t rows : {1u, 3u}) {
        SCOPED_TRACE(rows);
        make_rows(rows);
        for (std::size_t r = 0; r < rows; ++r) set_value(r, nullptr);
        auto comp = compressor();
        const std::int32_t size = comp->fullReCalc();
        std::vector<std::uint8_t> image(64);
        kvd::bit_writer_t writer(image.data(), image.size());
        kvd::write_stored(*comp, writer);
        EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(size));
        EXPECT_EQ(comp->final_size_bits(), size);
    }
}

// Storing a value answers whether it starts in the previous paged value's last page, and gives
// the slot's bytes up once they are in pages. After a value filling its page exactly the next
// one starts a page of its own.
TEST_P(BlobStorage, StoringAValueTellsWhetherItContinuesThePreviousPage) {
    const auto half = pattern(c() / 2 + 920, 16);
    const auto full = pattern(c(), 17);
    struct case_t {
        const char* what;
        const std::vector<std::uint8_t>* first;
        bool second_continues;
    };
    const case_t cases[] = {{"after a value ending inside its page", &half, true},
                            {"after a value filling its page", &full, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        kvd::server_trx_t trx(*cache_);
        make_rows(2);
        view_.trx = &trx;
        set_value(0, k.first);
        set_value(1, &half);
        auto comp = compressor();
        EXPECT_FALSE(comp->store_value(*slot(0), 0));
        EXPECT_EQ(slot(0)->data, nullptr);
        EXPECT_EQ(slot(0)->owned, 0);
        EXPECT_EQ(comp->store_value(*slot(1), 1), k.second_continues);
        EXPECT_EQ(slot(1)->pages.first_page == slot(0)->pages.last_page, k.second_continues);
        EXPECT_EQ(read_chain(*slot(1), &trx), half);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
}

TEST_P(BlobStorage, RemovingTheFirstOfTwoValuesKeepsTheSharedPage) {
    const std::uint32_t size = c() / 2 + 920;
    const auto one = pattern(size, 6);
    const auto two = pattern(size, 7);
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&one, &two});
    const std::uint32_t a = slot(0)->pages.first_page;
    const std::uint32_t b = slot(1)->pages.last_page;
    auto comp = compressor();
    comp->remove(0);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_FALSE(is_free(a));
    EXPECT_FALSE(is_free(b));
    EXPECT_EQ(read_chain(*slot(1), nullptr), two);

    // The second value alone owns both pages now: removing it frees them.
    kvd::server_trx_t second(*cache_);
    view_.trx = &second;
    pointers_.erase(pointers_.begin());
    view_.row_count = 1;
    comp->remove(0);
    ASSERT_TRUE(kvd::server_trx_t::commit(&second));
    EXPECT_TRUE(is_free(a));
    EXPECT_TRUE(is_free(b));
}

// A split moves the second of two values sharing page A to another node: the moved value gets a
// copy of A (header and data area, word 1 = C), so the nodes share no page.
TEST_P(BlobStorage, MovedValuesGetTheirOwnCopyOfASharedPage) {
    const std::uint32_t size = c() / 2 + 920;
    const auto one = pattern(size, 13);
    const auto two = pattern(size, 14);
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&one, &two});
    const std::uint32_t a = slot(0)->pages.first_page;
    pointers_.erase(pointers_.begin());  // the node that receives row 1
    view_.row_count = 1;
    auto comp = compressor();
    comp->rows_changed(0, true);
    const kvd::page_ref_t moved = slot(1)->pages;
    EXPECT_NE(moved.first_page, a);
    EXPECT_EQ(moved.start_offset, size);
    kvd::page_copy_t* copy = cache_->pin_page(&trx, moved.first_page);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->word(1), c());
    cache_->unpin_page(copy, &trx, false);
    EXPECT_EQ(read_chain(*slot(1), &trx), two);
    EXPECT_EQ(read_chain(*slot(0), &trx), one);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

TEST_P(BlobStorage, ValuesAppendedAfterAFullPageAndAnInsertKeepTheirNeighboursBytes) {
    const auto full = pattern(c(), 8);
    const auto big = pattern(c() / 2 + 920, 9);
    const auto middle = pattern(limit() + 10, 10);
    kvd::server_trx_t trx(*cache_);
    // Two values ending in one shared page, then one inserted between them.
    append_all(&trx, {&big, nullptr, &big, &full});
    EXPECT_EQ(slot(3)->pages.start_offset, slot(2)->pages.end_offset);
    set_value(1, &middle);
    auto comp = compressor();
    comp->insert(1);
    EXPECT_TRUE(slot(1)->stored);
    EXPECT_EQ(read_chain(*slot(0), &trx), big);
    EXPECT_EQ(read_chain(*slot(1), &trx), middle);
    EXPECT_EQ(read_chain(*slot(2), &trx), big);
    EXPECT_EQ(read_chain(*slot(3), &trx), full);
    const auto image = encode(*comp);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    decode(image, 4, nullptr);
    EXPECT_EQ(read_chain(*slot(1), nullptr), middle);
    EXPECT_EQ(read_chain(*slot(3), nullptr), full);
}

// Page A holds the end of p and the start of r. A value v inserted between them, then w inserted
// between p and v: no value's bytes are overwritten, and removing values (r, then p) keeps every
// page a remaining value still uses.
TEST_P(BlobStorage, ValuesInsertedBetweenTwoSharingAPageKeepTheirNeighboursPages) {
    const std::uint32_t size = c() / 2 + 920;
    const auto p = pattern(size, 21);
    const auto r = pattern(size, 22);
    const auto v = pattern(limit() + 10, 23);
    const auto w = pattern(limit() + 20, 24);
    const std::vector<const std::vector<std::uint8_t>*> values = {&p, &w, &v, &r};
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&p, nullptr, nullptr, &r});
    auto comp = compressor();
    set_value(2, &v);
    comp->insert(2);
    set_value(1, &w);
    comp->insert(1);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(read_chain(*slot(i), &trx), *values[i]) << i;
    const auto expect_pages_kept = [&](std::size_t from) {
        for (std::size_t i = from; i < 3; ++i) {
            EXPECT_FALSE(is_free(slot(i)->pages.first_page)) << i;
            EXPECT_FALSE(is_free(slot(i)->pages.last_page)) << i;
            EXPECT_EQ(read_chain(*slot(i), nullptr), *values[i]) << i;
        }
    };
    comp->remove(3);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    expect_pages_kept(0);

    kvd::server_trx_t second(*cache_);
    view_.trx = &second;
    comp->remove(0);
    ASSERT_TRUE(kvd::server_trx_t::commit(&second));
    expect_pages_kept(1);
}

// The same three values, split after p: the node keeping p shares no page with the moved v and r,
// so removing p there leaves their pages allocated.
TEST_P(BlobStorage, ASplitAfterAValueInsertedBetweenTwoSharingAPageSeparatesTheNodes) {
    const std::uint32_t size = c() / 2 + 920;
    const auto p = pattern(size, 25);
    const auto r = pattern(size, 26);
    const auto v = pattern(limit() + 10, 27);
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&p, nullptr, &r});
    set_value(1, &v);
    compressor()->insert(1);

    std::vector<kvd::row_t*> kept = {pointers_[0]};
    kvd::node_view_t left = view_;
    left.rows = kept.data();
    left.row_count = 1;
    pointers_.erase(pointers_.begin());
    view_.row_count = 2;
    compressor()->rows_changed(0, true);
    auto left_comp = std::make_unique<kvd::stdBlobCompressor>();
    left_comp->set_column(0);
    left_comp->set_section(&left);
    left_comp->remove(0);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(is_free(slot(i)->pages.first_page)) << i;
        EXPECT_FALSE(is_free(slot(i)->pages.last_page)) << i;
        EXPECT_EQ(read_chain(*slot(i), nullptr), i == 1 ? v : r) << i;
    }
}

// A paged file that can grow by one page only: writing a three-page value fails at its second
// page. The failed write leaves no page allocated and no buffer pinned, and the value, still in
// memory, is written whole once the file may grow again.
TEST_P(BlobStorage, AWriteThatFailsHalfwayGivesItsPagesBack) {
    if (GetParam().kind != 0) GTEST_SKIP() << "only a paged file grows page by page";
    const auto big = pattern(2 * c() + 100, 28);
    make_rows(1);
    view_.trx = nullptr;
    set_value(0, &big);
    auto comp = compressor();
    std::vector<bool> used_before;
    for (std::uint32_t i = 0; i < store_->free_map().size(); ++i) used_before.push_back(!is_free(i));

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path_) + GetParam().page_size);
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string raised = raised_text([&] { comp->append(0); });
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(raised, "storage::Can't append page");
    EXPECT_FALSE(slot(0)->stored);
    for (std::uint32_t i = 1; i < store_->free_map().size(); ++i)
        EXPECT_EQ(!is_free(i), i < used_before.size() && used_before[i]) << "page " << i;
    for (std::int32_t i = 0; i < cache_->size(); ++i) EXPECT_EQ(cache_->buffer(i)->pins, 0) << "buffer " << i;

    comp->append(0);
    ASSERT_TRUE(slot(0)->stored);
    EXPECT_EQ(read_chain(*slot(0), nullptr), big);
}

// A value written after one whose last page its transaction has freed cannot go on in that
// page; the write fails and leaves no buffer pinned, so the cache can still give every one out.
TEST_P(BlobStorage, AWriteAfterAValueWhoseLastPageWasFreedLeavesNothingPinned) {
    const kvd::page_ref_t ref = store_one(pattern(c() + 100, 29));
    ASSERT_NE(ref.end_offset, 0u);
    kvd::server_trx_t trx(*cache_);
    std::uint32_t last = ref.last_page;
    cache_->free_page(last, &trx);
    const auto next = pattern(10, 30);
    EXPECT_EQ(raised_text([&] { kvd::blob_pages_t{*cache_, &trx}.write(next.data(), 10, &ref); }),
              "attempt to modrel deleted page");
    for (std::int32_t i = 0; i < cache_->size(); ++i) EXPECT_EQ(cache_->buffer(i)->pins, 0) << "buffer " << i;
    kvd::server_trx_t::rollback(&trx);
}

TEST_P(BlobStorage, DamagedChainsFailTheRead) {
    const auto three = pattern(2 * c() + 100, 11);
    kvd::page_ref_t ref = store_one(three);
    kvd::blob_pages_t pages{*cache_, nullptr};
    std::vector<std::uint8_t> out(three.size() + 2 * c());

    // A loop: the second page leads back to the first.
    kvd::page_copy_t* first = cache_->pin_page(nullptr, ref.first_page);
    const std::uint32_t second_id = first->word(2);
    cache_->unpin_page(first, nullptr, false);
    kvd::page_copy_t* second = cache_->pin_page(nullptr, second_id);
    kvd::page_copy_t* writable = cache_->modify_page(second_id, nullptr);
    writable->set_word(2, ref.first_page);
    cache_->unpin_page(writable, nullptr, false);
    (void)second;
    EXPECT_FALSE(pages.read(ref, three.size(), out.data()));
    // The same loop closing on the reference's last page (first page = last page) would give the
    // first page's bytes twice; freeing the value would free that page twice.
    kvd::page_ref_t looped = ref;
    looped.last_page = ref.first_page;
    EXPECT_FALSE(pages.read(looped, three.size(), out.data()));
    EXPECT_FALSE(read_in_parts(pages, looped, static_cast<std::uint32_t>(three.size()), out.data()));
    EXPECT_EQ(pages.pages_of(looped, three.size()), std::vector<std::uint32_t>{});
    EXPECT_EQ(pages.pages_of(ref, three.size()), std::vector<std::uint32_t>{});
    EXPECT_EQ(raised_text([&] { pages.free(looped, three.size(), false, false); }), "blob reading failed");
    EXPECT_FALSE(is_free(ref.first_page));

    kvd::page_ref_t bad = ref;
    bad.start_offset = c();  // an offset at the data area's end
    bad.end_offset = static_cast<std::uint32_t>((std::uint64_t{bad.start_offset} + three.size()) % c());
    EXPECT_FALSE(pages.read(bad, three.size(), out.data()));
    bad = ref;
    bad.last_page = 1u << 30;  // a page beyond the storage
    EXPECT_FALSE(pages.read(bad, three.size(), out.data()));

    // A size beyond what the file holds: refused before anything is allocated.
    kvd::blob_handle_t huge{};
    huge.stored = 1;
    huge.size = 0xFFFFFF00u;
    huge.pages = ref;
    huge.pages.end_offset = static_cast<std::uint32_t>((std::uint64_t{ref.start_offset} + huge.size) % c());
    kvd::blob_read_state_t state;
    state.start(huge);
    std::uint8_t buffer[100];
    std::uint32_t n = 100;
    EXPECT_FALSE(kvd::read_blob_part(pages, state, buffer, n));
    EXPECT_FALSE(pages.read(huge.pages, huge.size, out.data()));
}

// Blob pages are written with their whole data area in use, and the storage reads bytes past a
// page's used count as zeros: a page of a value using fewer bytes than the value takes from it
// fails the read instead of giving zeros for them.
TEST_P(BlobStorage, PageUsingFewerBytesThanTheValueTakesFailsTheRead) {
    const auto two = pattern(c() + 100, 5);
    const kvd::page_ref_t ref = store_one(two);
    kvd::blob_pages_t pages{*cache_, nullptr};
    std::vector<std::uint8_t> out(two.size());
    const auto size = static_cast<std::uint32_t>(two.size());
    ASSERT_TRUE(pages.read(ref, static_cast<std::uint32_t>(two.size()), out.data()));
    EXPECT_EQ(out, two);
    ASSERT_TRUE(read_in_parts(pages, ref, size, out.data()));
    EXPECT_EQ(out, two);

    kvd::page_copy_t* writable = cache_->modify_page(ref.last_page, nullptr);
    writable->set_word(1, 99);  // the value takes 100 bytes of its last page
    cache_->unpin_page(writable, nullptr, false);
    EXPECT_FALSE(pages.read(ref, static_cast<std::uint32_t>(two.size()), out.data()));
    EXPECT_FALSE(read_in_parts(pages, ref, size, out.data()));
}

// References a damaged column could hold for the pages of a three-page value, each wrong in one
// field that the pages themselves do not contradict: every reader refuses them, and freeing one
// raises and frees nothing.
TEST_P(BlobStorage, DamagedReferencesFailEveryReaderAndFreeNothing) {
    const auto three = pattern(2 * c() + 100, 15);
    const kvd::page_ref_t ref = store_one(three);
    kvd::blob_pages_t pages{*cache_, nullptr};
    const std::vector<std::uint32_t> chain = pages.pages_of(ref, static_cast<std::uint32_t>(three.size()));
    ASSERT_EQ(chain.size(), 3u);

    struct damage_t {
        const char* what;
        kvd::page_ref_t ref;
        std::uint32_t size;
    };
    // Starting at the first page's end, the value would be the c + 100 bytes of the last two pages.
    kvd::page_ref_t at_end = ref;
    at_end.start_offset = c();
    kvd::page_ref_t end_moved = ref;
    end_moved.end_offset = ref.end_offset + 1;  // a later value written after it would leave a gap
    const damage_t cases[] = {
        {"start offset at the data area's end", at_end, c() + 100},
        {"end offset past the value's end", end_moved, static_cast<std::uint32_t>(three.size())},
    };
    for (const damage_t& d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<std::uint8_t> out(3 * c());
        EXPECT_FALSE(pages.read(d.ref, d.size, out.data()));
        EXPECT_FALSE(kvd::read_blob_chain(store_, nullptr, d.ref, d.size, out.data()));
        EXPECT_FALSE(read_in_parts(pages, d.ref, d.size, out.data()));
        EXPECT_EQ(pages.pages_of(d.ref, d.size), std::vector<std::uint32_t>{});
        EXPECT_EQ(raised_text([&] { pages.free(d.ref, d.size, false, false); }), "blob reading failed");
        for (std::uint32_t page : chain) EXPECT_FALSE(is_free(page)) << "page " << page;
    }
    std::vector<std::uint8_t> out(three.size());
    ASSERT_TRUE(pages.read(ref, static_cast<std::uint32_t>(three.size()), out.data()));
    EXPECT_EQ(out, three);
}

// write_between called directly. p and r share page A. Between them the value gets pages of its
// own and r's bytes stay; once r has moved to a copy of A, the value continues in A after p.
TEST_P(BlobStorage, AValueWrittenBetweenTwoContinuesThePreviousPageUnlessTheNextStartsThere) {
    const std::uint32_t size = c() / 2 + 920;
    const auto p = pattern(size, 31);
    const auto r = pattern(size, 32);
    const auto v = pattern(100, 33);
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&p, &r});
    const kvd::page_ref_t pr = slot(0)->pages;
    kvd::page_ref_t rr = slot(1)->pages;
    const std::uint32_t a = pr.last_page;
    ASSERT_EQ(rr.first_page, a);
    kvd::blob_pages_t pages{*cache_, &trx};
    const auto read = [&](const kvd::page_ref_t& ref, std::uint32_t n) {
        std::vector<std::uint8_t> out(n);
        EXPECT_TRUE(pages.read(ref, n, out.data()));
        return out;
    };

    const kvd::page_ref_t own = pages.write_between(v.data(), 100, &pr, &rr);
    EXPECT_NE(own.first_page, a);
    EXPECT_EQ(own.start_offset, 0u);
    EXPECT_EQ(read(own, 100), v);
    EXPECT_EQ(read(rr, size), r);

    rr.first_page = pages.copy_page(a);
    const kvd::page_ref_t after_p = pages.write_between(v.data(), 100, &pr, &rr);
    EXPECT_EQ(after_p.first_page, a);
    EXPECT_EQ(after_p.start_offset, size);
    EXPECT_EQ(after_p.end_offset, size + 100);
    EXPECT_EQ(read(after_p, 100), v);
    EXPECT_EQ(read(pr, size), p);
    EXPECT_EQ(read(rr, size), r);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

// The engine's chain reader given a transaction of another storage: the pages it names are not
// that storage's, so the read fails rather than answering with bytes never filled in.
TEST_P(BlobStorage, TheChainReaderRefusesATransactionOfAnotherStorage) {
    const auto two = pattern(c() + 100, 34);
    const kvd::page_ref_t ref = store_one(two);

    const std::string other_path = path("other.strg");
    kvd::storage* other = open_store(std::u16string(other_path.begin(), other_path.end()));
    std::vector<std::uint8_t> out(two.size());
    {
        kvd::server_trx_t reading(*cache_);
        EXPECT_FALSE(kvd::read_blob_chain(other, &reading, ref, static_cast<std::uint32_t>(two.size()), out.data()));
        ASSERT_TRUE(kvd::read_blob_chain(store_, &reading, ref, static_cast<std::uint32_t>(two.size()), out.data()));
        EXPECT_EQ(out, two);
        ASSERT_TRUE(kvd::server_trx_t::commit(&reading));
    }
    other->release();
}

// A page that cannot be read any more between two pieces of a piecewise read (the file cut short
// under it) fails that piece instead of ending the value early. A cache of one buffer reads every
// page from the file.
TEST_P(BlobStorage, APageUnreadableBetweenPiecesFailsThePiece) {
    if (GetParam().kind != 0) GTEST_SKIP() << "cuts a paged file";
    const auto three = pattern(2 * c() + 100, 35);
    const auto size = static_cast<std::uint32_t>(three.size());
    const kvd::page_ref_t ref = store_one(three);
    ASSERT_TRUE(store_->checkpoint());
    const std::vector<std::uint32_t> chain = kvd::blob_pages_t{*cache_, nullptr}.pages_of(ref, size);
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_LT(chain[0], chain[1]);
    kvd::page_cache_t one_buffer(*store_, 1);
    kvd::blob_read_state_t state = read_state(ref, size);
    std::vector<std::uint8_t> out(size);
    std::uint32_t n = c();
    ASSERT_TRUE(kvd::read_blob_part(kvd::blob_pages_t{one_buffer, nullptr}, state, out.data(), n));
    ASSERT_EQ(n, c());
    std::filesystem::resize_file(path_, std::uint64_t{chain[1]} * static_cast<std::uint64_t>(GetParam().page_size));
    n = c();
    EXPECT_FALSE(kvd::read_blob_part(kvd::blob_pages_t{one_buffer, nullptr}, state, out.data() + c(), n));
}

TEST_P(BlobStorage, DamagedColumnsRaise) {
    const auto big = pattern(limit() + 1, 12);
    kvd::server_trx_t trx(*cache_);
    auto image = append_all(&trx, {&big});
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    // A first page moved past the storage: the reference is refused at decode.
    slot(0)->pages.first_page = 1u << 20;
    slot(0)->pages.last_page = 1u << 20;
    auto comp = compressor();
    const auto moved = encode(*comp);
    EXPECT_EQ(raised_text([&] { decode(moved, 1, nullptr); }), "blob column: pages outside the storage");
    // A truncated image.
    image.resize(image.size() / 2);
    EXPECT_NE(raised_text([&] { decode(image, 1, nullptr); }), "(nothing raised)");
}

// A paged value's reference forged in one field before the column is written: the decode of
// the column refuses each with its own error.
TEST_P(BlobStorage, EachForgedReferenceGivesItsErrorAtDecode) {
    const auto big = pattern(limit() + 1, 13);
    struct forgery_t {
        const char* what;
        std::function<void(kvd::page_ref_t&)> forge;
        const char* raised;
    };
    const std::uint32_t data_bytes = c();
    const forgery_t cases[] = {
        // The first page equal to the "no page yet" mark is written as "the previous value's last".
        {"first value continuing a previous one", [](kvd::page_ref_t& r) { r.first_page = r.last_page = 0xFFFFFFFFu; },
         "blob column: no previous page"},
        {"start offset of a whole data area", [&](kvd::page_ref_t& r) { r.start_offset = data_bytes; },
         "blob column: bad start offset"},
        {"start offset past the data area", [&](kvd::page_ref_t& r) { r.start_offset = data_bytes + 7; },
         "blob column: bad start offset"},
        {"first page 0", [](kvd::page_ref_t& r) { r.first_page = 0; }, "blob column: pages outside the storage"},
        {"last page past the storage", [](kvd::page_ref_t& r) { r.last_page = 1u << 20; },
         "blob column: pages outside the storage"},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.what);
        kvd::server_trx_t trx(*cache_);
        append_all(&trx, {&big});
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        f.forge(slot(0)->pages);
        auto comp = compressor();
        const auto image = encode(*comp);
        EXPECT_EQ(raised_text([&] { decode(image, 1, nullptr); }), f.raised);
    }
    // Unforged, the last start offset inside the data area reads back.
    kvd::server_trx_t trx(*cache_);
    append_all(&trx, {&big});
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    auto comp = compressor();
    const auto image = encode(*comp);
    decode(image, 1, nullptr);
    ASSERT_NE(slot(0), nullptr);
    EXPECT_EQ(read_chain(*slot(0), nullptr), big);
}

// Values a node cannot write: one above the inline limit that was never given pages, one whose
// bytes are not in memory, and a large value in a column without a storage.
TEST_P(BlobStorage, ValuesThatCannotBeWrittenRaise) {
    const auto big = pattern(limit() + 1, 14);
    make_rows(1);
    set_value(0, &big);
    auto comp = compressor();
    std::vector<std::uint8_t> image(1 << 16);
    kvd::bit_writer_t writer(image.data(), image.size());
    EXPECT_EQ(raised_text([&] { kvd::write_stored(*comp, writer); }), "blob value not in pages");

    const auto small = pattern(8, 15);
    set_value(0, &small);
    slot(0)->free_data();
    kvd::bit_writer_t again(image.data(), image.size());
    EXPECT_EQ(raised_text([&] { kvd::write_stored(*comp, again); }), "blob value not in memory");
    set_value(0, &big);
    slot(0)->free_data();
    EXPECT_EQ(raised_text([&] { comp->append(0); }), "blob value not in memory");
    EXPECT_FALSE(slot(0)->stored);
    slot(0)->size = 0;

    set_value(0, &big);
    view_.cache = nullptr;
    EXPECT_EQ(raised_text([&] { comp->append(0); }), "blob column without a storage");
    EXPECT_FALSE(slot(0)->stored);
}

// Random inserts, appends and removals of values of every size class (inline, just above the
// inline limit, half pages, a whole data area, several pages, none) in one node, then a split
// and the removal of every value, against a plain list of the values: every value reads back
// after every step, the pages in use are exactly those the values' chains take, and once every
// value is gone the storage uses the pages it used before.
TEST_P(BlobStorage, RandomEditsKeepEveryValueAndEveryPageAccountedFor) {
    const std::vector<std::uint32_t> sizes = {0, 17, limit(), limit() + 1, c() / 2 + 920, c() - 1, c(), c() + 1, 2 * c() + 100};
    std::vector<std::vector<std::uint8_t>> pool;
    for (std::uint32_t i = 0; i < sizes.size(); ++i) pool.push_back(pattern(sizes[i], 40 + i));
    std::vector<bool> used_before;  // pages in use when a round starts

    // The pages every paged value of the rows' chains takes (each once: a page two neighbours
    // share is listed by both).
    auto chain_pages = [&](const std::vector<kvd::row_t*>& rows) {
        std::vector<std::uint32_t> pages;
        for (kvd::row_t* r : rows) {
            kvd::blob_handle_t* h = nullptr;
            if (!layout_.get_blob(*r, 0, &h) || !h->stored) continue;
            std::uint32_t page = h->pages.first_page;
            const std::uint64_t n = kvd::blob_chain_page_count(h->pages.start_offset, h->size, c());
            for (std::uint64_t i = 0; i < n; ++i) {
                pages.push_back(page);
                kvd::page_copy_t* copy = cache_->pin_page(nullptr, page);
                if (copy == nullptr) break;
                page = copy->word(2);
                cache_->unpin_page(copy, nullptr, false);
            }
        }
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        return pages;
    };
    // A page a committed transaction changed keeps its content in an alternate page of the
    // remap table, which is in use with it.
    auto expect_pages_in_use = [&](std::vector<std::uint32_t> pages) {
        for (std::size_t i = 0, n = pages.size(); i < n; ++i)
            if (const auto at = store_->remap_table().find(pages[i]); at != store_->remap_table().end())
                pages.push_back(at->second);
        std::sort(pages.begin(), pages.end());
        std::vector<std::uint32_t> in_use;
        for (std::uint64_t p = 1; p < store_->free_map().size(); ++p)
            if (!is_free(static_cast<std::uint32_t>(p)) && (p >= used_before.size() || !used_before[p]))
                in_use.push_back(static_cast<std::uint32_t>(p));
        EXPECT_EQ(in_use, pages);
    };

    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        used_before.clear();
        for (std::uint64_t p = 0; p < store_->free_map().size(); ++p) used_before.push_back(!is_free(static_cast<std::uint32_t>(p)));
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        make_rows(0);
        view_.trx = nullptr;
        auto comp = compressor();
        std::vector<const std::vector<std::uint8_t>*> model;  // null: no value
        auto expect_values = [&](const std::vector<kvd::row_t*>& rows, std::size_t first) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                kvd::blob_handle_t* h = nullptr;
                const auto* want = model[first + i];
                ASSERT_EQ(layout_.get_blob(*rows[i], 0, &h), want != nullptr) << first + i;
                if (want == nullptr) continue;
                ASSERT_EQ(h->size, want->size()) << first + i;
                if (!h->stored) {
                    if (!want->empty()) {
                        EXPECT_EQ(0, std::memcmp(h->data, want->data(), want->size())) << first + i;
                    }
                    continue;
                }
                std::vector<std::uint8_t> out(h->size);
                ASSERT_TRUE((kvd::blob_pages_t{*cache_, nullptr}.read(h->pages, h->size, out.data()))) << first + i;
                EXPECT_EQ(out, *want) << first + i;
            }
        };
        for (int step = 0; step < 40; ++step) {
            const std::size_t n = rows_.size();
            const std::size_t op = pick(5);
            // Odd rounds change the pages in a transaction per step, committed before the check.
            std::optional<kvd::server_trx_t> trx;
            if (seed % 2 != 0) trx.emplace(*cache_);
            view_.trx = trx ? &*trx : nullptr;
            if (op <= 2 || n == 0) {
                // Insert (append when at the end).
                const std::size_t at = op == 0 || n == 0 ? n : pick(n);
                const auto* value = pick(6) == 0 ? nullptr : &pool[pick(pool.size())];
                rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_unique<kvd::row_t>(layout_, nullptr));
                pointers_.insert(pointers_.begin() + static_cast<std::ptrdiff_t>(at), rows_[at].get());
                view_.rows = pointers_.data();
                view_.row_count = static_cast<std::uint32_t>(pointers_.size());
                set_value(at, value);
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
                if (at == n)
                    comp->append(static_cast<std::uint32_t>(at));
                else
                    comp->insert(static_cast<std::uint32_t>(at));
            } else {
                const std::size_t at = pick(n);
                comp->remove(static_cast<std::uint32_t>(at));
                rows_[at]->present = 1;
                layout_.clear_row(*rows_[at]);
                rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at));
                pointers_.erase(pointers_.begin() + static_cast<std::ptrdiff_t>(at));
                view_.rows = pointers_.data();
                view_.row_count = static_cast<std::uint32_t>(pointers_.size());
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (trx) {
                ASSERT_TRUE(kvd::server_trx_t::commit(&*trx));
                view_.trx = nullptr;
            }
            SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " rows " << n);
            expect_values(pointers_, 0);
            expect_pages_in_use(chain_pages(pointers_));
            if (testing::Test::HasFailure()) return;
        }

        // A split: rows from k on move to a node of their own.
        const std::size_t k = pick(rows_.size() + 1);
        std::vector<kvd::row_t*> left(pointers_.begin(), pointers_.begin() + static_cast<std::ptrdiff_t>(k));
        std::vector<kvd::row_t*> right(pointers_.begin() + static_cast<std::ptrdiff_t>(k), pointers_.end());
        kvd::node_view_t left_view = view_;
        left_view.rows = left.data();
        left_view.row_count = static_cast<std::uint32_t>(left.size());
        kvd::node_view_t right_view = view_;
        right_view.rows = right.data();
        right_view.row_count = static_cast<std::uint32_t>(right.size());
        // The page the first moved value starts in, when it starts inside one: the moved values
        // get a copy of it. The receiving node cannot tell whether a value left behind still uses
        // the page, so the page stays with the left node even when none does.
        std::uint32_t copied_from = 0;
        for (kvd::row_t* r : right) {
            kvd::blob_handle_t* h = nullptr;
            if (!layout_.get_blob(*r, 0, &h) || !h->stored) continue;
            if (h->pages.start_offset != 0) copied_from = h->pages.first_page;
            break;
        }
        auto right_comp = std::make_unique<kvd::stdBlobCompressor>();
        right_comp->set_column(0);
        right_comp->set_section(&right_view);
        right_comp->rows_changed(0, true);
        auto left_comp = std::make_unique<kvd::stdBlobCompressor>();
        left_comp->set_column(0);
        left_comp->set_section(&left_view);
        // The left node empties from its end: the right node's values keep their bytes.
        while (left_view.row_count != 0) {
            left_comp->remove(left_view.row_count - 1);
            left_view.row_count -= 1;
        }
        SCOPED_TRACE(testing::Message() << "split at " << k);
        expect_values(right, k);
        std::vector<std::uint32_t> right_pages = chain_pages(right);
        if (copied_from != 0 && !is_free(copied_from)) {
            right_pages.push_back(copied_from);
            std::sort(right_pages.begin(), right_pages.end());
        }
        expect_pages_in_use(right_pages);
        // The right node empties from its start: nothing is left in use.
        while (right_view.row_count != 0) {
            right_comp->remove(0);
            right.erase(right.begin());
            right_view.rows = right.data();
            right_view.row_count -= 1;
        }
        expect_pages_in_use(copied_from != 0 && !is_free(copied_from) ? std::vector<std::uint32_t>{copied_from}
                                                                      : std::vector<std::uint32_t>{});
        if (testing::Test::HasFailure()) return;
        view_.row_count = 0;
        clear_rows();
        pointers_.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, BlobStorage,
                         testing::Values(storage_case_t{"paged", 0, 8192, false},
                                         storage_case_t{"paged_keyed", 0, 8192, true},
                                         storage_case_t{"hash16k", 2, 16384, false}),
                         [](const testing::TestParamInfo<storage_case_t>& info) { return info.param.name; });

}  // namespace
