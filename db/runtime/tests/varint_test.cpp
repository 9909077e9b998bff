#include "db/runtime/varint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/engine_heap.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

bytes_t content(const kvd::memses_t& stream)
{
    bytes_t bytes(static_cast<std::size_t>(stream.size()));
    stream.copy_out(bytes.data(), -1);
    return bytes;
}

void fill(kvd::memses_t& stream, const bytes_t& bytes)
{
    stream.write(bytes.data(), bytes.size());
}

std::string engine_error_of(void (*action)(kvd::memses_t&), const bytes_t& input)
{
    kvd::memses_t stream;
    fill(stream, input);
    try {
        action(stream);
    } catch (const char* text) {
        return text;
    }
    return "<nothing thrown>";
}

struct vluint_case_t {
    std::uint64_t value;
    bytes_t bytes;
};

// 7 bits per byte, low group first, bit 7 set on every byte but the last.
const vluint_case_t vluint_cases[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},                     // 0 | 1<<7
    {300, {0xAC, 0x02}},                     // 300 = 0b10_0101100: 0x2C|0x80, then 2
    {16383, {0xFF, 0x7F}},                   // 14 bits all set
    {16384, {0x80, 0x80, 0x01}},
    {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},  // 4 x 7 bits + 4 bits
    {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},  // 9 x 7 = 63
    {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
};

TEST(Vluint, WritesGoldenBytes)
{
    for (const auto& c : vluint_cases) {
        SCOPED_TRACE(c.value);
        kvd::memses_t stream;
        kvd::write_vluint64(c.value, stream);
        EXPECT_EQ(content(stream), c.bytes);
        kvd::memses_t wide;
        EXPECT_EQ(kvd::write_uint64(wide, c.value), 0);
        EXPECT_EQ(content(wide), c.bytes);
        if (c.value <= 0xFFFFFFFFull) {
            kvd::memses_t narrow;
            EXPECT_EQ(kvd::write_uint32(narrow, static_cast<std::uint32_t>(c.value)), 0);
            EXPECT_EQ(content(narrow), c.bytes);
        }
    }
}

TEST(Vluint, ReadsGoldenBytes)
{
    for (const auto& c : vluint_cases) {
        SCOPED_TRACE(c.value);
        kvd::memses_t stream;
        fill(stream, c.bytes);
        stream.puts("!");
        std::uint64_t wide = 0;
        EXPECT_EQ(kvd::read_uint64(stream, wide), 0);
        EXPECT_EQ(wide, c.value);
        EXPECT_EQ(stream.available(), 1u);  // stops right after the last byte

        kvd::memses_t again;
        fill(again, c.bytes);
        std::uint32_t low = 0;
        EXPECT_EQ(kvd::read_uint32(again, low), 0);
        EXPECT_EQ(low, static_cast<std::uint32_t>(c.value));
    }
}

TEST(Vluint, CorruptedValuesRaise)
{
    auto read = [](kvd::memses_t& stream) { kvd::readVluint7(stream); };
    // Ten bytes with bit 7 set: the number runs past 64 bits.
    bytes_t too_long(10, 0xFF);
    too_long.push_back(0x01);
    EXPECT_EQ(engine_error_of(read, too_long), "readVluint7: corrupted value");
    // A tenth byte lands at bit 63, where only its lowest bit fits: 2 to 0x7F there would carry
    // bits 64 to 69, which a 64-bit value cannot hold (a 65- to 70-bit number).
    for (const std::uint8_t last : {0x02, 0x03, 0x40, 0x7F}) {
        bytes_t wide(9, 0xFF);
        wide.push_back(last);
        EXPECT_EQ(engine_error_of(read, wide), "readVluint7: corrupted value") << int{last};
    }
    // The stream ends inside the number, and an empty stream.
    EXPECT_EQ(engine_error_of(read, {0x80, 0x80}), "readVluint7: corrupted value");
    EXPECT_EQ(engine_error_of(read, {}), "readVluint7: corrupted value");
}

