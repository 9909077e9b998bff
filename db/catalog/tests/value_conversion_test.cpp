// Values crossing the request channel: what the client writes for each column type and variant,
// what the server reads back, what the client makes of a row value, and string slots widened.
#include "db/catalog/value_conversion.h"

#include "db/catalog/tests/catalog_test_support.h"
#include "db/engine/request.h"
#include "db/engine/slots.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using catalog_test::raised_text;
using kvd::inproc_request_t;

std::unique_ptr<inproc_request_t> channel()
{
    static kvd::arena_t arena;
    static const kvd::item_t* list = kvd::arena_list(arena, {kvd::request_first_rows, 0, 0});
    return std::make_unique<inproc_request_t>(list, nullptr, nullptr, nullptr);
}

const std::uint8_t blob_bytes[] = {1, 2, 3};

// A string slot over a heap copy of its bytes of exactly their length, so that the sanitizer sees
// any read past either end (the widening reads eight bytes at a time).
struct held_slot_t {
    explicit held_slot_t(std::string_view bytes) : held(std::make_unique<char[]>(bytes.size()))
    {
        std::copy(bytes.begin(), bytes.end(), held.get());
        slot.data = held.get();
        slot.length = static_cast<std::uint32_t>(bytes.size());
    }
    std::unique_ptr<char[]> held;
    kvd::str_value_t slot{};
};

// A wide string value's bytes: '%' 0x25, the unit count as a '#' 0x23 value (4 bytes,
// little-endian), then the units, two little-endian bytes each.
std::vector<std::uint8_t> wide_string_bytes(const std::u16string& units)
{
    std::vector<std::uint8_t> bytes = {0x25, 0x23};
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(units.size() >> shift));
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

struct param_case_t {
    const char* what;
    std::int32_t column;
    kvd_variant_t value;
    // Empty: the write is refused (false, nothing written); otherwise what the server reads.
    std::optional<kvd_variant_t> server_reads;
};

TEST(ValueConversion, ParametersTravelOnlyAsTheirColumnsVariantType)
{
    const ravel::blob_t blob(blob_bytes, sizeof blob_bytes);
    const param_case_t cases[] = {
        {"short as short", kvd::column_short, kvd_variant_t(std::int16_t{-5}), kvd_variant_t(std::int32_t{-5})},
        {"short as int", kvd::column_short, kvd_variant_t(std::int32_t{5}), std::nullopt},
        {"int as int", kvd::column_int, kvd_variant_t(std::int32_t{-70000}), kvd_variant_t(std::int32_t{-70000})},
        {"int as 64-bit", kvd::column_int, kvd_variant_t(std::int64_t{1}), std::nullopt},
        {"64-bit", kvd::column_int64, kvd_variant_t(std::int64_t{1} << 40), kvd_variant_t(std::int64_t{1} << 40)},
        {"object id", kvd::column_int64_alt, kvd_variant_t(std::int64_t{-2}), kvd_variant_t(std::int64_t{-2})},
        {"float as float", kvd::column_float, kvd_variant_t(1.25f), kvd_variant_t(1.25f)},
        {"float as double", kvd::column_float, kvd_variant_t(1.25), std::nullopt},
        {"double as float", kvd::column_double, kvd_variant_t(1.25f), std::nullopt},
        {"double as double", kvd::column_double, kvd_variant_t(0.1), kvd_variant_t(0.1)},
        {"string", kvd::column_string, kvd_variant_t(ravel::str_t(u"Stra\u00dfe")), kvd_variant_t(ravel::str_t(u"Stra\u00dfe"))},
        {"string as int", kvd::column_string, kvd_variant_t(std::int32_t{1}), std::nullopt},
        {"blob", kvd::column_blob, kvd_variant_t(blob), kvd_variant_t(blob)},
        {"serialised object", kvd::column_serialized_object, kvd_variant_t(blob), kvd_variant_t(blob)},
        {"blob as string", kvd::column_blob, kvd_variant_t(ravel::str_t(u"x")), std::nullopt},
        {"empty short", kvd::column_short, kvd_variant_t(), kvd_variant_t()},
        {"empty string", kvd::column_string, kvd_variant_t(), kvd_variant_t()},
        {"empty raster", kvd::column_raster, kvd_variant_t(), kvd_variant_t()},
        {"empty rect", kvd::column_rect, kvd_variant_t(), kvd_variant_t()},
    };
    for (const param_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = channel();
        EXPECT_EQ(kvd::write_param_value(*request, c.column, c.value), c.server_reads.has_value());
        EXPECT_EQ(kvd::param_fits_column(c.column, c.value), c.server_reads.has_value() && c.column != kvd::column_rect);
        // A sentinel behind the value shows that a refused value wrote nothing.
        request->write_int(77);
        request->rewind();
        kvd_variant_t read(std::int32_t{-1});
        kvd::read_variant_value(*request, c.column, read);
        if (!c.server_reads.has_value()) {
            EXPECT_TRUE(read.empty() || read == kvd_variant_t(std::int32_t{77}));
            continue;
        }
        EXPECT_EQ(read.type(), c.server_reads->type());
        EXPECT_TRUE(read == *c.server_reads);
        if (c.column != kvd::column_rect) {
            std::int32_t sentinel = 0;
            EXPECT_TRUE(request->read_int(sentinel));
            EXPECT_EQ(sentinel, 77);
        }
    }
}

