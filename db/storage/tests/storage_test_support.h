// Helpers shared by the tests of the storage files: a fresh temporary folder per test, whole-file
// reads and writes, and catching the engine error's text.
#pragma once

#include "db/runtime/error.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace storage_test {

namespace fs = std::filesystem;

// The engine error's text raised by the action, or "(nothing raised)".
inline std::string raised_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const char* text) {
        return text;
    }
    return "(nothing raised)";
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// While it lives, every flush of a file meets the error number given (see
// platform::set_sync_error_for_tests); it ends also when a test fails early.
class sync_error_t {
public:
    explicit sync_error_t(int error_number) { platform::set_sync_error_for_tests(error_number); }
    sync_error_t(const sync_error_t&) = delete;
    sync_error_t& operator=(const sync_error_t&) = delete;
    ~sync_error_t() { platform::set_sync_error_for_tests(0); }
};

// While it lives, no file of the process may be written at or past `bytes` (as on a full disk):
// such writes fail instead of raising the file-size signal. Meant for one call at a time.
class file_size_limit_t {
public:
    explicit file_size_limit_t(rlim_t bytes) : previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    file_size_limit_t(const file_size_limit_t&) = delete;
    file_size_limit_t& operator=(const file_size_limit_t&) = delete;
    ~file_size_limit_t() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit saved_{};
    void (*previous_signal_)(int);
};

// The message of the last fatal hash-file error that record_and_raise saw.
inline std::string last_fatal;

// A hash file's fatal handler that notes the message, then raises as the engine's adapter does.
inline void record_and_raise(const char* message) {
    last_fatal = message;
    kvd::throw_engine_error("GDBM fatal error");
}

// The hash-file key of page n: its four bytes, little-endian.
inline std::vector<uint8_t> page_key(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

// `size` bytes that differ from page to page.
inline std::vector<uint8_t> data_for(uint32_t n, std::size_t size) {
    std::vector<uint8_t> data(size);
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(n * 31 + k);
    return data;
}

// A little-endian integer of `width` bytes (4 or 8) at `at`; 4-byte values are signed.
inline int64_t le_at(const std::vector<uint8_t>& bytes, std::size_t at, int width) {
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; --k) value = value << 8 | bytes[at + static_cast<std::size_t>(k)];
    return width == 4 ? static_cast<int32_t>(value) : static_cast<int64_t>(value);
}

inline void put_le(std::vector<uint8_t>& bytes, std::size_t at, int64_t value, int width) {
    for (int k = 0; k < width; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
}

// A fixture owning a fresh folder under the system's temporary folder, removed afterwards.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_storage_test_" + std::to_string(source()) + "_" +
                                             std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

}  // namespace storage_test
