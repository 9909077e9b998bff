// Maps written from shapefiles and read back the way a client reads them: rows through the
// server's select cursor over an in-process request (attributes equal, shapes within the snap
// error the writer reported), and spatial queries through the table's spatial index and the
// select by extent, each equal to a filter over every input shape.
#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include "db/catalog/schema.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/shape_box.h"
#include "db/catalog/spatial_index.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/database.h"
#include "db/engine/request.h"
#include "db/engine/spatial_key.h"
#include "db/engine/variant.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

std::u16string u16(const std::string& s)
{
    ravel::str_t text;
    text.from_utf8(s.c_str());
    return text.c_str() != nullptr ? std::u16string(text.c_str()) : std::u16string();
}

std::string utf8_of(const ravel::str_t& text)
{
    std::string out(static_cast<std::size_t>(text.utf8_length()) + 1, '\0');
    out.resize(static_cast<std::size_t>(text.to_utf8(out.data(), static_cast<int>(out.size()))));
    return out;
}

// A layer written into a map of its own and the map opened again.
class ReadBack : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_read_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        db_.close_if_open();
        fs::remove_all(root_);
    }

    void write_and_open(const std::string& shp)
    {
        db_.close_if_open();
        layer_ = read_layer(shapes_dir + shp);
        const fs::path file = root_ / "map.kvd";
        write_options_t options;
        options.random_value = 11;
        report_ = write_map(file.string(), {{shapes_dir + shp, wgs84}}, options);
        path_ = u16(file.string());
        db_.open(path_.c_str(), nullptr, 0, 0, 0, 0);
        table_name_ = u16(layer_.name);
    }

    kvd::Schema& schema() { return *db_.schema(); }

    // Runs a select cursor to its end, each row read with the client's conversions. The cursor
    // is registered with the schema, which destroys it when the map closes.
    std::vector<std::vector<kvd_variant_t>> rows(kvd::RSetSelect& cursor, const std::vector<std::int32_t>& types)
    {
        const kvd::item_t* list = kvd::arena_list(arena_, {kvd::request_first_rows, 0, 0, 1, 0, 0});
        kvd::inproc_request_t request(list, nullptr, nullptr, nullptr);
        std::vector<std::vector<kvd_variant_t>> out;
        for (bool first = true;; first = false) {
            if (first)
                cursor.execute(request);
            else
                cursor.fetch(request);
            request.rewind();
            std::int32_t more = -1;
            EXPECT_TRUE(request.read_int(more));
            if (more != 1 || out.size() > layer_.shapes.size()) {
                EXPECT_EQ(more, 0);
                return out;
            }
            std::vector<kvd_variant_t> row(types.size());
            for (std::size_t c = 0; c < types.size(); ++c)
                kvd::read_row_value(request, types[c], row[c]);
            out.push_back(std::move(row));
        }
    }

    // The ids a select by extent answers, sorted.
    std::vector<std::int64_t> ids_in(const ravel::bbox_t& extent)
    {
        auto* cursor = new kvd::RSetSelectExtent(schema(), nullptr, table_name_.c_str(), {u"$OBJECTID$"}, extent);
        std::vector<std::int64_t> out;
        for (const auto& row : rows(*cursor, {kvd::column_int64_alt}))
            out.push_back(row[0].Get<std::int64_t>());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    layer_data_t layer_;
    write_report_t report_;
    std::u16string path_;
    std::u16string table_name_;
    kvd::database_t db_;
    kvd::arena_t arena_;
};

const char* const layers[] = {
    "naturalearth/naturalearth_lowres.shp", "naturalearth/naturalearth_cities.shp",
    "all-types/point.shp",                  "all-types/pointz.shp",
    "all-types/pointm.shp",                 "all-types/multipoint.shp",
    "all-types/multipointz.shp",            "all-types/multipointm.shp",
    "all-types/polyline.shp",               "all-types/polylinez.shp",
    "all-types/polylinem.shp",              "all-types/polygon.shp",
    "all-types/polygonz.shp",               "all-types/polygonm.shp",
};

