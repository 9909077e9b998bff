// The Huffman shape column beyond its round trips: page chains laid out by hand (several values
// in one chain, one of them ending exactly at a page's payload, a damaged stream, a broken
// chain), the codes page mode plans for its values, and blocks whose bytes come close to what
// the writer reserves for them.
#include "db/compress/huff_shape_compressor.h"

#include "core/shape.h"
#include "db/compress/blob_chain.h"
#include "db/compress/tests/huff_shape_test_support.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using huff_shape_test::bits_t;
using huff_shape_test::HuffShapeStorage;
using huff_shape_test::ShapeColumn;
using huff_shape_test::single_symbol_header;
using huff_shape_test::storage_case_t;
using kvd::testing::make_test_shape;
using kvd::testing::point_of;
using storage_test::raised_text;

// A signed varint: the value zigzagged (2v, or -2v - 1 when negative), then 7 bits a field, low
// fields first, 0x80 on every field but the last.
void put_svarint(bits_t& b, std::int64_t v) {
    std::uint64_t u = v < 0 ? ~(static_cast<std::uint64_t>(v) << 1) : static_cast<std::uint64_t>(v) << 1;
    do {
        std::uint64_t field = u & 0x7F;
        u >>= 7;
        if (u != 0) field |= 0x80;
        b.put(field, 8);
    } while (u != 0);
}

// The header of a block whose values all equal their mean: absolute mode (1), the mean as base,
// few-symbols 1, presence 1 and symbol 0 (C + 1 bits). Its values take no bits at all.
void base_only_header(bits_t& b, std::int64_t base, int width) {
    b.put(1, 1);
    put_svarint(b, base);
    b.put(1, 1);
    b.put(1, 1);
    b.put(0, width == 32 ? 6 : 7);
}

// The raw bits of a non-negative value coded by its bit length: those below its leading one.
void put_raw(bits_t& b, std::uint64_t v) {
    const int width = static_cast<int>(std::bit_width(v));
    if (width > 1) b.put(v & ((std::uint64_t{1} << (width - 1)) - 1), width - 1);
}

int symbol_of(std::uint64_t v) { return static_cast<int>(std::bit_width(v)); }

// The column's index, the presence bitmap of rows that all hold a value, G 1 and M 1.
bits_t paged_column_head() {
    bits_t col;
    col.put(2, 8);
    col.put(1, 8);
    col.put(0, 1);
    col.put(1, 1);
    col.put(1, 1);
    return col;
}

// A line from (0, 0) whose x deltas are 5, 10, 15 ... (each 5 more than the one before: symbol 3
// with raw bits 01 in delta mode) and whose y deltas are 0 (symbol 0, no bits): its stream is
// one byte 0x55 for every four points after the first.
ravel::shp_t stepped_line(std::uint32_t stream_bytes) {
    kvd::testing::test_part_t line{{0, 0}};
    double x = 0;
    for (std::uint32_t i = 1; i <= 4 * stream_bytes; ++i) line.emplace_back(x += 5.0 * i, 0);
    return make_test_shape(3, {line});
}

void expect_stepped_line(kvd::shape_handle_t& slot, std::uint32_t stream_bytes, const std::string& what) {
    SCOPED_TRACE(what);
    ravel::shp_t shape;
    ASSERT_TRUE(slot.get_shape(shape, nullptr));
    EXPECT_EQ(shape, stepped_line(stream_bytes));
}

class HuffShapeChains : public HuffShapeStorage {
protected:
    std::uint32_t payload() const {
        return kvd::huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(GetParam().page_size));
    }
    kvd::blob_pages_t pages(kvd::server_trx_t& trx) { return kvd::blob_pages_t{*cache_, &trx, payload()}; }
    void begin(kvd::server_trx_t& trx) {
        node_->view_.cache = cache_.get();
        node_->view_.trx = &trx;
    }
    void end(kvd::server_trx_t& trx) {
        node_->view_.trx = nullptr;
        kvd::server_trx_t::commit(&trx);
    }
};

