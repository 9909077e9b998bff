// Coverage-guided fuzzing of the ZIP reader over archives held in memory (the way a KMZ file the
// user imports, or the skin archive, reaches it). The input is the archive. It is read twice, as
// it is and with names folded and stripped of their folders; every entry is looked up by its
// lookup name and extracted, and each extracted stream is read to its end in pieces (a stored
// entry's window is also read again after seeking back). The same bytes are then added to a file
// source as its in-memory archive and each entry looked up through it.
// Findings are crashes, sanitizer reports, hangs, allocations above the run's limit, exceptions
// (the reader answers null or false, it never throws), and these answers: a lookup by an entry's
// own lookup name that finds an entry of another name, or the empty name (or a folder's, when
// folders are stripped) that finds one; an extracted stream whose size is not the
// entry's uncompressed size, that reads more or fewer bytes than its size, or whose bytes do not
// have the entry's CRC-32; a window that reads otherwise the second time.
//
// With ZIP_FUZZ_SEEDS=<folder> set, the harness writes its seed corpus into that folder and exits.
#include "gis/system/file_source.h"
#include "gis/system/zip_format.h"
#include "gis/system/zip_reader.h"
#include "gis/system/zip_writer.h"
#include "gis/system/zlib_adapter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace Mirelon::System;

namespace {

using bytes_t = std::vector<uint8_t>;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

// Every byte of the stream from its position, in pieces of an odd size.
bytes_t read_all(ReadStream& stream) {
    bytes_t out;
    uint8_t piece[4093];
    for (;;) {
        const size_t got = stream.Read(piece, sizeof piece);
        if (got > sizeof piece) finding("a read gives more bytes than asked for");
        if (got == 0) break;
        out.insert(out.end(), piece, piece + got);
        if (out.size() > stream.Size()) finding("a stream reads past its size");
    }
    return out;
}

void check_entries(ZipArchiveSource& source) {
    const std::vector<ZipEntry>& entries = source.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        // A lookup key is cut at '\' as well as '/', entry names only at '/': a name holding a
        // backslash is found by its part after it when folders are stripped.
        const bool cut = source.stripDirectories() && entry.lookupName.rfind(u'\\') >= 0;
        const int found = source.Find(entry.lookupName);
        if (!entry.lookupName.empty() && !cut &&
            (found < 0 || entries[static_cast<size_t>(found)].lookupName.compare(entry.lookupName) != 0))
            finding("an entry's own lookup name finds another entry");
        const std::unique_ptr<ReadStream> stream = source.Extract(i);
        if (!stream) continue;
        if (stream->Size() != entry.uncompressedSize) finding("an extracted stream's size is not the entry's");
        const bytes_t bytes = read_all(*stream);
        if (bytes.size() != entry.uncompressedSize) finding("an extracted stream reads otherwise than its size");
        if (Crc32(0, bytes.data(), bytes.size()) != entry.crc) finding("extracted bytes fail the entry's CRC");
        if (!bytes.empty()) {
            if (!stream->Seek(0, false)) finding("an extracted stream does not seek back to its start");
            if (read_all(*stream) != bytes) finding("an extracted stream reads otherwise the second time");
        }
    }
    (void)source.Extract(entries.size());
    // No file is named by nothing, nor, with folders stripped, by a folder.
    if (source.Find(u"") >= 0 || (source.stripDirectories() && source.Find(u"folder/") >= 0))
        finding("an empty name or a folder's finds an entry");
}

// ---- Seeds ---------------------------------------------------------------------------------

bytes_t read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The writer's archive of one stored entry, rewritten with its sizes in a data descriptor (with
// the descriptor's signature) after the data, as streaming writers make them.
bytes_t with_descriptor(const bytes_t& archive) {
    using namespace ZipFormat;
    const uint32_t compressed = GetLE32(&archive[kLocalCompressedSize]);
    const size_t dataEnd = kLocalHeaderSize + GetLE16(&archive[kLocalNameLength]) +
                           GetLE16(&archive[kLocalExtraLength]) + compressed;
    bytes_t out(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    PutLE16(&out[kLocalFlags], static_cast<uint16_t>(GetLE16(&out[kLocalFlags]) | kFlagDataDescriptor));
    uint8_t descriptor[16];
    PutLE32(descriptor, kDataDescriptorSignature);
    PutLE32(descriptor + 4, GetLE32(&archive[kLocalCrc]));
    PutLE32(descriptor + 8, compressed);
    PutLE32(descriptor + 12, GetLE32(&archive[kLocalUncompressedSize]));
    PutLE32(&out[kLocalCrc], 0);
    PutLE32(&out[kLocalCompressedSize], 0);
    PutLE32(&out[kLocalUncompressedSize], 0);
    out.insert(out.end(), descriptor, descriptor + sizeof descriptor);
    const size_t tailStart = out.size();
    out.insert(out.end(), archive.begin() + static_cast<std::ptrdiff_t>(dataEnd), archive.end());
    PutLE16(&out[tailStart + kCentralFlags], GetLE16(&out[kLocalFlags]));
    const size_t end = out.size() - kEndRecordSize;
    PutLE32(&out[end + kEndDirectoryOffset], static_cast<uint32_t>(tailStart));
    return out;
}

void write_seeds(const std::string& folder) {
    const std::string text = "<kml><Placemark><name>Pin</name></Placemark></kml>\n";
    const std::string repeated(600, 'a');
    struct file_t {
        const char16_t* name;
        const std::string* data;
        bool compress;
    };
    const std::vector<std::vector<file_t>> archives = {
        {},
        {{u"doc.kml", &text, false}},
        {{u"doc.kml", &text, true}, {u"images/", nullptr, false}, {u"images/Pin.PNG", &repeated, true}},
        {{u"a.txt", &repeated, false}, {u"b/a.txt", &text, true}, {u"\u00e9t\u00e9.kml", &text, false}},
    };
    for (size_t k = 0; k < archives.size(); ++k) {
        const std::string path = folder + "/archive_" + std::to_string(k);
        {
            ZipWriter writer{ravel::str_t(path.c_str())};
            for (const file_t& file : archives[k])
                writer.AddFile(file.name, file.data ? file.data->data() : nullptr, file.data ? file.data->size() : 0,
                               file.compress);
            if (!writer.Close()) finding("a seed archive was not written");
        }
        if (k == 1) write_file(folder + "/archive_descriptor", with_descriptor(read_file(path)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("ZIP_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bytes_t bytes(data, data + size);
    for (const bool folded : {false, true}) {
        const std::unique_ptr<ZipArchiveSource> source =
            ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(u"fuzz.zip", bytes), folded, folded);
        if (source) check_entries(*source);
    }
    FileSourceManager files;
    if (files.AddMemoryArchive(bytes.data(), bytes.size())) {
        const ZipArchiveSource& archive = files.Archive(0);
        for (const ZipEntry& entry : archive.Entries()) {
            // Names that the archive may not answer would be looked for on disk: leave them.
            if (entry.lookupName.empty() || entry.fullName.rfind(u'\\') >= 0) continue;
            if (!files.Exists(entry.fullName)) finding("a listed entry does not exist");
            const int index = archive.Find(entry.fullName);
            if (index >= 0 && files.Archive(0).Entries()[static_cast<size_t>(index)].lookupName.compare(entry.lookupName) != 0)
                finding("the file source finds another entry");
        }
    }
    return 0;
}
