#include "db/compress/raster_column.h"

#include "db/compress/compressor.h"
#include "db/compress/raster_entry.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/raster_value.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/compress/tests/raster_node_fixture.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;
using raster_test::compressor_t;
using raster_test::raster_node_t;

// A slot coded by the entry from a raster value (owned memory, released by the test).
struct coded_slot_t {
    raster_handle_t slot;
    explicit coded_slot_t(const raster_t& raster) {
        install_compressor_factory();
        raster_handle_t source;
        source.init();
        source.assign(raster);
        slot.init();
        slot.copy(source, nullptr, true);
    }
    ~coded_slot_t() { slot.clear(); }
};

raster_t picture(std::int32_t n, std::int32_t mode, const bytes_t& mask = {}) {
    raster_t raster;
    raster.set_width(n);
    raster.set_height(n);
    raster.set_channels(3);
    raster.set_bits_per_pixel(24);
    raster.set_mode(mode);
    raster.set_word4(-4);
    raster.set_word7(7);
    bytes_t pixels(static_cast<std::size_t>(n * n * 3));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    if (!mask.empty()) raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    return raster;
}

// A raw (uncodable) raster whose slot totals exactly `total` bytes.
raster_t raw_of_size(std::uint32_t total) {
    raster_t raster;
    raster.set_width(static_cast<std::int32_t>(total));
    raster.set_height(1);
    raster.set_channels(1);
    raster.set_bits_per_pixel(8);
    bytes_t pixels(total);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    return raster;
}

bytes_t stored(stdACompressor& compressor) {
    bytes_t buffer(1 << 16);
    bit_writer_t writer(buffer.data(), buffer.size());
    write_stored(compressor, writer);
    buffer.resize(writer.finish());
    return buffer;
}

void read_back(stdACompressor& compressor, const bytes_t& bytes) {
    bit_reader_t reader(bytes.data(), bytes.size());
    read_stored(compressor, reader);
    EXPECT_EQ(reader.finish(), bytes.size());
}

// The error a column image raises when read, or "" when it reads.
std::string read_error(stdACompressor& compressor, const bytes_t& bytes) {
    return engine_error_of([&] {
        bit_reader_t reader(bytes.data(), bytes.size());
        read_stored(compressor, reader);
    });
}

bytes_t slot_bytes(const raster_handle_t& slot) { return bytes_t(slot.data, slot.data + slot.total_size); }

TEST(RasterColumn, EveryRowAbsentStoresTheTwoAbsentBits) {
    raster_node_t node(3);
    compressor_t compressor(2, node.view());
    compressor.object->fullReCalc();
    // Index 2, presence index 1, then bits 1 1.
    EXPECT_EQ(stored(*compressor.object), (bytes_t{0x02, 0x01, 0x03}));
    EXPECT_EQ(compressor.object->size_bits(), 8 + 1 + 8 + 2);
}

// A node reserves each column's size before writing it: the size must hold what is written,
// when the rows were counted by appends and when the column was read from its page. A column
// whose every row is absent was read as 8 bits and written as 18; a node without data rows (an
// interior node holding only its link) reserved 9 bits and wrote every run header.
TEST(RasterColumn, SizeHoldsWhatIsWrittenAfterAppendsAndAfterReading) {
    coded_slot_t value(raw_of_size(40));
    raster_node_t some(3);
    some.set(1, value.slot);
    raster_node_t none(3);
    raster_node_t empty(0);
    struct {
        const char* name;
        raster_node_t& rows;
        std::size_t count;
    } cases[] = {{"every row absent", none, 3}, {"one value", some, 3}, {"no data rows", empty, 0}};
    auto write = [](stdACompressor& c, std::uint64_t& bits) {
        bytes_t out(1 << 12);
        bit_writer_t w(out.data(), out.size());
        write_stored(c, w);
        bits = w.bit_position();
        out.resize(w.finish());
        return out;
    };
    for (const auto& k : cases) {
        for (const std::int32_t index : {2, 3}) {
            SCOPED_TRACE(std::string(k.name) + ", class " + std::to_string(index));
            compressor_t writer(index, k.rows.view());
            for (std::uint32_t r = 0; r < k.count; ++r) writer.object->append(r);
            const std::int32_t counted = writer.object->final_size_bits();
            std::uint64_t bits = 0;
            const bytes_t image = write(*writer.object, bits);
            EXPECT_LE(bits, static_cast<std::uint64_t>(counted));

            raster_node_t back(k.count);
            back.scramble();
            compressor_t reader(index, back.view());
            read_back(*reader.object, image);
            const std::int32_t reserved = reader.object->final_size_bits();
            std::uint64_t again_bits = 0;
            EXPECT_EQ(write(*reader.object, again_bits), image);
            EXPECT_LE(again_bits, static_cast<std::uint64_t>(reserved));
        }
    }
}

