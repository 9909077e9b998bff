// The map writer against its decisions: shapefile and DBF input read as untrusted (a DBF whose
// header lies, a truncated DBF, text its code page refuses, numbers their column cannot take, Z
// arrays past a record's end), the DBF type mapping and code pages, Z and M kept, bounds stored
// with every digit and a grid every spatial index can open, passwords taken from files only and
// kept out of every message, copies that never replace their inputs, and refusals that leave
// nothing behind.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include "core/str.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/schema.h"
#include "db/catalog/spatial_index.h"
#include "db/compress/compressor.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/storage/storage_file.h"
#include "db/runtime/column_types.h"
#include "db/runtime/param_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterAudit : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_audit_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The three points of all-types/point (at (10, 10), (5, 5) and (0, 10)) under `stem` in the
    // test's folder, with the DBF given; returns the .shp path.
    std::string point_layer(const std::string& stem, const std::string& dbf)
    {
        return mapwriter::point_layer(root_, stem, dbf);
    }

    // The error write_map raises for the layer ("(nothing raised)" when it writes the map).
    std::string refusal(const std::string& shp, const write_options_t& options = {})
    {
        try {
            write_map((root_ / "out.kvd").string(), {{shp, wgs84}}, options);
        } catch (const map_error& e) {
            return e.what();
        }
        return "(nothing raised)";
    }

    // True when the map at `file` opens with the page key and shows its "marks" table.
    static bool opens(const std::string& file, const std::vector<std::uint8_t>& key)
    {
        kvd::install_compressor_factory();
        kvd::install_catalogue();
        const std::u16string path(file.begin(), file.end());
        try {
            kvd::database_t db;
            db.open(path.c_str(), key.empty() ? nullptr : key.data(), static_cast<std::int32_t>(key.size()), 0, 0, 0);
            return db.schema()->find_table(u"marks") != nullptr;
        } catch (const char*) {
            return false;
        }
    }

    bool nothing_left() const
    {
        return !fs::exists(root_ / "out.kvd") && temporaries_beside(root_ / "out.kvd").empty();
    }

    fs::path root_;
};

TEST_F(MapWriterAudit, DbfTypesFollowTheDecidedMapping)
{
    const std::vector<dbf_field_t> fields = {{"TEXT", 'C', 6, 0},  {"SMALL", 'N', 9, 0}, {"LARGE", 'N', 10, 0},
                                             {"REAL", 'N', 8, 2},  {"FLOAT", 'F', 8, 3}, {"FLAG", 'L', 1, 0},
                                             {"DAY", 'D', 8, 0}};
    const std::string shp = point_layer(
        "types", dbf_bytes(fields, {{"abc", "-99999999", "9876543210", "12.25", "-0.125", "T", "20240131"},
                                    {"", "", "", "", "", "?", "00000000"},
                                    {"x y", "999999999", "-999999999", "0.00", "3.000", "F", "19991231"}}));
    const layer_data_t layer = read_layer(shp);
    ASSERT_EQ(layer.columns.size(), fields.size());
    const std::int32_t types[] = {kvd::column_string, kvd::column_int,    kvd::column_int64, kvd::column_double,
                                  kvd::column_double, kvd::column_string, kvd::column_string};
    for (std::size_t c = 0; c < fields.size(); ++c)
        EXPECT_EQ(layer.columns[c].type, types[c]) << layer.columns[c].name;
    ASSERT_EQ(layer.rows.size(), 3u);
    const auto& r = layer.rows;
    EXPECT_EQ(r[0][0].text, "abc");
    EXPECT_EQ(r[0][1].integer, -99999999);
    EXPECT_EQ(r[0][2].integer, 9876543210LL);
    EXPECT_EQ(r[0][3].real, 12.25);
    EXPECT_EQ(r[0][4].real, -0.125);
    EXPECT_EQ(r[0][5].text, "T");
    EXPECT_EQ(r[0][6].text, "20240131");
    for (std::size_t c = 0; c < fields.size(); ++c)
        EXPECT_TRUE(r[1][c].null) << layer.columns[c].name;
    EXPECT_EQ(r[2][1].integer, 999999999);
    EXPECT_EQ(r[2][2].integer, -999999999);
    EXPECT_FALSE(r[2][3].null);
    EXPECT_EQ(r[2][5].text, "F");

    // The table's columns take the same types, after "SHAPE".
    write_map((root_ / "out.kvd").string(), {{shp, wgs84}}, {});
    kvd::database_t db;
    const std::string narrow = (root_ / "out.kvd").string();
    const std::u16string path(narrow.begin(), narrow.end());
    db.open(path.c_str(), nullptr, 0, 0, 0, 0);
    kvd::TableDef* table = db.schema()->find_table(u"types");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->column_count(), 8);
    EXPECT_EQ(table->column(0).type, kvd::column_shape);
    for (std::size_t c = 0; c < fields.size(); ++c)
        EXPECT_EQ(table->column(static_cast<std::int32_t>(c + 1)).type, types[c]);
}

