#include "gis/system/zip_reader.h"

#include "gis/system/zip_format.h"
#include "gis/system/zip_name.h"
#include "gis/system/zlib_adapter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>

namespace Mirelon::System {

using namespace ZipFormat;

namespace {

// Bytes read at a time while a stored entry's CRC is checked.
constexpr size_t kCrcChunk = 64 * 1024;

// Deflate codes at best 258 repeated bytes in two bits: no stream yields more than 1032 bytes for
// each of its own.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Reads exactly count bytes at position; false when the stream cannot give them.
bool ReadAt(ReadStream& stream, uint64_t position, void* bytes, size_t count) {
    if (position > stream.Size() || !stream.Seek(static_cast<int64_t>(position), false)) return false;
    return stream.Read(bytes, count) == count;
}

// A window on a stored entry's bytes inside the archive stream. It keeps its own position and
// seeks the archive before each read, so windows on one archive may be read interleaved.
class EntryReadStream : public ReadStream {
public:
    EntryReadStream(std::shared_ptr<ReadStream> archive, const ravel::str_t& name, uint64_t start,
                    uint64_t length)
        : archive_(std::move(archive)), name_(name), start_(start), length_(length) {}

    size_t Read(void* buffer, size_t count) override {
        const uint64_t left = length_ - position_;
        const size_t n = count < left ? count : static_cast<size_t>(left);
        if (n == 0 || !archive_->Seek(static_cast<int64_t>(start_ + position_), false)) return 0;
        const size_t got = archive_->Read(buffer, n);
        position_ += got;
        return got;
    }
    bool Seek(int64_t offset, bool fromCurrent) override {
        if (!fromCurrent) {
            if (offset < 0 || static_cast<uint64_t>(offset) > length_) return false;
            position_ = static_cast<uint64_t>(offset);
            return true;
        }
        // Relative moves stop at the window's edges.
        if (offset < 0)
            position_ -= std::min(position_, static_cast<uint64_t>(-(offset + 1)) + 1);
        else
            position_ += std::min(length_ - position_, static_cast<uint64_t>(offset));
        return true;
    }
    uint64_t Size() override { return length_; }
    uint64_t Tell() override { return position_; }
    ravel::str_t Name() override { return name_; }

private:
    std::shared_ptr<ReadStream> archive_;
    ravel::str_t name_;
    uint64_t start_;
    uint64_t length_;
    uint64_t position_ = 0;
};

// CRC and sizes of an entry as its central-directory record gives them.
struct CentralSizes {
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
};

// The central directory's records by the archive position of their local header. Empty when the
// archive has no readable end record or directory.
std::map<uint64_t, CentralSizes> ReadCentralDirectory(ReadStream& archive) {
    std::map<uint64_t, CentralSizes> records;
    const uint64_t size = archive.Size();
    if (size < kEndRecordSize) return records;
    // The end record sits at the end, followed only by its comment of up to 65535 bytes.
    const uint64_t tailSize = std::min<uint64_t>(size, kEndRecordSize + kMaxCommentSize);
    std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
    if (!ReadAt(archive, size - tailSize, tail.data(), tail.size())) return records;
    std::optional<size_t> endAt;
    for (size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
        if (GetLE32(&tail[i]) == kEndRecordSignature &&
            i + kEndRecordSize + GetLE16(&tail[i + kEndCommentLength]) == tail.size()) {
            endAt = i;
            break;
        }
    }
    if (!endAt) return records;
    const uint8_t* end = &tail[*endAt];
    const uint64_t endPosition = size - tailSize + *endAt;
    const uint32_t count = GetLE16(end + kEndTotalEntries);
    const uint64_t directorySize = GetLE32(end + kEndDirectorySize);
    const uint64_t directoryOffset = GetLE32(end + kEndDirectoryOffset);
    if (directoryOffset + directorySize > endPosition) return records;
    std::vector<uint8_t> directory(static_cast<size_t>(directorySize));
    if (!ReadAt(archive, directoryOffset, directory.data(), directory.size())) return records;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (directory.size() - at < kCentralHeaderSize) break;
        const uint8_t* record = &directory[at];
        if (GetLE32(record) != kCentralHeaderSignature) break;
        const size_t recordSize = size_t{kCentralHeaderSize} + GetLE16(record + kCentralNameLength) +
                                  GetLE16(record + kCentralExtraLength) + GetLE16(record + kCentralCommentLength);
        if (directory.size() - at < recordSize) break;
        records[GetLE32(record + kCentralLocalHeaderOffset)] = {GetLE32(record + kCentralCrc),
                                                                GetLE32(record + kCentralCompressedSize),
                                                                GetLE32(record + kCentralUncompressedSize)};
        at += recordSize;
    }
    return records;
}

// Splits an entry's name into its full, directory and lookup parts. Only '/' separates here.
void SplitName(ZipEntry& entry, ravel::str_t name, bool foldCase, bool stripDirectories) {
    if (name.empty()) return;
    if (foldCase) name.make_lower();
    const int slash = name.rfind(u'/');
    entry.directory = slash >= 0 ? name.left(slash + 1) : ravel::str_t();
    entry.lookupName = stripDirectories && slash >= 0 ? name.mid(slash + 1) : name;
    entry.fullName = name;
}

// Whether the data descriptor after an entry's data has its optional signature: the one whose
// fields repeat the central record's values. Nothing when neither form matches.
std::optional<uint64_t> DescriptorSize(ReadStream& archive, uint64_t position, const CentralSizes& sizes) {
    uint8_t bytes[16] = {};
    const uint64_t size = archive.Size();
    const size_t available = static_cast<size_t>(std::min<uint64_t>(16, size - position));
    if (available < 12 || !ReadAt(archive, position, bytes, available)) return std::nullopt;
    const auto matches = [&](const uint8_t* p) {
        return GetLE32(p) == sizes.crc && GetLE32(p + 4) == sizes.compressedSize &&
               GetLE32(p + 8) == sizes.uncompressedSize;
    };
    if (available == 16 && GetLE32(bytes) == kDataDescriptorSignature && matches(bytes + 4)) return 16;
    if (matches(bytes)) return 12;
    return std::nullopt;
}

}  // namespace

