// The map writer's input read back by the engine against what the files hold: DBF fields whose
// bytes are no value of their own (memo block numbers, binary types) are refused naming the
// field, records of a type with measures that end before their M values are stored as shapes
// without M, and an index entry whose length disagrees with its record is refused. An output
// over a file the writer reads, and a given coordinate system PROJ cannot read, are refused, and
// so is a record with points but no parts.
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include "core/shape.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/schema.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterAudit38 : public refusal_test_t {};

// Copies of the shapes of a written table's "SHAPE" column by object id, as the engine reads them.
std::map<std::int64_t, ravel::shp_t> stored_shapes(const std::string& map, const std::string& table_name)
{
    std::map<std::int64_t, ravel::shp_t> shapes;
    kvd::database_t db;
    const std::u16string path(map.begin(), map.end());
    db.open(path.c_str(), nullptr, 0, 0, 0, 0);
    const std::u16string name(table_name.begin(), table_name.end());
    kvd::TableDef* table = db.schema()->find_table(name.c_str());
    EXPECT_NE(table, nullptr) << table_name;
    if (table == nullptr)
        return shapes;
    const std::int32_t types[2] = {kvd::column_int64_alt, kvd::column_shape};
    kvd::tree_handle_t* tree = db.schema()->page_cache().get_tree(nullptr, table->getroot(0), 2, types);
    EXPECT_NE(tree, nullptr);
    if (tree == nullptr)
        return shapes;
    const kvd::row_layout_t& layout = *tree->layout();
    kvd::tree_row_source_t rows(*tree, nullptr);
    while (const kvd::row_t* row = rows.next()) {
        std::int64_t* id = nullptr;
        kvd::shape_handle_t* slot = nullptr;
        if (!layout.get_int(*row, 0, &id) || !layout.get_shape(*row, 1, &slot))
            continue;
        ravel::shp_t shape;
        EXPECT_TRUE(slot->get_shape(shape, nullptr));
        shapes[*id].assign(shape.buffer(), shape.size());  // the value may lie in the closed map's pages
    }
    return shapes;
}

void append_le32(std::string& bytes, std::uint32_t v)
{
    bytes.resize(bytes.size() + 4);
    put_le32(bytes, bytes.size() - 4, v);
}

void append_f64(std::string& bytes, double v)
{
    char raw[8];
    std::memcpy(raw, &v, 8);
    bytes.append(raw, 8);
}

// A .shp and its .shx of one shape type from records' contents (each starting with its type):
// the 100-byte header (file code 9994 and length in 16-bit words big-endian, version 1000 and
// type little-endian, the box left zero), then each record's number and length in words
// (big-endian) and its content; the .shx holds each record's offset and length in words.
void put_shapefile(const fs::path& stem, std::int32_t type, const std::vector<std::string>& contents)
{
    std::string shp(100, '\0');
    std::string shx(100, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) {
        std::string entry(8, '\0');
        put_be32(entry, 0, static_cast<std::uint32_t>(shp.size() / 2));
        put_be32(entry, 4, static_cast<std::uint32_t>(contents[i].size() / 2));
        shx += entry;
        std::string head(8, '\0');
        put_be32(head, 0, static_cast<std::uint32_t>(i + 1));
        put_be32(head, 4, static_cast<std::uint32_t>(contents[i].size() / 2));
        shp += head + contents[i];
    }
    for (std::string* file : {&shp, &shx}) {
        put_be32(*file, 0, 9994);
        put_be32(*file, 24, static_cast<std::uint32_t>(file->size() / 2));
        put_le32(*file, 28, 1000);
        put_le32(*file, 32, static_cast<std::uint32_t>(type));
    }
    put_bytes(stem.string() + ".shp", shp);
    put_bytes(stem.string() + ".shx", shx);
}