// Three values of one chain, laid out by hand. Value 0 starts at offset o of page P (after o
// bytes of another column) and runs into page Q; value 1 goes on where it ends and ends exactly
// at Q's payload end; value 2 therefore starts at offset 0 of a page stored for it: here P, whose
// first bytes are 0x55 like every stream of the block (a reader takes any page of the storage).
// All three are the same stepped line of s stream bytes, with o + 2s = 2B, o below B and 8192.
//
// The column, field by field: G 1, M 1; first pages P and P (values 0 and 2): equal, so absolute
// mode on base P with the one symbol 0 (9 + 8 bits against 18 + 4 bit_width(P) in delta mode);
// last pages Q alone (value 0): delta mode, symbol bit_width(Q); sizes s, types 3, point counts
// 4s + 1 and part counts 1, three times each: absolute mode on that base; first x and y 0: delta
// mode, symbol 0; x deltas symbol 3, y deltas symbol 0; part lengths empty; the grid (0, 0, 1, 1).
// Rows: value 0 its offset o in 13 bits and Q's raw bits (it ends past P); value 1 nothing at all
// (it goes on in Q, and ends at B, not past it: no last page); value 2 nothing (its first page
// has the one symbol, offset 0 is implied, it ends inside P).
TEST_P(HuffShapeChains, ValuesSharingPagesAndOneEndingAtThePayloadAreWrittenBackAsRead) {
    const std::uint32_t b = payload();
    const std::uint32_t s = (2 * b - std::min(b - 1, 8191u) + 1) / 2;
    const std::uint32_t o = 2 * b - 2 * s;
    ASSERT_LT(o, std::min(b, 8192u));
    const std::uint32_t n = 4 * s + 1;
    kvd::server_trx_t trx(*cache_);
    begin(trx);
    const std::vector<std::uint8_t> bytes(b, 0x55);
    kvd::blob_pages_t chain = pages(trx);
    const kvd::page_ref_t before = chain.write(bytes.data(), o, nullptr);
    const kvd::page_ref_t first = chain.write(bytes.data(), s, &before);
    const kvd::page_ref_t second = chain.write(bytes.data(), s, &first);
    const std::uint32_t p = first.first_page;
    const std::uint32_t q = first.last_page;
    ASSERT_EQ(first.start_offset, o);
    ASSERT_NE(q, p);
    ASSERT_EQ(second.first_page, q);
    ASSERT_EQ(second.last_page, q);
    ASSERT_EQ(second.end_offset, 0u);

    bits_t col = paged_column_head();
    base_only_header(col, p, 32);
    single_symbol_header(col, symbol_of(q), 32);
    base_only_header(col, s, 32);
    base_only_header(col, 3, 32);
    base_only_header(col, n, 32);
    base_only_header(col, 1, 32);
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, 3, 64);
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, -1, 32);
    for (const double d : {0.0, 0.0, 1.0, 1.0}) col.put_double(d);
    col.put(o, 13);
    put_raw(col, q);

    kvd::huffShapeCompressor* d = node_->decode(col.bytes(), 3);
    const kvd::page_ref_t& v1 = node_->slot(1)->pages;
    EXPECT_EQ(v1.first_page, q);
    EXPECT_EQ(v1.start_offset, first.end_offset);
    EXPECT_EQ(v1.last_page, q);
    EXPECT_EQ(v1.end_offset, 0u);
    const kvd::page_ref_t& v2 = node_->slot(2)->pages;
    EXPECT_EQ(v2.first_page, p);
    EXPECT_EQ(v2.start_offset, 0u);
    EXPECT_EQ(v2.last_page, p);
    for (std::size_t r = 0; r < 3; ++r) expect_stepped_line(*node_->slot(r), s, "row " + std::to_string(r));
    EXPECT_EQ(node_->encode(*d, true), col.bytes());
    end(trx);
}

