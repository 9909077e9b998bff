/*
 * Grows one extent to cover another and tests points against an extent. The state word settles the
 * empty, undefined and unbounded cases before a coordinate is compared.
 */
#include "core/bbox.h"

namespace ravel {

namespace {

// Written as "a < b" so that a NaN bound of the other box is never taken.
void widen(double& lo, double& hi, double other_lo, double other_hi) {
    if (other_lo < lo) {
        lo = other_lo;
    }
    if (other_hi > hi) {
        hi = other_hi;
    }
}

}  // namespace

void bbox_t::merge(const bbox_t& other) {
    if (&other == this || other.state == empty || other.state == undefined) {
        return;
    }
    if (state == unbounded) {
        return;
    }
    if (other.state == unbounded) {
        state = unbounded;
        return;
    }
    // The copy takes the state word with its Z and M bits. Widening instead would stretch a new
    // box to its zero coordinates: x 5..8 would become 0..8.
    if (state == empty || state == undefined) {
        *this = other;
        return;
    }
    widen(xmin, xmax, other.xmin, other.xmax);
    widen(ymin, ymax, other.ymin, other.ymax);
    widen(zmin, zmax, other.zmin, other.zmax);
    widen(mmin, mmax, other.mmin, other.mmax);
}

bool bbox_t::contains(double x, double y) const {
    if (state == empty || state == undefined) {
        return false;
    }
    if (state == unbounded) {
        return true;
    }
    return xmin < x && x < xmax && ymin < y && y < ymax;
}

}  // namespace ravel
