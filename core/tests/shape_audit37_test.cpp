#include "core/blob.h"
#include "core/shape.h"

#include "counting_value_allocator.h"

#include <gtest/gtest.h>

namespace {

using namespace ravel;
using ravel::testing::refusing_value_allocator;

// Installs an allocator as blob_t's default for one test and puts the old one back.
class blob_default_scope {
public:
    explicit blob_default_scope(ValueAllocator* allocator) : saved_(blob_t::default_allocator()) {
        blob_t::set_default_allocator(allocator);
    }
    ~blob_default_scope() { blob_t::set_default_allocator(saved_); }

private:
    ValueAllocator* saved_;
};

// A copy shares its owner's bytes until it writes. Reading the extent of a copy whose stored
// extent is missing stores it, which needs a private copy of the bytes; when there is no memory
// for one, the extent is still the points' box (computed, not stored), never a finite box of
// NaN, and the shared bytes stay as they were.
TEST(ShapeAudit37, ExtentOfASharedShapeWithoutMemoryToStoreItIsStillComputed) {
    refusing_value_allocator allocator;
    const blob_default_scope scope(&allocator);
    const double xy[] = {0, 0, 1, 1, 2, -3, 3, 5, 4, 4, 0, 0};

    shp_t owner;
    ASSERT_TRUE(owner.init(shape_polygon_zm, 6, 1));
    owner.set_points(xy, 6);
    const double z[] = {7, -2, 0, 1, 9, 7};
    owner.set_z(z, 6);
    owner.update_info();  // copies may share from now on

    shp_t copy(owner);
    ASSERT_EQ(copy.buffer(), owner.buffer());
    allocator.refuse = true;
    bbox_t box;
    copy.get_extent(box);
    allocator.refuse = false;

    EXPECT_EQ(box.state, static_cast<int32_t>(bbox_t::finite | bbox_t::z_bit | bbox_t::m_bit));
    EXPECT_EQ(box.xmin, 0);
    EXPECT_EQ(box.xmax, 4);
    EXPECT_EQ(box.ymin, -3);
    EXPECT_EQ(box.ymax, 5);
    EXPECT_EQ(box.zmin, -2);
    EXPECT_EQ(box.zmax, 9);
    EXPECT_EQ(copy.buffer(), owner.buffer());  // still shared, nothing written
}

}  // namespace
