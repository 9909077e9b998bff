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

namespace {

// The code page spellings GIS tools write in a .cpg beside the plain ones: "ANSI" before a
// Windows code page's number, and "8859" run together with an ISO part's number. Each was
// refused as an unknown code page.
TEST_F(MapWriterFix42, CpgSpellingsOfGisToolsNameTheirCodePage)
{
    struct case_t {
        const char* cpg;
        const char* text;
        const char* utf8;
    };
    const case_t cases[] = {
        {"ANSI 1252", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},  // CP1252: euro sign, e acute
        {"ansi 1251\r\n", "\xC0", "\xD0\x90"},              // Cyrillic capital A
        {"88591", "\x80\xE9", "\xC2\x80\xC3\xA9"},           // 0x80 is a control character there
        {"885915", "\xA4", "\xE2\x82\xAC"},                 // the euro sign's place in part 15
        {"8859 5", "\xB0", "\xD0\x90"},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.cpg);
        const std::string stem = "cpg" + std::to_string(n++);
        const std::string shp = point_layer(root_, stem, dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {c.text}, {"c"}}));
        put_bytes(root_ / (stem + ".cpg"), c.cpg);
        EXPECT_EQ(read_layer(shp).rows.at(1).at(0).text, c.utf8);
    }
    // A word of letters before the number is no code page still.
    const std::string shp = point_layer(root_, "other", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    put_bytes(root_ / "other.cpg", "ANSIX 1252");
    EXPECT_NE(refusal(shp).find("unknown code page \"ANSIX 1252\""), std::string::npos);
}

}  // namespace
