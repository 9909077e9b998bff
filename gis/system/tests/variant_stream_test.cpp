/*
 * Pins the byte form of variants from both sides: what WriteVariant puts into a MemoryStream is
 * compared with literal bytes, then the stream is rewound and ReadVariant must rebuild an equal
 * value. The remaining tests separate input that reads as an empty variant (type byte alone,
 * unknown type byte) from input that throws because its value is cut off.
 */
#include "gis/system/variant_stream.h"

#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Mirelon::System;
using Bytes = std::vector<uint8_t>;

// Doubles lie low byte first, so x_high is the top byte of x: 0x3F above 0xF0 makes
// 0x3FF0000000000000, which is 1.0. The last byte, 0x40, alone makes y 2.0.
ravel::shp_t PointShape(uint8_t x_high)
{
    // Point record: type 1, x, y as doubles.
    uint8_t bytes[20] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, x_high, 0, 0, 0, 0, 0, 0, 0, 0x40};
    ravel::shp_t shape;
    shape.assign(bytes, sizeof bytes);
    return shape;
}

TEST(VariantStream, EachTypeWritesItsGoldenBytesAndReadsBack)
{
    kvd::guid_t guid;
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    const uint8_t blob[] = {0xAA, 0xBB};
    // Each row starts with the type byte. The string's count is in UTF-16 units (2 for "Hi", then
    // four bytes), while shape and blob counts are in bytes.
    const struct {
        kvd_variant_t value;
        Bytes bytes;
    } cases[] = {
        {kvd_variant_t(), {0x00}},
        {kvd_variant_t(int16_t{-2}), {0x01, 0xFE, 0xFF}},
        {kvd_variant_t(int32_t{0x11223344}), {0x02, 0x44, 0x33, 0x22, 0x11}},
        {kvd_variant_t(int64_t{0x0102030405060708}), {0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {kvd_variant_t(1.0f), {0x04, 0x00, 0x00, 0x80, 0x3F}},
        {kvd_variant_t(-2.0), {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}},
        {kvd_variant_t(ravel::str_t(u"Hi")), {0x06, 0x02, 0x48, 0x00, 0x69, 0x00}},
        // shape: a byte block of 20 bytes holding the point record (1.0, 2.0)
        {kvd_variant_t(PointShape(0x3F)),
         {0x07, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}},
        {kvd_variant_t(ravel::blob_t(blob, 2)), {0x08, 0x02, 0xAA, 0xBB}},
        {kvd_variant_t(guid), {0x09, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                               0xAD, 0xAE, 0xAF}},
        {kvd_variant_t(ravel::datetime_t(int64_t{1000})), {0x0A, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        MemoryStream stream;
        WriteVariant(stream, c.value);
        EXPECT_EQ(Bytes(stream.Data(), stream.Data() + stream.Length()), c.bytes) << c.value.type();
        stream.Seek(0, kSeekBegin);
        const kvd_variant_t back = ReadVariant(stream);
        EXPECT_EQ(back.type(), c.value.type());
        EXPECT_TRUE(back == c.value) << c.value.type();
        // Nothing may be left over, or a value read next from the same stream would start at the
        // wrong byte.
        EXPECT_EQ(stream.Remaining(), 0u);
    }
}

TEST(VariantStream, RasterAndBlobStreamWriteTypeByteAndReadBackEmpty)
{
    const uint8_t blob[] = {1};
    const kvd_variant_t values[] = {kvd_variant_t(kvd::raster_t()), kvd_variant_t(kvd::blob_io_t(ravel::blob_t(blob, 1)))};
    for (const auto& value : values) {
        MemoryStream stream;
        WriteVariant(stream, value);
        // The content is dropped on writing, so the type byte is all the reader gets. The
        // assertion stops the test before Data()[0] is read from an empty stream.
        ASSERT_EQ(stream.Length(), 1u);
        EXPECT_EQ(stream.Data()[0], static_cast<uint8_t>(value.type()));
        stream.Seek(0, kSeekBegin);
        EXPECT_TRUE(ReadVariant(stream).empty());
    }
}

TEST(VariantStream, UnknownTypeByteReadsAsEmptyAndNothingMore)
{
    const Bytes bytes = {0x0D, 0x44};
    MemoryStream stream(ravel::blob_t(bytes.data(), bytes.size()));
    EXPECT_TRUE(ReadVariant(stream).empty());
    // The length of an unknown type's value cannot be known, so 0x44 stays unread.
    EXPECT_EQ(stream.Remaining(), 1u);
}

TEST(VariantStream, TruncatedValueThrows)
{
    // In order: 2 of a double's 8 bytes, 1 of 3 string units, 1 of 20 shape bytes, 3 of 16 guid
    // bytes, and no type byte at all.
    const Bytes cases[] = {{0x05, 0x00, 0x00}, {0x06, 0x03, 0x41, 0x00}, {0x07, 0x14, 0x01}, {0x09, 1, 2, 3}, {}};
    for (const Bytes& bytes : cases) {
        MemoryStream stream(ravel::blob_t(bytes.data(), bytes.size()));
        EXPECT_THROW(ReadVariant(stream), Mirelon::GisException) << bytes.size();
    }
}

}  // namespace