TEST(ValueConversion, UntransportedColumnTypesRaise)
{
    struct {
        std::int32_t column;
        kvd_variant_t value;
    } const cases[] = {
        {kvd::column_rect, kvd_variant_t(std::int32_t{1})},
        {0, kvd_variant_t(std::int32_t{1})},
        {13, kvd_variant_t(1.0)},
    };
    for (const auto& c : cases) {
        auto request = channel();
        EXPECT_EQ(raised_text([&] { kvd::write_param_value(*request, c.column, c.value); }), "unsupported type")
            << c.column;
        kvd::param_cell_t cell;
        EXPECT_EQ(raised_text([&] { kvd::read_param_cell(*request, c.column, cell); }), "unsupported type")
            << c.column;
    }
}

TEST(ValueConversion, ParameterCellsReadValuesNullsAndMissingValues)
{
    auto request = channel();
    request->write_int(-3);
    request->write_double(2.5);
    request->write_null();
    request->write_string(u"abc");
    request->rewind();
    kvd::param_cell_t cell;
    kvd::read_param_cell(*request, kvd::column_short, cell);
    EXPECT_FALSE(cell.null);
    EXPECT_EQ(cell.integer, -3);
    kvd::read_param_cell(*request, kvd::column_float, cell);
    EXPECT_FALSE(cell.null);
    EXPECT_EQ(cell.real, 2.5);
    kvd::read_param_cell(*request, kvd::column_int64, cell);
    EXPECT_TRUE(cell.null);
    kvd::read_param_cell(*request, kvd::column_string, cell);
    EXPECT_FALSE(cell.null);
    EXPECT_TRUE(cell.object == kvd_variant_t(ravel::str_t(u"abc")));
    // Nothing left: null.
    kvd::read_param_cell(*request, kvd::column_blob, cell);
    EXPECT_TRUE(cell.null);
    EXPECT_TRUE(cell.object.empty());
    kvd_variant_t v(std::int32_t{1});
    kvd::read_variant_value(*request, kvd::column_int, v);
    EXPECT_TRUE(v.empty());
    // A cell reused for the next row: a null integer after a value is null, whatever it held.
    auto next = channel();
    next->write_string(u"held");
    next->write_int(5);
    next->write_null();
    next->rewind();
    kvd::read_param_cell(*next, kvd::column_string, cell);
    kvd::read_param_cell(*next, kvd::column_int, cell);
    EXPECT_FALSE(cell.null);
    EXPECT_EQ(cell.integer, 5);
    EXPECT_TRUE(cell.object.empty());
    kvd::read_param_cell(*next, kvd::column_short, cell);
    EXPECT_TRUE(cell.null);
}

