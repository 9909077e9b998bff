/*
 * Checks the stored byte layout of the stream functions and the behaviour of the memory stream
 * under them. Most layout tests write values, compare the whole buffer with bytes typed by hand,
 * then read the values back from the same stream or from a second one opened on those bytes.
 * Position, length and capacity are state shared by reads, writes and seeks, so many tests check
 * them after the bytes. Damaged input has to end in a GisException with the position still inside
 * the data. An allocator and a stream that fail on demand show what is left behind after an error.
 */
#include "gis/system/serial_stream.h"

#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace Mirelon::System;
using Bytes = std::vector<uint8_t>;

// Copies Length() bytes, not Capacity(), so spare room in the buffer does not take part in
// comparisons. A null Data() gives an empty vector instead of arithmetic on a null pointer.
Bytes BytesOf(const MemoryStream& stream)
{
    return stream.Data() ? Bytes(stream.Data(), stream.Data() + stream.Length()) : Bytes();
}

// Callers pass braced lists that are gone once the call ends, so the tests rely on the blob
// holding its own copy of the bytes and on the stream keeping that blob alive.
MemoryStream StreamOver(const Bytes& bytes)
{
    return MemoryStream(ravel::blob_t(bytes.data(), bytes.size()));
}

// ----- golden bytes, written by hand from the stored layout -----

TEST(SerialStream, SectionLengthCountsItsOwnFieldAndPayload)
{
    MemoryStream stream;
    // The length is not known until the payload is written. EndSection therefore goes back to fill
    // it in, and the returned Section carries what it needs to find the field.
    const Section section = BeginSection(1, stream);
    WriteInt32(stream, 0x11223344);
    // 300 is 2 * 128 + 44. The low seven bits, 0x2C, go first with the continuation bit set,
    // giving 0xAC; the remaining 2 follows as 0x02.
    WriteVarUInt(stream, 300);
    EndSection(section);
    const Bytes expected = {
        0x01,                    // tag
        0x0A, 0x00, 0x00, 0x00,  // length 10 = 4 (this field) + 4 + 2
        0x44, 0x33, 0x22, 0x11,  // int32, low byte first
        0xAC, 0x02,              // varint 300
    };
    EXPECT_EQ(BytesOf(stream), expected);
    EXPECT_EQ(stream.Tell(), expected.size());  // back at the end after patching
}

TEST(SerialStream, EmptySectionStoresLengthFour)
{
    MemoryStream stream;
    { SectionWriter section(stream); }
    // The writer is destroyed at its closing brace, which completes the section. With no payload,
    // the length counts just its own four bytes.
    EXPECT_EQ(BytesOf(stream), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00}));
}

TEST(SerialStream, NestedSectionCountsInsideOuterAndIsSkippedWithIt)
{
    MemoryStream stream;
    {
        SectionWriter outer(stream);
        WriteByte(stream, 0x7F);
        // Declared after outer, so it is destroyed first. Its length is patched and the stream is
        // back at the end before outer measures its own payload; the reverse order would break the
        // nesting.
        SectionWriter inner(stream);
        WriteInt16(stream, 0x0102);
    }
    // The 7 in the outer length is the whole inner section: one tag byte, four length bytes and
    // two payload bytes.
    const Bytes expected = {
        0x01, 0x0C, 0x00, 0x00, 0x00,  // outer: 4 + 1 + 7
        0x7F,
        0x01, 0x06, 0x00, 0x00, 0x00,  // inner: 4 + 2
        0x02, 0x01,
    };
    ASSERT_EQ(BytesOf(stream), expected);

    WriteByte(stream, 0xEE);  // what follows the section
    stream.Seek(0, kSeekBegin);
    const SectionHeader header = ReadSectionHeader(stream);
    EXPECT_EQ(header.tag, 1);
    // The start is the offset of the length field, just after the tag. Start plus length gives the
    // end of the section: 1 + 12 = 13, the offset of the 0xEE byte.
    EXPECT_EQ(header.start, 1u);
    EXPECT_EQ(header.length, 12u);
    EXPECT_EQ(ReadByte(stream), 0x7F);  // a reader that knows only the first field
    // The reader stands at offset 6 here. The skip works from the header, not from the current
    // position, so the unread inner section is passed over too.
    SkipSection(header);
    EXPECT_EQ(ReadByte(stream), 0xEE);
}

