// A map appended to a copy of a program: the storage scan finds it, the metadata block loads, the
// map opens with the main password's key and with the key each password block gives, not with a
// wrong one; a program too large for the scan is refused.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include "core/str.h"
#include "db/catalog/schema.h"
#include "db/engine/database.h"
#include "db/engine/variant.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "gis/system/property_set.h"
#include "gis/system/serial_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Embed : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_embed_" + std::to_string(source()));
        fs::create_directories(root_);
        // A map of one small table.
        layer_data_t layer;
        layer.name = "marks";
        layer.columns = {{"n", kvd::column_int}};
        for (int i = 0; i < 3; ++i) {
            ravel::shp_t shape;
            shape.init(1, 1, 0);
            shape.points()[0] = i;
            shape.points()[1] = -i;
            shape.update_extent();
            shape.update_info();
            layer.shapes.push_back(shape);
            layer.rows.push_back({attribute_value_t{false, i, 0, ""}});
        }
        write_options_t options;
        options.password = main_password;
        write_layers((root_ / "map.kvd").string(), {layer}, {"+proj=longlat +datum=WGS84 +no_defs"}, options);
        // A stand-in program of 1000 bytes (not a multiple of 512).
        std::ofstream program(root_ / "program", std::ios::binary);
        for (int i = 0; i < 1000; ++i)
            program.put(static_cast<char>(i * 7));
    }
    void TearDown() override { fs::remove_all(root_); }

    // True when the embedded map opens with the key and shows its table.
    bool opens(const fs::path& file, const std::vector<std::uint8_t>& key)
    {
        const std::string narrow = file.string();
        const std::u16string path(narrow.begin(), narrow.end());
        try {
            kvd::database_t db;
            db.open(path.c_str(), key.data(), static_cast<std::int32_t>(key.size()), 0, 0, 0);
            return db.schema()->find_table(u"marks") != nullptr;
        } catch (const char*) {
            return false;
        }
    }

    const std::string main_password = "main secret";
    fs::path root_;
};

TEST_F(Embed, StorageRecordsAndPasswordsAreFoundInTheCopy)
{
    embed_options_t options;
    options.texts = {{"MapGUID", "{0123}"}, {"Publisher", "Ortelle"}};
    options.password = main_password;
    options.extra_passwords = {"second", "third"};
    const fs::path out = root_ / "viewer";
    const embed_report_t report =
        embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), out.string(), options);

    // Program 1000 bytes -> metadata at 1024; the payload in its blocks, then two password blocks.
    EXPECT_EQ(report.metadata_offset, 1024u);
    const std::vector<std::uint8_t> file = bytes_of(out);
    const std::vector<std::uint8_t> program = bytes_of(root_ / "program");
    ASSERT_GT(file.size(), report.storage_offset);
    EXPECT_TRUE(std::equal(program.begin(), program.end(), file.begin()));
    EXPECT_TRUE(std::all_of(file.begin() + 1000, file.begin() + 1024, [](std::uint8_t b) { return b == 0; }));
    const std::vector<std::uint8_t> payload = metadata_payload(options);
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // "ZXTI" then N little-endian.
    const std::uint8_t head[8] = {'Z', 'X', 'T', 'I', static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    EXPECT_EQ(std::memcmp(file.data() + 1024, head, 8), 0);
    const std::uint64_t first_password = 1024 + (8 + n + 511) / 512 * 512;
    EXPECT_EQ(report.storage_offset, first_password + 2 * 512);
    const std::vector<std::uint8_t> map = bytes_of(root_ / "map.kvd");
    EXPECT_TRUE(std::equal(map.begin(), map.end(), file.begin() + static_cast<std::ptrdiff_t>(report.storage_offset)));

    // The metadata loads back as a property set.
    const ravel::blob_t blob(file.data() + 1032, n);
    Mirelon::System::MemoryStream stream(blob);
    Mirelon::System::PropertySet set;
    set.Load(stream);
    EXPECT_TRUE(set.Has(ravel::str_t(u"MapGUID")));
    EXPECT_TRUE(set.Has(ravel::str_t(u"PasswordProtection")));

    // The storage scan finds the hash file at its offset.
    const std::string narrow = out.string();
    std::uint64_t base = 0;
    int kind = 0;
    ASSERT_EQ(kvd::locate_storage(ravel::str_t(narrow.c_str()), base, kind), 0);
    EXPECT_EQ(base, report.storage_offset);
    EXPECT_EQ(kind, kvd::storage_kind_hash);

    EXPECT_TRUE(opens(out, password_key(main_password)));
    // Each password block: the key XOR the MD5 of its password.
    const char* extras[2] = {"second", "third"};
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* block = file.data() + first_password + 512 * static_cast<std::uint64_t>(i);
        ASSERT_EQ(std::memcmp(block, "ZXTP", 4), 0);
        EXPECT_TRUE(std::all_of(block + 20, block + 512, [](std::uint8_t b) { return b == 0; }));
        const std::vector<std::uint8_t> digest = password_key(extras[i]);
        std::vector<std::uint8_t> key(16);
        for (int k = 0; k < 16; ++k)
            key[static_cast<std::size_t>(k)] = block[4 + k] ^ digest[static_cast<std::size_t>(k)];
        EXPECT_TRUE(opens(out, key)) << extras[i];
        std::vector<std::uint8_t> wrong(16);
        const std::vector<std::uint8_t> wrong_digest = password_key("wrong");
        for (int k = 0; k < 16; ++k)
            wrong[static_cast<std::size_t>(k)] = block[4 + k] ^ wrong_digest[static_cast<std::size_t>(k)];
        EXPECT_FALSE(opens(out, wrong));
    }
}