TEST(RasterColumn, NodeRoundTripsAndDecodesThroughTheSlot) {
    bytes_t grey_mask(64, 255);
    grey_mask[1] = 100;
    bytes_t bilevel_mask(16 * 16, 255);
    for (std::size_t i = 0; i < 40; ++i) bilevel_mask[i] = 0;
    const raster_t small = picture(8, 1, grey_mask);
    const raster_t medium = picture(16, 1, bilevel_mask);
    coded_slot_t a(small);
    coded_slot_t b(medium);
    coded_slot_t limit(raw_of_size(3072));
    ASSERT_EQ(a.slot.coded_opacity_size, -1);
    ASSERT_GE(b.slot.coded_opacity_size, 1);
    ASSERT_EQ(limit.slot.total_size, 3072u);

    raster_node_t node(5);
    node.set(0, a.slot);
    node.set(2, b.slot);
    node.set(3, limit.slot);
    node.set(4, a.slot);
    compressor_t compressor(2, node.view());
    for (std::uint32_t r = 0; r < 5; ++r) compressor.object->append(r);
    const std::int32_t counted = compressor.object->size_bits();
    const bytes_t bytes = stored(*compressor.object);
    // The size counted row by row is the stored size, give or take the mode byte and a bit the
    // count reserves (in bits, rounded to whole bytes here).
    EXPECT_NEAR((counted + 7) / 8, static_cast<std::int32_t>(bytes.size()), 2);

    raster_node_t back(5);
    back.scramble();
    compressor_t reader(2, back.view());
    read_back(*reader.object, bytes);
    EXPECT_EQ(back.slot(1), nullptr);
    const raster_handle_t* originals[5] = {&a.slot, nullptr, &b.slot, &limit.slot, &a.slot};
    for (std::size_t i = 0; i < 5; ++i) {
        if (originals[i] == nullptr) continue;
        const raster_handle_t* s = back.slot(i);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->stored, 0) << i;
        EXPECT_EQ(s->total_size, originals[i]->total_size) << i;
        EXPECT_EQ(s->pixel_size, originals[i]->pixel_size) << i;
        EXPECT_EQ(s->coded_opacity_size, originals[i]->coded_opacity_size) << i;
        EXPECT_EQ(s->raw_opacity_size, originals[i]->raw_opacity_size) << i;
        EXPECT_EQ(0, std::memcmp(s->header, originals[i]->header, sizeof s->header)) << i;
        EXPECT_EQ(slot_bytes(*s), slot_bytes(*originals[i])) << i;
    }
    // Decoded by the slot: the 8 x 8 raster is lossless, its grey mask comes back raw.
    raster_t value;
    back.slot(0)->decode(nullptr, nullptr, value);
    raster_t level;
    raster_build_pyramid_level(value, level, 0);
    EXPECT_EQ(level.pixels(), small.pixels());
    EXPECT_EQ(level.alpha(), small.alpha());
    EXPECT_EQ(level.word7(), 7);
    back.slot(2)->decode(nullptr, nullptr, value);
    raster_build_pyramid_level(value, level, 0);
    EXPECT_EQ(level.alpha(), medium.alpha());
}

TEST(RasterColumn, ValuesAboveTheInlineLimitNeedAStorage) {
    coded_slot_t big(raw_of_size(3073));
    raster_node_t node(1);
    node.set(0, big.slot);
    compressor_t compressor(2, node.view());
    EXPECT_EQ(engine_error_of([&] { compressor.object->append(0); }), "raster column without a storage");
}

TEST(RasterColumn, ChainReferencesSharingAPageCostOneBit) {
    // Two values already placed in pages: the second starts on the page where the first ends.
    raster_handle_t first;
    first.init();
    first.total_size = 9000;
    first.pixel_size = 9000;
    first.stored = 1;
    first.header[5] = 1;
    first.pages = {40, 41, 100, 0};
    raster_handle_t second = first;
    second.total_size = 4000;
    second.pixel_size = 3990;
    second.coded_opacity_size = 10;
    second.pages = {41, 41, (100 + 9000) % 8160, 0};
    raster_node_t node(2);
    node.set(0, first);
    node.set(1, second);
    compressor_t compressor(2, node.view());
    compressor.object->append(0);
    compressor.object->append(1);
    const bytes_t bytes = stored(*compressor.object);
    raster_node_t back(2);
    back.scramble();
    compressor_t reader(2, back.view());
    read_back(*reader.object, bytes);
    const raster_handle_t* s0 = back.slot(0);
    const raster_handle_t* s1 = back.slot(1);
    EXPECT_EQ(s0->stored, 1);
    EXPECT_EQ(s0->data, nullptr);
    EXPECT_EQ(s0->pages.first_page, 40u);
    EXPECT_EQ(s0->pages.last_page, 41u);
    EXPECT_EQ(s0->pages.start_offset, 100u);
    // Chain values end at (total + offset) mod (page size - 32).
    EXPECT_EQ(s0->pages.end_offset, (9000u + 100u) % 8160u);
    EXPECT_EQ(s1->pages.first_page, 41u);
    EXPECT_EQ(s1->pages.last_page, 41u);
    EXPECT_EQ(s1->coded_opacity_size, 10);
    EXPECT_EQ(s1->pixel_size, 3990u);
    // A stored value cannot be read without the page chain reader.
    raster_t value;
    EXPECT_EQ(engine_error_of([&] { s1->decode(nullptr, nullptr, value); }), "decompress Raster failed");

    // The second value starting on another page costs its first page in full.
    node.slot(1)->pages.first_page = 50;
    node.slot(1)->pages.last_page = 50;
    EXPECT_GT(stored(*compressor.object).size(), bytes.size());
}