ZipArchiveSource::ZipArchiveSource(std::shared_ptr<ReadStream> archive, bool foldCase, bool stripDirectories)
    : archive_(std::move(archive)), foldCase_(foldCase), stripDirectories_(stripDirectories) {}

std::unique_ptr<ZipArchiveSource> ZipArchiveSource::Read(std::shared_ptr<ReadStream> archive, bool foldCase,
                                                         bool stripDirectories) {
    if (!archive) return nullptr;
    std::unique_ptr<ZipArchiveSource> source(new ZipArchiveSource(std::move(archive), foldCase, stripDirectories));
    // The central directory is sized by the archive's own fields; an archive too large for the
    // memory left is refused like a damaged one.
    try {
        if (!source->Scan()) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return source;
}

bool ZipArchiveSource::Scan() {
    ReadStream& stream = *archive_;
    const uint64_t size = stream.Size();
    const uint64_t start = stream.Tell();
    uint64_t position = start;
    std::optional<std::map<uint64_t, CentralSizes>> central;  // read when first needed

    while (position < size) {
        uint8_t header[kLocalHeaderSize];
        const size_t got = stream.Seek(static_cast<int64_t>(position), false) ? stream.Read(header, sizeof header) : 0;
        // Anything but a local header ends the scan: the central directory, or a truncated header.
        if (got < 4 || GetLE32(header) != kLocalHeaderSignature || got < sizeof header) break;

        ZipEntry entry;
        entry.signature = GetLE32(header);
        entry.version = GetLE16(header + kLocalVersion);
        entry.flags = GetLE16(header + kLocalFlags);
        entry.method = GetLE16(header + kLocalMethod);
        entry.time = GetLE16(header + kLocalTime);
        entry.date = GetLE16(header + kLocalDate);
        entry.crc = GetLE32(header + kLocalCrc);
        entry.compressedSize = GetLE32(header + kLocalCompressedSize);
        entry.uncompressedSize = GetLE32(header + kLocalUncompressedSize);
        entry.nameLength = GetLE16(header + kLocalNameLength);
        entry.extraLength = GetLE16(header + kLocalExtraLength);

        if (entry.nameLength > kMaxNameLength) return false;
        uint8_t name[kMaxNameLength];
        if (stream.Read(name, entry.nameLength) != entry.nameLength) break;  // truncated header
        if (std::memchr(name, 0, entry.nameLength) != nullptr) return false;
        entry.dataOffset = position + kLocalHeaderSize + entry.nameLength + entry.extraLength;
        if (entry.dataOffset > size) break;  // truncated header: the extra field runs past the end

        uint64_t descriptorSize = 0;
        if ((entry.flags & kFlagDataDescriptor) != 0) {
            if (!central) central = ReadCentralDirectory(stream);
            const auto record = central->find(position);
            if (record == central->end()) return false;
            entry.crc = record->second.crc;
            entry.compressedSize = record->second.compressedSize;
            entry.uncompressedSize = record->second.uncompressedSize;
        }
        if (entry.compressedSize == kZip64Marker32 || entry.uncompressedSize == kZip64Marker32) return false;
        const uint64_t dataEnd = entry.dataOffset + entry.compressedSize;
        if (dataEnd > size) return false;
        if ((entry.flags & kFlagDataDescriptor) != 0) {
            const auto found = DescriptorSize(stream, dataEnd, {entry.crc, entry.compressedSize, entry.uncompressedSize});
            if (!found) return false;
            descriptorSize = *found;
        }
        const uint64_t next = dataEnd + descriptorSize;
        if (next <= position) return false;
        if (entries_.size() >= kMaxEntries) return false;

        SplitName(entry, DecodeZipName(name, entry.nameLength, entry.flags), foldCase_, stripDirectories_);
        entries_.push_back(std::move(entry));
        position = next;
    }
    // An archive begins with its first local header, or, when it holds no entry, with its end
    // record. Other bytes (a text, a picture, a cut-off download, a folder) are not an empty
    // archive.
    uint8_t first[4];
    if (entries_.empty() && (!ReadAt(stream, start, first, sizeof first) || GetLE32(first) != kEndRecordSignature))
        return false;

    sorted_.resize(entries_.size());
    for (uint32_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    std::stable_sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) {
        return entries_[a].lookupName.compare(entries_[b].lookupName) < 0;
    });
    return true;
}