TEST_F(Embed, ProgramTooLargeForTheScanIsRefused)
{
    const fs::path big = root_ / "big";
    {
        std::ofstream program(big, std::ios::binary);
        program.seekp(static_cast<std::streamoff>(embed_scan_blocks * embed_block_size - 512));
        program.put('x');
    }
    const fs::path out = root_ / "viewer";
    EXPECT_THROW(embed_map(big.string(), (root_ / "map.kvd").string(), out.string(), {}), map_error);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(temporaries_beside(root_ / "viewer"), std::vector<std::string>{});
}

// The program's size is what reading it gives, not what the file system said of it beforehand: a
// kernel file states a size of 0 yet holds text, and a file that grows meanwhile would be cut to
// its old size or carry the map past where it was measured to fit.
TEST_F(Embed, ProgramIsCopiedAsReadNotAsItsStatedSize)
{
    const std::string program = "/proc/self/status";
    ASSERT_EQ(fs::file_size(program), 0u);
    const fs::path out = root_ / "viewer";
    const embed_report_t report = embed_map(program, (root_ / "map.kvd").string(), out.string(), {});
    const std::vector<std::uint8_t> file = bytes_of(out);
    ASSERT_GT(report.metadata_offset, 0u);
    ASSERT_LT(report.metadata_offset, file.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + 5), "Name:");
    EXPECT_EQ(std::memcmp(file.data() + report.metadata_offset, "ZXTI", 4), 0);
    std::uint64_t base = 0;
    int kind = 0;
    ASSERT_EQ(kvd::locate_storage(ravel::str_t(out.string().c_str()), base, kind), 0);
    EXPECT_EQ(base, report.storage_offset);
}

// check_embedding sizes the program and scans it for a map it carries through one descriptor:
// opened by its name a second time, the file scanned need not be the file sized, and the storage
// layer's opening creates a missing file. Here the second opening would go by the name as the
// storage layer reads it, which drops a leading byte-order mark and so names no file, as a
// program removed between the two would: no empty file may appear in its place.
TEST_F(Embed, CheckOpensTheProgramOnceAndCreatesNothing)
{
    const fs::path folder = root_ / "cwd";
    fs::create_directories(folder);
    const std::string marked = "\xEF\xBB\xBFviewer";
    {
        std::ofstream program(folder / marked, std::ios::binary);
        program << "a program";
    }
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    std::string raised = "(nothing raised)";
    std::string missing = "(nothing raised)";
    try {
        check_embedding(marked, {});
    } catch (const map_error& e) {
        raised = e.what();
    }
    try {
        check_embedding("gone", {});
    } catch (const map_error& e) {
        missing = e.what();
    }
    fs::current_path(before);
    EXPECT_EQ(raised, "(nothing raised)");
    EXPECT_EQ(missing, "gone: cannot be read");
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{marked}) << "no file made beside the program";
}

}  // namespace
