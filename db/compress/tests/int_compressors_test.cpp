#include "db/compress/int_compressors.h"
#include "db/compress/numlen_int_compressors.h"

#include "db/compress/tests/entry_node.h"
#include "db/runtime/column_types.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using kvd::testing::entry_node_t;
using kvd::testing::heap_node_t;
using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;
using bytes_t = std::vector<std::uint8_t>;
using values_t = std::vector<std::optional<std::int64_t>>;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

class IntegerColumns : public ::testing::Test {
protected:
    void SetUp() override {
        register_integer_compressors();
        register_numlen_integer_compressors();
    }
    // Appends every row and returns the stored column.
    static image_t store(compressor_family_t family, std::int32_t index, entry_node_t& node) {
        owned_t c(family, index, node.view());
        for (std::uint32_t r = node.view()->first_data_row(); r < node.size(); ++r) c->append(r);
        return write_image(*c.object);
    }
};

// The stored forms below are written out bit by bit, least significant bit of each byte first.
TEST_F(IntegerColumns, StoresTheGoldenForms) {
    struct case_t {
        const char* what;
        compressor_family_t family;
        std::int32_t index;
        values_t values;
        bytes_t stored;
        std::int32_t size_bits;  // 0: not checked
    };
    const case_t cases[] = {
        // 10, 11, 12, 13 in 32 bits: index 01, presence index 01; bit 16 presence 0, 17 escape 0,
        // 18 form 1 (offsets), 19-24 width 2, 25-56 minimum 10, then 0, 1, 2, 3 in 2 bits at
        // 57, 59, 61, 63. Byte 2 = 0b00010100 (form, width bit 1) = 14; byte 3 = 10 << 1 = 14;
        // byte 7 = bit 59 (1 of value 1), bit 62 (value 2), bit 63 (value 3) = C8; byte 8 = bit 64
        // (the high bit of 3) = 01. size = 8 + 9 + (6 + 2 + 2 * 4 + 32) = 65.
        {"int32 10..13", family_int32, 1, {10, 11, 12, 13}, {0x01, 0x01, 0x14, 0x14, 0, 0, 0, 0xC8, 0x01}, 65},
        // Every row absent: index, presence index, bits 1, 1 and nothing else.
        {"all absent", family_int32, 1, {std::nullopt, std::nullopt}, {0x01, 0x01, 0x03}, 0},
        // -1 and 1 in 64 bits: offsets from -1 (bw(2) = 2: 2*2+64 < 0*1+128). Bits 16-18: 0, 0, 1;
        // 19-24 width 2 (byte 2 = 14); 25-88 minimum -1: byte 3 = FE, bytes 4-10 FF, bit 88 one;
        // 89-90 offset 0, 91-92 offset 2 (bit 92) -> byte 11 = 01 | 10 = 11.
        {"int64 -1, 1", family_int64, 1, {-1, 1}, {0x01, 0x01, 0x14, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11}, 0},
        // 0, max, -1 in the 7-bit class: offsets need 64 bits (256 bits), differences max, min
        // need 64 too (64*2 + 128 = 256, a tie takes differences). Bits 16-18: 0, 0, 0 (form 0);
        // 19-25 width 64 = 1000000 (bit 25 -> byte 3 = 02); 26-89 base dmin = min (bit 89 ->
        // byte 11 = 02); 90-153 the first value 0; 154-217 max - min = all ones (byte 19 = FC,
        // bytes 20-26 FF, byte 27 = 03); 218-281 min - min = 0 (bytes 28-35).
        {"width 64 in 7 bits", family_int64, 2, {0, i64_max, -1},
         {0x02, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        // -5 alone in a number-length column: index 03, presence 01, bit 16 presence 0, 17-24
        // first = svarint(-5) = 09 (byte 2 = 09 << 1 = 12), then the empty delta header 0, 1, 0
        // at bits 25-27 (byte 3 = 04).
        {"numlen -5", family_int32, 3, {-5}, {0x03, 0x01, 0x12, 0x04}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entry_node_t node(column_int64, c.values.size());
        node.set_ints(c.values);
        owned_t compressor(c.family, c.index, node.view());
        for (std::uint32_t r = 0; r < node.size(); ++r) compressor->append(r);
        if (c.size_bits != 0) {
            EXPECT_EQ(compressor->size_bits(), c.size_bits);
        }
        const image_t image = write_image(*compressor.object);
        EXPECT_EQ(image.bytes, c.stored);
        entry_node_t fresh(column_int64, c.values.size());
        fresh.scramble();
        owned_t reader(c.family, 1, fresh.view());
        read_image(*reader.object, image);
        EXPECT_EQ(reader->index(), c.index);
        EXPECT_EQ(fresh.ints(), c.values);
        // The column read knows the size it was written with, an all-absent one too.
        EXPECT_EQ(reader->size_bits(), compressor->size_bits());
    }
}

TEST_F(IntegerColumns, SixBitWidthFieldRefusesWidth64) {
    entry_node_t node(column_int64, 3);
    node.set_ints({0, i64_max, -1});
    owned_t c(family_int64, 1, node.view());
    for (std::uint32_t r = 0; r < 3; ++r) c->append(r);
    std::vector<std::uint8_t> buffer(64);
    bit_writer_t w(buffer.data(), buffer.size());
    EXPECT_EQ(engine_error_of([&] { write_stored(*c.object, w); }), "value run too wide for its width field");
}

// A column stored as index 1 is read back as index 1; values added to it afterwards may need
// width 64, which its 6-bit width field cannot hold. Settling its size turns it into index 2,
// and the node is written and read back whole.
TEST_F(IntegerColumns, ColumnReadAsIndexOneTakesBackValuesOfWidth64) {
    struct case_t {
        values_t more;
        std::uint8_t index;  // the index written: 2 when no form fits a width below 64
    };
    // After 1, 2: max, -1 span 2^63 as offsets and 2^64 - 3 as differences; 0, max, -1 need 64
    // bits both ways too. min alone, or min then max, wrap to differences of 63 bits, which
    // index 1 holds.
    const case_t cases[] = {
        {{i64_max, -1}, 2},
        {{0, i64_max, -1}, 2},
        {{i64_min}, 1},
        {{i64_min, i64_max}, 1},
    };
    for (const case_t& k : cases) {
        const values_t& more = k.more;
        SCOPED_TRACE(::testing::PrintToString(more));
        entry_node_t stored(column_int64, 2);
        stored.set_ints({1, 2});
        const image_t first = store(family_int64, 1, stored);
        ASSERT_EQ(first.bytes[0], 0x01);

        heap_node_t node(column_int64);
        node.add_int(0);
        node.add_int(0);
        owned_t c(family_int64, 2, node.view());
        read_image(*c.object, first);
        ASSERT_EQ(c->index(), 1);
        values_t expected = {1, 2};
        for (const auto& v : more) {
            node.add_int(v);
            expected.push_back(v);
            c->append(node.view()->row_count - 1);
        }
        image_t second;
        ASSERT_NO_THROW(second = write_image(*c.object));
        EXPECT_EQ(second.bytes[0], k.index);
        EXPECT_EQ(second.bits, static_cast<std::uint64_t>(second.final_bits));

        entry_node_t back(column_int64, expected.size());
        back.scramble();
        owned_t reader(family_int64, 1, back.view());
        read_image(*reader.object, second);
        EXPECT_EQ(back.ints(), expected);
    }
}

TEST_F(IntegerColumns, SizeWithoutAPresentOffsetRowDropsItsWidth) {
    entry_node_t node(column_int64, 4);
    node.set_ints({10, 11, 12, 13});
    owned_t c(family_int32, 1, node.view());
    for (std::uint32_t r = 0; r < 4; ++r) c->append(r);
    EXPECT_EQ(c->size_without(2), 65 - 2);
}

TEST_F(IntegerColumns, RowOperationsPriceBitmapAndStatisticsTogether) {
    entry_node_t node(column_int64, 5);
    node.set_ints({10, std::nullopt, 11, 12, 13});
    owned_t c(family_int32, 1, node.view());
    // Index 8 + bitmap (1 bit, then 2 + rows once one is absent) + the value run (6 + 2 + 32,
    // then offsets of widths 1 and 2).
    const std::int32_t sizes[] = {8 + 9 + 40, 8 + 12 + 40, 8 + 13 + 42, 8 + 14 + 46, 8 + 15 + 48};
    for (std::uint32_t r = 0; r < 5; ++r) EXPECT_EQ(c->append(r), sizes[r]) << r;
    EXPECT_EQ(c->size_without(1), 71 - 1);  // an absent row: its bitmap bit
    EXPECT_EQ(c->size_without(4), 71 - 2);  // a present row: its offset
    EXPECT_EQ(c->remove(4), 8 + 14 + 46);
    EXPECT_EQ(c->remove(1), 8 + 9 + 46);   // none absent any more: one bitmap bit
}

enum class edit_t { appends, insert, remove_first_present, undo };

struct value_set_t {
    const char* name;
    values_t values;
};

std::vector<value_set_t> value_sets(bool wide) {
    std::mt19937_64 random(42);
    values_t sorted, stepped, noise, mixed;
    for (std::int64_t i = 0; i < 60; ++i) {
        sorted.emplace_back(1000 + i * i);
        stepped.emplace_back(1700000000 + i * 60);
        // 62-bit values: the first 64-bit class cannot hold a full-range run (see the extremes).
        noise.emplace_back(wide ? static_cast<std::int64_t>(random()) >> 2 : static_cast<std::int32_t>(random()));
        if (i % 3 == 0)
            mixed.emplace_back();
        else
            mixed.emplace_back(static_cast<std::int64_t>(random() % 2001) - 1000);
    }
    const std::int64_t low = wide ? i64_min : i32_min;
    const std::int64_t high = wide ? i64_max : i32_max;
    return {
        {"empty", {}},
        {"all absent", {std::nullopt, std::nullopt, std::nullopt}},
        {"constant", values_t(20, std::optional<std::int64_t>(-7))},
        {"sorted", sorted},
        {"fixed step", stepped},
        {"random", noise},
        {"absent and small", mixed},
        {"extremes", {low, high, 0, -1, low, std::nullopt, high, 1}},
    };
}

struct class_t {
    compressor_family_t family;
    std::int32_t index;
    bool wide;        // 64-bit values
    bool addresses;   // codes the entries' child words, every entry
};

// Names the case in test output; without it the framework prints the struct's raw bytes,
// padding included, which a checker for uninitialised memory reports in every run.
void PrintTo(const class_t& k, std::ostream* out) {
    *out << "family " << static_cast<int>(k.family) << " class " << k.index << (k.wide ? " wide" : "")
         << (k.addresses ? " addresses" : "");
}

class IntegerClassRoundTrip : public IntegerColumns, public ::testing::WithParamInterface<class_t> {};

// Every class, every value set, every kind of edit: the stored column reads back into fresh
// rows as what the rows held, and never exceeds the size reserved for it.
TEST_P(IntegerClassRoundTrip, KeepsEveryValueThroughANodeImage) {
    const class_t k = GetParam();
    for (const value_set_t& set : value_sets(k.wide)) {
        // The 6-bit width field of the first 64-bit class cannot hold the extremes' width.
        if (k.family == family_int64 && k.index == 1 && std::string(set.name) == "extremes") continue;
        for (const edit_t edit : {edit_t::appends, edit_t::insert, edit_t::remove_first_present, edit_t::undo}) {
            SCOPED_TRACE(std::string(set.name) + " edit " + std::to_string(static_cast<int>(edit)));
            values_t values = set.values;
            if (k.addresses)
                for (auto& v : values) v = v.value_or(77);  // every entry has an address
            const std::size_t extra = edit == edit_t::undo ? 1 : 0;
            entry_node_t node(column_int64, values.size() + extra);
            owned_t c(k.family, k.index, node.view());
            auto put = [&](std::size_t i, std::int64_t v) {
                if (k.addresses)
                    node.entry(i).child = static_cast<std::uint32_t>(v);
                else
                    node.layout().set_int(node.row(i), 0, v);
            };
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (values[i])
                    put(i, *values[i]);
                else
                    node.layout().set_present(node.row(i), 0, false);
            }
            const std::size_t n = values.size();
            switch (edit) {
                case edit_t::appends:
                    for (std::uint32_t r = 0; r < n; ++r) c->append(r);
                    break;
                case edit_t::insert:
                    for (std::uint32_t r = 0; r < n; ++r)
                        if (r != n / 2) c->append(r);
                    if (n != 0) c->insert(static_cast<std::uint32_t>(n / 2));
                    break;
                case edit_t::remove_first_present: {
                    for (std::uint32_t r = 0; r < n; ++r) c->append(r);
                    std::size_t first = 0;
                    while (first < n && !values[first]) ++first;
                    if (first < n) {
                        c->remove(static_cast<std::uint32_t>(first));
                        node.drop(first);
                        values.erase(values.begin() + static_cast<std::ptrdiff_t>(first));
                    }
                    break;
                }
                case edit_t::undo:
                    put(n, 123456);
                    for (std::uint32_t r = 0; r < n; ++r) c->append(r);
                    c->append_saved(static_cast<std::uint32_t>(n));
                    c->undo_append(static_cast<std::uint32_t>(n), true);
                    node.drop(n);
                    break;
            }
            const image_t image = write_image(*c.object);
            entry_node_t fresh(column_int64, values.size());
            fresh.scramble();
            owned_t reader(k.family, 1, fresh.view());
            read_image(*reader.object, image);
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (k.addresses) {
                    EXPECT_EQ(fresh.entry(i).child, static_cast<std::uint32_t>(*values[i])) << i;
                } else if (!k.wide && values[i]) {
                    EXPECT_EQ(fresh.ints()[i], static_cast<std::int32_t>(*values[i])) << i;
                } else {
                    EXPECT_EQ(fresh.ints()[i], values[i]) << i;
                }
            }
            // A decoded column knows its size at once.
            EXPECT_EQ(reader->size_bits(), reader->final_size_bits());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, IntegerClassRoundTrip,
                         ::testing::Values(class_t{family_int32, 1, false, false}, class_t{family_int32, 2, false, true},
                                           class_t{family_int64, 1, true, false}, class_t{family_int64, 2, true, false},
                                           class_t{family_int32, 3, false, false}, class_t{family_int32, 4, false, true},
                                           class_t{family_int64, 3, true, false}),
                         [](const auto& info) {
                             return "family" + std::to_string(info.param.family) + "_index" + std::to_string(info.param.index);
                         });

TEST_F(IntegerColumns, AddressClassesSkipNoEntryAndLeaveRowsAlone) {
    for (const std::int32_t index : {2, 4}) {
        entry_node_t node(column_int64, 3, /*leading_link=*/true);
        for (std::size_t i = 0; i < 3; ++i) node.entry(i).child = static_cast<std::uint32_t>(100 + 7 * i);
        owned_t c(family_int32, index, node.view());
        for (std::uint32_t r = 0; r < 3; ++r) c->append(r);
        const image_t image = write_image(*c.object);
        entry_node_t fresh(column_int64, 3, true);
        fresh.scramble();
        owned_t reader(family_int32, index, fresh.view());
        reader->set_column(1);  // the row set's column lies beyond the layout's one column
        read_image(*reader.object, image);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(fresh.entry(i).child, 100 + 7 * i);
            EXPECT_EQ(fresh.row(i).present, 1);
        }
    }
}

TEST_F(IntegerColumns, NumlenInsertBeforeEveryPresentRowBecomesFirst) {
    entry_node_t node(column_int64, 4);
    node.set_ints({std::nullopt, 50, 40, 60});
    owned_t c(family_int64, 3, node.view());
    c->append(0);
    c->append(2);
    c->append(3);
    c->insert(1);
    const auto& numlen = dynamic_cast<const generalNumlenCompressor<int64ValGet>&>(*c.object);
    EXPECT_EQ(numlen.first(), 50);
    const image_t image = write_image(*c.object);
    entry_node_t fresh(column_int64, 4);
    owned_t reader(family_int64, 1, fresh.view());
    read_image(*reader.object, image);
    EXPECT_EQ(fresh.ints(), (values_t{std::nullopt, 50, 40, 60}));
}

TEST_F(IntegerColumns, NumlenRowOperationsKeepThePresenceBitmapPriced) {
    for (const compressor_family_t family : {family_int32, family_int64}) {
        SCOPED_TRACE(family);
        entry_node_t node(column_int64, 4);
        node.set_ints({10, 20, std::nullopt, 5});
        owned_t c(family, 3, node.view());
        c->append(0);
        const std::int32_t both = c->append(1);
        // The bitmap grows from one bit (none absent) to 2 + 3 rows; the coder is untouched.
        EXPECT_EQ(c->append(2), both + 4);

        // Statistics reset for another node forget the first value: the next row prices as
        // the first of a fresh column.
        c->reset_statistics();
        owned_t fresh(family, 3, node.view());
        EXPECT_EQ(c->append(3), fresh->append(3));
    }
}

TEST_F(IntegerColumns, DamagedColumnsRaise) {
    entry_node_t node(column_int64, 30);
    values_t values;
    for (std::int64_t i = 0; i < 30; ++i) values.emplace_back(i * i * 37 - 400);
    node.set_ints(values);
    for (const std::int32_t index : {1, 3}) {
        owned_t c(family_int64, index, node.view());
        for (std::uint32_t r = 0; r < 30; ++r) c->append(r);
        image_t image = write_image(*c.object);
        image.bytes.resize(image.bytes.size() / 2);
        entry_node_t fresh(column_int64, 30);
        owned_t reader(family_int64, 1, fresh.view());
        bit_reader_t r(image.bytes.data(), image.bytes.size());
        EXPECT_EQ(engine_error_of([&] { read_stored(*reader.object, r); }), "bit stream overrun") << index;
    }
    // An address column whose bitmap says some entries lack an address.
    const bytes_t bad_row_set = {0x02, 0x01, 0x01};
    entry_node_t fresh(column_int64, 2);
    owned_t reader(family_int32, 1, fresh.view());
    bit_reader_t r(bad_row_set.data(), bad_row_set.size());
    EXPECT_EQ(engine_error_of([&] { read_stored(*reader.object, r); }), "row set: entries without an address");
}

// The column written, then read into n fresh rows of a 64-bit column: their values.
values_t read_back(stdACompressor& c, std::size_t n) {
    const image_t image = write_image(c);
    entry_node_t fresh(column_int64, n);
    fresh.scramble();
    owned_t reader(family_int64, 1, fresh.view());
    read_image(*reader.object, image);
    return fresh.ints();
}

// A row tried at the end and taken back leaves the statistics referring to no row that has
// left the node: rows counted afterwards never read freed memory.
TEST_F(IntegerColumns, TakingBackARowKeepsNoReferenceToADeletedRow) {
    struct case_t {
        const char* what;
        bool remove_first;  // the saved state refers to a row deleted since
        bool restore;
    };
    const case_t cases[] = {{"restored after a removal", true, true}, {"not restored", false, false}};
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.what);
        heap_node_t node(column_int64);
        for (std::int64_t v : {10, 20}) node.add_int(v);
        owned_t c(family_int64, 1, node.view());
        c->append(0);
        c->append_saved(1);
        if (k.remove_first) {
            c->remove(0);
            node.erase(0);
            node.add_int(40);
            c->append_saved(1);
        }
        c->undo_append(1, k.restore);
        node.erase(1);
        node.add_int(50);
        c->append(1);
        EXPECT_EQ(read_back(*c.object, 2), (values_t{k.remove_first ? 20 : 10, 50}));
    }
}

// Rows moved to another node leave the statistics for the rows that stay, even when as many
// rows stay as were null before: the kept size is theirs, and no moved row is read again.
TEST_F(IntegerColumns, RowsMovedAwayAreRecounted) {
    heap_node_t node(column_int64);
    for (const std::optional<std::int64_t> v : values_t{5, std::nullopt, std::nullopt, 1000000}) node.add_int(v);
    owned_t c(family_int64, 1, node.view());
    for (std::uint32_t r = 0; r < 4; ++r) c->append(r);
    node.erase(3);
    node.erase(2);
    c->rows_changed(2, true);
    node.add_int(7);
    c->append(2);
    const std::int32_t kept = c->size_bits();
    EXPECT_EQ(kept, c->final_size_bits());
    EXPECT_EQ(read_back(*c.object, 3), (values_t{5, std::nullopt, 7}));
}

}  // namespace
}  // namespace kvd
