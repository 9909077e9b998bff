#include "gis/system/zip_writer.h"

#include "gis/system/zip_format.h"
#include "gis/system/zip_name.h"
#include "gis/system/zlib_adapter.h"

#include "core/path.h"
#include "platform/utf16.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

namespace Mirelon::System {

using namespace ZipFormat;

namespace {

// Whether a name is a relative path of '/'-separated parts that stays inside the folder an
// archive is unpacked into: no leading '/', no empty, "." or ".." part, no '\' (a separator to
// many unpackers) and no drive prefix such as "C:". A directory's name ends in '/'.
bool IsSafeEntryName(const ravel::str_t& name) {
    const std::u16string_view text(name.c_str(), static_cast<size_t>(name.length()));
    const std::u16string_view path = text.back() == u'/' ? text.substr(0, text.size() - 1) : text;
    if (path.empty() || path.find(u'\\') != std::u16string_view::npos) return false;
    const auto first = static_cast<char16_t>(path[0] | 0x20);  // lower-cased when a letter
    if (path.size() >= 2 && path[1] == u':' && first >= u'a' && first <= u'z') return false;
    for (size_t start = 0;;) {
        const size_t stop = std::min(path.find(u'/', start), path.size());
        const std::u16string_view part = path.substr(start, stop - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        if (stop == path.size()) return true;
        start = stop + 1;
    }
}

// Whether every surrogate of the name is half of a pair. A lone one has no UTF-8 form and would
// be written as U+FFFD: the archive would hold another name than the one asked for.
bool IsWholeText(const ravel::str_t& name) {
    const std::u16string_view units(name.c_str(), size_t(name.length()));
    for (size_t i = 0; i < units.size();)
        if (platform::IsSurrogate(platform::NextCharacter(units, &i)))
            return false;
    return true;
}

}  // namespace

// Fills the fields from "version needed" to "extra field length" (time, date and extra length
// 0), which the local and the central header share, at their local-header offsets from header.
void ZipWriter::PutSharedFields(uint8_t* header, const Entry& entry, uint64_t nameSize) {
    PutLE16(header + kLocalVersion, kVersionNeeded);
    PutLE16(header + kLocalFlags, entry.flags);
    PutLE16(header + kLocalMethod, entry.method);
    PutLE16(header + kLocalTime, 0);
    PutLE16(header + kLocalDate, 0);
    PutLE32(header + kLocalCrc, entry.crc);
    PutLE32(header + kLocalCompressedSize, entry.compressedSize);
    PutLE32(header + kLocalUncompressedSize, entry.uncompressedSize);
    PutLE16(header + kLocalNameLength, static_cast<uint16_t>(nameSize));
    PutLE16(header + kLocalExtraLength, 0);
}

ZipWriter::ZipWriter(const ravel::str_t& path) : file_(std::make_unique<FileWriteStream>(path, false)) {
    if (!file_->IsOpen()) file_.reset();
}

ZipWriter::~ZipWriter() { Close(); }

bool ZipWriter::Write(const void* bytes, size_t count) {
    if (failed_) return false;
    if (!file_->Write(bytes, count)) {
        failed_ = true;
        return false;
    }
    position_ += count;
    return true;
}

bool ZipWriter::AddFile(const ravel::str_t& name, const void* data, size_t size, bool compress) {
    if (!IsOpen() || closed_ || failed_ || name.empty()) return false;
    const bool directory = name[name.length() - 1] == u'/';
    if (!directory && (data == nullptr || size == 0)) return false;
    if (!IsSafeEntryName(name) || !IsWholeText(name)) return false;
    if (entries_.size() >= kMaxEntries) return false;
    // Readers give the first entry of a name, folding case when asked: a second one could never
    // be opened. Case aside, unpacking into a folder that ignores case would overwrite the first.
    ravel::str_t folded = name;
    folded.make_lower();
    const std::u16string key(folded.c_str(), static_cast<size_t>(folded.length()));
    if (names_.count(key) != 0) return false;

    EncodedZipName encoded = EncodeZipName(name);
    if (encoded.bytes.size() > kMaxNameLength) return false;

    Entry entry;
    entry.flags = encoded.flags;
    entry.method = kMethodStored;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    if (!directory) {
        if (size > kMaxArchiveOffset) return false;
        entry.crc = Crc32(0, data, size);
        entry.uncompressedSize = static_cast<uint32_t>(size);
        payload = static_cast<const uint8_t*>(data);
        payloadSize = size;
        if (compress) {
            if (!DeflateRaw(data, size, compressed_)) return false;
            entry.method = kMethodDeflate;
            payload = compressed_.data();
            payloadSize = compressed_.size();
        }
    }
    // The entry, the central directory with its record and the end record must all stay
    // addressable by 32-bit offsets below the ZIP64 marker.
    const uint64_t nameSize = encoded.bytes.size();
    const uint64_t entryEnd = position_ + kLocalHeaderSize + nameSize + payloadSize;
    const uint64_t newDirectorySize = directorySize_ + kCentralHeaderSize + nameSize;
    if (payloadSize > kMaxArchiveOffset || entryEnd + newDirectorySize + kEndRecordSize > kMaxArchiveOffset + 1)
        return false;
    entry.compressedSize = static_cast<uint32_t>(payloadSize);
    entry.headerOffset = static_cast<uint32_t>(position_);

    // Room for the directory record first: once the local header is on disk, the entry must
    // reach the central directory too.
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(16, 2 * entries_.capacity()));
    const auto listed = names_.insert(key).first;
    uint8_t header[kLocalHeaderSize] = {};
    PutLE32(header, kLocalHeaderSignature);
    PutSharedFields(header, entry, nameSize);
    if (!Write(header, sizeof header) || !Write(encoded.bytes.data(), nameSize) ||
        (payloadSize > 0 && !Write(payload, payloadSize))) {
        names_.erase(listed);
        return false;
    }

