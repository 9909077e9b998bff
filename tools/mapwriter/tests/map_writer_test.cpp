// Maps written from shapefiles and read back by the engine: column trees through their tree
// handles, the spatial index against keys recomputed from the stored bounds, damaged input
// refused without output, and reproducible bytes.
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"
#include "tiny_layer.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/schema.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/param_list.h"
#include "db/storage/hash_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class MapWriter : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(MapWriter, SameInputAndRandomValueWriteIdenticalFiles)
{
    write_options_t options;
    options.random_value = 0x12345678u;
    const fs::path a = root_ / "a.kvd";
    const fs::path b = root_ / "b.kvd";
    write_layers(a.string(), {tiny_layer()}, {wgs84}, options);
    write_layers(b.string(), {tiny_layer()}, {wgs84}, options);
    const std::string first = bytes_of(a);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, bytes_of(b));
    EXPECT_EQ(temporaries_beside(root_ / "a.kvd"), std::vector<std::string>{});
}

// One value of a column tree's entry as text (ints, doubles with 17 digits, strings), or
// "<null>" for an entry without its value.
struct opened_map_t {
    explicit opened_map_t(const fs::path& file, const std::vector<std::uint8_t>& key = {})
        : path(u16(file.string()))
    {
        db.open(path.c_str(), key.empty() ? nullptr : key.data(), static_cast<std::int32_t>(key.size()), 0, 0, 0);
    }
    kvd::Schema& schema() { return *db.schema(); }

    // Every entry of column `position` of the table: (object id, value text).
    std::vector<std::pair<std::int64_t, std::string>> column(kvd::TableDef& table, std::int32_t position)
    {
        const std::int32_t types[2] = {kvd::column_int64_alt, table.column(position).type};
        kvd::tree_handle_t* tree = schema().page_cache().get_tree(nullptr, table.getroot(position), 2, types);
        const kvd::row_layout_t& layout = *tree->layout();
        std::vector<std::pair<std::int64_t, std::string>> out;
        kvd::tree_row_source_t rows(*tree, nullptr);
        while (const kvd::row_t* row = rows.next()) {
            std::int64_t* id = nullptr;
            EXPECT_TRUE(layout.get_int(*row, 0, &id));
            std::string text = "<null>";
            if (row->present > 1) {
                std::int64_t* i = nullptr;
                kvd::real_slot_t* d = nullptr;
                kvd::str_value_t* s = nullptr;
                if (layout.get_string(*row, 1, &s) && layout.column_type(1) == kvd::column_string)
                    text = s->data != nullptr ? std::string(s->data, s->length) : "";
                else if (layout.column_type(1) == kvd::column_double && layout.get_double(*row, 1, &d))
                    text = number_text(d->value);
                else if (layout.get_int(*row, 1, &i))
                    text = std::to_string(*i);
            }
            out.emplace_back(*id, text);
        }
        return out;
    }

    std::u16string path;
    kvd::database_t db;
};

std::string value_text(const attribute_value_t& v, std::int32_t type)
{
    if (v.null)
        return "<null>";
    if (type == kvd::column_string)
        return v.text;
    if (type == kvd::column_double)
        return number_text(v.real);
    return std::to_string(v.integer);
}

struct layer_case_t {
    const char* path;
    std::size_t rows;
};

const layer_case_t layer_cases[] = {
    {"naturalearth/naturalearth_lowres.shp", 177}, {"naturalearth/naturalearth_cities.shp", 243},
    {"world/world.shp", 177},                      {"all-types/point.shp", 0},
    {"all-types/pointz.shp", 0},                   {"all-types/pointm.shp", 0},
    {"all-types/multipoint.shp", 0},               {"all-types/multipointz.shp", 0},
    {"all-types/multipointm.shp", 0},              {"all-types/polyline.shp", 0},
    {"all-types/polylinez.shp", 0},                {"all-types/polylinem.shp", 0},
    {"all-types/polygon.shp", 0},                  {"all-types/polygonz.shp", 0},
    {"all-types/polygonm.shp", 0},
};

