// The shape buffer: the one byte layout of every geometry in the program. Shape columns of the
// database, serialised projects and the shapefile driver all hold it, so every offset, code and
// flag below is a stored format.
//
// Simple shape types use the shapefile record layout; the general types 50 to 54 extend it with
// modifier flags in the high bits of the type code. All numbers are little-endian and packed
// without gaps (a double may start at any multiple of 4). n = points, p = parts, c = curve
// segments.
//
//   null          0: int32 type                                                  (4 bytes)
//   point         0: int32 type | 4: x, y | z when Z | m when M | int32 ID when IDs
//   multipoint    0: int32 type | 4: xmin ymin xmax ymax | 36: int32 n | 40: n * (x, y)
//                 | Z block | M block | n int32 IDs when IDs
//   polyline,     0: int32 type | 4: xmin ymin xmax ymax | 36: int32 p | 40: int32 n
//   polygon       | 44: p int32 part starts | 44+4p: n * (x, y) | Z block | M block
//                 | curve block when curves | n int32 IDs when IDs
//   multipatch    0: int32 type | 4: xmin ymin xmax ymax | 36: int32 p | 40: int32 n
//                 | 44: p int32 part starts | 44+4p: p int32 part types | 44+8p: n * (x, y)
//                 | Z block (always) | general code: int32 (n when M, else 0) | M block
//                 | general code: int32 (n when IDs, else 0) | n int32 IDs | extra bytes
//
//   Z block = zmin, zmax, n z values; M block = mmin, mmax, n m values (a point has neither range:
//   its single z and m follow its coordinates).
//   curve block = int32 c, then c segment records back to back:
//     int32 start point index (the segment runs to the next point), int32 segment type, then
//     circular arc (1):  x, y of a point on the arc, int32 bits                  (20 bytes)
//     cubic Bezier (4):  x, y of control point 1, x, y of control point 2          (32 bytes)
//     elliptic arc (5):  centre x, y, rotation, semi-major axis, minor/major ratio,
//                        int32 bits                                                (44 bytes)
//     any other type:    no parameters
//   The buffer size reserves the largest record (52 bytes) per segment, so a buffer may end with
//   spare bytes.
//
// Extents and Z and M ranges start as NaN (bit pattern 0x7FFF000000000000) in buffers the
// program builds and are computed on demand.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ravel {

static_assert(std::endian::native == std::endian::little,
              "shape buffers are little-endian and their numbers are used in place");

// Shape type codes (the int32 at offset 0). Codes above 32, compared unsigned, are general codes:
// the low byte is the general type and the high bits are the flags of shape_flag.
enum shape_type_t : int32_t {
    shape_null = 0,
    shape_point = 1,
    shape_polyline = 3,
    shape_polygon = 5,
    shape_multipoint = 8,
    shape_point_z = 9,
    shape_polyline_z = 10,
    shape_point_zm = 11,
    shape_polyline_zm = 13,
    shape_polygon_zm = 15,
    shape_multipoint_zm = 18,
    shape_polygon_z = 19,
    shape_multipoint_z = 20,
    shape_point_m = 21,
    shape_polyline_m = 23,
    shape_polygon_m = 25,
    shape_multipoint_m = 28,
    shape_multipatch_m = 31,  // multipatches always carry Z
    shape_multipatch = 32,
    shape_general_polyline = 50,
    shape_general_polygon = 51,
    shape_general_point = 52,
    shape_general_multipoint = 53,
    shape_general_multipatch = 54,
};

// Modifier bits of a general code.
namespace shape_flag {
constexpr uint32_t has_z = 0x80000000u;
constexpr uint32_t has_m = 0x40000000u;
constexpr uint32_t has_curves = 0x20000000u;
constexpr uint32_t has_ids = 0x10000000u;
// A general polyline or polygon code with none of the modifier bits set (a bare 50 or 51) may
// carry curves.
constexpr uint32_t modifier_bits = 0xFF000000u;
constexpr uint32_t type_mask = 0xFFu;
// The highest simple code; any code above it (unsigned) is a general code.
constexpr uint32_t last_simple_code = 32;
}  // namespace shape_flag

// Fixed offsets of the header (see the drawing above).
namespace shape_offset {
constexpr size_t type = 0;
constexpr size_t point_xy = 4;             // point: x, y
constexpr size_t point_values = 20;        // point: z, then m, then the ID
constexpr size_t extent = 4;               // xmin, ymin, xmax, ymax
constexpr size_t multipoint_count = 36;    // multipoint: n
constexpr size_t multipoint_points = 40;
constexpr size_t part_count = 36;          // polyline, polygon, multipatch: p
constexpr size_t point_count = 40;         //                                n
constexpr size_t part_starts = 44;
}  // namespace shape_offset

// Curve segment records of polylines and polygons.
enum curve_segment_type_t : int32_t {
    curve_circular_arc = 1,
    curve_bezier = 4,
    curve_elliptic_arc = 5,
};

