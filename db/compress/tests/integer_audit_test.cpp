// The value statistics coder's removal pricing, the integer-reader adapter, the stored forms of
// the address and number-length classes, and number-length decoding straight into fresh rows.
#include "db/compress/int_compressors.h"
#include "db/compress/numlen_int_compressors.h"
#include "db/compress/value_stats.h"

#include "db/compress/tests/entry_node.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::entry_node_t;
using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;
using bytes_t = std::vector<std::uint8_t>;
using values_t = std::vector<std::optional<std::int64_t>>;

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

void append_all(value_stats32_t& coder, const std::vector<std::int32_t>& values) {
    for (const std::int32_t& v : values) coder.append(&v);
}

// Header and values of `rows` into a fresh stream.
bytes_t encode_run(value_stats32_t& coder, const std::vector<std::int32_t>& rows) {
    bytes_t buffer(256);
    bit_writer_t w(buffer.data(), buffer.size());
    coder.write_header(w);
    coder.write_values(w, rows.data(), static_cast<std::int32_t>(rows.size()), sizeof(std::int32_t));
    buffer.resize(w.finish());
    return buffer;
}

// The first n values of a stored run.
std::vector<std::int32_t> decode_run(const bytes_t& stream, std::size_t n) {
    value_stats32_t reader;
    bit_reader_t r(stream.data(), stream.size());
    reader.read_header(r);
    std::vector<std::int32_t> out(n);
    reader.read_values(r, out.data(), static_cast<std::int32_t>(n), sizeof(std::int32_t));
    return out;
}

