// ravel::shp_t: one shape buffer (layout in core/shape_format.h), owned in a blob_t or borrowed
// from a caller, with its header decoded and cached.
//
// Untrusted bytes: the header is checked against the buffer's size when it is read. A buffer
// shorter than its type code and counts require (or with a negative count) reads as a null
// shape: type 0, no points, no parts, null arrays. Part starts and curve records are checked
// where they are used (part_size, curves, update_extent), so no accessor reads past the buffer.
//
// Alignment: the layout puts doubles at any multiple of 4 (a point's x at offset 4), so the
// arrays are handed out as unaligned_double_t and unaligned_int32_t, which the compiler reads and
// writes without assuming alignment. Keep them in variables declared with those types: `auto`
// and template argument deduction drop the alignment attribute and give a plain double* or
// int32_t*, and reading through that is undefined behaviour on a misaligned buffer (as is
// converting to one explicitly).
//
// Writing: get_buffer and the non-const array accessors make an owned buffer private first (copy
// on write), so copies taken before never see the change. get_buffer also keeps later copies
// from sharing until update_info, which re-reads the header; the non-const accessors do not, so
// write through their pointers before copying the shape. Writing to a borrowed shape writes to
// the caller's bytes.
#pragma once

#include "core/bbox.h"
#include "core/blob.h"
#include "core/shape_format.h"

#include <cstddef>
#include <cstdint>

namespace ravel {

typedef double unaligned_double_t __attribute__((aligned(1)));
typedef int32_t unaligned_int32_t __attribute__((aligned(1)));

// One decoded curve segment record.
struct curve_segment_t {
    int32_t start = 0;  // index of the start point; the segment runs to the next point
    int32_t type = 0;   // curve_segment_type_t, or another type without parameters
    // circular arc: x, y of the point on the arc; Bezier: c1x, c1y, c2x, c2y; elliptic arc:
    // centre x, centre y, rotation, semi-major axis, minor/major ratio.
    double params[5] = {};
    int32_t bits = 0;  // circular and elliptic arcs
};

// Decodes the record at `record` of which `available` bytes lie in the buffer. Returns the
// record's size, or 0 when it does not fit.
size_t read_curve_segment(const uint8_t* record, size_t available, curve_segment_t& out);

class shp_t {
public:
    // An empty shape: type 0; its buffer is a zero word.
    shp_t();
    // Borrows the caller's bytes without copying.
    shp_t(const void* buffer, size_t size);
    // Shares the owned bytes when they are shareable, and the borrowed pointer.
    shp_t(const shp_t& other);
    shp_t& operator=(const shp_t& other);
    ~shp_t();

    // A fresh owned buffer of shape_buffer_size(code, n, p, c, extra) bytes, zero-filled, with
    // the header of init_shape_buffer. The owned buffer stays private (not shared by copies)
    // until update_info. False, leaving an empty shape, when the buffer cannot be allocated.
    bool init(int32_t code, int32_t n, int32_t p, int32_t c = 0, int32_t extra = 0);
    // Borrows the caller's buffer and writes a fresh header into it. False, leaving an empty
    // shape, when the buffer is smaller than shape_buffer_size(code, n, p, c).
    bool attach_init(void* buffer, size_t size, int32_t code, int32_t n, int32_t p, int32_t c = 0);
    // Copies the bytes into the owned buffer (private until update_info). The bytes may lie in
    // this shape's own buffer.
    void assign(const void* bytes, size_t size);
    // Borrows the caller's bytes without copying.
    void attach(const void* bytes, size_t size);
    // An empty shape of this type: 0 points and 1 part (its start is not written), in the
    // borrowed buffer when there is one and it is large enough, else in a fresh owned one.
    void reset(int32_t code);

    // The shape buffer; a zero word for an empty shape.
    const uint8_t* buffer() const;
    // Writable shape buffer (an empty shape first gets an owned zero word). The header cache is
    // dropped until update_info.
    uint8_t* get_buffer();
    // Re-reads the header; lets copies share an owned buffer again.
    void update_info();
    size_t size() const;

