// A layer's .cpg and .prj were read whole at any length (a code page's name of gigabytes took as
// much memory): longer than 1 KiB and 1 MiB they are refused, before they are read. An index
// whose header gives more records than it holds is refused before memory is sized by the count.
#include "tools/mapwriter/shapefile_reader.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

using namespace mapwriter;

namespace {

class MapWriterFix45 : public refusal_test_t {};

// The most address space the process has had, in KiB ("VmPeak" in /proc/self/status).
std::uint64_t address_space_peak()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmPeak:") == 0)
            return std::stoull(line.substr(7));
    return 0;
}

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

// An index of a header alone whose header gave 250 million records had shapelib ask for 4 GB
// (16 bytes a record) before it found them missing.
TEST_F(MapWriterFix45, IndexGivingMoreRecordsThanItHoldsIsRefusedBeforeTheyAreSized)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string shx = (root_ / "towns.shx").string();
    const std::string held = bytes_of(shx);
    ASSERT_EQ(held.size(), 124U) << "a header of 100 bytes and 3 records of 8";
    struct case_t {
        const char* what;
        std::size_t keep;     // bytes of the index kept
        std::uint32_t words;  // the file length its header gives, in 16-bit words
    };
    const case_t cases[] = {
        {"250 million records in a header alone", 100, 50 + 4 * 250000000},
        {"4 records, 3 there", 124, 50 + 4 * 4},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        std::string index = held.substr(0, c.keep);
        put_be32(index, 24, c.words);
        put_bytes(shx, index);
        const std::uint64_t before = address_space_peak();
        EXPECT_EQ(refusal(shp), shx + ": missing or not a valid shapefile index");
        EXPECT_LT(address_space_peak() - before, 1U << 20) << "KiB: a gigabyte or more was asked for";
        EXPECT_TRUE(nothing_left());
    }
}

// The top bit of the index's length is dropped, as shapelib drops it when it counts the
// records: an index it reads is not refused for that bit.
TEST_F(MapWriterFix45, IndexLengthIsCountedWithoutItsTopBit)
{
    const std::string shp = point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string shx = (root_ / "towns.shx").string();
    std::string index = bytes_of(shx);
    ASSERT_EQ(index.size(), 124U);
    put_be32(index, 24, 0x80000000U | (50 + 4 * 3));
    put_bytes(shx, index);
    EXPECT_EQ(read_layer(shp).rows.size(), 3U);
}

}  // namespace
