/*
 * Vets the type code and counts of a shape value as plain integers before a buffer is sized from
 * them. The size function accepts the type first, then the counts, then narrows them to 32 bits
 * for the layout computation. The two part checks run later, on lengths or on the starts of a
 * finished shape. A failed check leaves by the same exception.
 */
#include "db/compress/shape_value_checks.h"

#include "core/shape.h"
#include "core/shape_format.h"
#include "db/runtime/error.h"

namespace kvd {
namespace {

[[noreturn]] void damaged() { throw_engine_error("damaged shape value"); }

bool has_parts(std::int32_t general) { return general == 50 || general == 51 || general == 54; }

}  // namespace

bool is_shape_type_code(std::int32_t code) {
    if (code == 0) return true;
    // As unsigned, a negative code becomes a large one whose top bit counts among the flags, so it
    // can still pass on its low byte.
    const auto u = static_cast<std::uint32_t>(code);
    if (u <= 32) return ravel::make_shape_type(code, false, false, false, false) != 0 || code == 31 || code == 32;
    const std::uint32_t low = u & 0xFFu;
    const std::uint32_t flags = u & 0xF0000000u;
    return low >= 50 && low <= 54 && (u & ~(0xFFu | flags)) == 0;
}

bool has_more_parts_than_points(std::int64_t points, std::int64_t parts) {
    // With 0 points, 1 part passes and 2 do not.
    return parts > (points > 0 ? points : 1);
}

std::uint32_t checked_shape_buffer_size(std::int32_t type, std::int64_t points, std::int64_t parts) {
    if (!is_shape_type_code(type) || points < 0 || parts < 0) damaged();
    const std::int32_t general = ravel::general_shape_type(type);
    if (type == 0 && (points != 0 || parts != 0)) damaged();
    if (!has_parts(general) && parts != 0) damaged();
    if (general == 52 && points != 1) damaged();
    if (has_more_parts_than_points(points, parts)) damaged();
    // A bound on the size before the exact one: 80 bytes per point and 8 per part cover every
    // layout, so counts this large cannot reach the 32-bit size computation.
    if (points > (std::int64_t{1} << 31) / 16 || parts > (std::int64_t{1} << 31) / 4) damaged();
    const std::size_t size = ravel::shape_buffer_size(type, static_cast<std::int32_t>(points),
                                                      static_cast<std::int32_t>(parts), 0);
    if (size >= (std::size_t{1} << 31)) damaged();
    return static_cast<std::uint32_t>(size);
}

void check_part_lengths(const std::int64_t* lengths, std::int64_t parts, std::int64_t points) {
    std::int64_t total = 0;
    for (std::int64_t i = 0; i + 1 < parts; ++i) {
        // Comparing with what is left keeps the sum from overflowing: for 10 points, lengths 4 and
        // 7 raise because 7 > 6.
        if (lengths[i] < 0 || lengths[i] > points - total) damaged();
        total += lengths[i];
    }
}

void check_part_starts(const ravel::shp_t& shape) {
    const std::int32_t points = shape.num_points();
    const std::int32_t parts = shape.num_parts();
    const ravel::unaligned_int32_t* starts = shape.parts();
    if (points <= 0 || parts <= 0 || starts == nullptr) return;
    std::int32_t previous = 0;
    for (std::int32_t i = 0; i < parts; ++i) {
        const std::int32_t start = starts[i];
        // Equal starts pass, so 0, 3, 3 means an empty second part.
        if ((i == 0 && start != 0) || start < previous || start > points) damaged();
        previous = start;
    }
}

}  // namespace kvd
