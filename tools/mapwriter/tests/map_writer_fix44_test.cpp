// Files of the user's that bear names like the writer's own temporary ones survive a run.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix44 : public refusal_test_t {
protected:
    std::string towns() const
    {
        return point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    }
};

// Names the writer once used for its temporaries, beside the map, the embedded copy and a
// repacked file: each was emptied, written over or removed by a run.
TEST_F(MapWriterFix44, UserFilesNamedLikeTemporariesSurvive)
{
    const std::string shp = towns();
    const std::string map = out();
    const std::string copy = (root_ / "viewer").string();
    const std::string program = (root_ / "program").string();
    put_bytes(program, std::string(700, 'p'));
    const std::vector<std::string> users = {map + ".writing", map + ".writing.packed", map + ".packed",
                                            copy + ".writing"};
    for (const std::string& name : users)
        put_bytes(name, "the user's " + name);
    const auto users_intact = [&] {
        for (const std::string& name : users)
            EXPECT_EQ(bytes_of(name), "the user's " + name);
    };

    EXPECT_NE(refusal(shp, {}).find("(nothing raised)"), std::string::npos);
    users_intact();
    const std::string written = bytes_of(map);
    EXPECT_GT(written.size(), 0U);

    write_options_t refused;
    refused.before_placing = [](const std::string&) { throw map_error("the copy failed"); };
    EXPECT_EQ(refusal(shp, refused), "the copy failed");
    EXPECT_EQ(bytes_of(map), written);
    users_intact();

    embed_map(program, map, copy, {});
    EXPECT_TRUE(bytes_of(copy).substr(1536) == written);
    users_intact();

    repack_records(map, 64);
    users_intact();
    EXPECT_EQ(temporaries_beside(map), (std::vector<std::string>{"out.kvd.writing", "out.kvd.writing.packed"}))
        << "only the user's own files";
    EXPECT_EQ(temporaries_beside(copy), std::vector<std::string>{"viewer.writing"});
}

}  // namespace
