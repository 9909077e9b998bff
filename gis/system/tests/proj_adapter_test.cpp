#include "gis/system/proj_adapter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Mirelon {
namespace {

constexpr const char* kWgs84 = "+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs";
constexpr const char* kUtm37 = "+proj=utm +zone=37 +ellps=WGS84 +datum=WGS84 +units=m +no_defs";
constexpr const char* kOrtho =
    "+proj=ortho +lat_0=0 +lon_0=0 +ellps=WGS84 +datum=WGS84 +units=m +no_defs";
constexpr double kDeg = 0.017453292519943295;

TEST(ProjSystem, RejectsTextsThatAreNoCoordinateSystem) {
    for (const char* text : {"", "garbage", "+proj=nonexistent +ellps=WGS84",
                             "+a=6371000 +b=6371000 +units=m", "EPSG:4326", "WGS 84",
                             "proj=longlat +datum=WGS84"}) {
        EXPECT_EQ(ProjSystem::Create(text), nullptr) << text;
    }
}

// Creates the system on a thread of its own and waits at most a second: a definition that made
// the library open a device or a pipe would block there for ever.
bool CreatesWithinASecond(const std::string& definition, bool* created) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    std::thread([definition, result] { result->set_value(ProjSystem::Create(definition) != nullptr); })
        .detach();
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
    *created = done.get();
    return true;
}

TEST(ProjSystem, RefusesDefinitionsThatNameFilesAtOnce) {
    // A readable init file whose entry would be a fine system: refused all the same, so the file
    // is never read.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("ortelle_init_" + std::to_string(std::random_device{}()));
    {
        std::ofstream out(file);
        out << "<wgs> +proj=longlat +datum=WGS84 +no_defs <>\n";
    }
    const std::string path = file.string();
    const std::vector<std::string> refused = {
         std::string("+init=/dev/stdin"), "+init=/dev/stdin:1", "+init=" + path + ":wgs",
          "+proj=longlat +init=" + path + ":wgs", "+proj=longlat +datum=WGS84 +nadgrids=" + path,
          "+proj=longlat +ellps=clrk66 +nadgrids=@" + path + ",@null",
          "+proj=longlat +ellps=WGS84 +geoidgrids=/dev/stdin", "+proj=longlat +ellps=WGS84 +nadgrids=@..\\x",
          "+init=epsg:4326",
          // An init file of the library's own data folder, however the key is written.
          "+proj=longlat +init=nad83:101", "+proj=longlat +init =nad83:101", "+proj=longlat;+init=nad83:101"};
    for (const std::string& definition : refused) {
        bool created = true;
        ASSERT_TRUE(CreatesWithinASecond(definition, &created)) << definition;
        EXPECT_FALSE(created) << definition;
    }
    std::filesystem::remove(file);

    // Grid names without a path still name the library's own files, and a path separator is no
    // file parameter.
    for (const char* accepted : {"+proj=longlat +ellps=clrk66 +nadgrids=@null +no_defs",
                                 "+proj=longlat +ellps=WGS84 +title=Lat/Long +no_defs"}) {
        bool created = false;
        ASSERT_TRUE(CreatesWithinASecond(accepted, &created)) << accepted;
        EXPECT_TRUE(created) << accepted;
    }
}

