// A DBF field whose type byte is 0: no type the map takes, so the write is refused naming the
// field (a zero byte is no letter of "CLDNF", though a C string search finds its terminator).
// A layer named in capitals ("MARKS.SHP"): an output over its .DBF is refused and the file kept.
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace mapwriter;

namespace {

class MapWriterMut39 : public refusal_test_t {};

TEST_F(MapWriterMut39, AFieldOfTypeZeroIsRefusedNamingTheField)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}, {"NOTES", '\0', 4, 0}},
                                      {{"a", "text"}, {"b", "text"}, {"c", "text"}});
    const std::string shp = point_layer(root_, "zero", dbf);
    const std::string error = refusal(shp);
    EXPECT_NE(error.find((root_ / "zero.dbf").string() + ": field 2 (\"NOTES\") has type code 0"), std::string::npos)
        << error;
    EXPECT_TRUE(nothing_left());
}

TEST_F(MapWriterMut39, OutputOverTheDbfOfALayerNamedInCapitalsIsRefused)
{
    point_layer(root_, "marks", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    for (const char* extension : {"shp", "shx", "dbf"}) {
        std::string capitals = extension;
        for (char& c : capitals)
            c = static_cast<char>(c - 'a' + 'A');
        std::filesystem::rename(root_ / ("marks." + std::string(extension)), root_ / ("MARKS." + capitals));
    }
    const std::filesystem::path target = root_ / "MARKS.DBF";
    const std::string before = bytes_of(target);
    try {
        write_map(target.string(), {{(root_ / "MARKS.SHP").string(), wgs84}}, {});
        ADD_FAILURE() << "written over the layer's .DBF";
    } catch (const map_error& e) {
        EXPECT_NE(std::string(e.what()).find(target.string() + ": names the input "), std::string::npos) << e.what();
    }
    EXPECT_EQ(bytes_of(target), before);
}

}  // namespace