TEST_F(MapWriterAudit, TruncatedDbfIsRefusedNamingItsFile)
{
    std::string dbf = dbf_bytes({{"POP", 'N', 6, 0}, {"NAME", 'C', 4, 0}}, {{"1", "a"}, {"22", "b"}, {"333", "c"}});
    dbf.resize(dbf.size() - 1 - 11 + 4);  // the last record cut after its first 4 bytes, no end mark
    const std::string shp = point_layer("cut", dbf);
    const std::string error = refusal(shp);
    EXPECT_NE(error.find("cut.dbf: shorter than the 3 records"), std::string::npos) << error;
    EXPECT_TRUE(nothing_left());
}

TEST_F(MapWriterAudit, DbfRecordLengthShorterThanItsFieldsIsRefused)
{
    std::string dbf = dbf_bytes({{"POP", 'N', 6, 0}, {"NAME", 'C', 4, 0}}, {{"1", "a"}, {"22", "b"}, {"333", "c"}});
    dbf[10] = 5;  // record length 5 for fields 10 bytes wide
    const std::string shp = point_layer("short", dbf);
    const std::string error = refusal(shp);
    EXPECT_NE(error.find("short.dbf"), std::string::npos) << error;
    EXPECT_TRUE(nothing_left());
}

TEST_F(MapWriterAudit, PasswordIsNeverInAMessage)
{
    const std::string shp = point_layer("pw", dbf_bytes({{"POP", 'N', 6, 0}}, {{"1"}, {"2"}, {"3"}}));
    write_options_t options;
    options.password = "se\xFF" "cret";
    const std::string error = refusal(shp, options);
    EXPECT_NE(error.find("password is not valid UTF-8"), std::string::npos) << error;
    EXPECT_EQ(error.find("cret"), std::string::npos) << error;
    EXPECT_TRUE(nothing_left());

    // An extra password of an embedded copy likewise.
    options.password = "main";
    write_map((root_ / "map.kvd").string(), {{shp, wgs84}}, options);
    put_bytes(root_ / "program", std::string(700, 'p'));
    embed_options_t embed;
    embed.password = "main";
    embed.extra_passwords = {"other", "ex\xFEtra"};
    std::string embed_error = "(nothing raised)";
    try {
        embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), (root_ / "viewer").string(), embed);
    } catch (const map_error& e) {
        embed_error = e.what();
    }
    EXPECT_NE(embed_error.find("password is not valid UTF-8"), std::string::npos) << embed_error;
    EXPECT_EQ(embed_error.find("tra"), std::string::npos) << embed_error;
    EXPECT_FALSE(fs::exists(root_ / "viewer"));
    EXPECT_EQ(temporaries_beside(root_ / "viewer"), std::vector<std::string>{});
}

// A coordinate that is not a number has no place on the index grid.
TEST_F(MapWriterAudit, NotANumberCoordinateIsRefusedNamingItsRecord)
{
    std::string shp_bytes = bytes_of(shapes_dir + "all-types/point.shp");
    const double nan = std::nan("");
    std::memcpy(shp_bytes.data() + 140, &nan, 8);  // record 2's x
    const std::string shp = point_layer("nan", dbf_bytes({{"POP", 'N', 6, 0}}, {{"1"}, {"2"}, {"3"}}));
    put_bytes(shp, shp_bytes);
    const std::string error = refusal(shp);
    EXPECT_NE(error.find("nan: record 2 cannot be keyed"), std::string::npos) << error;
    EXPECT_TRUE(nothing_left());
}

