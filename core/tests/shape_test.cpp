/*
 * Checks the byte layout and the behaviour of shp_t, a geometry held in one flat buffer, and of
 * the free functions that combine, split and measure type codes. The golden tests compare bytes
 * written by hand with what init and the setters produce, or read those bytes back through a view
 * that borrows them. A shape is filled in a fixed order: init, then part starts and points, then
 * update_extent, which needs the points, and last update_info, which ends the writing. The tests
 * of damaged input cut or corrupt such buffers, place them in heap blocks of exact size and walk
 * them with read_everything. The constants for doubles and the helpers hex, bytes_of and
 * exact_copy serve all of these groups.
 */
#include "core/shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ravel;

using bytes_t = std::vector<uint8_t>;

// Hex text to bytes; spaces are ignored.
bytes_t hex(std::initializer_list<const char*> parts) {
    // The parts are joined before decoding, so a byte could even be split across two of them. The
    // tables can therefore mix string literals with the constants for doubles below.
    std::string text;
    for (const char* p : parts) {
        text += p;
    }
    bytes_t out;
    // -1 means that no first digit is waiting. A digit is at least 0, so the sign alone tells the
    // two states apart.
    int high = -1;
    for (char ch : text) {
        if (ch == ' ') {
            continue;
        }
        // Setting bit 0x20 turns an upper case letter into lower case: 'E' is 0x45, becomes 0x65,
        // and 0x65 - 'a' + 10 is 14. Nothing checks the character, so the text must hold hex
        // digits and spaces only.
        const int v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// A copy of a number read in place from a shape buffer (gtest binds references, which must not
// point at a misaligned double).
double v(double value) { return value; }

// Copies size() bytes, so an empty shape gives an empty vector although its buffer() is not null.
bytes_t bytes_of(const shp_t& s) { return bytes_t(s.buffer(), s.buffer() + s.size()); }

// A heap copy of exactly `size` bytes, so that the address sanitizer sees any read beyond it.
std::unique_ptr<uint8_t[]> exact_copy(const bytes_t& bytes, size_t size) {
    // For size 0 one byte is still allocated, but the size handed to the shape stays 0. The size
    // may be smaller than the vector, which is how the truncation tests cut a buffer, but never
    // larger, since memcpy reads that many bytes from it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), bytes.data(), size);
    return copy;
}

// Little-endian doubles, written by hand from their IEEE bit patterns.
constexpr const char* f0 = "0000000000000000";     // 0.0
// The lowest byte comes first, so the sign and exponent stand at the end of each text:
// 0x3FE0000000000000 ends in E03F.
constexpr const char* f05 = "000000000000E03F";    // 0.5  = 0x3FE0000000000000
constexpr const char* f1 = "000000000000F03F";     // 1.0  = 0x3FF0000000000000
constexpr const char* f15 = "000000000000F83F";    // 1.5  = 0x3FF8000000000000
constexpr const char* fm1 = "000000000000F0BF";    // -1.0 = 0xBFF0000000000000
constexpr const char* f2 = "0000000000000040";     // 2.0  = 0x4000000000000000
constexpr const char* f3 = "0000000000000840";     // 3.0  = 0x4008000000000000
constexpr const char* f4 = "0000000000001040";     // 4.0  = 0x4010000000000000
constexpr const char* f5 = "0000000000001440";     // 5.0  = 0x4014000000000000
constexpr const char* f6 = "0000000000001840";     // 6.0  = 0x4018000000000000
constexpr const char* f10 = "0000000000002440";    // 10.0 = 0x4024000000000000
// init stores this value in extents and ranges that have not been computed. A NaN is not equal to
// itself, so the golden tests compare bytes and not doubles.
constexpr const char* unset = "000000000000FF7F";  // the NaN 0x7FFF000000000000

// ---------------------------------------------------------------------------------------------
// Type codes

TEST(ShapeType, MakeShapeType) {
    // The four flags go to the top four bits of a general code: Z 0x80000000, M 0x40000000, curves
    // 0x20000000, IDs 0x10000000. For example code 50 (0x32) with Z and curves gives 0x80000000 +
    // 0x20000000 + 0x32 = 0xA0000032. When neither curves nor IDs are asked for, a simple input
    // code gives a simple result.
    struct case_t {
        uint32_t code;
        bool z, m, curves, ids;
        uint32_t expected;
    };
    const case_t cases[] = {
        {3, true, true, false, false, 13},
        {51, false, true, false, false, 25},
        {50, true, false, true, false, 0xA0000032u},
        {54, false, true, false, false, 0xC0000036u},  // a general multipatch code stays general
        {54, false, false, false, false, 0x80000036u},
        {31, false, false, false, false, 32},
        {32, false, true, false, false, 31},
        {31, false, false, false, true, 0x10000036u},  // simple multipatch: Z only when asked
        {32, true, false, false, true, 0x90000036u},
        {1, false, false, false, false, 1},
        {11, false, false, false, false, 1},
        {52, true, false, false, false, 9},
        {53, true, true, false, false, 18},
        {8, false, false, false, true, 0x10000035u},
        {0x80000033u, false, false, false, false, 5},  // flags of the input are not kept
        {5, true, true, true, true, 0xF0000033u},
        {0, true, true, true, true, 0},
        {2, false, false, false, false, 0},            // no such simple code
        {0x80000099u, true, false, false, false, 0},  // no such general type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // The result is signed and goes negative when the Z bit is set, so it is compared as
        // unsigned with the hex constants of the table.
        EXPECT_EQ(static_cast<uint32_t>(
                      make_shape_type(static_cast<int32_t>(c.code), c.z, c.m, c.curves, c.ids)),
                  c.expected);
    }
}

// The reverse of make_shape_type: one code is taken apart into its general type and four flags.
// Simple codes come out as general ones too, so 13 gives 50 with Z and M.
TEST(ShapeType, SplitShapeType) {
    struct case_t {
        uint32_t code;
        int32_t general;
        bool z, m, curves, ids;
    };
    const case_t cases[] = {
        {50, 50, false, false, true, false},  // bare general polyline: curves
        {51, 51, false, false, true, false},
        {52, 52, false, false, false, false},
        {54, 54, true, false, false, false},  // multipatches always have Z
        {0x80000032u, 50, true, false, false, false},
        {0x01000032u, 50, false, false, false, false},  // any modifier bit ends the bare rule
        {0x20000033u, 51, false, false, true, false},
        {0x50000035u, 53, false, true, false, true},
        {13, 50, true, true, false, false},
        {25, 51, false, true, false, false},
        {9, 52, true, false, false, false},
        {31, 54, true, true, false, false},
        {32, 54, true, false, false, false},
        {0, 0, false, false, false, false},
        {7, 0, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // No row expects -1, so a general type that the function fails to write is noticed. The
        // variables live inside the loop, so nothing carries over from the row before.
        int32_t general = -1;
        bool z = false, m = false, curves = false, ids = false;
        split_shape_type(static_cast<int32_t>(c.code), &general, &z, &m, &curves, &ids);
        EXPECT_EQ(general, c.general);
        EXPECT_EQ(z, c.z);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(curves, c.curves);
        EXPECT_EQ(ids, c.ids);
    }
    split_shape_type(13, nullptr, nullptr, nullptr, nullptr, nullptr);  // every out is optional
}

// Maps a simple code to its general type and drops the flags of a code that is already general:
// 0xE0000032 has Z, M and curves set and gives 0x32 = 50.
TEST(ShapeType, GeneralShapeType) {
    EXPECT_EQ(general_shape_type(0), 0);
    EXPECT_EQ(general_shape_type(1), 52);
    EXPECT_EQ(general_shape_type(28), 53);
    EXPECT_EQ(general_shape_type(19), 51);
    EXPECT_EQ(general_shape_type(static_cast<int32_t>(0xE0000032u)), 50);
    // split_shape_type reports 0 for the same code 7, so the two functions cannot replace each
    // other for codes outside the table.
    EXPECT_EQ(general_shape_type(7), 7);  // unknown simple codes come back unchanged
}

TEST(ShapeType, BufferSizeFromCounts) {
    // n is the number of points, p of parts, c of curve records, and extra the bytes behind a
    // multipatch. A Z or M block takes 16 bytes for its range and 8 per point, so 5 points need
    // 56. A curve block takes 4 bytes for its count and 52 per record. IDs take 4 per point.
    struct case_t {
        uint32_t code;
        int32_t n, p, c, extra;
        size_t expected;
    };
    // A general multipatch adds 8 bytes to the simple layout, for two words that tell whether M
    // values and IDs follow. With 3 points and 1 part, code 32 takes 60 + 8 + 72 = 140, and
    // 0xC0000036 takes 140 + 40 for M + 8 = 188. The two words are there even when neither block
    // is.
    const case_t cases[] = {
        {0, 5, 1, 0, 0, 4},
        {2, 5, 1, 0, 0, 4},
        {0x80000099u, 5, 1, 0, 0, 4},
        {1, 1, 0, 0, 0, 20},
        {9, 1, 0, 0, 0, 28},
        {21, 1, 0, 0, 0, 28},
        {11, 1, 0, 0, 0, 36},
        {0xD0000034u, 1, 0, 0, 0, 40},  // point Z M IDs: 20 + 8 + 8 + 4
        {0x20000034u, 1, 0, 3, 0, 20},  // curves mean nothing for a point
        {8, 3, 0, 0, 0, 88},            // 40 + 48
        {20, 3, 0, 0, 0, 128},          // + 16 + 24
        {28, 3, 0, 0, 0, 128},
        {18, 3, 0, 0, 0, 168},
        {0x10000035u, 3, 0, 0, 0, 100}, // + 12 IDs
        {3, 5, 2, 0, 0, 132},           // 44 + 8 + 80
        {10, 5, 1, 0, 0, 184},          // 44 + 4 + 80 + 56
        {23, 5, 1, 0, 0, 184},
        {19, 5, 1, 0, 0, 184},
        {25, 5, 1, 0, 0, 184},
        {13, 5, 1, 0, 0, 240},
        {15, 5, 1, 0, 0, 240},          // 44 + 4 + 80 + 56 + 56
        {5, 10, 2, 0, 0, 212},
        {0x20000032u, 3, 1, 1, 0, 152}, // 44 + 4 + 48 + 4 + 52
        {50, 2, 1, 2, 0, 188},          // bare 50 carries curves: 44 + 4 + 32 + 4 + 104
        {0x10000033u, 3, 1, 0, 0, 108}, // 44 + 4 + 48 + 12 IDs
        {0xB0000033u, 3, 1, 2, 0, 44 + 4 + 48 + 40 + 4 + 104 + 12},
        {32, 3, 1, 0, 0, 140},          // 60 + 8 + 72
        {31, 3, 1, 0, 0, 180},          // + 40
        {0xC0000036u, 3, 1, 0, 0, 188}, // + 40 + 8
        {0x80000036u, 1, 1, 0, 10, 110},// 60 + 8 + 24 + 8 + 10 extra
        {32, 1, 1, 0, 10, 102},
        {0x80000036u, 1, 1, 0, 1, 101}, // a single extra byte
        {3, 5, 2, 0, 6, 132},           // extra bytes are for multipatches only
        {0x20000032u, 3, 1, 0, 6, 100}, // 44 + 4 + 48 + 4
        {0x90000036u, 2, 2, 0, 0, 60 + 16 + 48 + 8 + 8},
        {3, -5, -1, 0, 0, 44},          // negative counts count as 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " n=" << c.n);
        EXPECT_EQ(shape_buffer_size(static_cast<int32_t>(c.code), c.n, c.p, c.c, c.extra),
                  c.expected);
        // Rows with negative counts test the size function alone. For the others the shape made by
        // init must report the same size, so a caller can size a buffer beforehand.
        if (c.n >= 0) {
            shp_t s;
            // ASSERT leaves the test at once, where EXPECT goes on. It guards the steps without
            // which the lines after it would work on an empty shape or a null pointer.
            ASSERT_TRUE(s.init(static_cast<int32_t>(c.code), c.n, c.p, c.c, c.extra));
            EXPECT_EQ(s.size(), c.expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Golden buffers

TEST(ShapeBuffer, GoldenPoint) {
    // The layout of a simple point is the type word and two doubles, 4 + 16 = 20 bytes. It has no
    // extent, no counts and no parts.
    const bytes_t golden = hex({
        "01000000",  // type 1: point
        f15,         // x = 1.5
        fm1,         // y = -1
    });
    shp_t built;
    ASSERT_TRUE(built.init(shape_point, 1, 0));
    const double xy[] = {1.5, -1};
    built.set_points(xy, 1);
    // update_info ends the phase of writing: it takes the header fields from the bytes again and
    // lets later copies share the buffer.
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    // This constructor borrows the bytes, as the address check at the end of the test shows. The
    // vector must therefore outlive the shape and must not be resized while the shape is in use.
    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(read.type(), 1);
    EXPECT_EQ(read.general_type(), 52);
    EXPECT_EQ(read.num_points(), 1);
    // A point stores no counts. The 1 follows from its type, and the part count is 0, so parts()
    // has nothing to point to.
    EXPECT_EQ(read.num_parts(), 0);
    EXPECT_EQ(read.parts(), nullptr);
    EXPECT_EQ(v(*read.point_at(0)), 1.5);
    EXPECT_EQ(v(*read.y_at(0)), -1);
    EXPECT_EQ(read.z_values(), nullptr);
    EXPECT_FALSE(read.has_z());
    EXPECT_EQ(static_cast<const void*>(read.buffer()), static_cast<const void*>(golden.data()));
}

TEST(ShapeBuffer, GoldenMultipartPolyline) {
    const bytes_t golden = hex({
        "03000000",          // type 3: polyline
        f0, f0, f4, f1,      // extent xmin 0, ymin 0, xmax 4, ymax 1
        "02000000",          // 2 parts
        "05000000",          // 5 points
        "00000000",          // part 0 starts at point 0
        "02000000",          // part 1 starts at point 2
        f0, f0, f1, f1,      // part 0: (0,0) (1,1)
        f2, f0, f3, f1, f4, f0,  // part 1: (2,0) (3,1) (4,0)
    });
    // Checks the hand-written table itself first, 44 + 4 * 2 + 16 * 5 = 132, so that a slip in it
    // is not taken for an error of the shape.
    ASSERT_EQ(golden.size(), 132u);
    shp_t built;
    ASSERT_TRUE(built.init(shape_polyline, 5, 2));
    // The part starts are the caller's task; init sets the counts but not where the second part
    // begins.
    built.parts()[0] = 0;
    built.parts()[1] = 2;
    const double xy[] = {0, 0, 1, 1, 2, 0, 3, 1, 4, 0};
    built.set_points(xy, 5);
    // This must come after set_points, since the box is computed from the points. Without it the
    // extent would keep the NaN values that init stores.
    built.update_extent();
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(read.general_type(), 50);
    EXPECT_EQ(read.num_parts(), 2);
    EXPECT_EQ(read.num_points(), 5);
    EXPECT_EQ(*read.part_start(1), 2);
    // A part runs to the start of the next one, and the last runs to the point count: 2 - 0 = 2
    // and 5 - 2 = 3. An index past the last part gives 0.
    EXPECT_EQ(read.part_size(0), 2);
    EXPECT_EQ(read.part_size(1), 3);
    EXPECT_EQ(read.part_size(2), 0);
    EXPECT_EQ(v(*read.point_at(3)), 3);
    EXPECT_EQ(v(*read.y_at(3)), 1);
    // The type has no curve block, so the count is 0 and no record is found. A caller need not
    // test the type first.
    EXPECT_EQ(read.num_curves(), 0);
    EXPECT_EQ(read.curves(0), nullptr);
}

TEST(ShapeBuffer, GoldenPolygonWithHole) {
    const bytes_t golden = hex({
        "05000000",          // type 5: polygon
        f0, f0, f10, f10,    // extent (0,0) to (10,10)
        "02000000",          // 2 rings
        "0A000000",          // 10 points
        "00000000",          // outer ring from point 0
        "05000000",          // hole from point 5
        f0, f0, f0, f10, f10, f10, f10, f0, f0, f0,  // outer ring, clockwise, closed
        f2, f2, f4, f2, f4, f4, f2, f4, f2, f2,      // hole, counter-clockwise, closed
    });
    ASSERT_EQ(golden.size(), 212u);
    shp_t built;
    ASSERT_TRUE(built.init(shape_polygon, 10, 2));
    // Fetched once and used for both rings. The elements are unaligned integers because a shape
    // may lie at any address.
    unaligned_int32_t* parts = built.parts();
    parts[0] = 0;
    parts[1] = 5;
    // Each ring repeats its first point at its end, and the repeated point counts: 5 + 5 = 10
    // points for two squares.
    const double xy[] = {0, 0, 0, 10, 10, 10, 10, 0, 0, 0, 2, 2, 4, 2, 4, 4, 2, 4, 2, 2};
    built.set_points(xy, 10);
    built.update_extent();
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(read.part_size(0), 5);
    EXPECT_EQ(read.part_size(1), 5);
    // Point numbers run through the whole shape and do not restart with each part. The hole begins
    // at point 5, so point 6 is its second corner, (4,2).
    EXPECT_EQ(v(*read.point_at(6)), 4);
    EXPECT_EQ(v(*read.y_at(6)), 2);
}

TEST(ShapeBuffer, GoldenPolylineWithZAndM) {
    const bytes_t golden = hex({
        "0D000000",        // type 13: polyline with Z and M
        f0, f0, f1, f2,    // extent (0,0) to (1,2)
        "01000000",        // 1 part
        "02000000",        // 2 points
        "00000000",        // part 0 from point 0
        f0, f0, f1, f2,    // (0,0) (1,2)
        f5, f6, f5, f6,    // zmin 5, zmax 6, z values 5, 6
        f05, f15, f05, f15,  // mmin 0.5, mmax 1.5, m values 0.5, 1.5
    });
    ASSERT_EQ(golden.size(), 144u);
    shp_t built;
    ASSERT_TRUE(built.init(shape_polyline_zm, 2, 1));
    built.parts()[0] = 0;
    const double xy[] = {0, 0, 1, 2};
    const double z[] = {5, 6};
    built.set_points(xy, 2);
    built.set_z(z, 2);
    // The M values are written one at a time through the array accessor, which points at the first
    // value and not at the range before it.
    built.m_values()[0] = 0.5;
    built.m_values()[1] = 1.5;
    // One call fills the box in the header and also the Z and M ranges that stand before their
    // values, here 5 to 6 and 0.5 to 1.5.
    built.update_extent();
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    const shp_t read(golden.data(), golden.size());
    EXPECT_TRUE(read.has_z());
    EXPECT_TRUE(read.has_m());
    EXPECT_EQ(v(read.z_values()[1]), 6);
    EXPECT_EQ(v(read.m_values()[0]), 0.5);
    // The points end at 44 + 4 + 32 = 80 and the Z range takes 80 to 95, so the Z values start at
    // 96. They end at 112, the M range takes 16 more bytes, and the M values start at 128.
    EXPECT_EQ(static_cast<const void*>(read.z_values()), golden.data() + 96);
    EXPECT_EQ(static_cast<const void*>(read.m_values()), golden.data() + 128);
}

TEST(ShapeBuffer, GoldenPointWithZAndM) {
    const bytes_t golden = hex({
        "0B000000",  // type 11: point with Z and M
        f1, f2,      // x, y
        f3,          // z
        f4,          // m
    });
    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(v(read.z_values()[0]), 3);
    EXPECT_EQ(v(read.m_values()[0]), 4);
    // A point stores no box, so extent() makes one from the values themselves, with the lower and
    // upper bounds equal. The top two bits of the state are the ones that mark Z and M in a type
    // code.
    const bbox_t box = read.extent();
    EXPECT_EQ(static_cast<uint32_t>(box.state), 0xC0000002u);
    EXPECT_EQ(box.zmin, 3);
    EXPECT_EQ(box.zmax, 3);
    EXPECT_EQ(box.mmin, 4);
    EXPECT_EQ(box.mmax, 4);
}

// The general types 50 to 54 with their flags, as init lays them out (before and after filling).
TEST(ShapeBuffer, GoldenGeneralPointWithZMAndId) {
    const bytes_t golden = hex({
        "340000D0",  // 0xD0000034: general point, Z, M, IDs
        f1, f2,      // x, y
        f3, f4,      // z, m
        "07000000",  // ID
    });
    shp_t built;
    // Z, M and IDs give 0x80000000 + 0x40000000 + 0x10000000 = 0xD0000000, added to 52 = 0x34.
    // Stored with the lowest byte first, that reads 34 00 00 D0.
    ASSERT_TRUE(built.init(make_shape_type(52, true, true, false, true), 1, 0));
    ASSERT_EQ(built.size(), 40u);
    const double xy[] = {1, 2};
    built.set_points(xy, 1);
    built.z_values()[0] = 3;
    built.m_values()[0] = 4;
    // The ID is written straight into the bytes at 4 + 16 + 8 + 8 = 36, behind x, y, z and m.
    uint8_t* b = built.get_buffer();
    const int32_t id = 7;
    // memcpy keeps the byte order of the machine, so this gives 07 00 00 00, as the golden bytes
    // have it, on a little-endian one.
    std::memcpy(b + 36, &id, 4);
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);
}

TEST(ShapeBuffer, GoldenInitOfGeneralMultipointWithM) {
    const bytes_t golden = hex({
        "35000040",                  // 0x40000035: general multipoint with M
        unset, unset, unset, unset,  // extent not computed yet
        "02000000",                  // 2 points
        f0, f0, f0, f0,              // points (not written; zero-filled)
        unset, unset,                // M range not computed yet
        f0, f0,                      // m values
    });
    shp_t s;
    // No setter runs after init, so the comparison shows exactly what init writes: type and count
    // are in place, points and M values are zero, and both the extent and the M range are NaN.
    ASSERT_TRUE(s.init(static_cast<int32_t>(0x40000035u), 2, 0));
    EXPECT_EQ(bytes_of(s), golden);
    EXPECT_EQ(s.num_points(), 2);
    EXPECT_EQ(s.num_parts(), 0);
    EXPECT_EQ(s.parts(), nullptr);
    EXPECT_FALSE(s.has_z());
    EXPECT_TRUE(s.has_m());
}

TEST(ShapeBuffer, GoldenGeneralMultipatchWithM) {
    const bytes_t golden = hex({
        "360000C0",          // 0xC0000036: general multipatch, Z, M
        f0, f0, f1, f1,      // extent (0,0) to (1,1)
        "01000000",          // 1 part
        "03000000",          // 3 points
        "00000000",          // part 0 from point 0
        "00000000",          // part 0 type 0 (triangle strip)
        f0, f0, f1, f0, f0, f1,  // (0,0) (1,0) (0,1)
        f1, f3, f1, f2, f3,  // zmin 1, zmax 3, z values 1, 2, 3
        "03000000",          // the shape has M: n
        f0, f0, f0, f0, f0,  // mmin, mmax, m values
        "00000000",          // no IDs: 0
    });
    ASSERT_EQ(golden.size(), 188u);
    shp_t built;
    // The Z argument is false, yet the code comes out as 0xC0000036, because a general multipatch
    // made from code 54 carries the Z flag in any case.
    ASSERT_TRUE(built.init(make_shape_type(54, false, true, false, false), 3, 1));
    built.parts()[0] = 0;
    built.part_types()[0] = 0;
    const double xy[] = {0, 0, 1, 0, 0, 1};
    const double z[] = {1, 2, 3};
    built.set_points(xy, 3);
    built.set_z(z, 3);
    // With each M value at 0 the range that update_extent stores becomes 0 to 0. Without that call
    // the range would still be NaN and the bytes would differ.
    for (int i = 0; i < 3; ++i) {
        built.m_values()[i] = 0;
    }
    built.update_extent();
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(read.general_type(), 54);
    // The part types follow the part starts: 44 + 4 = 48. The points start at 52 and end at 100,
    // and the Z range puts the Z values at 116. These end at 140, where the word with the M count
    // comes first, then 16 bytes of range, so the M values start at 160.
    EXPECT_EQ(static_cast<const void*>(read.part_types()), golden.data() + 48);
    EXPECT_EQ(static_cast<const void*>(read.points()), golden.data() + 52);
    EXPECT_EQ(static_cast<const void*>(read.z_values()), golden.data() + 116);
    EXPECT_EQ(static_cast<const void*>(read.m_values()), golden.data() + 160);
}

TEST(ShapeBuffer, GoldenInitOfGeneralMultipatchWithIdsAndExtra) {
    // 0x90000036 (Z, IDs; no M), 1 point, 1 part, 4 extra bytes.
    const bytes_t golden = hex({
        "36000090",
        unset, unset, unset, unset,  // extent
        "01000000", "01000000",      // 1 part, 1 point
        "00000000", "00000000",      // part start, part type
        f0, f0,                      // the point
        unset, unset, f0,            // Z range, z value
        "00000000",                  // no M: 0
        "01000000",                  // IDs: n
        "00000000",                  // the ID
        "00000000",                  // 4 extra bytes
    });
    shp_t s;
    // The size is 60 + 8 + 24 for header, part and point, 8 for the two words, 4 for the ID and 4
    // extra bytes, 108 in all. Without M the first word is 0 and no M block follows it. The ID
    // word holds the point count, 1.
    ASSERT_TRUE(s.init(static_cast<int32_t>(0x90000036u), 1, 1, 0, 4));
    EXPECT_EQ(bytes_of(s), golden);
}

TEST(ShapeBuffer, GoldenGeneralPolygonWithZAndIds) {
    const bytes_t golden = hex({
        "33000090",                          // 0x90000033: general polygon, Z, IDs; no curves
        f0, f0, f1, f1,                      // extent (0,0) to (1,1)
        "01000000", "04000000",              // 1 ring, 4 points
        "00000000",                          // ring from point 0
        f0, f0, f0, f1, f1, f0, f0, f0,      // (0,0) (0,1) (1,0) (0,0)
        f2, f5, f2, f3, f5, f2,              // zmin 2, zmax 5, z values 2, 3, 5, 2
        "01000000", "02000000", "03000000", "01000000",  // IDs (after Z; no M, no curve block)
    });
    ASSERT_EQ(golden.size(), 176u);  // 44 + 4 + 64 + 48 + 16
    shp_t built;
    // The simple polygon code 5 has no room for IDs, so asking for them turns it into the general
    // code 51 = 0x33 with the flags 0x90000000.
    ASSERT_TRUE(built.init(make_shape_type(shape_polygon, true, false, false, true), 4, 1));
    ASSERT_EQ(built.size(), golden.size());
    built.parts()[0] = 0;
    const double xy[] = {0, 0, 0, 1, 1, 0, 0, 0};
    const double z[] = {2, 3, 5, 2};
    built.set_points(xy, 4);
    built.set_z(z, 4);
    built.update_extent();
    uint8_t* b = built.get_buffer();
    const int32_t ids[] = {1, 2, 3, 1};
    // The IDs start behind the Z block, at 44 + 4 + 64 + 48 = 160. With M or curves in the type
    // those blocks would come first and this offset would be too small.
    std::memcpy(b + 160, ids, sizeof ids);
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);
    // The curve flag is clear, so the bytes behind the Z block are IDs and must not be taken for a
    // curve count.
    EXPECT_EQ(built.num_curves(), 0);
    EXPECT_EQ(built.m_values(), nullptr);
}

TEST(ShapeBuffer, GoldenPolylineWithCurveSegment) {
    const bytes_t golden = hex({
        "32000020",                  // 0x20000032: general polyline with curves
        unset, unset, unset, unset,  // extent not computed yet
        "01000000",                  // 1 part
        "03000000",                  // 3 points
        "00000000",                  // part 0 from point 0
        f1, f0, fm1, f0, fm1, fm1,   // (1,0) (-1,0) (-1,-1)
        "01000000",                  // 1 curve segment
        "00000000",                  // from point 0 (to point 1)
        "01000000",                  // circular arc
        f0, f1,                      // through (0,1)
        "08000000",                  // counter-clockwise
        f0, f0, f0,                  // spare: 52 bytes reserved, 28 used
    });
    ASSERT_EQ(golden.size(), 152u);
    shp_t built;
    // init stores the curve count and reserves 52 bytes per record, the length of the longest
    // record used here. The block starts at 44 + 4 + 48 = 96 and the first record at 100, behind
    // the count.
    ASSERT_TRUE(built.init(static_cast<int32_t>(0x20000032u), 3, 1, 1));
    built.parts()[0] = 0;
    const double xy[] = {1, 0, -1, 0, -1, -1};
    built.set_points(xy, 3);
    uint8_t* record = built.curves(0);
    ASSERT_NE(record, nullptr);
    const int32_t head[] = {0, curve_circular_arc};
    const double on_arc[] = {0, 1};
    // The arc runs from (1,0) through (0,1) to (-1,0), the upper half of the unit circle, which is
    // the counter-clockwise way round.
    const int32_t bits = arc_bit::counter_clockwise;
    std::memcpy(record, head, 8);
    // The record holds two integers, then the parameters from byte 8, then the bits. With two
    // doubles the bits stand at 8 + 16 = 24 and the record ends at 28.
    std::memcpy(record + 8, on_arc, 16);
    std::memcpy(record + 24, &bits, 4);
    built.update_info();
    EXPECT_EQ(bytes_of(built), golden);

    const shp_t read(golden.data(), golden.size());
    EXPECT_EQ(read.num_curves(), 1);
    ASSERT_NE(read.curves(0), nullptr);
    EXPECT_EQ(read.curves(0), golden.data() + 100);
    EXPECT_EQ(read.curves(1), nullptr);
    curve_segment_t segment;
    // The second argument is the number of bytes that may be read, and the result is the number
    // that the record takes up. It is 28 here and not the 52 reserved.
    EXPECT_EQ(read_curve_segment(read.curves(0), 52, segment), 28u);
    EXPECT_EQ(segment.type, curve_circular_arc);
    EXPECT_EQ(segment.params[1], 1);
    EXPECT_EQ(segment.bits, 8);
}

TEST(ShapeBuffer, CurveRecordsAreSkippedByTheirTypes) {
    // Records of types 3 (no parameters, 8 bytes), 4 (40 bytes), 5 (52 bytes), 1 (28 bytes).
    const int32_t types[] = {3, curve_bezier, curve_elliptic_arc, curve_circular_arc};
    shp_t s;
    ASSERT_TRUE(s.init(static_cast<int32_t>(0x20000033u), 5, 1, 4));
    for (int k = 0; k < 4; ++k) {
        // Record k is found by walking over the ones before it, whose lengths follow from their
        // types. The heads must therefore be written from the first record on, as this loop does.
        uint8_t* record = s.curves(k);
        ASSERT_NE(record, nullptr) << k;
        const int32_t head[] = {k, types[k]};
        std::memcpy(record, head, 8);
    }
    s.update_info();
    // Where the curve count stands, behind the header, one part start and 5 points: 128. The
    // records then start at 132, 140, 180 and 232, packed together and not spaced 52 bytes apart.
    const size_t curve_block = 44 + 4 + 80;
    const size_t expected[] = {4, 4 + 8, 4 + 8 + 40, 4 + 8 + 40 + 52};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.curves(k) - s.buffer(), static_cast<ptrdiff_t>(curve_block + expected[k])) << k;
    }
    // An index equal to the count or below 0 gives null, so a loop may also end on the null
    // result.
    EXPECT_EQ(s.curves(4), nullptr);
    EXPECT_EQ(s.curves(-1), nullptr);
}

TEST(ShapeBuffer, CurveRecordsDecodeByTheirTypes) {
    // params always has five places, and a type uses as many as it needs. Unused places are
    // expected as 0, and so are the bits of types that carry none, such as the Bezier.
    struct case_t {
        const char* what;
        bytes_t record;
        int32_t start, type;
        double params[5];
        int32_t bits;
    };
    const case_t cases[] = {
        {"elliptic arc", hex({"02000000", "05000000", f1, f2, f05, f4, f05, "0C000000"}),
         2, 5, {1, 2, 0.5, 4, 0.5}, 12},
        {"Bezier", hex({"03000000", "04000000", f1, f2, f3, f4}), 3, 4, {1, 2, 3, 4, 0}, 0},
        {"circular arc", hex({"01000000", "01000000", f5, f6, "08000000"}), 1, 1, {5, 6, 0, 0, 0}, 8},
        {"a type without parameters", hex({"04000000", "03000000"}), 4, 3, {0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto copy = exact_copy(c.record, c.record.size());
        // Left over from an earlier record: nothing of it may show through.
        curve_segment_t segment;
        // The same segment may be reused for many records, so it is filled with values that no row
        // expects. A field that the reader leaves untouched then shows up as 77 or 99.
        segment.start = segment.type = segment.bits = 77;
        std::fill(std::begin(segment.params), std::end(segment.params), 99.0);
        EXPECT_EQ(read_curve_segment(copy.get(), c.record.size(), segment), c.record.size());
        EXPECT_EQ(segment.start, c.start);
        EXPECT_EQ(segment.type, c.type);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(segment.params[i], c.params[i]) << i;
        }
        EXPECT_EQ(segment.bits, c.bits);
        // One byte short of the full record must give 0 and not a part of the record, so a walk
        // over the records can stop there.
        EXPECT_EQ(read_curve_segment(copy.get(), c.record.size() - 1, segment), 0u);
    }
}

TEST(ShapeBuffer, HeadersWithoutPointsAreWhole) {
    // A multipoint of no points and a polyline of no parts end right after their counts.
    const bytes_t multipoint = hex({"08000000", unset, unset, unset, unset, "00000000"});
    const bytes_t polyline = hex({"03000000", unset, unset, unset, unset, "00000000", "00000000"});
    ASSERT_EQ(multipoint.size(), 40u);
    ASSERT_EQ(polyline.size(), 44u);
    // The list holds pointers, so the vectors are not copied.
    for (const bytes_t* bytes : {&multipoint, &polyline}) {
        const auto copy = exact_copy(*bytes, bytes->size());
        const shp_t s(copy.get(), bytes->size());
        // Comparing with the first byte alone works because both codes are below 256. A type other
        // than 0 also shows that the header was accepted, as a rejected one reads as 0.
        EXPECT_EQ(s.type(), (*bytes)[0]);
        EXPECT_EQ(s.num_points(), 0);
        EXPECT_EQ(s.num_parts(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The shape value

TEST(Shape, EmptyShape) {
    const shp_t s;
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.general_type(), 0);
    EXPECT_EQ(s.num_points(), 0);
    EXPECT_EQ(s.num_parts(), 0);
    EXPECT_EQ(s.parts(), nullptr);
    EXPECT_EQ(s.points(), nullptr);
    EXPECT_EQ(s.size(), 0u);
    // buffer() still gives four readable zero bytes although size() is 0, so code that reads the
    // type word first needs no special case for an empty shape.
    ASSERT_NE(s.buffer(), nullptr);
    int32_t word;
    std::memcpy(&word, s.buffer(), 4);
    EXPECT_EQ(word, 0);
    bbox_t box;
    // The state is set beforehand so that a write by get_extent would show. A caller can thus
    // collect the box of several shapes in one variable, and null shapes add nothing.
    box.state = bbox_t::undefined;
    s.get_extent(box);
    EXPECT_EQ(box.state, bbox_t::undefined);  // the null shape leaves the box alone
}

TEST(Shape, GetBufferOfAnEmptyShapeIsItsOwn) {
    shp_t a, b;
    uint8_t* wa = a.get_buffer();
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(std::memcmp(wa, "\0\0\0\0", 4), 0);  // the type word of the null shape
    // If get_buffer handed out a zero word shared by the empty shapes, this write would turn b,
    // and shapes made later, into points. The two checks at the end look for exactly that.
    wa[0] = 1;  // a point type word, written into a's own bytes
    a.update_info();
    EXPECT_EQ(b.buffer()[0], 0);
    EXPECT_EQ(shp_t().buffer()[0], 0);
}

TEST(Shape, InitOfPolygonLeavesExtentAndRangesNaN) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_polygon_zm, 4, 1));
    const uint8_t* b = s.buffer();
    // The offsets of xmin, ymin, xmax and ymax behind the type word. They are not multiples of 8,
    // so each value is copied out with memcpy and not read through a double pointer.
    for (size_t offset : {4u, 12u, 20u, 28u}) {
        double v;
        std::memcpy(&v, b + offset, 8);
        EXPECT_TRUE(std::isnan(v)) << offset;
    }
    const unaligned_double_t* z = s.z_values();
    const unaligned_double_t* m = s.m_values();
    // The range stands directly before the values, so index -2 is the minimum and -1 the maximum.
    // This holds for the arrays of this type, but a point with Z has no range.
    EXPECT_TRUE(std::isnan(z[-2]) && std::isnan(z[-1]));
    EXPECT_TRUE(std::isnan(m[-2]) && std::isnan(m[-1]));
}

TEST(Shape, PartSizeOfLastPart) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_polyline, 7, 2));
    s.parts()[0] = 0;
    s.parts()[1] = 3;
    s.update_info();
    EXPECT_EQ(s.part_size(0), 3);
    EXPECT_EQ(s.part_size(1), 4);
    EXPECT_EQ(s.part_size(-1), 0);
    EXPECT_EQ(s.part_size(2), 0);
    // as_const selects the const overload, which must give the same address as the writable array.
    // For an index without a part it gives null, while part_size gives 0.
    EXPECT_EQ(std::as_const(s).part_start(1), s.parts() + 1);
    EXPECT_EQ(std::as_const(s).part_start(2), nullptr);  // no such part
    EXPECT_EQ(std::as_const(s).part_start(-1), nullptr);
}

TEST(Shape, PartSizeStaysInsideThePoints) {
    struct case_t {
        int32_t starts[3];
        int32_t sizes[3];
    };
    // Both ends of a part are kept within the 7 points. In the second row part 0 ends at 9, cut to
    // 7, so it has 7 points. Part 1 would run from 7 back to 4 and is empty, and part 2 has 7 - 4
    // = 3. The sizes can add up to more than the point count.
    const case_t cases[] = {
        {{0, 2, 4}, {2, 2, 3}},
        {{0, 9, 4}, {7, 0, 3}},    // a start past the points: its part is empty, clamped before
        {{-1, 2, 4}, {0, 2, 3}},   // a negative start
        {{0, 5, 3}, {5, 0, 4}},    // a start below the one before
        {{0, 7, 7}, {7, 0, 0}},    // parts that start at the end
    };
    for (const auto& c : cases) {
        shp_t s;
        ASSERT_TRUE(s.init(shape_polyline, 7, 3));
        for (int i = 0; i < 3; ++i) {
            s.parts()[i] = c.starts[i];
        }
        s.update_info();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.part_size(i), c.sizes[i]) << c.starts[0] << "," << c.starts[1] << ","
                                                  << c.starts[2] << " part " << i;
        }
    }
}