// A raw (uncodable) raster of one row of `width` grey pixels with a raw opacity row of as many
// bytes (not bilevel, so it stays raw): its slot totals 2 x width bytes.
raster_t raw_with_opacity(std::uint32_t width, std::uint32_t seed) {
    raster_t raster = raw_of_size(width);
    bytes_t mask(width);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i * 31 + seed);
    bytes_t pixels(width);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    return raster;
}

// A raster column in a storage of 8192-byte pages (chain data area 8192 - 32 = 8160 bytes).
class RasterStorage : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        install_compressor_factory();
        const std::string file = path("rasters.strg");
        wide_.assign(file.begin(), file.end());
        open();
    }
    void TearDown() override {
        close();
        TempFolderTest::TearDown();
    }
    void open() {
        database_open_params_t params;
        params.path = wide_.c_str();
        params.page_size = 8192;
        params.new_file_kind = 0;
        params.page_cache_size = 64;
        store_ = new storage(nullptr, params);
        cache_ = std::make_unique<page_cache_t>(*store_, 64);
    }
    void close() {
        cache_.reset();
        if (store_ != nullptr) store_->release();
        store_ = nullptr;
    }
    void attach(raster_node_t& node, server_trx_t* trx) {
        node.view()->cache = cache_.get();
        node.view()->trx = trx;
    }

    std::u16string wide_;
    storage* store_ = nullptr;
    std::unique_ptr<page_cache_t> cache_;
};

// Rows: 3072 bytes (inline), 3073 bytes (a chain from offset 0 of page A), then two values of
// 5000 bytes (2500 pixels, 2500 raw opacity): the first continues page A from 3073 to 8073, the
// second starts there and ends in page B at (8073 + 5000) mod 8160 = 4913.
TEST_F(RasterStorage, LargeValuesGoToSharedPageChainsAndDecodeAfterReopening) {
    const raster_t sources[4] = {raw_of_size(3072), raw_of_size(3073), raw_with_opacity(2500, 1),
                                 raw_with_opacity(2500, 2)};
    std::vector<std::unique_ptr<coded_slot_t>> coded;
    for (const raster_t& r : sources) coded.push_back(std::make_unique<coded_slot_t>(r));
    ASSERT_EQ(coded[2]->slot.total_size, 5000u);
    ASSERT_EQ(coded[2]->slot.coded_opacity_size, -1);
    bytes_t image;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    {
        server_trx_t trx(*cache_);
        raster_node_t node(4);
        attach(node, &trx);
        for (std::size_t i = 0; i < 4; ++i) node.set(i, coded[i]->slot);
        compressor_t compressor(2, node.view());
        for (std::uint32_t r = 0; r < 4; ++r) compressor.object->append(r);
        EXPECT_EQ(node.slot(0)->stored, 0);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(node.slot(i)->stored, 1) << i;
            EXPECT_EQ(node.slot(i)->data, nullptr) << i;
        }
        a = node.slot(1)->pages.first_page;
        EXPECT_EQ(node.slot(1)->pages.last_page, a);
        EXPECT_EQ(node.slot(1)->pages.start_offset, 0u);
        EXPECT_EQ(node.slot(1)->pages.end_offset, 3073u);
        EXPECT_EQ(node.slot(2)->pages.first_page, a);
        EXPECT_EQ(node.slot(2)->pages.last_page, a);
        EXPECT_EQ(node.slot(2)->pages.start_offset, 3073u);
        EXPECT_EQ(node.slot(2)->pages.end_offset, 8073u);
        EXPECT_EQ(node.slot(3)->pages.first_page, a);
        b = node.slot(3)->pages.last_page;
        EXPECT_NE(b, a);
        EXPECT_EQ(node.slot(3)->pages.start_offset, 8073u);
        EXPECT_EQ(node.slot(3)->pages.end_offset, 4913u);
        const std::int32_t counted = compressor.object->size_bits();
        image = stored(*compressor.object);
        EXPECT_NEAR((counted + 7) / 8, static_cast<std::int32_t>(image.size()), 2);
        ASSERT_TRUE(server_trx_t::commit(&trx));
    }
    ASSERT_TRUE(store_->checkpoint());
    close();
    open();

    server_trx_t trx(*cache_);
    raster_node_t back(4);
    back.scramble();
    attach(back, &trx);
    compressor_t reader(2, back.view());
    read_back(*reader.object, image);
    EXPECT_EQ(back.slot(0)->stored, 0);
    EXPECT_EQ(back.slot(3)->pages.first_page, a);
    EXPECT_EQ(back.slot(3)->pages.last_page, b);
    // Through the transaction's page cache and from the storage's committed pages alike.
    for (server_trx_t* t : {&trx, static_cast<server_trx_t*>(nullptr)}) {
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(back.slot(i)->stored, i == 0 ? 0 : 1) << i;
            EXPECT_EQ(back.slot(i)->total_size, coded[i]->slot.total_size) << i;
            raster_t value;
            EXPECT_TRUE(back.slot(i)->decode(store_, t, value)) << i;
            EXPECT_EQ(value.width(), sources[i].width()) << i;
            EXPECT_EQ(value.pixels(), sources[i].pixels()) << i;
            EXPECT_EQ(value.alpha(), sources[i].alpha()) << i;
        }
    }
    ASSERT_TRUE(server_trx_t::commit(&trx));
}

