/*
 * Encodes numbers, strings, byte blocks and nested sections onto an abstract byte stream and
 * decodes them again, and implements the growable in-memory stream. The typed writers and readers
 * end in the stream's Write and Read, with multi-byte numbers going through one pair of templates
 * that picks the byte order. A section is opened with a placeholder length, filled by ordinary
 * writes and patched by seeking back, so the stream must be seekable. Counts and lengths taken
 * from a stream are checked against its remaining bytes before memory is allocated or a position
 * is moved.
 */
#include "gis/system/serial_stream.h"

#include "gis/system/gis_exception.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace Mirelon::System {

namespace {

[[noreturn]] void throw_damaged(const char16_t* message)
{
    throw GisException(message);
}

// Throws when the stream cannot hold `count` more items of `item_bytes` bytes each.
void require_remaining(BinaryStream& stream, uint64_t count, uint64_t item_bytes)
{
    // Dividing the remaining bytes, instead of multiplying the count, cannot overflow. With 7
    // bytes left and 2-byte items, 7 / 2 = 3, so a count of 4 throws. item_bytes must not be 0.
    if (count > stream.Remaining() / item_bytes)
        throw_damaged(u"Stream count exceeds the remaining bytes");
}

// Multi-byte numbers are stored little-endian, big-endian when the stream swaps bytes.
bool stored_as_native(const BinaryStream& stream)
{
    // True when the value's bytes in memory already have the stored order: a little-endian host
    // without swapBytes, or a big-endian host with it. In the other two cases the bytes must be
    // reversed.
    return (std::endian::native == std::endian::little) != stream.swapBytes;
}

template <class T>
void write_number(BinaryStream& stream, T value)
{
    if (stored_as_native(stream))
        stream.Write(&value, sizeof value);
    else
        stream.WriteSwapped(&value, sizeof value);
}

template <class T>
T read_number(BinaryStream& stream)
{
    T value;
    if (stored_as_native(stream))
        stream.Read(&value, sizeof value);
    else
        stream.ReadSwapped(&value, sizeof value);
    return value;
}

}  // namespace

// ----- BinaryStream -----

void BinaryStream::WriteSwapped(const void* bytes, size_t count)
{
    // The reversal works on a copy because the caller's bytes are const. The whole block is
    // reversed as one unit, so an array of numbers must be passed one element at a time.
    std::vector<uint8_t> reversed(static_cast<const uint8_t*>(bytes),
                                  static_cast<const uint8_t*>(bytes) + count);
    std::reverse(reversed.begin(), reversed.end());
    Write(reversed.data(), count);
}

void BinaryStream::ReadSwapped(void* bytes, size_t count)
{
    Read(bytes, count);
    std::reverse(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + count);
}

ravel::str_t BinaryStream::ReadString()
{
    return System::ReadString(*this);
}

// ----- sections -----

Section BeginSection(uint8_t tag, BinaryStream& stream)
{
    WriteByte(stream, tag);
    // The position is taken after the tag, so it addresses the length field that EndSection later
    // overwrites.
    Section section{stream.Tell(), &stream};
    WriteInt32(stream, 0);
    return section;
}

void EndSection(const Section& section)
{
    BinaryStream& stream = *section.stream;
    // Must be called with the stream at the end of the payload, since that position defines the
    // length. An empty section whose length field starts at 1 ends at 5 and stores 4. The final
    // seek returns there so that later writes follow the section instead of overwriting its
    // payload.
    const uint32_t end = stream.Tell();
    stream.Seek(section.start, kSeekBegin);
    WriteInt32(stream, static_cast<int32_t>(end - section.start));
    stream.Seek(end, kSeekBegin);
}

SectionWriter::SectionWriter(BinaryStream& stream, uint8_t tag)
    : section_(BeginSection(tag, stream)), uncaught_at_start_(std::uncaught_exceptions())
{
}

