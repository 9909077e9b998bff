#include "db/engine/shape_slot.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "db/runtime/arena.h"
#include "db/runtime/error.h"
#include "db/engine/tests/curved_shape_bytes.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

ravel::shp_t point(double x, double y) {
    ravel::shp_t s;
    s.init(1, 1, 0);
    const double xy[2] = {x, y};
    s.set_points(xy, 1);
    s.update_info();
    return s;
}

// A polyline of n points in one part: 44 + 4 + 16 n bytes.
ravel::shp_t line(std::int32_t n) {
    ravel::shp_t s;
    s.init(3, n, 1);
    *s.part_start(0) = 0;
    std::vector<double> xy;
    for (std::int32_t i = 0; i < n; ++i) {
        xy.push_back(i);
        xy.push_back(2.0 * i);
    }
    s.set_points(xy.data(), n);
    s.update_extent();
    s.update_info();
    return s;
}

TEST(ShapeSlot, AssignedPointGivesCountsFirstPointAndExtent) {
    const ravel::shp_t p = point(3.5, -2);
    shape_handle_t slot{};
    slot.assign(p);
    EXPECT_EQ(slot.point_count, 1);
    EXPECT_EQ(slot.part_count, 0);
    EXPECT_EQ(slot.first_x, 3.5);
    EXPECT_EQ(slot.first_y, -2);
    EXPECT_EQ(slot.data, p.buffer());
    EXPECT_EQ(slot.owned, 0);
    ravel::bbox_t box;
    ASSERT_TRUE(slot.get_extent(box));
    EXPECT_EQ(box.state & 0xFF, ravel::bbox_t::finite);
    EXPECT_EQ(box.xmin, 3.5);
    EXPECT_EQ(box.xmax, 3.5);
    EXPECT_EQ(box.ymin, -2);
    EXPECT_EQ(box.ymax, -2);
}

TEST(ShapeSlot, ThreeBytesAreNoShape) {
    std::uint8_t bytes[3] = {1, 0, 0};
    shape_handle_t slot{};
    slot.data = bytes;
    slot.size = 3;
    ravel::shp_t s;
    ravel::bbox_t box;
    EXPECT_FALSE(slot.get_shape(s, nullptr));
    EXPECT_FALSE(slot.get_extent(box));
}

TEST(ShapeSlot, CopiesShareOrOwnTheBuffer) {
    const ravel::shp_t big = line(10);  // 208 bytes
    shape_handle_t source{};
    source.assign(big);
    shape_handle_t shallow{};
    shallow.copy(source, nullptr, false);
    EXPECT_EQ(shallow.data, source.data);
    shallow.free_data();  // frees nothing it does not own
    EXPECT_EQ(source.data, big.buffer());

    arena_t arena;
    shape_handle_t deep{};
    deep.copy(source, &arena, true);
    EXPECT_EQ(deep.size, 208u);
    EXPECT_EQ(deep.owned, 1);  // above 128 bytes: the heap
    EXPECT_EQ(deep.point_count, 10);
    ravel::shp_t rebuilt;
    ASSERT_TRUE(deep.get_shape(rebuilt, nullptr));
    EXPECT_TRUE(rebuilt == big);
    deep.free_data();

    const ravel::shp_t small = point(1, 1);
    source.assign(small);
    deep.copy(source, &arena, true);
    EXPECT_EQ(deep.owned, 0);
    EXPECT_EQ(arena.value_bytes, small.size() + 1);

    shape_handle_t empty{};
    EXPECT_EQ(engine_error_of([&] { deep.copy(empty, nullptr, true); }), "can not copy shape handle");
}

// A deep copy from a slot sharing the target's own buffer copies it before freeing it.
TEST(ShapeSlot, DeepCopyFromASlotSharingTheTargetsBuffer) {
    const ravel::shp_t big = line(10);
    shape_handle_t plain{}, owner{}, view{};
    plain.assign(big);
    owner.copy(plain, nullptr, true);
    view.copy(owner, nullptr, false);
    owner.copy(view, nullptr, true);  // the address sanitizer reports a read of freed bytes
    ravel::shp_t rebuilt;
    ASSERT_TRUE(owner.get_shape(rebuilt, nullptr));
    EXPECT_TRUE(rebuilt == big);
    EXPECT_EQ(owner.owned, 1);
    owner.free_data();
}

// A shape taken from a slot without an arena lends the slot's own buffer; assigned back to the
// slot, the buffer stays, still owned by the slot.
TEST(ShapeSlot, AssignedTheShapeItLentKeepsItsBuffer) {
    const ravel::shp_t big = line(10);
    shape_handle_t plain{}, owner{};
    plain.assign(big);
    owner.copy(plain, nullptr, true);
    ravel::shp_t lent;
    ASSERT_TRUE(owner.get_shape(lent, nullptr));
    owner.assign(lent);  // the address sanitizer reports a read of freed bytes
    ravel::shp_t rebuilt;
    ASSERT_TRUE(owner.get_shape(rebuilt, nullptr));
    EXPECT_TRUE(rebuilt == big);
    EXPECT_EQ(owner.owned, 1);
    owner.free_data();
}

