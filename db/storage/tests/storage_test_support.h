// Helpers shared by the tests of the storage files: a fresh temporary folder per test, whole-file
// reads and writes, and catching the engine error's text.
#pragma once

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
