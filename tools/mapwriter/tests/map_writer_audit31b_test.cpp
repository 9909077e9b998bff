// The map writer's shape conversion, "$$Projects$$" rows and embedded records against hand-made
// input: shapefile records built byte by byte (part starts that do not begin at 0 or go back,
// empty parts, empty shapes), each either refused naming its record or stored so that the
// engine's shape reader takes it and every point comes back; property-set names ordered by
// their UTF-16 units; texts above U+FFFF and texts longer than a block in the "ZXTI" record.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include "core/shape.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/compress/shape_value_checks.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "gis/system/property_set.h"
#include "gis/system/serial_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

void append_le32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i));
}

void append_be32(std::string& out, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i));
}

void append_double(std::string& out, double v)
{
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

// The content of a polyline (type 3) or polygon (5) record: type, box (xmin, ymin, xmax, ymax),
// part count, point count, part starts, points.
std::string poly_content(std::int32_t type, const std::vector<std::int32_t>& starts, const std::vector<double>& xy)
{
    std::string out;
    append_le32(out, static_cast<std::uint32_t>(type));
    double box[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < xy.size(); i += 2) {
        box[0] = i == 0 ? xy[i] : std::min(box[0], xy[i]);
        box[1] = i == 0 ? xy[i + 1] : std::min(box[1], xy[i + 1]);
        box[2] = i == 0 ? xy[i] : std::max(box[2], xy[i]);
        box[3] = i == 0 ? xy[i + 1] : std::max(box[3], xy[i + 1]);
    }
    for (double v : box)
        append_double(out, v);
    append_le32(out, static_cast<std::uint32_t>(starts.size()));
    append_le32(out, static_cast<std::uint32_t>(xy.size() / 2));
    for (std::int32_t s : starts)
        append_le32(out, static_cast<std::uint32_t>(s));
    for (double v : xy)
        append_double(out, v);
    return out;
}

// The content of a multipoint (type 8) record: type, box, point count, points.
std::string multipoint_content(const std::vector<double>& xy)
{
    std::string out = poly_content(8, {}, xy);
    out.erase(36, 4);  // a multipoint has no part count
    return out;
}

// The content of a null record: the type 0 alone.
std::string null_content()
{
    std::string out;
    append_le32(out, 0);
    return out;
}

// The .shp and .shx of records with the contents given: a 100-byte header (file code 9994 and
// the length in 16-bit words big-endian, version 1000 and the type little-endian, the box), then
// per record its number and content length in words (big-endian) and the content; the .shx
// holds the same header and per record its offset and content length in words.
void put_shapefile(const fs::path& base, std::int32_t type, const std::vector<std::string>& contents)
{
    std::string header;
    append_be32(header, 9994);
    header.resize(24, '\0');
    std::string shp_body;
    std::string shx_body;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        append_be32(shx_body, static_cast<std::uint32_t>((100 + shp_body.size()) / 2));
        append_be32(shx_body, static_cast<std::uint32_t>(contents[i].size() / 2));
        append_be32(shp_body, static_cast<std::uint32_t>(i + 1));
        append_be32(shp_body, static_cast<std::uint32_t>(contents[i].size() / 2));
        shp_body += contents[i];
    }
    std::string tail;
    append_le32(tail, 1000);
    append_le32(tail, static_cast<std::uint32_t>(type));
    for (double v : {0.0, 0.0, 10.0, 10.0, 0.0, 0.0, 0.0, 0.0})
        append_double(tail, v);
    std::string shp = header;
    append_be32(shp, static_cast<std::uint32_t>((100 + shp_body.size()) / 2));
    shp += tail + shp_body;
    std::string shx = header;
    append_be32(shx, static_cast<std::uint32_t>((100 + shx_body.size()) / 2));
    shx += tail + shx_body;
    put_bytes(base.string() + ".shp", shp);
    put_bytes(base.string() + ".shx", shx);
}

