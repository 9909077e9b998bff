/*
 * Gives typed access to one shape buffer, either an owned blob or a borrowed address, where a
 * borrowed pointer takes precedence. Attaching, assigning or initialising ends in refresh, which
 * decodes the header into a cache, and the readers turn its offsets into pointers. Non-const
 * access goes through writable, which makes owned bytes private before handing them out.
 * get_buffer drops the cache, so the const readers decode the header on each call until
 * update_info or a non-const accessor refreshes it.
 */
#include "core/shape.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ravel {

namespace {

using shape_bytes::read_f64;
using shape_bytes::read_i32;

// What an empty shape presents as its buffer: the type word 0.
constexpr uint8_t null_shape_word[4] = {0, 0, 0, 0};

bool has_parts(int32_t general) {
    return general == shape_general_polyline || general == shape_general_polygon ||
           general == shape_general_multipatch;
}

// Offset of the first value of a Z or M block that starts at `block`.
size_t first_value(const shape_layout_t& l, size_t block) {
    // A block of a shape other than a point opens with its minimum and maximum, two doubles: a
    // block at 100 has its first value at 116.
    return l.general == shape_general_point ? block : block + 16;
}

}  // namespace

// The type in the record's header decides its full size, so the header must fit before the size
// can be known. When only the parameters do not fit, the result is 0 but out already holds start
// and type, with the rest zero.
size_t read_curve_segment(const uint8_t* record, size_t available, curve_segment_t& out) {
    if (record == nullptr || available < curve_record::header_size) {
        return 0;
    }
    out = curve_segment_t{};
    out.start = read_i32(record);
    out.type = read_i32(record + 4);
    const size_t size = curve_record::size_of(out.type);
    if (available < size) {
        return 0;
    }
    const uint8_t* p = record + curve_record::header_size;
    switch (out.type) {
    case curve_circular_arc:
        out.params[0] = read_f64(p);
        out.params[1] = read_f64(p + 8);
        out.bits = read_i32(p + 16);
        break;
    case curve_bezier:
        for (int i = 0; i < 4; ++i) {
            out.params[i] = read_f64(p + 8 * i);
        }
        break;
    case curve_elliptic_arc:
        for (int i = 0; i < 5; ++i) {
            out.params[i] = read_f64(p + 8 * i);
        }
        // The five doubles before it fill bytes 0 to 39 of the parameters.
        out.bits = read_i32(p + 40);
        break;
    default:
        break;
    }
    return size;
}

shp_t::shp_t() { refresh(); }

shp_t::shp_t(const void* buffer, size_t size) { attach(buffer, size); }

shp_t::shp_t(const shp_t& other)
    : owned_(other.owned_), borrowed_(other.borrowed_), borrowed_size_(other.borrowed_size_) {
    // The cache is re-read, not copied: when the blob could not be shared, the bytes lie at a new
    // address and the other shape's base would be wrong here.
    refresh();
}

shp_t& shp_t::operator=(const shp_t& other) {
    if (&other != this) {
        owned_ = other.owned_;
        borrowed_ = other.borrowed_;
        borrowed_size_ = other.borrowed_size_;
        refresh();
    }
    return *this;
}

shp_t::~shp_t() = default;

