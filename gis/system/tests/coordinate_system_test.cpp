/*
 * Checks how coordinate systems are shared and how points, shapes and extents move between them.
 * Systems are fetched from a process-wide registry by their definition text, so the tests compare
 * pointers to tell whether two texts led to one object, and nothing here deletes a system. The
 * transform calls take the target system first and the source second, change the value in place
 * and return whether it worked. The last tests save a system to a memory stream and read it back,
 * which needs a seek to the start in between.
 */
#include "gis/system/coordinate_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gis/system/gis_exception.h"
#include "gis/system/serial_stream.h"

namespace Mirelon {
namespace {

// Geographic system in degrees, the source in the reference checks below. Its text is spelled as
// the registry keeps it, 48 characters long, which the byte counts of the save test depend on.
constexpr const char16_t* kWgs84Text = u"+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs";
constexpr const char16_t* kUtm37Text = u"+proj=utm +zone=37 +ellps=WGS84 +datum=WGS84 +units=m +no_defs";
constexpr const char16_t* kWebMercatorText =
    u"+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m "
    u"+nadgrids=@null +wktext +no_defs";
// A view of the globe from above 0, 0. It can place just the half of the Earth within 90 degrees
// of that centre, so longitude 170 on the equator gives the tests a point that must fail.
constexpr const char16_t* kOrthoText =
    u"+proj=ortho +lat_0=0 +lon_0=0 +ellps=WGS84 +datum=WGS84 +units=m +no_defs";

// Gives the registry's shared object for the text, or null when the text cannot be used. Callers
// compare the pointer and do not own it.
CoordSys* Get(const char16_t* text) { return CoordSysRegistry::Instance().Get(ravel::str_t(text)); }

TEST(CoordSysRegistry, SharesOneSystemPerTrimmedDefinition) {
    CoordSys* wgs = CoordSys::Wgs84();
    ASSERT_NE(wgs, nullptr);
    EXPECT_TRUE(wgs->IsGeographic());
    // Blanks in front and the blank and tab behind are trimmed before the lookup, so this is the
    // same key as the plain text.
    EXPECT_EQ(Get(u"  +proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs \t"), wgs);
    EXPECT_TRUE(wgs->GetDefinition() == ravel::str_t(kWgs84Text));
    // A system fetched by text has code 0, even though the catalogue lists this same text under
    // 4326.
    EXPECT_EQ(wgs->GetCode(), 0);
    CoordSys* utm = Get(kUtm37Text);
    ASSERT_NE(utm, nullptr);
    EXPECT_FALSE(utm->IsGeographic());
    EXPECT_NE(utm, wgs);
}

TEST(CoordSysRegistry, ThreadsAskingForOneNewDefinitionAtOnceShareOneSystem) {
    // A text no other test registers, so the threads race to create it.
    constexpr const char16_t* kText = u"+proj=utm +zone=12 +south +ellps=WGS84 +datum=WGS84 +units=m +no_defs";
    // Each thread writes its own element and the vector does not grow afterwards, so no lock is
    // needed. The joins make the writes visible before they are read.
    std::vector<CoordSys*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = Get(kText); });
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (CoordSys* system : seen) EXPECT_EQ(system, seen[0]);
    // A lookup after the race must still find the object the threads were given, so a late thread
    // cannot have replaced it.
    EXPECT_EQ(Get(kText), seen[0]);
}

TEST(CoordSys, SharesTheSaveableClassId) {
    CoordSys* wgs = CoordSys::Wgs84();
    System::ClassIdObject* object = wgs;
    EXPECT_EQ(object->GetClassId(), 1002);
    // The expected pointer is the StreamSerialize part of the object, which need not lie at the
    // same address as the whole object when a class has several bases.
    EXPECT_EQ(object->CastTo(1002), static_cast<System::StreamSerialize*>(wgs));
    EXPECT_EQ(object->CastTo(1000), nullptr);
    EXPECT_EQ(object->CastTo(1003), nullptr);
}

TEST(CoordSysRegistry, UnusableDefinitionGivesNullEveryTime) {
    // An unknown projection, a text with no projection, an empty text and one that is empty once
    // trimmed. Each is asked for twice, so a first failure must not leave an entry that the second
    // call would return.
    for (const char16_t* text : {u"+proj=nonsense", u"+a=6371000 +b=6371000 +units=m", u"", u"   "}) {
        EXPECT_EQ(Get(text), nullptr);
        EXPECT_EQ(Get(text), nullptr);
    }
}