TEST(Shape, CopySharesAndWritesStayPrivate) {
    shp_t a;
    ASSERT_TRUE(a.init(shape_point, 1, 0));
    const double xy[] = {1, 2};
    a.set_points(xy, 1);
    // Needed for the sharing tested next. Until it is called the bytes count as still being
    // written, and a copy gets its own, as the last block of this test shows.
    a.update_info();

    shp_t b(a);
    EXPECT_EQ(a.buffer(), b.buffer());  // shared after update_info
    EXPECT_TRUE(a == b);

    // Asking for writable bytes gives b its own buffer first, so the change below does not reach
    // a. The x value lies at offset 4, behind the type word.
    uint8_t* wb = b.get_buffer();
    double x = 9;
    std::memcpy(wb + 4, &x, 8);
    b.update_info();
    EXPECT_EQ(v(*a.point_at(0)), 1);
    EXPECT_EQ(v(*b.point_at(0)), 9);

    shp_t c;
    c = a;
    EXPECT_EQ(a.buffer(), c.buffer());
    // The non-const accessor separates c from a before it returns, so a plain read through a shape
    // that is not const may cost a copy as well.
    c.point_at(0)[0] = 5;  // writing through an array accessor is copy-on-write too
    EXPECT_EQ(v(*a.point_at(0)), 1);
    EXPECT_EQ(v(*c.point_at(0)), 5);
    c.update_info();

    shp_t d;
    ASSERT_TRUE(d.init(shape_point, 1, 0));
    shp_t e(d);  // before update_info the owned bytes are private: the copy gets its own
    EXPECT_NE(d.buffer(), e.buffer());
    EXPECT_TRUE(d == e);
}