// May throw, because closing the section writes to the stream, and a failed length patch has to
// reach the caller when no other exception is in flight.
SectionWriter::~SectionWriter() noexcept(false)
{
    if (ended_)
        return;
    // Compared with the count at construction, not with zero: a writer created inside a destructor
    // that runs during unwinding starts at 1 and is still closed normally. A second exception
    // leaving this destructor during unwinding would terminate the program.
    if (std::uncaught_exceptions() > uncaught_at_start_) {
        // Unwinding from a failed write: patch what was written and let the first failure go on.
        try {
            End();
        } catch (...) {
        }
        return;
    }
    End();
}

void SectionWriter::End()
{
    // Set before the patch, so that if EndSection throws the destructor does not try to close the
    // section a second time.
    ended_ = true;
    EndSection(section_);
}

SectionHeader ReadSectionHeader(BinaryStream& stream)
{
    SectionHeader header;
    header.stream = &stream;
    header.tag = ReadByte(stream);
    header.start = stream.Tell();
    header.length = static_cast<uint32_t>(ReadInt32(stream));
    // The first test must come first, as it keeps the subtraction from wrapping below zero.
    // Remaining is measured after the length field, hence the four bytes are taken off: a stored
    // length of 10 needs 6 more bytes.
    if (header.length < SerialFormat::kSectionLengthFieldBytes ||
        header.length - SerialFormat::kSectionLengthFieldBytes > stream.Remaining())
        throw_damaged(u"Stream section length out of range");
    return header;
}

void SkipSection(const SectionHeader& header)
{
    if (header.stream->Tell() > header.End())
        throw_damaged(u"Stream section read past its end");
    header.stream->Seek(header.End(), kSeekBegin);
}

// ----- writers -----

void WriteByte(BinaryStream& stream, uint8_t value)
{
    stream.Write(&value, 1);
}

void WriteBool(BinaryStream& stream, bool value)
{
    WriteByte(stream, value ? 1 : 0);
}

void WriteInt16(BinaryStream& stream, int16_t value)
{
    write_number(stream, value);
}

void WriteInt32(BinaryStream& stream, int32_t value)
{
    write_number(stream, value);
}

void WriteFloat(BinaryStream& stream, float value)
{
    // The bit pattern travels as an integer, so floats share the byte order handling of 32-bit
    // integers and every pattern, NaNs included, is kept.
    write_number(stream, std::bit_cast<int32_t>(value));
}

void WriteInt64(BinaryStream& stream, int64_t value)
{
    write_number(stream, value);
}

void WriteDouble(BinaryStream& stream, double value)
{
    write_number(stream, std::bit_cast<int64_t>(value));
}

void WriteDateTime(BinaryStream& stream, const ravel::datetime_t& value)
{
    write_number(stream, value.value());
}

void WriteVarUInt(BinaryStream& stream, uint32_t value)
{
    uint8_t bytes[SerialFormat::kVarUIntMaxBytes];
    size_t count = 0;
    // Emits the low seven bits while more than seven remain. For 300 the first byte is 0x2C | 0x80
    // = AC, then 300 >> 7 = 2 ends the loop and is written as 02. A value of 0 skips the loop and
    // still yields one byte.
    while (value > SerialFormat::kVarUIntGroup) {
        bytes[count++] = static_cast<uint8_t>((value & SerialFormat::kVarUIntGroup) | SerialFormat::kVarUIntMore);
        value >>= 7;
    }
    bytes[count++] = static_cast<uint8_t>(value);
    stream.Write(bytes, count);
}

