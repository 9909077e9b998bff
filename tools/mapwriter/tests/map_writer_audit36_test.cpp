// The map writer's input damaged where earlier checks did not look: an index entry that points at
// another record of the .shp, DBF descriptors and widths that do not tile the records, a shape of
// several points with a coordinate that is not a finite number, a project XML nested past any
// project's depth, field names the table cannot take twice, a password of no characters, a
// random value the storage cannot hold, and extra passwords the tool has no copy to put in. Each
// is refused with a message naming what is at fault, and nothing is left behind. Layer files
// with their extensions in capitals are read.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/project_xml.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterAudit36 : public refusal_test_t {};

// all-types/point.shx holds, from byte 100, one (offset, length) pair of big-endian 16-bit word
// counts per record: (50, 10), (64, 10), (78, 10): records at bytes 100, 128 and 156 of the .shp,
// each an 8-byte header (its number, 1 to 3, and length) and 20 bytes of content. An entry that
// points at another record, or into one, would give its row another row's shape, or none (the
// bytes at 106 read 000A0100, 655616, as a number, and the content from 114 reads as a null
// shape).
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
        {"inside record 1", {50, 53, 78}, "record 2: the index points at a place the .shp numbers 655616"},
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
        std::vector<std::pair<std::size_t, char>> damage;  // (byte, new value)
        const char* error;
    };
    const case_t cases[] = {
        {"header length 65: one descriptor", {{8, 65}}, "its header length does not end its field descriptors"},
        {"header length 65, records of 5", {{8, 65}, {10, 5}}, "its header length does not end its field descriptors"},
        {"header length 96: no end mark", {{8, 96}}, "its header length does not end its field descriptors"},
        {"NAME 2 bytes wide", {{32 + 16, 2}}, "its records are 9 bytes long but its fields take 7"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = dbf;
        for (const auto& [at, value] : c.damage)
            damaged[at] = value;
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

// One shape of the given type with points (0, 0), (5, 5), (10, 10) and Z values 1, 2, 3 (for a
// type with Z), one part for a line.
ravel::shp_t three_points(std::int32_t type)
{
    ravel::shp_t shape;
    const bool line = type == 3 || type == 13;
    EXPECT_TRUE(shape.init(type, 3, line ? 1 : 0));
    const double xy[6] = {0, 0, 5, 5, 10, 10};
    shape.set_points(xy, 3);
    if (line)
        shape.parts()[0] = 0;
    const double z[3] = {1, 2, 3};
    if (shape.z_values() != nullptr)
        shape.set_z(z, 3);
    shape.update_extent();
    shape.update_info();
    return shape;
}

// A point's own extent shows a coordinate that is not a finite number, but the extent of a shape
// of several points passed over a NaN: the line was stored with it and keyed as if the point were
// not there. Any x or y that is NaN or infinite is refused, naming the record and point; Z values
// are kept as given, NaN too.
TEST_F(MapWriterAudit36, NonFiniteCoordinateInAShapeOfSeveralPointsIsRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct case_t {
        const char* name;
        std::int32_t type;
        int point;  // from 0
        int axis;
        double value;
    };
    const case_t cases[] = {
        {"line, x of point 2 NaN", 3, 1, 0, nan},
        {"line, y of point 3 NaN", 3, 2, 1, nan},
        {"multipoint, x of point 2 NaN", 8, 1, 0, nan},
        {"line with Z, y of point 2 -inf", 13, 1, 1, -inf},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        layer_data_t layer;
        layer.name = "lines";
        layer.shapes.push_back(three_points(c.type));
        layer.shapes.push_back(three_points(c.type));
        layer.shapes[1].get_buffer();
        layer.shapes[1].point_at(c.point)[c.axis] = c.value;
        layer.shapes[1].update_info();
        layer.rows.resize(2);
        try {
            write_layers(out(), {layer}, {wgs84}, {});
            ADD_FAILURE() << "written";
        } catch (const map_error& e) {
            EXPECT_NE(std::string(e.what()).find("lines: record 2 cannot be keyed: point " + std::to_string(c.point + 1) +
                                                 " has a coordinate that is not a finite number"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(nothing_left());
    }
    layer_data_t z;
    z.name = "lines";
    z.shapes.push_back(three_points(13));
    z.shapes[0].get_buffer();
    z.shapes[0].z_values()[1] = nan;
    z.shapes[0].update_info();
    z.rows.resize(1);
    EXPECT_NO_THROW(write_layers(out(), {z}, {wgs84}, {}));
}

// TinyXML reads and frees nested elements by recursion: 200,000 levels overflowed the stack. A
// project nested more than 1,000 deep is refused first; 1,000 levels are read, with comments,
// CDATA and declarations that hold tags and quoted attribute values that hold '>' or "/>" not
// counted as elements, and self-closing elements not counted as open (the name at the bottom
// is still read).
TEST_F(MapWriterAudit36, ProjectNestedPastAThousandLevelsIsRefusedBeforeItIsParsed)
{
    const auto nested = [](int levels) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Quorix>\n";
        for (int i = 0; i < levels; ++i)
            xml += std::string(i == 0 ? "<Quorix" : "<Group") +
                   " note=\"a>b\" end='/>'><!-- <x><y> --><![CDATA[<z> <y>]]><Item note=\"x>\"/>";
        xml += "<FeatureClass Name=\"towns\"/>";
        for (int i = levels - 1; i >= 0; --i)
            xml += i == 0 ? "</Quorix>" : "</Group>";
        return xml;
    };
    EXPECT_NO_THROW(check_project(nested(1000), {"towns"}));
    EXPECT_THROW(check_project(nested(1000), {"roads"}), map_error) << "the deepest name is read";
    std::string wide = "<Quorix>";
    for (int i = 0; i < 2000; ++i)
        wide += "<Layer><FeatureClass Name=\"towns\"></FeatureClass></Layer>";
    EXPECT_NO_THROW(check_project(wide + "</Quorix>", {"towns"})) << "closed elements are no longer open";
    std::string unclosed;
    for (int i = 0; i < 1001; ++i)
        unclosed += "<a>";
    for (const std::string& xml : {nested(1001), unclosed}) {
        try {
            check_project(xml, {"towns"});
            ADD_FAILURE() << "taken";
        } catch (const map_error& e) {
            EXPECT_STREQ(e.what(), "the project XML nests elements more than 1000 deep");
        }
    }
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    for (int i = 0; i < 200000; ++i)
        deep += "</a>";
    write_options_t options;
    options.project_xml = deep;
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(refusal(shp, options), "the project XML nests elements more than 1000 deep");
    EXPECT_TRUE(nothing_left());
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

// A password of no characters (a byte-order mark alone, as an editor saves an empty line) gave
// the key of the empty password: a map asked to be locked opened without one, and an empty extra
// password made a block that did the same.
TEST_F(MapWriterAudit36, PasswordOfNoCharactersIsRefused)
{
    EXPECT_THROW(password_key("\xEF\xBB\xBF"), map_error);
    EXPECT_THROW(password_key(""), map_error);
    EXPECT_EQ(password_key("\xEF\xBB\xBF" "a"), password_key("a")) << "a leading mark is not the password's";

    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    write_options_t options;
    options.password = "\xEF\xBB\xBF";
    EXPECT_EQ(refusal(shp, options), "the password is empty");
    EXPECT_TRUE(nothing_left());

    options.password = "secret";
    write_map(out(), {{shp, wgs84}}, options);
    put_bytes(root_ / "program", std::string(700, 'p'));
    embed_options_t embed;
    embed.password = "secret";
    embed.extra_passwords = {"other", "\xEF\xBB\xBF"};
    const std::string viewer = (root_ / "viewer").string();
    EXPECT_THROW(embed_map((root_ / "program").string(), out(), viewer, embed), map_error);
    EXPECT_FALSE(fs::exists(viewer));
    EXPECT_EQ(temporaries_beside(viewer), std::vector<std::string>{});
}

// Files written on systems that keep names in capitals: "FOO.SHP" was taken for a missing file,
// and a ".CPG" or ".PRJ" in capitals beside lower-case files was passed over, so UTF-8 text was
// read as CP1252 ("é" stored as "Ã©") and the command line's coordinate system taken. Each file
// is found in either case, lower case first, as shapelib finds the index and the table.
TEST_F(MapWriterAudit36, LayerFilesWithExtensionsInCapitalsAreRead)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}}, {{"\xC3\xA9"}, {"b"}, {"c"}});
    const std::string wkt = bytes_of(shapes_dir + "naturalearth/naturalearth_cities.prj");
    ASSERT_FALSE(wkt.empty());
    struct case_t {
        const char* name;
        const char* shp;
        const char* shx;
        const char* dbf;
        const char* cpg;
        const char* prj;
    };
    const case_t cases[] = {
        {"code page and system in capitals", ".shp", ".shx", ".dbf", ".CPG", ".PRJ"},
        {"all in capitals", ".SHP", ".SHX", ".DBF", ".CPG", ".PRJ"},
        {"all in lower case", ".shp", ".shx", ".dbf", ".cpg", ".prj"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / std::to_string(k++);
        fs::create_directories(folder);
        fs::copy_file(shapes_dir + "all-types/point.shp", folder / (std::string("towns") + c.shp));
        fs::copy_file(shapes_dir + "all-types/point.shx", folder / (std::string("towns") + c.shx));
        put_bytes(folder / (std::string("towns") + c.dbf), dbf);
        put_bytes(folder / (std::string("towns") + c.cpg), "UTF-8");
        put_bytes(folder / (std::string("towns") + c.prj), wkt);
        const layer_data_t layer = read_layer((folder / (std::string("towns") + c.shp)).string());
        ASSERT_EQ(layer.rows.size(), 3u);
        EXPECT_EQ(layer.rows[0][0].text, "\xC3\xA9");
        EXPECT_EQ(layer.prj_wkt, wkt);
        EXPECT_EQ(layer.name, "towns");
    }
    // Both there: the lower-case one, as shapelib takes.
    const fs::path both = root_ / "both";
    fs::create_directories(both);
    const std::string shp = point_layer(both, "towns", dbf);
    put_bytes(both / "towns.cpg", "UTF-8");
    put_bytes(both / "towns.CPG", "1252");
    EXPECT_EQ(read_layer(shp).rows[0][0].text, "\xC3\xA9");
}

#ifdef ORTELLE_MAPWRITER
// The storage's random value is 32 bits: a larger value, a negative one or one with letters after
// its digits was cut or read in part ("4294967296" wrote the map of 0), and is refused; every
// value of 32 bits is taken, decimal or hexadecimal.
TEST_F(MapWriterAudit36, ToolTakesRandomValuesOf32BitsOnly)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    write_options_t sixteen;
    sixteen.random_value = 16;
    const std::string expected_file = (root_ / "expected.kvd").string();
    write_map(expected_file, {{shp, wgs84}}, sixteen);
    struct case_t {
        const char* value;
        bool written;
    };
    for (const case_t& c : {case_t{"4294967296", false}, case_t{"4294967297", false}, case_t{"-1", false},
                            case_t{"-0", false}, case_t{"12abc", false},
                            case_t{"99999999999999999999999", false}, case_t{"", false}, case_t{"4294967295", true},
                            case_t{"0x10", true}, case_t{"16", true}}) {
        SCOPED_TRACE(c.value);
        fs::remove(out());
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' --proj4 '" +
                                    wgs84 + "' --random-value '" + c.value + "' '" + shp + "' > '" +
                                    (root_ / "stdout").string() + "' 2> '" + (root_ / "stderr").string() + "'";
        const int status = std::system(command.c_str());
        const std::string error = bytes_of(root_ / "stderr");
        EXPECT_EQ(status == 0, c.written) << error;
        EXPECT_EQ(fs::exists(out()), c.written);
        if (!c.written) {
            EXPECT_NE(error.find("--random-value takes a whole number from 0 to 4294967295"), std::string::npos)
                << error;
        } else if (std::string(c.value) != "4294967295") {
            EXPECT_EQ(bytes_of(out()), bytes_of(expected_file));
        }
    }
}

// Extra passwords live in the embedded copy's blocks: asked for one without --embed, the tool
// wrote the map and dropped the password without a word; asked for one without a main password,
// it wrote the map and then refused the copy. Both are refused with nothing written.
TEST_F(MapWriterAudit36, ToolRefusesExtraPasswordsItCannotPlaceBeforeWriting)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    put_bytes(root_ / "password", "secret\n");
    put_bytes(root_ / "extra", "other\n");
    put_bytes(root_ / "program", std::string(700, 'p'));
    const auto at = [this](const std::string& name) { return " '" + (root_ / name).string() + "'"; };
    const std::string viewer = (root_ / "viewer").string();
    struct case_t {
        std::string arguments;
        const char* error;
    };
    const case_t cases[] = {
        {"--password-file" + at("password") + " --extra-password-file" + at("extra"),
         "--extra-password-file needs --embed"},
        {"--embed" + at("program") + " --embedded" + at("viewer") + " --extra-password-file" + at("extra"),
         "extra passwords need a main password"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' --proj4 '" +
                                    wgs84 + "' " + c.arguments + " '" + shp + "' > '" + (root_ / "stdout").string() +
                                    "' 2> '" + (root_ / "stderr").string() + "'";
        const int status = std::system(command.c_str());
        const std::string error = bytes_of(root_ / "stderr");
        EXPECT_NE(status, 0);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
        EXPECT_FALSE(fs::exists(viewer));
    }
}
#endif

}  // namespace