TEST(Shape, AfterGetBufferTheHeaderIsReadFromTheBytes) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_multipoint, 3, 0));
    uint8_t* b = s.get_buffer();
    const int32_t two = 2;
    // The point count of a multipoint follows the type word and the box, at 4 + 32 = 36.
    std::memcpy(b + 36, &two, 4);  // the point count, changed behind the cache
    EXPECT_EQ(s.num_points(), 2);
    // Lowering the count does not shorten the buffer: the size stays at the 40 + 48 bytes made for
    // 3 points, while num_points() already follows the changed word.
    EXPECT_EQ(s.size(), 88u);
    s.update_info();
    EXPECT_EQ(s.num_points(), 2);
}

TEST(Shape, InitTooLargeLeavesAnEmptyShape) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_point, 1, 0));
    // At 32 bytes per point this would need about 64 GiB. The call fails and the point held before
    // is gone too, so the caller must not expect the old shape after a false result.
    EXPECT_FALSE(s.init(shape_multipoint_zm, INT32_MAX, 0));  // above the byte buffer's limit
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.size(), 0u);
}

TEST(Shape, SelfAssignmentKeepsTheShape) {
    shp_t a;
    ASSERT_TRUE(a.init(shape_point, 1, 0));
    a.update_info();
    shp_t& ref = a;
    // An assignment that let go of the old buffer before taking over the new one would lose the
    // bytes here, since both are the same.
    a = ref;
    EXPECT_EQ(a.type(), 1);
    EXPECT_EQ(a.size(), 20u);
}