// The values sit on both sides of the places where the encoding grows: 127 is the last to fit one
// byte and 16383 the last to fit two. The largest 32-bit value takes five bytes, the fifth holding
// the four bits left after 4 * 7 = 28.
TEST(SerialStream, VarUIntLowGroupFirst)
{
    const struct {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        MemoryStream stream;
        WriteVarUInt(stream, c.value);
        EXPECT_EQ(BytesOf(stream), c.bytes) << c.value;
        MemoryStream reader = StreamOver(c.bytes);
        EXPECT_EQ(ReadVarUInt(reader), c.value);
        // Nothing may be left over: a reader that stopped early could return the right value and
        // still put the next field out of step.
        EXPECT_EQ(reader.Remaining(), 0u);
    }
}

// The count is in UTF-16 units, not bytes, so "Ab" stores 2 followed by four bytes. Characters
// outside ASCII show that the high byte of a unit is kept.
TEST(SerialStream, StringsAreCountedUtf16LowByteFirst)
{
    const struct {
        const char16_t* text;
        Bytes bytes;
    } cases[] = {
        {u"", {0x00}},
        {u"Ab", {0x02, 0x41, 0x00, 0x62, 0x00}},
        {u"\u00e9\u4e2d", {0x02, 0xE9, 0x00, 0x2D, 0x4E}},
    };
    for (const auto& c : cases) {
        MemoryStream stream;
        WriteString(stream, ravel::str_t(c.text));
        EXPECT_EQ(BytesOf(stream), c.bytes);
        MemoryStream reader = StreamOver(c.bytes);
        EXPECT_TRUE(ReadString(reader) == c.text);
        EXPECT_EQ(reader.Remaining(), 0u);
    }
}

TEST(SerialStream, StringEndsAtEmbeddedZeroButConsumesAllUnits)
{
    // Three units are announced: 0x0041, 0x0000 and 0x0042. The text ends at the zero, yet the
    // position moves over all six bytes, otherwise the next read would return 0x42 or a zero
    // instead of 0x99.
    MemoryStream reader = StreamOver({0x03, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x99});
    EXPECT_TRUE(reader.ReadString() == u"A");
    EXPECT_EQ(ReadByte(reader), 0x99);
}

TEST(SerialStream, ByteBlocksAreCounted)
{
    MemoryStream stream;
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE};
    WriteBytes(stream, sizeof bytes, bytes);
    // A null pointer is accepted with a count of zero; the block is then just its count byte.
    WriteBytes(stream, 0, nullptr);
    EXPECT_EQ(BytesOf(stream), (Bytes{0x03, 0xDE, 0xAD, 0xBE, 0x00}));
    stream.Seek(0, kSeekBegin);
    const ravel::blob_t blob = ReadBlob(stream);
    ASSERT_EQ(blob.size(), 3u);
    EXPECT_EQ(blob.data()[2], 0xBE);
    EXPECT_TRUE(ReadBlob(stream).empty());
}

TEST(SerialStream, ScalarsInNaturalWidthLittleEndian)
{
    MemoryStream stream;
    WriteByte(stream, 0xAB);
    WriteBool(stream, true);
    WriteInt16(stream, -2);
    // The stored top byte, 0x87, has its high bit set, so reading it back also checks that the
    // sign survives.
    WriteInt32(stream, -0x789ABCDF);
    WriteInt64(stream, 0x0102030405060708);
    // In IEEE 754 these ones are 0x3F800000 and 0x3FF0000000000000, which is why the non-zero
    // bytes come last in the low-byte-first layout.
    WriteFloat(stream, 1.0f);
    WriteDouble(stream, 1.0);
    WriteDateTime(stream, ravel::datetime_t(0x0123456789));
    const Bytes expected = {
        0xAB,                                            // int8
        0x01,                                            // bool
        0xFE, 0xFF,                                      // int16 -2
        0x21, 0x43, 0x65, 0x87,                          // int32 -0x789ABCDF = 0x87654321
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // int64
        0x00, 0x00, 0x80, 0x3F,                          // float 1.0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // double 1.0
        0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00,  // date-time milliseconds
    };
    ASSERT_EQ(BytesOf(stream), expected);
    stream.Seek(0, kSeekBegin);
    EXPECT_EQ(ReadByte(stream), 0xAB);
    EXPECT_TRUE(ReadBool(stream));
    EXPECT_EQ(ReadInt16(stream), -2);
    EXPECT_EQ(ReadInt32(stream), -0x789ABCDF);
    EXPECT_EQ(ReadInt64(stream), 0x0102030405060708);
    EXPECT_EQ(ReadFloat(stream), 1.0f);
    EXPECT_EQ(ReadDouble(stream), 1.0);
    EXPECT_EQ(ReadDateTime(stream).value(), 0x0123456789);
}