// The node receiving `count` rows of a node from row `from` on in a split, told of them.
void move_in_split(const node_view_t& view, std::uint32_t from, std::uint32_t count) {
    node_view_t receiver = view;
    receiver.rows = view.rows + from;
    receiver.row_count = count;
    compressor_t moved(2, &receiver);
    moved.object->rows_changed(0, true);
}

// Two chain values sharing page A: 3073 bytes from offset 0, then 5000 bytes from 3073.
class RasterSharedPage : public RasterStorage {
protected:
    void SetUp() override {
        RasterStorage::SetUp();
        trx_ = std::make_unique<server_trx_t>(*cache_);
        attach(node_, trx_.get());
        for (std::size_t i = 0; i < 2; ++i) node_.set(i, coded_[i]->slot);
        for (std::uint32_t r = 0; r < 2; ++r) compressor_.object->append(r);
        a_ = node_.slot(0)->pages.first_page;
        ASSERT_EQ(node_.slot(1)->pages.first_page, a_);
    }
    void TearDown() override {
        if (trx_ != nullptr) {
            EXPECT_TRUE(server_trx_t::commit(trx_.get()));
        }
        trx_.reset();
        RasterStorage::TearDown();
    }
    void expect_decodes(const raster_handle_t& slot, const raster_t& source) {
        raster_t value;
        EXPECT_TRUE(slot.decode(store_, trx_.get(), value));
        EXPECT_EQ(value.pixels(), source.pixels());
        EXPECT_EQ(value.alpha(), source.alpha());
    }

    // Removing one of the two values frees its own pages but leaves page A to the other.
    void remove_and_expect_the_other_intact(std::uint32_t removed) {
        compressor_.object->remove(removed);
        EXPECT_EQ(node_.slot(removed)->stored, 0);
        ASSERT_TRUE(server_trx_t::commit(trx_.get()));
        trx_.reset();
        EXPECT_FALSE(store_->free_map().test(a_));
        const std::size_t kept = 1 - removed;
        raster_t value;
        EXPECT_TRUE(node_.slot(kept)->decode(store_, nullptr, value));
        EXPECT_EQ(value.pixels(), sources_[kept].pixels());
        EXPECT_EQ(value.alpha(), sources_[kept].alpha());
    }

    const raster_t sources_[2] = {raw_of_size(3073), raw_with_opacity(2500, 3)};
    std::unique_ptr<coded_slot_t> coded_[2] = {std::make_unique<coded_slot_t>(sources_[0]),
                                               std::make_unique<coded_slot_t>(sources_[1])};
    std::unique_ptr<server_trx_t> trx_;
    raster_node_t node_{2};
    compressor_t compressor_{2, node_.view()};
    std::uint32_t a_ = 0;
};

TEST_F(RasterSharedPage, RemovingTheFirstValueKeepsTheSharedPage) { remove_and_expect_the_other_intact(0); }

// Row 1 starts on page A, where row 0 ends: freeing row 1's pages must leave A to row 0.
TEST_F(RasterSharedPage, RemovingTheSecondValueKeepsThePageItShares) { remove_and_expect_the_other_intact(1); }

TEST_F(RasterSharedPage, AMovedValueGetsItsOwnCopyOfTheSharedPage) {
    move_in_split(*node_.view(), 1, 1);
    EXPECT_NE(node_.slot(1)->pages.first_page, a_);
    EXPECT_EQ(node_.slot(1)->pages.start_offset, 3073u);
    expect_decodes(*node_.slot(0), sources_[0]);
    expect_decodes(*node_.slot(1), sources_[1]);
}

TEST_F(RasterSharedPage, AMovedValueStartingItsPageKeepsIt) {
    // Row 0's value starts page A at offset 0, so no value before it ends there and the page
    // stays its own.
    move_in_split(*node_.view(), 0, 1);
    EXPECT_EQ(node_.slot(0)->pages.first_page, a_);
    EXPECT_EQ(node_.slot(0)->pages.last_page, a_);
    expect_decodes(*node_.slot(0), sources_[0]);
}