// The content of a record of `type` with the points (x, y), the z values when the type has Z,
// and the m values when `with_m` (an M block is optional in every type with measures).
std::string record_content(std::int32_t type, const std::vector<std::pair<double, double>>& xy,
                           const std::vector<double>& z, const std::vector<double>& m, bool with_m)
{
    std::string c;
    append_le32(c, static_cast<std::uint32_t>(type));
    const bool point = type == 1 || type == 11 || type == 21;
    const bool multipoint = type == 8 || type == 18 || type == 28;
    const bool has_z = type == 11 || type == 13 || type == 15 || type == 18;
    if (point) {
        append_f64(c, xy[0].first);
        append_f64(c, xy[0].second);
        if (has_z)
            append_f64(c, z[0]);
        if (with_m)
            append_f64(c, m[0]);
        return c;
    }
    for (int k = 0; k < 4; ++k)
        append_f64(c, 0);  // the box: shapelib reads it, the writer recomputes it
    if (!multipoint)
        append_le32(c, 1);  // one part
    append_le32(c, static_cast<std::uint32_t>(xy.size()));
    if (!multipoint)
        append_le32(c, 0);  // starting at point 0
    for (const auto& [x, y] : xy) {
        append_f64(c, x);
        append_f64(c, y);
    }
    const auto block = [&](const std::vector<double>& values) {
        append_f64(c, *std::min_element(values.begin(), values.end()));
        append_f64(c, *std::max_element(values.begin(), values.end()));
        for (double v : values)
            append_f64(c, v);
    };
    if (has_z)
        block(z);
    if (with_m)
        block(m);
    return c;
}

// A DBF field whose bytes are no value the map can hold as its own (a memo field's block number,
// the binary numbers and dates of later dBase versions) is refused naming the DBF and the field,
// and nothing is written; text, logical, date and number fields beside it are taken.
TEST_F(MapWriterAudit38, FieldsOfTypesTheMapCannotHoldAreRefusedNamingTheField)
{
    struct case_t {
        char type;
        const char* value;
        const char* named;
    };
    const case_t cases[] = {
        {'M', "        12", "has type M (memo)"},
        {'B', "        12", "has type B"},
        {'G', "         3", "has type G"},
        {'I', "\x01\x00\x00\x80", "has type I"},
        {'@', "abcdefgh", "has type @"},
        {'T', "abcdefgh", "has type T"},
        {'Y', "abcdefgh", "has type Y"},
        {'+', "\x01\x00\x00\x80", "has type +"},
        {'c', "text", "has type c"},
        {'\x01', "text", "has type code 1"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string stem = "fields" + std::to_string(k++);
        const std::string value(c.value, c.type == 'I' || c.type == '+' ? 4 : std::strlen(c.value));
        const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}, {"NOTES", c.type, static_cast<int>(value.size()), 0}},
                                          {{"a", value}, {"b", value}, {"c", value}});
        const std::string shp = point_layer(root_, stem, dbf);
        const std::string error = refusal(shp);
        EXPECT_NE(error.find((root_ / (stem + ".dbf")).string() + ": field 2 (\"NOTES\") " + c.named),
                  std::string::npos)
            << error;
        EXPECT_TRUE(nothing_left());
    }
    const std::string shp = point_layer(root_, "taken",
                                        dbf_bytes({{"NAME", 'C', 4, 0}, {"OK", 'L', 1, 0}, {"ON", 'D', 8, 0},
                                                   {"POP", 'N', 5, 0}, {"AREA", 'F', 8, 2}},
                                                  {{"a", "T", "20240229", "12", "1.25"},
                                                   {"b", "F", "19991231", "-3", "2"},
                                                   {"c", "?", "", "", ""}}));
    EXPECT_EQ(refusal(shp), "(nothing raised)");
}