// Works in two steps: a probe layout with zero counts shows which family the type belongs to, and
// so where its counts lie; the real counts then give the final offsets. An unreadable buffer keeps
// base and size, so buffer() and the comparisons still see its raw bytes although it reads as a
// null shape.
shp_t::header_t shp_t::read_header(const uint8_t* buffer, size_t size) {
    header_t h;
    h.base = buffer;
    h.size = size;
    if (buffer == nullptr || size < 4) {
        return h;
    }
    const int32_t type = read_i32(buffer + shape_offset::type);
    const shape_layout_t probe = shape_layout(type, 0, 0);
    if (probe.general == 0) {
        // The null shape, or a type without a layout: nothing but the type word.
        h.type = type;
        // The stored code is kept so that type() can report it, while the layout stays at its
        // defaults and the array accessors return null.
        h.general = general_shape_type(type);
        return h;
    }
    int64_t n = 0, p = 0;
    switch (probe.general) {
    case shape_general_point:
        n = 1;
        break;
    case shape_general_multipoint:
        if (size < shape_offset::multipoint_points) {
            return h;
        }
        n = read_i32(buffer + shape_offset::multipoint_count);
        break;
    default:
        if (size < shape_offset::part_starts) {
            return h;
        }
        p = read_i32(buffer + shape_offset::part_count);
        n = read_i32(buffer + shape_offset::point_count);
        break;
    }
    // Must come before the casts to unsigned, where a count of -1 would turn into 4294967295.
    if (n < 0 || p < 0) {
        return h;
    }
    const shape_layout_t layout =
        shape_layout(type, static_cast<uint32_t>(n), static_cast<uint32_t>(p));
    if (size < layout.fixed_end) {
        return h;  // counts larger than the bytes behind them: unreadable, seen as null
    }
    h.type = type;
    h.general = layout.general;
    h.num_points = static_cast<int32_t>(n);
    h.num_parts = static_cast<int32_t>(p);
    h.layout = layout;
    return h;
}

const uint8_t* shp_t::raw_buffer() const {
    return borrowed_ != nullptr ? borrowed_ : owned_.data();
}

void shp_t::refresh() {
    cache_ = read_header(raw_buffer(), size());
    valid_ = true;
}

// Without a valid cache the result is not stored, because the caller may still be writing through
// the pointer from get_buffer.
shp_t::header_t shp_t::header() const {
    return valid_ ? cache_ : read_header(raw_buffer(), size());
}

// Must run before a non-const method uses cache_, since only then do the cached offsets describe
// the returned bytes. It also makes a dropped cache valid again: a type or count written
// afterwards through an older get_buffer pointer goes unnoticed until update_info.
uint8_t* shp_t::writable() {
    if (borrowed_ != nullptr) {
        if (!valid_) {
            refresh();
        }
        return borrowed_;
    }
    if (owned_.empty()) {
        return nullptr;
    }
    // Private, so that no copy sees what is written, but still shareable: reading through a
    // non-const shape does not stop later copies from sharing.
    owned_.unshare();
    if (owned_.ref_count() != 1) {
        return nullptr;  // no memory for a private copy
    }
    uint8_t* bytes = const_cast<uint8_t*>(owned_.data());
    if (!valid_ || cache_.base != bytes) {
        refresh();  // the bytes moved when they were shared
    }
    return bytes;
}

void shp_t::drop_borrowed() {
    borrowed_ = nullptr;
    borrowed_size_ = 0;
}

// The extra bytes enlarge the buffer but are not passed on to init_shape_buffer. If either the
// resize or the access to the bytes fails, the previous contents are gone and the shape is empty.
bool shp_t::init(int32_t code, int32_t n, int32_t p, int32_t c, int32_t extra) {
    drop_borrowed();
    owned_.clear(true);
    const size_t size = shape_buffer_size(code, n, p, c, extra);
    uint8_t* bytes = owned_.resize(size) ? owned_.get_buffer() : nullptr;
    if (bytes == nullptr) {
        owned_.clear(true);
        refresh();
        return false;
    }
    // Zero-filled so that no stale heap bytes reach a stored shape.
    std::memset(bytes, 0, size);
    init_shape_buffer(bytes, size, code, n, p, c);
    refresh();
    return true;
}

bool shp_t::attach_init(void* buffer, size_t size, int32_t code, int32_t n, int32_t p, int32_t c) {
    owned_.clear(true);
    drop_borrowed();
    const bool ok = buffer != nullptr && init_shape_buffer(buffer, size, code, n, p, c);
    // The pointer is stored only once the header has been written, so a failed call does not stay
    // attached to the caller's buffer.
    if (ok) {
        borrowed_ = static_cast<uint8_t*>(buffer);
        borrowed_size_ = size;
    }
    refresh();
    return ok;
}