// The library reads a file parameter's value past blanks around "=" and ",", across ";" and
// inside quotes, and a deformation model is a file too. Each definition names a pipe: opening it
// would block, and a created system would open it when points are transformed.
TEST(ProjSystem, RefusesFileParametersHoweverTheyAreWritten) {
    const std::filesystem::path pipe =
        std::filesystem::temp_directory_path() / ("ortelle_pipe_" + std::to_string(std::random_device{}()));
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string p = pipe.string();
    const std::vector<std::string> refused = {
        "+proj=defmodel +model=" + p,
        "+proj=longlat +ellps=WGS84 +nadgrids= " + p,
        "+proj=longlat +ellps=WGS84 +nadgrids =" + p,
        "+proj=longlat +ellps=WGS84 +nadgrids=@null, " + p,
        "+proj=longlat +ellps=WGS84 +nadgrids=\"@null, x " + p + "\"",
        "+proj=longlat;+ellps=WGS84;+nadgrids=" + p,
    };
    bool stuck = false;
    for (const std::string& definition : refused) {
        bool created = true;
        const bool answered = CreatesWithinASecond(definition, &created);
        EXPECT_TRUE(answered) << definition;
        EXPECT_FALSE(answered && created) << definition;
        stuck = stuck || !answered;
    }
    if (stuck) {
        // Lets a reader blocked on the pipe see its end, so that its thread finishes.
        const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    std::filesystem::remove(pipe);
}

TEST(ProjSystem, TellsGeographicFromProjected) {
    struct Case {
        const char* definition;
        bool geographic;
    } cases[] = {
        {kWgs84, true},
        {kUtm37, false},
        // "+towgs84" makes a bound system; its kind is that of the geographic base.
        {"+proj=longlat +ellps=clrk80 +towgs84=-255,-15,71,0,0,0,0 +no_defs", true},
        {"+proj=tmerc +lat_0=0 +lon_0=-62 +k=0.9995 +x_0=400000 +ellps=clrk80 "
         "+towgs84=-255,-15,71,0,0,0,0 +units=m",
         false},
    };
    for (const Case& c : cases) {
        auto system = ProjSystem::Create(c.definition);
        ASSERT_NE(system, nullptr) << c.definition;
        EXPECT_EQ(system->IsGeographic(), c.geographic) << c.definition;
        EXPECT_EQ(system->Definition(), c.definition);
    }
}

TEST(ProjSystem, UsedParametersAreTheDefinitionsOwnTokensSorted) {
    const std::vector<std::string> expected = {"datum=WGS84", "ellps=WGS84", "proj=longlat"};
    EXPECT_EQ(UsedParametersOf(kWgs84), expected);
    EXPECT_EQ(UsedParametersOf("  +datum=WGS84\t+type=crs +proj=longlat  +ellps=WGS84 "), expected);
    EXPECT_EQ(UsedParametersOf("+proj=merc +wktext"),
              (std::vector<std::string>{"proj=merc", "wktext"}));
    EXPECT_TRUE(UsedParametersOf("").empty());
}

// WKT in both dialects becomes a definition the adapter accepts; anything but WKT, and WKT that
// names no system, gives an empty text.
TEST(DefinitionFromWkt, TurnsShapefileAndStandardWktIntoDefinitions) {
    const std::string esri =
        "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
        "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
    const std::string made = DefinitionFromWkt(esri);
    ASSERT_FALSE(made.empty());
    const std::unique_ptr<ProjSystem> system = ProjSystem::Create(made);
    ASSERT_NE(system, nullptr);
    EXPECT_TRUE(system->IsGeographic());
    EXPECT_NE(made.find("+proj=longlat"), std::string::npos);
    const std::string utm = DefinitionFromWkt(
        "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
        "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
        "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],"
        "PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]");
    EXPECT_NE(utm.find("+proj=utm"), std::string::npos) << utm;
    for (const char* text : {"", "GEOGCS[nonsense", "+proj=longlat +datum=WGS84", "EPSG:4326", "WGS 84"})
        EXPECT_EQ(DefinitionFromWkt(text), "") << text;
}

TEST(ProjTransform, TakesAndGivesRadiansForGeographicSystems) {
    auto wgs = ProjSystem::Create(kWgs84);
    auto utm = ProjSystem::Create(kUtm37);
    ASSERT_NE(wgs, nullptr);
    ASSERT_NE(utm, nullptr);
    // Reference from the projection library's command-line tool: 37.6173 E 55.7558 N is
    // 413224.1377 6179766.9539 in UTM zone 37 N.
    double x = 37.6173 * kDeg, y = 55.7558 * kDeg;
    ASSERT_TRUE(ProjTransform(*wgs, *utm, 1, &x, &y, nullptr));
    EXPECT_NEAR(x, 413224.1377, 1e-3);
    EXPECT_NEAR(y, 6179766.9539, 1e-3);
    ASSERT_TRUE(ProjTransform(*utm, *wgs, 1, &x, &y, nullptr));
    EXPECT_NEAR(x, 37.6173 * kDeg, 1e-10);
    EXPECT_NEAR(y, 55.7558 * kDeg, 1e-10);
}

TEST(ProjTransform, MarksOnlyThePointThatCannotBePlaced) {
    auto wgs = ProjSystem::Create(kWgs84);
    auto ortho = ProjSystem::Create(kOrtho);
    ASSERT_NE(ortho, nullptr);
    // 170 E lies on the far side of the globe seen from 0, 0.
    double x[] = {10 * kDeg, 170 * kDeg, -20 * kDeg};
    double y[] = {20 * kDeg, 0, -30 * kDeg};
    double z[] = {5, 6, 7};
    ASSERT_TRUE(ProjTransform(*wgs, *ortho, 3, x, y, z));
    EXPECT_NEAR(x[0], 1041166.0617, 1e-3);
    EXPECT_NEAR(y[0], 2167696.7878, 1e-3);
    EXPECT_EQ(x[1], HUGE_VAL);
    EXPECT_EQ(y[1], HUGE_VAL);
    EXPECT_NEAR(x[2], -1890775.1281, 1e-3);
    EXPECT_NEAR(y[2], -3170373.7354, 1e-3);
}

TEST(ProjTransform, WorksOnSeveralThreadsAtOnce) {
    auto wgs = ProjSystem::Create(kWgs84);
    auto utm = ProjSystem::Create(kUtm37);
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                double x = 39 * kDeg, y = 0;
                good[t] += ProjTransform(*wgs, *utm, 1, &x, &y, nullptr) &&
                           std::fabs(x - 500000) < 1e-6 && std::fabs(y) < 1e-6;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace Mirelon
