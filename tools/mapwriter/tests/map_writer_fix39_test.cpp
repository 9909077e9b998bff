// DBF fields as their bytes hold them: a character field keeps its leading blanks (only the pad
// after the text goes), and a blank logical or date field is null like a blank character or
// number field. An index shapelib refuses, and a .cpg that cannot be read, are refused naming
// their file. The tool's embedded copy over a file the map is made from, or over the map
// itself, is refused before anything is written.
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix39 : public refusal_test_t {};

struct field_case_t {
    std::string bytes;  // the field's bytes before the blank pad
    bool null;
    const char* text;   // the value read ("" for a null)
};

// Each case is one record of a one-field layer of three records (the other two hold "x").
void expect_field_values(const fs::path& folder, dbf_field_t field, const std::vector<field_case_t>& cases,
                         const char* fill)
{
    int k = 0;
    for (const field_case_t& c : cases) {
        SCOPED_TRACE("\"" + c.bytes + "\"");
        const std::string stem = std::string("field") + field.type + std::to_string(k++);
        const std::string dbf = dbf_bytes({field}, {{fill}, {c.bytes}, {fill}});
        const layer_data_t layer = read_layer(point_layer(folder, stem, dbf));
        ASSERT_EQ(layer.rows.size(), 3u);
        const attribute_value_t& value = layer.rows[1][0];
        EXPECT_EQ(value.null, c.null);
        EXPECT_EQ(value.text, c.text);
        EXPECT_FALSE(layer.rows[0][0].null);
    }
}

TEST_F(MapWriterFix39, CharacterFieldKeepsItsLeadingBlanks)
{
    expect_field_values(root_, {"CODE", 'C', 6, 0},
                        {
                            {"  A1", false, "  A1"},
                            {"     B", false, "     B"},
                            {" a b", false, " a b"},
                            {"A1", false, "A1"},
                            {"      ", true, ""},
                            // Padded with NULs, as some writers pad: the text ends at the first.
                            {std::string("A1\0\0\0\0", 6), false, "A1"},
                            {std::string(" A\0 B", 5), false, " A"},
                            {std::string(6, '\0'), true, ""},
                            {std::string("  \0\0\0\0", 6), true, ""},
                        },
                        "x");
    // In another code page too: the blanks are the code page's own.
    const std::string dbf = dbf_bytes({{"NAME", 'C', 5, 0}}, {{" \xE9"}, {"  \xE9 "}, {"\xE9"}});
    const layer_data_t layer = read_layer(point_layer(root_, "latin", dbf));
    EXPECT_EQ(layer.rows[0][0].text, " \xC3\xA9");
    EXPECT_EQ(layer.rows[1][0].text, "  \xC3\xA9");
    EXPECT_EQ(layer.rows[2][0].text, "\xC3\xA9");
}

// A logical field holds "T", "F", "Y", "N" or "?" (unknown), a date field "YYYYMMDD"; blanks in
// either are no value. Filled fields keep the text they had.
TEST_F(MapWriterFix39, BlankLogicalAndDateFieldsAreNull)
{
    expect_field_values(root_, {"OK", 'L', 1, 0},
                        {{" ", true, ""}, {"?", true, ""}, {"T", false, "T"}, {"f", false, "f"}}, "T");
    expect_field_values(root_, {"DAY", 'D', 8, 0},
                        {
                            {"        ", true, ""},
                            {"00000000", true, ""},
                            {"20240131", false, "20240131"},
                            {" 202401", false, "202401"},
                        },
                        "19991231");
}

