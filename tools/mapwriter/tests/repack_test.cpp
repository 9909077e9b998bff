// Repacking a written map's hash file: the packed copy replaces the written file only once it is
// known to be on the disk.
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include "db/storage/hash_file.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> key_of(std::uint32_t page)
{
    return {static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8),
            static_cast<std::uint8_t>(page >> 16), static_cast<std::uint8_t>(page >> 24)};
}

std::string file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ends an injected flush error also when a test fails early.
struct sync_error_scope_t {
    sync_error_scope_t(int error_number, int passes) { platform::set_sync_error_for_tests(error_number, passes); }
    ~sync_error_scope_t() { platform::set_sync_error_for_tests(0); }
};

class Repack : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_repack_" + std::to_string(source()));
        fs::create_directories(root_);
        path_ = (root_ / "map.kvd").string();
        // Three pages of a closed hash-file storage, the middle one larger than half a block.
        kvd::hash_file_ptr file(kvd::hash_file_open(path_, 0, 16384,
                                                    kvd::hash_file_new | kvd::hash_file_no_lock, 0600, nullptr));
        ASSERT_TRUE(file);
        for (std::uint32_t page = 0; page < 3; ++page) {
            const std::vector<std::uint8_t> key = key_of(page);
            const std::vector<std::uint8_t> data(page == 1 ? 9000 : 100, static_cast<std::uint8_t>(page + 1));
            ASSERT_EQ(kvd::hash_file_store(file.get(), key.data(), key.size(), data.data(), data.size(), false), 0);
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::string path_;
};

TEST_F(Repack, KeepsEveryRecordUnderItsKey)
{
    mapwriter::repack_records(path_, 3);
    kvd::hash_file_ptr file(kvd::hash_file_open(path_, 0, 16384, kvd::hash_file_reader | kvd::hash_file_no_lock, 0600, nullptr));
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> data;
    for (std::uint32_t page = 0; page < 3; ++page) {
        const std::vector<std::uint8_t> key = key_of(page);
        ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key.data(), key.size(), data)) << page;
        EXPECT_EQ(data, std::vector<std::uint8_t>(page == 1 ? 9000 : 100, static_cast<std::uint8_t>(page + 1)));
    }
    EXPECT_EQ(mapwriter::temporaries_beside(path_), std::vector<std::string>{});
}

// The packed file is made (its first blocks flushed) and filled, but its last flush fails: what
// was written may not be on the disk, so it must not take the written file's place as a success.
TEST_F(Repack, PackedFileWhoseLastFlushFailsDoesNotReplaceTheMap)
{
    const std::string before = file_bytes(path_);
    {
        const sync_error_scope_t lost_flush(EIO, 1);  // the new file's first flush passes
        std::string raised = "(nothing raised)";
        try {
            mapwriter::repack_records(path_, 3);
        } catch (const mapwriter::map_error& error) {
            raised = error.what();
        }
        EXPECT_EQ(raised, path_ + ": its repacked copy cannot be written");
    }
    EXPECT_TRUE(file_bytes(path_) == before);  // unchanged
}

}  // namespace
