// A layer's .cpg and .prj were read whole at any length (a code page's name of gigabytes took as
// much memory): longer than 1 KiB and 1 MiB they are refused, before they are read.
#include "tools/mapwriter/shapefile_reader.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

using namespace mapwriter;

namespace {

class MapWriterFix45 : public refusal_test_t {};

TEST_F(MapWriterFix45, CodePageFileLongerThanAnyNameIsRefused)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"\xC3\xA9"}, {"b"}, {"c"}}));
    const std::string cpg = (root_ / "towns.cpg").string();
    // 1024 bytes: a name and the blanks after it, taken.
    put_bytes(cpg, "UTF-8" + std::string(1019, ' '));
    EXPECT_EQ(read_layer(shp).rows[0][0].text, "\xC3\xA9");
    put_bytes(cpg, "UTF-8" + std::string(1020, ' '));
    EXPECT_EQ(refusal(shp), cpg + ": more than 1024 bytes, longer than any code page name");
    EXPECT_TRUE(nothing_left());
}

TEST_F(MapWriterFix45, ProjectionFileLongerThanAnyTextIsRefused)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"\xC3\xA9"}, {"b"}, {"c"}}));
    const std::string prj = (root_ / "towns.prj").string();
    const std::string wkt = bytes_of(shapes_dir + "naturalearth/naturalearth_cities.prj");
    ASSERT_FALSE(wkt.empty());
    // 1 MiB (1048576 bytes): taken as it is.
    const std::string longest = wkt + std::string((1 << 20) - wkt.size(), ' ');
    put_bytes(prj, longest);
    EXPECT_TRUE(read_layer(shp).prj_wkt == longest);
    put_bytes(prj, longest + " ");
    EXPECT_EQ(refusal(shp), prj + ": more than 1048576 bytes, longer than any coordinate system text");
    EXPECT_TRUE(nothing_left());
}

}  // namespace