// The value a DBF field was read as, in the variant the client gets for its column type.
void expect_value(const kvd_variant_t& got, const attribute_value_t& want, std::int32_t type)
{
    if (want.null) {
        EXPECT_TRUE(got.empty());
        return;
    }
    switch (type) {
    case kvd::column_string:
        ASSERT_EQ(got.type(), kvd_string);
        EXPECT_EQ(utf8_of(got.Get<ravel::str_t>()), want.text);
        break;
    case kvd::column_int:
        ASSERT_EQ(got.type(), kvd_int);
        EXPECT_EQ(got.Get<std::int32_t>(), want.integer);
        break;
    case kvd::column_int64:
        ASSERT_EQ(got.type(), kvd_int64);
        EXPECT_EQ(got.Get<std::int64_t>(), want.integer);
        break;
    case kvd::column_double:
        ASSERT_EQ(got.type(), kvd_double);
        EXPECT_EQ(got.Get<double>(), want.real);  // doubles are kept exactly
        break;
    default:
        ADD_FAILURE() << "unexpected column type " << type;
    }
}

// Same kind, parts and point count; every x and y within `error`, Z and M values exact.
void expect_shape(const ravel::shp_t& got, const ravel::shp_t& want, double error)
{
    ASSERT_EQ(got.type(), want.type());
    ASSERT_EQ(got.num_parts(), want.num_parts());
    ASSERT_EQ(got.num_points(), want.num_points());
    for (std::int32_t p = 0; p < want.num_parts(); ++p)
        EXPECT_EQ(got.part_size(p), want.part_size(p)) << "part " << p;
    for (std::int32_t k = 0; k < want.num_points(); ++k) {
        EXPECT_LE(std::fabs(got.point_at(k)[0] - want.point_at(k)[0]), error) << "x of point " << k;
        EXPECT_LE(std::fabs(got.point_at(k)[1] - want.point_at(k)[1]), error) << "y of point " << k;
    }
    EXPECT_EQ(got.has_z(), want.has_z());
    EXPECT_EQ(got.has_m(), want.has_m());
    if (want.has_z() && want.z_values() != nullptr && got.z_values() != nullptr) {
        for (std::int32_t k = 0; k < want.num_points(); ++k) {
            EXPECT_NEAR(got.z_values()[k], want.z_values()[k], 1e-6) << "z of point " << k;
        }
    }
    if (want.has_m() && want.m_values() != nullptr && got.m_values() != nullptr) {
        for (std::int32_t k = 0; k < want.num_points(); ++k) {
            EXPECT_NEAR(got.m_values()[k], want.m_values()[k], 1e-6) << "m of point " << k;
        }
    }
}

TEST_F(ReadBack, SelectCursorAnswersEveryRowAsWritten)
{
    for (const char* shp : layers) {
        SCOPED_TRACE(shp);
        write_and_open(shp);
        std::vector<std::u16string> names = {u"$OBJECTID$", u"SHAPE"};
        std::vector<std::int32_t> types = {kvd::column_int64_alt, kvd::column_shape};
        for (const attribute_column_t& c : layer_.columns) {
            names.push_back(u16(c.name));
            types.push_back(c.type);
        }
        auto* cursor = new kvd::RSetSelect(schema(), nullptr, table_name_.c_str(), names);
        const auto got = rows(*cursor, types);
        ASSERT_EQ(got.size(), layer_.shapes.size());
        EXPECT_LT(report_.worst_snap_error, 1e-6);
        for (std::size_t r = 0; r < got.size(); ++r) {
            SCOPED_TRACE("row " + std::to_string(r + 1));
            EXPECT_EQ(got[r][0].Get<std::int64_t>(), static_cast<std::int64_t>(r + 1));
            const ravel::shp_t& want = layer_.shapes[r];
            if (want.type() == 0) {
                EXPECT_TRUE(got[r][1].empty());
            } else {
                ASSERT_EQ(got[r][1].type(), kvd_shape);
                expect_shape(got[r][1].Get<ravel::shp_t>(), want, report_.worst_snap_error);
            }
            for (std::size_t c = 0; c < layer_.columns.size(); ++c) {
                SCOPED_TRACE(layer_.columns[c].name);
                expect_value(got[r][c + 2], layer_.rows[r][c], layer_.columns[c].type);
            }
        }
    }
}