struct wide_string_case_t {
    const char16_t* text;
    bytes_t bytes;
};

TEST(WideStringOnStream, WritesGoldenBytes)
{
    const wide_string_case_t cases[] = {
        {u"", {0x00}},
        {u"ab", {0x02, 0x61, 0x62}},
        // a, e acute (C3 A9), euro sign (E2 82 AC): 6 UTF-8 bytes
        {u"a\u00E9\u20AC", {0x06, 0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        // U+1F600 as its surrogate pair D83D DE00, each unit encoded on its own in 3 bytes
        {u"\U0001F600", {0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
    };
    for (const auto& c : cases) {
        kvd::memses_t stream;
        EXPECT_EQ(kvd::write_wide_string(stream, c.text), 0);
        EXPECT_EQ(content(stream), c.bytes);

        char16_t* back = kvd::read_wide_string(stream);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::u16string(back), c.text);
        kvd::kvd_free(back);
    }
}

TEST(WideStringOnStream, NullWritesTheEmptyForm)
{
    kvd::memses_t stream;
    kvd::write_wide_string(stream, nullptr);
    EXPECT_EQ(content(stream), bytes_t{0x00});
}

TEST(WideStringOnStream, LengthLongerThan127TakesTwoBytes)
{
    const std::u16string text(200, u'q');
    kvd::memses_t stream;
    kvd::write_wide_string(stream, text.c_str());
    const bytes_t bytes = content(stream);
    ASSERT_EQ(bytes.size(), 202u);
    EXPECT_EQ(bytes[0], 0xC8);  // 200 = 0x48 | 0x80, then 1
    EXPECT_EQ(bytes[1], 0x01);
    char16_t* back = kvd::read_wide_string(stream);
    EXPECT_EQ(std::u16string(back), text);
    kvd::kvd_free(back);
}

TEST(WideStringOnStream, LengthWithBit31IsTheNullMarker)
{
    kvd::memses_t stream;
    fill(stream, {0x80, 0x80, 0x80, 0x80, 0x08});  // 0x80000000
    EXPECT_EQ(kvd::read_wide_string(stream), nullptr);
}

TEST(WideStringOnStream, DamagedInputRaises)
{
    auto read = [](kvd::memses_t& stream) { kvd::kvd_free(kvd::read_wide_string(stream)); };
    // A length of 0x0FFFFFFF with three bytes behind it: refused before any allocation.
    EXPECT_EQ(engine_error_of(read, {0xFF, 0xFF, 0xFF, 0x7F, 0x61, 0x62, 0x63}),
              "read_wide_string: length beyond the end of the stream");
    // One byte short.
    EXPECT_EQ(engine_error_of(read, {0x03, 0x61, 0x62}), "read_wide_string: length beyond the end of the stream");
    // 2^32 + 3 with three bytes behind it: not the three-byte text its low 32 bits would name.
    EXPECT_EQ(engine_error_of(read, {0x83, 0x80, 0x80, 0x80, 0x10, 0x61, 0x62, 0x63}),
              "read_wide_string: length beyond the end of the stream");
    // 2^32: not the empty text of its low 32 bits.
    EXPECT_EQ(engine_error_of(read, {0x80, 0x80, 0x80, 0x80, 0x10}),
              "read_wide_string: length beyond the end of the stream");
    // 2^32 + 2^31: not the null marker of its low 32 bits.
    EXPECT_EQ(engine_error_of(read, {0x80, 0x80, 0x80, 0x80, 0x18}),
              "read_wide_string: length beyond the end of the stream");
    // C3 28: a lead byte followed by no continuation byte.
    EXPECT_EQ(engine_error_of(read, {0x02, 0xC3, 0x28}), "read_wide_string: malformed UTF-8");
    // The length itself cut short.
    EXPECT_EQ(engine_error_of(read, {0x80}), "readVluint7: corrupted value");
}

}  // namespace
