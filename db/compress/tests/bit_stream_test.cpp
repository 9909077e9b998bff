#include "db/compress/bit_stream.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

// Writes with `fill` into a 64-byte buffer and returns the finished stream.
bytes_t written(const std::function<void(bit_writer_t&)>& fill) {
    bytes_t buffer(64, 0xEE);
    bit_writer_t writer(buffer.data(), buffer.size());
    fill(writer);
    buffer.resize(writer.finish());
    return buffer;
}

struct golden_case_t {
    const char* name;
    std::function<void(bit_writer_t&)> fill;
    bytes_t expected;
};

TEST(BitStream, WritesGoldenBytes) {
    const golden_case_t cases[] = {
        // 101 then 11111 fill byte 0 from bit 0 up: 1111 1101; 0xABC follows at bit 8.
        {"fields low bit first", [](bit_writer_t& w) { w.put_bits(5, 3); w.put_bits(0x1F, 5); w.put_bits(0xABC, 12); },
         {0xFD, 0xBC, 0x0A}},
        // A whole word is stored little-endian.
        {"word little-endian", [](bit_writer_t& w) { w.put_word(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        // One bit, then a word shifted up by one: 1 | 0x80000001 << 1 = 0x1'00000003.
        {"word across words", [](bit_writer_t& w) { w.put_one(); w.put_word(0x80000001); },
         {0x03, 0x00, 0x00, 0x00, 0x01}},
        // Low word then high word.
        {"u64", [](bit_writer_t& w) { w.put_u64(0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        // 40 bits: low 32 then 8.
        {"bits64", [](bit_writer_t& w) { w.put_bits64(0xAB12345678ull, 40); }, {0x78, 0x56, 0x34, 0x12, 0xAB}},
        {"varint 127", [](bit_writer_t& w) { w.put_varint(127); }, {0x7F}},
        {"varint 128", [](bit_writer_t& w) { w.put_varint(128); }, {0x80, 0x01}},
        {"varint 300", [](bit_writer_t& w) { w.put_varint(300); }, {0xAC, 0x02}},
        {"varint 0", [](bit_writer_t& w) { w.put_varint(0); }, {0x00}},
        // The 8-bit fields 0xAC, 0x02 at bit 1: 1 | 0xAC << 1 | 0x02 << 9 = 0x559, 17 bits.
        {"varint unaligned", [](bit_writer_t& w) { w.put_one(); w.put_varint(300); }, {0x59, 0x05, 0x00}},
        {"svarint 0", [](bit_writer_t& w) { w.put_svarint(0); }, {0x00}},
        {"svarint -1", [](bit_writer_t& w) { w.put_svarint(-1); }, {0x01}},
        {"svarint 1", [](bit_writer_t& w) { w.put_svarint(1); }, {0x02}},
        {"svarint -64", [](bit_writer_t& w) { w.put_svarint(-64); }, {0x7F}},
        {"svarint 64", [](bit_writer_t& w) { w.put_svarint(64); }, {0x80, 0x01}},
        // 2^32 - 1: five groups, the last holding bits 28 to 31.
        {"varint max 32", [](bit_writer_t& w) { w.put_varint(0xFFFFFFFFu); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        // The most negative 64-bit value folds to 2^64 - 1: ten fields.
        {"svarint64 min", [](bit_writer_t& w) { w.put_svarint64(INT64_MIN); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        // Four bits 1111, then the bytes 12 34 56 in stream order: 0xF | 0x563412 << 4.
        {"bytes unaligned", [](bit_writer_t& w) { w.put_bits(0xF, 4); w.put_bytes("\x12\x34\x56", 3); },
         {0x2F, 0x41, 0x63, 0x05}},
        // 10101, padding to the byte, AA BB verbatim at stream bytes 1 and 2, then 101.
        {"aligned bytes", [](bit_writer_t& w) { w.put_bits(0x15, 5); w.put_aligned_bytes("\xAA\xBB", 2); w.put_bits(5, 3); },
         {0x15, 0xAA, 0xBB, 0x05}},
        // 13 bits take two bytes, the unused top bits zero.
        {"thirteen bits", [](bit_writer_t& w) { w.put_bits(0x1FFF, 13); }, {0xFF, 0x1F}},
        // A word exactly filled stores no extra byte.
        {"exact word", [](bit_writer_t& w) { w.put_bits(0xFFFF, 16); w.put_bits(0, 16); }, {0xFF, 0xFF, 0x00, 0x00}},
        // High bits of v beyond n are ignored.
        {"masking", [](bit_writer_t& w) { w.put_bits(0xFFFFFFF1u, 2); }, {0x01}},
    };
    for (const golden_case_t& c : cases) EXPECT_EQ(written(c.fill), c.expected) << c.name;
}

TEST(BitStream, WriterLeavesBytesBeforeAndAfterItsStartAlone) {
    std::uint8_t buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    bit_writer_t writer(buffer + 2, 4);
    writer.put_bits(1, 1);
    EXPECT_EQ(writer.finish(), 1u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(buffer[2], 0x01);
    EXPECT_EQ(buffer[3], 0xEE);
}

TEST(BitStream, WriterPastItsCapacityRaises) {
    std::uint8_t buffer[4] = {};
    bit_writer_t writer(buffer, 3);
    writer.put_bits(0xFFFF, 16);
    EXPECT_EQ(engine_error_of([&] { writer.put_bits(0xFFFF, 16); }), "bit stream overflow");
    bit_writer_t aligned(buffer, 2);
    EXPECT_EQ(engine_error_of([&] { aligned.put_aligned_bytes("abc", 3); }), "bit stream overflow");
    // Three bytes into room for two: the byte after the room is never written.
    std::uint8_t guarded[8];
    std::fill(std::begin(guarded), std::end(guarded), 0xEE);
    bit_writer_t tight(guarded, 2);
    EXPECT_EQ(engine_error_of([&] {
                  tight.put_bits(0xFFFFFF, 24);
                  tight.finish();
              }),
              "bit stream overflow");
    EXPECT_EQ(guarded[2], 0xEE);
}

TEST(BitStream, ReadsBackEveryFieldKind) {
    std::uint8_t buffer[128];
    bit_writer_t w(buffer, sizeof buffer);
    w.put_bits(5, 3);
    w.put_varint(300);
    w.put_svarint(-64);
    w.put_svarint(INT32_MIN);
    w.put_varint64(UINT64_MAX);
    w.put_svarint64(INT64_MIN);
    w.put_svarint64(INT64_MAX);
    w.put_bits64(0x1ABCDEF012ull, 37);
    w.put_u64(0xFEDCBA9876543210ull);
    w.put_bytes("hello", 5);
    w.put_aligned_bytes("xyz", 3);
    w.put_word(0xDEADBEEF);
    w.put_zero();
    const std::size_t length = w.finish();

    bit_reader_t r(buffer, length);
    EXPECT_EQ(r.get_bits(3), 5u);
    EXPECT_EQ(r.get_varint(), 300u);
    EXPECT_EQ(r.get_svarint(), -64);
    EXPECT_EQ(r.get_svarint(), INT32_MIN);
    EXPECT_EQ(r.get_varint64(), UINT64_MAX);
    EXPECT_EQ(r.get_svarint64(), INT64_MIN);
    EXPECT_EQ(r.get_svarint64(), INT64_MAX);
    EXPECT_EQ(r.get_bits64(37), 0x1ABCDEF012ull);
    EXPECT_EQ(r.get_u64(), 0xFEDCBA9876543210ull);
    char text[6] = {};
    r.get_bytes(text, 5);
    EXPECT_STREQ(text, "hello");
    char aligned[4] = {};
    r.get_aligned_bytes(aligned, 3);
    EXPECT_STREQ(aligned, "xyz");
    EXPECT_EQ(r.peek32(), 0xDEADBEEFu);
    EXPECT_EQ(r.get_word(), 0xDEADBEEFu);
    EXPECT_EQ(r.get_bits(1), 0u);
    EXPECT_EQ(r.finish(), length);
}

TEST(BitStream, ReaderFinishCountsPartlyReadBytes) {
    const std::uint8_t stream[] = {0xFD, 0xBC, 0x0A};
    bit_reader_t r(stream, sizeof stream);
    EXPECT_EQ(r.finish(), 0u);
    r.get_bits(3);
    EXPECT_EQ(r.finish(), 1u);
    r.get_bits(5);
    EXPECT_EQ(r.finish(), 1u);
    EXPECT_EQ(r.get_bits(12), 0xABCu);
    EXPECT_EQ(r.finish(), 3u);
}

TEST(BitStream, ReaderStopsAtTheRealEndOfItsBuffer) {
    // The buffer is the last three bytes of a vector, so a look past its end would be caught by
    // the address sanitizer as well.
    std::vector<std::uint8_t> heap = {0xFD, 0xBC, 0x0A};
    bit_reader_t r(heap.data(), heap.size());
    EXPECT_EQ(r.peek32(), 0x000ABCFDu);  // beyond the end reads as zero, nothing consumed
    r.get_bits(20);
    EXPECT_EQ(engine_error_of([&] { r.get_bits(5); }), "bit stream overrun");
    EXPECT_EQ(r.get_bits(4), 0u);
    EXPECT_EQ(engine_error_of([&] { r.get_bits(1); }), "bit stream overrun");

    // Batch decoders' loads and moves: zero beyond the end, and no move past it.
    bit_reader_t batch(heap.data(), heap.size());
    EXPECT_EQ(batch.load(4), 0x0ABCFu);
    EXPECT_EQ(batch.load(24), 0u);
    batch.skip_to(24);
    EXPECT_EQ(batch.bits_left(), 0u);
    EXPECT_EQ(engine_error_of([&] { batch.skip_to(25); }), "bit stream overrun");
    std::vector<std::uint8_t> longer(11);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(0x10 + i);
    bit_reader_t wide(longer.data(), longer.size());
    EXPECT_EQ(wide.load(12), 0x1817161514131211ull >> 4);  // a whole 8-byte load
    EXPECT_EQ(wide.load(28), 0x1A19181716151413ull >> 4);  // the last 8 bytes
    EXPECT_EQ(wide.load(36), 0x001A191817161514ull >> 4);  // 7 bytes, then zero

    bit_reader_t bytes(heap.data(), heap.size());
    char out[4];
    EXPECT_EQ(engine_error_of([&] { bytes.get_bytes(out, 4); }), "bit stream overrun");
    bit_reader_t empty(nullptr, 0);
    EXPECT_EQ(engine_error_of([&] { empty.get_bits(1); }), "bit stream overrun");
}

TEST(BitStream, DamagedVariableLengthIntegersRaise) {
    struct case_t {
        const char* name;
        bytes_t stream;
        bool wide;
        const char* error;
    };
    const case_t cases[] = {
        {"ends inside", {0x80, 0x80}, false, "bit stream overrun"},
        {"sixth group", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}, false, "bit stream: bad variable-length integer"},
        {"fifth group too big", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, "bit stream: bad variable-length integer"},
        {"eleventh group", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, true,
         "bit stream: bad variable-length integer"},
        {"tenth group too big", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, true,
         "bit stream: bad variable-length integer"},
    };
    for (const case_t& c : cases) {
        bit_reader_t r(c.stream.data(), c.stream.size());
        EXPECT_EQ(engine_error_of([&] {
                      if (c.wide)
                          r.get_varint64();
                      else
                          r.get_varint();
                  }),
                  c.error)
            << c.name;
    }
}

TEST(BitStream, VarintBitsCountsGroups) {
    EXPECT_EQ(varint_bits(0), 8);
    EXPECT_EQ(varint_bits(127), 8);
    EXPECT_EQ(varint_bits(128), 16);
    EXPECT_EQ(varint_bits(16383), 16);
    EXPECT_EQ(varint_bits(16384), 24);
    EXPECT_EQ(varint_bits(0xFFFFFFFFu), 40);
}

}  // namespace
}  // namespace kvd

namespace {

// Fields of random widths mixed with byte runs and peeks: the reader's word window and the
// writer's word flushes must agree with the field-by-field order whatever the alignment.
TEST(BitStream, MixedFieldsRoundTripAcrossWordBoundaries) {
    std::mt19937 random(20261213);
    struct field_t {
        int kind;  // 0 bits, 1 aligned bytes, 2 64-bit field
        std::uint64_t value;
        std::int32_t width;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<field_t> fields;
    for (int i = 0; i < 2000; ++i) {
        field_t f{static_cast<int>(random() % 10 == 0 ? 1 : random() % 10 == 0 ? 2 : 0), 0, 0, {}};
        if (f.kind == 1) {
            f.bytes.resize(random() % 7);
            for (auto& b : f.bytes) b = static_cast<std::uint8_t>(random());
        } else {
            f.width = static_cast<std::int32_t>(f.kind == 2 ? 33 + random() % 32 : 1 + random() % 32);
            f.value = (std::uint64_t{random()} << 32 | random()) & (f.width == 64 ? ~0ull : (1ull << f.width) - 1);
        }
        fields.push_back(std::move(f));
    }
    std::vector<std::uint8_t> buffer(20000);
    kvd::bit_writer_t writer(buffer.data(), buffer.size());
    for (const field_t& f : fields) {
        if (f.kind == 1)
            writer.put_aligned_bytes(f.bytes.data(), f.bytes.size());
        else if (f.kind == 2)
            writer.put_bits64(f.value, f.width);
        else
            writer.put_bits(static_cast<std::uint32_t>(f.value), f.width);
    }
    const std::size_t length = writer.finish();
    ASSERT_EQ(length, (writer.bit_position() + 7) / 8);

    kvd::bit_reader_t reader(buffer.data(), length);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const field_t& f = fields[i];
        SCOPED_TRACE(i);
        if (f.kind == 1) {
            std::vector<std::uint8_t> got(f.bytes.size());
            reader.get_aligned_bytes(got.data(), got.size());
            ASSERT_EQ(got, f.bytes);
        } else if (f.kind == 2) {
            ASSERT_EQ(reader.get_bits64(f.width), f.value);
        } else {
            const std::uint32_t mask = f.width == 32 ? ~0u : (1u << f.width) - 1;
            ASSERT_EQ(reader.peek32() & mask, f.value);
            ASSERT_EQ(reader.get_bits(f.width), f.value);
        }
    }
    EXPECT_EQ(reader.bits_left(), length * 8 - writer.bit_position());
    EXPECT_EQ(kvd::testing::engine_error_of([&] { reader.get_bits(9); }), "bit stream overrun");
}

}  // namespace