TEST(SerialStream, BoolReadsTrueOnlyForOne)
{
    // A byte other than 0 and 1 reads as false, unlike the usual C++ conversion in which any
    // non-zero number is true.
    MemoryStream reader = StreamOver({0x00, 0x01, 0x02, 0xFF});
    EXPECT_FALSE(ReadBool(reader));
    EXPECT_TRUE(ReadBool(reader));
    EXPECT_FALSE(ReadBool(reader));
    EXPECT_FALSE(ReadBool(reader));
}

TEST(SerialStream, SwapBytesSwapsNumbersButNotStringsOrGuids)
{
    MemoryStream stream;
    stream.swapBytes = true;
    WriteInt32(stream, 0x11223344);
    WriteString(stream, ravel::str_t(u"A"));
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    WriteGuid(stream, guid);
    // The int32 now has its high byte first, while the string's unit is still 0x41, 0x00 and the
    // guid bytes keep their order. The string's count is a one-byte varint, so it has nothing to
    // swap.
    Bytes expected = {0x11, 0x22, 0x33, 0x44, 0x01, 0x41, 0x00};
    expected.insert(expected.end(), guid, guid + 16);
    EXPECT_EQ(BytesOf(stream), expected);
    stream.Seek(0, kSeekBegin);
    // The flag is still set while reading, so the bytes are swapped back. Writer and reader have
    // to agree on it, since nothing in the stored bytes tells which order was used.
    EXPECT_EQ(ReadInt32(stream), 0x11223344);
}

// ----- memory stream -----

TEST(MemoryStream, GrowsByAFifthPlusOne)
{
    // capacity after each single-byte write: 1, 2, 3, 4, 5, then floor(c * 1.2) + 1
    const size_t capacities[] = {1, 2, 3, 4, 5, 7, 7, 9, 9, 11, 11, 14};
    // The sixth byte does not fit a capacity of 5, so it becomes floor(6.0) + 1 = 7, and the
    // seventh fits without growth. The eighth gives floor(8.4) + 1 = 9. The added one is what lets
    // growth start from 0, where a fifth more would still be 0.
    MemoryStream stream;
    for (size_t i = 0; i < std::size(capacities); ++i) {
        WriteByte(stream, static_cast<uint8_t>(i));
        EXPECT_EQ(stream.Capacity(), capacities[i]) << "after byte " << i + 1;
        EXPECT_EQ(stream.Length(), i + 1);
    }
}

TEST(MemoryStream, PatchingKeepsLengthOfBytesWritten)
{
    MemoryStream stream;
    for (int i = 0; i < 10; ++i)
        WriteByte(stream, static_cast<uint8_t>(i));
    stream.Seek(2, kSeekBegin);
    WriteInt16(stream, 0x7777);
    EXPECT_EQ(stream.Length(), 10u);
    // The end is measured from the ten bytes written, not from the capacity, which is 11 here by
    // the growth rule, and not from where the patch stopped.
    stream.Seek(0, kSeekEnd);
    EXPECT_EQ(stream.Tell(), 10u);
    EXPECT_EQ(BytesOf(stream), (Bytes{0, 1, 0x77, 0x77, 4, 5, 6, 7, 8, 9}));
}

TEST(MemoryStream, SeekBeyondLengthExtendsWithZeros)
{
    MemoryStream stream;
    WriteByte(stream, 0x55);
    // From position 1 this goes to 4, past the single byte written. The seek itself extends the
    // length and zeroes bytes 1 to 3, before any write takes place.
    stream.Seek(3, kSeekCurrent);
    EXPECT_EQ(stream.Length(), 4u);
    WriteByte(stream, 0x66);
    EXPECT_EQ(BytesOf(stream), (Bytes{0x55, 0, 0, 0, 0x66}));
    // Two back from the length of 5 is position 3.
    stream.Seek(-2, kSeekEnd);
    EXPECT_EQ(stream.Tell(), 3u);
    stream.Seek(7, 99);  // any other origin moves to the start
    EXPECT_EQ(stream.Tell(), 0u);
    EXPECT_THROW(stream.Seek(-1, kSeekBegin), Mirelon::GisException);
}