// A definition that names a file to read (a device here, which would block) is refused at once,
// and the registry keeps serving every other thread.
TEST(CoordSysRegistry, DefinitionsNamingFilesAreRefusedWithoutBlockingTheRegistry) {
    for (const char16_t* text : {u"+init=/dev/stdin", u"+init=/dev/stdin:4326",
                                 u"+proj=longlat +ellps=WGS84 +nadgrids=/dev/stdin"}) {
        // The promise is shared with the detached thread. If Get blocks, the assertion below
        // leaves the test while the thread still holds a live promise; a joined thread would hang
        // the test instead.
        auto result = std::make_shared<std::promise<CoordSys*>>();
        std::future<CoordSys*> done = result->get_future();
        std::thread([text, result] { result->set_value(Get(text)); }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "blocked";
        EXPECT_EQ(done.get(), nullptr);
        // If the refused definition had left a registry lock held, this lookup would not return.
        EXPECT_NE(Get(kUtm37Text), nullptr);
    }
}

TEST(CoordSys, SameDefinitionComparesParametersInAnyOrder) {
    CoordSys* wgs = CoordSys::Wgs84();
    CoordSys* reordered = Get(u"+datum=WGS84 +proj=longlat +ellps=WGS84");
    CoordSys* other = Get(u"+proj=longlat +ellps=intl +no_defs");
    ASSERT_NE(reordered, nullptr);
    // The registry compares text and SameDefinition compares parameters, so two distinct objects
    // can still be the same system.
    ASSERT_NE(reordered, wgs);  // another text, another object
    EXPECT_TRUE(CoordSys::SameDefinition(wgs, wgs));
    EXPECT_TRUE(CoordSys::SameDefinition(wgs, reordered));  // "no_defs" takes no part
    EXPECT_TRUE(CoordSys::SameDefinition(reordered, wgs));
    EXPECT_FALSE(CoordSys::SameDefinition(wgs, other));
    EXPECT_FALSE(CoordSys::SameDefinition(nullptr, wgs));
    EXPECT_FALSE(CoordSys::SameDefinition(wgs, nullptr));

    // Between two texts of one system a point stays as it is.
    double x = 12.5, y = -7.25;
    // Exact comparison is meant here: for equal definitions no projection runs, so not even the
    // last bit of the coordinates may change.
    EXPECT_TRUE(CoordSys::TransformPoint(reordered, wgs, x, y));
    EXPECT_EQ(x, 12.5);
    EXPECT_EQ(y, -7.25);
}

// One place in both systems. Longitude 39 is the central meridian of UTM zone 37 (37 * 6 - 183),
// so 39, 0 maps to the false easting 500000 and northing 0. South of the equator y is negative,
// because the zone text has no "+south".
struct ReferencePoint {
    double lon, lat;  // WGS 84 degrees
    double x, y;      // target metres
};

// Reference values computed once with the projection library's cs2cs tool from the same
// definition texts.
const ReferencePoint kUtm37Reference[] = {
    {37.6173, 55.7558, 413224.1377, 6179766.9539},
    {39, 0, 500000.0000, 0.0000},
    {36.5, 10.25, 226141.2972, 1134117.2377},
    {41.2, -12.5, 739093.1603, -1382837.5290},
};
// On a sphere of radius 6378137 one degree of longitude is 111319.4908 m, so 37.6173 gives x =
// 4187538.68. The rows take in both signs of each axis and a latitude close to the map's edge.
const ReferencePoint kWebMercatorReference[] = {
    {37.6173, 55.7558, 4187538.6810, 7509955.1423},
    {-122.4194, 37.7749, -13627665.2712, 4547675.3543},
    {0, 0, 0, 0},
    {179.9, -84.5, 20026376.3937, -19363116.6458},
};

// Projects each point and then takes the result back in the same variables, so the way back starts
// from the computed metres and not from the rounded table. The tolerances match: 1e-8 degrees is
// about 1 mm on the ground. A failed ASSERT leaves this helper but not the test that called it.
void ExpectReference(const char16_t* targetText, const ReferencePoint* points, size_t count) {
    CoordSys* wgs = CoordSys::Wgs84();
    CoordSys* target = Get(targetText);
    ASSERT_NE(target, nullptr);
    for (size_t i = 0; i < count; ++i) {
        double x = points[i].lon, y = points[i].lat;
        ASSERT_TRUE(CoordSys::TransformPoint(target, wgs, x, y)) << i;
        EXPECT_NEAR(x, points[i].x, 1e-3) << i;
        EXPECT_NEAR(y, points[i].y, 1e-3) << i;
        // And back, in degrees.
        ASSERT_TRUE(CoordSys::TransformPoint(wgs, target, x, y)) << i;
        EXPECT_NEAR(x, points[i].lon, 1e-8) << i;
        EXPECT_NEAR(y, points[i].lat, 1e-8) << i;
    }
}

TEST(CoordSys, TransformsPointsLikeTheLibrarysCommandLineTool) {
    ExpectReference(kUtm37Text, kUtm37Reference, std::size(kUtm37Reference));
    ExpectReference(kWebMercatorText, kWebMercatorReference, std::size(kWebMercatorReference));
}

TEST(CoordSys, PointThatCannotBePlacedFailsAndStaysUnchanged) {
    double x = 170, y = 0;  // the far side of the globe seen from 0, 0
    EXPECT_FALSE(CoordSys::TransformPoint(Get(kOrthoText), CoordSys::Wgs84(), x, y));
    EXPECT_EQ(x, 170);
    EXPECT_EQ(y, 0);
    // The variables still hold 170, 0. A missing system on either side fails, while equal systems
    // succeed even for this point, since nothing has to be projected.
    EXPECT_FALSE(CoordSys::TransformPoint(nullptr, CoordSys::Wgs84(), x, y));
    EXPECT_FALSE(CoordSys::TransformPoint(CoordSys::Wgs84(), nullptr, x, y));
    EXPECT_TRUE(CoordSys::TransformPoint(CoordSys::Wgs84(), CoordSys::Wgs84(), x, y));
    EXPECT_EQ(x, 170);
}

// Builds a shape from x, y pairs, so the point count is half the size of xy. The parts hold the
// index of the first point of each part, and z is left out when empty. The order matters: init
// sets the sizes, then the data is filled in, and the extent and info are updated last from that
// data.
ravel::shp_t MakeShape(int32_t type, const std::vector<double>& xy, const std::vector<int32_t>& parts,
                       const std::vector<double>& z = {}) {
    ravel::shp_t shape;
    const int32_t n = int32_t(xy.size() / 2);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(shape.init(type, n, int32_t(parts.size())));
    shape.set_points(xy.data(), n);
    for (size_t i = 0; i < parts.size(); ++i) *shape.part_start(int32_t(i)) = parts[i];
    if (!z.empty()) shape.set_z(z.data(), n);
    shape.update_extent();
    shape.update_info();
    return shape;
}

TEST(CoordSys, TransformsEveryPointOfAShapeAndItsExtent) {
    std::vector<double> xy;
    for (const ReferencePoint& p : kUtm37Reference) {
        xy.push_back(p.lon);
        xy.push_back(p.lat);
    }
    ravel::shp_t line = MakeShape(ravel::shape_polyline_z, xy, {0}, {10, 20, 30, 40});
    ASSERT_TRUE(CoordSys::TransformShape(Get(kUtm37Text), CoordSys::Wgs84(), line));
    ASSERT_EQ(line.num_points(), 4);
    const ravel::shp_t& result = line;
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(result.points()[2 * i], kUtm37Reference[i].x, 1e-3) << i;
        EXPECT_NEAR(result.points()[2 * i + 1], kUtm37Reference[i].y, 1e-3) << i;
        // Heights pass through unchanged: 10, 20, 30, 40.
        EXPECT_NEAR(result.z_values()[i], 10.0 * (i + 1), 1e-6) << i;
    }
    // The limits come from different points: xmin from the third, xmax and ymin from the fourth,
    // ymax from the first. The extent therefore has to be taken over the projected points
    // together.
    const ravel::bbox_t box = result.extent();
    EXPECT_NEAR(box.xmin, 226141.2972, 1e-3);
    EXPECT_NEAR(box.xmax, 739093.1603, 1e-3);
    EXPECT_NEAR(box.ymin, -1382837.5290, 1e-3);
    EXPECT_NEAR(box.ymax, 6179766.9539, 1e-3);
}