int ZipArchiveSource::Find(const ravel::str_t& name) const {
    ravel::str_t key = name;
    if (foldCase_) key.make_lower();
    if (stripDirectories_) {
        const int separator = std::max(key.rfind(u'/'), key.rfind(u'\\'));
        if (separator >= 0) key = key.mid(separator + 1);
    }
    // Only folder entries and nameless ones have an empty lookup name: a name that ends in a
    // separator, or no name at all, asks for no file.
    if (key.empty()) return -1;
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), key, [&](uint32_t index, const ravel::str_t& k) {
        return entries_[index].lookupName.compare(k) < 0;
    });
    if (at == sorted_.end() || entries_[*at].lookupName.compare(key) != 0) return -1;
    return static_cast<int>(*at);
}

std::unique_ptr<ReadStream> ZipArchiveSource::Open(const ravel::str_t& name) {
    const int index = Find(name);
    if (index < 0) return nullptr;
    return Extract(static_cast<size_t>(index));
}

std::unique_ptr<ReadStream> ZipArchiveSource::Extract(size_t index) {
    // Buffers are sized by the archive's declared sizes; when memory runs out the entry is
    // simply not available.
    try {
        return ExtractEntry(index);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<ReadStream> ZipArchiveSource::ExtractEntry(size_t index) {
    if (index >= entries_.size()) return nullptr;
    const ZipEntry& entry = entries_[index];
    if ((entry.flags & kFlagEncrypted) != 0 || entry.uncompressedSize > kMaxExtractSize) return nullptr;
    ReadStream& stream = *archive_;

    if (entry.method == kMethodStored) {
        if (entry.compressedSize != entry.uncompressedSize) return nullptr;
        // Check the CRC once here, so that the window hands out only verified bytes.
        std::vector<uint8_t> chunk(std::min<size_t>(kCrcChunk, entry.uncompressedSize));
        uint32_t crc = 0;
        for (uint64_t done = 0; done < entry.uncompressedSize;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), entry.uncompressedSize - done));
            if (!ReadAt(stream, entry.dataOffset + done, chunk.data(), n)) return nullptr;
            crc = Crc32(crc, chunk.data(), n);
            done += n;
        }
        if (crc != entry.crc) return nullptr;
        return std::make_unique<EntryReadStream>(archive_, entry.lookupName, entry.dataOffset, entry.uncompressedSize);
    }

    if (entry.method == kMethodDeflate) {
        // A deflate stream grows its input by at most an eighth (fixed-code literals of 9 bits)
        // plus block overhead; a longer one is not a stream of this size.
        const uint64_t limit = uint64_t{entry.uncompressedSize} + entry.uncompressedSize / 8 + 1024;
        if (entry.compressedSize > limit) return nullptr;
        // Nor can a short stream fill a large declared size; the size comes from the archive and
        // must not make a buffer that the entry's few bytes could never fill.
        if (entry.uncompressedSize / kMaxDeflateRatio > entry.compressedSize) return nullptr;
        std::vector<uint8_t> compressed(entry.compressedSize);
        if (!ReadAt(stream, entry.dataOffset, compressed.data(), compressed.size())) return nullptr;
        std::vector<uint8_t> data(entry.uncompressedSize);
        if (!InflateRaw(compressed.data(), compressed.size(), data.data(), data.size())) return nullptr;
        if (Crc32(0, data.data(), data.size()) != entry.crc) return nullptr;
        return std::make_unique<MemoryReadStream>(entry.fullName, std::move(data));
    }
    return nullptr;
}

}  // namespace Mirelon::System