TEST(ValueConversion, ParametersAreAllCheckedBeforeAnyIsWritten)
{
    // An empty value fits every transported column and the rectangle (sent as null); any
    // other mismatch, anywhere in the list, refuses the whole list with nothing written.
    struct {
        const char* what;
        std::int32_t column;
        kvd_variant_t value;
        bool fits;
    } const cases[] = {
        {"empty int", kvd::column_int, kvd_variant_t(), true},
        {"empty rect", kvd::column_rect, kvd_variant_t(), true},
        {"rect with a value", kvd::column_rect, kvd_variant_t(std::int32_t{1}), false},
        {"empty of type 0", 0, kvd_variant_t(), false},
        {"empty of type 13", 13, kvd_variant_t(), false},
        {"int as double", kvd::column_int, kvd_variant_t(1.0), false},
    };
    for (const auto& c : cases) {
        for (const std::size_t at : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + (at == 0 ? " first" : " second"));
            std::int32_t types[] = {kvd::column_string, kvd::column_string};
            kvd_variant_t values[] = {kvd_variant_t(ravel::str_t(u"a")), kvd_variant_t(ravel::str_t(u"b"))};
            types[at] = c.column;
            values[at] = c.value;
            auto request = channel();
            const std::string raised = raised_text([&] { kvd::write_params(*request, types, values, 2); });
            if (!c.fits) {
                EXPECT_EQ(raised, "Illegal parameter type");
                EXPECT_EQ(request->reply().size(), 0u);
                continue;
            }
            EXPECT_EQ(raised, "(nothing raised)");
            request->rewind();
            for (std::size_t i = 0; i < 2; ++i) {
                kvd_variant_t read(std::int32_t{-1});
                kvd::read_variant_value(*request, types[i] == kvd::column_rect ? kvd::column_int : types[i], read);
                EXPECT_TRUE(read == values[i]) << i;
            }
            EXPECT_EQ(request->reply().available(), 0u);
        }
    }
}

TEST(ValueConversion, RowValuesOnTheClient)
{
    const ravel::blob_t blob(blob_bytes, sizeof blob_bytes);
    auto request = channel();
    request->write_int(0x12345);       // short: the low 16 bits
    request->write_double(0.1);        // float: narrowed
    request->write_blob(blob);         // inline blob: the bytes
    request->write_int(9);             // rect: nothing is read, so this is the next column's
    request->write_null();             // null
    request->rewind();
    kvd_variant_t v;
    kvd::read_row_value(*request, kvd::column_short, v);
    EXPECT_EQ(v.type(), kvd_short);
    EXPECT_EQ(v.Get<std::int16_t>(), 0x2345);
    kvd::read_row_value(*request, kvd::column_float, v);
    EXPECT_EQ(v.type(), kvd_float);
    EXPECT_EQ(v.Get<float>(), 0.1f);
    kvd::read_row_value(*request, kvd::column_blob, v);
    EXPECT_EQ(v.type(), kvd_blob);
    EXPECT_TRUE(v.Get<ravel::blob_t>() == blob);
    kvd::read_row_value(*request, kvd::column_rect, v);
    EXPECT_TRUE(v.empty());
    kvd::read_row_value(*request, kvd::column_int, v);
    EXPECT_EQ(v.Get<std::int32_t>(), 9);
    kvd::read_row_value(*request, kvd::column_string, v);
    EXPECT_TRUE(v.empty());
    // Past the reply's end every column reads empty; a blob is not a stream of nothing.
    for (const std::int32_t type : {kvd::column_blob, kvd::column_serialized_object, kvd::column_int}) {
        v = std::int32_t{1};
        kvd::read_row_value(*request, type, v);
        EXPECT_TRUE(v.empty()) << type;
    }
}

