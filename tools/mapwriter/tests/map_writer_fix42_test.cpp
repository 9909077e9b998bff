// What the shapefile library would print of a layer it refuses stays out of the writer's output:
// the writer's own error names the file and the fault, and a program writing maps is not left
// with a second, unasked account on its standard error.
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix42 : public refusal_test_t {};

TEST_F(MapWriterFix42, LibraryMessagesOfARefusedLayerAreNotPrinted)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}});
    struct case_t {
        const char* what;
        const char* extension;
        std::size_t keep;  // bytes of the file kept
        const char* refusal;
    };
    const case_t cases[] = {
        {"an index cut inside its records", ".shx", 108, ": missing or not a valid shapefile index"},
        {"an index cut inside its header", ".shx", 50, ": missing or not a valid shapefile index"},
        {"a DBF cut inside its header", ".dbf", 20, ": missing or not a valid DBF file"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "layer" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, dbf);
        const fs::path file = root_ / (stem + c.extension);
        std::string bytes = bytes_of(file);
        bytes.resize(std::min(bytes.size(), c.keep));
        put_bytes(file, bytes);
        testing::internal::CaptureStderr();
        const std::string refused = refusal(shp);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused, file.string() + c.refusal);
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(nothing_left());
    }
}

}  // namespace