// The countries' DBF is ISO-8859-1 by its .cpg: its names reach the map as UTF-8.
TEST_F(MapWriter, DbfTextIsConvertedFromItsCodePage)
{
    const layer_data_t layer = read_layer(shapes_dir + "naturalearth/naturalearth_lowres.shp");
    std::size_t name = layer.columns.size();
    for (std::size_t c = 0; c < layer.columns.size(); ++c)
        if (layer.columns[c].name == "name")
            name = c;
    ASSERT_LT(name, layer.columns.size());
    EXPECT_EQ(layer.columns[name].type, kvd::column_string);
    bool found = false;
    for (const auto& row : layer.rows)
        found = found || row[name].text == "C\xC3\xB4te d'Ivoire";
    EXPECT_TRUE(found);
    EXPECT_EQ(to_utf8("\xE9t\xE9", ""), "\xC3\xA9t\xC3\xA9") << "CP1252 without a .cpg";
    EXPECT_THROW(to_utf8("x", "no such code page"), map_error);
}

TEST_F(MapWriter, LayersComeBackThroughTheEngine)
{
    for (const layer_case_t& c : layer_cases) {
        SCOPED_TRACE(c.path);
        const layer_data_t layer = read_layer(shapes_dir + c.path);
        if (c.rows != 0) {
            EXPECT_EQ(layer.shapes.size(), c.rows);
        }
        ASSERT_FALSE(layer.shapes.empty());
        const fs::path file = root_ / "map.kvd";
        write_options_t options;
        options.random_value = 7;
        const write_report_t report = write_map(file.string(), {{shapes_dir + c.path, wgs84}}, options);
        EXPECT_EQ(report.rows, layer.shapes.size());
        EXPECT_LT(report.worst_snap_error, 1e-6);

        opened_map_t map(file);
        kvd::TableDef* table = map.schema().find_table(u16(layer.name).c_str());
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->column_count(), static_cast<std::int32_t>(layer.columns.size() + 1));
        EXPECT_EQ(table->column(0).name, u"SHAPE");
        kvd::param_list_t shape_text(table->column(0).text.c_str());
        ASSERT_NE(shape_text.value_of(u"projection_string_proj4"), nullptr);
        EXPECT_EQ(std::u16string(shape_text.value_of(u"projection_string_proj4")).substr(0, 14), u"+proj=longlat ");
        EXPECT_EQ(table->object_id_counter(), layer.shapes.size() + 1);
        for (std::size_t col = 0; col < layer.columns.size(); ++col) {
            const auto entries = map.column(*table, static_cast<std::int32_t>(col + 1));
            ASSERT_EQ(entries.size(), layer.rows.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(entries[i].first, static_cast<std::int64_t>(i + 1));
                EXPECT_EQ(entries[i].second, value_text(layer.rows[i][col], layer.columns[col].type))
                    << layer.columns[col].name << " of " << i + 1;
            }
        }

        // The spatial index: one (key, id) per shape with points, keyed on the grid of the
        // bounds stored in the index's text.
        ASSERT_EQ(table->index_count(), 1);
        double full[4];
        std::int64_t cells = 0;
        table->spatial_grid(full[0], full[2], full[1], full[3], cells);
        EXPECT_EQ(cells, 1000000);
        std::vector<std::pair<std::int64_t, kvd::spatial_key_t>> expected;
        for (std::size_t i = 0; i < layer.shapes.size(); ++i) {
            if (layer.shapes[i].num_points() == 0)
                continue;
            const ravel::bbox_t e = layer.shapes[i].extent();
            const double box[4] = {e.xmin, e.ymin, e.xmax, e.ymax};
            kvd::spatial_key_t key{};
            key.from_extent(box, full, static_cast<std::int32_t>(cells));
            expected.emplace_back(static_cast<std::int64_t>(i + 1), key);
        }
        kvd::tree_handle_t* index = table->open_index(0, nullptr, 0);
        ASSERT_NE(index, nullptr);
        std::size_t seen = 0;
        kvd::tree_row_source_t keys(*index, nullptr);
        while (const kvd::row_t* row = keys.next()) {
            kvd::spatial_key_t* key = nullptr;
            std::int64_t* id = nullptr;
            ASSERT_TRUE(index->layout()->get_rect(*row, 0, &key));
            ASSERT_TRUE(index->layout()->get_int(*row, 1, &id));
            ASSERT_GE(*id, 1);
            ASSERT_LE(*id, static_cast<std::int64_t>(layer.shapes.size()));
            const auto& want = *std::find_if(expected.begin(), expected.end(),
                                             [&](const auto& e) { return e.first == *id; });
            EXPECT_EQ(key->x_min, want.second.x_min);
            EXPECT_EQ(key->x_max, want.second.x_max);
            EXPECT_EQ(key->y_min, want.second.y_min);
            EXPECT_EQ(key->y_max, want.second.y_max);
            ++seen;
        }
        EXPECT_EQ(seen, expected.size());
    }
}