void WriteString(BinaryStream& stream, const ravel::str_t& value)
{
    const int units = value.length();
    WriteVarUInt(stream, static_cast<uint32_t>(units));
    if (units == 0)
        return;
    std::vector<uint8_t> bytes(static_cast<size_t>(units) * 2);
    const char16_t* text = value.c_str();
    for (int i = 0; i < units; ++i) {
        // Splitting each unit by arithmetic gives low byte first on any host, and swapBytes has no
        // effect on text.
        bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    stream.Write(bytes.data(), bytes.size());
}

void WriteBytes(BinaryStream& stream, size_t count, const void* bytes)
{
    // Checked before the cast below, which would otherwise truncate the count and store a length
    // that disagrees with the bytes after it.
    if (count > UINT32_MAX)
        throw GisException(u"Byte block longer than 4 GiB");
    WriteVarUInt(stream, static_cast<uint32_t>(count));
    if (count)
        stream.Write(bytes, count);
}

void WriteGuid(BinaryStream& stream, const uint8_t (&guid)[SerialFormat::kGuidBytes])
{
    stream.Write(guid, SerialFormat::kGuidBytes);
}

// ----- readers -----

uint8_t ReadByte(BinaryStream& stream)
{
    uint8_t value;
    stream.Read(&value, 1);
    return value;
}

bool ReadBool(BinaryStream& stream)
{
    // Any byte other than 1 reads as false, including nonzero ones.
    return ReadByte(stream) == 1;
}

int16_t ReadInt16(BinaryStream& stream)
{
    return read_number<int16_t>(stream);
}

int32_t ReadInt32(BinaryStream& stream)
{
    return read_number<int32_t>(stream);
}

float ReadFloat(BinaryStream& stream)
{
    return std::bit_cast<float>(read_number<int32_t>(stream));
}

int64_t ReadInt64(BinaryStream& stream)
{
    return read_number<int64_t>(stream);
}

double ReadDouble(BinaryStream& stream)
{
    return std::bit_cast<double>(read_number<int64_t>(stream));
}

ravel::datetime_t ReadDateTime(BinaryStream& stream)
{
    return ravel::datetime_t(read_number<int64_t>(stream));
}

uint32_t ReadVarUInt(BinaryStream& stream)
{
    uint32_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = ReadByte(stream);
        const uint32_t group = byte & SerialFormat::kVarUIntGroup;
        // The fifth byte holds the top four bits of a 32-bit value; anything more is damage.
        if (shift == 28 && (group > 0x0F || (byte & SerialFormat::kVarUIntMore)))
            throw_damaged(u"Stream integer exceeds 32 bits");
        // Mirrors WriteVarUInt: AC 02 gives 0x2C, then 2 << 7 = 256, together 300. The loop ends
        // by the fifth byte, since the check above rejects a continuation bit there, so the shift
        // never reaches 32.
        value |= group << shift;
        if (!(byte & SerialFormat::kVarUIntMore))
            return value;
    }
}

ravel::str_t ReadString(BinaryStream& stream)
{
    const uint32_t units = ReadVarUInt(stream);
    if (units == 0)
        return ravel::str_t();
    // Done before the allocations, so a damaged count cannot ask for far more memory than the
    // stream has bytes.
    require_remaining(stream, units, 2);
    std::vector<uint8_t> bytes(static_cast<size_t>(units) * 2);
    // All counted units are consumed even if the text stops at an earlier zero unit, which leaves
    // the stream at the next field.
    stream.Read(bytes.data(), bytes.size());
    std::vector<char16_t> text(units);
    size_t length = 0;
    while (length < units) {
        const char16_t unit = static_cast<char16_t>(bytes[2 * length] | (bytes[2 * length + 1] << 8));
        if (unit == 0)
            break;  // the string ends at its first zero unit
        text[length++] = unit;
    }
    // Tests the length after the cut at a zero unit, not the stored count, and makes the narrowing
    // to int below valid.
    if (length > static_cast<size_t>(ravel::str_t::max_length))
        throw GisException(u"Stream string too long");
    return ravel::str_t(text.data(), static_cast<int>(length));
}

ravel::blob_t ReadBlob(BinaryStream& stream)
{
    const uint32_t count = ReadVarUInt(stream);
    if (count == 0)
        return ravel::blob_t();
    require_remaining(stream, count, 1);
    ravel::blob_t blob(static_cast<size_t>(count));
    uint8_t* bytes = blob.get_buffer();
    if (!bytes)
        throw std::bad_alloc();
    stream.Read(bytes, count);
    blob.release_buffer();
    return blob;
}