    int32_t type() const;
    int32_t general_type() const;  // 50 to 54, 0 for the null shape
    int32_t num_points() const;
    int32_t num_parts() const;
    // By the code alone: the simple codes with Z (9, 10, 11, 13, 15, 18, 19, 20, 31, 32) and
    // general codes with the Z flag. (A general multipatch without the flag still has a Z block.)
    bool has_z() const;
    bool has_m() const;

    // Part start indices (polylines, polygons, multipatches; null otherwise).
    const unaligned_int32_t* parts() const;
    unaligned_int32_t* parts();
    const unaligned_int32_t* part_start(int32_t i) const;
    unaligned_int32_t* part_start(int32_t i);
    // Points in part i; 0 for a part that does not exist. Bounded by the stored starts and the
    // point count: a start outside 0..n or a following start below it gives 0, and a part never
    // runs past the last point.
    int32_t part_size(int32_t i) const;
    // Part types of a multipatch; null otherwise.
    const unaligned_int32_t* part_types() const;
    unaligned_int32_t* part_types();

    // x, y pairs; null without points.
    const unaligned_double_t* points() const;
    unaligned_double_t* points();
    const unaligned_double_t* point_at(int32_t i) const;
    unaligned_double_t* point_at(int32_t i);
    const unaligned_double_t* y_at(int32_t i) const;
    unaligned_double_t* y_at(int32_t i);
    // First z / m value (after the range; for a point its only value); null when the buffer has
    // no Z / M block.
    const unaligned_double_t* z_values() const;
    unaligned_double_t* z_values();
    const unaligned_double_t* m_values() const;
    unaligned_double_t* m_values();

    // Record k of the curve block (skipping k records by their types); null when the shape has
    // no such record or it does not fit in the buffer.
    const uint8_t* curves(int32_t k) const;
    uint8_t* curves(int32_t k);
    int32_t num_curves() const;  // the stored curve count, 0 without a curve block

    // Copies min(count, num_points) x, y pairs / z values into the shape's buffer.
    void set_points(const double* xy, int32_t count);
    void set_z(const double* z, int32_t count);

    // Same size and same bytes.
    bool operator==(const shp_t& other) const;
    bool operator!=(const shp_t& other) const { return !(*this == other); }
    // Bytes compared unsigned over the shorter size; on a tie the shorter buffer is less.
    bool operator<(const shp_t& other) const;

    // Recomputes the extent and the Z and M ranges in the header from the points, values and
    // curve segments. Nothing for the null shape, points and shapes without points.
    void update_extent();
    // Fills `box` from the header: unchanged for the null shape and types without a layout,
    // empty without points, else finite with the Z and M bits of the type. A NaN in a stored
    // extent or range is recomputed first: the non-const form stores it in an owned buffer; the
    // const form, and any form on a borrowed buffer, only computes it.
    void get_extent(bbox_t& box);
    void get_extent(bbox_t& box) const;
    bbox_t extent();
    bbox_t extent() const;

private:
    struct header_t {
        int32_t type = 0;
        int32_t general = 0;
        int32_t num_points = 0;
        int32_t num_parts = 0;
        const uint8_t* base = nullptr;  // the buffer the header was read from
        size_t size = 0;
        shape_layout_t layout;          // general 0 for a null or unreadable buffer
    };

    // Extent and ranges in the order of the header: x, y minima, x, y maxima, Z range, M range.
    struct extent_values_t {
        double xmin, ymin, xmax, ymax, zmin, zmax, mmin, mmax;
    };

    static header_t read_header(const uint8_t* buffer, size_t size);
    static extent_values_t compute_extent(const header_t& h);
    // The stored extent into `box`; false when a stored extent or range is NaN.
    static bool read_extent(const header_t& h, bbox_t& box);
    const uint8_t* raw_buffer() const;
    header_t header() const;
    // The buffer made writable (owned: private), with a fresh header cache; null when empty.
    uint8_t* writable();
    void drop_borrowed();
    void refresh();

    blob_t owned_;
    uint8_t* borrowed_ = nullptr;
    size_t borrowed_size_ = 0;
    header_t cache_;
    bool valid_ = false;
};

}  // namespace ravel
