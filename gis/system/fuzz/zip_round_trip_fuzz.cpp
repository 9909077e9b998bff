// Coverage-guided fuzzing of the ZIP writer through the ZIP reader (the way a KMZ export of the
// user's pushpins is written and later opened). The input is a list of entries, each:
//   control byte: bit 0 deflate, bit 1 directory (a '/' is appended to the name; any name
//                 ending in '/' is one), bit 2 a name of plain parts only, bits 3-7 how many
//                 more times the data is repeated;
//   name length byte and the name bytes: in a plain name each byte picks a letter, a digit, an
//                 accented or CJK letter, a '.' after one, or a '/' between parts; otherwise
//                 each byte is one character: ASCII as it is (a zero byte becomes '_'),
//                 0x80-0xEF letters outside ASCII, 0xF0-0xF7 a character outside the BMP (a
//                 surrogate pair), 0xF8-0xFF a lone surrogate;
//   data length (2 bytes, low first, cut to what the input has left) and the data.
// The entries are written to a file, which is then checked byte by byte and read back.
//
// Findings are crashes, sanitizer reports, hangs, and broken promises:
//   - a plain name with data (or a directory) is refused though no earlier entry has its name
//     (letter case aside), or Close fails;
//   - a second entry of a name (letter case aside) is accepted;
//   - an accepted name could leave the folder the archive is unpacked into;
//   - the reader refuses the archive, or lists other entries than those accepted, in another
//     order, under other names, with another method, or gives other bytes back;
//   - a central-directory record disagrees with its local header (the fields they share, the
//     name), or the end record's counts, directory size or offset are not the archive's.
#include "core/str.h"
#include "gis/system/file_stream.h"
#include "gis/system/zip_format.h"
#include "gis/system/zip_reader.h"
#include "gis/system/zip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Mirelon::System;

namespace {

using bytes_t = std::vector<uint8_t>;

// Reports a broken promise, with the index of the entry (among those the input lists) it is about.
[[noreturn]] void finding(const char* what, size_t entry = SIZE_MAX) {
    if (entry == SIZE_MAX)
        std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    else
        std::fprintf(stderr, "FUZZ FINDING: %s (entry %zu)\n", what, entry);
    std::abort();
}

struct entry_t {
    std::u16string name;
    bytes_t data;
    bool compress = false;
    bool directory = false;
};

// Letters of plain names: ASCII, accented and CJK letters (one, two and three UTF-8 bytes).
constexpr char16_t kPlainLetters[] = u"abcdefghijklmnopqrstuvwxyz0123456789_-\u00e9\u0416\u4e2d";
constexpr size_t kPlainLetterCount = std::size(kPlainLetters) - 1;

// Bytes 0xF0 and up end a part with '/', 0xE0-0xEF put a '.' after a letter, others are letters:
// no part is empty, "." or "..".
std::u16string PlainName(const uint8_t* bytes, size_t count) {
    std::u16string name;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        const bool partStarted = !name.empty() && name.back() != u'/';
        if (b >= 0xF0) {
            if (partStarted) name += u'/';
        } else if (b >= 0xE0) {
            if (partStarted) name += u'.';
        } else {
            name += kPlainLetters[b % kPlainLetterCount];
        }
    }
    if (!name.empty() && name.back() == u'/') name.pop_back();
    return name;
}

std::u16string RawName(const uint8_t* bytes, size_t count) {
    std::u16string name;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0)
            name += u'_';
        else if (b < 0x80)
            name += char16_t{b};
        else if (b < 0xF0)
            name += static_cast<char16_t>(0x00A0 + (b - 0x80) * 0x113);  // spread over the BMP below the surrogates
        else if (b < 0xF8)
            name += {char16_t(0xD83D), static_cast<char16_t>(0xDE00 + (b - 0xF0))};
        else
            name += static_cast<char16_t>(b < 0xFC ? 0xD800 + b : 0xDC00 + b);
    }
    return name;
}

std::vector<entry_t> ParseEntries(const uint8_t* data, size_t size, std::vector<bool>& plain) {
    std::vector<entry_t> entries;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t nameLength = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        entry_t entry;
        entry.compress = (control & 1) != 0;
        entry.directory = (control & 2) != 0;
        const bool isPlain = (control & 4) != 0;
        entry.name = isPlain ? PlainName(data + at, nameLength) : RawName(data + at, nameLength);
        at += nameLength;
        if (entry.directory) entry.name += u'/';
        entry.directory = !entry.name.empty() && entry.name.back() == u'/';  // so the writer takes it
        size_t dataLength = 0;
        if (at + 2 <= size) {
            dataLength = std::min<size_t>(data[at] | size_t{data[at + 1]} << 8, size - at - 2);
            at += 2;
        } else {
            at = size;
        }
        const size_t repeats = 1 + (control >> 3);
        for (size_t r = 0; r < repeats; ++r) entry.data.insert(entry.data.end(), data + at, data + at + dataLength);
        at += dataLength;
        plain.push_back(isPlain && entry.name != u"/" && !entry.name.empty() &&
                        (entry.directory || !entry.data.empty()));
        entries.push_back(std::move(entry));
    }
    return entries;
}

bytes_t ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the name, unpacked into a folder, stays in it.
bool StaysInside(const std::u16string& name) {
    if (name.find(u'\\') != std::u16string::npos) return false;
    if (name.size() >= 2 && name[1] == u':' && name[0] < 0x80 && std::isalpha(name[0])) return false;  // "C:"
    const std::string utf8 = ravel::str_t(name.c_str(), static_cast<int>(name.size())).mb_str();
    const std::filesystem::path base("/base");
    const std::string unpacked = (base / utf8).lexically_normal().string();
    return unpacked.rfind("/base/", 0) == 0 && unpacked.size() > 6;
}