    entry.name = std::move(encoded.bytes);
    entries_.push_back(std::move(entry));
    directorySize_ = newDirectorySize;
    return true;
}

bool ZipWriter::Close() {
    if (closed_) return closeResult_;
    if (!file_) return false;
    closed_ = true;
    const uint64_t directoryOffset = position_;
    for (const Entry& entry : entries_) {
        uint8_t header[kCentralHeaderSize] = {};
        PutLE32(header, kCentralHeaderSignature);
        PutLE16(header + kCentralVersionMadeBy, kVersionMadeBy);
        PutSharedFields(header + kCentralSharedShift, entry, entry.name.size());
        // Comment length, disk number, internal and external attributes stay 0.
        PutLE32(header + kCentralLocalHeaderOffset, entry.headerOffset);
        if (!Write(header, sizeof header) || !Write(entry.name.data(), entry.name.size())) break;
    }
    uint8_t end[kEndRecordSize] = {};
    PutLE32(end, kEndRecordSignature);
    PutLE16(end + kEndEntriesOnDisk, static_cast<uint16_t>(entries_.size()));
    PutLE16(end + kEndTotalEntries, static_cast<uint16_t>(entries_.size()));
    PutLE32(end + kEndDirectorySize, static_cast<uint32_t>(position_ - directoryOffset));
    PutLE32(end + kEndDirectoryOffset, static_cast<uint32_t>(directoryOffset));
    Write(end, sizeof end);
    file_->Close();
    closeResult_ = !failed_;
    if (!closeResult_) RemovePartialArchive();
    return closeResult_;
}

void ZipWriter::RemovePartialArchive() {
    // A part of an archive is of no use to anyone and would pass for an export; the file was
    // emptied when the writer opened it, so nothing of value is lost. Only a regular file is
    // removed: a device, or a link the writer wrote through, stays.
    // Close answers false either way; the destructor calls it too, so nothing may escape.
    try {
        std::error_code ignored;
        const std::filesystem::path path(ravel::path_t(file_->Name()).local());
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored)))
            std::filesystem::remove(path, ignored);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace Mirelon::System