// A split moves an inline value and, behind it, a chain value that starts on page A, where the
// value left behind ends. The moved chain value gets its own copy of A, so the value left may
// free A without taking the moved one's start with it.
TEST_F(RasterStorage, AChainValueMovedBehindAnInlineOneGetsItsOwnCopyOfTheSharedPage) {
    const raster_t sources[3] = {raw_of_size(3073), raw_of_size(100), raw_with_opacity(2500, 5)};
    std::vector<std::unique_ptr<coded_slot_t>> coded;
    for (const raster_t& r : sources) coded.push_back(std::make_unique<coded_slot_t>(r));
    server_trx_t trx(*cache_);
    raster_node_t node(3);
    attach(node, &trx);
    for (std::size_t i = 0; i < 3; ++i) node.set(i, coded[i]->slot);
    compressor_t left(2, node.view());
    for (std::uint32_t r = 0; r < 3; ++r) left.object->append(r);
    ASSERT_EQ(node.slot(1)->stored, 0);
    const std::uint32_t a = node.slot(0)->pages.last_page;
    ASSERT_EQ(node.slot(2)->pages.first_page, a);

    move_in_split(*node.view(), 1, 2);
    EXPECT_NE(node.slot(2)->pages.first_page, a);
    EXPECT_EQ(node.slot(2)->pages.start_offset, 3073u);

    // The node left keeps row 0 alone and lets it go.
    node.view()->row_count = 1;
    left.object->rows_changed(1, false);
    left.object->remove(0);
    ASSERT_TRUE(server_trx_t::commit(&trx));
    EXPECT_TRUE(store_->free_map().test(a));
    for (std::size_t i = 1; i < 3; ++i) {
        raster_t value;
        EXPECT_TRUE(node.slot(i)->decode(store_, nullptr, value)) << i;
        EXPECT_EQ(value.pixels(), sources[i].pixels()) << i;
        EXPECT_EQ(value.alpha(), sources[i].alpha()) << i;
    }
    node.view()->row_count = 3;
}

// Row 0's last page holds the end of its value and the start of row 3's. A value inserted at
// row 2, then one at row 1 (between row 0 and the first insert): every value still decodes to its
// source. Row 0 ends well into its page, or a single byte into its second page (8161 bytes).
TEST_F(RasterStorage, ValuesInsertedBetweenTwoSharingAPageKeepEveryValueIntact) {
    for (const std::uint32_t first_size : {3073u, 8161u}) {
        SCOPED_TRACE(first_size);
        const raster_t sources[4] = {raw_of_size(first_size), raw_of_size(3200), raw_of_size(3100),
                                     raw_with_opacity(2500, 4)};
        std::vector<std::unique_ptr<coded_slot_t>> coded;
        for (const raster_t& r : sources) coded.push_back(std::make_unique<coded_slot_t>(r));
        server_trx_t trx(*cache_);
        raster_node_t node(4);
        attach(node, &trx);
        compressor_t compressor(2, node.view());
        for (std::size_t i : {0u, 3u}) node.set(i, coded[i]->slot);
        for (std::uint32_t r = 0; r < 4; ++r) compressor.object->append(r);
        ASSERT_EQ(node.slot(0)->pages.end_offset, first_size % 8160);
        ASSERT_EQ(node.slot(3)->pages.first_page, node.slot(0)->pages.last_page);
        const page_ref_t first = node.slot(0)->pages;
        for (std::uint32_t r : {2u, 1u}) {
            node.set(r, coded[r]->slot);
            compressor.object->insert(r);
            // Row 0 keeps its pages; only neighbouring values share a page.
            EXPECT_EQ(node.slot(0)->pages.first_page, first.first_page) << r;
            EXPECT_EQ(node.slot(0)->pages.last_page, first.last_page) << r;
            std::vector<const raster_handle_t*> chain;
            for (std::size_t i = 0; i < 4; ++i)
                if (node.slot(i) != nullptr && node.slot(i)->stored != 0) chain.push_back(node.slot(i));
            for (std::size_t i = 0; i < chain.size(); ++i)
                for (std::size_t j = i + 2; j < chain.size(); ++j)
                    EXPECT_NE(chain[i]->pages.last_page, chain[j]->pages.first_page) << r << ": " << i << ", " << j;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            raster_t value;
            EXPECT_TRUE(node.slot(i)->decode(store_, &trx, value)) << i;
            EXPECT_EQ(value.pixels(), sources[i].pixels()) << i;
            EXPECT_EQ(value.alpha(), sources[i].alpha()) << i;
        }
        ASSERT_TRUE(server_trx_t::commit(&trx));
    }
}

// A value going to pages that claims a pixel byte it does not hold (its raw opacity is there) is
// refused, not written with a made-up byte.
TEST_F(RasterStorage, ValueClaimingOnePixelByteItDoesNotHoldIsRefusedWhenPaged) {
    bytes_t mask(3999, 7);
    raster_handle_t slot;
    slot.init();
    slot.header[5] = 1;
    slot.total_size = 4000;
    slot.pixel_size = 1;
    slot.opacity = mask.data();
    slot.raw_opacity_size = 3999;
    server_trx_t trx(*cache_);
    raster_node_t node(1);
    attach(node, &trx);
    node.set(0, slot);
    compressor_t compressor(2, node.view());
    EXPECT_EQ(engine_error_of([&] { compressor.object->append(0); }), "raster value without its bytes");
    EXPECT_EQ(node.slot(0)->stored, 0);
    ASSERT_TRUE(server_trx_t::commit(&trx));
}