// The point coders of page mode are planned from the values themselves. A line of two points in
// two parts, (0, 0) then (5, 0), and a line of one point at (0, 0), on the grid (0, 0, 1, 1):
//   first pages P alone: delta mode, symbol bit_width(P); last pages empty; sizes: 1 alone (the
//   line of one point has no stream, and no size): delta mode, symbol 1;
//   types 3, 3: absolute mode on base 3;
//   point counts 2, 1 and part counts 2, 1: absolute mode on base 1 (21 + 9 bits against 33 in
//   delta mode, whose differences 2 and -1 fall into both halves): few-symbols 0, lower half
//   with 2 symbols (1 in 5 bits), no upper half, first symbol 0 (5 bits), code lengths 1 and 1
//   (3 bits each); symbol 0 codes as 0, symbol 1 as 1;
//   first x and y 0, 0: delta mode, symbol 0;
//   x deltas 5 alone (symbol 3), y deltas 0 alone (symbol 0), part lengths 1 alone (symbol 1):
//   delta mode.
// Rows: the first line's count 1 and part count 1 (one bit each), P's raw bits, offset 0 in 13
// bits; the second line's count and part count 0 (one bit each). The stream, in P from offset 0:
// the part length (no bits), x delta 5 (raw bits 01), y delta 0 (none): one byte 01.
TEST_P(HuffShapeChains, PageModeCodesArePlannedFromTheValuesAlone) {
    kvd::server_trx_t trx(*cache_);
    begin(trx);
    const std::vector<std::optional<ravel::shp_t>> values = {make_test_shape(3, {{{0, 0}}, {{5, 0}}}),
                                                             make_test_shape(3, {{{0, 0}}})};
    node_->make_rows(values);
    auto c = node_->compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    ASSERT_TRUE(c->page_mode());
    ASSERT_TRUE(node_->slot(0)->stored);
    const std::uint32_t p = node_->slot(0)->pages.first_page;
    ASSERT_GT(p, 0u);

    bits_t col = paged_column_head();
    single_symbol_header(col, symbol_of(p), 32);
    single_symbol_header(col, -1, 32);
    single_symbol_header(col, 1, 32);
    base_only_header(col, 3, 32);
    for (int coder = 0; coder < 2; ++coder) {  // point counts, part counts
        col.put(1, 1);
        put_svarint(col, 1);
        col.put(0, 1);
        col.put(1, 1);
        col.put(1, 5);
        col.put(0, 1);
        col.put(0, 5);
        col.put(1, 3);
        col.put(1, 3);
    }
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, 3, 64);
    single_symbol_header(col, 0, 64);
    single_symbol_header(col, 1, 32);
    for (const double d : {0.0, 0.0, 1.0, 1.0}) col.put_double(d);
    col.put(1, 1);
    col.put(1, 1);
    put_raw(col, p);
    col.put(0, 13);
    col.put(0, 1);
    col.put(0, 1);
    EXPECT_EQ(image, col.bytes());
    std::uint8_t stream = 0xFF;
    ASSERT_TRUE(pages(trx).read(node_->slot(0)->pages, 1, &stream));
    EXPECT_EQ(stream, 0x01);
    EXPECT_EQ(node_->slot(0)->size, 1u);

    node_->decode(image, 2);
    for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(node_->shape_of(r), *values[r]) << r;
    end(trx);
}

// One paged value laid out by hand: a line of two points (0, 0), (5, 0) in two parts whose first
// part has `length` points. G 1, M 1; first pages P alone; last pages empty; sizes 1; type 3
// (symbol 2, raw 1), count 2 (symbol 2, raw 0), parts 2 (symbol 2, raw 0); first x and y 0;
// x deltas symbol 3, y deltas symbol 0; part lengths the length's symbol; the grid (0, 0, 1, 1);
// the row's raw bits, P's raw bits and offset 0. The stream: the length's raw bits, then 01.
bits_t two_part_line_column(std::uint32_t page, std::uint32_t length) {
    bits_t col = paged_column_head();
    single_symbol_header(col, symbol_of(page), 32);
    single_symbol_header(col, -1, 32);
    single_symbol_header(col, 1, 32);
    for (const int symbol : {2, 2, 2}) single_symbol_header(col, symbol, 32);
    for (const int symbol : {0, 0, 3, 0}) single_symbol_header(col, symbol, 64);
    single_symbol_header(col, symbol_of(length), 32);
    for (const double d : {0.0, 0.0, 1.0, 1.0}) col.put_double(d);
    col.put(1, 1);
    col.put(0, 1);
    col.put(0, 1);
    put_raw(col, page);
    col.put(0, 13);
    return col;
}

// Part lengths come from the page as they come from the column: a first part longer than the
// value is damage, whichever way the value is read or written again.
TEST_P(HuffShapeChains, PartLengthPastThePointsInAPagedStreamRaises) {
    kvd::server_trx_t trx(*cache_);
    begin(trx);
    struct length_case_t {
        std::uint32_t length;
        std::uint8_t stream;  // the length's raw bits, then the x delta's 01
    };
    for (const length_case_t& k : {length_case_t{1, 0x01}, length_case_t{2, 0x02}, length_case_t{3, 0x03},
                                   length_case_t{5, 0x05}}) {
        SCOPED_TRACE(k.length);
        const kvd::page_ref_t ref = pages(trx).write(&k.stream, 1, nullptr);
        kvd::huffShapeCompressor* d = node_->decode(two_part_line_column(ref.first_page, k.length).bytes(), 1);
        ASSERT_TRUE(node_->slot(0)->stored);
        kvd::shape_handle_t& slot = *node_->slot(0);
        ravel::shp_t shape;
        if (k.length <= 2) {
            ASSERT_TRUE(slot.get_shape(shape, nullptr));
            EXPECT_EQ(shape.parts()[1], static_cast<std::int32_t>(k.length));
            EXPECT_EQ(point_of(shape, 1), std::make_pair(5.0, 0.0));
            continue;
        }
        kvd::shape_point_cursor_t cursor;
        EXPECT_EQ(raised_text([&] { slot.get_shape(shape, nullptr); }), "damaged shape value");
        EXPECT_EQ(raised_text([&] { cursor.open(slot); }), "damaged shape value");
        EXPECT_EQ(raised_text([&] { d->rows_changed(0, true); }), "damaged shape value");
    }
    end(trx);
}

