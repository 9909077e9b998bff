// The map writer's layer headers: a DBF field without a name made a column named "", and a .shp
// whose file code or version is not a shapefile's was read as records from its bytes at 100 on.
// Both are refused naming the file. The .shp header's box takes no part in the map: the layer's
// extent and grid come from the records themselves.
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix37 : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_fix37_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The error write_map raises for the layer ("(nothing raised)" when it writes the map).
    std::string refusal(const std::string& shp, const fs::path& output)
    {
        write_options_t options;
        options.random_value = 7;
        try {
            write_map(output.string(), {{shp, wgs84}}, options);
        } catch (const map_error& e) {
            return e.what();
        }
        return "(nothing raised)";
    }
    std::string refusal(const std::string& shp) { return refusal(shp, root_ / "out.kvd"); }

    bool nothing_left() const
    {
        return !fs::exists(root_ / "out.kvd") && temporaries_beside(root_ / "out.kvd").empty();
    }

    fs::path root_;
};

TEST_F(MapWriterFix37, DbfFieldWithoutANameIsRefusedNamingTheDbf)
{
    struct case_t {
        const char* name;
        const char* what;
    };
    const case_t cases[] = {{"", "no byte"}, {"   ", "blanks only"}};
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "unnamed" + std::to_string(k++);
        const std::string dbf = dbf_bytes({{"NAME", 'C', 2, 0}, {c.name, 'N', 3, 0}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
        const std::string shp = point_layer(root_, stem, dbf);
        EXPECT_EQ(refusal(shp), (root_ / (stem + ".dbf")).string() + ": field 2 has no name");
        EXPECT_TRUE(nothing_left());
    }
}

// all-types/point.shp starts with the file code 9994 (big-endian, bytes 0-3) and holds the
// version 1000 (little-endian, bytes 28-31).
TEST_F(MapWriterFix37, ShpHeaderOfAnotherFileCodeOrVersionIsRefused)
{
    struct case_t {
        std::size_t at;
        std::uint8_t bytes[4];
        const char* error;
    };
    const case_t cases[] = {
        {0, {0x00, 0x00, 0x27, 0x0B}, "file code 9995, not a shapefile's 9994"},
        {0, {0x0A, 0x27, 0x00, 0x00}, "file code 170328064, not a shapefile's 9994"},
        {0, {0x00, 0x00, 0x00, 0x00}, "file code 0, not a shapefile's 9994"},
        {28, {0xE9, 0x03, 0x00, 0x00}, "shapefile version 1001, not 1000"},
        {28, {0x00, 0x00, 0x03, 0xE8}, "shapefile version -402456576, not 1000"},
    };
    const std::string dbf = dbf_bytes({{"NAME", 'C', 2, 0}}, {{"a"}, {"b"}, {"c"}});
    const std::string good = point_layer(root_, "good", dbf);
    ASSERT_EQ(bytes_of(good).substr(0, 4), std::string("\x00\x00\x27\x0A", 4));
    ASSERT_EQ(bytes_of(good).substr(28, 4), std::string("\xE8\x03\x00\x00", 4));
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string stem = "header" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, dbf);
        std::string bytes = bytes_of(shp);
        std::memcpy(bytes.data() + c.at, c.bytes, 4);
        put_bytes(shp, bytes);
        EXPECT_EQ(refusal(shp), shp + ": " + c.error);
        EXPECT_TRUE(nothing_left());
    }
    EXPECT_EQ(refusal(good), "(nothing raised)");
}

// The header's box (four little-endian doubles at 36: x and y minimum, x and y maximum) set far
// from the records, or inverted, writes the very map the true box does.
TEST_F(MapWriterFix37, ShpHeaderBoxIsNotTheLayersExtent)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 2, 0}}, {{"a"}, {"b"}, {"c"}});
    const auto map_of = [&](const std::string& folder, const double box[4]) {
        fs::create_directories(root_ / folder);
        const std::string shp = point_layer(root_ / folder, "towns", dbf);
        if (box != nullptr) {
            std::string bytes = bytes_of(shp);
            std::memcpy(bytes.data() + 36, box, 4 * sizeof(double));
            put_bytes(shp, bytes);
        }
        const fs::path output = root_ / folder / "out.kvd";
        EXPECT_EQ(refusal(shp, output), "(nothing raised)");
        return bytes_of(output);
    };
    const std::string truth = map_of("true", nullptr);
    ASSERT_FALSE(truth.empty());
    const double far[4] = {1000, 1000, 1001, 1001};
    const double inverted[4] = {10, 10, 0, 5};
    const double tiny[4] = {5, 5, 5, 5};
    EXPECT_EQ(map_of("far", far), truth);
    EXPECT_EQ(map_of("inverted", inverted), truth);
    EXPECT_EQ(map_of("tiny", tiny), truth);
}

}  // namespace