TEST(ValueConversion, RowNumbersReplaceWhateverTheVariantHeld)
{
    struct case_t {
        std::int32_t column_type;
        kvd_variant_t read_as;  // what the 3 written for the column reads back as
    } const cases[] = {
        {kvd::column_short, kvd_variant_t(std::int16_t{3})}, {kvd::column_int, kvd_variant_t(std::int32_t{3})},
        {kvd::column_int64, kvd_variant_t(std::int64_t{3})}, {kvd::column_int64_alt, kvd_variant_t(std::int64_t{3})},
        {kvd::column_float, kvd_variant_t(3.0f)},            {kvd::column_double, kvd_variant_t(3.0)},
    };
    const kvd_variant_t earlier[] = {kvd_variant_t(ravel::str_t(u"held text")), kvd_variant_t(std::int64_t{7}),
                                     kvd_variant_t()};
    // One value at a time, and as a row of one column (which reads the reply directly).
    using reader_t = void (*)(kvd::cli_request_t&, std::int32_t, kvd_variant_t&);
    const reader_t readers[] = {
        &kvd::read_row_value,
        [](kvd::cli_request_t& request, std::int32_t type, kvd_variant_t& out) { kvd::read_row(request, &type, &out, 1); },
    };
    for (const case_t& c : cases) {
        for (const kvd_variant_t& before : earlier) {
            for (const reader_t read : readers) {
                auto request = channel();
                const bool wide = c.column_type == kvd::column_int64 || c.column_type == kvd::column_int64_alt;
                const bool real = c.column_type == kvd::column_float || c.column_type == kvd::column_double;
                if (real)
                    request->write_double(3);
                else if (wide)
                    request->write_int64(3);
                else
                    request->write_int(3);
                request->write_null();
                request->rewind();
                kvd_variant_t v = before;
                read(*request, c.column_type, v);  // a value: of the column's variant type
                EXPECT_EQ(v.type(), c.read_as.type()) << c.column_type;
                EXPECT_TRUE(v == c.read_as) << c.column_type;
                v = before;
                read(*request, c.column_type, v);  // a null: empty
                EXPECT_TRUE(v.empty()) << c.column_type;
                v = before;
                if (read == readers[1]) {
                    // Past the end: a row lacks the value, and is refused.
                    EXPECT_EQ(raised_text([&] { read(*request, c.column_type, v); }),
                              "Catalogue reply could not be read")
                        << c.column_type;
                } else {
                    read(*request, c.column_type, v);  // past the end: empty
                    EXPECT_TRUE(v.empty()) << c.column_type;
                }
            }
        }
    }
}

TEST(ValueConversion, RowReadWholeMatchesValueByValue)
{
    // Numbers, nulls between them, texts, a blob, a rect (nothing read) and a value cut short
    // at the end: the row read whole gives what reading value by value gives, up to the value
    // cut short, which reads as a null on its own and makes the whole row refused.
    const ravel::blob_t blob(blob_bytes, sizeof blob_bytes);
    const std::int32_t types[] = {kvd::column_int64_alt, kvd::column_short, kvd::column_int,    kvd::column_int64,
                                  kvd::column_double,    kvd::column_int,   kvd::column_string, kvd::column_float,
                                  kvd::column_blob,      kvd::column_rect,  kvd::column_int64,  kvd::column_double,
                                  kvd::column_int};
    constexpr std::size_t n = std::size(types);
    auto request = channel();
    request->write_int64(-(std::int64_t{1} << 40));
    request->write_int(-70000);  // as a short: the low 16 bits
    request->write_null();
    request->write_int64(5);
    request->write_double(-0.5);
    request->write_int(7);
    request->write_string(u"Stra\u00dfe");
    request->write_double(0.25);
    request->write_blob(blob);
    request->write_null();
    request->write_double(1.5);
    const std::uint8_t cut[] = {kvd::reply_int, 1, 2};  // a tag and half a word
    request->write_raw(cut, sizeof cut);
    request->rewind();
    kvd_variant_t one_by_one[n];
    for (std::size_t i = 0; i < n; ++i)
        kvd::read_row_value(*request, types[i], one_by_one[i]);
    request->rewind();
    kvd_variant_t whole[n];
    for (kvd_variant_t& v : whole)
        v = ravel::str_t(u"held");
    EXPECT_EQ(raised_text([&] { kvd::read_row(*request, types, whole, n); }), "Catalogue reply could not be read");
    request->rewind();
    for (kvd_variant_t& v : whole)
        v = ravel::str_t(u"held");
    kvd::read_row(*request, types, whole, n - 1);
    for (std::size_t i = 0; i < n - 1; ++i) {
        EXPECT_EQ(whole[i].type(), one_by_one[i].type()) << i;
        EXPECT_TRUE(whole[i] == one_by_one[i]) << i;
    }
    EXPECT_EQ(whole[1].Get<std::int16_t>(), static_cast<std::int16_t>(-70000 & 0xFFFF));
    EXPECT_TRUE(whole[2].empty());
    EXPECT_EQ(whole[6].Get<ravel::str_t>(), u"Stra\u00dfe");
    EXPECT_TRUE(whole[9].empty());   // rect: the null after the blob is read by the next column
    EXPECT_TRUE(whole[10].empty());  // that null
    EXPECT_EQ(whole[11].Get<double>(), 1.5);
    EXPECT_TRUE(one_by_one[12].empty());  // cut short
}

