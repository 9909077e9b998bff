#include "platform/self_path.h"

#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

TEST(SelfPath, NamesAnExistingAbsoluteFile)
{
    const std::string path = platform::program_file_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(platform::path_exists(path));
    EXPECT_FALSE(platform::is_directory(path));
}

TEST(SelfPath, OverrideAnswersUntilCleared)
{
    const std::string real = platform::program_file_path();
    platform::set_program_file_override("/tmp/some folder/map.exe");
    EXPECT_EQ(platform::program_file_path(), "/tmp/some folder/map.exe");
    platform::set_program_file_override("");
    EXPECT_EQ(platform::program_file_path(), real);
}

TEST(SelfPath, FolderOfCutsAtTheLastSlash)
{
    struct case_t {
        const char* path;
        const char* folder;
    };
    const case_t cases[] = {
        {"/usr/bin/ortelle", "/usr/bin"},
        {"/ortelle", "/"},
        {"ortelle", ""},
        {"a/b/", "a/b"},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(platform::folder_of(c.path), c.folder) << c.path;
}

}  // namespace

namespace {

// A file of the test's own, reached through its descriptor's kernel link as the program's file
// is reached through the program's link.
class SelfPathLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = ::testing::TempDir() + "self_path_" + std::to_string(::getpid());
        ASSERT_EQ(platform::make_folders(folder_), 0);
        path_ = folder_ + "/viewer";
        write(path_, "old program");
        descriptor_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor_, 0);
        platform::set_program_link_for_tests("/proc/self/fd/" + std::to_string(descriptor_));
    }
    void TearDown() override
    {
        platform::set_program_link_for_tests("");
        if (descriptor_ >= 0)
            ::close(descriptor_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_all(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string folder_;
    std::string path_;
    int descriptor_ = -1;
};

TEST_F(SelfPathLink, NamesTheFileWhileItIsInPlace)
{
    std::string error = "untouched";
    EXPECT_EQ(platform::program_file_path(&error), path_);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(read_all(platform::program_file_read_path()), "old program");
}

// Deleted, or replaced by renaming a new file over it, the running file has no path any more:
// the link's text ("... (deleted)") names no folder to take plug-ins from, yet the running
// file's own bytes can still be read through the link.
TEST_F(SelfPathLink, RefusesAPathOnceTheFileWasDeletedOrReplaced)
{
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        if (replace) {
            write(path_ + ".new", "new program");
            ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(path_.c_str()), 0);
        }
        std::string error;
        EXPECT_EQ(platform::program_file_path(&error), "");
        EXPECT_NE(error.find("deleted or replaced"), std::string::npos) << error;
        EXPECT_NE(error.find(path_), std::string::npos) << error;
        EXPECT_EQ(read_all(platform::program_file_read_path()), "old program");
        // The next round runs on a file in place again.
        ::close(descriptor_);
        write(path_, "old program");
        descriptor_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor_, 0);
        platform::set_program_link_for_tests("/proc/self/fd/" + std::to_string(descriptor_));
    }
}

// A file whose own name ends as the kernel marks a deleted one is still the program's file.
TEST_F(SelfPathLink, KeepsAFileNamedLikeADeletedOne)
{
    const std::string named = folder_ + "/viewer (deleted)";
    ASSERT_EQ(std::rename(path_.c_str(), named.c_str()), 0);
    EXPECT_EQ(platform::program_file_path(), named);
}

TEST_F(SelfPathLink, OverrideWinsOverTheLink)
{
    platform::set_program_file_override("/opt/ortelle/viewer");
    EXPECT_EQ(platform::program_file_path(), "/opt/ortelle/viewer");
    EXPECT_EQ(platform::program_file_read_path(), "/opt/ortelle/viewer");
    platform::set_program_file_override("");
}

}  // namespace
