/*
 * Checks how a path splits into directory, file name and extension, and how the same type answers
 * questions about files on disk. The first test is pure string work driven by a table. The second
 * builds a small tree under the temporary directory, queries it through paths written with mixed
 * separators, then deletes it.
 */
#include "core/path.h"

#include "str_printer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using ravel::path_t;
using ravel::str_t;

TEST(Path, SplitsAtBackslashSlashAndDriveColon) {
    struct path_case {
        const char16_t* path;
        const char16_t* directory;
        const char16_t* directory_with_separator;
        const char16_t* file_name;
        const char16_t* extension;
    };
    // Except where only a drive colon precedes the name, directory with separator plus file name
    // gives the path back. The extension runs from the last dot of the file name alone: map.tar.gz
    // gives .gz, while the dot in C:\a.b\c belongs to the directory and gives none.
    const path_case cases[] = {
        {u"C:\\a\\b.txt", u"C:\\a", u"C:\\a\\", u"b.txt", u".txt"},
        // Only a separator starts the file name; the drive belongs to the directory.
        {u"C:b.txt", u"C:", u"C:", u"C:b.txt", u".txt"},
        {u"C:\\a.b\\c", u"C:\\a.b", u"C:\\a.b\\", u"c", u""},
        {u"/home/u/map.tar.gz", u"/home/u", u"/home/u/", u"map.tar.gz", u".gz"},
        {u"C:\\a/b\\c.d", u"C:\\a/b", u"C:\\a/b\\", u"c.d", u".d"},
        {u"name", u"", u"", u"name", u""},
        {u"dir\\", u"dir", u"dir\\", u"", u""},
        {u".profile", u"", u"", u".profile", u".profile"},
        {u"", u"", u"", u"", u""},
        // A separator or a colon at the very start still counts.
        {u"\\a.txt", u"", u"\\", u"a.txt", u".txt"},
        {u"/", u"", u"/", u"", u""},
        {u":a.txt", u":", u":", u":a.txt", u".txt"},
    };
    for (const auto& c : cases) {
        const path_t path(c.path);
        const std::string shown = str_t(c.path).mb_str();
        EXPECT_EQ(path.directory(), c.directory) << shown;
        EXPECT_EQ(path.directory(true), c.directory_with_separator) << shown;
        EXPECT_EQ(path.file_name(), c.file_name) << shown;
        EXPECT_EQ(path.extension(), c.extension) << shown;
    }
}

TEST(Path, AsksTheFileSystemInLocalForm) {
    namespace fs = std::filesystem;
    // A name of its own, so that test runs side by side do not meet.
    const fs::path root =
        fs::temp_directory_path() / ("ravel_path_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "d\xC3\xA9");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // checks.
    std::ofstream(root / "d\xC3\xA9" / "f.txt") << "x";

    const str_t base(root.string().c_str());
    const path_t directory(base + u"\\d\u00E9");
    // U+00E9 here must become the bytes C3 A9 used to create the directory, and the backslash a
    // slash, or the lookup misses.
    const path_t file(base + u"/d\u00E9\\f.txt");
    const path_t missing(base + u"\\nothing");

    EXPECT_TRUE(directory.is_directory());
    EXPECT_TRUE(directory.exists());
    EXPECT_FALSE(file.is_directory());
    EXPECT_TRUE(file.exists());
    EXPECT_FALSE(missing.exists());
    EXPECT_FALSE(missing.is_directory());
    EXPECT_FALSE(path_t(u"").exists());
    EXPECT_EQ(file.local(), root.string() + "/d\xC3\xA9/f.txt");

    // Reached even when a check above fails, since EXPECT macros don't leave the test.
    fs::remove_all(root);
}

}  // namespace