TEST(MemoryStream, OpenedOnBlobSharesItAndNeverChangesIt)
{
    const uint8_t bytes[] = {1, 2, 3};
    ravel::blob_t blob(bytes, 3);
    MemoryStream stream(blob);
    // Two owners of one buffer: the local blob and the stream. Opening the stream has not copied
    // the bytes.
    EXPECT_EQ(blob.ref_count(), 2);
    EXPECT_EQ(stream.Length(), 3u);
    EXPECT_EQ(stream.Tell(), 0u);
    EXPECT_EQ(ReadByte(stream), 1);
    // The read moved the position to 1, so the 9 replaces the second byte. The stream has to take
    // its own copy first, as the blob must still show 2 there.
    WriteByte(stream, 9);
    EXPECT_EQ(blob.data()[1], 2);
    EXPECT_EQ(BytesOf(stream), (Bytes{1, 9, 3}));
}

// Gives memory until it is told to fail.
class FailingAllocator : public ravel::ValueAllocator {
public:
    // The flag affects allocate alone; free works in both states, so a block can be given back
    // while allocation is failing.
    bool failing = false;
    // A size of zero still asks malloc for one byte, because malloc(0) may return null, which
    // would look like a failure.
    void* allocate(uint32_t size) override { return failing ? nullptr : std::malloc(size ? size : 1); }
    void free(void* block) override { std::free(block); }
};

