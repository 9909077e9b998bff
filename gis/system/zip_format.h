// Layout of the ZIP archives that the archive reader and writer handle (PKWARE's APPNOTE), in
// the subset they use: one disk, no encryption, no ZIP64, methods 0 (stored) and 8 (raw deflate).
//
// All integers are little-endian. Offsets are from the start of each record.
//
// Local file header (30 bytes, then the name, the extra field and the entry's data):
//    0   4  signature 0x04034b50 ("PK\3\4")
//    4   2  version needed to extract
//    6   2  general purpose flags (bit 0 encrypted, bit 3 sizes in a data descriptor,
//           bit 11 name in UTF-8)
//    8   2  compression method
//   10   2  last modification time (MS-DOS)
//   12   2  last modification date (MS-DOS)
//   14   4  CRC-32 of the uncompressed data
//   18   4  compressed size
//   22   4  uncompressed size
//   26   2  name length
//   28   2  extra field length
//
// Data descriptor (after the data when flag bit 3 is set): an optional signature 0x08074b50, then
// CRC-32, compressed size, uncompressed size (4 bytes each).
//
// Central directory file header (46 bytes, then name, extra field, comment):
//    0   4  signature 0x02014b50 ("PK\1\2")
//    4   2  version made by
//    6   2  version needed to extract
//    8   2  flags
//   10   2  method
//   12   2  time
//   14   2  date
//   16   4  CRC-32
//   20   4  compressed size
//   24   4  uncompressed size
//   28   2  name length
//   30   2  extra field length
//   32   2  comment length
//   34   2  disk number start
//   36   2  internal attributes
//   38   4  external attributes
//   42   4  offset of the local header
//
// End of central directory record (22 bytes, then the archive comment):
//    0   4  signature 0x06054b50 ("PK\5\6")
//    4   2  number of this disk
//    6   2  disk where the central directory starts
//    8   2  entries on this disk
//   10   2  total entries
//   12   4  size of the central directory in bytes
//   16   4  offset of the central directory
//   20   2  comment length
#pragma once

#include <cstdint>

namespace Mirelon::System::ZipFormat {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50u;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50u;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50u;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50u;

inline constexpr int kLocalHeaderSize = 30;
inline constexpr int kCentralHeaderSize = 46;
inline constexpr int kEndRecordSize = 22;
inline constexpr int kMaxCommentSize = 0xFFFF;

// Local header field offsets.
inline constexpr int kLocalVersion = 4;
inline constexpr int kLocalFlags = 6;
inline constexpr int kLocalMethod = 8;
inline constexpr int kLocalTime = 10;
inline constexpr int kLocalDate = 12;
inline constexpr int kLocalCrc = 14;
inline constexpr int kLocalCompressedSize = 18;
inline constexpr int kLocalUncompressedSize = 22;
inline constexpr int kLocalNameLength = 26;
inline constexpr int kLocalExtraLength = 28;

// Central header field offsets. The 26 bytes from "version needed" to "extra field length" are
// laid out as in the local header, kCentralSharedShift bytes further on.
inline constexpr int kCentralSharedShift = 2;
inline constexpr int kCentralVersionMadeBy = 4;
inline constexpr int kCentralVersionNeeded = 6;
inline constexpr int kCentralFlags = 8;
inline constexpr int kCentralMethod = 10;
inline constexpr int kCentralTime = 12;
inline constexpr int kCentralDate = 14;
inline constexpr int kCentralCrc = 16;
inline constexpr int kCentralCompressedSize = 20;
inline constexpr int kCentralUncompressedSize = 24;
inline constexpr int kCentralNameLength = 28;
inline constexpr int kCentralExtraLength = 30;
inline constexpr int kCentralCommentLength = 32;
inline constexpr int kCentralLocalHeaderOffset = 42;

// End record field offsets.
inline constexpr int kEndEntriesOnDisk = 8;
inline constexpr int kEndTotalEntries = 10;
inline constexpr int kEndDirectorySize = 12;
inline constexpr int kEndDirectoryOffset = 16;
inline constexpr int kEndCommentLength = 20;

static_assert(kCentralVersionNeeded == kLocalVersion + kCentralSharedShift &&
              kCentralExtraLength == kLocalExtraLength + kCentralSharedShift);

// General purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;

// Compression methods.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

// What the writer puts into the version fields: "needed" 1.0 for every entry, "made by" 3.0 on
// host 0 (MS-DOS attributes).
inline constexpr uint16_t kVersionNeeded = 10;
inline constexpr uint16_t kVersionMadeBy = 30;

// A size, offset or count field holding all ones says the real value is in a ZIP64 record.
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFFu;

// Limits of this subset. Counts are 16-bit fields; sizes and offsets 32-bit fields below the
// ZIP64 marker.
inline constexpr uint32_t kMaxEntries = 0xFFFF;
inline constexpr uint64_t kMaxArchiveOffset = 0xFFFFFFFEu;
// Longest entry name accepted, in bytes.
inline constexpr uint32_t kMaxNameLength = 1024;
// Largest entry the reader extracts (uncompressed bytes).
inline constexpr uint64_t kMaxExtractSize = uint64_t{256} << 20;

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace Mirelon::System::ZipFormat
