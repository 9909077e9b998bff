// A layer read from its files while each allocation in turn fails: the read gives the very layer
// read with all the memory it asked for, or raises out of memory (a shape the core could not make
// is refused naming its record). Before, a file that could not
// be read into memory raised through shapelib's C code, leaking the handle shapelib held, and
// the shapes and rows read so far.
#include "tools/mapwriter/shapefile_reader.h"
#include "tools/mapwriter/tests/test_files.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <random>
#include <string>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

// The layer as text: its columns, each row's values and each shape's point count.
std::string summary(const layer_data_t& layer)
{
    std::string out = layer.name + "|" + layer.prj_wkt + "|";
    for (const attribute_column_t& column : layer.columns)
        out += column.name + ":" + std::to_string(column.type) + ",";
    for (const auto& row : layer.rows) {
        out += "\n";
        for (const attribute_value_t& value : row)
            out += value.null ? "null," : value.text + "/" + std::to_string(value.integer) + "/" +
                                              std::to_string(value.real) + ",";
    }
    for (const ravel::shp_t& shape : layer.shapes)
        out += " " + std::to_string(shape.num_points());
    return out;
}

TEST(MapWriterReadAlloc, ALayerIsReadWholeOrRaisesOutOfMemory)
{
    std::random_device source;
    const fs::path root = fs::temp_directory_path() / ("ortelle_mapwriter_read_alloc_" + std::to_string(source()));
    fs::create_directories(root);
    const std::string dbf = dbf_bytes({{"NAME", 'C', 6, 0}, {"POP", 'N', 8, 0}},
                                      {{"  A1", "12"}, {"\xC3\xA9t\xC3\xA9", ""}, {"c", "7"}});
    const std::string shp = point_layer(root, "towns", dbf);
    put_bytes(root / "towns.cpg", "UTF-8");

    const std::string reference = summary(read_layer(shp));
    std::int64_t refused = 0;
    for (std::int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::int64_t before = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        std::string read;
        bool raised = false;
        try {
            read = summary(read_layer(shp));
        } catch (const std::bad_alloc&) {
            raised = true;
        } catch (const map_error& e) {
            // A shape the core cannot hold is refused naming its record.
            EXPECT_NE(std::string(e.what()).find("no memory"), std::string::npos) << e.what();
            raised = true;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - before;
        if (raised)
            ++refused;
        else
            ASSERT_EQ(read, reference);
        if (!raised && used <= n)
            break;
    }
    EXPECT_GT(refused, 0);
    fs::remove_all(root);
}

}  // namespace
