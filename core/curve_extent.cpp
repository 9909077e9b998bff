#include "core/curve_extent.h"

#include "core/shape_format.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace ravel {

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

// The sides a curve reaches; the others take the start point's coordinate.
struct reach_t {
    bool xmin = false, xmax = false, ymin = false, ymax = false;
    double x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;

    bool any() const { return xmin || xmax || ymin || ymax; }

    bool finish(double x0, double y0, bbox_t& out) const {
        out.xmin = xmin ? x_lo : x0;
        out.xmax = xmax ? x_hi : x0;
        out.ymin = ymin ? y_lo : y0;
        out.ymax = ymax ? y_hi : y0;
        return true;
    }
};

void set_box(double cx, double cy, double rx, double ry, bbox_t& out) {
    out.xmin = cx - rx;
    out.xmax = cx + rx;
    out.ymin = cy - ry;
    out.ymax = cy + ry;
}

// An angle moved into [0, 2 pi).
double wrap_angle(double a) {
    double r = std::fmod(a, two_pi);
    if (r < 0) {
        r += two_pi;
    }
    return r >= two_pi ? 0 : r;
}

// The power of two e for which the largest magnitude of `values` scaled by 2^-e lies in
// [0.5, 1); 0 when they are all 0 or one is not finite (nothing to gain by scaling then).
int unit_scale_exponent(std::initializer_list<double> values) {
    double largest = 0;
    for (const double v : values) {
        if (!std::isfinite(v)) {
            return 0;
        }
        largest = std::fmax(largest, std::fabs(v));
    }
    int e = 0;
    std::frexp(largest, &e);
    return e;
}

// The parameters u strictly between 0 and 1 where one axis of a cubic Bezier curve turns, and
// the lowest and highest value of the curve there. False when it has none.
bool bezier_axis(double p0, double p1, double p2, double p3, double& lo, double& hi) {
    // The turns are found on the coordinates scaled by a power of two (exactly) to at most 1:
    // near 1e155 and beyond the square below overflows and near 1e-155 it vanishes, and either
    // way the turns inside the curve were lost.
    const int e = unit_scale_exponent({p0, p1, p2, p3});
    p0 = std::ldexp(p0, -e);
    p1 = std::ldexp(p1, -e);
    p2 = std::ldexp(p2, -e);
    p3 = std::ldexp(p3, -e);
    // B'(u) / 3 = a u^2 + b u + c
    const double cubic = p3 - 3 * p2 + 3 * p1 - p0;
    const double a = cubic;
    const double b = 2 * (p0 - 2 * p1 + p2);
    const double c = p1 - p0;
    double roots[2];
    int count = 0;
    if (cubic == 0) {
        if (b != 0) {
            roots[count++] = -c / b;
        }
    } else {
        const double disc = b * b - 4 * a * c;
        if (disc == 0) {
            roots[count++] = -b / (2 * a);
        } else if (disc > 0) {
            // The roots as q / a and c / q. The textbook form (-b +- sqrt(disc)) / 2a subtracts
            // two nearly equal numbers when 4ac is small beside b^2, and loses the root that
            // lies between the ends: decimal coordinates often leave a cubic coefficient that
            // should be 0 as a rounding residue near 1e-16, and the curve's turn was missed.
            // q is never 0 here: disc > 0 gives sqrt(disc) > 0, added with the sign of b.
            const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
            roots[count++] = q / a;
            roots[count++] = c / q;
        }
    }
    bool found = false;
    for (int i = 0; i < count; ++i) {
        const double u = roots[i];
        if (!(u > 0 && u < 1)) {
            continue;
        }
        const double v = 1 - u;
        const double value = p0 * v * v * v + 3 * p1 * v * v * u + 3 * p2 * v * u * u + p3 * u * u * u;
        if (!found) {
            lo = hi = value;
            found = true;
        } else {
            lo = std::fmin(lo, value);
            hi = std::fmax(hi, value);
        }
    }
    lo = std::ldexp(lo, e);
    hi = std::ldexp(hi, e);
    return found;
}

}  // namespace

bool is_nan(double value) { return std::isnan(value); }

int direction_code(double dx, double dy) {
    if (dy == 0) {
        return dx > 0 ? 0 : 4;
    }
    if (dx == 0) {
        return dy > 0 ? 2 : 6;
    }
    if (dx > 0) {
        return dy > 0 ? 1 : 7;
    }
    return dy > 0 ? 3 : 5;
}

