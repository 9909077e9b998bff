// A row reply whose last value ends just short of its full length: one byte missing from a
// number, or a text whose count promises more units than follow its head (though the bytes
// left, the head included, would cover them). Each is a cut reply, never a value or a null.
#include "client_test_support.h"

#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::raised_text;

namespace {

constexpr const char* bad_reply = "Catalogue reply could not be read";

// The reply: the int 7, then `last` as the bytes of a value of type `type`.
std::string read_last(std::int32_t type, const std::vector<std::uint8_t>& last, kvd_variant_t (&row)[2])
{
    arena_t arena;
    inproc_request_t request(arena_list(arena, {request_first_rows, 0, 0}), nullptr, nullptr, nullptr);
    request.write_int(7);
    request.write_raw(last.data(), static_cast<std::uint32_t>(last.size()));
    request.rewind();
    const std::int32_t types[] = {column_int, type};
    return raised_text([&] { read_row(request, types, row, 2); });
}

TEST(RowReplyMut39, AValueLastInTheRowIsReadOnlyWhenEveryByteOfItCame)
{
    const struct {
        const char* what;
        std::int32_t type;
        std::vector<std::uint8_t> bytes;
        bool whole;
    } cases[] = {
        // Tag '#' and a little-endian 32-bit value.
        {"an int", column_int, {reply_int, 9, 0, 0, 0}, true},
        {"an int one byte short", column_int, {reply_int, 9, 0, 0}, false},
        // Tag '&' and the 8 bytes of a double.
        {"a double", column_double, {reply_double, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, true},
        {"a double one byte short", column_double, {reply_double, 0, 0, 0, 0, 0, 0, 0xF8}, false},
        // Tag '%', the unit count as a '#' value, then "ab".
        {"a text of as many units as counted", column_string, {reply_string, reply_int, 2, 0, 0, 0, 'a', 0, 'b', 0},
         true},
        {"a text one unit short", column_string, {reply_string, reply_int, 3, 0, 0, 0, 'a', 0, 'b', 0}, false},
        // The head's 6 bytes would hold 3 more units: they are none of the text's.
        {"a text three units short", column_string, {reply_string, reply_int, 5, 0, 0, 0, 'a', 0, 'b', 0}, false},
        // A stream reference: tag, a 32-bit handle, a 64-bit size; the size's last byte missing.
        {"a blob stream reference one byte short", column_blob,
         {reply_blob_stream, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvd_variant_t row[2];
        const std::string raised = read_last(c.type, c.bytes, row);
        if (c.whole) {
            ASSERT_EQ(raised, "(nothing raised)");
            EXPECT_EQ(row[0].Get<std::int32_t>(), 7);
            EXPECT_FALSE(row[1].empty());
        } else {
            EXPECT_EQ(raised, bad_reply);
        }
    }
    kvd_variant_t row[2];
    ASSERT_EQ(read_last(column_double, {reply_double, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, row), "(nothing raised)");
    EXPECT_EQ(row[1].Get<double>(), 1.5);
    ASSERT_EQ(read_last(column_string, {reply_string, reply_int, 2, 0, 0, 0, 'a', 0, 'b', 0}, row), "(nothing raised)");
    EXPECT_TRUE(row[1].Get<ravel::str_t>() == u"ab");
}

// A text whose count is a null reads as a null text, and the row goes on with the next value.
TEST(RowReplyMut39, ATextWithANullCountIsANullAndTheRowGoesOn)
{
    arena_t arena;
    inproc_request_t request(arena_list(arena, {request_first_rows, 0, 0}), nullptr, nullptr, nullptr);
    const std::vector<std::uint8_t> bytes = {reply_string, reply_null, reply_int, 9, 0, 0, 0};
    request.write_raw(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    request.rewind();
    const std::int32_t types[] = {column_string, column_int};
    kvd_variant_t row[2];
    ASSERT_EQ(raised_text([&] { read_row(request, types, row, 2); }), "(nothing raised)");
    EXPECT_TRUE(row[0].empty());
    EXPECT_EQ(row[1].Get<std::int32_t>(), 9);
}

}  // namespace