// A chain reference pointing outside the storage is refused when the column is read.
TEST_F(RasterStorage, ReferencesOutsideTheStorageRaise) {
    raster_handle_t far;
    far.init();
    far.total_size = 4000;
    far.pixel_size = 4000;
    far.stored = 1;
    far.header[5] = 1;
    far.pages = {900000, 900000, 0, 4000};
    raster_node_t node(1);
    node.set(0, far);
    compressor_t compressor(2, node.view());
    compressor.object->append(0);
    const bytes_t bytes = stored(*compressor.object);
    raster_node_t back(1);
    back.scramble();
    attach(back, nullptr);
    compressor_t reader(2, back.view());
    EXPECT_EQ(read_error(*reader.object, bytes), "raster value: pages outside the storage");
}

TEST(RasterColumn, ModesOfTheColumn) {
    coded_slot_t grey(picture(8, 0));
    coded_slot_t colour(picture(8, 1));
    // The multiband class stores the first value's mode; the standard one reads mode 1 back.
    for (const std::int32_t index : {2, 3}) {
        raster_node_t node(2);
        node.set(0, index == 3 ? grey.slot : colour.slot);
        node.set(1, index == 3 ? grey.slot : colour.slot);
        compressor_t compressor(index, node.view());
        compressor.object->fullReCalc();
        raster_node_t back(2);
        back.scramble();
        compressor_t reader(index, back.view());
        read_back(*reader.object, stored(*compressor.object));
        EXPECT_EQ(back.slot(1)->header[5], index == 3 ? 0 : 1) << index;
    }
    // Mixed modes are priced out of any node and refused by encode.
    for (const std::int32_t index : {2, 3}) {
        raster_node_t node(2);
        node.set(0, colour.slot);
        node.set(1, grey.slot);
        compressor_t compressor(index, node.view());
        compressor.object->append(0);
        EXPECT_EQ(compressor.object->append(1) >= raster_unfit_bits, true) << index;
        EXPECT_EQ(engine_error_of([&] { stored(*compressor.object); }), "raster modes differ within a node") << index;
    }
}

// The multiband column keeps one mode in 8 bits; a node whose values would not all read back
// with their own colour meaning is refused rather than stored.
TEST(RasterColumn, MultibandModesThatWouldNotReadBackAreRefused) {
    struct case_t {
        std::vector<std::int32_t> modes;
        bool refused;
        std::int32_t read_back;  // the mode the values read back with when stored
    };
    const case_t cases[] = {
        {{-1, 1}, true, 0},      // a first value of mode -1 still sets the column's mode
        {{1, -1}, true, 0},
        {{257}, true, 0},        // low byte 1: would read back as colour mode
        {{-255}, true, 0},
        {{-1, -1}, false, 255},  // no colour meaning gained or lost
        {{256, 256}, false, 0},
        {{1, 1}, false, 1},
    };
    for (const case_t& c : cases) {
        std::vector<std::unique_ptr<coded_slot_t>> slots;
        raster_node_t node(c.modes.size());
        for (std::size_t i = 0; i < c.modes.size(); ++i) {
            slots.push_back(std::make_unique<coded_slot_t>(picture(8, c.modes[i])));
            node.set(i, slots.back()->slot);
        }
        compressor_t compressor(3, node.view());
        std::int32_t size = 0;
        for (std::uint32_t r = 0; r < c.modes.size(); ++r) size = compressor.object->append(r);
        EXPECT_EQ(size >= raster_unfit_bits, c.refused) << c.modes[0];
        if (c.refused) {
            EXPECT_EQ(engine_error_of([&] { stored(*compressor.object); }), "raster modes differ within a node") << c.modes[0];
            continue;
        }
        raster_node_t back(c.modes.size());
        back.scramble();
        compressor_t reader(3, back.view());
        read_back(*reader.object, stored(*compressor.object));
        for (std::size_t i = 0; i < c.modes.size(); ++i) EXPECT_EQ(back.slot(i)->header[5], c.read_back) << c.modes[0];
    }
}

TEST(RasterColumn, UndoingTheOnlyValueTakesBackTheModeItSet) {
    // A node tries a grey value, gives it back, and then takes a colour one: the colour value
    // fits the node as it would any empty one.
    coded_slot_t grey(picture(8, 0));
    coded_slot_t colour(picture(8, 1));
    raster_node_t node(1);
    node.set(0, grey.slot);
    compressor_t compressor(3, node.view());
    EXPECT_LT(compressor.object->append_saved(0), raster_unfit_bits);
    compressor.object->undo_append(0, true);
    node.clear(0);
    node.set(0, colour.slot);
    EXPECT_LT(compressor.object->append(0), raster_unfit_bits);
    raster_node_t back(1);
    back.scramble();
    compressor_t reader(3, back.view());
    read_back(*reader.object, stored(*compressor.object));
    EXPECT_EQ(back.slot(0)->header[5], 1);
    EXPECT_EQ(slot_bytes(*back.slot(0)), slot_bytes(colour.slot));
}