TEST(Shape, OrderAndEquality) {
    const bytes_t p1 = hex({"01000000", f1, f1});
    const bytes_t p3 = hex({"03000000"});
    // This cannot be read as a point, because the y value is absent. Order and equality look at
    // the bytes alone, so it still takes a definite place.
    const bytes_t p1_short = hex({"01000000", f1});
    // The same bytes at another address, so that equality must come from the content and not from
    // the pointer.
    const bytes_t p1_copy = p1;
    const shp_t a(p1.data(), p1.size()), b(p3.data(), p3.size());
    const shp_t c(p1_short.data(), p1_short.size()), d(p1_copy.data(), p1_copy.size());
    EXPECT_TRUE(a < b);  // first byte 0x01 < 0x03
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(c < a);  // a prefix sorts first
    EXPECT_FALSE(a < c);
    EXPECT_TRUE(a == d);
    EXPECT_FALSE(a < d);
    EXPECT_FALSE(a == c);
    const bytes_t high = hex({"81000000"});
    const bytes_t low = hex({"7F000000"});
    // As signed chars 0x81 would be -127 and sort before 0x7F. The borrowed vectors are named
    // variables, so they outlive these temporary shapes.
    EXPECT_TRUE(shp_t(low.data(), 4) < shp_t(high.data(), 4));  // bytes are unsigned
    EXPECT_FALSE(shp_t(low.data(), 4) == shp_t(high.data(), 4));  // same size, other bytes
}