TEST(CoordSys, ShapeLosesPointsAndPartsThatCannotBePlaced) {
    CoordSys* ortho = Get(kOrthoText);
    ASSERT_NE(ortho, nullptr);
    // Part 0 lies wholly on the far side (gone); part 1 loses its middle point.
    ravel::shp_t line = MakeShape(ravel::shape_polyline_z,
                                  {170, 0, 175, 5, 10, 20, 160, 10, -20, -30}, {0, 2},
                                  {1, 2, 3, 4, 5});
    ASSERT_TRUE(CoordSys::TransformShape(ortho, CoordSys::Wgs84(), line));
    const ravel::shp_t& result = line;
    EXPECT_EQ(result.type(), ravel::shape_polyline_z);
    // Of the five points, those at index 2 and 4 remain. Part 1 began at point 2 and now begins at
    // 0, and the heights 3 and 5 stay with their points.
    ASSERT_EQ(result.num_points(), 2);
    ASSERT_EQ(result.num_parts(), 1);
    EXPECT_EQ(*result.part_start(0), 0);
    // Reference values from cs2cs.
    EXPECT_NEAR(result.points()[0], 1041166.0617, 1e-3);
    EXPECT_NEAR(result.points()[1], 2167696.7878, 1e-3);
    EXPECT_NEAR(result.points()[2], -1890775.1281, 1e-3);
    EXPECT_NEAR(result.points()[3], -3170373.7354, 1e-3);
    EXPECT_NEAR(result.z_values()[0], 3, 1e-6);
    EXPECT_NEAR(result.z_values()[1], 5, 1e-6);
    EXPECT_NEAR(result.extent().xmax, 1041166.0617, 1e-3);
}