// Points on a line that is almost vertical: the index grid cannot cut an extent narrower than a
// million of its smallest cells (2.22e-16 each), so such a side is widened like a zero one, and
// the spatial index opens and finds every point (before, every query raised "given fullExtent is
// invalid"). The index's own million cells decide: 2e-10 is too narrow for them, 3e-10 is not.
TEST_F(MapWriterAudit, SideTooNarrowForTheGridIsWidened)
{
    for (const double gap : {0.0, 1e-13, 1e-11, 1e-10, 2e-10, 3e-10, 1e-9}) {
        SCOPED_TRACE(gap);
        layer_data_t layer;
        layer.name = "line";
        for (int i = 0; i < 3; ++i) {
            ravel::shp_t shape;
            shape.init(1, 1, 0);
            shape.points()[0] = 0.5 + (i == 1 ? gap : 0);
            shape.points()[1] = i;
            shape.update_extent();
            shape.update_info();
            layer.shapes.push_back(shape);
            layer.rows.push_back({});
        }
        const fs::path file = root_ / "line.kvd";
        fs::remove(file);
        write_layers(file.string(), {layer}, {wgs84}, {});

        kvd::database_t db;
        const std::string narrow = file.string();
        const std::u16string path(narrow.begin(), narrow.end());
        db.open(path.c_str(), nullptr, 0, 0, 0, 0);
        kvd::TableDef* table = db.schema()->find_table(u"line");
        ASSERT_NE(table, nullptr);
        std::unique_ptr<kvd::BTree2dRectSpatial> index;
        try {
            index = kvd::BTree2dRectSpatial::open(*table, 0, nullptr);
        } catch (const char* e) {
            FAIL() << e;
        }
        ASSERT_NE(index, nullptr);
        const double* full = index->full_extent();
        // Widened by half a unit each way; 3e-10 and 1e-9 are wide enough for a million cells.
        const bool widened = gap < 2.5e-10;
        EXPECT_EQ(full[0], widened ? 0.0 : 0.5);
        EXPECT_NEAR(full[2], widened ? 1.0 + gap : 0.5 + gap, 1e-15);
        EXPECT_EQ(full[1], 0.0) << "the y side is wide enough as it is";
        EXPECT_EQ(full[3], 2.0);
        const double window[4] = {0.5, 0.0, 0.5 + gap, 2.0};
        kvd::spatial_search_t search(*index, window, 0, nullptr);
        std::vector<std::int64_t> ids;
        for (bool more = index->search_first(search); more; more = index->search_next(search))
            ids.push_back(search.id());
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
    }
}

// The bounds are stored with every digit a double has: each bound of the shape column's text and
// of the spatial index's parameters reads back, by an exact reader, as the layer's own extent
// (the countries reach 180.00000000000006 and 83.645130000000009, which fewer digits round off),
// and the index has its million cells a side.
TEST_F(MapWriterAudit, BoundsAreStoredWithEveryDigit)
{
    const std::string shp = shapes_dir + "naturalearth/naturalearth_lowres.shp";
    const layer_data_t layer = read_layer(shp);
    ravel::bbox_t all;
    for (const ravel::shp_t& shape : layer.shapes)
        if (shape.type() != 0 && shape.num_points() > 0)
            all.merge(shape.extent());
    const fs::path file = root_ / "countries.kvd";
    write_map(file.string(), {{shp, wgs84}}, {});

    kvd::database_t db;
    const std::string narrow = file.string();
    const std::u16string path(narrow.begin(), narrow.end());
    db.open(path.c_str(), nullptr, 0, 0, 0, 0);
    const std::u16string name(layer.name.begin(), layer.name.end());
    kvd::TableDef* table = db.schema()->find_table(name.c_str());
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->index_count(), 1);
    const std::u16string texts[2] = {table->column(0).text, table->index(0)->param_text()};
    for (const std::u16string& text : texts) {
        const kvd::param_list_t list(text.c_str());
        const auto bound = [&list](const char16_t* key) {
            const std::u16string value = list.value_of(key) != nullptr ? list.value_of(key) : u"";
            return std::strtod(std::string(value.begin(), value.end()).c_str(), nullptr);
        };
        EXPECT_EQ(bound(u"xmin"), all.xmin);
        EXPECT_EQ(bound(u"xmax"), all.xmax);
        EXPECT_EQ(bound(u"ymin"), all.ymin);
        EXPECT_EQ(bound(u"ymax"), all.ymax);
    }
    EXPECT_EQ(all.xmax, 180.00000000000006);
    EXPECT_EQ(all.ymax, 83.645130000000009);
    const kvd::param_list_t index_text(texts[1].c_str());
    ASSERT_NE(index_text.value_of(u"ncells"), nullptr);
    EXPECT_EQ(std::u16string(index_text.value_of(u"ncells")), u"1000000");
}