TEST(RasterColumn, RemoveThenRecalculateStoresEveryPresentValue) {
    coded_slot_t a(picture(8, 1));
    coded_slot_t b(picture(16, 1));
    raster_node_t node(4);
    node.set(0, a.slot);
    node.set(2, b.slot);
    node.set(3, a.slot);
    compressor_t compressor(2, node.view());
    for (std::uint32_t r = 0; r < 4; ++r) compressor.object->append(r);
    // Row 3 is deleted; the node keeps the row without a value in the column.
    compressor.object->remove(3);
    node.clear(3);
    const std::int32_t size = compressor.object->size_bits();
    const bytes_t bytes = stored(*compressor.object);
    EXPECT_NEAR((size + 7) / 8, static_cast<std::int32_t>(bytes.size()), 2);
    raster_node_t back(4);
    back.scramble();
    compressor_t reader(2, back.view());
    read_back(*reader.object, bytes);
    EXPECT_EQ(slot_bytes(*back.slot(0)), slot_bytes(a.slot));
    EXPECT_EQ(slot_bytes(*back.slot(2)), slot_bytes(b.slot));
    EXPECT_EQ(back.slot(1), nullptr);
}

// What a node's rows hold in the column: per row its sizes, opacity form and bytes, or nothing.
std::vector<std::vector<std::int64_t>> rows_of(raster_node_t& node, std::size_t count) {
    std::vector<std::vector<std::int64_t>> out;
    for (std::size_t i = 0; i < count; ++i) {
        const raster_handle_t* s = node.slot(i);
        if (s == nullptr) {
            out.emplace_back();
            continue;
        }
        std::vector<std::int64_t> row{s->total_size, s->pixel_size, s->coded_opacity_size, s->raw_opacity_size};
        for (const std::uint8_t b : slot_bytes(*s)) row.push_back(b);
        out.push_back(row);
    }
    return out;
}

// A stored column may name the presence variant for its opacity bitmap; reading takes the
// bitmap as named (it then marks rows absent). The column written again from those rows must
// still hold them: it was written with both bitmaps of the presence variant, whose opacity
// bitmap said every row absent, so that every value was lost on the next reading.
TEST(RasterColumn, OpacityBitmapStoredAsThePresenceVariantIsWrittenBackInItsOwnRole) {
    bytes_t bilevel_mask(16 * 16, 255);
    for (std::size_t i = 0; i < 40; ++i) bilevel_mask[i] = 0;
    coded_slot_t a(picture(8, 1));
    coded_slot_t b(picture(16, 1, bilevel_mask));
    ASSERT_GE(b.slot.coded_opacity_size, 1);
    raster_node_t node(3);
    node.set(0, a.slot);
    node.set(1, b.slot);
    node.set(2, b.slot);
    compressor_t writer(2, node.view());
    writer.object->fullReCalc();
    bytes_t bytes = stored(*writer.object);
    // Index 2, presence index 1, then bit 16: no row absent, bits 17-24: the opacity index 2.
    ASSERT_EQ(bytes[0], 0x02);
    ASSERT_EQ(bytes[1], 0x01);
    ASSERT_EQ(bytes[2], 0x04);
    bytes[2] = 0x02;  // the opacity index 1

    raster_node_t first(3);
    first.scramble();
    compressor_t reader(2, first.view());
    bit_reader_t in(bytes.data(), bytes.size());
    read_stored(*reader.object, in);  // rows marked absent by the bitmap leave bytes unread
    const auto read = rows_of(first, 3);
    ASSERT_NE(read, (std::vector<std::vector<std::int64_t>>(3)));
    const std::int32_t reserved = reader.object->final_size_bits();
    const bytes_t again = stored(*reader.object);
    EXPECT_LE(static_cast<std::int32_t>(again.size()) * 8, reserved + 7);

    raster_node_t second(3);
    second.scramble();
    compressor_t reader_again(2, second.view());
    read_back(*reader_again.object, again);
    EXPECT_EQ(rows_of(second, 3), read);
}

TEST(RasterColumn, DamagedColumnsRaise) {
    coded_slot_t a(picture(8, 1));
    raster_node_t node(2);
    node.set(0, a.slot);
    node.set(1, a.slot);
    compressor_t compressor(2, node.view());
    compressor.object->fullReCalc();
    const bytes_t bytes = stored(*compressor.object);
    for (std::size_t cut = 1; cut < bytes.size(); cut += 11) {
        raster_node_t back(2);
        back.scramble();
        compressor_t reader(2, back.view());
        const bytes_t part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(read_error(*reader.object, part), "") << cut;
    }
}

// Sizes and chain starts read from a node are untrusted: a pixel part larger than its value, or a
// chain starting past its first page's data area (8160 bytes here), is refused when read.
TEST(RasterColumn, DamagedValueSizesAndChainStartsRaise) {
    bytes_t ten(10, 5);
    struct case_t {
        const char* name;
        std::uint32_t total;
        std::uint32_t pixels;
        std::uint8_t in_pages;
        std::uint32_t start;
        const char* error;  // null: the value reads back
    };
    const case_t cases[] = {
        {"pixel part the whole value", 10, 10, 0, 0, nullptr},
        {"pixel part one byte larger", 10, 11, 0, 0, "raster value: pixel part larger than the value"},
        {"chain from its page's last byte", 4000, 4000, 1, 8159, nullptr},
        {"chain from past its page", 4000, 4000, 1, 8160, "raster value: bad start offset"},
    };
    for (const case_t& c : cases) {
        raster_handle_t value;
        value.init();
        value.header[5] = 1;
        value.total_size = c.total;
        value.pixel_size = c.pixels;
        value.stored = c.in_pages;
        if (c.in_pages != 0)
            value.pages = {40, 41, c.start, (c.start + c.total) % 8160};
        else
            value.data = ten.data();
        raster_node_t node(1);
        node.set(0, value);
        compressor_t writer(2, node.view());
        writer.object->fullReCalc();
        const bytes_t image = stored(*writer.object);
        raster_node_t back(1);
        back.scramble();
        compressor_t reader(2, back.view());
        const std::string error = read_error(*reader.object, image);
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error) << c.name;
        if (c.error != nullptr) continue;
        EXPECT_EQ(back.slot(0)->pixel_size, c.pixels) << c.name;
        if (c.in_pages != 0) {
            EXPECT_EQ(back.slot(0)->pages.start_offset, c.start) << c.name;
        } else {
            EXPECT_EQ(slot_bytes(*back.slot(0)), ten) << c.name;
        }
    }
}

