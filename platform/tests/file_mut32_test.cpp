#include "platform/file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

class FilePassesTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("platform_file_mut32_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        platform::set_sync_error_for_tests(0);
        fs::remove_all(root_);
    }
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

// An injected sync error with passes: the first syncs still get the system's answer, the ones
// after meet the error until it is set back to 0. A new injection starts its own count.
TEST_F(FilePassesTest, InjectedSyncErrorAppliesAfterItsPasses) {
    platform::file_t file;
    ASSERT_TRUE(file.create_exclusive(path("synced"), 0600));
    ASSERT_EQ(file.write_at(0, "abc", 3), 3);

    platform::set_sync_error_for_tests(EIO, 2);
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.sync());
    EXPECT_FALSE(file.sync());
    EXPECT_FALSE(file.sync());

    platform::set_sync_error_for_tests(EIO, 1);
    EXPECT_TRUE(file.sync());
    EXPECT_FALSE(file.sync());

    // Without passes the error applies at once; an error of 0 ends it, whatever passes say.
    platform::set_sync_error_for_tests(EIO);
    EXPECT_FALSE(file.sync());
    platform::set_sync_error_for_tests(0, 3);
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.sync());

    // Passes are counted per sync, not per file: two files flushed in turn share them.
    platform::file_t second;
    ASSERT_TRUE(second.create_exclusive(path("second"), 0600));
    platform::set_sync_error_for_tests(EIO, 1);
    EXPECT_TRUE(second.sync());
    EXPECT_FALSE(file.sync());
    EXPECT_FALSE(second.sync());
}

// One file reached by two spellings or a link is the same file; two files, a missing path or a
// file beside a folder are not.
TEST_F(FilePassesTest, SameFileTellsOneFileUnderTwoSpellings) {
    platform::file_t a;
    platform::file_t b;
    ASSERT_TRUE(a.create_exclusive(path("a"), 0600));
    ASSERT_TRUE(b.create_exclusive(path("b"), 0600));
    fs::create_directories(root_ / "sub");
    ASSERT_EQ(::symlink(path("a").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::link(path("b").c_str(), path("hard").c_str()), 0);
    struct case_t {
        std::string first;
        std::string second;
        bool same;
    };
    const case_t cases[] = {
        {path("a"), path("a"), true},
        {path("a"), (root_ / "sub" / ".." / "a").string(), true},
        {path("a"), (root_ / "." / "a").string(), true},
        {path("link"), path("a"), true},
        {path("b"), path("hard"), true},
        {path("a"), path("b"), false},
        {path("a"), path("missing"), false},
        {path("missing"), path("missing"), false},
        {path("a"), path("sub"), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        EXPECT_EQ(platform::same_file(c.first, c.second), c.same);
        EXPECT_EQ(platform::same_file(c.second, c.first), c.same);
    }
}

}  // namespace
