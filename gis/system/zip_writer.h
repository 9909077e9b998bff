// Writes a ZIP archive (layout in zip_format.h) in one pass: each added file gets its local
// header and data at once; the central directory and the end record follow at Close.
//
// Every entry has version needed 1.0, time and date 0, no extra field; ASCII names are written
// as they are, other names in UTF-8 with flag bit 11 (zip_name.h). Entries are stored or raw
// deflated. The archive stays within the classic format's limits: at most 65535 entries and
// every size and offset below 2^32 - 1; an entry that would pass them is refused.
//
// Names are relative paths of '/'-separated parts: a name that could place an entry outside the
// folder it is unpacked into ("..", a leading '/', a '\' or a drive prefix) is refused, and so
// is a name holding a lone surrogate, which could not be written as it is. A name may appear
// once: readers find the first entry of a name, and may look names up without regard to case,
// so a name equal to an earlier one when both are lower-cased is refused too.
//
// Write errors are detected: after one, the archive is unusable, AddFile and Close answer false,
// and Close removes the partly written file (when it is a regular file).
// A writer is used by one thread at a time.
#pragma once

#include "core/str.h"
#include "gis/system/file_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Mirelon::System {

class ZipWriter {
public:
    // Creates the archive file; an existing file is replaced. IsOpen tells whether it opened.
    explicit ZipWriter(const ravel::str_t& path);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // Closes the archive as Close does; its result is lost, so callers that care call Close.
    ~ZipWriter();

    bool IsOpen() const { return file_ != nullptr && file_->IsOpen(); }

    // Adds one entry. A name ending in '/' is a directory entry (data and size are ignored);
    // any other name needs data and a size above 0. Deflates the data when compress is set.
    // False, with nothing written, for an empty name, a name longer than 1024 bytes, missing
    // data, a name that could leave the unpacking folder or holds a lone surrogate, a name
    // already in the archive (letter case aside), a full archive, a closed writer or when zlib
    // cannot compress; false also when writing fails (then the archive is unusable). When memory
    // runs out, std::bad_alloc or false leaves the archive as it was: an entry is either written
    // whole and listed, or not at all.
    bool AddFile(const ravel::str_t& name, const void* data, size_t size, bool compress);

    // Writes the central directory and the end record and closes the file. True when the whole
    // archive was written; false when the file never opened or a write failed, and then the
    // file is removed. A second Close answers as the first.
    bool Close();

private:
    // What the central directory repeats of each local header.
    struct Entry {
        std::string name;       // bytes as written
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint32_t headerOffset = 0;
    };

    static void PutSharedFields(uint8_t* header, const Entry& entry, uint64_t nameSize);
    bool Write(const void* bytes, size_t count);
    // Removes the archive file after a failed write.
    void RemovePartialArchive();

    std::unique_ptr<FileWriteStream> file_;
    std::vector<Entry> entries_;        // in the order added
    std::unordered_set<std::u16string> names_;  // the entries' names, lower-cased
    std::vector<uint8_t> compressed_;   // deflate output, reused by every entry
    uint64_t position_ = 0;             // bytes written so far
    uint64_t directorySize_ = 0;        // bytes the central directory will take
    bool failed_ = false;               // a write failed
    bool closed_ = false;
    bool closeResult_ = false;
};

}  // namespace Mirelon::System