TEST(Shape, AssignCopiesAttachBorrows) {
    bytes_t bytes = hex({"01000000", f1, f2});
    shp_t copied, borrowed;
    copied.assign(bytes.data(), bytes.size());
    borrowed.attach(bytes.data(), bytes.size());
    EXPECT_NE(copied.buffer(), bytes.data());
    EXPECT_EQ(borrowed.buffer(), bytes.data());
    // The last two bytes of the double 1.0 are F0 3F. Changing them to 00 40 in the vector gives
    // 2.0, which the borrowing shape must see and the copying one must not.
    bytes[4 + 6] = 0x00;  // x becomes 2.0 = 0x4000000000000000
    bytes[4 + 7] = 0x40;
    EXPECT_EQ(v(*copied.point_at(0)), 1);
    EXPECT_EQ(v(*borrowed.point_at(0)), 2);
    shp_t copy_of_borrowed(borrowed);
    // A copy of a borrowing shape borrows too and takes no bytes of its own, so the vector must
    // outlive the copies as well.
    EXPECT_EQ(copy_of_borrowed.buffer(), bytes.data());
    shp_t assigned;
    ASSERT_TRUE(assigned.init(shape_polyline, 2, 1));
    // The shape owned a buffer before. The assignment replaces it by the borrowed address, so
    // whether a shape owns its bytes can change during its life.
    assigned = borrowed;
    EXPECT_EQ(assigned.buffer(), bytes.data());
    EXPECT_EQ(assigned.size(), bytes.size());
    EXPECT_EQ(v(*assigned.point_at(0)), 2);
}