// An extent whose width overflows has no grid at all: refused, naming the layer, rather than
// written unusable.
TEST_F(MapWriterAudit, ExtentNoGridCanCutIsRefused)
{
    layer_data_t layer;
    layer.name = "wide";
    for (const double x : {-1e308, 1e308}) {
        ravel::shp_t shape;
        shape.init(1, 1, 0);
        shape.points()[0] = x;
        shape.points()[1] = 0;
        shape.update_extent();
        shape.update_info();
        layer.shapes.push_back(shape);
        layer.rows.push_back({});
    }
    const fs::path file = root_ / "out.kvd";
    try {
        write_layers(file.string(), {layer}, {wgs84}, {});
        ADD_FAILURE() << "written";
    } catch (const map_error& e) {
        EXPECT_NE(std::string(e.what()).find("wide: "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(nothing_left());
}

// Text its code page refuses, and a code page iconv does not know, are refused naming where they
// stand. CP1252 leaves 0x81 undefined.
TEST_F(MapWriterAudit, TextTheCodePageRefusesNamesItsPlace)
{
    struct case_t {
        const char* name;
        const char* cpg;  // null: no .cpg
        std::vector<dbf_field_t> fields;
        std::vector<std::vector<std::string>> records;
        const char* expected;  // after the layer's folder
    };
    const case_t cases[] = {
        {"value", nullptr, {{"NAME", 'C', 4, 0}}, {{"a"}, {"b\x81"}, {"c"}}, "value.dbf: record 2: text is not valid"},
        {"utf8", "UTF-8", {{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"\xC3"}}, "utf8.dbf: record 3: text is not valid"},
        {"field", nullptr, {{"N\x81", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}, "field.dbf: field 1: text is not valid"},
        {"unknown", "no such page", {{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}},
         "unknown.cpg: unknown code page \"no such page\""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shp = point_layer(c.name, dbf_bytes(c.fields, c.records));
        if (c.cpg != nullptr)
            put_bytes(root_ / (std::string(c.name) + ".cpg"), c.cpg);
        const std::string error = refusal(shp);
        EXPECT_NE(error.find((root_ / c.expected).string()), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
}

// The .cpg names the DBF's code page: case, blanks and a line end around it do not matter, a
// bare number is a Windows code page, and without a .cpg the text is CP1252.
TEST_F(MapWriterAudit, CpgNamesTheCodePageOfTheText)
{
    struct case_t {
        const char* cpg;  // null: no .cpg
        const char* text;
        const char* utf8;
    };
    const case_t cases[] = {
        {nullptr, "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},         // CP1252: euro sign, e acute
        {"UTF8", "\xC3\xA9", "\xC3\xA9"},
        {" utf-8 \r\n", "\xC3\xA9", "\xC3\xA9"},
        {"1251", "\xC0", "\xD0\x90"},                            // Cyrillic capital A
        {"ISO-8859-1", "\x80\xE9", "\xC2\x80\xC3\xA9"},         // 0x80 is a control character there
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.cpg != nullptr ? c.cpg : "(none)");
        const std::string stem = "cpg" + std::to_string(n++);
        const std::string shp = point_layer(stem, dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {c.text}, {"c"}}));
        if (c.cpg != nullptr)
            put_bytes(root_ / (stem + ".cpg"), c.cpg);
        const layer_data_t layer = read_layer(shp);
        EXPECT_EQ(layer.rows.at(1).at(0).text, c.utf8);
    }
}

// The project XML is stored as UTF-8: text in another encoding is refused, UTF-8 text is kept.
TEST_F(MapWriterAudit, ProjectXmlMustBeUtf8)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    struct case_t {
        const char* xml;
        bool taken;
    };
    const case_t cases[] = {
        {"<Quorix Title=\"Caf\xC3\xA9\"><FeatureClass Name=\"marks\"/></Quorix>", true},
        {"<Quorix Title=\"Caf\xE9\"><FeatureClass Name=\"marks\"/></Quorix>", false},    // Latin-1
        {"<Quorix Title=\"\xED\xA0\x80\"><FeatureClass Name=\"marks\"/></Quorix>", false},  // a surrogate
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.xml);
        write_options_t options;
        options.project_xml = c.xml;
        const std::string error = refusal(shp, options);
        if (c.taken) {
            EXPECT_EQ(error, "(nothing raised)");
            fs::remove(root_ / "out.kvd");
            continue;
        }
        EXPECT_NE(error.find("the project XML is not valid UTF-8"), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
}

// When the finished file cannot take the output's name (a folder is there), nothing is left
// beside it, neither from the map nor from its embedded copy.
TEST_F(MapWriterAudit, OutputThatCannotBePlacedLeavesNothing)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    fs::create_directories(root_ / "taken" / "inside");
    try {
        write_map((root_ / "taken").string(), {{shp, wgs84}}, {});
        ADD_FAILURE() << "written";
    } catch (const map_error& e) {
        EXPECT_NE(std::string(e.what()).find("taken: cannot be written"), std::string::npos) << e.what();
    }
    EXPECT_EQ(temporaries_beside(root_ / "taken"), std::vector<std::string>{});

    write_map((root_ / "map.kvd").string(), {{shp, wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    try {
        embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), (root_ / "taken").string(), {});
        ADD_FAILURE() << "embedded";
    } catch (const map_error& e) {
        EXPECT_NE(std::string(e.what()).find("taken: cannot be written"), std::string::npos) << e.what();
    }
    EXPECT_EQ(temporaries_beside(root_ / "taken"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(root_ / "taken" / "inside"));
}

// Calls that cannot make what they are asked for are refused and leave nothing: a map of no layer
// or of two layers with one name, and extra passwords for a copy whose map has no password.
TEST_F(MapWriterAudit, RequestsThatCannotBeMetAreRefused)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string out = (root_ / "out.kvd").string();
    EXPECT_THROW(write_map(out, {}, {}), map_error);
    EXPECT_TRUE(nothing_left());
    fs::create_directories(root_ / "other");
    const std::string again = point_layer("other/marks", dbf_bytes({{"N", 'N', 3, 0}}, {{"1"}, {"2"}, {"3"}}));
    try {
        write_map(out, {{shp, wgs84}, {again, wgs84}}, {});
        ADD_FAILURE() << "written";
    } catch (const map_error& e) {
        EXPECT_NE(std::string(e.what()).find("two layers are named \"marks\""), std::string::npos) << e.what();
    }
    EXPECT_TRUE(nothing_left());

    write_map((root_ / "map.kvd").string(), {{shp, wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    embed_options_t embed;
    embed.extra_passwords = {"only this"};
    EXPECT_THROW(embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), (root_ / "viewer").string(),
                           embed),
                 map_error);
    EXPECT_FALSE(fs::exists(root_ / "viewer"));
    EXPECT_EQ(temporaries_beside(root_ / "viewer"), std::vector<std::string>{});
}

// The copy never replaces its inputs: an output naming the program or the map (under any
// spelling of its path) is refused and both stay as they were.
TEST_F(MapWriterAudit, EmbeddedCopyOverItsOwnInputIsRefused)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    write_map((root_ / "map.kvd").string(), {{shp, wgs84}}, {});
    put_bytes(root_ / "program", std::string(700, 'p'));
    const std::string program = bytes_of(root_ / "program");
    const std::string map = bytes_of(root_ / "map.kvd");
    for (const fs::path& output : {root_ / "program", root_ / "." / "map.kvd"}) {
        SCOPED_TRACE(output.string());
        EXPECT_THROW(embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), output.string(), {}),
                     map_error);
        EXPECT_TRUE(bytes_of(root_ / "program") == program) << "the program changed";
        EXPECT_TRUE(bytes_of(root_ / "map.kvd") == map) << "the map changed";
        EXPECT_EQ(temporaries_beside(output.string()), std::vector<std::string>{});
    }
}

// A numeric field whose text its column cannot take is refused naming file, record and field,
// where it was cut to its leading digits (a fraction in a whole number column), saturated (past
// 64 bits) or read as 0 (not a number). Signs, blanks around the digits and an exponent are taken.
TEST_F(MapWriterAudit, NumberItsColumnCannotTakeIsRefused)
{
    struct case_t {
        dbf_field_t field;
        const char* text;
        const char* refused;  // null: taken
    };
    const case_t cases[] = {
        {{"SMALL", 'N', 9, 0}, "  -42", nullptr},
        {{"SMALL", 'N', 9, 0}, "+42", nullptr},
        {{"SMALL", 'N', 9, 0}, "+7", nullptr},
        {{"SMALL", 'N', 9, 0}, "12.5", "field \"SMALL\" holds \"12.5\", not a whole number"},
        {{"SMALL", 'N', 9, 0}, "4x", "field \"SMALL\" holds \"4x\", not a whole number"},
        {{"SMALL", 'N', 9, 0}, "+-4", "not a whole number"},
        {{"LARGE", 'N', 20, 0}, "-9223372036854775808", nullptr},
        {{"LARGE", 'N', 20, 0}, "9223372036854775808", "field \"LARGE\" holds \"9223372036854775808\""},
        {{"REAL", 'N', 12, 3}, " 1.5e3", nullptr},
        {{"REAL", 'N', 12, 3}, "-.25", nullptr},
        {{"REAL", 'N', 12, 3}, "+5", nullptr},
        {{"REAL", 'N', 12, 3}, "+.5", nullptr},
        {{"REAL", 'N', 12, 3}, "1,5", "field \"REAL\" holds \"1,5\", not a number"},
        {{"REAL", 'F', 12, 3}, "abc", "not a number"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove_all(root_);
        fs::create_directories(root_);
        const std::string shp = point_layer("numbers", dbf_bytes({c.field}, {{"1"}, {c.text}, {"3"}}));
        const std::string error = refusal(shp);
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "(nothing raised)");
            continue;
        }
        EXPECT_NE(error.find((root_ / "numbers.dbf").string() + ": record 2: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.refused), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
    fs::remove_all(root_);
    fs::create_directories(root_);
    const layer_data_t layer = read_layer(point_layer(
        "values", dbf_bytes({{"LARGE", 'N', 20, 0}, {"REAL", 'N', 12, 3}}, {{"-9223372036854775808", " 1.5e3"},
                                                                           {"+42", "-.25"},
                                                                           {"9223372036854775807", "0"}})));
    EXPECT_EQ(layer.rows[0][0].integer, INT64_MIN);
    EXPECT_EQ(layer.rows[0][1].real, 1500.0);
    EXPECT_EQ(layer.rows[1][0].integer, 42);
    EXPECT_EQ(layer.rows[1][1].real, -0.25);
    EXPECT_EQ(layer.rows[2][0].integer, INT64_MAX);
}

// The storage may start in the last block the storage scan reads, not one past it. Without texts
// or passwords the metadata takes one block: a program of 119,998 blocks puts the storage at block
// 119,999, where the scan finds it; one byte more puts it at block 120,000, refused.
TEST_F(MapWriterAudit, StorageMayStartInTheScansLastBlock)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    write_map((root_ / "map.kvd").string(), {{shp, wgs84}}, {});
    ASSERT_LE(8 + metadata_payload({}).size(), embed_block_size);
    const std::uint64_t last = embed_scan_blocks - 1;
    for (const std::uint64_t program_size : {(last - 1) * embed_block_size, (last - 1) * embed_block_size + 1}) {
        SCOPED_TRACE(program_size);
        {
            std::ofstream program(root_ / "program", std::ios::binary | std::ios::trunc);
            program.seekp(static_cast<std::streamoff>(program_size - 1));
            program.put('x');
        }
        const fs::path out = root_ / "viewer";
        if (program_size % embed_block_size != 0) {
            EXPECT_THROW(embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), out.string(), {}),
                         map_error);
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        const embed_report_t report =
            embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), out.string(), {});
        EXPECT_EQ(report.storage_offset, last * embed_block_size);
        std::uint64_t base = 0;
        int kind = 0;
        ASSERT_EQ(kvd::locate_storage(ravel::str_t(out.string().c_str()), base, kind), 0);
        EXPECT_EQ(base, last * embed_block_size);
        EXPECT_TRUE(opens(out.string(), {}));
        fs::remove(out);
    }
}

// A .prj that is there but empty is refused like any .prj PROJ cannot read, even with a
// coordinate system given for layers without one.
TEST_F(MapWriterAudit, EmptyPrjIsRefusedNotReplacedByTheGivenSystem)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    put_bytes(root_ / "marks.prj", "");
    const std::string error = refusal(shp);
    EXPECT_NE(error.find((root_ / "marks.prj").string() + ": the coordinate system cannot be read"),
              std::string::npos)
        << error;
    EXPECT_TRUE(nothing_left());
}