// shapelib opens a layer only with its index, and reads from it every record's place: an index
// that is missing, empty, cut short or not an index made "cannot be opened as a shapefile"
// named for the .shp, whose header was sound. The .shx at fault is named.
TEST_F(MapWriterFix39, LayerWhoseIndexShapelibRefusesNamesTheIndex)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 2, 0}}, {{"a"}, {"b"}, {"c"}});
    struct case_t {
        const char* what;
        const char* index;  // the index's name ("" for none)
        std::size_t keep;   // bytes of all-types/point.shx kept
        bool damage_code;
    };
    const case_t cases[] = {
        {"no index", "", 0, false},
        {"an empty index", ".shx", 0, false},
        {"half a header", ".shx", 50, false},
        {"a header and no records", ".shx", 100, false},
        {"one record of three", ".shx", 108, false},
        {"another file code", ".shx", 10000, true},
        {"in capitals, cut short", ".SHX", 108, false},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "index" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, dbf);
        std::string index = bytes_of(root_ / (stem + ".shx"));
        fs::remove(root_ / (stem + ".shx"));
        index.resize(std::min(index.size(), c.keep));
        if (c.damage_code)
            put_be32(index, 0, 9995);
        if (*c.index != '\0')
            put_bytes(root_ / (stem + c.index), index);
        const std::string named = (root_ / (stem + (*c.index != '\0' ? c.index : ".shx"))).string();
        EXPECT_EQ(refusal(shp), named + ": missing or not a valid shapefile index");
        EXPECT_TRUE(nothing_left());
    }
}

// A .cpg that is there but cannot be read had the layer's text read as CP1252 without a word
// (as if there were none); refused like a .prj that cannot be read. An empty one still means
// the default.
TEST_F(MapWriterFix39, CodePageFileThatCannotBeReadIsRefused)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}}, {{"\xC3\xA9"}, {"b"}, {"c"}});
    const std::string shp = point_layer(root_, "towns", dbf);
    fs::create_directory(root_ / "towns.cpg");
    EXPECT_EQ(refusal(shp), (root_ / "towns.cpg").string() + ": cannot be read");
    EXPECT_TRUE(nothing_left());
    fs::remove(root_ / "towns.cpg");
    put_bytes(root_ / "towns.cpg", "");
    EXPECT_EQ(read_layer(shp).rows[0][0].text, "\xC3\x83\xC2\xA9");
    put_bytes(root_ / "towns.cpg", "UTF-8");
    EXPECT_EQ(read_layer(shp).rows[0][0].text, "\xC3\xA9");
}

// A layer's file that is there but no regular file (a directory, whose end offset can be huge, or
// a pipe, which would block the writer) is refused naming the file, and the writer goes on.
TEST_F(MapWriterFix39, LayerFileThatIsNoRegularFileIsRefused)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}});
    struct case_t {
        const char* extension;
        bool pipe;
        const char* refusal;
    };
    const case_t cases[] = {
        {".cpg", false, ": cannot be read"},
        {".cpg", true, ": cannot be read"},
        {".dbf", false, ": missing or not a valid DBF file"},
        {".dbf", true, ": missing or not a valid DBF file"},
        {".shx", true, ": missing or not a valid shapefile index"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + (c.pipe ? " pipe" : " directory"));
        const std::string stem = "layer" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, dbf);
        const fs::path file = root_ / (stem + c.extension);
        fs::remove(file);
        if (c.pipe)
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_directory(file);
        EXPECT_EQ(refusal(shp), file.string() + c.refusal);
        EXPECT_TRUE(nothing_left());
    }
}

#ifdef ORTELLE_MAPWRITER