TEST(CoordSys, ShapeWithNoPlaceablePointBecomesNull) {
    ravel::shp_t polygon = MakeShape(ravel::shape_polygon, {170, 0, 175, 5, 175, -5, 170, 0}, {0});
    // This failure does change the shape: it becomes type 0 with no points. A missing system, as
    // in the next test, leaves it alone.
    EXPECT_FALSE(CoordSys::TransformShape(Get(kOrthoText), CoordSys::Wgs84(), polygon));
    EXPECT_EQ(polygon.type(), 0);
    EXPECT_EQ(polygon.num_points(), 0);
}

TEST(CoordSys, ShapeStaysUnchangedWithoutUsableSystems) {
    const ravel::shp_t original = MakeShape(ravel::shape_multipoint, {1, 2, 3, 4}, {});
    ravel::shp_t shape = original;
    EXPECT_FALSE(CoordSys::TransformShape(nullptr, CoordSys::Wgs84(), shape));
    EXPECT_FALSE(CoordSys::TransformShape(CoordSys::Wgs84(), nullptr, shape));
    // Equal systems count as success although nothing is changed, so the copy must still match the
    // original.
    EXPECT_TRUE(CoordSys::TransformShape(CoordSys::Wgs84(), CoordSys::Wgs84(), shape));
    EXPECT_TRUE(shape == original);
}

TEST(CoordSys, TransformsExtentByItsOutline) {
    // A box of meridians and parallels is a box in web Mercator: its corners give the extent.
    ravel::bbox_t box;
    // The state says how the four limits are to be read, so it is set together with them.
    box.state = ravel::bbox_t::finite;
    box.xmin = 30;
    box.xmax = 40;
    box.ymin = 50;
    box.ymax = 60;
    ASSERT_TRUE(CoordSys::TransformExtent(box, Get(kWebMercatorText), CoordSys::Wgs84()));
    EXPECT_EQ(box.state, ravel::bbox_t::finite);
    EXPECT_NEAR(box.xmin, 3339584.7238, 1e-3);
    EXPECT_NEAR(box.ymin, 6446275.8410, 1e-3);
    EXPECT_NEAR(box.xmax, 4452779.6317, 1e-3);
    EXPECT_NEAR(box.ymax, 8399737.8898, 1e-3);
    EXPECT_FALSE(CoordSys::TransformExtent(box, nullptr, CoordSys::Wgs84()));
}

TEST(CoordSys, ExtentOfNothingStaysNothingAndUnboundedStaysUnbounded) {
    // Coordinates left in a box that holds nothing must not come back as a finite extent.
    for (const int32_t state : {ravel::bbox_t::empty, ravel::bbox_t::undefined}) {
        // The source itself is also used as target. For points and shapes equal systems succeed,
        // but a box that holds nothing must fail here too.
        for (CoordSys* target : {Get(kWebMercatorText), CoordSys::Wgs84()}) {
            ravel::bbox_t box;
            box.state = state;
            box.xmin = 30;
            box.xmax = 40;
            box.ymin = 50;
            box.ymax = 60;
            EXPECT_FALSE(CoordSys::TransformExtent(box, target, CoordSys::Wgs84())) << state;
            EXPECT_EQ(box.state, state);
            EXPECT_EQ(box.xmin, 30);
            EXPECT_EQ(box.ymax, 60);
        }
    }
    ravel::bbox_t everything;
    everything.state = ravel::bbox_t::unbounded;
    EXPECT_TRUE(CoordSys::TransformExtent(everything, Get(kWebMercatorText), CoordSys::Wgs84()));
    EXPECT_EQ(everything.state, ravel::bbox_t::unbounded);
    // Being unbounded does not make up for a missing source system.
    EXPECT_FALSE(CoordSys::TransformExtent(everything, Get(kWebMercatorText), nullptr));
}

