#include "platform/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("platform_file_test_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(FileTest, WritesAndReadsAtSixtyFourBitOffsets) {
    platform::file_t file;
    ASSERT_TRUE(file.create_exclusive(path("data"), 0600));
    const int64_t far = (int64_t{1} << 32) + 5;  // past 4 GiB: a sparse file on the disk
    ASSERT_EQ(file.write_at(far, "abc", 3), 3);
    EXPECT_EQ(file.size(), far + 3);
    char got[4] = {};
    EXPECT_EQ(file.read_at(far - 1, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), std::string("\0abc", 4));
    EXPECT_EQ(file.read_at(far + 2, got, 4), 1);  // short only at the end
    EXPECT_EQ(file.read_at(far + 10, got, 4), 0);
    EXPECT_EQ(file.read_at(-1, got, 1), -1);
    ASSERT_TRUE(file.truncate(2));
    EXPECT_EQ(file.size(), 2);
    EXPECT_TRUE(file.sync());
}

TEST_F(FileTest, OpenModesAndExclusiveCreation) {
    platform::file_t file;
    EXPECT_FALSE(file.open(path("missing"), platform::file_t::access::read_only));
    ASSERT_TRUE(file.create_exclusive(path("one"), 0600));
    file.close();
    EXPECT_FALSE(file.create_exclusive(path("one"), 0600));
    ASSERT_TRUE(file.open(path("one"), platform::file_t::access::read_only));
    EXPECT_FALSE(file.writable());
    EXPECT_EQ(file.write_at(0, "x", 1), -1);
    ASSERT_TRUE(file.open_or_create(path("two"), 0600));
    EXPECT_TRUE(file.writable());
    EXPECT_FALSE(file.open(root_.string(), platform::file_t::access::read_only));  // a folder
}

TEST_F(FileTest, ExclusiveLockExcludesOtherOpenFiles) {
    platform::file_t first, second;
    ASSERT_TRUE(first.create_exclusive(path("locked"), 0600));
    ASSERT_TRUE(second.open(path("locked"), platform::file_t::access::read_only));
    ASSERT_TRUE(second.try_lock_shared());
    EXPECT_FALSE(first.try_lock_exclusive());
    second.unlock();
    ASSERT_TRUE(first.try_lock_exclusive());
    EXPECT_FALSE(second.try_lock_shared());
    second.close();  // another open file of the same path going leaves the lock in place
    platform::file_t third;
    ASSERT_TRUE(third.open(path("locked"), platform::file_t::access::read_only));
    EXPECT_FALSE(third.try_lock_shared());
    ASSERT_TRUE(second.open(path("locked"), platform::file_t::access::read_only));
    first.close();  // closing drops the lock
    EXPECT_TRUE(second.try_lock_shared());
}

TEST_F(FileTest, MakesEveryMissingFolderWithoutChangingTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    const std::string deep = path("a/b//c/");
    ASSERT_EQ(platform::make_folders(deep), 0);
    EXPECT_TRUE(platform::is_directory(path("a/b/c")));
    EXPECT_EQ(platform::make_folders(deep), 0);  // all present already
    EXPECT_EQ(fs::current_path(), before);

    platform::file_t blocker;
    ASSERT_TRUE(blocker.create_exclusive(path("a/file"), 0600));
    EXPECT_EQ(platform::make_folders(path("a/file/sub")), -1);
    EXPECT_TRUE(platform::path_exists(path("a/file")));
    EXPECT_FALSE(platform::is_directory(path("a/file")));
}

// The system reads a path only up to its first zero byte: "x\0.bak" would reach the file "x".
// A path holding a zero byte names no file at all, and nothing is created for it.
TEST_F(FileTest, APathWithAZeroByteNamesNoFile) {
    platform::file_t existing;
    ASSERT_TRUE(existing.create_exclusive(path("x"), 0600));
    ASSERT_EQ(platform::make_folders(path("d")), 0);
    const std::string x = path("x") + std::string("\0.bak", 5);
    const std::string d = path("d") + std::string("\0/e", 3);

    platform::file_t file;
    EXPECT_FALSE(file.open(x, platform::file_t::access::read_only));
    EXPECT_FALSE(file.open_or_create(x, 0600));
    EXPECT_FALSE(file.create_exclusive(path("new") + std::string("\0", 1), 0600));
    EXPECT_FALSE(platform::path_exists(path("new")));
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(platform::path_exists(x));
    EXPECT_FALSE(platform::is_directory(d));
    EXPECT_FALSE(platform::same_file(x, path("x")));
    EXPECT_FALSE(platform::same_file(path("x"), x));
    EXPECT_EQ(platform::make_folders(path("m") + std::string("\0/n", 3)), -1);
    EXPECT_FALSE(platform::path_exists(path("m")));
}

TEST_F(FileTest, AWriteCutShortIsAFailure) {
    // A file size limit lets the system write the first part of the bytes and refuse the rest.
    platform::file_t file;
    ASSERT_TRUE(file.create_exclusive(path("limited"), 0600));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string bytes(6000, 'x');
    const int64_t written = file.write_at(0, bytes.data(), bytes.size());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(file.size(), 4096);  // the part the system did write
}

TEST_F(FileTest, RefusesAPipeInsteadOfWaitingForAWriter) {
    // A map path naming a named pipe must fail at once: opening a pipe for reading otherwise
    // waits until some other program opens it for writing.
    const std::string pipe = path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&pipe] {
        platform::file_t file;
        return file.open(pipe, platform::file_t::access::read_only);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the waiting open so that the test ends, then fail.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        opened.wait();
        if (writer >= 0) ::close(writer);
        FAIL() << "opening a named pipe waited for a writer";
    }
    EXPECT_FALSE(opened.get());
    platform::file_t file;
    EXPECT_FALSE(file.open_or_create(pipe, 0600));
}

// A flush the system could not finish is a failure; a file that supports no synchronisation (a
// character device) has nothing to lose and is no failure, so output to "/dev/null" still works.
TEST_F(FileTest, SyncFailsOnlyWhenWrittenDataMayBeLost) {
    platform::file_t file;
    ASSERT_TRUE(file.create_exclusive(path("synced"), 0600));
    ASSERT_EQ(file.write_at(0, "abc", 3), 3);
    struct case_t {
        int error;
        bool answer;
    };
    for (const case_t& c : {case_t{0, true}, case_t{EIO, false}, case_t{ENOSPC, false}, case_t{EDQUOT, false},
                            case_t{EINVAL, true}, case_t{EROFS, true}}) {
        platform::set_sync_error_for_tests(c.error);
        EXPECT_EQ(file.sync(), c.answer) << "error " << c.error;
    }
    platform::set_sync_error_for_tests(0);
    platform::file_t closed;
    EXPECT_FALSE(closed.sync());
    if (platform::path_exists("/dev/null")) {
        platform::file_t device;
        ASSERT_TRUE(device.open_or_create("/dev/null", 0600));
        ASSERT_EQ(device.write_at(0, "abc", 3), 3);
        EXPECT_TRUE(device.sync());
    }
}

}  // namespace