class MapWriterAuditMore : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_audit_more_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A layer of three records under `stem` (the DBF of all-types/point, three records).
    std::string layer(const std::string& stem, std::int32_t type, const std::vector<std::string>& contents)
    {
        put_shapefile(root_ / stem, type, contents);
        fs::copy_file(shapes_dir + "all-types/point.dbf", root_ / (stem + ".dbf"));
        return (root_ / (stem + ".shp")).string();
    }

    // The error write_map raises for the layer ("(nothing raised)" when it writes the map).
    static std::string refusal(const std::string& shp, const fs::path& out)
    {
        try {
            write_map(out.string(), {{shp, wgs84}}, {});
        } catch (const map_error& e) {
            return e.what();
        }
        return "(nothing raised)";
    }

    fs::path root_;
};

// The shapes of the map's "SHAPE" column by object id, as the engine reads them back (type 0
// for no value).
std::vector<ravel::shp_t> stored_shapes(const fs::path& file, const std::string& table, std::size_t rows)
{
    kvd::install_compressor_factory();
    kvd::install_catalogue();
    kvd::database_t db;
    const std::string narrow = file.string();
    const std::u16string path(narrow.begin(), narrow.end());
    db.open(path.c_str(), nullptr, 0, 0, 0, 0);
    const std::u16string name(table.begin(), table.end());
    kvd::TableDef* def = db.schema()->find_table(name.c_str());
    std::vector<ravel::shp_t> out(rows);
    if (def == nullptr)
        return out;
    const std::int32_t types[2] = {kvd::column_int64_alt, kvd::column_shape};
    kvd::tree_handle_t* tree = db.schema()->page_cache().get_tree(nullptr, def->getroot(0), 2, types);
    const kvd::row_layout_t& layout = *tree->layout();
    kvd::tree_row_source_t source(*tree, nullptr);
    while (const kvd::row_t* row = source.next()) {
        std::int64_t* id = nullptr;
        kvd::shape_handle_t* slot = nullptr;
        if (!layout.get_int(*row, 0, &id) || !layout.get_shape(*row, 1, &slot))
            continue;
        // Copied: a value read may borrow the node's bytes, which go with the map.
        ravel::shp_t read;
        if (slot->get_shape(read, nullptr))
            out.at(static_cast<std::size_t>(*id - 1)).assign(read.buffer(), read.size());
    }
    return out;
}