// Each type with measures, one record with its M values and one that ends before them (the M
// block is optional): the second comes back as the type without M, its Z values kept, not with
// measures of 0.
TEST_F(MapWriterAudit38, RecordWithoutItsMeasuresIsStoredWithoutM)
{
    struct case_t {
        std::int32_t type;
        std::int32_t without_m;
    };
    const case_t cases[] = {{11, 9}, {21, 1}, {13, 10}, {23, 3}, {15, 19}, {25, 5}, {18, 20}, {28, 8}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.type);
        const bool point = c.type == 11 || c.type == 21;
        const std::vector<std::pair<double, double>> xy =
            point ? std::vector<std::pair<double, double>>{{1.5, 2.5}}
                  : std::vector<std::pair<double, double>>{{0, 0}, {4, 0}, {4, 3}, {0, 0}};
        const std::vector<double> z = {7.25, 8.5, 9.75, 7.25};
        const std::vector<double> m = {-1.5, 2.25, 3, -1.5};
        const std::string stem = "measures" + std::to_string(c.type);
        put_shapefile(root_ / stem, c.type,
                      {record_content(c.type, xy, z, m, true), record_content(c.type, xy, z, m, false)});
        put_bytes(root_ / (stem + ".dbf"), dbf_bytes({{"N", 'N', 2, 0}}, {{"1"}, {"2"}}));
        const fs::path map = root_ / (stem + ".kvd");
        write_map(map.string(), {{(root_ / (stem + ".shp")).string(), wgs84}}, {});

        const std::map<std::int64_t, ravel::shp_t> shapes = stored_shapes(map.string(), stem);
        ASSERT_EQ(shapes.size(), 2u);
        const ravel::shp_t& with = shapes.at(1);
        const ravel::shp_t& without = shapes.at(2);
        EXPECT_EQ(with.type(), c.type);
        EXPECT_EQ(without.type(), c.without_m);
        ASSERT_EQ(without.num_points(), static_cast<std::int32_t>(xy.size()));
        ASSERT_NE(with.m_values(), nullptr);
        EXPECT_EQ(without.m_values(), nullptr);
        EXPECT_EQ(without.has_m(), false);
        EXPECT_EQ(without.has_z(), with.has_z());
        for (std::size_t k = 0; k < xy.size(); ++k) {
            const auto i = static_cast<std::int32_t>(k);
            const double x = without.point_at(i)[0], y = without.point_at(i)[1], m_with = with.m_values()[i];
            EXPECT_NEAR(x, xy[k].first, 1e-6);
            EXPECT_NEAR(y, xy[k].second, 1e-6);
            EXPECT_EQ(m_with, m[k]);
            if (without.has_z()) {
                ASSERT_NE(without.z_values(), nullptr);
                const double got_z = without.z_values()[i];
                EXPECT_EQ(got_z, z[k]);
            }
        }
        EXPECT_EQ(without.extent().state & ravel::bbox_t::m_bit, 0);
    }
}

}  // namespace