// A removal in the difference form prices one escape from the largest magnitude the value
// range holds: of the maximum when it is positive, of the negated minimum when it is negative,
// whichever has more 7-bit groups when both are. Every run below steps evenly (width 0), so
// the size is 72 + 2e + 2, plus one bit per coded difference for the escape code that the
// width must now hold.
TEST(IntegerAudit, ARemovalPricesItsEscapeFromTheLargerMagnitudeOfTheRange) {
    struct case_t {
        const char* what;
        std::vector<std::int32_t> values;
        std::int32_t groups;  // 7-bit groups of the magnitude priced
    };
    const case_t cases[] = {
        {"positive only: 500", {100, 200, 300, 400, 500}, 2},
        {"negative only: 3000", {-3000, -2000, -1000, 0}, 2},
        {"both, the minimum larger: 30000", {-30000, -20000, -10000, 0, 10000}, 3},
        {"both, the maximum larger: 29900", {-100, 9900, 19900, 29900}, 3},
        {"one group each way: 120", {-60, -40, -20, 0, 20, 40, 60, 80, 100, 120}, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        value_stats32_t coder;
        append_all(coder, c.values);
        ASSERT_FALSE(coder.by_offset());
        ASSERT_EQ(coder.size(), 6 + 2 + 64);
        const std::int32_t e = 8 * c.groups;
        const std::int32_t coded = static_cast<std::int32_t>(c.values.size()) - 2;
        EXPECT_EQ(coder.remove(), 72 + 2 * e + 2 + coded);
        EXPECT_EQ(coder.width(), 1);
        // The run without its second value still reads back.
        std::vector<std::int32_t> rows = c.values;
        rows.erase(rows.begin() + 1);
        EXPECT_EQ(decode_run(encode_run(coder, rows), rows.size()), rows);
    }
}

// n removals at once cost what n single removals cost.
TEST(IntegerAudit, RemovingSeveralValuesAtOncePricesEachAsAnEscape) {
    const std::vector<std::int32_t> values = {100, 200, 300, 400, 500};
    value_stats32_t coder;
    append_all(coder, values);
    // First: 72 + 2 * 16 + 2 and one bit for each of the 3 coded differences (109); second:
    // + 2 * 16 - 1 + 2 at width 1.
    EXPECT_EQ(coder.remove_n(2), 142);
    EXPECT_EQ(coder.count(), 3);
    EXPECT_EQ(coder.escapes(), 2);
    EXPECT_EQ(coder.width(), 1);
    EXPECT_FALSE(coder.by_offset());
    EXPECT_EQ(coder.remove_n(0), 142);
}

// Counting for a rebuild, the second value sets the difference range to its difference, also
// when that is the most negative one (widening the empty range would keep its upper end).
TEST(IntegerAudit, TheSecondValueCountedSetsTheDifferenceRange) {
    const std::vector<std::int32_t> values = {0, INT32_MIN};
    value_stats32_t coder;
    // Offsets would take bw(2^31) = 32 bits each (96 bits); the differences 64 with width 0.
    EXPECT_EQ(coder.add_run(values.data(), 2, sizeof(std::int32_t)), 6 + 2 + 64);
    EXPECT_FALSE(coder.by_offset());
    EXPECT_EQ(coder.dmin(), INT32_MIN);
    EXPECT_EQ(coder.dmax(), INT32_MIN);
    EXPECT_EQ(coder.width(), 0);
    EXPECT_EQ(decode_run(encode_run(coder, values), 2), values);

    const std::vector<std::int64_t> wide = {0, INT64_MIN};
    value_stats64_t coder64(7);
    EXPECT_EQ(coder64.add_run(wide.data(), 2, sizeof(std::int64_t)), 7 + 2 + 128);
    EXPECT_EQ(coder64.dmax(), INT64_MIN);
    EXPECT_EQ(coder64.width(), 0);
}

// A run counted with its escapes prices each escape's payload twice in the difference form.
TEST(IntegerAudit, ARunCountedWithEscapesPricesTheirPayloadTwice) {
    std::vector<std::int32_t> values;
    for (std::int32_t i = 1; i <= 10; ++i) values.push_back(1000 * i);
    const std::int32_t next = 11000;
    {
        value_stats32_t coder;
        append_all(coder, values);
        ASSERT_FALSE(coder.by_offset());
        // The removal's escape: the 7-bit groups of 10000 (2), e = 16, payload e + 1 = 17 bits.
        coder.remove();
        // Offsets: bw(10000) = 14 bits for 10 values and the base, 172; differences: width 0,
        // the base and the first value, and the payload twice: 64 + 34 = 98.
        EXPECT_EQ(coder.add_run_escapes(&next, 1, sizeof next), 6 + 2 + 98);
        EXPECT_FALSE(coder.by_offset());
    }
    {
        value_stats32_t coder;
        append_all(coder, values);
        // An inserted -7: one 7-bit group and the sign, 9 bits. Offsets: bw(11007) = 14 bits for
        // 12 values and the base, 200; differences: 64 + 18.
        const std::int32_t inserted = -7;
        coder.insert(&inserted);
        EXPECT_EQ(coder.add_run_escapes(&next, 1, sizeof next), 6 + 2 + 82);
        EXPECT_FALSE(coder.by_offset());
    }
}

// A saved append taken back with its state restored leaves the run as it was: the next value
// follows the one before the taken-back one, in the form the steps call for.
TEST(IntegerAudit, AnAppendAfterARestoredUndoFollowsThePreviousValue) {
    const std::vector<std::int32_t> values = {1000, 2000, 3000, 4000, 5000};
    value_stats32_t coder;
    append_all(coder, values);
    const std::int32_t tried = 9999;
    coder.append_saved(&tried, true);
    coder.undo(1, true);
    const std::int32_t next = 6000;
    // Steps of 1000 throughout: differences of width 0 (64 bits against 13 * 6 + 32).
    EXPECT_EQ(coder.append(&next), 6 + 2 + 64);
    EXPECT_FALSE(coder.by_offset());
    EXPECT_EQ(coder.escapes(), 0);
}

// A value inserted into an empty run starts the range: the range does not take in the empty
// state's 0, which would cost every entry bits for a value no row holds.
TEST(IntegerAudit, AnInsertIntoAnEmptyRunStartsTheRangeAtTheValue) {
    for (const std::int32_t v : {1000, -1000}) {
        SCOPED_TRACE(v);
        value_stats32_t coder;
        EXPECT_EQ(coder.insert(&v), 6 + 2 + 32);
        EXPECT_EQ(coder.min(), v);
        EXPECT_EQ(coder.max(), v);
        EXPECT_EQ(coder.width(), 0);
        EXPECT_TRUE(coder.by_offset());
        EXPECT_EQ(coder.escapes(), 1);
    }
}

// A run whose values were all removed writes the empty header (escape 0, offsets, width 0,
// base 0), whatever form and escapes it counted before.
TEST(IntegerAudit, ARunEmptiedByRemovalsWritesTheEmptyHeader) {
    const std::vector<std::vector<std::int32_t>> runs = {{10, 11, 12, 13}, {1000, 2000, 3000, 4000, 5000}};
    for (const auto& run : runs) {
        value_stats32_t coder;
        append_all(coder, run);
        coder.remove_n(static_cast<std::int32_t>(run.size()));
        // A value appended now is a first value again: offsets of width 0.
        value_stats32_t refilled = coder;
        const std::int32_t v = 7;
        EXPECT_EQ(refilled.append(&v), 6 + 2 + 32);
        EXPECT_TRUE(refilled.by_offset());
        EXPECT_EQ(refilled.width(), 0);
        EXPECT_EQ(encode_run(coder, {}), (bytes_t{0x02, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(coder.size(), 6 + 2 + 32);
        EXPECT_EQ(coder.escapes(), 0);
    }
}

// Once an escape is counted, an appended value keeps the offset form, whose price holds the
// out-of-order value; the difference form would price the run without it.
TEST(IntegerAudit, AnAppendAfterAnEscapeKeepsTheOffsetForm) {
    // 1000, 2000, 3000 step evenly (differences: 64 bits against 11 * 3 + 32); 1500 is then
    // inserted among them and 4000 appended: offsets of bw(3000) = 12 bits.
    const std::vector<std::int32_t> values = {1000, 2000, 3000};
    value_stats32_t coder;
    append_all(coder, values);
    ASSERT_FALSE(coder.by_offset());
    const std::int32_t inserted = 1500;
    EXPECT_EQ(coder.insert(&inserted), 40 + 4 * 11);
    const std::int32_t next = 4000;
    EXPECT_EQ(coder.append(&next), 40 + 5 * 12);
    EXPECT_TRUE(coder.by_offset());
    EXPECT_EQ(coder.width(), 12);
    const std::vector<std::int32_t> rows = {1000, 1500, 2000, 3000, 4000};
    const bytes_t stream = encode_run(coder, rows);
    EXPECT_EQ(stream.size(), 13u);  // 40 + 5 * 12 bits
    EXPECT_EQ(decode_run(stream, rows.size()), rows);
}

// The integer-reader adapter reads a run that the coder wrote, value by value, in both forms
// and through escapes.
TEST(IntegerAudit, TheIntegerReaderAdapterReadsRunsValueByValue) {
    struct case_t {
        const char* what;
        std::vector<std::int32_t> counted;
        bool remove;  // count an escape before writing
        std::vector<std::int32_t> rows;
    };
    const case_t cases[] = {
        {"offsets", {10, 11, 12, 13}, false, {10, 11, 12, 13}},
        {"differences", {1000, 2000, 3000, 4000, 5000}, false, {1000, 2000, 3000, 4000, 5000}},
        {"differences with escapes", {100, 200, 300, 400, 500}, true, {100, 200, -7, 300, INT32_MIN, 400}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        value_stats32_t coder;
        append_all(coder, c.counted);
        if (c.remove) coder.remove();
        const bytes_t stream = encode_run(coder, c.rows);
        generalStdIntComp adapter;
        generalIntCompressor& reader = adapter;
        bit_reader_t r(stream.data(), stream.size());
        reader.read_header(r);
        std::vector<std::int32_t> out;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            std::int32_t v = 0;
            reader.read_value(r, v);
            out.push_back(v);
        }
        EXPECT_EQ(out, c.rows);
    }
}

// Stored forms written out bit by bit, least significant bit of each byte first.
TEST(IntegerAudit, AddressAndNumberLengthColumnsStoreTheirGoldenForms) {
    register_integer_compressors();
    register_numlen_integer_compressors();
    struct case_t {
        const char* what;
        std::int32_t index;  // in the 32-bit family
        values_t values;     // nullopt: a row without the column
        bool addresses;      // the values are the entries' child words, link entry included
        bytes_t stored;
        std::int32_t size_bits;
    };
    const case_t cases[] = {
        // Children 100, 107, 114 (the link entry first): index 02, presence index 01, bit 16 the
        // one-bit "none absent" form; bit 17 escape 0, 18 form 1 (offsets: 4 * 3 + 32 < 64),
        // 19-24 width 4 (bit 21); 25-56 minimum 100 (bits 27, 30, 31); then 0, 7, 14 in 4 bits
        // at 57, 61 (bits 61-63), 65 (bits 66-68). Size 8 + 9 + 6 + 2 + 44.
        {"fixed-width addresses", 2, {100, 107, 114}, true, {0x02, 0x01, 0x24, 0xC8, 0, 0, 0, 0xE0, 0x1C}, 69},
        // The same children in the number-length class: bits 17-32 first = svarint(100) = C8 01;
        // bit 33 delta mode 0, 34 one symbol, 35 present, 36-41 symbol 3 (differences of 7,
        // no code bits), then the two raw bits 11 of each 7 at 42 and 44.
        {"number-length addresses", 4, {100, 107, 114}, true, {0x04, 0x01, 0x90, 0x03, 0x3C, 0x3C}, 46},
        // Every row absent: the index, the presence index and the bits 1, 1.
        {"number-length, all absent", 3, {std::nullopt, std::nullopt}, false, {0x03, 0x01, 0x03}, 18},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        entry_node_t node(column_int64, c.values.size(), /*leading_link=*/c.addresses);
        if (c.addresses)
            for (std::size_t i = 0; i < c.values.size(); ++i) node.entry(i).child = static_cast<std::uint32_t>(*c.values[i]);
        else
            node.set_ints(c.values);
        owned_t compressor(family_int32, c.index, node.view());
        if (c.addresses) compressor->set_column(1);  // the row set lies beyond the layout's columns
        for (std::uint32_t r = 0; r < node.size(); ++r) compressor->append(r);
        const image_t image = write_image(*compressor.object);
        EXPECT_EQ(image.bytes, c.stored);
        EXPECT_EQ(compressor->size_bits(), c.size_bits);
        entry_node_t fresh(column_int64, c.values.size(), c.addresses);
        fresh.scramble();
        owned_t reader(family_int32, 1, fresh.view());
        if (c.addresses) reader->set_column(1);
        read_image(*reader.object, image);
        EXPECT_EQ(reader->index(), c.index);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            if (c.addresses)
                EXPECT_EQ(fresh.entry(i).child, static_cast<std::uint32_t>(*c.values[i])) << i;
            else
                EXPECT_EQ(fresh.ints()[i], c.values[i]) << i;
        }
    }
}

// Taking back a row without a value leaves the counted values alone: the next value is priced
// as the run's next one.
TEST(IntegerAudit, TakingBackARowWithoutAValueKeepsTheValuesCounted) {
    register_integer_compressors();
    entry_node_t node(column_int64, 3);
    node.set_ints({10, 11, std::nullopt});
    owned_t c(family_int32, 1, node.view());
    c->append(0);
    c->append(1);
    c->append_saved(2);
    c->undo_append(2, false);
    node.layout().set_present(node.row(2), 0, true);
    node.layout().set_int(node.row(2), 0, 12);
    // 10, 11, 12 in offsets of 2 bits behind a one-bit bitmap: 8 + 9 + 6 + 2 + 32 + 3 * 2.
    EXPECT_EQ(c->append(2), 63);
    owned_t direct(family_int32, 1, node.view());
    for (std::uint32_t r = 0; r < 3; ++r) direct->append(r);
    EXPECT_EQ(direct->size_bits(), 63);
}

// A present row inserted into a number-length column that has no first value yet becomes the
// first value, priced as an append is.
TEST(IntegerAudit, AnInsertIntoAnEmptyNumberLengthColumnIsPricedAsAnAppend) {
    register_numlen_integer_compressors();
    for (const compressor_family_t family : {family_int32, family_int64}) {
        SCOPED_TRACE(family);
        entry_node_t node(column_int64, 3);
        node.set_ints({std::nullopt, 42, 7});
        owned_t inserted(family, 3, node.view());
        owned_t appended(family, 3, node.view());
        EXPECT_EQ(inserted->append(0), appended->append(0));
        EXPECT_EQ(inserted->insert(1), appended->append(1));
        EXPECT_EQ(inserted->append(2), appended->append(2));
        const auto first = [&](const owned_t& c) {
            if (family == family_int32) return dynamic_cast<const generalNumlenCompressor<intValGet>&>(*c.object).first();
            return dynamic_cast<const generalNumlenCompressor<int64ValGet>&>(*c.object).first();
        };
        EXPECT_EQ(first(inserted), 42);
        EXPECT_EQ(first(appended), 42);
    }
}

// Clearing a number-length column forgets its first value: the next present row is the first.
TEST(IntegerAudit, AClearedNumberLengthColumnTakesTheNextValueAsItsFirst) {
    register_numlen_integer_compressors();
    entry_node_t node(column_int64, 2);
    node.set_ints({10, -300});
    owned_t c(family_int64, 3, node.view());
    c->append(0);
    c->clear();
    c->append(1);
    const auto& numlen = dynamic_cast<const generalNumlenCompressor<int64ValGet>&>(*c.object);
    EXPECT_EQ(numlen.first(), -300);
}

// A cleared number-length column prices the rows it counts next as a new one does: nothing of
// what it counted before (its codes, its base, its mode) is left to price them. The first node's
// values spread over many length classes, the second's are all alike.
TEST(IntegerAudit, AClearedNumberLengthColumnEstimatesAsANewOne) {
    register_numlen_integer_compressors();
    for (const compressor_family_t family : {family_int32, family_int64}) {
        SCOPED_TRACE(family);
        const std::int32_t type = family == family_int32 ? column_int : column_int64;
        entry_node_t before(type, 8), after(type, 6);
        before.set_ints({5, -70000, 3, 900000, -2, 1 << 20, 17, -(1 << 25)});
        after.set_ints({100, 101, 102, 103, 104, 105});
        owned_t cleared(family, 3, before.view());
        for (std::uint32_t r = 0; r < before.size(); ++r) cleared->append(r);
        cleared->clear();
        cleared->set_section(after.view());
        owned_t fresh(family, 3, after.view());
        for (std::uint32_t r = 0; r < after.size(); ++r) EXPECT_EQ(cleared->append(r), fresh->append(r)) << r;
        EXPECT_EQ(cleared->size_bits(), fresh->size_bits());
    }
}

// Inserting before every present row prices the old first value among the coder's absolute
// statistics; removing a row takes its value out of them again.
TEST(IntegerAudit, NumberLengthInsertsAndRemovalsKeepTheAbsoluteStatistics) {
    register_numlen_integer_compressors();
    entry_node_t node(column_int64, 4);
    node.set_ints({std::nullopt, 50, 40, 60});
    owned_t c(family_int64, 3, node.view());
    const auto& numlen = dynamic_cast<const generalNumlenCompressor<int64ValGet>&>(*c.object);
    c->append(0);
    c->append(2);  // 40, the first value: not in the coder's statistics
    c->append(3);  // 60
    EXPECT_EQ(numlen.coder().absolute_total(), 1);
    EXPECT_EQ(numlen.coder().sum(), 60.0);
    c->insert(1);  // 50 before every present row: 40 is priced now
    EXPECT_EQ(numlen.first(), 50);
    EXPECT_EQ(numlen.coder().absolute_total(), 2);
    EXPECT_EQ(numlen.coder().sum(), 100.0);
    EXPECT_TRUE(numlen.coder().absolute());
    c->remove(3);
    EXPECT_EQ(numlen.coder().absolute_total(), 1);
    EXPECT_EQ(numlen.coder().sum(), 40.0);
    EXPECT_TRUE(numlen.coder().absolute());
}

// Rows just made for a node being decoded, their bytes in one piece as the node reader lays
// them out (row r at data + r * stride), so that column decoders may write straight there.
class fresh_node_t {
public:
    fresh_node_t(std::size_t n, bool leading_link) : layout_(1, &type_), entries_(new node_entry_t[n]) {
        stride_ = (std::size_t{layout_.row_size()} + 7) & ~std::size_t{7};
        data_.assign((stride_ * n + 7) / 8 + 1, 0xA5A5A5A5A5A5A5A5u);
        auto* bytes = reinterpret_cast<std::uint8_t*>(data_.data());
        for (std::size_t i = 0; i < n; ++i) {
            row_t& row = entries_[i].row;
            row.data = bytes + i * stride_;
            row.flags = 0;  // the bytes are the node's, not the row's
            row.present = 1;
            row.size = static_cast<std::uint16_t>(layout_.row_size());
            pointers_.push_back(&row);
        }
        view_.row_count = static_cast<std::uint32_t>(n);
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.leading_link = leading_link ? 1 : 0;
        view_.fresh_data = bytes;
        view_.fresh_stride = static_cast<std::uint32_t>(stride_);
        view_.fresh_whole = 1;
    }

    node_view_t* view() { return &view_; }
    values_t ints() const { return kvd::testing::int_values(layout_, pointers_); }

private:
    std::int32_t type_ = column_int64;
    row_layout_t layout_;
    std::unique_ptr<node_entry_t[]> entries_;
    std::vector<std::uint64_t> data_;
    std::size_t stride_ = 0;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

// A number-length column whose rows all hold a value is decoded straight into fresh rows: the
// 32-bit class gives each row its value sign-extended, the 64-bit class the value itself, and a
// leading link row is left alone.
TEST(IntegerAudit, NumberLengthColumnsDecodeStraightIntoFreshRows) {
    register_integer_compressors();
    register_numlen_integer_compressors();
    struct case_t {
        const char* what;
        compressor_family_t family;
        bool leading_link;
        values_t values;  // row 0 is the link row when leading_link
    };
    const case_t cases[] = {
        {"32-bit extremes", family_int32, false, {i32_min, i32_max, -1, 0, 5, i32_min, -200000}},
        {"32-bit after a link row", family_int32, true, {0, -5, 70000, i32_max, i32_min}},
        {"32-bit steady step", family_int32, false, {-10, -3, 4, 11, 18, 25}},
        {"64-bit extremes", family_int64, false, {i64_min, i64_max, -1, 0, i64_min, 1LL << 40}},
        {"64-bit after a link row", family_int64, true, {0, -(1LL << 50), 3, i64_max}},
        {"one value", family_int64, false, {-77}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        entry_node_t node(column_int64, c.values.size(), c.leading_link);
        node.set_ints(c.values);
        owned_t writer(c.family, 3, node.view());
        for (std::uint32_t r = node.view()->first_data_row(); r < node.size(); ++r) writer->append(r);
        const image_t image = write_image(*writer.object);

        fresh_node_t fresh(c.values.size(), c.leading_link);
        owned_t reader(c.family, 1, fresh.view());
        read_image(*reader.object, image);
        EXPECT_EQ(fresh.view()->fresh_column_written, 1);
        const values_t got = fresh.ints();
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            if (c.leading_link && i == 0)
                EXPECT_EQ(got[0], static_cast<std::int64_t>(0xA5A5A5A5A5A5A5A5u)) << "the link row was written";
            else
                EXPECT_EQ(got[i], c.values[i]) << i;
        }
        EXPECT_EQ(reader->size_bits(), writer->size_bits());
    }
}

}  // namespace
}  // namespace kvd