// Z and M values are kept as given (the shape column's raw form holds them), every one of them,
// in every layer kind that has them.
TEST_F(MapWriterAudit, ZAndMValuesComeBackExactly)
{
    for (const char* name : {"pointz", "pointm", "multipointz", "multipointm", "polylinez", "polylinem", "polygonz",
                             "polygonm"}) {
        SCOPED_TRACE(name);
        const std::string shp = shapes_dir + "all-types/" + name + ".shp";
        const layer_data_t layer = read_layer(shp);
        const fs::path file = root_ / (std::string(name) + ".kvd");
        write_map(file.string(), {{shp, wgs84}}, {});

        kvd::database_t db;
        const std::string narrow = file.string();
        const std::u16string path(narrow.begin(), narrow.end());
        db.open(path.c_str(), nullptr, 0, 0, 0, 0);
        const std::u16string table_name(layer.name.begin(), layer.name.end());
        kvd::TableDef* table = db.schema()->find_table(table_name.c_str());
        ASSERT_NE(table, nullptr);
        const std::int32_t types[2] = {kvd::column_int64_alt, kvd::column_shape};
        kvd::tree_handle_t* tree = db.schema()->page_cache().get_tree(nullptr, table->getroot(0), 2, types);
        ASSERT_NE(tree, nullptr);
        const kvd::row_layout_t& layout = *tree->layout();
        kvd::tree_row_source_t rows(*tree, nullptr);
        std::size_t values = 0;
        while (const kvd::row_t* row = rows.next()) {
            std::int64_t* id = nullptr;
            kvd::shape_handle_t* slot = nullptr;
            ASSERT_TRUE(layout.get_int(*row, 0, &id));
            if (!layout.get_shape(*row, 1, &slot))
                continue;
            const ravel::shp_t& want = layer.shapes.at(static_cast<std::size_t>(*id - 1));
            ravel::shp_t got;
            ASSERT_TRUE(slot->get_shape(got, nullptr));
            ASSERT_EQ(got.type(), want.type());
            ASSERT_EQ(got.num_points(), want.num_points());
            ASSERT_EQ(got.z_values() != nullptr, want.z_values() != nullptr);
            ASSERT_EQ(got.m_values() != nullptr, want.m_values() != nullptr);
            for (std::int32_t k = 0; k < want.num_points(); ++k) {
                // Copied out: the buffer's doubles need not be aligned.
                if (want.z_values() != nullptr) {
                    const double got_z = got.z_values()[k], want_z = want.z_values()[k];
                    EXPECT_EQ(got_z, want_z) << "z of point " << k << " of " << *id;
                    ++values;
                }
                if (want.m_values() != nullptr) {
                    const double got_m = got.m_values()[k], want_m = want.m_values()[k];
                    EXPECT_EQ(got_m, want_m) << "m of point " << k << " of " << *id;
                    ++values;
                }
            }
        }
        EXPECT_GT(values, 0u) << "the layer has Z or M values";
    }

    // What the reader takes is the files' own: record 1 of pointz holds z 100 (bytes 128..135)
    // and the M "no data" value -DBL_MAX (136..143), record 1 of pointm m 100 (128..135).
    const layer_data_t z = read_layer(shapes_dir + "all-types/pointz.shp");
    const layer_data_t m = read_layer(shapes_dir + "all-types/pointm.shp");
    ASSERT_NE(z.shapes.at(0).z_values(), nullptr);
    ASSERT_NE(z.shapes.at(0).m_values(), nullptr);
    ASSERT_NE(m.shapes.at(0).m_values(), nullptr);
    const double z_of_z = z.shapes[0].z_values()[0], m_of_z = z.shapes[0].m_values()[0];
    const double m_of_m = m.shapes[0].m_values()[0];
    EXPECT_EQ(z_of_z, 100.0);
    EXPECT_EQ(m_of_z, -DBL_MAX);
    EXPECT_EQ(m_of_m, 100.0);
}