TEST(Shape, AssignOfItsOwnBytesKeepsThem) {
    const bytes_t point = hex({"01000000", f1, f2});
    shp_t s;
    s.assign(point.data(), point.size());
    s.update_info();
    // If the old buffer were freed or cleared before the copy, the source would be lost. The same
    // holds for a part of the buffer, as tested next.
    s.assign(s.buffer(), s.size());  // the source lies in the buffer being replaced
    EXPECT_EQ(bytes_of(s), point);
    EXPECT_EQ(s.type(), 1);

    // A prefix of its own bytes: the type word only, the null shape's layout.
    const bytes_t null_shape = hex({"00000000"});
    shp_t t;
    t.assign(null_shape.data(), null_shape.size());
    // The second word is not zero, so a byte left behind the shortened content would show in the
    // comparison.
    const bytes_t two_words = hex({"00000000", "FFFFFFFF"});
    t.assign(two_words.data(), two_words.size());
    t.assign(t.buffer(), 4);
    EXPECT_EQ(bytes_of(t), null_shape);

    // Shared with a copy, the copy keeps its bytes.
    shp_t u;
    u.assign(point.data(), point.size());
    u.update_info();
    shp_t w(u);
    // w shares these bytes. Shortening them in place would cut w as well, so u has to part from
    // the shared buffer first.
    u.assign(u.buffer(), 4);
    EXPECT_EQ(bytes_of(w), point);
    EXPECT_EQ(u.size(), 4u);
}

