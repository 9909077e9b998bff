// The map writer's refusals at their edges: a DBF that ends without its end mark is read whole,
// one byte shorter is refused; names, coordinate systems and metadata text that are not UTF-8
// are refused, not stored empty; an embedded copy takes its program's permissions, and one whose
// output is one of its inputs, or whose program already carries a map, says which input and where
// that map starts.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"
#include "tiny_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

// A dBase III file of one numeric field "N" (width 3, no decimals) and three records, worked out
// by hand: version 03, date 124-01-01, 3 records (LE32 at 4), header length 65 = 32 + 32 + 1
// (LE16 at 8), record length 4 = the deletion flag and 3 bytes (LE16 at 10), 20 zero bytes; the
// field's descriptor (name in 11 bytes, type 'N' at 11, width 3 at 16, decimals 0 at 17); the
// terminator 0D; each record as a blank flag and its right-aligned digits. No end mark (1A).
std::string three_number_dbf()
{
    std::string out("\x03\x7C\x01\x01"
                    "\x03\x00\x00\x00"
                    "\x41\x00"
                    "\x04\x00",
                    12);
    out.append(20, '\0');
    std::string field("N", 1);
    field.append(10, '\0');
    field += 'N';
    field.append(4, '\0');
    field += '\x03';
    field.append(15, '\0');
    out += field;
    out += '\x0D';
    out += "   7  42  -5";
    return out;
}

class MapWriterMut : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_mut_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// The end mark after the last record is optional: a DBF that stops right after its records holds
// all of them, as does one with the mark; one byte less cuts the last record and is refused.
TEST_F(MapWriterMut, DbfMayEndRightAfterItsLastRecord)
{
    const std::string dbf = three_number_dbf();
    ASSERT_EQ(dbf.size(), 65u + 3 * 4);
    struct case_t {
        const char* stem;
        std::string bytes;
        bool taken;
    };
    const case_t cases[] = {
        {"marked", dbf + '\x1A', true},
        {"unmarked", dbf, true},
        {"cut", dbf.substr(0, dbf.size() - 1), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.stem);
        const std::string shp = point_layer(root_, c.stem, c.bytes);
        if (!c.taken) {
            try {
                read_layer(shp);
                ADD_FAILURE() << "read";
            } catch (const map_error& e) {
                EXPECT_NE(std::string(e.what()).find((root_ / c.stem).string() + ".dbf: shorter than the 3 records"),
                          std::string::npos)
                    << e.what();
            }
            continue;
        }
        const layer_data_t layer = read_layer(shp);
        ASSERT_EQ(layer.rows.size(), 3u);
        const std::int64_t expected[] = {7, 42, -5};
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_FALSE(layer.rows[i].at(0).null) << "record " << i + 1;
            EXPECT_EQ(layer.rows[i][0].integer, expected[i]) << "record " << i + 1;
        }
    }
}

// A layer name, column name or coordinate system that is not UTF-8 is refused naming the text,
// with no map left: converted regardless, it would be stored as an empty text.
TEST_F(MapWriterMut, MapTextsThatAreNotUtf8AreRefused)
{
    struct case_t {
        const char* name;
        std::string layer_name;
        std::string column_name;
        std::string proj4;
    };
    const case_t cases[] = {
        {"layer name", "caf\xE9", "name", wgs84},
        {"column name", "towns", "n\xC3", wgs84},
        {"coordinate system", "towns", "name", wgs84 + " +title=\xFF"},
    };
    const fs::path out = root_ / "out.kvd";
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        layer_data_t layer = tiny_layer();
        layer.name = c.layer_name;
        layer.columns[0].name = c.column_name;
        try {
            write_layers(out.string(), {layer}, {c.proj4}, {});
            ADD_FAILURE() << "written";
        } catch (const map_error& e) {
            EXPECT_NE(std::string(e.what()).find("text is not valid UTF-8: "), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(temporaries_beside(out.string()), std::vector<std::string>{});
    }
}

// Metadata text, name or value, that is not UTF-8 is refused before anything is written: stored,
// it would come back as an empty text.
TEST_F(MapWriterMut, MetadataTextThatIsNotUtf8IsRefused)
{
    write_map((root_ / "map.kvd").string(), {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    const std::vector<std::pair<std::string, std::string>> texts[] = {
        {{"MapGUID", "caf\xE9"}},      // Latin-1
        {{"Pub\xC0\x80", "Nobody"}},  // an overlong zero in the name
    };
    for (const auto& entries : texts) {
        SCOPED_TRACE(entries[0].first + "=" + entries[0].second);
        embed_options_t options;
        options.texts = entries;
        try {
            embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), (root_ / "viewer").string(), options);
            ADD_FAILURE() << "embedded";
        } catch (const map_error& e) {
            EXPECT_NE(std::string(e.what()).find("metadata text is not valid UTF-8"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(root_ / "viewer"));
        EXPECT_EQ(temporaries_beside(root_ / "viewer"), std::vector<std::string>{});
    }
}

// An output that is one of the copy's inputs is refused naming which one it is.
TEST_F(MapWriterMut, EmbeddedCopyOverAnInputSaysWhichInput)
{
    write_map((root_ / "map.kvd").string(), {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    struct case_t {
        fs::path output;
        const char* says;
    };
    const case_t cases[] = {
        {root_ / "." / "program", ": is the program itself"},
        {root_ / "map.kvd", ": is the map itself"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.output.string());
        try {
            embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), c.output.string(), {});
            ADD_FAILURE() << "embedded";
        } catch (const map_error& e) {
            EXPECT_EQ(std::string(e.what()), c.output.string() + c.says);
        }
    }
}

// The copy takes the program's permissions, whatever they are: a program that may be run gives a
// copy that may be run, a private one a private copy.
TEST_F(MapWriterMut, EmbeddedCopyTakesTheProgramsPermissions)
{
    write_map((root_ / "map.kvd").string(), {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    const fs::perms modes[] = {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                               fs::perms::owner_read | fs::perms::owner_write};
    for (const fs::perms mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(root_ / "program", mode);
        fs::remove(root_ / "viewer");
        embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), (root_ / "viewer").string(), {});
        EXPECT_EQ(fs::status(root_ / "viewer").permissions(), mode);
    }
}

// A program that already carries a map is refused naming it and the byte its map starts at: an
// earlier copy, whose map follows the program and its metadata, or a map given as the program,
// whose storage starts at its first byte.
TEST_F(MapWriterMut, ProgramCarryingAMapIsRefusedNamingWhereThatMapStarts)
{
    const std::string map = (root_ / "map.kvd").string();
    write_map(map, {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    const std::string copy = (root_ / "viewer").string();
    const embed_report_t report = embed_map((root_ / "program").string(), map, copy, {});
    ASSERT_EQ(report.storage_offset, 1536u);  // the program in two blocks, the metadata in one
    struct case_t {
        std::string program;
        const char* says;
    };
    const case_t cases[] = {
        {copy, ": already carries a map at byte 1536"},
        {map, ": already carries a map at byte 0"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            embed_map(c.program, map, (root_ / "viewer2").string(), {});
            ADD_FAILURE() << "embedded";
        } catch (const map_error& e) {
            EXPECT_EQ(std::string(e.what()), c.program + c.says);
        }
        EXPECT_FALSE(fs::exists(root_ / "viewer2"));
    }
}

}  // namespace