TEST(CoordSys, SeveralThreadsTransformFromOneSourceAtOnce) {
    CoordSys* wgs = CoordSys::Wgs84();
    CoordSys* utm = Get(kUtm37Text);
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    // Each thread counts its successful rounds in its own element of good, so the threads share no
    // counter.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                // Each thread its own shape size, so shared working space would mix them up.
                std::vector<double> xy;
                for (int i = 0; i <= t; ++i) {
                    xy.push_back(39);
                    xy.push_back(0);
                }
                ravel::shp_t shape = MakeShape(ravel::shape_multipoint, xy, {});
                bool ok = CoordSys::TransformShape(utm, wgs, shape) && shape.num_points() == t + 1;
                const ravel::shp_t& result = shape;
                // Testing ok first keeps the loop from reading points when the transform failed or
                // gave a wrong count, and stops it at the first wrong point.
                for (int i = 0; ok && i <= t; ++i)
                    ok = std::fabs(result.points()[2 * i] - 500000) < 1e-6 && std::fabs(result.points()[2 * i + 1]) < 1e-6;
                good[t] += ok;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good, std::vector<int>(4, 10));
}

TEST(CoordSys, SavesItsDefinitionInOneSection) {
    System::MemoryStream stream;
    CoordSys::Wgs84()->Save(stream);
    // Tag 1; length 0x65 = 101: the 4-byte length field, the varint unit count 0x30 (48) and
    // 96 bytes of UTF-16 text, "+" (2B 00) "p" (70 00) first.
    ASSERT_EQ(stream.Length(), 1u + 101u);
    const uint8_t head[] = {0x01, 0x65, 0x00, 0x00, 0x00, 0x30, 0x2B, 0x00, 0x70, 0x00};
    EXPECT_EQ(std::memcmp(stream.Data(), head, sizeof head), 0);
    EXPECT_EQ(stream.Data()[101], 0x00);  // high byte of the last unit, "s"
    EXPECT_EQ(stream.Data()[100], 's');

    stream.Seek(0, System::kSeekBegin);
    // Reading looks the text up in the registry, so it returns the existing object and not a copy.
    EXPECT_EQ(ReadCoordSys(stream), CoordSys::Wgs84());
    EXPECT_EQ(stream.Tell(), 102u);
}

TEST(CoordSys, ReadSkipsUnknownFieldsAndRejectsUnusableDefinitions) {
    System::MemoryStream stream;
    {
        // Each writer lives in its own block, so that its section ends before the next one begins.
        System::SectionWriter section(stream);
        System::WriteString(stream, ravel::str_t(kUtm37Text));
        System::WriteInt32(stream, 12345);  // a field a later writer might add
    }
    {
        System::SectionWriter section(stream);
        System::WriteString(stream, ravel::str_t(u"+proj=nonsense"));
    }
    // A marker behind both sections. It is read correctly only if each read stops at the end of
    // its section, past the extra integer in the first and despite the unusable text in the
    // second.
    System::WriteByte(stream, 0xEE);
    stream.Seek(0, System::kSeekBegin);
    EXPECT_EQ(ReadCoordSys(stream), Get(kUtm37Text));
    EXPECT_EQ(ReadCoordSys(stream), nullptr);
    EXPECT_EQ(System::ReadByte(stream), 0xEE);
}

TEST(CoordSys, LoadInPlaceIsNotImplemented) {
    System::MemoryStream stream;
    CoordSys::Wgs84()->Save(stream);
    stream.Seek(0, System::kSeekBegin);
    // Reading goes through ReadCoordSys, which picks a shared object; loading into an existing one
    // throws.
    EXPECT_THROW(CoordSys::Wgs84()->Load(stream), GisNotImplementedException);
}

}  // namespace
}  // namespace Mirelon