namespace curve_record {
constexpr size_t header_size = 8;            // int32 start point index, int32 segment type
constexpr size_t circular_arc_size = 8 + 20;
constexpr size_t bezier_size = 8 + 32;
constexpr size_t elliptic_arc_size = 8 + 44;
constexpr size_t reserved_size = 52;         // reserved per segment by shape_buffer_size
// Bytes of a record of the given segment type, header included.
constexpr size_t size_of(int32_t segment_type) {
    switch (segment_type) {
    case curve_circular_arc: return circular_arc_size;
    case curve_bezier: return bezier_size;
    case curve_elliptic_arc: return elliptic_arc_size;
    default: return header_size;
    }
}
}  // namespace curve_record

// Bits of a circular arc record.
namespace arc_bit {
constexpr int32_t empty = 0x01;
constexpr int32_t counter_clockwise = 0x08;
constexpr int32_t minor = 0x10;
constexpr int32_t line = 0x20;
constexpr int32_t point = 0x40;
}  // namespace arc_bit

// Bits of an elliptic arc record.
namespace ellipse_bit {
constexpr int32_t empty = 0x01;
constexpr int32_t line = 0x40;
constexpr int32_t point = 0x80;
constexpr int32_t alternative_form_1 = 0x200;  // other parameter forms, not measured
constexpr int32_t alternative_form_2 = 0x400;
constexpr int32_t counter_clockwise = 0x800;
constexpr int32_t complete = 0x2000;
}  // namespace ellipse_bit

// The NaN that marks an extent or range not computed yet.
constexpr uint64_t unset_value_bits = 0x7FFF000000000000ull;

// Numbers of a shape buffer at any byte position (the layout does not align doubles).
namespace shape_bytes {
inline int32_t read_i32(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline double read_f64(const uint8_t* at) {
    double v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void write_i32(uint8_t* at, int32_t v) { std::memcpy(at, &v, sizeof v); }
inline void write_f64(uint8_t* at, double v) { std::memcpy(at, &v, sizeof v); }
}  // namespace shape_bytes

// Shape type from a simple or general code and the wanted modifiers. Without curves and IDs the
// simple code of the general type with those Z and M (a multipatch is 31 with M, 32 without),
// except that a general multipatch code keeps a general code with the Z flag. With curves or IDs
// a general code with the flags. 0 for code 0, an unknown simple code or an unknown general type.
int32_t make_shape_type(int32_t code, bool has_z, bool has_m, bool has_curves, bool has_ids);

// The general type and modifiers of a code; every out-parameter may be null. A general polyline
// or polygon code with no modifier bit reports curves. An unknown simple code gives general 0.
void split_shape_type(int32_t code, int32_t* general, bool* has_z, bool* has_m, bool* has_curves,
                      bool* has_ids);

// The low byte of a general code, the general type of a simple code, 0 for 0; an unknown simple
// code is returned unchanged.
int32_t general_shape_type(int32_t code);

// Bytes of a shape buffer of the given code and counts (negative counts count as 0): 4 for the
// null or an unknown type; extra bytes only for multipatches; curve segments only for polylines
// and polygons.
size_t shape_buffer_size(int32_t code, int32_t n, int32_t p, int32_t c, int32_t extra = 0);

// Writes a fresh header into a buffer of `size` bytes: the code, the counts, NaN extent and
// ranges (for a point: NaN x), the curve count, the multipatch M and ID words. Part starts, part
// types, points and values are not written. False, with nothing written, when the buffer is
// smaller than shape_buffer_size(code, n, p, c).
bool init_shape_buffer(void* buffer, size_t size, int32_t code, int32_t n, int32_t p, int32_t c);

// Where the parts of a buffer lie, from its code and counts. Offsets are from the start of the
// buffer; `fixed_end` is where the counted arrays, ranges and values end (the curve block and the
// IDs follow it). Reading a buffer is safe only when its size is at least fixed_end.
struct shape_layout_t {
    int32_t code = 0;
    int32_t general = 0;  // 50 to 54; 0 for the null shape and for unknown types
    bool has_z = false;   // a Z block (always for multipatches)
    bool has_m = false;
    bool has_curves = false;  // a curve block: polylines and polygons only
    bool has_ids = false;
    bool general_code = false;
    size_t points = 0;       // offset of the first x; 0 without points
    size_t part_types = 0;   // offset of the multipatch part types; 0 otherwise
    size_t z_block = 0;      // offset of zmin (of the z value for a point); 0 without Z
    size_t m_block = 0;      // offset of mmin (of the m value for a point); 0 without M
    size_t curve_block = 0;  // offset of the curve count; 0 without curves
    size_t fixed_end = 4;
};

// Counts must not be negative.
shape_layout_t shape_layout(int32_t code, uint32_t n, uint32_t p);

}  // namespace ravel