// --embedded naming a file the map is made from (each of the layer's files, the project XML, a
// password file, the program) or the map output itself replaced it, or the map under the copy
// made from it. Each is refused before anything is written, the file kept; a name spelled
// another way (through "." or a link) is the same file.
TEST_F(MapWriterFix39, ToolRefusesAnEmbeddedCopyOverAFileTheMapIsMadeFrom)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    fs::copy_file(shapes_dir + "naturalearth/naturalearth_cities.prj", root_ / "marks.prj");
    put_bytes(root_ / "marks.cpg", "UTF-8");
    const std::string program = (root_ / "program").string(), xml = (root_ / "project.xml").string(),
                      password = (root_ / "password").string();
    put_bytes(program, std::string(700, 'p'));
    put_bytes(xml, "<Quorix/>");
    put_bytes(password, "secret\n");
    fs::create_symlink(root_ / "marks.dbf", root_ / "link.dbf");
    const std::string layer = (root_ / "marks").string();
    struct case_t {
        std::string embedded;
        std::string over;  // the file it names, as the message names it
    };
    const std::vector<case_t> cases = {
        {layer + ".shp", layer + ".shp"},
        {layer + ".shx", layer + ".shx"},
        {layer + ".dbf", layer + ".dbf"},
        {layer + ".prj", layer + ".prj"},
        {layer + ".cpg", layer + ".cpg"},
        {xml, xml},
        {password, password},
        {program, program},
        {out(), out()},
        {(root_ / "." / "marks.shx").string(), layer + ".shx"},
        {(root_ / "link.dbf").string(), layer + ".dbf"},
        {(root_ / "." / "out.kvd").string(), out()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.embedded);
        const bool exists = fs::exists(c.over);
        const std::string before = exists ? bytes_of(c.over) : std::string();
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() +
                                    "' --project '" + xml + "' --password-file '" + password + "' --embed '" + program +
                                    "' --embedded '" + c.embedded + "' '" + shp + "' > '" + (root_ / "stdout").string() +
                                    "' 2> '" + (root_ / "stderr").string() + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        const std::string error = bytes_of(root_ / "stderr");
        EXPECT_NE(error.find(c.embedded + ": names the input " + c.over + ", which the output would replace"),
                  std::string::npos)
            << error;
        EXPECT_EQ(fs::exists(c.over), exists);
        EXPECT_TRUE((exists ? bytes_of(c.over) : std::string()) == before) << c.over << " changed";
        EXPECT_TRUE(nothing_left());
        EXPECT_EQ(temporaries_beside(c.embedded), std::vector<std::string>{});
    }
    // The map output there already is the same file under either name too.
    put_bytes(out(), "an older map");
    for (const std::string& embedded : {out(), (root_ / "." / "out.kvd").string()}) {
        SCOPED_TRACE(embedded);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' --embed '" +
                                    program + "' --embedded '" + embedded + "' '" + shp + "' 2> '" +
                                    (root_ / "stderr").string() + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        EXPECT_NE(bytes_of(root_ / "stderr").find(embedded + ": names the input " + out()), std::string::npos)
            << bytes_of(root_ / "stderr");
        EXPECT_TRUE(bytes_of(out()) == "an older map") << "the map replaced";
    }
    fs::remove(out());
    // Elsewhere the copy is written, beside the map.
    const std::string copy = (root_ / "copy").string();
    const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' --embed '" +
                                program + "' --embedded '" + copy + "' '" + shp + "' > '" + (root_ / "stdout").string() +
                                "' 2> '" + (root_ / "stderr").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << bytes_of(root_ / "stderr");
    EXPECT_TRUE(fs::exists(out()));
    EXPECT_EQ(bytes_of(copy).substr(0, 700), std::string(700, 'p'));
}

// A program the copy cannot be made from (not there, or too large for the storage scan) was
// found only once the map was written: the tool failed and left the map. It is refused first.
TEST_F(MapWriterFix39, ToolRefusesAProgramItCannotEmbedBeforeWritingTheMap)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const fs::path large = root_ / "large";
    put_bytes(large, "p");
    fs::resize_file(large, 120000 * 512);  // sparse: the scan's blocks and no room after them
    struct case_t {
        fs::path program;
        std::string error;
    };
    const case_t cases[] = {
        {root_ / "missing", (root_ / "missing").string() + ": cannot be read"},
        {large, large.string() + ": too large: the map would start past the 120000 blocks the storage scan reads"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' --proj4 '" +
                                    wgs84 + "' --embed '" + c.program.string() + "' --embedded '" +
                                    (root_ / "copy").string() + "' '" + shp + "' > '" + (root_ / "stdout").string() +
                                    "' 2> '" + (root_ / "stderr").string() + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        EXPECT_EQ(bytes_of(root_ / "stderr"), "mapwriter: " + c.error + "\n");
        EXPECT_TRUE(nothing_left());
        EXPECT_FALSE(fs::exists(root_ / "copy"));
    }
}

#endif

}  // namespace