// Copies a layer's files into the folder; returns the new .shp path.
std::string copy_layer(const std::string& source_shp, const fs::path& folder)
{
    fs::path base(source_shp);
    base.replace_extension();
    for (const char* ext : {".shp", ".shx", ".dbf", ".cpg", ".prj"}) {
        const fs::path from = base.string() + ext;
        if (fs::exists(from))
            fs::copy_file(from, folder / (base.filename().string() + ext));
    }
    return (folder / (base.filename().string() + ".shp")).string();
}

struct damage_case_t {
    const char* name;
    const char* layer;
    const char* file;  // extension of the file damaged
    // Changes the file's bytes.
    void (*damage)(std::string& bytes);
    const char* expected;  // in the error text, after the damaged file's name
};

const damage_case_t damage_cases[] = {
    // Half the file gone: later records lie past its end.
    {"truncated", "naturalearth/naturalearth_cities.shp", ".shp",
     [](std::string& b) { b.resize(b.size() / 2); }, "lies past the end"},
    // Record 1 (content at byte 108) claims a million points (count at content + 40).
    {"too many points", "all-types/polyline.shp", ".shp",
     [](std::string& b) { put_le32(b, 148, 1000000); }, "record 1 claims more points than it holds"},
    // A negative part count.
    {"negative parts", "all-types/polygon.shp", ".shp",
     [](std::string& b) { put_le32(b, 144, 0xFFFFFFFFu); }, "record 1 has a negative part or point count"},
    // The DBF header's record count (bytes 4 to 7) far past what the file holds.
    {"bad dbf header", "all-types/point.shp", ".dbf",
     [](std::string& b) { put_le32(b, 4, 0x7FFFFFFFu); }, ""},
    // A DBF that is not one at all.
    {"not a dbf", "all-types/point.shp", ".dbf", [](std::string& b) { b = "hello"; }, ""},
    {"multipatch", "all-types/multipatch.shp", ".shp", [](std::string&) {}, "multipatch"},
    // A .prj the projection library cannot read.
    {"bad prj", "naturalearth/naturalearth_cities.shp", ".prj", [](std::string& b) { b = "GEOGCS[nonsense"; },
     "coordinate system cannot be read"},
};

