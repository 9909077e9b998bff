// Input read whole is read with a bound: past it the read stops and says so, without taking the
// rest of a source that may never end.
#include "tools/mapwriter/bounded_read.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

// A source that does not end, like a device or a pipe fed without end. It counts what it gave,
// and ends after `cap` bytes only so that a reader without a bound fails the test, not the run.
class endless_source_t : public std::streambuf {
public:
    explicit endless_source_t(std::uint64_t cap) : cap_(cap) { std::memset(block_, '<', sizeof block_); }
    std::uint64_t given() const { return given_; }

protected:
    int_type underflow() override
    {
        if (given_ >= cap_)
            return traits_type::eof();
        given_ += sizeof block_;
        setg(block_, block_, block_ + sizeof block_);
        return traits_type::to_int_type(block_[0]);
    }

private:
    char block_[4096];
    std::uint64_t cap_;
    std::uint64_t given_ = 0;
};

// A source whose reads fail, as a folder's do.
class failing_source_t : public std::streambuf {
protected:
    int_type underflow() override { throw std::runtime_error("the read failed"); }
};

TEST(BoundedRead, TakesInputUpToItsBoundAndRefusesMore)
{
    struct case_t {
        std::size_t length;
        std::uint64_t limit;
        read_status_t status;
    };
    // 16384 bytes are read at a time: inputs at and around one and two reads' worth.
    const case_t cases[] = {
        {0, 0, read_status_t::read},
        {1, 0, read_status_t::too_long},
        {3, 3, read_status_t::read},
        {4, 3, read_status_t::too_long},
        {16384, 16384, read_status_t::read},
        {16385, 16384, read_status_t::too_long},
        {40000, 40000, read_status_t::read},
        {40000, 39999, read_status_t::too_long},
        {40000, 16384, read_status_t::too_long},
        {40000, 1000000, read_status_t::read},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, bound " + std::to_string(c.limit));
        std::string text(c.length, 'a');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        std::istringstream in(text);
        std::string bytes = "held before";
        EXPECT_EQ(read_at_most(in, c.limit, bytes), c.status);
        if (c.status == read_status_t::read)
            EXPECT_TRUE(bytes == text);
        else
            EXPECT_LE(bytes.size(), c.limit);
    }
}

TEST(BoundedRead, StopsSoonAfterTheBoundOnASourceWithoutEnd)
{
    endless_source_t source(std::uint64_t{16} << 20);
    std::istream in(&source);
    std::string bytes;
    EXPECT_EQ(read_at_most(in, 100000, bytes), read_status_t::too_long);
    EXPECT_LE(bytes.size(), 100000U);
    // One read of 16384 bytes past the bound at most, served in the source's blocks of 4096.
    EXPECT_LE(source.given(), 100000U + 16384 + 4096);
}

TEST(BoundedRead, AFailingReadIsUnreadable)
{
    failing_source_t source;
    std::istream in(&source);
    std::string bytes;
    EXPECT_EQ(read_at_most(in, 100, bytes), read_status_t::unreadable);
}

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

// A file is read to its end, whatever size it states: a kernel file states 0 yet holds text,
// which is read, and refused when longer than the bound.
TEST_F(BoundedFileRead, ReadsAFileToItsEndNotToItsStatedSize)
{
    const std::string status = "/proc/self/status";
    ASSERT_EQ(fs::file_size(status), 0u);
    std::string bytes;
    EXPECT_EQ(read_file_at_most(status, 1 << 20, bytes), read_status_t::read);
    EXPECT_EQ(bytes.substr(0, 5), "Name:");
    EXPECT_NE(bytes.find("\nPid:"), std::string::npos);
    EXPECT_EQ(read_file_at_most(status, 10, bytes), read_status_t::too_long);
    EXPECT_LE(bytes.size(), 10u);
}

}  // namespace
