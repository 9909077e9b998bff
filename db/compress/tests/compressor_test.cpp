#include "db/compress/compressor.h"

#include "db/compress/presence_bits.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/compress/tests/node_fixture.h"
#include "db/compress/value_stats.h"
#include "db/runtime/engine_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using kvd::testing::node_fixture_t;
using bytes_t = std::vector<std::uint8_t>;
using values_t = std::vector<std::optional<std::int64_t>>;

// The abstract operations answered trivially, for classes that only need an identity.
class trivial_compressor_t : public stdCompressor {
public:
    using stdCompressor::stdCompressor;
    std::int32_t append(std::uint32_t) override { return size_bits_; }
    std::int32_t append_saved(std::uint32_t) override { return size_bits_; }
    std::int32_t insert(std::uint32_t) override { return size_bits_; }
    std::int32_t remove(std::uint32_t) override { return size_bits_; }
    void undo_append(std::uint32_t, bool) override {}
    void clear() override { reset_statistics(); }
    void encode(bit_writer_t&) override {}
    void decode(bit_reader_t&) override {}
    std::int32_t fullReCalc() override { return size_bits_; }
};

template <compressor_family_t Family, std::int32_t Index>
class stub_compressor_t : public trivial_compressor_t {
public:
    stub_compressor_t() : trivial_compressor_t(Family) {}
    std::int32_t index() const override { return Index; }
};

// A column of 64-bit integers stored as a presence bitmap and, when some row has a value, a
// value run of the present values: index 1 with a 6-bit width field, index 2 with a 7-bit one.
template <std::int32_t Index, std::int32_t WidthBits>
class int_column_t : public trivial_compressor_t {
public:
    int_column_t() : trivial_compressor_t(family_int64), stats_(WidthBits) {}
    std::int32_t index() const override { return Index; }
    void set_column(std::uint32_t column) override {
        column_ = column;
        presence_->column = column;
    }
    void set_section(node_view_t* section) override {
        section_ = section;
        presence_->set_section(section);
    }
    void reset_statistics() override {
        stdCompressor::reset_statistics();
        presence_->reset();
        stats_.reset();
    }
    void encode(bit_writer_t& writer) override {
        if (!presence_.write_with_index(writer)) return;
        stats_.write_header(writer);
        for_each_value([&](std::int64_t* slot) { stats_.write_values(writer, slot, 1, sizeof *slot); });
    }
    void decode(bit_reader_t& reader) override {
        if (!presence_.read_with_index(reader)) return;
        stats_.read_header(reader);
        for_each_value([&](std::int64_t* slot) { stats_.read_values(reader, slot, 1, sizeof *slot); });
        stats_.recompute();
    }
    std::int32_t fullReCalc() override {
        presence_->reset();
        stats_.reset();
        const node_view_t& view = *section_;
        for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
            std::int64_t* slot = nullptr;
            const bool present = view.layout->get_int(*view.rows[r], column_, &slot);
            presence_->add_bit(present);
            if (present) stats_.append(slot);
        }
        size_bits_ = index_bits() + presence_->size_bits() + (presence_->no_present() ? 0 : stats_.size());
        exact_ = 1;
        return size_bits_;
    }
    std::int32_t remove(std::uint32_t) override {
        mark_inexact();
        return last_size_bits();
    }
    const value_stats64_t& stats() const { return stats_; }

private:
    template <typename F>
    void for_each_value(F f) {
        const node_view_t& view = *section_;
        for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
            std::int64_t* slot = nullptr;
            if (view.layout->get_int(*view.rows[r], column_, &slot)) f(slot);
        }
    }

    presence_bits_t presence_;
    value_stats64_t stats_;
};

template <compressor_family_t Family, std::int32_t Index>
void register_stub() {
    register_compressor<stub_compressor_t<Family, Index>>(Family, Index);
}

class CompressorTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_compressor<int_column_t<1, 6>>(family_int64, 1);
        register_compressor<int_column_t<2, 7>>(family_int64, 2);
    }
    void TearDown() override {
        for (int f = 0; f < family_count; ++f)
            for (int i = 1; i <= family_size[f]; ++i)
                register_compressor_entry(static_cast<compressor_family_t>(f), i, nullptr);
    }
    void register_every_entry_as_stub() {
        register_stub<family_int32, 1>();
        register_stub<family_int32, 2>();
        register_stub<family_int32, 3>();
        register_stub<family_int32, 4>();
        register_stub<family_int64, 1>();
        register_stub<family_int64, 2>();
        register_stub<family_int64, 3>();
        register_stub<family_double, 1>();
        register_stub<family_double, 2>();
        register_stub<family_float, 1>();
        register_stub<family_string, 1>();
        register_stub<family_string, 2>();
        register_stub<family_string, 3>();
        register_stub<family_blob, 1>();
        register_stub<family_blob, 2>();
        register_stub<family_blob, 3>();
        register_stub<family_rect, 1>();
        register_stub<family_rect, 2>();
        register_stub<family_shape, 1>();
        register_stub<family_shape, 2>();
        register_stub<family_shape, 3>();
    }
};

struct owned_compressor_t {
    stdACompressor* object;
    explicit owned_compressor_t(stdACompressor* c) : object(c) {}
    ~owned_compressor_t() {
        object->~stdACompressor();
        kvd_free(object);
    }
    stdCompressor* get() const { return dynamic_cast<stdCompressor*>(object); }
};

TEST_F(CompressorTest, EveryEntryBuildsItsOwnIndex) {
    register_every_entry_as_stub();
    for (int f = 0; f < family_count; ++f) {
        for (int i = 1; i <= family_size[f]; ++i) {
            owned_compressor_t c(create_compressor(static_cast<compressor_family_t>(f), i));
            EXPECT_EQ(c.object->index(), i);
            EXPECT_EQ(c.get()->family(), f);
            EXPECT_EQ(c.object->last_size_bits(), 8);  // a new compressor counts its index only
        }
    }
}

// The engine's own classes, once installed, fill every entry of every family, each at the entry
// whose index it writes: a class registered at another entry leaves its own unbuilt or answers
// another index.
TEST_F(CompressorTest, InstalledFactoryBuildsEveryEntryAtItsOwnIndex) {
    install_compressor_factory();
    for (int f = 0; f < family_count; ++f) {
        for (int i = 1; i <= family_size[f]; ++i) {
            SCOPED_TRACE(::testing::Message() << "family " << f << " entry " << i);
            stdACompressor* made = nullptr;
            EXPECT_EQ(engine_error_of([&] { made = create_compressor(static_cast<compressor_family_t>(f), i); }), "");
            if (made == nullptr) continue;
            owned_compressor_t c(made);
            EXPECT_EQ(c.object->index(), i);
            EXPECT_EQ(c.get()->family(), f);
        }
    }
}

TEST_F(CompressorTest, EntriesOutsideTheTablesOrNotBuiltRaise) {
    // Unbuilt whatever an earlier test of this process installed there (the engine's factory).
    register_compressor_entry(family_string, 1, nullptr);
    register_compressor_entry(family_int64, 3, nullptr);
    EXPECT_EQ(engine_error_of([] { create_compressor(family_int32, 5); }), "illegal compressor index");
    EXPECT_EQ(engine_error_of([] { create_compressor(family_float, 2); }), "illegal compressor index");
    EXPECT_EQ(engine_error_of([] { create_compressor(family_string, 0); }), "illegal compressor index");
    EXPECT_EQ(engine_error_of([] { create_compressor(family_string, 1); }),
              "compressor not built: kvd::huffStringCompressor");
    EXPECT_EQ(engine_error_of([] { create_compressor(family_int64, 3); }),
              "compressor not built: kvd::generalNumlenCompressor<kvd::int64ValGet>");
}

TEST_F(CompressorTest, SwitchToRebuildsInPlaceKeepingColumnAndSection) {
    register_every_entry_as_stub();
    node_view_t view;
    owned_compressor_t c(create_compressor(family_int32, 1));
    c.object->set_section(&view);
    c.object->set_column(7);
    stdACompressor* before = c.object;
    c.object->switch_to(2);
    EXPECT_EQ(c.object, before);
    EXPECT_EQ(c.object->index(), 2);
    EXPECT_EQ(c.get()->column(), 7u);
    EXPECT_EQ(c.get()->section(), &view);
    // A bad index leaves the object as it was.
    EXPECT_EQ(engine_error_of([&] { c.object->switch_to(9); }), "illegal compressor index");
    EXPECT_EQ(c.object->index(), 2);
    EXPECT_EQ(c.get()->column(), 7u);
}

