/*
 * Checks the bounding box's state word, merging, point containment and copying against literal
 * expected values. A small builder fills all nine fields of a box and a comparer checks them one
 * by one, so a test also notices a change in coordinates that the state makes irrelevant. Merging
 * and containment run from tables of cases, each traced so that a failure points to its row. The
 * tests share only constants and helpers, so they can run in any order.
 */
#include "core/bbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ravel::bbox_t;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The top two bits mark Z and M, the low part is the finite state 2. As a signed number this is
// negative, like undefined (-1), so the sign alone cannot tell the two apart.
constexpr int32_t finite_zm = static_cast<int32_t>(0xC0000002u);

// Bounds come in pairs per axis, xmin, xmax, ymin, ymax, not as two corners; swapping the middle
// two compiles silently.
bbox_t make(int32_t state, double xmin, double xmax, double ymin, double ymax, double zmin = 0,
            double zmax = 0, double mmin = 0, double mmax = 0) {
    bbox_t b;
    b.state = state;
    b.xmin = xmin;
    b.xmax = xmax;
    b.ymin = ymin;
    b.ymax = ymax;
    b.zmin = zmin;
    b.zmax = zmax;
    b.mmin = mmin;
    b.mmax = mmax;
    return b;
}

// Compares exactly, which suits merged bounds because they are picked from the inputs, not
// computed. A NaN never equals itself, so an expected box must not hold one.
void expect_same(const bbox_t& a, const bbox_t& b) {
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.xmin, b.xmin);
    EXPECT_EQ(a.xmax, b.xmax);
    EXPECT_EQ(a.ymin, b.ymin);
    EXPECT_EQ(a.ymax, b.ymax);
    EXPECT_EQ(a.zmin, b.zmin);
    EXPECT_EQ(a.zmax, b.zmax);
    EXPECT_EQ(a.mmin, b.mmin);
    EXPECT_EQ(a.mmax, b.mmax);
}

TEST(Bbox, StateWordValues) {
    EXPECT_EQ(bbox_t().state, 0);
    EXPECT_EQ(bbox_t::undefined, -1);
    EXPECT_EQ(bbox_t::unbounded, 1);
    EXPECT_EQ(bbox_t::finite, 2);
    EXPECT_EQ(bbox_t::finite | bbox_t::z_bit | bbox_t::m_bit, finite_zm);
    EXPECT_EQ(static_cast<uint32_t>(bbox_t::z_bit), 0x80000000u);
}

TEST(Bbox, MergeCoversEveryStatePair) {
    const bbox_t empty;
    // Carries real coordinates so that a merge which wrongly reads them shows up in the result.
    const bbox_t undefined = make(-1, 100, 200, 100, 200);
    const bbox_t unbounded = make(1, 7, 8, 7, 8);
    const bbox_t a = make(2, 0, 10, 0, 10, 1, 2, 3, 4);
    const bbox_t b = make(2, 5, 20, -5, 5, -1, 1, 3.5, 9);
    const bbox_t zm = make(finite_zm, 5, 20, -5, 5, -1, 1, 3.5, 9);

    struct case_t {
        const char* what;
        bbox_t into, other, expected;
    };
    // In the widening row X 0..10 with 5..20 gives 0..20, and Y 0..10 with -5..5 gives -5..10. In
    // the NaN row only xmax 30 and zmax 5 can widen the box.
    const case_t cases[] = {
        {"empty into finite changes nothing", a, empty, a},
        {"undefined into finite changes nothing", a, undefined, a},
        {"finite into empty copies it", empty, b, b},
        {"finite into undefined copies it", undefined, b, b},
        {"bits are copied into an empty box", empty, zm, zm},
        {"unbounded into finite makes it unbounded, coordinates untouched", a, unbounded,
         make(1, 0, 10, 0, 10, 1, 2, 3, 4)},
        {"unbounded into empty makes it unbounded", empty, unbounded, make(1, 0, 0, 0, 0)},
        {"unbounded into undefined makes it unbounded", undefined, unbounded,
         make(1, 100, 200, 100, 200)},
        {"finite into unbounded leaves it", unbounded, a, unbounded},
        {"empty into unbounded leaves it", unbounded, empty, unbounded},
        {"empty into empty stays empty", empty, empty, empty},
        {"undefined into empty stays empty", empty, undefined, empty},
        {"empty into undefined stays undefined", undefined, empty, undefined},
        {"finite with finite widens every axis", a, b, make(2, 0, 20, -5, 10, -1, 2, 3, 9)},
        {"the state of this box is kept, bits not taken", a, zm, make(2, 0, 20, -5, 10, -1, 2, 3, 9)},
        {"Z and M axes merge whatever the bits say", zm, a,
         make(finite_zm, 0, 20, -5, 10, -1, 2, 3, 9)},
        {"a NaN bound never replaces a value", a, make(2, nan, 30, nan, nan, nan, 5, nan, nan),
         make(2, 0, 30, 0, 10, 1, 5, 3, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Merging changes the box in place, so each row works on a copy.
        bbox_t box = c.into;
        box.merge(c.other);
        expect_same(box, c.expected);
    }
}

TEST(Bbox, MergeWithItselfChangesNothing) {
    bbox_t a = make(2, 0, 10, 0, 10);
    a.merge(a);
    expect_same(a, make(2, 0, 10, 0, 10));
}

TEST(Bbox, ContainsIsStrict) {
    const bbox_t square = make(2, 0, 10, 0, 10);
    const bbox_t wide = make(2, 0, 20, 0, 10);
    struct case_t {
        bbox_t box;
        double x, y;
        bool inside;
    };
    // Unbounded accepts even NaN, so the state must decide before any coordinate is compared.
    const case_t cases[] = {
        {square, 5, 5, true},
        {square, 0, 0, false},     // corner
        {square, 0, 5, false},     // left border
        {square, 10, 5, false},    // right border
        {square, 5, 0, false},     // bottom border
        {square, 5, 10, false},    // top border
        {square, 11, 5, false},
        {square, nan, 5, false},
        {square, 5, nan, false},
        {wide, 15, 5, true},
        {wide, 5, 15, false},      // above: each axis has its own bounds
        {make(finite_zm, 0, 10, 0, 10), 5, 5, true},  // bits do not matter
        {bbox_t(), 5, 5, false},                      // empty
        {make(0, 0, 10, 0, 10), 5, 5, false},         // empty, even inside its numbers
        {make(-1, 0, 10, 0, 10), 5, 5, false},        // undefined, even inside its numbers
        {make(1, 0, 10, 0, 10), 1e300, -1e300, true}, // unbounded
        {make(1, 0, 0, 0, 0), nan, nan, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box.state << " (" << c.x << ", " << c.y << ")");
        EXPECT_EQ(c.box.contains(c.x, c.y), c.inside);
    }
}

TEST(Bbox, CopyAndAssignmentTakeEveryField) {
    // Eight different coordinates make a skipped or crossed field visible.
    const bbox_t a = make(finite_zm, 1, 2, 3, 4, 5, 6, 7, 8);
    bbox_t b(a);
    expect_same(b, a);
    bbox_t c;
    c = a;
    expect_same(c, a);
    c = c;
    expect_same(c, a);
}

}  // namespace
