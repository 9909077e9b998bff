// Reads the entries of a ZIP archive (layout in zip_format.h) from a stream, and opens them.
//
// The archive is walked by its local headers from the stream's position. Entries whose sizes
// follow their data (flag bit 3) take CRC and sizes from their central-directory record. The
// archive is outside input: the scan refuses a whole archive whose headers are damaged (a name
// longer than 1024 bytes or holding a zero byte, data running past the archive's end, a header
// that does not move forward, more than 65535 entries, a ZIP64 size, a flag-3 entry without a
// matching central record), and bytes that are no archive at all: without an entry, the stream
// must begin with an end record. A truncated last header ends the scan without adding an entry.
//
// Opening an entry checks it: the CRC-32 must match (stored entries are checked once when
// opened), a deflated entry must end exactly at its declared size, and entries above 256 MiB,
// deflated entries declaring more than 1032 bytes per compressed byte (more than deflate can
// yield), encrypted entries and other methods give null.
//
// A source and the streams it opens share one archive stream: use them from one thread at a time.
#pragma once

#include "core/str.h"
#include "gis/system/file_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::System {

// One entry as read from its local header (CRC and sizes from the central directory when flag
// bit 3 is set).
struct ZipEntry {
    ravel::str_t fullName;    // the whole name, lower-cased when the source folds case
    ravel::str_t lookupName;  // what Find compares: the full name, or its part after the last '/'
    ravel::str_t directory;   // the full name up to and including its last '/'; empty without
    uint64_t dataOffset = 0;  // archive position of the entry's data
    uint32_t signature = 0;
    uint16_t version = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
};

class ZipArchiveSource {
public:
    // Scans the archive from the stream's position. With foldCase names are looked up without
    // regard to case; with stripDirectories only by their part after the last separator. Null
    // when the archive is refused (see above). The source shares the stream, and so does every
    // stream it opens.
    static std::unique_ptr<ZipArchiveSource> Read(std::shared_ptr<ReadStream> archive, bool foldCase,
                                                  bool stripDirectories);

    // The entries in archive order.
    const std::vector<ZipEntry>& Entries() const { return entries_; }

    // The index into Entries of the entry that name selects, or -1. The key is the name,
    // lower-cased with foldCase and cut after its last '/' or '\' with stripDirectories; an empty
    // key finds nothing. Among entries with equal lookup names the first in archive order wins.
    int Find(const ravel::str_t& name) const;

    // Find, then Extract; null when no entry matches.
    std::unique_ptr<ReadStream> Open(const ravel::str_t& name);

    // A stream of the entry's uncompressed bytes: a window on the archive for a stored entry
    // (named by its lookup name; it keeps its own position, so several may be read interleaved),
    // the inflated bytes in memory for a deflated one (named by its full name). Null when the
    // entry fails its checks (see above) or the index is out of range.
    std::unique_ptr<ReadStream> Extract(size_t index);

    bool foldCase() const { return foldCase_; }
    bool stripDirectories() const { return stripDirectories_; }

private:
    ZipArchiveSource(std::shared_ptr<ReadStream> archive, bool foldCase, bool stripDirectories);
    // Reads the entry list; false when the archive is refused.
    bool Scan();
    std::unique_ptr<ReadStream> ExtractEntry(size_t index);

    std::shared_ptr<ReadStream> archive_;
    bool foldCase_;
    bool stripDirectories_;
    std::vector<ZipEntry> entries_;   // archive order
    std::vector<uint32_t> sorted_;    // indices into entries_, stably sorted by lookup name
};

}  // namespace Mirelon::System