void ReadGuid(BinaryStream& stream, uint8_t (&guid)[SerialFormat::kGuidBytes])
{
    stream.Read(guid, SerialFormat::kGuidBytes);
}

bool SerialisedEqual(const StreamSerialize& a, const StreamSerialize& b)
{
    // Both streams start empty, so the position after Save serves as the number of bytes written.
    // The length test comes first so that memcmp stays within both buffers.
    MemoryStream first, second;
    a.Save(first);
    b.Save(second);
    const uint32_t length = first.Tell();
    if (length != second.Tell())
        return false;
    return length == 0 || std::memcmp(first.Data(), second.Data(), length) == 0;
}

// ----- MemoryStream -----

MemoryStream::MemoryStream(const ravel::blob_t& blob) : buffer_(blob)
{
    if (blob.size() > UINT32_MAX)
        throw GisException(u"Stream longer than 4 GiB");
    length_ = static_cast<uint32_t>(blob.size());
}

void MemoryStream::Reserve(uint64_t need)
{
    if (need > UINT32_MAX)
        throw GisException(u"Stream longer than 4 GiB");
    uint64_t capacity = buffer_.size();
    if (capacity >= need)
        return;
    // The added 1 guarantees progress from an empty buffer and for small sizes where a fifth
    // rounds away: 0, 1, 2, 3 and so on. Growing in proportion keeps many small writes from
    // resizing each time.
    while (capacity < need)
        capacity = static_cast<uint64_t>(static_cast<double>(capacity) * 1.2) + 1;
    // The last step may overshoot 32 bits; clamping still leaves at least `need`, which was
    // checked against the same limit.
    capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    if (!buffer_.resize(static_cast<size_t>(capacity)))
        throw std::bad_alloc();
}

uint8_t* MemoryStream::WritableBytes()
{
    // Bytes still shared with the blob the stream was opened on are copied first; without
    // memory for the copy nothing is written.
    uint8_t* bytes = buffer_.get_buffer();
    if (!bytes)
        throw std::bad_alloc();
    return bytes;
}

void MemoryStream::Seek(int64_t offset, int origin)
{
    int64_t target = 0;
    switch (origin) {
    case kSeekBegin: target = offset; break;
    case kSeekCurrent: target = int64_t{position_} + offset; break;
    case kSeekEnd: target = int64_t{length_} + offset; break;
    default: target = 0; break;
    }
    if (target < 0)
        throw GisException(u"Stream seek before the start");
    if (target > length_) {
        Reserve(static_cast<uint64_t>(target));
        uint8_t* bytes = WritableBytes();
        // The gap is cleared explicitly because spare capacity may hold anything. Position and
        // length change only after the steps that can throw, so a failed seek leaves both as they
        // were.
        std::memset(bytes + length_, 0, static_cast<size_t>(target - length_));
        buffer_.release_buffer();
        length_ = static_cast<uint32_t>(target);
    }
    position_ = static_cast<uint32_t>(target);
}

void MemoryStream::Write(const void* bytes, size_t count)
{
    if (count == 0)
        return;
    const uint64_t end = uint64_t{position_} + count;
    Reserve(end);
    uint8_t* buffer = WritableBytes();
    std::memcpy(buffer + position_, bytes, count);
    buffer_.release_buffer();
    position_ = static_cast<uint32_t>(end);
    // Overwriting earlier bytes, as the section length patch does, must not shorten the stream, so
    // the length only ever grows here.
    length_ = std::max(length_, position_);
}

void MemoryStream::Read(void* bytes, size_t count)
{
    if (count == 0)
        return;
    // Checked before copying, so a failed read leaves the position and the caller's bytes
    // untouched. The subtraction in Remaining cannot wrap because the position never passes the
    // length.
    if (count > Remaining())
        throw_damaged(u"Read past the end of the stream");
    std::memcpy(bytes, buffer_.data() + position_, count);
    position_ += static_cast<uint32_t>(count);
}

ravel::blob_t MemoryStream::ToBlob() const
{
    return ravel::blob_t(Data(), length_);
}

}  // namespace Mirelon::System