// A part list the engine's shape reader refuses (the first part not starting at the first point,
// starts going back, empty parts, a start past the points) is refused at reading, naming the
// .shp and the record, and leaves no map; parts that start at 0 and go forward come back with
// the same starts and points, as do an empty part list and one part without points.
TEST_F(MapWriterAuditMore, PartStartsTheReaderRefusesAreRefusedNamingTheirRecord)
{
    const std::vector<double> three = {0, 0, 1, 1, 2, 0};
    const std::vector<double> four = {0, 0, 1, 1, 2, 0, 3, 3};
    struct case_t {
        const char* name;
        std::int32_t type;
        std::vector<std::int32_t> starts;
        std::vector<double> xy;
        bool taken;
    };
    const case_t cases[] = {
        {"first start past 0", 3, {1}, three, false},
        {"first start before 0", 3, {-1}, three, false},
        {"first ring start past 0", 5, {2, 3}, four, false},
        {"starts going back", 3, {0, 2, 1}, four, false},
        {"empty first part", 3, {0, 0}, four, false},
        {"empty last part", 3, {0, 4}, four, false},
        {"start past the points", 3, {0, 5}, three, false},
        {"two parts", 3, {0, 2}, four, true},
        {"two rings", 5, {0, 2}, four, true},
        {"one part without points", 3, {0}, {}, true},
        {"no parts", 3, {}, {}, true},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "p" + std::to_string(k++);
        const std::string shp =
            layer(stem, c.type, {poly_content(c.type, {0}, {5, 5, 6, 6}), poly_content(c.type, c.starts, c.xy),
                                 poly_content(c.type, {0}, {7, 7, 8, 9})});
        const fs::path out = root_ / (stem + ".kvd");
        const std::string error = refusal(shp, out);
        if (!c.taken) {
            EXPECT_EQ(error.rfind(shp + ": record 2 ", 0), 0u) << error;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_EQ(error, "(nothing raised)");
        const std::vector<ravel::shp_t> shapes = stored_shapes(out, stem, 3);
        const ravel::shp_t& s = shapes[1];
        EXPECT_EQ(s.type(), c.type);
        ASSERT_EQ(s.num_points(), static_cast<std::int32_t>(c.xy.size() / 2));
        ASSERT_EQ(s.num_parts(), static_cast<std::int32_t>(c.starts.size()));
        for (std::size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_EQ(s.parts()[i], c.starts[i]) << "part " << i;
        for (std::size_t i = 0; i < c.xy.size(); ++i)
            EXPECT_NEAR(s.points()[i], c.xy[i], 1e-7) << "coordinate " << i;
        EXPECT_NO_THROW(kvd::check_part_starts(s));
    }
}

// A record of another type than its layer's (the types agree on the layout of a polyline and a
// polygon, and an M record could pass for its plain type) is refused naming it and its type, not
// stored under the layer's type; so is a layer of a type maps do not know.
TEST_F(MapWriterAuditMore, RecordOfAnotherTypeThanItsLayerIsRefused)
{
    struct case_t {
        const char* name;
        std::int32_t layer_type;
        std::int32_t record_type;
        const char* error;
    };
    const case_t cases[] = {
        {"polygon in polylines", 3, 5, ": record 2 has shape type 5 in a layer of type 3"},
        {"polyline in polygons", 5, 3, ": record 2 has shape type 3 in a layer of type 5"},
        {"polyline M in polylines", 3, 23, ": record 2 has shape type 23 in a layer of type 3"},
        {"unknown layer type", 7, 7, ": unknown shape type 7"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = std::string("t") + std::to_string(c.layer_type) + "_" + std::to_string(c.record_type);
        const std::vector<double> xy = {0, 0, 1, 1, 2, 0, 0, 0};
        const std::string shp =
            layer(stem, c.layer_type, {poly_content(c.layer_type, {0}, xy), poly_content(c.record_type, {0}, xy),
                                       poly_content(c.layer_type, {0}, xy)});
        const fs::path out = root_ / (stem + ".kvd");
        const std::string error = refusal(shp, out);
        EXPECT_EQ(error, shp + c.error);
        EXPECT_FALSE(fs::exists(out));
    }
}

// Null records and shapes without points are kept as they are, beside shapes with points, in
// every kind of layer: a null record reads back as no value, an empty multipoint or polyline as
// that type with no points; a layer with no points at all is written with its unit square.
TEST_F(MapWriterAuditMore, NullAndEmptyShapesAreKeptBesideOthers)
{
    struct case_t {
        const char* name;
        std::int32_t type;
        std::vector<std::string> records;
        std::vector<std::int32_t> types;  // of the values read back, 0 for none
        std::vector<std::int32_t> points;
    };
    const case_t cases[] = {
        {"multipoints", 8, {null_content(), multipoint_content({}), multipoint_content({1, 2, 3, 4})}, {0, 8, 8}, {0, 0, 2}},
        {"polylines", 3, {poly_content(3, {}, {}), null_content(), poly_content(3, {0}, {1, 2, 3, 4})}, {3, 0, 3}, {0, 0, 2}},
        {"nothing", 5, {null_content(), poly_content(5, {}, {}), null_content()}, {0, 5, 0}, {0, 0, 0}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shp = layer(c.name, c.type, c.records);
        const fs::path out = root_ / (std::string(c.name) + ".kvd");
        ASSERT_NO_THROW(write_map(out.string(), {{shp, wgs84}}, {}));
        const std::vector<ravel::shp_t> shapes = stored_shapes(out, c.name, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(shapes[i].type(), c.types[i]) << "record " << i + 1;
            EXPECT_EQ(shapes[i].num_points(), c.points[i]) << "record " << i + 1;
        }
    }
}

// The reported error is the largest distance in either coordinate between a point given and the
// point read back, over every layer of the map: neither more nor less. Z and M values are kept
// exactly (a layer with them is stored whole), and its points too.
TEST_F(MapWriterAuditMore, ReportedSnapErrorIsTheLargestOverEveryLayer)
{
    const char* names[] = {"naturalearth/naturalearth_lowres", "all-types/polylinez", "naturalearth/naturalearth_cities"};
    std::vector<layer_source_t> sources;
    for (const char* name : names)
        sources.push_back({shapes_dir + name + ".shp", wgs84});
    const fs::path out = root_ / "three.kvd";
    const write_report_t report = write_map(out.string(), sources, {});
    double worst = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const layer_data_t given = read_layer(shapes_dir + name + ".shp");
        const std::vector<ravel::shp_t> stored = stored_shapes(out, given.name, given.shapes.size());
        double layer_worst = 0;
        for (std::size_t i = 0; i < given.shapes.size(); ++i) {
            ASSERT_EQ(stored[i].num_points(), given.shapes[i].num_points()) << "record " << i + 1;
            for (std::int32_t k = 0; k < 2 * given.shapes[i].num_points(); ++k)
                layer_worst = std::max(layer_worst, std::fabs(stored[i].points()[k] - given.shapes[i].points()[k]));
            const ravel::unaligned_double_t* z = given.shapes[i].z_values();
            for (std::int32_t k = 0; z != nullptr && k < given.shapes[i].num_points(); ++k)
                EXPECT_EQ(static_cast<double>(stored[i].z_values()[k]), static_cast<double>(z[k]));
        }
        if (given.shapes[0].z_values() != nullptr) {
            EXPECT_EQ(layer_worst, 0.0);
        }
        worst = std::max(worst, layer_worst);
    }
    EXPECT_GT(worst, 0.0) << "no point was snapped";
    EXPECT_EQ(report.worst_snap_error, worst);
}

// Property names are kept in the order of their UTF-16 units: a character above U+FFFF (its
// surrogate D83D first) comes before U+FF21, which would follow it by code point. Each name and
// value is its unit count, then the units low byte first, surrogates as two units.
TEST_F(MapWriterAuditMore, PropertySetOrdersNamesByUtf16Units)
{
    const std::vector<std::uint8_t> bytes =
        property_set_bytes({{"\xEF\xBC\xA1", "x"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}, {{"\xEF\xBC\xA1" "b", true}});
    const std::vector<std::uint8_t> want = {
        0x01, 0x1F, 0x00, 0x00, 0x00,  // section tag 1, length 31 = 4 + 27
        0x03,                          // three properties
        0x02, 0x3D, 0xD8, 0x00, 0xDE,  // U+1F600: D83D DE00
        0x06, 0x02, 0x3D, 0xD8, 0x00, 0xDE,  // a string of the same two units
        0x01, 0x21, 0xFF,              // U+FF21
        0x06, 0x01, 0x78, 0x00,        // "x"
        0x02, 0x21, 0xFF, 0x62, 0x00,  // U+FF21 "b"
        0x01, 0x01, 0x00,              // a 16-bit 1
    };
    EXPECT_EQ(bytes, want);
}

// A metadata text longer than a block, and past 65,535 units, is stored whole: its unit count
// takes three varint bytes (70,000 = F0 A2 04), the payload runs on over the following blocks,
// the storage starts on the first boundary after it, and the text loads back unchanged.
TEST_F(MapWriterAuditMore, LongMetadataTextRunsOverBlocksAndLoadsBack)
{
    const std::string text(70000, 'a');
    embed_options_t options;
    options.texts = {{"MapGUID", text}};
    put_bytes(root_ / "program", "abc");
    write_map((root_ / "map.kvd").string(), {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    const fs::path out = root_ / "viewer";
    const embed_report_t report =
        embed_map((root_ / "program").string(), (root_ / "map.kvd").string(), out.string(), options);
    const std::string file = bytes_of(out);

    // N: the section's tag and length (5), the count (1), "AddCreationDate" (1 + 30, then 3),
    // "MapGUID" (1 + 14, the type 6, F0 A2 04, 140,000 bytes), "PasswordProtection" (1 + 36, 3).
    const std::uint32_t n = 5 + 1 + 34 + (15 + 1 + 3 + 140000) + 40;
    ASSERT_EQ(report.metadata_offset, 512u);
    ASSERT_GE(file.size(), 512u + 8 + n);
    EXPECT_EQ(file.substr(512, 8), std::string("ZXTI") + static_cast<char>(n & 0xFF) +
                                       static_cast<char>((n >> 8) & 0xFF) + static_cast<char>(n >> 16) + '\0');
    const std::size_t guid_at = 512 + 8 + 5 + 1 + 34;
    EXPECT_EQ(file.substr(guid_at, 19), std::string("\x07M\0a\0p\0G\0U\0I\0D\0\x06\xF0\xA2\x04", 19));
    EXPECT_EQ(report.storage_offset, 512 + (8 + n + 511) / 512 * 512);
    EXPECT_TRUE(std::all_of(file.begin() + 512 + 8 + n, file.begin() + static_cast<std::ptrdiff_t>(report.storage_offset),
                            [](char c) { return c == '\0'; }));
    std::uint64_t base = 0;
    int kind = 0;
    ASSERT_EQ(kvd::locate_storage(ravel::str_t(out.string().c_str()), base, kind), 0);
    EXPECT_EQ(base, report.storage_offset);

    const ravel::blob_t blob(reinterpret_cast<const std::uint8_t*>(file.data()) + 520, n);
    Mirelon::System::MemoryStream stream(blob);
    Mirelon::System::PropertySet set;
    set.Load(stream);
    const std::u16string wide(text.begin(), text.end());
    ASSERT_TRUE(set.Has(ravel::str_t(u"MapGUID")));
    EXPECT_TRUE(set.Get(ravel::str_t(u"MapGUID")) == kvd_variant_t(ravel::str_t(wide.c_str(), 70000)));
}

// A program that already carries a map (a copy made by an earlier embedding) is refused, naming
// it, with no output: the storage scan and the metadata walk take the first storage and record
// they meet, so the new map behind the old one would never be opened.
TEST_F(MapWriterAuditMore, ProgramThatAlreadyCarriesAMapIsRefused)
{
    put_bytes(root_ / "program", "abc");
    const fs::path map = root_ / "map.kvd";
    write_map(map.string(), {{shapes_dir + "all-types/point.shp", wgs84}}, {});
    embed_options_t options;
    options.texts = {{"MapGUID", "{1}"}};
    const fs::path first = root_ / "viewer";
    embed_map((root_ / "program").string(), map.string(), first.string(), options);

    const fs::path second = root_ / "viewer2";
    options.texts = {{"MapGUID", "{2}"}};
    std::string error = "(nothing raised)";
    try {
        const embed_report_t report = embed_map(first.string(), map.string(), second.string(), options);
        std::uint64_t base = 0;
        int kind = 0;
        ASSERT_EQ(kvd::locate_storage(ravel::str_t(second.string().c_str()), base, kind), 0);
        EXPECT_EQ(base, report.storage_offset) << "the scan finds the first map";
    } catch (const map_error& e) {
        error = e.what();
    }
    EXPECT_NE(error.find(first.string()), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(temporaries_beside(root_ / "viewer2"), std::vector<std::string>{});
}

#ifdef ORTELLE_MAPWRITER
// A project file the tool is given but cannot take a project from (an empty file, a folder) is
// refused with no map left, not written as a map without its project.
TEST_F(MapWriterAuditMore, ToolRefusesAProjectFileThatGivesNoProject)
{
    put_bytes(root_ / "empty.xml", "");
    fs::create_directories(root_ / "folder.xml");
    put_bytes(root_ / "project.xml",
              "<Quorix><Map><Layers><FeatureLayer><FeatureClass Name=\"point\"/></FeatureLayer></Layers></Map></Quorix>");
    struct case_t {
        const char* file;
        bool written;
    };
    const fs::path out = root_ / "out.kvd";
    for (const case_t& c : {case_t{"empty.xml", false}, case_t{"folder.xml", false}, case_t{"project.xml", true}}) {
        SCOPED_TRACE(c.file);
        fs::remove(out);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out.string() +
                                    "' --proj4 '" + wgs84 + "' --project '" + (root_ / c.file).string() + "' '" +
                                    shapes_dir + "all-types/point.shp' > '" + (root_ / "stdout").string() + "' 2> '" +
                                    (root_ / "stderr").string() + "'";
        const int status = std::system(command.c_str());
        const std::string error = bytes_of(root_ / "stderr");
        EXPECT_EQ(status == 0, c.written) << error;
        EXPECT_EQ(fs::exists(out), c.written);
        if (!c.written) {
            EXPECT_NE(error.find((root_ / c.file).string()), std::string::npos) << error;
        }
    }
}
#endif

}  // namespace