TEST_F(MapWriter, DamagedShapefilesAreRefusedNamingFileAndRecord)
{
    for (const damage_case_t& c : damage_cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.name;
        fs::create_directories(folder);
        const std::string shp = copy_layer(shapes_dir + c.layer, folder);
        fs::path damaged(shp);
        damaged.replace_extension(c.file);
        std::string bytes = bytes_of(damaged);
        c.damage(bytes);
        put_bytes(damaged, bytes);

        const fs::path out = root_ / "damaged.kvd";
        std::string error = "(nothing raised)";
        try {
            write_map(out.string(), {{shp, wgs84}}, {});
        } catch (const map_error& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(damaged.filename().string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(temporaries_beside(root_ / "damaged.kvd"), std::vector<std::string>{});
    }
}

// The map's records are stored large ones first, so that the small ones (catalogue, nodes) fill
// what the chain pages leave of their blocks: beyond the header, directory and first bucket the
// file takes no more blocks than it has records too large for two to share one.
TEST_F(MapWriter, SmallRecordsShareTheBlocksOfLargeOnes)
{
    constexpr std::uint64_t block = 16384;
    const fs::path file = root_ / "countries.kvd";
    write_map(file.string(), {{shapes_dir + "world/world.shp", wgs84}}, {});
    kvd::hash_file_ptr map(kvd::hash_file_open(file.string(), 0, static_cast<int>(block),
                                               kvd::hash_file_reader | kvd::hash_file_no_lock, 0600, nullptr));
    ASSERT_TRUE(map);
    std::uint64_t large = 0;
    std::uint64_t small = 0;
    for (std::uint32_t page = 0; page < 1000; ++page) {
        const std::uint8_t key[4] = {static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8), 0, 0};
        std::vector<std::uint8_t> data;
        if (kvd::hash_file_fetch(map.get(), key, sizeof key, data))
            ++(sizeof key + data.size() > block / 2 ? large : small);
    }
    EXPECT_GE(large, 3u) << "the countries' chain spans pages";
    EXPECT_GE(small, 5u);
    EXPECT_LE(fs::file_size(file), (3 + large) * block);
}

TEST_F(MapWriter, LayerWithoutCoordinateSystemIsRefused)
{
    const fs::path out = root_ / "map.kvd";
    EXPECT_THROW(write_map(out.string(), {{shapes_dir + "all-types/point.shp", ""}}, {}), map_error);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(MapWriter, PasswordedMapOpensWithItsKeyOnly)
{
    const fs::path file = root_ / "locked.kvd";
    write_options_t options;
    options.password = "Kartenpasswort \u00e9";
    write_layers(file.string(), {tiny_layer()}, {wgs84}, options);
    {
        opened_map_t map(file, password_key(options.password));
        kvd::TableDef* table = map.schema().find_table(u"towns");
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(map.column(*table, 1).size(), 3u);
    }
    for (const std::string& wrong : {std::string(), std::string("kartenpasswort \u00e9")}) {
        const std::vector<std::uint8_t> key = wrong.empty() ? std::vector<std::uint8_t>{} : password_key(wrong);
        bool refused = false;
        try {
            opened_map_t map(file, key);
            refused = map.schema().find_table(u"towns") == nullptr;
        } catch (const char*) {
            refused = true;
        }
        EXPECT_TRUE(refused) << "key of \"" << wrong << "\"";
    }
}

// The page key is the MD5 of the password's UTF-16LE units: "a" is the bytes 61 00.
TEST_F(MapWriter, PasswordKeyIsMd5OfUtf16Units)
{
    const std::vector<std::uint8_t> key = password_key("a");
    // MD5 of 61 00, worked out separately: 4144e195f46de78a3623da7364d04f11.
    const std::uint8_t expected[16] = {0x41, 0x44, 0xe1, 0x95, 0xf4, 0x6d, 0xe7, 0x8a,
                                       0x36, 0x23, 0xda, 0x73, 0x64, 0xd0, 0x4f, 0x11};
    EXPECT_EQ(key, std::vector<std::uint8_t>(expected, expected + 16));
}

// Names and passwords reach the map as UTF-16: characters above U+FFFF as surrogate pairs, not
// cut to their low 16 bits (U+20BB7 is not U+0BB7).
TEST_F(MapWriter, TextsAboveTheBasicPlaneBecomeSurrogatePairs)
{
    struct text_case_t {
        const char* utf8;
        bool valid;
        std::u16string units;
    };
    const text_case_t cases[] = {
        {"a\xC3\xA9", true, u"a\u00E9"},
        {"\xF0\xA0\xAE\xB7", true, {0xD842, 0xDFB7}},
        {"\xEF\xBB\xBFx", true, u"x"},  // a leading byte-order mark is dropped
        {"\xEF\xBB\xBE", true, u"\uFEFE"},  // a character that starts like the mark is kept
        {"", true, u""},
        {"\xA0", false, u""},              // a continuation byte alone
        {"\xF0\xA0\xAE", false, u""},    // a sequence cut short
        {"\xED\xA0\x80", false, u""},    // an encoded surrogate
        {"\xC0\x80", false, u""},         // an overlong zero
    };
    for (const text_case_t& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::u16string units = u"untouched";
        EXPECT_EQ(utf16_of_utf8(c.utf8, units), c.valid);
        EXPECT_EQ(units, c.valid ? c.units : u"untouched");
    }

    // U+1F600 is the units D83D DE00, the bytes 3D D8 00 DE; their MD5, worked out separately:
    // 713b431f5caa0d142bea157989c96852.
    const std::uint8_t expected[16] = {0x71, 0x3b, 0x43, 0x1f, 0x5c, 0xaa, 0x0d, 0x14,
                                       0x2b, 0xea, 0x15, 0x79, 0x89, 0xc9, 0x68, 0x52};
    EXPECT_EQ(password_key("\xF0\x9F\x98\x80"), std::vector<std::uint8_t>(expected, expected + 16));

    layer_data_t layer = tiny_layer();
    layer.name = "t\xF0\xA0\xAE\xB7";
    const fs::path file = root_ / "pairs.kvd";
    write_layers(file.string(), {layer}, {wgs84}, write_options_t{});
    opened_map_t map(file);
    const char16_t name[] = {u't', 0xD842, 0xDFB7, 0};
    EXPECT_NE(map.schema().find_table(name), nullptr);
    const char16_t cut[] = {u't', 0x0BB7, 0};
    EXPECT_EQ(map.schema().find_table(cut), nullptr);
}

TEST_F(MapWriter, ProjectsTableHoldsDomainsMetaInfoAndProjectLast)
{
    write_options_t options;
    options.workspace_domains = "domains";
    options.meta_info = {{"MapGUID", "{42}"}};
    // Longer than a node keeps inline, so the body goes to a page chain.
    options.project_xml = "<Quorix><Map><Layer><FeatureClass Name=\"towns\"/></Layer></Map>" +
                          std::string(5000, ' ') + "</Quorix>";
    const fs::path file = root_ / "map.kvd";
    write_layers(file.string(), {tiny_layer()}, {wgs84}, options);

    opened_map_t map(file);
    kvd::TableDef* table = map.schema().find_table(u"$$Projects$$");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->column_count(), 3);
    EXPECT_EQ(table->column(0).type, kvd::column_string);
    EXPECT_EQ(table->column(2).type, kvd::column_blob);
    const auto names = map.column(*table, 0);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].second, "WorkspaceDomains");
    EXPECT_EQ(names[1].second, "MetaInfo");
    EXPECT_EQ(names[2].second, "Project");

    const std::int32_t types[2] = {kvd::column_int64_alt, kvd::column_blob};
    kvd::tree_handle_t* tree = map.schema().page_cache().get_tree(nullptr, table->getroot(2), 2, types);
    kvd::tree_row_source_t rows(*tree, nullptr);
    std::vector<std::string> bodies;
    while (const kvd::row_t* row = rows.next()) {
        kvd::blob_handle_t* blob = nullptr;
        ASSERT_TRUE(tree->layout()->get_blob(*row, 1, &blob));
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        ASSERT_TRUE(blob->read_all(map.schema().get_storage(), nullptr, &bytes, &length, nullptr));
        bodies.emplace_back(reinterpret_cast<const char*>(bytes), length);
        kvd::kvd_free(bytes);
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "domains");
    // The property set: a section (tag 1, a length of 30 counting itself and what follows), one
    // property, its name (7 units, UTF-16LE) and a string variant (type 6, 4 units).
    const char meta[] = "\x01\x1e\x00\x00\x00"
                        "\x01"
                        "\x07M\0a\0p\0G\0U\0I\0D\0"
                        "\x06\x04{\0004\0002\0}\0";
    EXPECT_EQ(bodies[1], std::string(meta, sizeof meta - 1));
    EXPECT_EQ(bodies[2], options.project_xml);
}

TEST_F(MapWriter, ProjectNamingAMissingTableIsRefused)
{
    const char* projects[] = {
        "<Quorix><Layer><FeatureClass Name=\"roads\"/></Layer></Quorix>",  // no such table
        "<Quorix><Layer>",                                                  // not well-formed
        "\xEF\xBB\xBF<Quorix/>",                                           // a byte-order mark
    };
    for (const char* xml : projects) {
        SCOPED_TRACE(xml);
        write_options_t options;
        options.project_xml = xml;
        const fs::path file = root_ / "map.kvd";
        EXPECT_THROW(write_layers(file.string(), {tiny_layer()}, {wgs84}, options), map_error);
        EXPECT_FALSE(fs::exists(file));
    }
}

}  // namespace