void shp_t::assign(const void* bytes, size_t size) {
    // The bytes are copied before the old owned buffer is released: they may lie inside it (a
    // shape assigned its own buffer, or a prefix of it).
    blob_t copy(owned_.allocator());
    // Null bytes, a zero size or a failed allocation leave the copy empty, and the shape then
    // becomes empty instead of keeping its old contents.
    if (bytes != nullptr && size != 0 && copy.resize(size)) {
        if (uint8_t* to = copy.get_buffer()) {
            std::memcpy(to, bytes, size);
        } else {
            copy.clear(true);
        }
    }
    // A borrowed pointer left in place would still win over the new owned bytes in raw_buffer and
    // size.
    drop_borrowed();
    owned_ = std::move(copy);
    refresh();
}

// Owned bytes are released first, so unlike in assign the bytes must not lie in this shape's own
// buffer. They must also outlive the shape and its copies, which take over the same pointer.
void shp_t::attach(const void* bytes, size_t size) {
    owned_.clear(true);
    // The caller's bytes are only written when the caller asks for a writable buffer.
    borrowed_ = static_cast<uint8_t*>(const_cast<void*>(bytes));
    borrowed_size_ = bytes != nullptr ? size : 0;
    refresh();
}

void shp_t::reset(int32_t code) {
    // A borrowed buffer that is reused keeps its full size, so size() can exceed what the empty
    // shape needs. Otherwise init ends the borrowing.
    if (borrowed_ != nullptr && init_shape_buffer(borrowed_, borrowed_size_, code, 0, 1, 0)) {
        refresh();
        return;
    }
    init(code, 0, 1, 0, 0);
}

// The result is not null even for an empty shape, though size() is then 0; this lets the
// comparisons pass it straight to memcmp.
const uint8_t* shp_t::buffer() const {
    const uint8_t* bytes = valid_ ? cache_.base : raw_buffer();
    return bytes != nullptr ? bytes : null_shape_word;
}

uint8_t* shp_t::get_buffer() {
    // Dropped before the bytes can move or change, so that no reader relies on an old base or old
    // counts.
    valid_ = false;
    cache_ = header_t{};
    if (borrowed_ != nullptr) {
        return borrowed_;
    }
    if (owned_.empty()) {
        // An empty shape gets a private zero type word of its own to write into.
        owned_.clear(true);
        if (!owned_.resize(sizeof null_shape_word)) {
            return nullptr;
        }
        uint8_t* bytes = owned_.get_buffer();
        std::memset(bytes, 0, sizeof null_shape_word);
        return bytes;
    }
    return owned_.get_buffer();
}

void shp_t::update_info() {
    // Only an owned buffer was taken out of sharing by get_buffer; borrowed bytes have nothing to
    // release.
    if (borrowed_ == nullptr) {
        owned_.release_buffer();
    }
    refresh();
}

size_t shp_t::size() const { return borrowed_ != nullptr ? borrowed_size_ : owned_.size(); }

int32_t shp_t::type() const { return header().type; }
int32_t shp_t::general_type() const { return header().general; }
int32_t shp_t::num_points() const { return header().num_points; }
int32_t shp_t::num_parts() const { return header().num_parts; }

// An unreadable buffer has type 0 and so gives false, whatever code its bytes hold.
bool shp_t::has_z() const {
    const int32_t code = type();
    switch (code) {
    case shape_point_z: case shape_polyline_z: case shape_point_zm: case shape_polyline_zm:
    case shape_polygon_zm: case shape_multipoint_zm: case shape_polygon_z:
    case shape_multipoint_z: case shape_multipatch_m: case shape_multipatch:
        return true;
    default:
        return (static_cast<uint32_t>(code) & shape_flag::has_z) != 0;
    }
}

bool shp_t::has_m() const {
    const int32_t code = type();
    switch (code) {
    case shape_point_zm: case shape_polyline_zm: case shape_polygon_zm: case shape_multipoint_zm:
    case shape_point_m: case shape_polyline_m: case shape_polygon_m: case shape_multipoint_m:
    case shape_multipatch_m:
        return true;
    default:
        // The flag counts only above the simple codes, which the cases alone decide. The cast
        // matters: a code with its top bit set is negative as int32_t, but at least 2147483648
        // here.
        return static_cast<uint32_t>(code) > shape_flag::last_simple_code &&
               (static_cast<uint32_t>(code) & shape_flag::has_m) != 0;
    }
}

