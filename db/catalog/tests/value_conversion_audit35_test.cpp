// Value conversion at the edges: parameter cells of every transported column type given a value,
// a null or nothing; and string slots whose bytes almost decode (overlong forms, encoded
// surrogates, values past the last plane, five- and six-byte forms, sequences cut short) widened
// into buffers of every capacity, against the decoding rules worked out by hand.
#include "db/catalog/value_conversion.h"

#include "catalog_test_support.h"

#include "db/engine/request.h"
#include "db/engine/slots.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace kvd;

namespace {

std::unique_ptr<inproc_request_t> channel(arena_t& arena)
{
    return std::make_unique<inproc_request_t>(arena_list(arena, {request_first_rows, 0, 0, 1, 0, 0}), nullptr,
                                              nullptr, nullptr);
}

// A cell read for each transported column type three times over: from its value, from a null, and
// from a request with nothing left. A cell that held a value before must not keep it.
TEST(ConversionAudit35, ParameterCellsOfEveryTypeTellValuesFromNulls)
{
    static const std::uint8_t two[2] = {'a', 'b'};
    struct {
        const char* what;
        std::int32_t type;
        void (*write)(cli_request_t&);
        std::int64_t integer;
        double real;
    } const cases[] = {
        {"short", column_short, [](cli_request_t& r) { r.write_int(-32768); }, -32768, 0},
        {"int", column_int, [](cli_request_t& r) { r.write_int(INT32_MIN); }, INT32_MIN, 0},
        {"64-bit", column_int64, [](cli_request_t& r) { r.write_int64(INT64_MIN); }, INT64_MIN, 0},
        {"object id", column_int64_alt, [](cli_request_t& r) { r.write_int64(INT64_MAX); }, INT64_MAX, 0},
        {"float", column_float, [](cli_request_t& r) { r.write_double(-0.5); }, 0, -0.5},
        {"double", column_double, [](cli_request_t& r) { r.write_double(1e300); }, 0, 1e300},
        {"string", column_string, [](cli_request_t& r) { r.write_string(u"\U0001F600"); }, 0, 0},
        {"blob", column_blob, [](cli_request_t& r) { r.write_blob(ravel::blob_t(two, 2)); }, 0, 0},
        {"object", column_serialized_object, [](cli_request_t& r) { r.write_blob(ravel::blob_t(two, 1)); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        arena_t arena;
        auto request = channel(arena);
        c.write(*request);
        request->write_null();
        request->rewind();
        param_cell_t cell;
        read_param_cell(*request, c.type, cell);
        ASSERT_FALSE(cell.null);
        EXPECT_EQ(cell.integer, c.integer);
        EXPECT_EQ(cell.real, c.real);
        if (c.type == column_string) {
            EXPECT_TRUE(cell.object == kvd_variant_t(ravel::str_t(u"\U0001F600")));
        }
        // A null after the value, then nothing at all: the cell is null both times.
        read_param_cell(*request, c.type, cell);
        EXPECT_TRUE(cell.null);
        EXPECT_TRUE(cell.object.empty());
        cell.null = false;
        read_param_cell(*request, c.type, cell);
        EXPECT_TRUE(cell.null);
    }
}

// Variant kinds that no column travels as (a date, a guid, a blob stream, a short for an int, a
// float for a double and back) are refused for every column: write_param_value answers false
// and writes nothing, write_params raises before anything is written; the rectangle, which does
// not travel, raises "unsupported type" for any value but the empty one.
TEST(ConversionAudit35, KindsNoColumnTravelsAsAreRefusedForEveryColumn)
{
    const kvd_variant_t strays[] = {kvd_variant_t(ravel::datetime_t(5)), kvd_variant_t(guid_t{}),
                                    kvd_variant_t().set_blob_stream(blob_io_t()), kvd_variant_t(std::int16_t{1}),
                                    kvd_variant_t(1.5f), kvd_variant_t(1.5)};
    for (std::int32_t type = first_column_type; type <= last_column_type; ++type) {
        for (const kvd_variant_t& value : strays) {
            const bool fits = (type == column_short && value.type() == kvd_short) ||
                              (type == column_float && value.type() == kvd_float) ||
                              (type == column_double && value.type() == kvd_double);
            SCOPED_TRACE(std::to_string(type) + " " + std::to_string(value.type()));
            EXPECT_EQ(param_fits_column(type, value), fits);
            arena_t arena;
            auto request = channel(arena);
            if (type == column_rect) {
                EXPECT_EQ(catalog_test::raised_text([&] { write_param_value(*request, type, value); }),
                          "unsupported type");
            } else {
                EXPECT_EQ(write_param_value(*request, type, value), fits);
            }
            const std::int32_t types[2] = {column_int, type};
            const kvd_variant_t values[2] = {kvd_variant_t(std::int32_t{7}), value};
            if (!fits) {
                EXPECT_EQ(catalog_test::raised_text([&] { write_params(*request, types, values, 2); }),
                          "Illegal parameter type");
                EXPECT_EQ(request->reply().size(), 0u) << "nothing written";
            }
        }
    }
}

// The decoder takes one- to six-byte forms without checking for overlong forms or surrogates;
// a value past the last plane keeps its low 16 bits, and a value of 0 (also spelled overlong)
// ends the text. A broken sequence reached before the room ends gives the empty string; with
// less room the text is cut before it, never inside a pair.
TEST(ConversionAudit35, StringSlotsThatAlmostDecodeWidenByTheDecodingRules)
{
    using namespace std::string_view_literals;
    struct {
        const char* what;
        std::string_view utf8;
        std::u16string valid;  // what decodes before the end, a zero or a broken sequence
        bool broken;
    } const cases[] = {
        {"overlong slash", "a\xc0\xaf" "b"sv, u"a/b", false},
        {"overlong zero ends the text", "a\xc0\x80" "b"sv, u"a", false},
        {"three-byte overlong zero ends the text", "\xe0\x80\x80" "b"sv, u"", false},
        {"encoded high surrogate", "\xed\xa0\x80"sv, u"\xd800", false},
        {"last code point", "\xf4\x8f\xbf\xbf"sv, u"\U0010FFFF", false},
        {"first value past the planes keeps 16 bits: zero", "x\xf4\x90\x80\x80y"sv, u"x", false},
        {"value past the planes keeps 16 bits", "\xf4\x90\x80\x81"sv, u"\x0001", false},
        {"five-byte form", "\xf8\x88\x80\x80\x81"sv, u"\x0001", false},
        {"six-byte form", "\xfc\x80\x80\x80\x80\xb1"sv, u"1", false},
        {"pair then ASCII", "\xf0\x9f\x98\x80z"sv, u"\U0001F600z", false},
        {"nine ASCII then a pair", "abcdefghi\xf0\x9f\x98\x80"sv, u"abcdefghi\U0001F600", false},
        {"0xFE lead", "a\xfe"sv, u"a", true},
        {"0xFF lead", "\xff"sv, u"", true},
        {"lone continuation", "ab\x80"sv, u"ab", true},
        {"four-byte form cut short", "ab\xf0\x9f\x98"sv, u"ab", true},
        {"two-byte form without its continuation", "\xc3(\xc3\x9f"sv, u"", true},
        {"a pair before a broken byte", "\xf0\x9f\x98\x80\xbf"sv, u"\U0001F600", true},
        {"eight ASCII then a broken byte", "abcdefgh\xc3"sv, u"abcdefgh", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        str_value_t slot{};
        slot.data = c.utf8.data();
        slot.length = static_cast<std::uint32_t>(c.utf8.size());
        // Every capacity from one unit up (capacity - 1 units of room).
        for (std::size_t capacity = 1; capacity <= c.utf8.size() + 1; ++capacity) {
            SCOPED_TRACE(capacity);
            const std::size_t room = capacity - 1;
            std::u16string want;
            if (c.valid.size() > room || (c.valid.size() == room && !c.broken)) {
                want = c.valid.substr(0, room);
                if (!want.empty() && want.back() >= 0xd800 && want.back() < 0xdc00 && want.size() < c.valid.size())
                    want.pop_back();  // never half a pair
            } else if (!c.broken) {
                want = c.valid;
            }
            std::vector<char16_t> buffer(capacity + 1, u'\xaaaa');
            const std::size_t units = to_wide(slot, buffer.data(), capacity);
            ASSERT_LT(units, capacity);
            EXPECT_EQ(std::u16string(buffer.data(), units), want);
            EXPECT_EQ(buffer[units], u'\0');
            EXPECT_EQ(buffer[capacity], u'\xaaaa') << "nothing past the buffer";
        }
    }
}

}  // namespace