// A value whose chain breaks off (its first page no longer leads to its last) reads as no shape,
// and the block cannot write its pages again: it raises rather than storing what it did not read.
TEST_P(HuffShapeChains, ValueOnABrokenChainReadsAsNoShapeAndIsNotWrittenAgain) {
    const std::uint32_t b = payload();
    const std::uint32_t o = std::min(b - 1, 8191u);
    const std::uint32_t s = b - o + 1;  // one byte into the next page
    const std::uint32_t n = 4 * s + 1;
    kvd::server_trx_t trx(*cache_);
    begin(trx);
    const std::vector<std::uint8_t> bytes(b, 0x55);
    kvd::blob_pages_t chain = pages(trx);
    const kvd::page_ref_t before = chain.write(bytes.data(), o, nullptr);
    const kvd::page_ref_t ref = chain.write(bytes.data(), s, &before);
    ASSERT_EQ(ref.start_offset, o);
    ASSERT_NE(ref.last_page, ref.first_page);

    // G 1, M 1; first pages, last pages, sizes, types, counts: one value each (delta mode, its
    // bit length); parts 1; first x and y 0; x deltas symbol 3, y deltas 0; no part lengths.
    bits_t col = paged_column_head();
    for (const std::uint32_t v : {ref.first_page, ref.last_page, s, 3u, n, 1u}) single_symbol_header(col, symbol_of(v), 32);
    for (const int symbol : {0, 0, 3, 0}) single_symbol_header(col, symbol, 64);
    single_symbol_header(col, -1, 32);
    for (const double d : {0.0, 0.0, 1.0, 1.0}) col.put_double(d);
    col.put(1, 1);  // type 3
    put_raw(col, n);
    put_raw(col, s);
    put_raw(col, ref.first_page);
    col.put(o, 13);
    put_raw(col, ref.last_page);
    kvd::huffShapeCompressor* d = node_->decode(col.bytes(), 1);
    expect_stepped_line(*node_->slot(0), s, "whole chain");

    ASSERT_NE(cache_->pin_page(&trx, ref.first_page), nullptr);
    kvd::page_copy_t* page = cache_->modify_page(ref.first_page, &trx);
    ASSERT_NE(page, nullptr);
    page->set_word(2, 0);  // the chain ends in its first page
    cache_->unpin_page(page, &trx, false);

    kvd::shape_handle_t& slot = *node_->slot(0);
    ravel::shp_t shape;
    ravel::bbox_t box;
    kvd::shape_point_cursor_t cursor;
    EXPECT_FALSE(slot.get_shape(shape, nullptr));
    EXPECT_FALSE(slot.get_extent(box));
    EXPECT_FALSE(cursor.open(slot));
    EXPECT_EQ(raised_text([&] { d->rows_changed(0, true); }), "shape value: page chain damaged");
    end(trx);
}

// A value's own stream may take up to 32 bits of code and 63 raw bits for each of its numbers:
// a line whose points jump about a range of 2^51 goes to its page whole and reads back.
TEST_P(HuffShapeChains, PagedValueWithDeltasOfFiftyBitsReadsBack) {
    kvd::server_trx_t trx(*cache_);
    begin(trx);
    kvd::testing::test_part_t line;
    std::uint64_t state = 7;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(static_cast<std::int64_t>(state >> 13) - (std::int64_t{1} << 50));
    };
    for (int i = 0; i < 400; ++i) {
        const double x = next();
        line.emplace_back(x, next());
    }
    const ravel::shp_t value = make_test_shape(3, {line});
    node_->make_rows({value});
    auto c = node_->compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    ASSERT_TRUE(node_->slot(0)->stored);
    EXPECT_GT(node_->slot(0)->size, 400u * 12u);  // more than 12 bytes a point
    node_->decode(image, 1);
    EXPECT_EQ(node_->shape_of(0), value);
    end(trx);
}

INSTANTIATE_TEST_SUITE_P(Storages, HuffShapeChains,
                         testing::Values(storage_case_t{"pages8k", 8192, true}, storage_case_t{"pages16k", 16384, true}),
                         [](const testing::TestParamInfo<storage_case_t>& info) { return info.param.name; });

using HuffShapeRaw = ShapeColumn;