TEST(ValueConversion, TextSlotsTravelAsWideStrings)
{
    using namespace std::string_view_literals;
    // '%' 0x25, the unit count as a '#' 0x23 value (4 bytes, little-endian), then the units,
    // two little-endian bytes each.
    struct {
        const char* what;
        std::string_view utf8;
        bool no_data;
        std::vector<std::uint8_t> bytes;
    } const cases[] = {
        {"ASCII", "ab", false, {0x25, 0x23, 2, 0, 0, 0, 'a', 0, 'b', 0}},
        {"empty", "", false, {0x25, 0x23, 0, 0, 0, 0}},
        {"no text", "", true, {0x25, 0x23, 0, 0, 0, 0}},
        {"no text, whatever length it states", "abc", true, {0x25, 0x23, 0, 0, 0, 0}},
        {"two-byte character", "a\xc3\x9f", false, {0x25, 0x23, 2, 0, 0, 0, 'a', 0, 0xdf, 0}},
        {"zero byte ends", "ab\0c"sv, false, {0x25, 0x23, 2, 0, 0, 0, 'a', 0, 'b', 0}},
        {"invalid UTF-8: empty", "ab\xc3", false, {0x25, 0x23, 0, 0, 0, 0}},
        {"nine ASCII", "abcdefghi", false,
         {0x25, 0x23, 9, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 'g', 0, 'h', 0, 'i', 0}},
    };
    for (const auto& c : cases) {
        kvd::str_value_t slot{};
        slot.data = c.no_data ? nullptr : c.utf8.data();
        slot.length = static_cast<std::uint32_t>(c.utf8.size());
        auto request = channel();
        request->write_int(1);  // the text starts at an odd offset
        kvd::write_text_value(*request, slot);
        std::vector<std::uint8_t> bytes(request->reply().size());
        request->reply().copy_out(bytes.data(), -1);
        ASSERT_GE(bytes.size(), 5u) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 5, bytes.end()), c.bytes) << c.what;
    }
}

TEST(ValueConversion, LongTextSlotsConvertWhole)
{
    // Texts the stack buffer of 256 units cannot hold are converted through a buffer of their
    // own: up to 255 bytes fit the stack, 256 and more do not. Each ends in a two-byte
    // character, so the reply's ASCII path refuses it; sent to no reply, every text converts.
    for (const std::size_t n : {254u, 255u, 256u, 257u, 1000u}) {
        for (const bool ascii : {false, true}) {
            std::string text;
            for (std::size_t i = 0; text.size() + 2 < n; ++i)
                text.push_back(static_cast<char>('a' + i % 26));
            text += ascii ? "yz" : "\xc3\x9f";
            std::u16string units(text.begin(), text.end() - 2);
            units += ascii ? u"yz" : u"\u00df";
            const held_slot_t held(text);
            auto request = channel();
            if (ascii)
                kvd::write_text_value(*request, nullptr, held.slot);
            else
                kvd::write_text_value(*request, held.slot);
            std::vector<std::uint8_t> bytes(request->reply().size());
            request->reply().copy_out(bytes.data(), -1);
            EXPECT_EQ(bytes, wide_string_bytes(units)) << n << (ascii ? " ASCII" : "");
        }
    }
}

TEST(ValueConversion, TextSlotsOfEveryLengthWidenOrFallBackAtAnyByte)
{
    // Texts of 0 to 20 bytes, plain or with one byte that is not plain ASCII at each position:
    // a zero byte ends the text there, a lone 0x80 byte makes it invalid (sent empty).
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string plain;
        for (std::size_t i = 0; i < n; ++i)
            plain.push_back(static_cast<char>('A' + i));
        for (std::size_t at = 0; at <= n; ++at) {
            for (const char odd : {'\0', '\x80', '\x7f'}) {
                std::string text = plain;
                std::string sent = plain;
                if (at < n) {
                    text[at] = odd;
                    sent = odd == '\0' ? plain.substr(0, at) : odd == '\x80' ? std::string() : text;
                }
                const held_slot_t held(text);
                auto request = channel();
                kvd::write_text_value(*request, held.slot);
                std::vector<std::uint8_t> bytes(request->reply().size());
                request->reply().copy_out(bytes.data(), -1);
                EXPECT_EQ(bytes, wide_string_bytes(std::u16string(sent.begin(), sent.end())))
                    << n << " " << at << " " << int(odd);
            }
        }
    }
}

