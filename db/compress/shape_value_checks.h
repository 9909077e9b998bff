// Checks of the type and counts of a shape value read from storage, before anything is
// allocated for it. Stored values are untrusted: each check raises the engine error
// "damaged shape value" instead of letting a count drive an allocation or a read.
#pragma once

#include <cstdint>

namespace ravel {
class shp_t;
}

namespace kvd {

// True for the codes of the shape buffer layout: 0, the simple codes, and general codes whose
// low byte is 50 to 54 and whose other bits are only the Z, M, curve and ID flags.
bool is_shape_type_code(std::int32_t code);

// The size of the shape buffer for a value of this type and counts. Raises for a type outside
// the layout, negative counts, parts on a type without parts, more parts than points (an empty
// value may keep one part), or a buffer of 2^31 bytes or more.
std::uint32_t checked_shape_buffer_size(std::int32_t type, std::int64_t points, std::int64_t parts);

// True when a value has more parts than the coded forms keep: more parts than points, beyond
// the one part an empty value may keep. The layout allows empty parts; such a value is stored
// whole, where a coder has a form for that.
bool has_more_parts_than_points(std::int64_t points, std::int64_t parts);

// Raises unless part lengths (parts - 1 of them, the last part taking the rest) are not negative
// and together stay within the points.
void check_part_lengths(const std::int64_t* lengths, std::int64_t parts, std::int64_t points);

// Raises unless the part starts of a shape with points begin at 0, never decrease and stay
// within the points: a reader walking the points part by part would otherwise hand points to
// other parts than the shape's own. A shape without points is not checked (its one part's start
// may be unwritten).
void check_part_starts(const ravel::shp_t& shape);

}  // namespace kvd