// The four grid coordinates of a rectangle key.
struct grid_box_t {
    std::uint32_t x0, x1, y0, y1;
};

grid_box_t grid_box(const kvd::spatial_key_t& key)
{
    return {static_cast<std::uint32_t>(key.x_min), static_cast<std::uint32_t>(key.x_max),
            static_cast<std::uint32_t>(key.y_min), static_cast<std::uint32_t>(key.y_max)};
}

ravel::shp_t triangle(const double q[4])
{
    ravel::shp_t shape;
    EXPECT_TRUE(shape.init(ravel::shape_polygon, 4, 1));
    shape.parts()[0] = 0;
    const double xy[8] = {q[0], q[1], q[2], q[1], q[0], q[3], q[0], q[1]};
    shape.set_points(xy, 4);
    shape.update_extent();
    return shape;
}

// Windows over the layer's extent (and a little beyond), in every search mode, against a filter
// over the input shapes: their rectangles put on the index's grid the way the engine keys a
// shape, the query's corners (cut to the index's extent) by the index's own grid mapping. For
// rectangles that meet or contain the window the grid can only gain shapes over an exact filter
// in world coordinates, never lose one: those answers are checked to be contained.
TEST_F(ReadBack, SpatialQueriesMatchAFilterOverTheInputShapes)
{
    for (const char* shp : {"naturalearth/naturalearth_lowres.shp", "naturalearth/naturalearth_cities.shp",
                            "all-types/polylinez.shp"}) {
        SCOPED_TRACE(shp);
        write_and_open(shp);
        kvd::TableDef* table = schema().find_table(table_name_.c_str());
        ASSERT_NE(table, nullptr);
        std::unique_ptr<kvd::BTree2dRectSpatial> index = kvd::BTree2dRectSpatial::open(*table, 0, nullptr);
        ASSERT_NE(index, nullptr);
        const double* full = index->full_extent();
        struct input_t {
            std::int64_t id;
            ravel::bbox_t world;
            grid_box_t grid;
        };
        std::vector<input_t> inputs;
        for (std::size_t i = 0; i < layer_.shapes.size(); ++i) {
            const ravel::shp_t& s = layer_.shapes[i];
            if (s.type() == 0 || s.num_points() == 0)
                continue;
            const ravel::bbox_t e = s.extent();
            const double box[4] = {e.xmin, e.ymin, e.xmax, e.ymax};
            kvd::spatial_key_t key{};
            key.from_extent(box, full, index->cell_count());
            inputs.push_back({static_cast<std::int64_t>(i + 1), e, grid_box(key)});
        }

        std::mt19937_64 random(2024);
        const double width = full[2] - full[0], height = full[3] - full[1];
        std::uniform_real_distribution<double> x_at(full[0] - 0.05 * width, full[2] + 0.05 * width);
        std::uniform_real_distribution<double> y_at(full[1] - 0.05 * height, full[3] + 0.05 * height);
        std::exponential_distribution<double> size(8.0);  // a mean of an eighth of the extent
        std::size_t hits = 0;
        for (int q = 0; q < 200; ++q) {
            const double x = x_at(random), y = y_at(random);
            // Every tenth window is a point: the contains mode needs small ones.
            const double w = q % 10 == 0 ? 0 : size(random) * width, h = q % 10 == 0 ? 0 : size(random) * height;
            const double query[4] = {x, y, x + w, y + h};
            // The index answers a window reaching past its extent as the window cut to it.
            const std::uint32_t qx0 = index->grid_x(std::clamp(query[0], full[0], full[2]));
            const std::uint32_t qx1 = index->grid_x(std::clamp(query[2], full[0], full[2]));
            const std::uint32_t qy0 = index->grid_y(std::clamp(query[1], full[1], full[3]));
            const std::uint32_t qy1 = index->grid_y(std::clamp(query[3], full[1], full[3]));
            // A window wholly beside the extent, further than keys reach (under three cells),
            // meets nothing.
            const double reach_x = 3 * width / index->cell_count(), reach_y = 3 * height / index->cell_count();
            const bool beside = query[2] < full[0] - reach_x || query[0] > full[2] + reach_x ||
                                query[3] < full[1] - reach_y || query[1] > full[3] + reach_y;
            const ravel::shp_t tri = triangle(query);
            for (const std::int32_t mode :
                 {kvd::spatial_intersects, kvd::spatial_contains, kvd::spatial_within, kvd::spatial_shape}) {
                std::multiset<std::int64_t> expected, exact;
                for (const input_t& in : inputs) {
                    const grid_box_t& g = in.grid;
                    const ravel::bbox_t& e = in.world;
                    bool hit = false, exact_hit = false;
                    switch (mode) {
                    case kvd::spatial_contains:
                        hit = g.x0 <= qx0 && g.x1 >= qx1 && g.y0 <= qy0 && g.y1 >= qy1;
                        exact_hit = e.xmin <= query[0] && e.xmax >= query[2] && e.ymin <= query[1] &&
                                    e.ymax >= query[3];
                        break;
                    case kvd::spatial_within:
                        // A key's maximum is the cell after its shape's: the grid may lose a
                        // shape that lies just within, so there is no exact filter to compare.
                        hit = g.x0 >= qx0 && g.x1 <= qx1 && g.y0 >= qy0 && g.y1 <= qy1;
                        break;
                    default:
                        hit = g.x0 <= qx1 && g.x1 >= qx0 && g.y0 <= qy1 && g.y1 >= qy0;
                        exact_hit = e.xmin <= query[2] && e.xmax >= query[0] && e.ymin <= query[3] &&
                                    e.ymax >= query[1];
                        if (mode == kvd::spatial_shape) {
                            kvd::spatial_key_t key{};
                            key.set_from_grid(static_cast<std::int32_t>(g.x0), static_cast<std::int32_t>(g.x1),
                                              static_cast<std::int32_t>(g.y0), static_cast<std::int32_t>(g.y1));
                            hit = hit && kvd::shape_intersects_box(tri, index->grid_to_extent(key)) != 0;
                            exact_hit = false;
                        }
                    }
                    if (hit && !beside)
                        expected.insert(in.id);
                    if (exact_hit)
                        exact.insert(in.id);
                }
                std::unique_ptr<kvd::spatial_search_t> search =
                    mode == kvd::spatial_shape ? std::make_unique<kvd::spatial_search_t>(*index, tri, nullptr)
                                               : std::make_unique<kvd::spatial_search_t>(*index, query, mode, nullptr);
                std::multiset<std::int64_t> found;
                for (bool more = index->search_first(*search); more; more = index->search_next(*search))
                    found.insert(search->id());
                EXPECT_EQ(found, expected) << "window " << q << " mode " << mode;
                EXPECT_TRUE(std::includes(found.begin(), found.end(), exact.begin(), exact.end()))
                    << "window " << q << " mode " << mode;
                hits += found.size();
                if (mode == kvd::spatial_intersects && q % 4 == 0) {
                    ravel::bbox_t window;
                    window.state = ravel::bbox_t::finite;
                    window.xmin = query[0];
                    window.ymin = query[1];
                    window.xmax = query[2];
                    window.ymax = query[3];
                    const std::vector<std::int64_t> selected = ids_in(window);
                    EXPECT_EQ(selected, std::vector<std::int64_t>(expected.begin(), expected.end()))
                        << "select by extent, window " << q;
                }
            }
        }
        EXPECT_GT(hits, inputs.size()) << "the windows are not all empty";
    }
}

}  // namespace