stdACompressor* construct_out_of_memory(void*) { throw std::bad_alloc(); }

TEST_F(CompressorTest, SwitchToAClassThatFailsToBuildLeavesTheFormerClass) {
    register_every_entry_as_stub();
    register_compressor_entry(family_int32, 3, &construct_out_of_memory);
    node_view_t view;
    owned_compressor_t c(create_compressor(family_int32, 2));
    c.object->set_section(&view);
    c.object->set_column(7);
    EXPECT_THROW(c.object->switch_to(3), std::bad_alloc);
    // Still a whole object of its former class, which the owner destroys once.
    EXPECT_EQ(c.object->index(), 2);
    EXPECT_EQ(c.get()->column(), 7u);
    EXPECT_EQ(c.get()->section(), &view);
    EXPECT_EQ(c.object->size_bits(), 8);
    c.object->switch_to(1);
    EXPECT_EQ(c.object->index(), 1);
}

TEST_F(CompressorTest, SwitchToItsOwnIndexKeepsTheStatistics) {
    node_fixture_t node({10, 11, 12});
    owned_compressor_t c(create_compressor(family_int64, 1));
    c.object->set_section(node.view());
    c.object->set_column(0);
    const std::int32_t size = c.object->fullReCalc();
    c.object->switch_to(1);
    EXPECT_EQ(c.object->last_size_bits(), size);
    using first_class_t = int_column_t<1, 6>;
    EXPECT_EQ(dynamic_cast<first_class_t*>(c.object)->stats().count(), 3);
}

// Rows 10, (none), 12, 13 in a column of index 2 (7-bit width field):
//   02            compressor index
//   01            presence index; then bits 1 0, rows 1 0 1 1
//   value run:    escape 0, form 1 (offsets), width 2 in 7 bits, base 10 in 64 bits,
//                 offsets 0, 2, 3 in two bits each
// Bits 16-23: 1 0 1 0 1 1 | 0 1 -> B5. Bits 24-30 width 2, bit 31 base bit 0 -> 02. Base bits 1
// and 3 at bits 32 and 34 -> 05. Offsets at bits 95-100: 0 0 | 0 1 | 1 1 -> byte 12 = 1C.
// 101 bits in all.
const bytes_t column_image = {0x02, 0x01, 0xB5, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C};
const values_t column_rows = {10, {}, 12, 13};

bytes_t node_image(const bytes_t& column) {
    bytes_t image(5 + column.size(), 0x00);  // the node's own header bytes 0 to 4, then the column
    std::copy(column.begin(), column.end(), image.begin() + 5);
    return image;
}

TEST_F(CompressorTest, ReadStoredDecodesAColumnAndChangesClass) {
    const bytes_t image = node_image(column_image);
    node_fixture_t node(column_rows);
    node.scramble();
    owned_compressor_t c(create_compressor(family_int64, 1));
    stdACompressor* before = c.object;
    c.object->set_section(node.view());
    c.object->set_column(0);
    bit_reader_t reader(image.data() + 5, image.size() - 5);
    read_stored(*c.object, reader);
    EXPECT_EQ(c.object, before);
    EXPECT_EQ(c.object->index(), 2);
    EXPECT_EQ(c.get()->column(), 0u);
    EXPECT_EQ(c.get()->section(), node.view());
    EXPECT_EQ(node.values(), column_rows);
    EXPECT_EQ(reader.bit_position(), 101u);
}

TEST_F(CompressorTest, WriteStoredGivesTheSameImageAndSize) {
    node_fixture_t node(column_rows);
    owned_compressor_t c(create_compressor(family_int64, 2));
    c.object->set_section(node.view());
    c.object->set_column(0);
    // Index 8 + presence (8 + 2 + 4) + run (7 + 2 + 2 * 3 + 64).
    EXPECT_EQ(c.object->fullReCalc(), 101);
    bytes_t out(32);
    bit_writer_t writer(out.data(), out.size());
    write_stored(*c.object, writer);
    EXPECT_EQ(writer.bit_position(), 101u);
    out.resize(writer.finish());
    EXPECT_EQ(out, column_image);
}