TEST(Shape, SetPointsAndSetZAcceptTheShapesOwnValuesShiftedByOne) {
    // The shape borrows an array of doubles, so its points and z values are genuine doubles the
    // caller may pass back in, overlapping the values being overwritten.
    double storage[32] = {};
    const int32_t n = 4;
    ASSERT_LE(shape_buffer_size(shape_multipoint_z, n, 0, 0), sizeof storage);
    shp_t s;
    ASSERT_TRUE(s.attach_init(storage, sizeof storage, shape_multipoint_z, n, 0));
    const auto* base = reinterpret_cast<const uint8_t*>(storage);
    // The points start at 40. The Z values start behind 4 * 16 bytes of points and a range of 16,
    // at 120. Both are multiples of 8, which the division below and access through a plain double
    // pointer need.
    const auto points_at = reinterpret_cast<const uint8_t*>(s.points()) - base;
    const auto z_at = reinterpret_cast<const uint8_t*>(s.z_values()) - base;
    ASSERT_EQ(points_at % 8, 0);
    ASSERT_EQ(z_at % 8, 0);
    double* xy = storage + points_at / 8;
    double* z = storage + z_at / 8;

    const double start_xy[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const double start_z[] = {10, 20, 30, 40};
    s.set_points(start_xy, n);
    s.set_z(start_z, n);

    // Source and target overlap: with the points at storage[5], doubles 7 to 12 are copied to 5 to
    // 10. The copy must allow for that, which memcpy does not promise.
    s.set_points(xy + 2, n - 1);  // from the second point on
    s.set_z(z + 1, n - 1);
    // One point fewer than the shape holds was passed, so the last point and the last Z value keep
    // what they had. The setters do not clear the rest.
    const double shifted_xy[] = {3, 4, 5, 6, 7, 8, 7, 8};
    const double shifted_z[] = {20, 30, 40, 40};
    for (int i = 0; i < 2 * n; ++i) {
        EXPECT_EQ(xy[i], shifted_xy[i]) << "coordinate " << i;
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(z[i], shifted_z[i]) << "z " << i;
    }
}

TEST(Shape, AttachInitWritesIntoTheCallersBuffer) {
    // The size is exact: 44 for the header and 4 for one part start. The filler 0xEE shows which
    // bytes attach_init writes.
    std::vector<uint8_t> buffer(48, 0xEE);
    shp_t s;
    ASSERT_TRUE(s.attach_init(buffer.data(), buffer.size(), shape_polyline, 0, 1));
    EXPECT_EQ(s.buffer(), buffer.data());
    EXPECT_EQ(s.type(), 3);
    EXPECT_EQ(s.num_parts(), 1);
    EXPECT_EQ(buffer[36], 1);  // p
    EXPECT_EQ(buffer[40], 0);  // n
    // Unlike init, which gives zeros in its own buffer, attach_init leaves the space behind the
    // header as the caller had it. Part starts and points must be filled in before they are read.
    EXPECT_EQ(buffer[44], 0xEE);  // the part start is not written

    // One byte less than needed. The call must refuse before it writes the header, so the caller's
    // bytes and the empty shape stay as they were.
    std::vector<uint8_t> small(47, 0xEE);
    shp_t t;
    EXPECT_FALSE(t.attach_init(small.data(), small.size(), shape_polyline, 0, 1));
    EXPECT_EQ(t.type(), 0);
    EXPECT_EQ(small[0], 0xEE);  // nothing written
}

TEST(Shape, ResetMakesAnEmptyShapeOfTheType) {
    shp_t owned;
    ASSERT_TRUE(owned.init(shape_polygon, 5, 1));
    // The result has no points but keeps one part, 44 + 4 = 48 bytes, whatever the shape held
    // before.
    owned.reset(shape_polyline);
    EXPECT_EQ(owned.type(), 3);
    EXPECT_EQ(owned.num_points(), 0);
    EXPECT_EQ(owned.num_parts(), 1);
    EXPECT_EQ(owned.size(), 48u);

    std::vector<uint8_t> buffer(shape_buffer_size(shape_polygon, 5, 1, 0));
    shp_t borrowed;
    ASSERT_TRUE(borrowed.attach_init(buffer.data(), buffer.size(), shape_polygon, 5, 1));
    borrowed.reset(shape_multipoint);
    EXPECT_EQ(borrowed.buffer(), buffer.data());
    EXPECT_EQ(borrowed.type(), 8);
    EXPECT_EQ(borrowed.num_points(), 0);
    // The multipoint before took 40 bytes and this polyline needs 48. Staying in place works only
    // because the room of the borrowed buffer, 128 bytes, is remembered and not just the size of
    // the last shape.
    borrowed.reset(shape_polyline);
    EXPECT_EQ(borrowed.buffer(), buffer.data());
    EXPECT_EQ(borrowed.num_parts(), 1);
    EXPECT_EQ(borrowed.num_points(), 0);

    // With curves, an empty shape holds a curve count of 0 and no room for records.
    owned.reset(static_cast<int32_t>(0x20000032u));
    // The type word alone decides about the curve block, so its count takes 4 bytes even when
    // there are no records.
    EXPECT_EQ(owned.size(), 48u + 4);
    EXPECT_EQ(owned.num_curves(), 0);
    owned.reset(shape_multipatch);  // 60 + 8 per part, no extra bytes
    EXPECT_EQ(owned.size(), 68u);

    std::vector<uint8_t> tiny = hex({"01000000", f1, f1});
    shp_t too_small(tiny.data(), tiny.size());
    // An empty polyline with Z and M needs 44 + 4 + 16 + 16 = 80 bytes, and the borrowed point has
    // 20. The shape moves to its own buffer and leaves the caller's bytes untouched.
    too_small.reset(shape_polyline_zm);  // does not fit: a fresh owned buffer instead
    EXPECT_NE(too_small.buffer(), tiny.data());
    EXPECT_EQ(too_small.type(), 13);
    EXPECT_EQ(tiny[0], 1);
}

TEST(Shape, HasZAndHasMFollowTheCodeTable) {
    struct case_t {
        uint32_t code;
        bool z, m;
    };
    const case_t cases[] = {
        {1, false, false}, {9, true, false}, {10, true, false}, {11, true, true},
        {13, true, true}, {15, true, true}, {18, true, true}, {19, true, false},
        {20, true, false}, {21, false, true}, {23, false, true}, {25, false, true},
        {28, false, true}, {31, true, true}, {32, true, false},
        {0x80000032u, true, false}, {0x40000033u, false, true},
        {0x10000036u, false, false},  // general multipatch without the Z flag
    };
    for (const auto& c : cases) {
        shp_t s;
        // One part is passed for each type. Points and multipoints have no parts and ignore it, so
        // one call serves the whole table.
        ASSERT_TRUE(s.init(static_cast<int32_t>(c.code), 1, 1));
        EXPECT_EQ(s.has_z(), c.z) << std::hex << c.code;
        EXPECT_EQ(s.has_m(), c.m) << std::hex << c.code;
    }
    // The Z block of a multipatch is there whatever has_z says.
    shp_t s;
    ASSERT_TRUE(s.init(static_cast<int32_t>(0x10000036u), 1, 1));
    // has_z() is false for this code, so testing has_z() and testing z_values() for null give
    // different answers here.
    EXPECT_NE(s.z_values(), nullptr);
}

TEST(Shape, SetPointsCopiesAtMostTheShapesPoints) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_multipoint_z, 2, 0));
    const double xy[] = {1, 2, 3, 4, 5, 6};
    const double z[] = {7, 8, 9};
    // Three points are offered and two fit. The third point and the third Z value are dropped,
    // where writing them would run over the block that follows.
    s.set_points(xy, 3);
    s.set_z(z, 3);
    s.update_info();
    // The size is 40 for the header, 32 for two points, and 16 + 16 for the Z range and its two
    // values.
    EXPECT_EQ(s.size(), 40u + 32 + 16 + 16);
    EXPECT_EQ(v(*s.y_at(1)), 4);
    EXPECT_EQ(v(s.z_values()[1]), 8);
    EXPECT_EQ(s.point_at(2), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Damaged buffers: every length read is bounded by the buffer; nothing reads past its end.

// Touches everything a reader may read.
void read_everything(shp_t& s) {
    (void)s.type();
    (void)s.general_type();
    // The count comes from the shape and not from the test. A damaged header must therefore give a
    // count for which each part_start can be read.
    for (int32_t i = 0; i < s.num_parts(); ++i) {
        (void)*s.part_start(i);
        (void)s.part_size(i);
    }
    // Null for types without part types, so the loop runs for multipatches.
    if (const unaligned_int32_t* types = s.part_types()) {
        for (int32_t i = 0; i < s.num_parts(); ++i) {
            (void)types[i];
        }
    }
    double sum = 0;
    for (int32_t i = 0; i < s.num_points(); ++i) {
        sum += *s.point_at(i) + *s.y_at(i);
        // Z and M are tested on their own, as a shape may have either, both or neither.
        if (const unaligned_double_t* z = s.z_values()) {
            sum += z[i];
        }
        if (const unaligned_double_t* m = s.m_values()) {
            sum += m[i];
        }
    }
    // A damaged count can be as high as 0x7FFFFFFF while the bytes end early, so the walk is
    // limited to 16 records. The samples have at most 2.
    for (int32_t k = 0; k < s.num_curves() && k < 16; ++k) {
        (void)s.curves(k);
    }
    // Reads the box through a const reference before update_extent writes it, and once more after,
    // so the const path and the stored result are both exercised.
    const shp_t& c = s;
    (void)c.extent();
    s.update_extent();
    (void)s.extent();
    (void)sum;
}

std::vector<bytes_t> sample_buffers() {
    std::vector<bytes_t> out;
    const auto add = [&](int32_t code, int32_t n, int32_t p, int32_t c, int32_t extra) {
        shp_t s;
        EXPECT_TRUE(s.init(code, n, p, c, extra));
        for (int32_t i = 0; i < p; ++i) {
            // Start i for part i is valid as long as there are at least as many points as parts,
            // which holds for the calls below.
            s.parts()[i] = i;
        }
        for (int32_t i = 0; i < n; ++i) {
            s.point_at(i)[0] = i;
            s.y_at(i)[0] = -i;
        }
        for (int32_t k = 0; k < c; ++k) {
            uint8_t* record = s.curves(k);
            // The two arc types take turns, so the second record is found only when the length of
            // the first is taken from its type. Record k starts at point k and needs point k + 1,
            // so there must be more points than records.
            const int32_t head[] = {k, k % 2 == 0 ? curve_circular_arc : curve_elliptic_arc};
            std::memcpy(record, head, 8);
        }
        s.update_info();
        // The bytes are copied out because the shape ends with this call.
        out.emplace_back(s.buffer(), s.buffer() + s.size());
    };
    add(shape_point_zm, 1, 0, 0, 0);
    add(shape_multipoint_zm, 3, 0, 0, 0);
    add(shape_polygon_zm, 4, 2, 0, 0);
    // The calls cover the different orders of blocks: this one has Z, M and curves, and the next
    // is a multipatch with Z, M, IDs and 6 extra bytes.
    add(static_cast<int32_t>(0xE0000032u), 4, 1, 2, 0);
    add(static_cast<int32_t>(0xD0000036u), 3, 2, 0, 6);
    add(shape_multipatch_m, 3, 1, 0, 0);
    return out;
}

TEST(ShapeDamaged, TruncatedBuffersNeverReadPastTheirEnd) {
    for (const bytes_t& full : sample_buffers()) {
        // Each length from 0 up to one byte short is tried, so a cut falls inside each field and
        // also on each boundary between two blocks.
        for (size_t size = 0; size < full.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "type " << full[0] << " cut to " << size);
            const auto copy = exact_copy(full, size);
            shp_t s(copy.get(), size);
            read_everything(s);
            // The same bytes once more as an owned copy, since borrowed and owned buffers may take
            // different paths when written to.
            shp_t owned;
            owned.assign(copy.get(), size);
            // The size is the number of bytes given, even when the header in them cannot be used.
            EXPECT_EQ(owned.size(), size);
            read_everything(owned);
        }
    }
}