// A codec that rebuilds a fixed plain shape from whatever the slot holds.
class fake_codec_t : public shape_codec_t {
public:
    explicit fake_codec_t(const ravel::shp_t& plain) : plain_(plain) {}
    bool get_shape(const shape_handle_t&, ravel::shp_t& shape, arena_t*) override {
        shape.assign(plain_.buffer(), plain_.size());
        return true;
    }
    bool get_extent(const shape_handle_t&, ravel::bbox_t& box) override {
        box = plain_.extent();
        return true;
    }
    bool codes_on_grid() const override { return true; }

private:
    ravel::shp_t plain_;
};

TEST(ShapeSlot, ADeepCopyOfACodedValueHoldsThePlainShape) {
    const ravel::shp_t plain = line(12);
    fake_codec_t codec(plain);
    shape_handle_t coded{};
    coded.pages = page_ref_t{3, 4, 0, 10};
    coded.stored = 1;
    coded.size = 40;
    coded.codec = &codec;
    coded.point_count = 12;

    shape_handle_t copy{};
    copy.copy(coded, nullptr, true);
    EXPECT_EQ(copy.codec, nullptr);
    EXPECT_EQ(copy.stored, 0);
    EXPECT_EQ(copy.owned, 1);
    EXPECT_EQ(copy.size, plain.size());
    EXPECT_EQ(std::memcmp(copy.data, plain.buffer(), plain.size()), 0);
    copy.free_data();

    // Carried to an arena, a coded value keeps its codec and can still be rebuilt.
    arena_t arena;
    shape_handle_t fetched{};
    fetched.copy_to_arena(coded, &arena);
    EXPECT_EQ(fetched.codec, &codec);
    EXPECT_EQ(fetched.pages.first_page, 3u);
    ravel::bbox_t box;
    EXPECT_TRUE(fetched.get_extent(box));
    EXPECT_EQ(box.xmax, 11);
}

// A codec that cannot rebuild its value: it refuses, or runs out of memory while rebuilding.
class failing_codec_t : public shape_codec_t {
public:
    explicit failing_codec_t(bool raises) : raises_(raises) {}
    bool get_shape(const shape_handle_t&, ravel::shp_t&, arena_t*) override {
        if (raises_) throw_engine_error("out of memory");
        return false;
    }
    bool get_extent(const shape_handle_t&, ravel::bbox_t&) override { return false; }
    bool codes_on_grid() const override { return true; }

private:
    bool raises_;
};

// A deep copy that is refused or fails leaves the target holding its own shape: emptied, the
// row would lose its value to a copy that never happened.
TEST(ShapeSlot, AFailedDeepCopyLeavesTheSlotAsItWas) {
    const ravel::shp_t old_shape = line(10);
    failing_codec_t refusing(false), raising(true);
    shape_handle_t empty{}, refused{}, failing{};
    refused.codec = &refusing;
    refused.stored = 1;
    refused.point_count = 5;
    failing.codec = &raising;
    failing.data = const_cast<std::uint8_t*>(old_shape.buffer());
    failing.size = 40;
    failing.point_count = 7;
    struct failing_copy_t {
        const char* name;
        const shape_handle_t* source;
        const char* expected;
    };
    const failing_copy_t cases[] = {
        {"source without bytes", &empty, "can not copy shape handle"},
        {"codec refuses", &refused, "can not copy shape handle"},
        {"codec runs out of memory", &failing, "out of memory"},
    };
    shape_handle_t plain{};
    plain.assign(old_shape);
    for (const failing_copy_t& c : cases) {
        shape_handle_t target{};
        target.copy(plain, nullptr, true);  // owns a heap copy of the old shape
        ASSERT_EQ(target.owned, 1) << c.name;
        const std::uint8_t* own = target.data;
        EXPECT_EQ(engine_error_of([&] { target.copy(*c.source, nullptr, true); }), c.expected) << c.name;
        EXPECT_EQ(target.data, own) << c.name;
        EXPECT_EQ(target.owned, 1) << c.name;
        EXPECT_EQ(target.point_count, 10) << c.name;
        EXPECT_EQ(target.codec, nullptr) << c.name;
        ravel::shp_t kept;
        ASSERT_TRUE(target.get_shape(kept, nullptr)) << c.name;
        EXPECT_TRUE(kept == old_shape) << c.name;
        target.free_data();
    }
}

TEST(ShapeSlot, BufferUtilitiesReadOnlyWhatTheBufferHolds) {
    ravel::shp_t l = line(3);  // 44 + 4 + 48
    std::uint8_t* buffer = const_cast<std::uint8_t*>(l.buffer());
    EXPECT_EQ(shape_buffer_byte_size(buffer, l.size()), 96u);
    EXPECT_EQ(shape_parts(buffer, l.size()), buffer + 44);
    EXPECT_EQ(shape_points(buffer, l.size()), buffer + 48);
    EXPECT_EQ(shape_buffer_byte_size(buffer, 20), 0u);  // the counts lie beyond 20 bytes
    EXPECT_EQ(shape_buffer_byte_size(nullptr, 0), 0u);
    ravel::shp_t p = point(0, 0);
    EXPECT_EQ(shape_buffer_byte_size(p.buffer(), p.size()), 20u);
    EXPECT_EQ(shape_parts(const_cast<std::uint8_t*>(p.buffer()), p.size()), nullptr);
}

