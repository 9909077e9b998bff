// The GIS engine's byte streams and the encodings of serialised objects (layout in
// serial_stream_format.h).
//
// Streams read outside data (a stored project, a blob column), so reading never runs past the
// stream's end: a read of more bytes than remain, or a count, length or section read from the
// stream that the remaining bytes cannot hold, throws GisException.
#pragma once

#include "core/blob.h"
#include "core/datetime.h"
#include "core/str.h"
#include "gis/system/class_registry.h"
#include "gis/system/serial_stream_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Mirelon::System {

enum SeekOrigin : int {
    kSeekBegin = 0,
    kSeekCurrent = 1,
    kSeekEnd = 2,
};

// The abstract byte stream (class id 1000). Streams are plain objects owned by whoever made
// them, usually a local variable.
class BinaryStream : public ClassIdObject {
public:
    static constexpr int32_t kClassId = ClassIds::BinaryStream;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // Sets the position: offset from the start (kSeekBegin), from the current position
    // (kSeekCurrent) or from the end (kSeekEnd).
    virtual void Seek(int64_t offset, int origin) = 0;
    // The position in bytes.
    virtual uint32_t Tell() = 0;
    // Writes the bytes unchanged.
    virtual void Write(const void* bytes, size_t count) = 0;
    // Reads count bytes as stored; throws GisException when fewer remain.
    virtual void Read(void* bytes, size_t count) = 0;
    // As Write and Read with the count bytes in reverse order.
    virtual void WriteSwapped(const void* bytes, size_t count);
    virtual void ReadSwapped(void* bytes, size_t count);
    // Bytes between the position and the end of the data.
    virtual uint64_t Remaining() = 0;

    // A counted string (the same as the free ReadString below).
    ravel::str_t ReadString();

    // Numbers are written and read byte-swapped (big-endian) when set. False for every stream
    // of the system.
    bool swapBytes = false;
};

// ----- sections -----

// A section being written: the position of its length field.
struct Section {
    uint32_t start = 0;
    BinaryStream* stream = nullptr;
};

// Writes the tag and a zero length placeholder.
Section BeginSection(uint8_t tag, BinaryStream& stream);
// Patches the section's length (every byte after the tag) and returns to the end.
void EndSection(const Section& section);

// Writes a section around the writes of its scope and closes it also when one of them throws
// (the length then covers what was written).
class SectionWriter {
public:
    explicit SectionWriter(BinaryStream& stream, uint8_t tag = SerialFormat::kSectionTag);
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;
    ~SectionWriter() noexcept(false);
    // Closes the section now; the destructor then does nothing.
    void End();

private:
    Section section_;
    int uncaught_at_start_;
    bool ended_ = false;
};

// A section being read.
struct SectionHeader {
    uint32_t start = 0;   // position of the length field
    uint32_t length = 0;  // bytes after the tag, the length field's own four included
    BinaryStream* stream = nullptr;
    uint8_t tag = 0;

    uint32_t End() const { return start + length; }
};

// Reads the tag and the length. Throws GisException when the length is shorter than its own
// field or reaches past the end of the stream.
SectionHeader ReadSectionHeader(BinaryStream& stream);
// Moves to the end of the section, skipping fields this reader does not know. Throws
// GisException when the reader already went past the section's end (a damaged stream).
void SkipSection(const SectionHeader& header);

// ----- typed writers and readers (numbers honour swapBytes) -----

void WriteByte(BinaryStream& stream, uint8_t value);
void WriteBool(BinaryStream& stream, bool value);
void WriteInt16(BinaryStream& stream, int16_t value);
void WriteInt32(BinaryStream& stream, int32_t value);
void WriteFloat(BinaryStream& stream, float value);
void WriteInt64(BinaryStream& stream, int64_t value);
void WriteDouble(BinaryStream& stream, double value);
void WriteDateTime(BinaryStream& stream, const ravel::datetime_t& value);
void WriteVarUInt(BinaryStream& stream, uint32_t value);
void WriteString(BinaryStream& stream, const ravel::str_t& value);
// A byte block: the count, then the bytes.
void WriteBytes(BinaryStream& stream, size_t count, const void* bytes);
// Sixteen bytes, never swapped.
void WriteGuid(BinaryStream& stream, const uint8_t (&guid)[SerialFormat::kGuidBytes]);

uint8_t ReadByte(BinaryStream& stream);
bool ReadBool(BinaryStream& stream);
int16_t ReadInt16(BinaryStream& stream);
int32_t ReadInt32(BinaryStream& stream);
float ReadFloat(BinaryStream& stream);
int64_t ReadInt64(BinaryStream& stream);
double ReadDouble(BinaryStream& stream);
ravel::datetime_t ReadDateTime(BinaryStream& stream);
// Throws GisException for a value of more than 32 bits.
uint32_t ReadVarUInt(BinaryStream& stream);
// The string ends at the first zero unit it contains.
ravel::str_t ReadString(BinaryStream& stream);
// Empty for a count of 0.
ravel::blob_t ReadBlob(BinaryStream& stream);
void ReadGuid(BinaryStream& stream, uint8_t (&guid)[SerialFormat::kGuidBytes]);

// True when the two objects save to identical bytes.
bool SerialisedEqual(const StreamSerialize& a, const StreamSerialize& b);

// ----- memory stream -----

// A growable stream in memory, for cloning and comparing objects and for serialised objects
// kept in blob columns. Positions and lengths are 32-bit.
class MemoryStream : public BinaryStream {
public:
    MemoryStream() = default;
    // Opens on an existing blob, sharing its bytes until the stream is written (the blob itself
    // never changes); the length is the blob's size and the position 0.
    explicit MemoryStream(const ravel::blob_t& blob);

    // Any other origin moves to 0. A target beyond the length extends the stream with zero
    // bytes; a target before the start throws GisException.
    void Seek(int64_t offset, int origin) override;
    uint32_t Tell() override { return position_; }
    void Write(const void* bytes, size_t count) override;
    void Read(void* bytes, size_t count) override;
    uint64_t Remaining() override { return length_ - position_; }

    // Count of valid bytes: the furthest byte written, or the size of the blob opened on.
    uint32_t Length() const { return length_; }
    // Bytes the buffer holds (at least the length).
    size_t Capacity() const { return buffer_.size(); }
    // The valid bytes; null when there are none.
    const uint8_t* Data() const { return length_ ? buffer_.data() : nullptr; }
    // A blob of the valid bytes.
    ravel::blob_t ToBlob() const;

private:
    // Makes the buffer hold at least `need` bytes, growing by about a fifth each time.
    void Reserve(uint64_t need);
    // The buffer's bytes for writing (release_buffer after); throws std::bad_alloc when bytes
    // still shared with another blob cannot be copied.
    uint8_t* WritableBytes();

    ravel::blob_t buffer_;
    uint32_t position_ = 0;
    uint32_t length_ = 0;
};

// Copies an object by saving it into a fresh memory stream and loading a new object of the same
// class from the bytes (the copy operation of the map model's objects).
template <class T>
std::unique_ptr<T> CloneBySerialisation(const T& object)
{
    MemoryStream stream;
    object.Save(stream);
    auto copy = std::make_unique<T>();
    stream.Seek(0, kSeekBegin);
    copy->Load(stream);
    return copy;
}

}  // namespace Mirelon::System