// The central directory and end record against the local headers, field by field.
void CheckDirectory(const bytes_t& archive, const std::vector<size_t>& accepted) {
    const size_t entryCount = accepted.size();
    using namespace ZipFormat;
    if (archive.size() < kEndRecordSize) finding("the archive is shorter than an end record");
    const uint8_t* end = &archive[archive.size() - kEndRecordSize];
    if (GetLE32(end) != kEndRecordSignature) finding("the archive does not end with its end record");
    if (GetLE16(end + kEndEntriesOnDisk) != entryCount || GetLE16(end + kEndTotalEntries) != entryCount)
        finding("the end record counts other entries");
    const uint64_t directoryOffset = GetLE32(end + kEndDirectoryOffset);
    const uint64_t directorySize = GetLE32(end + kEndDirectorySize);
    if (directoryOffset + directorySize != archive.size() - kEndRecordSize)
        finding("the central directory does not end at the end record");
    uint64_t at = directoryOffset;
    uint64_t expectedLocal = 0;
    for (size_t i = 0; i < entryCount; ++i) {
        const uint64_t directoryEnd = directoryOffset + directorySize;
        if (at + kCentralHeaderSize > directoryEnd) finding("the directory is cut short", accepted[i]);
        const uint8_t* central = &archive[at];
        if (GetLE32(central) != kCentralHeaderSignature) finding("a central record without its signature", accepted[i]);
        const uint64_t local = GetLE32(central + kCentralLocalHeaderOffset);
        if (local != expectedLocal) finding("a central record points away from its local header", accepted[i]);
        const size_t nameLength = GetLE16(central + kCentralNameLength);
        if (at + kCentralHeaderSize + nameLength > directoryEnd) finding("the directory is cut short", accepted[i]);
        if (local + kLocalHeaderSize + nameLength > directoryOffset)
            finding("a local header lies past the data", accepted[i]);
        const uint8_t* header = &archive[local];
        if (GetLE32(header) != kLocalHeaderSignature) finding("a local header without its signature", accepted[i]);
        // The 26 bytes from "version needed" to "extra field length".
        if (std::memcmp(header + kLocalVersion, central + kCentralVersionNeeded, 26) != 0)
            finding("a central record disagrees with its local header", accepted[i]);
        if (std::memcmp(header + kLocalHeaderSize, central + kCentralHeaderSize, nameLength) != 0)
            finding("a central record's name is not the local header's", accepted[i]);
        at += kCentralHeaderSize + nameLength;
        expectedLocal = local + kLocalHeaderSize + nameLength + GetLE32(header + kLocalCompressedSize);
    }
    if (at != directoryOffset + directorySize) finding("the directory holds more than its records");
    if (expectedLocal != directoryOffset) finding("the data of the entries does not end at the directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<bool> plain;
    const std::vector<entry_t> entries = ParseEntries(data, size, plain);
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("zip_round_trip_fuzz_" + std::to_string(::getpid()) + ".zip"))
            .string();

    std::vector<size_t> accepted;  // indices into entries
    std::set<std::u16string> names;  // accepted names, lower-cased
    {
        ZipWriter writer{ravel::str_t(path.c_str())};
        if (!writer.IsOpen()) finding("the archive file does not open");
        for (size_t i = 0; i < entries.size(); ++i) {
            const entry_t& e = entries[i];
            const ravel::str_t name(e.name.c_str(), static_cast<int>(e.name.size()));
            const uint8_t* const bytes = e.data.empty() ? nullptr : e.data.data();
            ravel::str_t folded = name;
            folded.make_lower();
            const std::u16string key(folded.c_str(), static_cast<size_t>(folded.length()));
            const bool repeated = names.count(key) != 0;
            const bool added = writer.AddFile(name, bytes, e.data.size(), e.compress);
            if (plain[i] && !repeated && !added) finding("a plain entry is refused", i);
            if (added) {
                if (repeated) finding("a second entry of a name is accepted", i);
                if (!StaysInside(e.name)) finding("an accepted name leaves the unpacking folder", i);
                names.insert(key);
                accepted.push_back(i);
            }
        }
        if (!writer.Close()) finding("Close fails on a writable file");
    }

    const bytes_t archive = ReadWholeFile(path);
    CheckDirectory(archive, accepted);
    const std::unique_ptr<ZipArchiveSource> source =
        ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(u"round.zip", archive), false, false);
    if (!source) finding("the reader refuses a written archive");
    if (source->Entries().size() != accepted.size()) finding("the reader lists another number of entries");
    for (size_t i = 0; i < accepted.size(); ++i) {
        const entry_t& e = entries[accepted[i]];
        const ZipEntry& read = source->Entries()[i];
        if (read.fullName.compare(ravel::str_t(e.name.c_str(), static_cast<int>(e.name.size()))) != 0)
            finding("an entry reads back under another name", accepted[i]);
        const bool deflated = e.compress && !e.directory;
        if (read.method != (deflated ? ZipFormat::kMethodDeflate : ZipFormat::kMethodStored))
            finding("an entry reads back with another method", accepted[i]);
        const std::unique_ptr<ReadStream> stream = source->Extract(i);
        if (!stream) finding("a written entry does not open", accepted[i]);
        bytes_t back(static_cast<size_t>(stream->Size()));
        if (stream->Read(back.data(), back.size()) != back.size()) finding("an entry reads short", accepted[i]);
        const bytes_t expected = e.directory ? bytes_t() : e.data;
        if (back != expected) finding("an entry reads back other bytes", accepted[i]);
    }
    std::remove(path.c_str());
    return 0;
}