// A DBF header whose length claims one field more or fewer than its descriptors makes shapelib
// read records from the wrong place: each is refused naming the DBF, none read as nulls or as
// numbers cut from other fields' bytes.
TEST_F(MapWriterAudit, DbfHeaderLyingAboutItsFieldsIsRefused)
{
    for (const int extra : {32, 64, -32}) {
        SCOPED_TRACE(extra);
        std::string dbf =
            dbf_bytes({{"POP", 'N', 6, 0}, {"NAME", 'C', 4, 0}}, {{"1", "a"}, {"22", "b"}, {"333", "c"}});
        const int header = 32 + 2 * 32 + 1 + extra;
        dbf[8] = static_cast<char>(header & 0xFF);
        dbf[9] = static_cast<char>(header >> 8);
        const std::string stem = "fields" + std::to_string(extra + 100);
        const std::string error = refusal(point_layer(stem, dbf));
        EXPECT_NE(error.find((root_ / (stem + ".dbf")).string()), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
}

// A Z record whose points fit but whose Z values would not is refused by the count check, which
// counts the Z array, before shapelib reads it. Record 1 of polylinez holds 176
// bytes (1 part, 3 points with Z and M); 5 points need 128 bytes of x and y but 184 with Z.
// Record 1 of multipointz holds 168 bytes; 5 points need 120 with x and y, 176 with Z.
TEST_F(MapWriterAudit, ZRecordWhoseZValuesDoNotFitIsRefused)
{
    struct case_t {
        const char* layer;
        std::size_t count_at;  // the point count of record 1 (content at byte 108)
    };
    for (const case_t& c : {case_t{"polylinez", 148}, case_t{"multipointz", 144}}) {
        SCOPED_TRACE(c.layer);
        const std::string stem = std::string("cut") + c.layer;
        std::string shp = bytes_of(shapes_dir + "all-types/" + c.layer + ".shp");
        put_le32(shp, c.count_at, 5);
        put_bytes(root_ / (stem + ".shp"), shp);
        fs::copy_file(shapes_dir + "all-types/" + c.layer + ".shx", root_ / (stem + ".shx"));
        fs::copy_file(shapes_dir + "all-types/" + c.layer + ".dbf", root_ / (stem + ".dbf"));
        const std::string error = refusal((root_ / (stem + ".shp")).string());
        EXPECT_NE(error.find((root_ / (stem + ".shp")).string() + ": record 1 claims more points than it holds"),
                  std::string::npos)
            << error;
        EXPECT_TRUE(nothing_left());
    }
}

#ifdef ORTELLE_MAPWRITER
// The tool takes passwords from a file or standard input only, never prints them or the key, and
// refuses a password option that gives no password (a map asked to be locked is never written
// open, and an empty extra password would open it without one).
TEST_F(MapWriterAudit, ToolTakesPasswordsFromFilesOnlyAndNeverShowsThem)
{
    const std::string shp = point_layer("marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string secret = "Tr0ub4dor";
    put_bytes(root_ / "password", secret + "\n");
    put_bytes(root_ / "empty", "");
    put_bytes(root_ / "blank", "\n");
    put_bytes(root_ / "extra", "another one\n");
    put_bytes(root_ / "program", std::string(700, 'p'));
    const std::vector<std::uint8_t> key = password_key(secret);
    std::string key_hex;
    for (std::uint8_t b : key) {
        const char* digits = "0123456789abcdef";
        key_hex += digits[b >> 4];
        key_hex += digits[b & 15];
    }
    const std::string out = (root_ / "out.kvd").string();
    struct case_t {
        const char* name;
        std::string arguments;
        std::string input;  // the file standard input reads
        bool written;
    };
    // Paths quoted for the shell.
    const auto at = [this](const std::string& name) { return "'" + (root_ / name).string() + "'"; };
    const std::string embed = " --embed " + at("program") + " --embedded " + at("viewer");
    const case_t cases[] = {
        {"on the command line", "--password " + secret, "empty", false},
        {"from a file", "--password-file " + at("password"), "empty", true},
        {"from standard input", "--password-stdin", "password", true},
        {"empty file", "--password-file " + at("empty"), "empty", false},
        {"empty line", "--password-file " + at("blank"), "empty", false},
        {"empty standard input", "--password-stdin", "empty", false},
        {"embedded, extra password",
         "--password-file " + at("password") + embed + " --extra-password-file " + at("extra"), "empty", true},
        {"empty extra password",
         "--password-file " + at("password") + embed + " --extra-password-file " + at("blank"), "empty", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        fs::remove(root_ / "viewer");
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out + "' --proj4 '" +
                                    wgs84 + "' " + c.arguments + " '" + shp + "' < " + at(c.input) + " > " +
                                    at("stdout") + " 2> " + at("stderr");
        const int status = std::system(command.c_str());
        const std::string printed = bytes_of(root_ / "stdout") + bytes_of(root_ / "stderr");
        EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
        EXPECT_EQ(printed.find(key_hex), std::string::npos) << printed;
        if (!c.written) {
            EXPECT_NE(status, 0) << printed;
            EXPECT_NE(bytes_of(root_ / "stderr"), "") << "a refusal says why";
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(root_ / "viewer"));
            continue;
        }
        ASSERT_EQ(status, 0) << printed;
        EXPECT_TRUE(opens(out, key));
        EXPECT_FALSE(opens(out, {})) << "locked";
    }
}
#endif

}  // namespace
