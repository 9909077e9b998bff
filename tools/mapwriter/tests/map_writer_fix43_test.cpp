// A project XML whose root element is not the project's is refused (the tool names the file),
// not stored as a project the loader finds nothing in. An embedded copy the tool cannot make
// leaves no map (and a map there before as it was), and a copy made for a map that cannot take
// its place is not left either. A DBF's record count is read in all its 32 bits.
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/project_xml.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix43 : public refusal_test_t {
protected:
    // Runs the tool with `arguments`; its exit status, standard error in stderr_.
    int tool(const std::string& arguments)
    {
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' " + arguments + " > '" +
                                    (root_ / "stdout").string() + "' 2> '" + (root_ / "stderr").string() + "'";
        const int status = std::system(command.c_str());
        stderr_ = bytes_of(root_ / "stderr");
        return status;
    }

    std::string stderr_;
};

TEST_F(MapWriterFix43, ProjectWithAnotherRootElementIsRefused)
{
    struct case_t {
        const char* xml;
        bool taken;
    };
    const case_t cases[] = {
        {"<Quorix><Map><Layers><FeatureLayer><FeatureClass Name=\"towns\"/></FeatureLayer></Layers></Map></Quorix>",
         true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a project --><Quorix/>", true},
        {"<Project><Map><Layers><FeatureLayer><FeatureClass Name=\"towns\"/></FeatureLayer></Layers></Map></Project>",
         false},
        {"<quorix/>", false},  // names are compared exactly
        {"<Map Name=\"World\"/>", false},
        {"<Quorixx/>", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.xml);
        try {
            check_project(c.xml, {"towns"});
            EXPECT_TRUE(c.taken);
        } catch (const map_error& e) {
            EXPECT_FALSE(c.taken);
            EXPECT_STREQ(e.what(), "the project XML's root element is not \"Quorix\"");
        }
    }
    write_options_t options;
    options.project_xml = cases[2].xml;
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(refusal(shp, options), "the project XML's root element is not \"Quorix\"");
    EXPECT_TRUE(nothing_left());
}

// What runs before the map takes its place sees the whole map; what it raises leaves no map,
// and the file at the output as it was.
TEST_F(MapWriterFix43, MapIsPlacedOnlyWhenWhatRunsBeforeSucceeds)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    put_bytes(out(), "an older map");
    write_options_t options;
    std::string seen;
    options.before_placing = [&](const std::string& map) {
        seen = bytes_of(map);
        throw map_error("the copy failed");
    };
    EXPECT_EQ(refusal(shp, options), "the copy failed");
    EXPECT_EQ(bytes_of(out()), "an older map");
    EXPECT_EQ(temporaries_beside(out()), std::vector<std::string>{});
    options.before_placing = [&](const std::string& map) { seen = bytes_of(map); };
    EXPECT_EQ(refusal(shp, options), "(nothing raised)");
    EXPECT_TRUE(seen == bytes_of(out()));
    EXPECT_GT(seen.size(), 512u);
}

// The DBF header's record count is 32 bits (bytes 4 to 7, little-endian). shapelib drops its top
// bit: a count of 2^31 + 3 read as 3 records and was taken for a layer of 3 shapes.
TEST_F(MapWriterFix43, DbfRecordCountIsReadWhole)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}});
    struct case_t {
        std::uint32_t count;
        const char* refusal;
    };
    const case_t cases[] = {
        {3, "(nothing raised)"},
        {0x80000003u, "holds 2147483651 records for 3 shapes"},
        {0x00000103u, "holds 259 records for 3 shapes"},
        {2, "holds 2 records for 3 shapes"},
    };
    int k = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.count);
        std::string bytes = dbf;
        put_le32(bytes, 4, c.count);
        const std::string stem = "layer" + std::to_string(k++);
        const std::string shp = point_layer(root_, stem, bytes);
        const std::string error = refusal(shp, {});
        if (c.count == 3)
            EXPECT_EQ(error, c.refusal);
        else
            EXPECT_EQ(error, (root_ / (stem + ".dbf")).string() + ": " + c.refusal);
        fs::remove(out());
    }
}