// The array accessors: each const form finds an offset in the current header, and the non-const
// form makes the buffer writable first and takes the same offset in it.
namespace {

// Offset 0 stands for an absent array in all these helpers; the type word lies at the front, so no
// array can start there.
size_t parts_offset(const shape_layout_t& l) {
    return has_parts(l.general) ? shape_offset::part_starts : 0;
}

size_t part_offset(const shape_layout_t& l, int32_t p, int32_t i) {
    return has_parts(l.general) && i >= 0 && i < p ? shape_offset::part_starts + 4 * size_t(i) : 0;
}

// The y of point 3 is at points + 16 * 3 + 8, that is points + 56. The index is widened before
// multiplying, as 16 * 200000000 would already overflow an int32_t.
size_t point_offset(const shape_layout_t& l, int32_t n, int32_t i, size_t coordinate) {
    return l.points != 0 && i >= 0 && i < n ? l.points + 16 * size_t(i) + coordinate : 0;
}

size_t value_offset(const shape_layout_t& l, size_t block) {
    return block != 0 ? first_value(l, block) : 0;
}

template <typename T, typename Byte>
T* at_offset(Byte* base, size_t offset) {
    return base != nullptr && offset != 0 ? reinterpret_cast<T*>(base + offset) : nullptr;
}

}  // namespace

// The offset expression is pasted into both bodies and so is written in terms of h: a decoded copy
// in the const form, the cache itself in the other. There writable comes first because it may
// refresh that cache or fail, and a null base gives a null result.
#define RAVEL_SHAPE_ACCESSOR(result_t, name, params, offset_expr)                  \
    const result_t* shp_t::name params const {                                     \
        const header_t h = header();                                               \
        return at_offset<const result_t>(h.base, (offset_expr));                   \
    }                                                                              \
    result_t* shp_t::name params {                                                 \
        uint8_t* base = writable();                                                \
        const header_t& h = cache_;                                                \
        return at_offset<result_t>(base, (offset_expr));                           \
    }

// Only part_start, point_at and y_at check an index. The others return the first element and leave
// the bound, num_parts or num_points, to the caller.
RAVEL_SHAPE_ACCESSOR(unaligned_int32_t, parts, (), parts_offset(h.layout))
RAVEL_SHAPE_ACCESSOR(unaligned_int32_t, part_start, (int32_t i),
                     part_offset(h.layout, h.num_parts, i))
RAVEL_SHAPE_ACCESSOR(unaligned_int32_t, part_types, (), h.layout.part_types)
RAVEL_SHAPE_ACCESSOR(unaligned_double_t, points, (), h.num_points > 0 ? h.layout.points : 0)
RAVEL_SHAPE_ACCESSOR(unaligned_double_t, point_at, (int32_t i),
                     point_offset(h.layout, h.num_points, i, 0))
RAVEL_SHAPE_ACCESSOR(unaligned_double_t, y_at, (int32_t i),
                     point_offset(h.layout, h.num_points, i, 8))
RAVEL_SHAPE_ACCESSOR(unaligned_double_t, z_values, (), value_offset(h.layout, h.layout.z_block))
RAVEL_SHAPE_ACCESSOR(unaligned_double_t, m_values, (), value_offset(h.layout, h.layout.m_block))

#undef RAVEL_SHAPE_ACCESSOR

int32_t shp_t::part_size(int32_t i) const {
    const header_t h = header();
    if (!has_parts(h.general) || i < 0 || i >= h.num_parts) {
        return 0;
    }
    const int32_t n = h.num_points;
    const uint8_t* starts = h.base + shape_offset::part_starts;
    const int32_t start = read_i32(starts + 4 * size_t(i));
    // The last part has no following start and runs to the point count. With 20 points, starts 0,
    // 5, 12 give sizes 5, 7 and 8.
    int32_t next = i + 1 < h.num_parts ? read_i32(starts + 4 * size_t(i + 1)) : n;
    if (start < 0 || start > n) {
        return 0;
    }
    // With 20 points and starts 0 and 30, part 0 is cut to 20 points and part 1 was already
    // rejected above.
    next = std::min(next, n);
    return next > start ? next - start : 0;
}

