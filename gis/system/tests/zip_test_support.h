// Helpers of the archive tests: a scratch folder, file access, the external archive tools, and
// hand-made archive bytes.
#pragma once

#include "gis/system/file_stream.h"
#include "gis/system/zip_format.h"
#include "gis/system/zlib_adapter.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace Mirelon::System::ZipTest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device source;
        root_ = std::filesystem::temp_directory_path() / ("ortelle_zip_test_" + std::to_string(source()));
        std::filesystem::create_directories(root_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

inline Bytes ReadWholeFile(const std::string& path) {
    platform::file_t file;
    if (!file.open(path, platform::file_t::access::read_only)) return {};
    Bytes bytes(static_cast<size_t>(file.size()));
    if (file.read_at(0, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) return {};
    return bytes;
}

inline void WriteWholeFile(const std::string& path, const Bytes& bytes) {
    platform::file_t file;
    ASSERT_TRUE(file.open_or_create(path, 0600)) << path;
    ASSERT_TRUE(file.truncate(0));
    ASSERT_EQ(file.write_at(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

// Runs the body with files limited to `limit` bytes: a write beyond fails as on a full disk.
template <class Body>
inline void WithFileSizeLimit(rlim_t limit, Body body) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = limit;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
}

// Every byte a stream gives from its position on.
inline Bytes ReadAll(ReadStream& stream) {
    Bytes out;
    uint8_t chunk[7];  // an odd size, so reads end inside the data
    for (size_t got; (got = stream.Read(chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + got);
    return out;
}

// The full path of an installed tool (zip, unzip, python3), or empty. Only the system's own
// folders are tried, so a user's wrappers earlier on the search path are not run.
inline std::string FindTool(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        const std::string path = folder + name;
        if (platform::path_exists(path)) return path;
    }
    return {};
}

// ----- hand-made archives -----

inline void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One local header with its name and data, every field as given.
struct LocalRecord {
    std::string name;
    Bytes data;
    uint16_t flags = 0;
    uint16_t method = ZipFormat::kMethodStored;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;  // written as given (callers set it to name.size() unless lying)

    void AppendTo(Bytes& out) const {
        Put32(out, ZipFormat::kLocalHeaderSignature);
        Put16(out, ZipFormat::kVersionNeeded);
        Put16(out, flags);
        Put16(out, method);
        Put16(out, 0);  // time
        Put16(out, 0);  // date
        Put32(out, crc);
        Put32(out, compressedSize);
        Put32(out, uncompressedSize);
        Put16(out, nameLength);
        Put16(out, 0);  // extra length
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
    }
};

// A stored entry with its true CRC and sizes.
inline LocalRecord Stored(const std::string& name, const std::string& text) {
    LocalRecord record;
    record.name = name;
    record.nameLength = static_cast<uint16_t>(name.size());
    record.data = ToBytes(text);
    record.crc = Crc32(0, text.data(), text.size());
    record.compressedSize = record.uncompressedSize = static_cast<uint32_t>(text.size());
    return record;
}

// A deflated entry with its true CRC and sizes.
inline LocalRecord Deflated(const std::string& name, const std::string& text) {
    LocalRecord record = Stored(name, text);
    record.method = ZipFormat::kMethodDeflate;
    EXPECT_TRUE(DeflateRaw(text.data(), text.size(), record.data));
    record.compressedSize = static_cast<uint32_t>(record.data.size());
    return record;
}

// The records one after another, without a central directory (the reader does not need one).
inline Bytes Archive(const std::vector<LocalRecord>& records) {
    Bytes out;
    for (const auto& record : records) record.AppendTo(out);
    return out;
}

}  // namespace Mirelon::System::ZipTest
