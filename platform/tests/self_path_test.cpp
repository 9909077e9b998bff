#include "platform/self_path.h"

#include "platform/file.h"

#include <gtest/gtest.h>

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