TEST(ValueConversion, RowStringsReadAgainLeaveEarlierCopiesAlone)
{
    // Each row's text lands in the string the variant already holds; copies taken of an
    // earlier row, shared or not, keep their own text.
    auto request = channel();
    const char16_t* texts[] = {u"first", u"a longer second text", u"", u"x", u"last"};
    for (const char16_t* text : texts)
        request->write_string(text);
    request->write_null();
    request->write_string(u"after null");
    request->rewind();
    kvd_variant_t v;
    std::vector<ravel::str_t> copies;
    for (const char16_t* text : texts) {
        kvd::read_row_value(*request, kvd::column_string, v);
        ASSERT_EQ(v.type(), kvd_string) << std::u16string(text).size();
        EXPECT_TRUE(v.Get<ravel::str_t>() == text);
        copies.push_back(v.Get<ravel::str_t>());
    }
    for (std::size_t i = 0; i < copies.size(); ++i)
        EXPECT_TRUE(copies[i] == texts[i]) << i;
    kvd::read_row_value(*request, kvd::column_string, v);
    EXPECT_TRUE(v.empty());
    kvd::read_row_value(*request, kvd::column_string, v);
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"after null");
    kvd::read_row_value(*request, kvd::column_string, v);  // the end: empty again
    EXPECT_TRUE(v.empty());
}

TEST(ValueConversion, StringSlotsWidenIntoTheirBuffer)
{
    using namespace std::string_view_literals;
    struct {
        std::string_view utf8;
        std::size_t capacity;
        std::u16string expected;
    } const cases[] = {
        {"Stra\xc3\x9f" "e", 7, u"Stra\u00dfe"},  // byte length + 1 holds the whole text
        {"abc", 4, u"abc"},                          // ASCII filling the room exactly
        {"ab\0cd"sv, 8, u"ab"},                      // a zero byte ends the text
        {"abc\xc3\x9f", 8, u"abc\u00df"},             // ASCII, then a character that is not
        {"abcdefghij", 11, u"abcdefghij"},              // longer than a word of eight bytes
        {"abcdefgh\xc3\x9f", 11, u"abcdefgh\u00df"},   // the word ASCII, the rest not
        {"abcd\xc3\x9f" "efgh", 11, u"abcd\u00df" u"efgh"},  // a first word that is not
        {"abcdefg\0ijk"sv, 12, u"abcdefg"},            // a zero byte inside the first word
        {"ab\xf0\x9f\x98\x80", 7, u"ab\U0001F600"},  // a pair of surrogates
        {"abcdef", 4, u"abc"},                       // cut to capacity - 1 units
        {"abcd", 4, u"abc"},                         // one byte more than the room
        {"ab\xf0\x9f\x98\x80", 4, u"ab"},            // a pair that does not fit is left out
        {"ab\xc3", 8, u""},                          // invalid UTF-8: empty
        {"\xff", 8, u""},
        {"abc", 1, u""},
    };
    for (const auto& c : cases) {
        const held_slot_t held(c.utf8);
        char16_t buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t units = kvd::to_wide(held.slot, buffer, c.capacity);
        EXPECT_EQ(std::u16string(buffer), c.expected) << c.utf8.data();
        EXPECT_EQ(units, c.expected.size()) << c.utf8.data();
    }
    // No text, whatever length the slot states, is the empty string; no room is no write.
    kvd::str_value_t none{};
    none.length = 3;
    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(kvd::to_wide(none, buffer, 4), 0u);
    EXPECT_EQ(buffer[0], u'\0');
    kvd::str_value_t text{};
    text.data = "abc";
    text.length = 3;
    buffer[0] = u'#';
    EXPECT_EQ(kvd::to_wide(text, buffer, 0), 0u);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(kvd::to_wide(text, nullptr, 4), 0u);
}

}  // namespace