TEST_F(CompressorTest, RemovingARowRecalculatesOnlyWhenInexact) {
    node_fixture_t node({10, 11, 12});
    owned_compressor_t c(create_compressor(family_int64, 1));
    c.object->set_section(node.view());
    c.object->set_column(0);
    // Index 8, presence 8 + 1, offsets run 6 + 2 + 2 bits x 3 + 64-bit base.
    EXPECT_EQ(c.object->fullReCalc(), 8 + 9 + (6 + 2 + 2 * 3 + 64));
    EXPECT_TRUE(c.get()->exact());
    node.view()->row_count = 2;
    // The removal leaves the statistics inexact; the stored size stays until it is asked for.
    EXPECT_EQ(c.object->remove(2), 8 + 9 + (6 + 2 + 2 * 3 + 64));
    EXPECT_FALSE(c.get()->exact());
    EXPECT_EQ(c.object->size_bits(), 8 + 9 + (6 + 2 + 1 * 2 + 64));
    EXPECT_TRUE(c.get()->exact());
}

TEST_F(CompressorTest, EmptyNodeColumnReadsExactlyItsBits) {
    node_fixture_t node({});
    owned_compressor_t writer_side(create_compressor(family_int64, 1));
    writer_side.object->set_section(node.view());
    writer_side.object->fullReCalc();
    bytes_t out(32);
    bit_writer_t writer(out.data(), out.size());
    write_stored(*writer_side.object, writer);
    writer.put_bits(0x5, 3);  // whatever follows the column
    out.resize(writer.finish());
    // 01 index, 01 presence index, bit 0 (no row absent), then an empty run: escape 0, form 1,
    // width 0, base 0.
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x04);

    owned_compressor_t reader_side(create_compressor(family_int64, 1));
    reader_side.object->set_section(node.view());
    bit_reader_t reader(out.data(), out.size());
    read_stored(*reader_side.object, reader);
    EXPECT_EQ(reader.bit_position(), 8u + 8 + 1 + 1 + 1 + 6 + 32 + 32);
    EXPECT_EQ(reader.get_bits(3), 0x5u);
}

TEST_F(CompressorTest, DamagedNodeImagesRaiseCleanly) {
    struct case_t {
        const char* name;
        bytes_t column;
        const char* error;
    };
    bytes_t truncated(column_image.begin(), column_image.begin() + 8);
    bytes_t wide = column_image;
    wide[3] = 0x41;  // width field 65 in bits 24-30: more bits than a 64-bit offset holds
    const case_t cases[] = {
        {"index 0", {0x00, 0x01, 0x00}, "illegal compressor index"},
        {"index 4 of a three-entry family", {0x04, 0x01, 0x00}, "illegal compressor index"},
        {"huge index", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "illegal compressor index"},
        {"entry not built", {0x03, 0x01, 0x00}, "compressor not built: kvd::generalNumlenCompressor<kvd::int64ValGet>"},
        {"no bytes", {}, "bit stream overrun"},
        {"truncated values", truncated, "bit stream overrun"},
        {"bad presence index", {0x01, 0x07, 0x00}, "illegal presence compressor index"},
        {"width beyond the value", wide, "value run: bad width"},
    };
    for (const case_t& c : cases) {
        const bytes_t image = node_image(c.column);
        node_fixture_t node(column_rows);
        owned_compressor_t compressor(create_compressor(family_int64, 1));
        compressor.object->set_section(node.view());
        bit_reader_t reader(image.data() + 5, image.size() - 5);
        EXPECT_EQ(engine_error_of([&] { read_stored(*compressor.object, reader); }), c.error) << c.name;
    }
}