bool circular_arc_extent(double x0, double y0, double x1, double y1, double px, double py,
                         int32_t bits, bbox_t& out) {
    if ((bits & (arc_bit::empty | arc_bit::line | arc_bit::point)) != 0) {
        return false;
    }
    if (x0 == x1 && y0 == y1) {
        // A full circle with S and P on opposite ends of a diameter.
        const double r = std::hypot(px - x0, py - y0) / 2;
        set_box((x0 + px) / 2, (y0 + py) / 2, r, r, out);
        return true;
    }
    // The centre is the circumcentre of S, E and P, found on the points scaled by a power of two
    // (exactly) to at most 1: the squares below overflow near 1e155 and vanish near 1e-155, and
    // a circle there was taken for a line or given a centre far off.
    const int e = unit_scale_exponent({x0, y0, x1, y1, px, py});
    const double sx0 = std::ldexp(x0, -e), sy0 = std::ldexp(y0, -e);
    const double sx1 = std::ldexp(x1, -e), sy1 = std::ldexp(y1, -e);
    const double spx = std::ldexp(px, -e), spy = std::ldexp(py, -e);
    const double c = (sx0 - spx) / 2, g = (sy0 - spy) / 2;
    const double h = (sx1 - spx) / 2, f = (sy1 - spy) / 2;
    const double d = c * f - g * h;
    if (d == 0) {
        return false;  // S, E and P on one line: no circle through them
    }
    const double m = (c * c + g * g) / d;
    const double l = (h * h + f * f) / d;
    const double scx = spx + f * m - g * l;
    const double scy = spy + c * l - h * m;
    const double cx = std::ldexp(scx, e);
    const double cy = std::ldexp(scy, e);
    const double r = std::ldexp(std::hypot(sx0 - scx, sy0 - scy), e);
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r)) {
        return false;
    }
    int o = direction_code(sx0 - scx, sy0 - scy);
    int w = direction_code(sx1 - scx, sy1 - scy);
    if (o == w) {
        if ((bits & arc_bit::minor) != 0) {
            return false;
        }
        set_box(cx, cy, r, r, out);
        return true;
    }
    // Move both ends onto the axis crossings the arc passes first and last, then walk the
    // crossings from one to the other in the arc's direction.
    const bool ccw = (bits & arc_bit::counter_clockwise) != 0;
    if (o % 2 != 0) {
        o = ccw ? (o + 1) % 8 : (o + 7) % 8;
    }
    if (w % 2 != 0) {
        w = ccw ? (w + 7) % 8 : (w + 1) % 8;
    }
    reach_t reach;
    for (;;) {
        switch (o) {
        case 0: reach.xmax = true; reach.x_hi = cx + r; break;
        case 2: reach.ymax = true; reach.y_hi = cy + r; break;
        case 4: reach.xmin = true; reach.x_lo = cx - r; break;
        case 6: reach.ymin = true; reach.y_lo = cy - r; break;
        }
        if (o == w) {
            break;
        }
        o = ccw ? (o + 2) % 8 : (o + 6) % 8;
    }
    return reach.finish(x0, y0, out);
}

bool bezier_extent(double x0, double y0, double x1, double y1, double c1x, double c1y,
                   double c2x, double c2y, bbox_t& out) {
    reach_t reach;
    reach.xmin = reach.xmax = bezier_axis(x0, c1x, c2x, x1, reach.x_lo, reach.x_hi);
    reach.ymin = reach.ymax = bezier_axis(y0, c1y, c2y, y1, reach.y_lo, reach.y_hi);
    if (!reach.any()) {
        return false;
    }
    return reach.finish(x0, y0, out);
}

bool elliptic_arc_extent(double x0, double y0, double x1, double y1, double cx, double cy,
                         double rotation, double semi_major, double ratio, int32_t bits,
                         bbox_t& out) {
    constexpr int32_t not_measured = ellipse_bit::empty | ellipse_bit::line | ellipse_bit::point |
                                     ellipse_bit::alternative_form_1 |
                                     ellipse_bit::alternative_form_2;
    if ((bits & not_measured) != 0) {
        return false;
    }
    const bool complete = (bits & ellipse_bit::complete) != 0;
    if (x0 == x1 && y0 == y1 && !complete) {
        return false;
    }
    // Only the lengths of the axes shape the ellipse: a semi-major axis or a ratio stored with a
    // minus sign describes the same one.
    const double a = std::fabs(semi_major);
    const double k = std::fabs(ratio);
    if (!(a > 0) || !(k > 0) || !std::isfinite(a) || !std::isfinite(k) ||
        !std::isfinite(rotation) || !std::isfinite(cx) || !std::isfinite(cy)) {
        return false;  // no ellipse to measure
    }
    // The ellipse by its parametric angle th:
    //   x = cx + a cos(th) cos(t) - b sin(th) sin(t),  y = cy + a cos(th) sin(t) + b sin(th) cos(t).
    // x reaches cx +- hypot(a cos t, b sin t) and y cy +- hypot(a sin t, b cos t). These come from
    // the axes directly, not from the coefficients 1/a^2 and 1/b^2 of the implicit form: for a
    // thin ellipse 1/a^2 vanishes beside 1/b^2 (an infinite box), and for a large one the cross
    // term falls under any fixed cut-off (a turned ellipse sticking out of its box).
    const double b = a * k;
    const double ct = std::cos(rotation);
    const double st = std::sin(rotation);
    const double half_x = std::hypot(a * ct, b * st);
    const double half_y = std::hypot(a * st, b * ct);
    if (complete) {
        set_box(cx, cy, half_x, half_y, out);
        return true;
    }
    // A partial arc reaches the extremes that lie on it.
    const auto angle_of = [&](double x, double y) {
        const double dx = x - cx, dy = y - cy;
        return std::atan2((-dx * st + dy * ct) / b, (dx * ct + dy * st) / a);
    };
    const double start = angle_of(x0, y0);
    const double end = angle_of(x1, y1);
    const bool ccw = (bits & ellipse_bit::counter_clockwise) != 0;
    const double sweep = ccw ? wrap_angle(end - start) : wrap_angle(start - end);
    const auto on_arc = [&](double th) {
        return (ccw ? wrap_angle(th - start) : wrap_angle(start - th)) <= sweep;
    };
    // Where x is largest and where y is largest; the smallest lie half a turn further.
    const double th_x = std::atan2(-b * st, a * ct);
    const double th_y = std::atan2(b * ct, a * st);
    reach_t reach;
    if (on_arc(th_x)) {
        reach.xmax = true;
        reach.x_hi = cx + half_x;
    }
    if (on_arc(th_x + std::numbers::pi)) {
        reach.xmin = true;
        reach.x_lo = cx - half_x;
    }
    if (on_arc(th_y)) {
        reach.ymax = true;
        reach.y_hi = cy + half_y;
    }
    if (on_arc(th_y + std::numbers::pi)) {
        reach.ymin = true;
        reach.y_lo = cy - half_y;
    }
    if (!reach.any()) {
        return false;
    }
    return reach.finish(x0, y0, out);
}

}  // namespace ravel