// A chain value's flag "starts on the last page of the value before" is refused for the first
// chain value of a node: there is no page before it (it would read as page 2^32 - 1).
TEST(RasterColumn, FirstChainValueStartingOnAPreviousPageRaises) {
    raster_handle_t value;
    value.init();
    value.header[5] = 1;
    value.total_size = 4000;
    value.pixel_size = 4000;
    value.stored = 1;
    value.pages = {40, 40, 0, 4000};
    raster_node_t node(1);
    node.set(0, value);
    compressor_t writer(2, node.view());
    writer.object->fullReCalc();
    const bytes_t image = stored(*writer.object);
    // One of the image's bits is that flag: set, it must be refused.
    std::int32_t refused = 0;
    for (std::size_t bit = 0; bit < image.size() * 8; ++bit) {
        bytes_t bad = image;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        raster_node_t back(1);
        back.scramble();
        compressor_t reader(2, back.view());
        const std::string error = read_error(*reader.object, bad);
        if (error == "raster value: no previous page") ++refused;
    }
    EXPECT_GE(refused, 1);
}

// A node that tried a value of its own mode and took it back still holds the value of another
// mode it counted before: it stays priced out.
TEST(RasterColumn, UndoingAFittingValueKeepsAnotherModePricedOut) {
    coded_slot_t grey(picture(8, 0));
    coded_slot_t colour(picture(8, 1));
    raster_node_t node(3);
    node.set(0, colour.slot);
    node.set(1, grey.slot);
    node.set(2, colour.slot);
    compressor_t compressor(2, node.view());
    compressor.object->append(0);
    EXPECT_GE(compressor.object->append(1), raster_unfit_bits);
    EXPECT_GE(compressor.object->append_saved(2), raster_unfit_bits);
    compressor.object->undo_append(2, true);
    node.clear(2);
    EXPECT_GE(compressor.object->size_bits(), raster_unfit_bits);
}

// A deep copy of a value without a pixel part codes nothing and holds no bytes, though its sizes
// still claim three bytes of coded opacity: writing it is refused, not read from nowhere.
TEST(RasterColumn, ValueClaimingBytesItDoesNotHoldIsRefusedWhenWritten) {
    install_compressor_factory();
    bytes_t parts = {0x1B, 0x00, 0x00};
    raster_handle_t source;
    source.init();
    source.header[5] = 1;
    source.data = parts.data();
    source.total_size = 3;
    source.pixel_size = 0;
    source.coded_opacity_size = 3;
    raster_handle_t copy;
    copy.init();
    copy.copy(source, nullptr, true);
    ASSERT_EQ(copy.data, nullptr);
    ASSERT_EQ(copy.total_size, 3u);
    raster_node_t node(1);
    node.set(0, copy);
    compressor_t compressor(2, node.view());
    compressor.object->append(0);
    EXPECT_EQ(engine_error_of([&] { stored(*compressor.object); }), "raster value without its bytes");
}

// A mask of one value codes to a single byte: read back, it is still a coded opacity. Taken for
// a raw one, a copy of the value would pad that byte to a mask of mostly transparent pixels.
TEST(RasterColumn, OpacityCodedInOneByteReadsBackCoded) {
    const bytes_t opaque_mask(64, 255);
    coded_slot_t opaque(picture(8, 1, opaque_mask));
    ASSERT_EQ(opaque.slot.coded_opacity_size, 1);
    raster_node_t node(1);
    node.set(0, opaque.slot);
    compressor_t writer(2, node.view());
    writer.object->append(0);
    raster_node_t back(1);
    back.scramble();
    compressor_t reader(2, back.view());
    read_back(*reader.object, stored(*writer.object));
    EXPECT_EQ(back.slot(0)->coded_opacity_size, 1);
    EXPECT_EQ(back.slot(0)->raw_opacity_size, 0u);
    raster_handle_t copy;
    copy.init();
    copy.copy(*back.slot(0), nullptr, true);
    raster_t value;
    copy.decode(nullptr, nullptr, value);
    raster_t level;
    raster_build_pyramid_level(value, level, 0);
    EXPECT_EQ(bytes_t(level.alpha().data(), level.alpha().data() + level.alpha().size()), opaque_mask);
    copy.clear();
}

}  // namespace
}  // namespace kvd
