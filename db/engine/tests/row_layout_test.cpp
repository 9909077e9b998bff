#include "db/engine/row_layout.h"

#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

struct layout_case_t {
    const char* name;
    std::vector<std::int32_t> types;
    std::vector<std::uint32_t> offsets;
    std::uint32_t row_size;
};

TEST(RowLayout, PlacesSlotsAtTheRunningSumOfTheirWidths) {
    // Widths: integer 8, real 24, string 16, shape 96, blob 48, raster 96, rect 40.
    const layout_case_t cases[] = {
        {"int double string blob", {2, 6, 7, 9}, {0, 8, 32, 48}, 96},
        {"mixed", {11, 1, 8, 5, 10, 12, 4, 7}, {0, 40, 48, 144, 168, 264, 312, 320}, 336},
        {"no columns", {}, {}, 0},
        {"unknown type takes no room", {2, 13, 0, 2}, {0, 8, 8, 8}, 16},
    };
    for (const layout_case_t& c : cases) {
        row_layout_t layout(static_cast<std::uint32_t>(c.types.size()), c.types.data());
        EXPECT_EQ(layout.row_size(), c.row_size) << c.name;
        for (std::uint32_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(layout.offset(i), c.offsets[i]) << c.name << " " << i;
        EXPECT_EQ(layout.compression_mode(), 2);
        // A row of a layout without room needs no bytes (an allocation of none would fail).
        row_t row(layout, nullptr);
        EXPECT_EQ(row.size, c.row_size) << c.name;
        EXPECT_EQ(row.data == nullptr, c.row_size == 0) << c.name;
    }
}

TEST(RowLayout, NormalisesTypeCodes) {
    const std::int32_t types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::int32_t normal[] = {3, 3, 3, 3, 6, 6, 7, 8, 9, 10, 11, 12};
    row_layout_t layout(12, types);
    for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(layout.column_type(i), normal[i]);
    EXPECT_EQ(layout.column_type(12), 0);
}

TEST(RowLayout, RefusesLayoutsRowsCannotHold) {
    std::vector<std::int32_t> many(256, 2);
    EXPECT_EQ(engine_error_of([&] { row_layout_t(256, many.data()); }), "too many columns");
    // The widest layout a row can count, 255 raster slots, still fits its 16-bit size.
    std::vector<std::int32_t> widest(255, 10);
    EXPECT_EQ(row_layout_t(255, widest.data()).row_size(), 255u * 96);
    const std::int32_t one = 2;
    row_layout_t layout(1, &one);
    EXPECT_EQ(engine_error_of([&] { layout.set_compression_mode(4); }), "illegal compression mode");
}

// A row of (int, int, int) with the given values; present = number of values.
struct int_row_t {
    row_layout_t& layout;
    row_t row;
    int_row_t(row_layout_t& l, std::initializer_list<std::int64_t> values) : layout(l), row(l, nullptr) {
        std::uint32_t i = 0;
        for (std::int64_t v : values) layout.set_int(row, i++, v);
        layout.set_count(row, i);
    }
};

TEST(RowLayout, GettersAnswerFalseBeyondThePresentColumns) {
    const std::int32_t types[] = {2, 2, 2};
    row_layout_t layout(3, types);
    int_row_t r(layout, {1, 2});
    std::int64_t* slot = nullptr;
    EXPECT_TRUE(layout.get_int(r.row, 1, &slot));
    EXPECT_EQ(*slot, 2);
    EXPECT_FALSE(layout.get_int(r.row, 2, &slot));
    EXPECT_FALSE(layout.set_int(r.row, 2, 9));
    layout.set_present(r.row, 2, true);
    EXPECT_TRUE(layout.is_present(r.row, 2));
    layout.set_present(r.row, 1, false);
    EXPECT_EQ(r.row.present, 1);
}

TEST(RowLayout, PlainSlotsOnlyWhenNoColumnOwnsAnything) {
    struct case_t {
        std::vector<std::int32_t> types;
        bool plain;
    };
    // 1 short, 2 int, 3 and 4 64-bit, 5 float, 6 double, 7 string, 8 shape, 9 blob, 10 raster,
    // 11 rect.
    const case_t cases[] = {
        {{3, 2}, true},   {{1, 5, 6, 11}, true}, {{}, true},       {{3, 7}, false},
        {{8, 2}, false},  {{2, 9}, false},       {{10}, false},
    };
    for (const case_t& c : cases) {
        const row_layout_t layout(static_cast<std::uint32_t>(c.types.size()), c.types.data());
        EXPECT_EQ(layout.plain_slots(), c.plain) << c.types.size() << " columns";
    }
}

TEST(RowLayout, SettersRefuseColumnsOfAnotherType) {
    const std::int32_t types[] = {7, 2, 12};
    row_layout_t layout(3, types);
    row_t row(layout, nullptr);
    EXPECT_FALSE(layout.set_int(row, 0, 5));   // a string slot
    EXPECT_FALSE(layout.set_double(row, 1, 1.5));
    EXPECT_FALSE(layout.set_string(row, 1, u"x"));
    blob_handle_t blob{};
    blob.assign("ab", 2, nullptr, false);
    EXPECT_TRUE(layout.set_blob(row, 2, blob));  // serialised objects live in blob slots
    shape_handle_t shape{};
    EXPECT_FALSE(layout.set_shape(row, 2, shape));
    EXPECT_TRUE(layout.set_int(row, 1, 5));
    layout.clear_row(row);
}

TEST(RowLayout, PredicatesTreatTheShorterRowAsAPrefix) {
    const std::int32_t types[] = {2, 2, 2};
    row_layout_t layout(3, types);
    struct case_t {
        std::initializer_list<std::int64_t> a, b;
        int compare;
        bool equal, less, less_equal, greater_equal, greater;
    };
    const case_t cases[] = {
        {{1, 2}, {1, 2, 3}, 0, false, true, true, false, false},
        {{1, 2, 3}, {1, 2}, 0, false, false, false, true, true},
        {{1, 2, 3}, {1, 2, 3}, 0, true, false, true, true, false},
        {{1, 5}, {1, 2, 3}, 1, false, false, false, true, true},
        {{-7}, {3}, -1, false, true, true, false, false},
    };
    for (const case_t& c : cases) {
        int_row_t a(layout, c.a), b(layout, c.b);
        EXPECT_EQ(layout.compare(a.row, b.row), c.compare);
        EXPECT_EQ(layout.equal(a.row, b.row), c.equal);
        EXPECT_EQ(layout.not_equal(a.row, b.row), !c.equal);
        EXPECT_EQ(layout.less(a.row, b.row), c.less);
        EXPECT_EQ(layout.less_equal(a.row, b.row), c.less_equal);
        EXPECT_EQ(layout.greater_equal(a.row, b.row), c.greater_equal);
        EXPECT_EQ(layout.greater(a.row, b.row), c.greater);
    }
}

TEST(RowLayout, ComparesStringsByBytesAndRealsBySign) {
    const std::int32_t types[] = {7, 6};
    row_layout_t layout(2, types);
    row_t a(layout, nullptr), b(layout, nullptr);
    layout.set_string_utf8(a, 0, "ab", nullptr);
    layout.set_string_utf8(b, 0, "abc", nullptr);
    EXPECT_LT(layout.compare_function(0)(a.data + layout.offset(0), b.data + layout.offset(0)), 0);
    EXPECT_GT(layout.compare_function(0)(b.data + layout.offset(0), a.data + layout.offset(0)), 0);
    layout.set_string_utf8(b, 0, "\xC3\xA9", nullptr);  // byte C3 is above 'a' unsigned
    EXPECT_LT(layout.compare(a, b), 0);
    layout.set_string_utf8(b, 0, "ab", nullptr);
    const struct {
        double a, b;
        int compare;
    } reals[] = {
        {NAN, 1.0, 1},      {1.0 + 1e-15, 1.0, 1}, {1.0, 1.0 + 1e-15, -1}, {2.5, 2.5, 0},
        {-0.0, 0.0, 0},     {-INFINITY, -1e308, -1}, {1e308, -1e308, 1},
        // NaN after every number, +inf included, and tied with any NaN.
        {INFINITY, NAN, -1}, {NAN, -NAN, 0},        {INFINITY, INFINITY, 0},
    };
    for (const auto& r : reals) {
        layout.set_double(a, 1, r.a);
        layout.set_double(b, 1, r.b);
        EXPECT_EQ(layout.compare(a, b), r.compare) << r.a << " " << r.b;
    }
    str_value_t none{}, some{};
    some.borrow("");
    EXPECT_LT(str_value_t::compare(none, some), 0);
    layout.clear_row(a);
    layout.clear_row(b);
}

TEST(RowLayout, SetStringKeepsItsOwnUtf8Copy) {
    const std::int32_t type = 7;
    row_layout_t layout(1, &type);
    row_t row(layout, nullptr);
    EXPECT_TRUE(layout.set_string(row, 0, u"h\u00E9\u20AC"));
    str_value_t* slot = nullptr;
    ASSERT_TRUE(layout.get_string(row, 0, &slot));
    EXPECT_EQ(slot->length, 6u);
    EXPECT_STREQ(slot->data, "h\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(slot->owned, 1);
    // Replacing it frees the owned copy (the sanitizer sees a leak otherwise).
    const char text[] = "plain";
    layout.set_string_utf8(row, 0, text, nullptr);
    EXPECT_EQ(slot->data, text);
    EXPECT_EQ(slot->owned, 0);
    layout.clear_row(row);
}

TEST(RowLayout, CopyRowDeepIntoAnArenaAndOntoTheHeap) {
    const std::int32_t types[] = {2, 7, 9, 11};
    row_layout_t layout(4, types);
    row_t source(layout, nullptr);
    layout.set_int(source, 0, -5);
    layout.set_string(source, 1, u"label");
    std::vector<std::uint8_t> big(200, 0xAB);
    blob_handle_t blob{};
    blob.assign(big.data(), 200, nullptr, false);
    layout.set_blob(source, 2, blob);
    spatial_key_t key{};
    key.set_from_grid(1, 2, 3, 4);
    layout.set_rect(source, 3, key);

    arena_t arena;
    row_t fetched;
    layout.copy_row(fetched, source, &arena, true);
    EXPECT_EQ(fetched.flags & row_t::on_heap, 0);
    EXPECT_TRUE(layout.equal(fetched, source));
    str_value_t* text = nullptr;
    ASSERT_TRUE(layout.get_string(fetched, 1, &text));
    EXPECT_STREQ(text->data, "label");
    EXPECT_EQ(text->owned, 0);  // 5 bytes: in the arena
    blob_handle_t* copy = nullptr;
    ASSERT_TRUE(layout.get_blob(fetched, 2, &copy));
    EXPECT_NE(copy->data, big.data());
    EXPECT_EQ(copy->owned, 1);  // 200 bytes: on the heap
    EXPECT_EQ(std::memcmp(copy->data, big.data(), 200), 0);
    spatial_key_t* rect = nullptr;
    ASSERT_TRUE(layout.get_rect(fetched, 3, &rect));
    EXPECT_EQ(spatial_key_t::compare(*rect, key), 0);
    EXPECT_EQ(arena.value_bytes, 6u);
    layout.clear_row(fetched);

    row_t heap;
    layout.copy_row(heap, source, nullptr, true);
    ASSERT_TRUE(layout.get_string(heap, 1, &text));
    EXPECT_EQ(text->owned, 1);
    layout.clear_row(heap);
    layout.clear_row(source);
}

// A deep copy from a row that only shares the target's own bytes (a shallow view of it) must
// take the bytes before the target lets go of them.
TEST(RowLayout, DeepCopyFromAViewOfTheTargetKeepsItsBytes) {
    const std::int32_t types[] = {7, 9};
    row_layout_t layout(2, types);
    row_t row(layout, nullptr);
    layout.set_string(row, 0, u"a text long enough to live on the heap");
    std::vector<std::uint8_t> bytes(200, 0x5A);
    blob_handle_t blob{};
    blob.assign(bytes.data(), 200, nullptr, true);
    layout.set_blob(row, 1, blob);
    blob_handle_t* held = nullptr;
    ASSERT_TRUE(layout.get_blob(row, 1, &held));
    held->copy(blob, nullptr, true);  // the row owns a copy of its own
    blob.free_data();

    row_t view(layout, nullptr);
    layout.copy_row(view, row, nullptr, false);
    layout.copy_row(row, view, nullptr, true);  // the address sanitizer reports a read of freed bytes

    str_value_t* text = nullptr;
    ASSERT_TRUE(layout.get_string(row, 0, &text));
    EXPECT_STREQ(text->data, "a text long enough to live on the heap");
    EXPECT_EQ(text->owned, 1);
    ASSERT_TRUE(layout.get_blob(row, 1, &held));
    ASSERT_EQ(held->size, 200u);
    EXPECT_EQ(std::memcmp(held->data, bytes.data(), 200), 0);
    EXPECT_EQ(held->owned, 1);
    layout.clear_row(row);
}

// A row of a text, a blob, a shape and a raster, each slot owning heap bytes as deep copies leave
// them: 0x11 in the blob, 0x22 in the shape and 0x33 in the raster.
constexpr std::int32_t owning_types[] = {column_string, column_blob, column_shape, column_raster};
constexpr const char* owning_text = "a text long enough to live on the heap";

// The four slots of such a row.
struct owning_slots_t {
    str_value_t* string = nullptr;
    blob_handle_t* blob = nullptr;
    shape_handle_t* shape = nullptr;
    raster_handle_t* raster = nullptr;
};

owning_slots_t owning_slots(const row_layout_t& layout, const row_t& row) {
    owning_slots_t slots;
    EXPECT_TRUE(layout.get_string(row, 0, &slots.string));
    EXPECT_TRUE(layout.get_blob(row, 1, &slots.blob));
    EXPECT_TRUE(layout.get_shape(row, 2, &slots.shape));
    EXPECT_TRUE(layout.get_raster(row, 3, &slots.raster));
    return slots;
}

void fill_owning_row(const row_layout_t& layout, row_t& row) {
    layout.set_string(row, 0, u"a text long enough to live on the heap");
    const auto owned_bytes = [](std::uint32_t n, std::uint8_t fill) {
        auto* bytes = static_cast<std::uint8_t*>(kvd_alloc(n));
        std::memset(bytes, fill, n);
        return bytes;
    };
    const owning_slots_t slots = owning_slots(layout, row);
    slots.blob->data = owned_bytes(200, 0x11);
    slots.blob->size = 200;
    slots.blob->owned = 1;
    slots.shape->data = owned_bytes(150, 0x22);
    slots.shape->size = 150;
    slots.shape->owned = 1;
    slots.raster->data = owned_bytes(300, 0x33);
    slots.raster->pixel_size = slots.raster->total_size = 300;
    slots.raster->owned = 1;
}

// The row still holds the bytes fill_owning_row gave it, each slot owning its bytes or not.
void expect_owning_row_bytes(const row_layout_t& layout, const row_t& row, std::uint8_t owned) {
    const auto [string, blob, shape, raster] = owning_slots(layout, row);
    EXPECT_STREQ(string->data, owning_text);
    EXPECT_EQ(string->owned, owned);
    const struct {
        const char* column;
        const std::uint8_t* data;
        std::uint32_t size;
        std::uint8_t owned;
        std::uint8_t fill;
    } held[] = {
        {"blob", blob->data, blob->size, blob->owned, 0x11},
        {"shape", shape->data, shape->size, shape->owned, 0x22},
        {"raster", raster->data, raster->pixel_size, raster->owned, 0x33},
    };
    for (const auto& h : held) {
        SCOPED_TRACE(h.column);
        ASSERT_NE(h.data, nullptr);
        EXPECT_EQ(h.owned, owned);
        EXPECT_EQ(std::vector<std::uint8_t>(h.data, h.data + h.size), std::vector<std::uint8_t>(h.size, h.fill));
    }
}

// Copies into a row from a row that only shares the target's own bytes (a shallow view of it). A
// shallow copy gives the target the bytes it already holds: it keeps them, still owning them,
// instead of freeing them and pointing at what it freed. An arena copy (copy_to_arena, as fetched
// rows are kept) copies the bytes before the target frees them.
TEST(RowLayout, CopiesFromAViewOfTheTargetKeepItsBytes) {
    const row_layout_t layout(4, owning_types);
    const auto slot_of = [&](const row_t& r, std::uint32_t i) -> void* {
        std::int64_t* slot = nullptr;
        EXPECT_TRUE(layout.get_int(r, i, &slot));  // any getter gives the slot's address
        return slot;
    };
    const struct {
        const char* how;
        std::function<void(row_t& target, const row_t& view, arena_t& arena)> copy;
        std::uint8_t owned;
    } cases[] = {
        {"shallow copy", [&](row_t& target, const row_t& view, arena_t&) { layout.copy_row(target, view, nullptr, false); },
         1},
        {"arena copy",
         [&](row_t& target, const row_t& view, arena_t& arena) {
             for (std::uint32_t i = 0; i < 4; ++i)
                 layout.copy_to_arena_function(i)(slot_of(target, i), slot_of(view, i), &arena);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        row_t row(layout, nullptr);
        fill_owning_row(layout, row);
        row_t view(layout, nullptr);
        layout.copy_row(view, row, nullptr, false);
        arena_t arena;
        c.copy(row, view, arena);  // the address sanitizer reports a read of freed bytes
        expect_owning_row_bytes(layout, row, c.owned);
        layout.clear_row(row);  // frees each once; the leak checker sees anything left behind
    }
}

TEST(RowLayout, NewRowsHoldEmptySlots) {
    const std::int32_t types[] = {column_string, column_raster, column_blob};
    const row_layout_t layout(3, types);
    row_t row(layout, nullptr);
    ASSERT_EQ(row.present, 3);
    str_value_t* text = nullptr;
    ASSERT_TRUE(layout.get_string(row, 0, &text));
    EXPECT_EQ(text->data, nullptr);
    raster_handle_t* raster = nullptr;
    ASSERT_TRUE(layout.get_raster(row, 1, &raster));
    EXPECT_EQ(raster->data, nullptr);
    EXPECT_EQ(raster->coded_opacity_size, -1);  // the opacity of an empty raster is raw
    layout.clear_row(row);
    EXPECT_EQ(row.present, 0);
}

// A copy from a row with fewer columns frees what the target held in the columns it lacks.
TEST(RowLayout, CopyFromAShorterRowFreesTheColumnsItLacks) {
    const std::int32_t types[] = {column_int, column_string};
    const row_layout_t layout(2, types);
    row_t target(layout, nullptr);
    layout.set_string(target, 1, u"a text the target owns");
    row_t source(layout, nullptr);
    layout.set_int(source, 0, 7);
    layout.set_count(source, 1);
    layout.copy_row(target, source, nullptr, true);
    EXPECT_EQ(target.present, 1);
    const auto* text = reinterpret_cast<const str_value_t*>(target.data + layout.offset(1));
    EXPECT_EQ(text->data, nullptr);
    std::int64_t* value = nullptr;
    ASSERT_TRUE(layout.get_int(target, 0, &value));
    EXPECT_EQ(*value, 7);
}

// Rows dropped with their arena: only what a present slot owns is freed; arena texts are left.
TEST(RowLayout, ReleaseRowsFreesWhatPresentSlotsOwn) {
    const std::int32_t types[] = {column_int, column_string, column_blob};
    const row_layout_t layout(3, types);
    arena_t arena;
    row_t owning(layout, &arena), in_arena(layout, &arena), short_row(layout, &arena);
    layout.set_string(owning, 1, u"owned text");
    std::vector<std::uint8_t> bytes(200, 0x44);
    blob_handle_t blob{};
    blob.assign(bytes.data(), 200, nullptr, false);
    blob_handle_t* held = nullptr;
    ASSERT_TRUE(layout.get_blob(owning, 2, &held));
    held->copy(blob, nullptr, true);
    ASSERT_EQ(held->owned, 1);
    const char kept[] = "arena text";
    layout.set_string_utf8(in_arena, 1, kept, &arena);
    layout.set_string(short_row, 1, u"beyond the present columns");
    str_value_t* short_text = nullptr;
    ASSERT_TRUE(layout.get_string(short_row, 1, &short_text));
    layout.set_count(short_row, 1);

    row_t* rows[] = {&owning, &in_arena, &short_row};
    layout.release_rows(rows, 3);
    str_value_t* text = nullptr;
    ASSERT_TRUE(layout.get_string(owning, 1, &text));
    EXPECT_EQ(text->data, nullptr);
    EXPECT_EQ(held->data, nullptr);
    ASSERT_TRUE(layout.get_string(in_arena, 1, &text));
    EXPECT_EQ(text->data, kept);
    ASSERT_NE(short_text->data, nullptr);  // an absent column is not read
    EXPECT_STREQ(short_text->data, "beyond the present columns");
    short_text->free_data();
}

TEST(RowLayout, FixedLayoutsOfTheIndexes) {
    const row_layout_t& spatial = fixed_layout(fixed_layout_t::spatial_index);
    EXPECT_EQ(spatial.count(), 2u);
    EXPECT_EQ(spatial.column_type(0), 11);
    EXPECT_EQ(spatial.offset(1), 40u);
    const row_layout_t& search = fixed_layout(fixed_layout_t::routing_search);
    EXPECT_EQ(search.count(), 5u);
    EXPECT_EQ(search.offset(4), 8u + 8 + 24 + 24);
    EXPECT_EQ(&fixed_layout(fixed_layout_t::routing_search), &search);
}

}  // namespace
}  // namespace kvd
