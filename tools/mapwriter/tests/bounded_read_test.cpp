// A file read whole is read with a bound: a longer one is refused without being read.
#include "tools/mapwriter/bounded_read.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

// A scratch folder for the files read.
class BoundedFileRead : public refusal_test_t {};

TEST_F(BoundedFileRead, ReadsARegularFileWithinItsBoundOnly)
{
    put_bytes(root_ / "ten", "0123456789");
    fs::create_directory(root_ / "folder");
    ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zeros");
    struct case_t {
        std::string path;
        std::uint64_t limit;
        read_status_t status;
    };
    const case_t cases[] = {
        {(root_ / "ten").string(), 10, read_status_t::read},
        {(root_ / "ten").string(), 9, read_status_t::too_long},
        {(root_ / "ten").string(), 0, read_status_t::too_long},
        {(root_ / "missing").string(), 10, read_status_t::unreadable},
        {(root_ / "folder").string(), 10, read_status_t::unreadable},
        {(root_ / "pipe").string(), 10, read_status_t::unreadable},  // would block, or never end
        {(root_ / "zeros").string(), 10, read_status_t::unreadable},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path + ", bound " + std::to_string(c.limit));
        std::string bytes;
        EXPECT_EQ(read_file_at_most(c.path, c.limit, bytes), c.status);
        EXPECT_EQ(bytes, c.status == read_status_t::read ? "0123456789" : "") << "a longer file is not read";
    }
}

}  // namespace