// Two families hold classes that work on different slots; a stored index whose class works on
// another slot type than the column's is refused, and the compressor stays what it was.
TEST_F(CompressorTest, StoredIndexOfAnotherSlotTypeIsRefused) {
    register_every_entry_as_stub();
    struct case_t {
        compressor_family_t family;
        std::int32_t column_type;  // of column 0; -1 for a layout without columns
        std::int32_t built;        // the class the column starts with
        std::uint8_t stored;       // the index in front of the stored column
        bool accepted;
    };
    const case_t cases[] = {
        {family_blob, 9, 1, 0x02, false},   // blob column, raster class
        {family_blob, 9, 1, 0x03, false},
        {family_blob, 12, 1, 0x03, false},  // serialised-object column, raster class
        {family_blob, 10, 3, 0x01, false},  // raster column, blob class
        {family_blob, 10, 3, 0x02, true},
        {family_blob, 9, 1, 0x01, true},
        // The row set of a layout whose column 0 holds text: an integer getter would write a
        // number over the text slot's pointer. Address-word classes touch no slot.
        {family_int32, 7, 4, 0x01, false},
        {family_int32, 7, 4, 0x03, false},
        {family_int32, 7, 4, 0x02, true},
        {family_int32, 7, 1, 0x03, false},  // an integer class moving to another, over text
        {family_int32, 2, 1, 0x03, true},  // a 32-bit integer column
        // The row set of a layout whose column 0 holds integers: an integer getter would code
        // that column instead of the child pages.
        {family_int32, 3, 2, 0x01, false},
        {family_int32, 3, 4, 0x03, false},
        {family_int32, 3, 2, 0x04, true},
        {family_int32, -1, 2, 0x01, true},  // the row set of a layout without columns
        {family_int32, -1, 4, 0x03, true},
    };
    for (const case_t& c : cases) {
        row_layout_t layout(c.column_type < 0 ? 0 : 1, &c.column_type);
        node_view_t view;
        view.layout = &layout;
        owned_compressor_t compressor(create_compressor(c.family, c.built));
        compressor.object->set_section(&view);
        compressor.object->set_column(0);
        const bytes_t image = {c.stored};
        bit_reader_t reader(image.data(), image.size());
        if (c.accepted) {
            read_stored(*compressor.object, reader);
            EXPECT_EQ(compressor.object->index(), c.stored);
        } else {
            EXPECT_EQ(engine_error_of([&] { read_stored(*compressor.object, reader); }), "illegal compressor index")
                << "family " << c.family << ", type " << c.column_type << ", index " << int{c.stored};
            EXPECT_EQ(compressor.object->index(), c.built);
        }
    }
}

TEST_F(CompressorTest, ColumnCompressorSetFollowsModeAndType) {
    register_every_entry_as_stub();
    install_compressor_factory();
    struct case_t {
        std::int32_t mode;
        std::vector<std::int32_t> types;
        std::vector<compressor_choice_t> expected;  // columns, then the row set
    };
    const case_t cases[] = {
        // (int, string, shape) in mode 2: generalNumlenCompressor<int64ValGet>, huffStringCompressor,
        // huffShapeCompressor; row set generalNumlenCompressor<addrValGet>.
        {2, {2, 7, 8}, {{family_int64, 3}, {family_string, 1}, {family_shape, 2}, {family_int32, 4}}},
        // Mode 3 strings take BWTCompressor; mode 1 rects stdRcCompressor; the mode-1 row set
        // becomes stdBaseIntCompressor<addrValGet> once a column exists.
        {3, {7}, {{family_string, 3}, {family_int32, 4}}},
        {1, {11, 5}, {{family_rect, 1}, {family_double, 1}, {family_int32, 2}}},
        {1, {}, {{family_int32, 1}}},
    };
    for (const case_t& c : cases) {
        row_layout_t layout(static_cast<std::uint32_t>(c.types.size()), c.types.data());
        layout.set_compression_mode(c.mode);
        node_view_t view;
        stdACompressor** set = layout.create_compressors(&view);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            auto* compressor = dynamic_cast<stdCompressor*>(set[i]);
            ASSERT_NE(compressor, nullptr);
            EXPECT_EQ(compressor->family(), c.expected[i].family) << "mode " << c.mode << " entry " << i;
            EXPECT_EQ(compressor->index(), c.expected[i].index) << "mode " << c.mode << " entry " << i;
            EXPECT_EQ(compressor->section(), &view);
            EXPECT_EQ(compressor->column(), i < c.types.size() ? i : 0u);
        }
        layout.free_compressors(&set);
        EXPECT_EQ(set, nullptr);
    }
}

TEST_F(CompressorTest, ColumnCompressorSetWithAnEntryNotBuiltRaisesAndFreesWhatItMade) {
    install_compressor_factory();
    register_stub<family_int32, 4>();
    register_stub<family_int64, 3>();
    // A shape column whose compressor entry is taken out of the factory.
    register_compressor_entry(family_shape, 2, nullptr);
    const std::int32_t types[] = {3, 8};
    row_layout_t layout(2, types);
    node_view_t view;
    EXPECT_EQ(engine_error_of([&] { layout.create_compressors(&view); }), "compressor not built: kvd::huffShapeCompressor");
}

}  // namespace
}  // namespace kvd