// The bytes a header asks for: the fixed part, 4 per part start and 16 per point; an empty
// shape is its fixed part alone, and counts asking for more than 32 bits of bytes are refused.
TEST(ShapeSlot, ByteSizeOfAHeaderCountsItsPartsAndPoints) {
    const struct {
        std::int32_t type, parts, points;
        std::uint32_t bytes;
    } cases[] = {
        {3, 0, 0, 44},           {3, 1, 3, 96},         {5, 2, 4, 44 + 8 + 64}, {8, 0, 0, 40},
        {8, 0, 2, 40 + 32},      {3, 1, 0x7FFFFFFF, 0}, {8, 0, 0x7FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(48, 0);
        std::memcpy(bytes.data(), &c.type, 4);
        if (c.type == 8) {
            std::memcpy(bytes.data() + 36, &c.points, 4);
        } else {
            std::memcpy(bytes.data() + 36, &c.parts, 4);
            std::memcpy(bytes.data() + 40, &c.points, 4);
        }
        EXPECT_EQ(shape_buffer_byte_size(bytes.data(), bytes.size()), c.bytes)
            << c.type << " " << c.parts << " " << c.points;
    }
}

// Every copy of a slot carries the shape's type and counts along with its bytes.
TEST(ShapeSlot, CopiesKeepTheTypeAndCounts) {
    const ravel::shp_t l = line(3);
    shape_handle_t slot{};
    slot.assign(l);
    arena_t arena;
    const struct {
        const char* how;
        std::function<void(shape_handle_t&)> copy;
    } cases[] = {
        {"shallow", [&](shape_handle_t& t) { t.copy(slot, nullptr, false); }},
        {"deep", [&](shape_handle_t& t) { t.copy(slot, nullptr, true); }},
        {"arena", [&](shape_handle_t& t) { t.copy_to_arena(slot, &arena); }},
    };
    for (const auto& c : cases) {
        shape_handle_t target{};
        c.copy(target);
        EXPECT_EQ(target.shape_type, 3) << c.how;
        EXPECT_EQ(target.point_count, 3) << c.how;
        EXPECT_EQ(target.part_count, 1) << c.how;
        EXPECT_EQ(target.size, 96u) << c.how;
        target.free_data();
    }
}

// Buffers whose header words were damaged: counts far beyond the bytes, negative counts, unknown
// types. Every reader stays inside the buffer (under the address sanitizer) and a deep copy
// either copies the bytes or raises.
TEST(ShapeSlot, DamagedHeadersAreReadWithinTheirBuffer) {
    for (const std::int32_t type : {1, 3, 5, 8, 31, 0x40000003, -1}) {
        for (const std::int32_t count : {0, 1, 1000, 0x7FFFFFFF, -1}) {
            for (const std::size_t size : {4u, 12u, 40u, 44u, 48u, 60u}) {
                SCOPED_TRACE(std::to_string(type) + " " + std::to_string(count) + " " + std::to_string(size));
                std::vector<std::uint8_t> bytes(size, 0);  // exactly the buffer, nothing behind it
                std::memcpy(bytes.data(), &type, 4);
                for (std::size_t at = 36; at + 4 <= size && at <= 44; at += 4) std::memcpy(bytes.data() + at, &count, 4);
                shape_handle_t slot{};
                slot.data = bytes.data();
                slot.size = static_cast<std::uint32_t>(size);
                ravel::bbox_t box;
                slot.get_extent(box);
                ravel::shp_t shape;
                EXPECT_TRUE(slot.get_shape(shape, nullptr));
                (void)shape.num_points();
                shape.get_extent(box);
                arena_t arena;
                shape_handle_t copy{};
                try {
                    copy.copy(slot, &arena, true);
                    EXPECT_EQ(copy.size, size);
                } catch (const char*) {
                }
                copy.free_data();
                const std::uint32_t needed = shape_buffer_byte_size(bytes.data(), size);
                if (count < 0 && (type == 3 || type == 5) && size >= 44) {  // counts read, refused
                    EXPECT_EQ(needed, 0u);
                }
            }
        }
    }
}

// The byte size a header gives counts its type, points and parts: curve records have sizes of
// their own, so a buffer that holds them without spare bytes is whole.
TEST(ShapeSlot, ByteSizeOfACurvedLineLeavesOutItsCurveRecords) {
    const std::vector<std::uint8_t> b = kvd::testing::compact_curved_line();
    EXPECT_EQ(shape_buffer_byte_size(b.data(), b.size()), 84u);
}

}  // namespace
}  // namespace kvd