// An index entry whose length disagrees with the length the .shp gives its record: longer, the
// record read on into the next record's header and points (record 1 of two multipoints of 2
// points, 72 bytes each, claiming 7 points in the 152 bytes up to the end of record 2 came back
// with 7 points); shorter, a record's M values were cut off. Each is refused naming the record.
TEST_F(MapWriterAudit38, IndexLengthThatDisagreesWithTheRecordIsRefused)
{
    struct case_t {
        std::int32_t type;
        std::int32_t points;  // record 1's point count, written at content byte 36 (multipoint)
        std::uint32_t shx_bytes;
        const char* error;
    };
    // Record 1 content: 40 bytes of header, 16 per point; with M (type 28) 16 + 8 per point more.
    const case_t cases[] = {
        {8, 7, 152, "record 1: the index gives it 152 bytes, the .shp 72"},
        {28, 2, 72, "record 1: the index gives it 72 bytes, the .shp 104"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string stem = "index" + std::to_string(k++);
        put_shapefile(root_ / stem, c.type,
                      {record_content(c.type, {{1, 2}, {3, 4}}, {}, {5, 6}, c.type == 28),
                       record_content(c.type, {{5, 6}, {7, 8}}, {}, {7, 8}, c.type == 28)});
        std::string shp = bytes_of(root_ / (stem + ".shp"));
        std::string shx = bytes_of(root_ / (stem + ".shx"));
        put_le32(shp, 108 + 36, static_cast<std::uint32_t>(c.points));
        put_be32(shx, 104, c.shx_bytes / 2);
        put_bytes(root_ / (stem + ".shp"), shp);
        put_bytes(root_ / (stem + ".shx"), shx);
        put_bytes(root_ / (stem + ".dbf"), dbf_bytes({{"N", 'N', 2, 0}}, {{"1"}, {"2"}}));
        const std::string error = refusal((root_ / (stem + ".shp")).string());
        EXPECT_NE(error.find((root_ / (stem + ".shp")).string() + ": " + c.error), std::string::npos) << error;
        EXPECT_TRUE(nothing_left());
    }
}

// A map asked for in place of one of the layer's own files, under its name or another path to
// it, replaced that file with the map once written; it is refused and the file kept.
TEST_F(MapWriterAudit38, OutputOverALayersFileIsRefusedAndTheFileKept)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    put_bytes(root_ / "marks.prj", "not read: the output is refused first");
    fs::create_directories(root_ / "sub");
    for (const std::string& name : {std::string("marks.shp"), std::string("marks.shx"), std::string("marks.dbf"),
                                    std::string("marks.prj"), std::string("sub/../marks.dbf")}) {
        SCOPED_TRACE(name);
        const fs::path target = root_ / name;
        const std::string before = bytes_of(target);
        try {
            write_map(target.string(), {{shp, wgs84}}, {});
            ADD_FAILURE() << "written over " << name;
        } catch (const map_error& e) {
            EXPECT_NE(std::string(e.what()).find(target.string() + ": names the input "), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(bytes_of(target), before);
        EXPECT_EQ(temporaries_beside(target.string()), std::vector<std::string>{});
    }
}

// A coordinate system given for a layer without a .prj that PROJ cannot read is refused, as a
// .prj PROJ cannot read is; it was stored as the map's projection text.
TEST_F(MapWriterAudit38, GivenCoordinateSystemProjCannotReadIsRefused)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    for (const char* proj4 : {"garbage", "+proj=nonesuch", "EPSG:4326"}) {
        SCOPED_TRACE(proj4);
        try {
            write_map(out(), {{shp, proj4}}, {});
            ADD_FAILURE() << "written";
        } catch (const map_error& e) {
            EXPECT_EQ(std::string(e.what()), shp + ": the coordinate system given cannot be read: \"" + proj4 + "\"");
        }
        EXPECT_TRUE(nothing_left());
    }
}

// The tool's output or embedded copy over a file it reads besides the layers (the program to
// embed, the project XML, a password file) replaced it: the program it embeds into was lost
// (the input program never changes), as was the password file. Each is refused before anything
// is written, the file kept.
TEST_F(MapWriterAudit38, ToolRefusesAnOutputOverAFileItReads)
{
    const std::string shp = point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string program = (root_ / "program").string(), xml = (root_ / "project.xml").string(),
                      password = (root_ / "password").string(), copy = (root_ / "copy").string();
    put_bytes(program, std::string(700, 'p'));
    put_bytes(xml, "<Quorix/>");
    put_bytes(password, "secret\n");
    struct case_t {
        std::string options;
        std::string over;
    };
    const case_t cases[] = {
        {"--output '" + program + "' --embed '" + program + "' --embedded '" + copy + "'", program},
        {"--output '" + xml + "' --project '" + xml + "'", xml},
        {"--output '" + password + "' --password-file '" + password + "'", password},
        {"--output '" + out() + "' --password-file '" + password + "' --embed '" + program + "' --embedded '" +
             password + "'",
         password},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string before = bytes_of(c.over);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' " + c.options + " --proj4 '" + wgs84 +
                                    "' '" + shp + "' > '" + (root_ / "stdout").string() + "' 2> '" +
                                    (root_ / "stderr").string() + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        const std::string error = bytes_of(root_ / "stderr");
        EXPECT_NE(error.find(c.over + ": names the input " + c.over), std::string::npos) << error;
        EXPECT_EQ(bytes_of(c.over), before);
        EXPECT_TRUE(nothing_left());
        EXPECT_FALSE(fs::exists(copy));
    }
}

namespace {

// A polyline or polygon record with points and no parts (part count 0 at content byte 36, point
// count 2 at 40, the points from 44) is refused: shapelib reads it, and the writer would store
// points that belong to no part.
TEST_F(MapWriterAudit38, RecordWithPointsButNoPartsIsRefused)
{
    for (const std::int32_t type : {3, 5, 13, 23}) {
        SCOPED_TRACE(type);
        std::string content;
        append_le32(content, static_cast<std::uint32_t>(type));
        for (int k = 0; k < 4; ++k)
            append_f64(content, 0);
        append_le32(content, 0);
        append_le32(content, 2);
        for (const double v : {1.0, 2.0, 3.0, 4.0})
            append_f64(content, v);
        for (int k = 0; k < (type == 13 ? 8 : 0); ++k)
            append_f64(content, 0);  // the Z block: range and two values, then the same for M
        const std::string stem = "noparts" + std::to_string(type);
        put_shapefile(root_ / stem, type, {content});
        put_bytes(root_ / (stem + ".dbf"), dbf_bytes({{"N", 'N', 2, 0}}, {{"1"}}));
        const std::string shp = (root_ / (stem + ".shp")).string();
        EXPECT_EQ(refusal(shp), shp + ": record 1 has points but no parts");
        EXPECT_TRUE(nothing_left());
    }
}

}  // namespace