// A raw block writes 4 bytes of size before each value: a block of many small values, which a
// grid cannot hold, is written whole and reads back.
TEST_F(HuffShapeRaw, ManySmallRawValuesAreWrittenWhole) {
    std::vector<std::optional<ravel::shp_t>> values;
    for (int i = 0; i < 2000; ++i) {
        ravel::shp_t z;
        z.init(ravel::shape_point_z, 1, 0);
        const double xy[] = {static_cast<double>(i), -0.5 * i};
        z.set_points(xy, 1);
        values.emplace_back(z);
    }
    make_rows(values);
    auto c = compressor();
    append_all(*c);
    const auto image = encode(*c, true);
    ASSERT_FALSE(c->hasGrid);
    decode(image, values.size());
    for (const std::size_t r : {std::size_t{0}, std::size_t{999}, std::size_t{1999}}) EXPECT_EQ(shape_of(r), *values[r]) << r;
}

// Damaged plain values: fewer than the 4 bytes of a type word, a type code no shape has (2, whose
// buffer is the 4 bytes of its type), a multipoint whose count is negative.
struct damaged_value_t {
    const char* what;
    std::vector<std::uint8_t> bytes;
};

std::vector<damaged_value_t> damaged_values() {
    std::vector<std::uint8_t> negative(40, 0);
    negative[0] = 8;
    for (std::size_t i = 36; i < 40; ++i) negative[i] = 0xFF;
    return {{"1 byte", {1}}, {"2 bytes", {1, 0}}, {"3 bytes", {1, 0, 0}}, {"type 2", {2, 0, 0, 0}}, {"count -1", negative}};
}

// A present value is refused when appended if its bytes are damaged, whether the block is raw or
// on a grid; a value without any bytes is taken as the null shape, before and after the block has
// its grid alike.
TEST_F(HuffShapeRaw, DamagedPlainValuesAreRefusedWhenAppended) {
    for (const damaged_value_t& v : damaged_values()) {
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(std::string(v.what) + (grid ? " on a grid" : " raw"));
            make_rows({make_test_shape(1, {{{1, 2}}})});
            kvd::shape_handle_t& s = *slot(0);
            std::vector<std::uint8_t> bytes = v.bytes;
            s.free_data();
            s.data = bytes.data();
            s.size = static_cast<std::uint32_t>(bytes.size());
            auto c = compressor();
            if (grid) c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
            EXPECT_EQ(raised_text([&] { c->append(0); }), "damaged shape value");
            s.data = nullptr;
            s.size = 0;
        }
    }
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "on a grid" : "raw");
        make_rows({make_test_shape(1, {{{1, 2}}}), make_test_shape(1, {{{3, 4}}})});
        slot(1)->free_data();
        slot(1)->size = 0;
        auto c = compressor();
        if (grid) c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
        append_all(*c);
        const auto image = encode(*c, true);
        decode(image, 2);
        EXPECT_EQ(shape_of(0).type(), 1);
        ASSERT_NE(slot(1), nullptr);
        EXPECT_EQ(shape_of(1).type(), 0);
        EXPECT_EQ(shape_of(1).num_points(), 0);
    }
}

// A raw column read into memory of its own (no arena): a damaged value raises, and no value is
// read past its bytes.
TEST_F(HuffShapeRaw, RawValueOfFewerThanFourBytesIsDamageWithoutAnArena) {
    auto raw_column = [](const std::vector<std::uint8_t>& value) {
        bits_t b;
        b.put(2, 8);
        b.put(1, 8);
        b.put(0, 1);  // no row absent
        b.put(0, 1);  // G 0
        b.put(value.size(), 32);
        for (const std::uint8_t byte : value) b.put(byte, 8);
        b.put(0, 32);  // room for the reader's look-ahead
        return b;
    };
    auto read_alone = [&](const bits_t& column) {
        empty_rows(1);
        view_.arena = nullptr;
        decoded_.reset();
        decoded_ = compressor();
        kvd::bit_reader_t reader(column.bytes().data(), column.bytes().size());
        kvd::read_stored(*decoded_, reader);
    };
    EXPECT_EQ(raised_text([&] { read_alone(raw_column({})); }), "damaged shape value");
    for (const damaged_value_t& v : damaged_values()) {
        SCOPED_TRACE(v.what);
        EXPECT_EQ(raised_text([&] { read_alone(raw_column(v.bytes)); }), "damaged shape value");
    }
    // The null shape: 4 bytes of type 0.
    read_alone(raw_column({0, 0, 0, 0}));
    ASSERT_NE(slot(0), nullptr);
    EXPECT_EQ(slot(0)->size, 4u);
    EXPECT_EQ(shape_of(0).type(), 0);
}

}  // namespace
