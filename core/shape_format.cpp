/*
 * Turns a shape type code and its counts into byte offsets, and converts between simple and
 * general codes. Decoding a code yields a general type with modifiers, the layout step walks the
 * blocks in stored order to place each one, and the size step adds the tails that follow the fixed
 * part. Initialising a buffer checks that size first and then writes the header words through the
 * same offsets, so sizing and writing agree. Nothing here keeps mutable state; the only shared
 * data is a constant table of simple codes.
 */
#include "core/shape_format.h"

#include <cstring>

namespace ravel {

namespace {

// One row ties a simple code to its general type and its Z and M. The table is searched in both
// directions, so each code and each combination of general type, Z and M may occur only once, or
// the first row would hide the other.
struct simple_type_t {
    int32_t code;
    int32_t general;
    bool z;
    bool m;
};

// The simple codes of the shapefile record layout.
constexpr simple_type_t simple_types[] = {
    {shape_point, shape_general_point, false, false},
    {shape_polyline, shape_general_polyline, false, false},
    {shape_polygon, shape_general_polygon, false, false},
    {shape_multipoint, shape_general_multipoint, false, false},
    {shape_point_z, shape_general_point, true, false},
    {shape_polyline_z, shape_general_polyline, true, false},
    {shape_point_zm, shape_general_point, true, true},
    {shape_polyline_zm, shape_general_polyline, true, true},
    {shape_polygon_zm, shape_general_polygon, true, true},
    {shape_multipoint_zm, shape_general_multipoint, true, true},
    {shape_polygon_z, shape_general_polygon, true, false},
    {shape_multipoint_z, shape_general_multipoint, true, false},
    {shape_point_m, shape_general_point, false, true},
    {shape_polyline_m, shape_general_polyline, false, true},
    {shape_polygon_m, shape_general_polygon, false, true},
    {shape_multipoint_m, shape_general_multipoint, false, true},
    {shape_multipatch_m, shape_general_multipatch, true, true},
    {shape_multipatch, shape_general_multipatch, true, false},
};

const simple_type_t* find_simple(int32_t code) {
    for (const auto& t : simple_types) {
        if (t.code == code) {
            return &t;
        }
    }
    return nullptr;
}

bool is_general_code(int32_t code) {
    // The Z flag is the sign bit, so a code such as 0x80000032 is negative as int32_t; the cast
    // makes it compare as a large number. Codes 33 to 49 also pass here and are turned away later
    // by is_known_general.
    return static_cast<uint32_t>(code) > shape_flag::last_simple_code;
}

bool is_known_general(int32_t general) {
    return general >= shape_general_polyline && general <= shape_general_multipatch;
}

// The simple code of a general type with Z and M; 0 for an unknown general type.
int32_t simple_code_of(int32_t general, bool z, bool m) {
    // The table has multipatch rows with Z only, so a search for one without Z would find nothing;
    // the choice therefore rests on M alone.
    if (general == shape_general_multipatch) {
        return m ? shape_multipatch_m : shape_multipatch;
    }
    for (const auto& t : simple_types) {
        if (t.general == general && t.z == z && t.m == m) {
            return t.code;
        }
    }
    return 0;
}

void put_unset(uint8_t* at, int count) {
    for (int i = 0; i < count; ++i) {
        std::memcpy(at + 8 * i, &unset_value_bits, 8);
    }
}

}  // namespace

// Modifiers already in the code are dropped; only the arguments count. Code 3 with Z and IDs
// becomes 50 | 0x80000000 | 0x10000000 = 0x90000032.
int32_t make_shape_type(int32_t code, bool has_z, bool has_m, bool has_curves, bool has_ids) {
    if (code == 0) {
        return 0;
    }
    int32_t general = 0;
    const bool general_input = is_general_code(code);
    if (general_input) {
        general = static_cast<int32_t>(static_cast<uint32_t>(code) & shape_flag::type_mask);
    } else if (const simple_type_t* t = find_simple(code)) {
        general = t->general;
    }
    // Stops both kinds of bad input: an unknown simple code left general at 0, and a general code
    // may have a low byte outside 50 to 54.
    if (!is_known_general(general)) {
        return 0;
    }
    // A general multipatch code stays general and always says Z.
    const bool general_multipatch = general_input && general == shape_general_multipatch;
    // A polyline without curves must not come back as a bare 50, because split_shape_type reads
    // that as having curves; the simple code 3 avoids it.
    if (!has_curves && !has_ids && !general_multipatch) {
        return simple_code_of(general, has_z, has_m);
    }
    uint32_t result = static_cast<uint32_t>(general);
    if (has_z || general_multipatch) {
        result |= shape_flag::has_z;
    }
    if (has_m) {
        result |= shape_flag::has_m;
    }
    if (has_curves) {
        result |= shape_flag::has_curves;
    }
    if (has_ids) {
        result |= shape_flag::has_ids;
    }
    return static_cast<int32_t>(result);
}

void split_shape_type(int32_t code, int32_t* general, bool* has_z, bool* has_m, bool* has_curves,
                      bool* has_ids) {
    int32_t g = 0;
    bool z = false, m = false, curves = false, ids = false;
    if (is_general_code(code)) {
        const uint32_t u = static_cast<uint32_t>(code);
        g = static_cast<int32_t>(u & shape_flag::type_mask);
        z = g == shape_general_multipatch || (u & shape_flag::has_z) != 0;
        m = (u & shape_flag::has_m) != 0;
        // Any bit of the top byte switches off the implied curves: 50 reports curves, while
        // 0x80000032 does so only if the curve flag is set too.
        curves = (u & shape_flag::has_curves) != 0 ||
                 ((g == shape_general_polyline || g == shape_general_polygon) &&
                  (u & shape_flag::modifier_bits) == 0);
        ids = (u & shape_flag::has_ids) != 0;
    } else if (const simple_type_t* t = find_simple(code)) {
        g = t->general;
        z = t->z;
        m = t->m;
    }
    // An unknown general code still hands out its raw low byte, so callers must check the range,
    // as shape_layout does.
    if (general) *general = g;
    if (has_z) *has_z = z;
    if (has_m) *has_m = m;
    if (has_curves) *has_curves = curves;
    if (has_ids) *has_ids = ids;
}

int32_t general_shape_type(int32_t code) {
    if (code == 0) {
        return 0;
    }
    if (is_general_code(code)) {
        return static_cast<int32_t>(static_cast<uint32_t>(code) & shape_flag::type_mask);
    }
    const simple_type_t* t = find_simple(code);
    return t ? t->general : code;
}

shape_layout_t shape_layout(int32_t code, uint32_t n, uint32_t p) {
    shape_layout_t l;
    l.code = code;
    int32_t general = 0;
    bool z = false, m = false, curves = false, ids = false;
    split_shape_type(code, &general, &z, &m, &curves, &ids);
    // The general type stays 0 in the result, which is what the size and init functions test for.
    if (!is_known_general(general)) {
        return l;  // the null shape, or a type without a layout: the type word only
    }
    l.general = general;
    l.has_z = z;
    l.has_m = m;
    l.has_ids = ids;
    l.general_code = is_general_code(code);
    // Widened before multiplying: in 32 bits, 16 * n would wrap to 0 at n = 2^28.
    const size_t nn = n;
    const size_t pp = p;
    size_t at = 0;
    switch (general) {
    case shape_general_point:
        l.points = shape_offset::point_xy;
        at = shape_offset::point_values;
        // With Z and M, z is at 20, m at 28 and the end at 36; with M alone, m moves down to 20.
        if (z) {
            l.z_block = at;
            at += 8;
        }
        if (m) {
            l.m_block = at;
            at += 8;
        }
        l.fixed_end = at;
        return l;
    case shape_general_multipoint:
        l.points = shape_offset::multipoint_points;
        at = l.points + 16 * nn;
        break;
    case shape_general_polyline:
    case shape_general_polygon:
        // Two parts and three points put the points at 44 + 8 = 52 and their end at 52 + 48 = 100.
        l.points = shape_offset::part_starts + 4 * pp;
        at = l.points + 16 * nn;
        break;
    case shape_general_multipatch:
        l.part_types = shape_offset::part_starts + 4 * pp;
        l.points = l.part_types + 4 * pp;
        at = l.points + 16 * nn;
        break;
    }
    if (z) {
        l.z_block = at;
        at += 16 + 8 * nn;
    }
    // This word is present even without M, so it shifts whatever follows the Z block by 4.
    if (general == shape_general_multipatch && l.general_code) {
        at += 4;  // n when the shape has M values, else 0
    }
    if (m) {
        l.m_block = at;
        at += 16 + 8 * nn;
    }
    if (general == shape_general_multipatch && l.general_code) {
        at += 4;  // n when the shape has IDs, else 0
    }
    // The curve block begins at fixed_end and is not included in it, since its segment records
    // vary in length.
    if (curves && (general == shape_general_polyline || general == shape_general_polygon)) {
        l.has_curves = true;
        l.curve_block = at;
    }
    l.fixed_end = at;
    return l;
}

size_t shape_buffer_size(int32_t code, int32_t n, int32_t p, int32_t c, int32_t extra) {
    const uint32_t nn = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t pp = p > 0 ? static_cast<uint32_t>(p) : 0;
    const shape_layout_t l = shape_layout(code, nn, pp);
    if (l.general == 0) {
        return 4;
    }
    size_t size = l.fixed_end;
    if (l.has_curves) {
        // The count word is reserved even for zero segments; two segments take 4 + 104 bytes.
        size += 4 + curve_record::reserved_size * static_cast<size_t>(c > 0 ? c : 0);
    }
    if (l.has_ids) {
        // A point has a single ID whatever n says.
        size += l.general == shape_general_point ? 4 : 4 * static_cast<size_t>(nn);
    }
    if (l.general == shape_general_multipatch && extra > 0) {
        size += static_cast<size_t>(extra);
    }
    return size;
}

bool init_shape_buffer(void* buffer, size_t size, int32_t code, int32_t n, int32_t p, int32_t c) {
    // Checked before the first write, so a refused buffer is untouched and every offset used below
    // lies inside an accepted one.
    if (buffer == nullptr || size < shape_buffer_size(code, n, p, c)) {
        return false;
    }
    uint8_t* b = static_cast<uint8_t*>(buffer);
    shape_bytes::write_i32(b + shape_offset::type, code);
    const uint32_t nn = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t pp = p > 0 ? static_cast<uint32_t>(p) : 0;
    const shape_layout_t l = shape_layout(code, nn, pp);
    if (l.general == 0) {
        return true;
    }
    if (l.general == shape_general_point) {
        put_unset(b + shape_offset::point_xy, 1);
        return true;
    }
    put_unset(b + shape_offset::extent, 4);
    if (l.general == shape_general_multipoint) {
        shape_bytes::write_i32(b + shape_offset::multipoint_count, static_cast<int32_t>(nn));
    } else {
        shape_bytes::write_i32(b + shape_offset::part_count, static_cast<int32_t>(pp));
        shape_bytes::write_i32(b + shape_offset::point_count, static_cast<int32_t>(nn));
    }
    if (l.has_z) {
        // Only the minimum and maximum are marked; the n values after them are left to the caller.
        put_unset(b + l.z_block, 2);
    }
    if (l.general == shape_general_multipatch && l.general_code) {
        // The word follows the Z range and values: with one part and three points, 100 + 16 + 24 =
        // 140.
        shape_bytes::write_i32(b + l.z_block + 16 + 8 * size_t{nn}, l.has_m ? static_cast<int32_t>(nn) : 0);
    }
    if (l.has_m) {
        put_unset(b + l.m_block, 2);
    }
    if (l.has_curves) {
        shape_bytes::write_i32(b + l.curve_block, c > 0 ? c : 0);
    }
    if (l.general == shape_general_multipatch && l.general_code) {
        // The ID word is the last one counted in a general multipatch's fixed part, hence the step
        // back by 4.
        shape_bytes::write_i32(b + l.fixed_end - 4, l.has_ids ? static_cast<int32_t>(nn) : 0);
    }
    return true;
}

}  // namespace ravel