#ifdef ORTELLE_MAPWRITER
TEST_F(MapWriterFix43, ToolNamesTheProjectFileWhoseRootIsNotAProject)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string xml = (root_ / "other.xml").string();
    put_bytes(xml, "<?xml version=\"1.0\"?><Settings><FeatureClass Name=\"towns\"/></Settings>");
    EXPECT_NE(tool("--output '" + out() + "' --proj4 '" + wgs84 + "' --project '" + xml + "' '" + shp + "'"), 0);
    EXPECT_NE(stderr_.find("mapwriter: " + xml + ": the project XML's root element is not \"Quorix\""),
              std::string::npos)
        << stderr_;
    EXPECT_TRUE(nothing_left());
}

// The map was written and put in its place before the copy was made: a copy that could not be
// written left the map, as if the run had partly succeeded, and over an older map. A copy there
// before the run stays as it was when this run made none.
TEST_F(MapWriterFix43, ToolLeavesNoMapWhenTheEmbeddedCopyFails)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string program = (root_ / "program").string();
    put_bytes(program, std::string(700, 'p'));
    const std::string copy = (root_ / "copy").string();
    fs::create_directories(root_ / "taken" / "inside");
    struct case_t {
        const char* what;
        std::string output;
        std::string embedded;
        const char* older;       // the file at the output before the run; null: none
        const char* older_copy;  // the file at the embedded copy's name before the run; null: none
        bool copy_blocked;       // a folder, with a file in it, holds the copy's name
        std::string proj4;
        std::string error;
    };
    const std::string taken = (root_ / "taken").string();
    const case_t cases[] = {
        {"a copy that cannot be placed, over an older map", out(), copy, "an older map", nullptr, true, wgs84,
         copy + ": cannot be written"},
        {"a map that cannot take its place", taken, copy, nullptr, nullptr, false, wgs84,
         taken + ": cannot be written"},
        {"a layer refused, over an older copy", out(), copy, nullptr, "an older copy", false, "+proj=nonsense",
         shp + ": the coordinate system given cannot be read"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.older != nullptr)
            put_bytes(c.output, c.older);
        if (c.older_copy != nullptr)
            put_bytes(c.embedded, c.older_copy);
        if (c.copy_blocked)
            fs::create_directories(fs::path(c.embedded) / "inside");
        EXPECT_NE(tool("--output '" + c.output + "' --proj4 '" + c.proj4 + "' --embed '" + program + "' --embedded '" +
                       c.embedded + "' '" + shp + "'"),
                  0);
        EXPECT_NE(stderr_.find("mapwriter: " + c.error), std::string::npos) << stderr_;
        EXPECT_EQ(bytes_of(root_ / "stdout"), "");
        if (c.older != nullptr)
            EXPECT_EQ(bytes_of(c.output), c.older);
        else
            EXPECT_FALSE(fs::is_regular_file(c.output));
        EXPECT_EQ(temporaries_beside(c.output), std::vector<std::string>{});
        EXPECT_EQ(temporaries_beside(c.embedded), std::vector<std::string>{});
        if (c.older_copy != nullptr) {
            EXPECT_EQ(bytes_of(c.embedded), c.older_copy);
            fs::remove(c.embedded);
        } else if (c.copy_blocked) {
            EXPECT_TRUE(fs::is_directory(fs::path(c.embedded) / "inside"));
            fs::remove_all(c.embedded);
        } else {
            EXPECT_FALSE(fs::exists(c.embedded));
        }
        fs::remove(out());
    }
    EXPECT_TRUE(fs::is_directory(root_ / "taken" / "inside"));
}

// Made from the map before it took its place, the copy carries that map byte for byte.
TEST_F(MapWriterFix43, ToolCopyCarriesTheMapThatTookItsPlace)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string program = (root_ / "program").string();
    put_bytes(program, std::string(700, 'p'));
    const std::string copy = (root_ / "copy").string();
    ASSERT_EQ(tool("--output '" + out() + "' --proj4 '" + wgs84 + "' --embed '" + program + "' --embedded '" + copy +
                   "' '" + shp + "'"),
              0)
        << stderr_;
    const std::string map = bytes_of(out());
    const std::string whole = bytes_of(copy);
    ASSERT_GT(whole.size(), map.size());
    EXPECT_EQ(whole.substr(0, 700), std::string(700, 'p'));
    EXPECT_TRUE(whole.substr(whole.size() - map.size()) == map);
    EXPECT_NE(bytes_of(root_ / "stdout").find(copy + ": map at byte " + std::to_string(whole.size() - map.size())),
              std::string::npos)
        << bytes_of(root_ / "stdout");
}
#endif

}  // namespace