TEST(ShapeDamaged, ShortOrInconsistentHeadersReadAsNullShape) {
    struct case_t {
        const char* what;
        bytes_t bytes;
    };
    // Some counts are chosen to break careless arithmetic. 0x40000000 parts of 4 bytes make 2 to
    // the power of 32, which wraps to 0 in 32 bits and would seem to fit. The polyline Z has 44 +
    // 4 + 16 = 64 bytes but would need 24 more for its Z range and one value.
    const case_t cases[] = {
        {"three bytes", hex({"010000"})},
        {"a point without y", hex({"01000000", f1})},
        {"a point Z without z", hex({"09000000", f1, f1})},
        {"a multipoint cut in its header", hex({"08000000", f0, f0, f0, f0})},
        {"a multipoint with more points than bytes", hex({"08000000", f0, f0, f0, f0, "02000000", f1, f1})},
        {"a polyline with a huge point count", hex({"03000000", f0, f0, f0, f0, "01000000", "FFFFFF7F", "00000000"})},
        {"a polyline with a negative point count", hex({"03000000", f0, f0, f0, f0, "01000000", "FFFFFFFF", "00000000"})},
        {"a polyline with a negative part count", hex({"03000000", f0, f0, f0, f0, "FEFFFFFF", "00000000"})},
        {"a polyline with more parts than bytes", hex({"03000000", f0, f0, f0, f0, "00000040", "00000000"})},
        {"a polyline Z without its Z block", hex({"0A000000", f0, f0, f0, f0, "01000000", "01000000", "00000000", f1, f1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto copy = exact_copy(c.bytes, c.bytes.size());
        shp_t s(copy.get(), c.bytes.size());
        EXPECT_EQ(s.type(), 0);
        EXPECT_EQ(s.num_points(), 0);
        EXPECT_EQ(s.num_parts(), 0);
        EXPECT_EQ(s.points(), nullptr);
        EXPECT_EQ(s.parts(), nullptr);
        // Type and counts read as those of a null shape, but size() does not become 0, so such a
        // shape differs from an empty one.
        EXPECT_EQ(s.size(), c.bytes.size());  // the bytes themselves are kept
        read_everything(s);
    }
}

// A polyline with curves of one part from (0, 0) to (1, 0), with room for one curve record.
shp_t unit_curved_polyline() {
    shp_t s;
    // EXPECT and not ASSERT, because ASSERT returns without a value and can be used only in
    // functions that return void.
    EXPECT_TRUE(s.init(static_cast<int32_t>(0x20000032u), 2, 1, 1));
    s.parts()[0] = 0;
    const double xy[] = {0, 0, 1, 0};
    s.set_points(xy, 2);
    // Returned before update_info, so the caller can still change the bytes and must call it when
    // done.
    return s;
}

TEST(ShapeDamaged, ADamagedCurveBlockEndsTheWalk) {
    // A polyline with curves whose curve count claims far more records than there are bytes.
    shp_t s = unit_curved_polyline();
    uint8_t* b = s.get_buffer();
    const int32_t count = 0x7FFFFFFF;
    // The curve count stands behind the header, one part start and two points: 44 + 4 + 32 = 80.
    std::memcpy(b + 44 + 4 + 32, &count, 4);
    s.update_info();
    // num_curves() returns the stored number unchecked against the bytes. A loop over it must also
    // stop when curves() gives null.
    EXPECT_EQ(s.num_curves(), 0x7FFFFFFF);
    const bytes_t full(s.buffer(), s.buffer() + s.size());
    const auto copy = exact_copy(full, full.size());
    shp_t damaged(copy.get(), full.size());
    // Behind the count there are 52 bytes. A record takes at least 8, so at most 6 could fit and
    // the walk must end long before 1000.
    EXPECT_EQ(damaged.curves(1000), nullptr);
    read_everything(damaged);
    // The points are whole, so the box still covers them, from x 0 to 1, in spite of the damaged
    // curves.
    const bbox_t box = damaged.extent();
    EXPECT_EQ(box.xmin, 0);
    EXPECT_EQ(box.xmax, 1);
}

TEST(ShapeDamaged, ACurveBlockCutBeforeItsCountHoldsNoCurves) {
    shp_t s = unit_curved_polyline();
    uint8_t* record = s.curves(0);
    ASSERT_NE(record, nullptr);
    const int32_t head[] = {0, curve_circular_arc};
    // The arc from (0,0) to (1,0) passes through y = 5. If the record were read, the box below
    // would reach at least that high, so a ymax of 0 shows that it was not.
    const double on_arc[] = {0.5, 5};
    std::memcpy(record, head, 8);
    std::memcpy(record + 8, on_arc, 16);
    s.update_info();
    ASSERT_EQ(s.num_curves(), 1);
    // A view that ends where the curve count starts: the count and the record behind it lie
    // outside the shape and must not be read.
    for (const size_t cut : {44 + 4 + 32, 44 + 4 + 32 + 3}) {
        SCOPED_TRACE(cut);
        // The bytes behind the cut are still in memory, so an address check would not notice a
        // read beyond it. The values have to reveal it.
        const shp_t view(s.buffer(), cut);
        // Unlike a cut in the points or the Z block, a cut in the curve block does not turn the
        // shape into a null shape. Type and points stay readable.
        EXPECT_EQ(view.type(), static_cast<int32_t>(0x20000032u));
        EXPECT_EQ(view.num_points(), 2);
        EXPECT_EQ(view.num_curves(), 0);
        EXPECT_EQ(view.curves(0), nullptr);
        EXPECT_EQ(view.extent().ymax, 0);
    }
}

TEST(ShapeDamaged, SegmentsWithoutEndPointsArePassedOver) {
    // Start indices -1 and 1 (the last point) have no following point to run to.
    for (int32_t start : {-1, 1, 0x7FFFFFFF}) {
        shp_t s;
        ASSERT_TRUE(s.init(static_cast<int32_t>(0x20000032u), 2, 1, 1));
        s.parts()[0] = 0;
        // With start 0 the arc would pass through (0,1) and ymax would be 1. The starts in the
        // list are not usable, so the points alone must give 0.
        const double xy[] = {1, 0, -1, 0};
        s.set_points(xy, 2);
        uint8_t* record = s.curves(0);
        // For the start 0x7FFFFFFF the number of the next point does not fit into an int32_t. A
        // test of start + 1 against the point count would overflow.
        const int32_t head[] = {start, curve_circular_arc};
        const double on_arc[] = {0, 1};
        std::memcpy(record, head, 8);
        std::memcpy(record + 8, on_arc, 16);
        s.update_info();
        const bbox_t box = s.extent();
        EXPECT_EQ(box.ymax, 0) << start;
    }
}

TEST(ShapeDamaged, InitShapeBufferRefusesASmallBuffer) {
    uint8_t buffer[47];
    std::memset(buffer, 0xEE, sizeof buffer);
    // A polyline with one part needs 48 bytes, one more than there are. The refusal has to come
    // before the first write, as the check of the filler shows.
    EXPECT_FALSE(init_shape_buffer(buffer, sizeof buffer, shape_polyline, 0, 1, 0));
    EXPECT_EQ(buffer[0], 0xEE);
    // The same 47 bytes are enough for a point, which needs 20, so the limit depends on the type
    // and counts and a larger buffer is accepted.
    EXPECT_TRUE(init_shape_buffer(buffer, sizeof buffer, shape_point, 1, 0, 0));
}

}  // namespace