namespace {

// Offset of curve record k, or 0 when it does not exist or does not fit in the buffer.
size_t curve_offset(const uint8_t* base, size_t size, const shape_layout_t& l, int32_t k) {
    if (base == nullptr || !l.has_curves || k < 0 || l.curve_block + 4 > size) {
        return 0;
    }
    const int32_t count = read_i32(base + l.curve_block);
    if (k >= count) {
        return 0;
    }
    size_t at = l.curve_block + 4;
    // Records differ in size by type, so record k is reached by stepping over those before it, and
    // fetching all of them by index repeats the walk each time.
    for (int32_t j = 0;; ++j) {
        // The subtraction cannot wrap: at begins within the buffer and grows only by records
        // already found to fit.
        if (size - at < curve_record::header_size) {
            return 0;
        }
        const size_t record = curve_record::size_of(read_i32(base + at + 4));
        if (size - at < record) {
            return 0;
        }
        if (j == k) {
            return at;
        }
        at += record;
    }
}

}  // namespace

const uint8_t* shp_t::curves(int32_t k) const {
    const header_t h = header();
    return at_offset<const uint8_t>(h.base, curve_offset(h.base, h.size, h.layout, k));
}

uint8_t* shp_t::curves(int32_t k) {
    uint8_t* base = writable();
    // A null base makes curve_offset return 0 before it reads anything, so a failed writable gives
    // null.
    return at_offset<uint8_t>(base, curve_offset(base, cache_.size, cache_.layout, k));
}

int32_t shp_t::num_curves() const {
    const header_t h = header();
    if (h.base == nullptr || !h.layout.has_curves || h.layout.curve_block + 4 > h.size) {
        return 0;
    }
    // This is the count as stored, with a negative one read as 0. The records are not checked
    // here, so curves(k) can be null for a k below it.
    return std::max(read_i32(h.base + h.layout.curve_block), 0);
}

void shp_t::set_points(const double* xy, int32_t count) {
    uint8_t* base = writable();
    if (base == nullptr || xy == nullptr || cache_.layout.points == 0) {
        return;
    }
    // A negative count copies nothing, and a count of 10 for a shape of 4 points copies 4 pairs,
    // 64 bytes. The extent in the header keeps its old values until update_extent.
    const size_t copy = static_cast<size_t>(std::clamp(count, 0, cache_.num_points));
    // memmove: the caller may pass values from this shape's own buffer.
    std::memmove(base + cache_.layout.points, xy, 16 * copy);
}

void shp_t::set_z(const double* z, int32_t count) {
    uint8_t* base = writable();
    if (base == nullptr || z == nullptr || cache_.layout.z_block == 0) {
        return;
    }
    // Clamped as in set_points. The values go behind the stored Z range, which stays unchanged
    // until update_extent.
    const size_t copy = static_cast<size_t>(std::clamp(count, 0, cache_.num_points));
    // memmove: the caller may pass values from this shape's own buffer.
    std::memmove(base + first_value(cache_.layout, cache_.layout.z_block), z, 8 * copy);
}

// The header bytes count too, so shapes with equal points but different stored extents are
// unequal.
bool shp_t::operator==(const shp_t& other) const {
    const size_t n = size();
    return n == other.size() && std::memcmp(buffer(), other.buffer(), n) == 0;
}

bool shp_t::operator<(const shp_t& other) const {
    const size_t a = size();
    const size_t b = other.size();
    const int r = std::memcmp(buffer(), other.buffer(), std::min(a, b));
    // An equal prefix leaves the decision to the sizes, so an empty shape sorts before every
    // non-empty one, and neither is less exactly when operator== holds.
    return r != 0 ? r < 0 : a < b;
}

}  // namespace ravel
