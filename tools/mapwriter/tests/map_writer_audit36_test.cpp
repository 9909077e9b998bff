// The map writer's input damaged where earlier checks did not look: an index entry that points at
// another record of the .shp, DBF descriptors and widths that do not tile the records, and field
// names the table cannot take twice. Each is refused with a message naming what is at fault, and
// nothing is left behind.
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterAudit36 : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_audit36_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The error write_map raises for the layer ("(nothing raised)" when it writes the map).
    std::string refusal(const std::string& shp, const write_options_t& options = {})
    {
        try {
            write_map(out(), {{shp, wgs84}}, options);
        } catch (const map_error& e) {
            return e.what();
        }
        return "(nothing raised)";
    }

    std::string out() const { return (root_ / "out.kvd").string(); }

    bool nothing_left() const
    {
        return !fs::exists(root_ / "out.kvd") && !fs::exists(root_ / "out.kvd.writing") &&
               !fs::exists(root_ / "out.kvd.writing.packed");
    }

    fs::path root_;
};

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// all-types/point.shx holds, from byte 100, one (offset, length) pair of big-endian 16-bit word
// counts per record: (50, 10), (64, 10), (78, 10): records at bytes 100, 128 and 156 of the .shp,
// each an 8-byte header (its number, 1 to 3, and length) and 20 bytes of content. An entry that
// points at another record, or into one, would give its row another row's shape, or none (the
// bytes at 104 are record 1's length, 10, and its content from 112 reads as a null shape).
TEST_F(MapWriterAudit36, IndexEntryThatPointsAtAnotherRecordIsRefused)
{
    struct case_t {
        const char* name;
        std::uint32_t offsets[3];  // in 16-bit words
        const char* error;
    };
    const case_t cases[] = {
        {"twice record 1", {50, 50, 78}, "record 2: the index points at a place the .shp numbers 1"},
        {"records 1 and 2 swapped", {64, 50, 78}, "record 1: the index points at a place the .shp numbers 2"},
        {"inside record 1", {50, 52, 78}, "record 2: the index points at a place the .shp numbers 10"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "index" + std::to_string(k++);
        const std::string shp =
            point_layer(root_, stem, dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
        std::string shx = bytes_of(root_ / (stem + ".shx"));
        for (std::size_t i = 0; i < 3; ++i)
            put_be32(shx, 100 + 8 * i, c.offsets[i]);
        put_bytes(root_ / (stem + ".shx"), shx);
        const std::string error = refusal(shp);
        EXPECT_NE(error.find(shp + ": " + c.error), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
    // The index as written opens.
    const std::string shp = point_layer(root_, "whole", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(refusal(shp), "(nothing raised)");
}

// Two text fields, NAME and CODE (4 bytes each), in records of 9 bytes: the header is 97 bytes
// (32, two descriptors of 32, the end mark 0D at 96). shapelib takes as many descriptors as the
// header length holds and lays the fields side by side from each record's second byte, so each
// damage below read every later value from other bytes ("ODE" from the second descriptor, CODE
// as "  cd", every value one byte late) where now the DBF is refused.
TEST_F(MapWriterAudit36, DbfFieldsThatDoNotTileTheirRecordsAreRefused)
{
    const std::string dbf =
        dbf_bytes({{"NAME", 'C', 4, 0}, {"CODE", 'C', 4, 0}}, {{"ab", "cd"}, {"ef", "gh"}, {"ij", "kl"}});
    struct case_t {
        const char* name;
        std::size_t at;
        char value;
        const char* error;
    };
    const case_t cases[] = {
        {"header length 65: one descriptor", 8, 65, "its header length does not end its field descriptors"},
        {"header length 96: no end mark", 8, 96, "its header length does not end its field descriptors"},
        {"NAME 2 bytes wide", 32 + 16, 2, "its records are 9 bytes long but its fields take 7"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = dbf;
        damaged[c.at] = c.value;
        const std::string stem = "tile" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, damaged);
        const std::string error = refusal(shp);
        EXPECT_NE(error.find((root_ / (stem + ".dbf")).string() + ": " + c.error), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
    const layer_data_t whole = read_layer(point_layer(root_, "whole", dbf));
    ASSERT_EQ(whole.rows.size(), 3u);
    EXPECT_EQ(whole.rows[0][0].text, "ab");
    EXPECT_EQ(whole.rows[0][1].text, "cd");
    EXPECT_EQ(whole.rows[2][1].text, "kl");
}

// The table's columns are "SHAPE" and the fields: a field of either name was refused by the
// engine with a message naming only the output. The DBF and its fields are named.
TEST_F(MapWriterAudit36, FieldNamedLikeAnotherColumnIsRefusedNamingTheDbf)
{
    struct case_t {
        std::vector<dbf_field_t> fields;
        const char* error;
    };
    const case_t cases[] = {
        {{{"NAME", 'C', 2, 0}, {"SHAPE", 'C', 2, 0}}, "field 2 is named \"SHAPE\" like the shape column"},
        {{{"NAME", 'C', 2, 0}, {"POP", 'N', 3, 0}, {"NAME", 'C', 2, 0}}, "field 3 is named \"NAME\" like field 1"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        const std::vector<std::string> values(c.fields.size(), "1");
        const std::string stem = "names" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, dbf_bytes(c.fields, {values, values, values}));
        const std::string error = refusal(shp);
        EXPECT_EQ(error, (root_ / (stem + ".dbf")).string() + ": " + c.error);
        EXPECT_TRUE(nothing_left());
    }
    // Names differing in case are other names.
    const std::string shp =
        point_layer(root_, "cases", dbf_bytes({{"Shape", 'C', 2, 0}, {"name", 'C', 2, 0}, {"NAME", 'C', 2, 0}},
                                              {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}}));
    EXPECT_EQ(refusal(shp), "(nothing raised)");
}

}  // namespace
