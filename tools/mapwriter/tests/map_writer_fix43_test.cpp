// A project XML whose root element is not the project's is refused (the tool names the file),
// not stored as a project the loader finds nothing in.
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
#endif

}  // namespace