TEST(MemoryStream, WritingIntoASharedBlobWithoutMemoryThrowsAndChangesNothing)
{
    FailingAllocator allocator;
    const uint8_t bytes[] = {1, 2, 3, 4};
    // The blob is built on the failing allocator because the test relies on the stream's private
    // copy being requested from the blob's own allocator.
    const ravel::blob_t blob(bytes, sizeof bytes, &allocator);
    MemoryStream stream(blob);
    // Moves the position off 0, so the check after the failed write can tell an unchanged position
    // from a reset one.
    ReadByte(stream);
    // Room enough for the write, but the shared bytes must be copied before they change.
    allocator.failing = true;
    EXPECT_THROW(WriteByte(stream, 9), std::bad_alloc);
    allocator.failing = false;
    EXPECT_EQ(Bytes(blob.data(), blob.data() + blob.size()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(stream.Tell(), 1u);
    EXPECT_EQ(BytesOf(stream), (Bytes{1, 2, 3, 4}));
    // The same write succeeds once memory is available, so the failed attempt has left the stream
    // usable.
    WriteByte(stream, 9);
    EXPECT_EQ(BytesOf(stream), (Bytes{1, 9, 3, 4}));
}

TEST(MemoryStream, IsClassIdObjectOfStreamFamily)
{
    MemoryStream stream;
    ClassIdObject* object = &stream;
    EXPECT_EQ(object->GetClassId(), 1000);
    // The expected address is that of the BinaryStream part, since a base part need not start at
    // the address of the whole object.
    EXPECT_EQ(object->CastTo(1000), static_cast<BinaryStream*>(&stream));
    EXPECT_EQ(object->CastTo(1002), nullptr);
}

// ----- damaged streams -----

TEST(SerialStream, DamagedInputThrowsInsteadOfReadingPastEnd)
{
    // Each input breaks one rule. In the varint over 32 bits the fifth byte is 0x1F, five bits
    // where four still fit; the six-byte one encodes zero but is too long. The huge counts catch
    // size sums that would wrap around in 32 bits. The section longer than its data starts at 1
    // with length 9 and would end at 10, while there are 9 bytes.
    const struct {
        const char* what;
        Bytes bytes;
        std::function<void(BinaryStream&)> read;
    } cases[] = {
        {"truncated int32", {0x01, 0x02, 0x03}, [](BinaryStream& s) { ReadInt32(s); }},
        {"truncated double", {0, 0, 0, 0, 0, 0, 0xF0}, [](BinaryStream& s) { ReadDouble(s); }},
        {"empty stream", {}, [](BinaryStream& s) { ReadByte(s); }},
        {"varint cut after continuation", {0x80, 0x80}, [](BinaryStream& s) { ReadVarUInt(s); }},
        {"varint over 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, [](BinaryStream& s) { ReadVarUInt(s); }},
        {"varint of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, [](BinaryStream& s) { ReadVarUInt(s); }},
        {"string count beyond data", {0x03, 0x41, 0x00, 0x42, 0x00}, [](BinaryStream& s) { ReadString(s); }},
        {"string count huge", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x41}, [](BinaryStream& s) { ReadString(s); }},
        {"blob count huge", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, [](BinaryStream& s) { ReadBlob(s); }},
        {"blob one short", {0x04, 1, 2, 3}, [](BinaryStream& s) { ReadBlob(s); }},
        {"section header cut", {0x01, 0x05, 0x00}, [](BinaryStream& s) { ReadSectionHeader(s); }},
        {"section longer than data", {0x01, 0x09, 0x00, 0x00, 0x00, 1, 2, 3, 4},
         [](BinaryStream& s) { ReadSectionHeader(s); }},
        {"section length below its field", {0x01, 0x03, 0x00, 0x00, 0x00},
         [](BinaryStream& s) { ReadSectionHeader(s); }},
        {"section length huge", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0},
         [](BinaryStream& s) { ReadSectionHeader(s); }},
        {"reader overran its section", {0x01, 0x05, 0x00, 0x00, 0x00, 0x07, 0x08},
         [](BinaryStream& s) {
             const SectionHeader h = ReadSectionHeader(s);
             // The section ends at 1 + 5 = 6, but this read goes from 5 to 7. The stream does have
             // the bytes, so the read succeeds and it is SkipSection that must notice the overrun.
             ReadInt16(s);
             SkipSection(h);
         }},
    };
    for (const auto& c : cases) {
        MemoryStream stream = StreamOver(c.bytes);
        EXPECT_THROW(c.read(stream), Mirelon::GisException) << c.what;
        EXPECT_LE(stream.Tell(), stream.Length()) << c.what;
    }
}

TEST(SerialStream, SectionAtExactEndOfDataIsAccepted)
{
    // The section ends at 1 + 6 = 7, exactly the number of bytes, so the bounds check must allow
    // equality.
    MemoryStream stream = StreamOver({0x01, 0x06, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    const SectionHeader header = ReadSectionHeader(stream);
    SkipSection(header);
    EXPECT_EQ(stream.Remaining(), 0u);
}

// A stream whose writes fail once armed.
class FailingStream : public MemoryStream {
public:
    bool fail = false;
    void Write(const void* bytes, size_t count) override
    {
        if (fail) {
            // Cleared before throwing, so that one write fails and the next succeeds. The
            // section's length is patched while the exception unwinds; a second throw from a
            // destructor at that time would end the program.
            fail = false;
            throw Mirelon::GisException(u"disk full");
        }
        MemoryStream::Write(bytes, count);
    }
};

TEST(SerialStream, SectionIsPatchedWhenWritingThrows)
{
    FailingStream stream;
    try {
        // Declared inside the try block, so its destructor has run by the time the handler is
        // entered.
        SectionWriter section(stream);
        WriteInt32(stream, 1);
        stream.fail = true;
        WriteInt32(stream, 2);
        FAIL() << "the write should have thrown";
    } catch (const Mirelon::GisException& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    // The length is 8: four bytes of its own field and four of the first integer. The second
    // integer left no bytes.
    EXPECT_EQ(BytesOf(stream), (Bytes{0x01, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

// ----- comparing through serialisation -----

class ByteObject : public StreamSerialize {
public:
    explicit ByteObject(Bytes bytes) : bytes_(std::move(bytes)) {}
    void Save(BinaryStream& stream) const override
    {
        SectionWriter section(stream);
        for (uint8_t b : bytes_)
            WriteByte(stream, b);
    }
    // Nothing here loads a ByteObject: the objects compared are const, and comparing them needs
    // Save alone.
    void Load(BinaryStream&) override {}

private:
    Bytes bytes_;
};

TEST(SerialStream, SerialisedEqualComparesSavedBytes)
{
    // The third object saves the same number of bytes and differs in the last one, so a comparison
    // of lengths or beginnings would miss it. The fourth has one more byte, which also changes its
    // stored section length from 7 to 8.
    const ByteObject a({1, 2, 3}), same({1, 2, 3}), last_differs({1, 2, 4}), longer({1, 2, 3, 0});
    EXPECT_TRUE(SerialisedEqual(a, a));
    EXPECT_TRUE(SerialisedEqual(a, same));
    EXPECT_FALSE(SerialisedEqual(a, last_differs));
    EXPECT_FALSE(SerialisedEqual(a, longer));
}

}  // namespace
