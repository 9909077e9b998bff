// Byte streams over files and memory, as the file sources hand them out.
//
// Positions and sizes are bytes. No operation throws: failures are a short count, false or null.
// A stream is used by one thread at a time.
#pragma once

#include "core/str.h"
#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::System {

// A readable stream of known size.
class ReadStream {
public:
    virtual ~ReadStream() = default;
    // Reads up to count bytes at the position and advances past them; fewer only at the end
    // (or on a read error).
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Moves to offset from the start, or from the position when fromCurrent is set. False,
    // leaving the position, when the target lies outside 0..Size().
    virtual bool Seek(int64_t offset, bool fromCurrent) = 0;
    virtual uint64_t Size() = 0;
    virtual uint64_t Tell() = 0;
    virtual ravel::str_t Name() = 0;
};

// A writable stream. Every failure is reported: a short write is false.
class WriteStream {
public:
    virtual ~WriteStream() = default;
    // Writes count bytes at the position; true only when all of them were written.
    virtual bool Write(const void* buffer, size_t count) = 0;
    // Moves to offset from the start, or from the position when fromCurrent is set; false for
    // a negative target.
    virtual bool Seek(int64_t offset, bool fromCurrent) = 0;
    virtual uint64_t Tell() = 0;
    virtual ravel::str_t Name() = 0;
};

// A file opened for reading by its full path ('\' and '/' both separate).
class FileReadStream : public ReadStream {
public:
    // An empty path opens nothing; IsOpen tells whether the file opened.
    explicit FileReadStream(const ravel::str_t& path);

    size_t Read(void* buffer, size_t count) override;
    bool Seek(int64_t offset, bool fromCurrent) override;
    uint64_t Size() override { return size_; }
    uint64_t Tell() override { return position_; }
    ravel::str_t Name() override { return path_; }
    bool IsOpen() const { return file_.is_open(); }

private:
    ravel::str_t path_;
    platform::file_t file_;
    uint64_t size_ = 0;      // taken when the file opened
    uint64_t position_ = 0;
};

// A file stream that answers the name it was asked for rather than the path it opened.
class NamedFileReadStream : public FileReadStream {
public:
    NamedFileReadStream(const ravel::str_t& path, const ravel::str_t& name)
        : FileReadStream(path), name_(name) {}
    ravel::str_t Name() override { return name_; }

private:
    ravel::str_t name_;
};

// A stream over bytes in memory, either the caller's (which must outlive the stream) or its own.
class MemoryReadStream : public ReadStream {
public:
    MemoryReadStream(const ravel::str_t& name, const void* data, size_t size);
    MemoryReadStream(const ravel::str_t& name, std::vector<uint8_t> data);

    size_t Read(void* buffer, size_t count) override;
    bool Seek(int64_t offset, bool fromCurrent) override;
    uint64_t Size() override { return size_; }
    uint64_t Tell() override { return position_; }
    ravel::str_t Name() override { return name_; }

private:
    ravel::str_t name_;
    std::vector<uint8_t> owned_;  // the bytes when the stream owns them, else empty
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A file opened for writing: replaced ("wb") or, when appending, extended at its end ("ab").
class FileWriteStream : public WriteStream {
public:
    FileWriteStream(const ravel::str_t& path, bool append);

    bool Write(const void* buffer, size_t count) override;
    bool Seek(int64_t offset, bool fromCurrent) override;
    uint64_t Tell() override { return position_; }
    ravel::str_t Name() override { return path_; }
    bool IsOpen() const { return file_.is_open(); }
    // Closes the file; nothing when it is not open.
    void Close() { file_.close(); }

private:
    ravel::str_t path_;
    platform::file_t file_;
    uint64_t position_ = 0;
    bool append_;
};

// The file at path as a stream, or null when it does not open.
std::unique_ptr<ReadStream> OpenFileStream(const ravel::str_t& path);

}  // namespace Mirelon::System
