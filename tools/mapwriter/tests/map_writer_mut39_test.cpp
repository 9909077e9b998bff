// A DBF field whose type byte is 0: no type the map takes, so the write is refused naming the
// field (a zero byte is no letter of "CLDNF", though a C string search finds its terminator).
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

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

}  // namespace
