#include "db/compress/shape_clipper.h"

#include "core/shape_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

namespace kvd {
namespace {

using i128 = __int128;

// A value known to lie between two 64-bit values.
std::int64_t narrow(i128 v) { return static_cast<std::int64_t>(v); }

// from + trunc(d * t / den) for differences of 64-bit values (den != 0). Each difference takes up
// to 65 bits with its sign, so their product may need 129: it is formed from the magnitudes,
// which fit 128 bits unsigned. The quotient stays within d when |t| <= |den| (a crossing inside
// the segment); a farther one is held within 2^126, where narrow leaves it as before.
std::int64_t along(std::int64_t from, i128 d, i128 t, i128 den) {
    using u128 = unsigned __int128;
    auto magnitude = [](i128 v) { return static_cast<u128>(v < 0 ? -v : v); };
    const bool negative = ((d < 0) != (t < 0)) != (den < 0);
    const u128 q = std::min<u128>(magnitude(d) * magnitude(t) / magnitude(den), u128{1} << 126);
    const i128 step = static_cast<i128>(q);
    return narrow(static_cast<i128>(from) + (negative ? -step : step));
}

// The crossing of the segment a-b with the vertical line x = X (a.x != b.x).
grid_point_t at_x(grid_point_t a, grid_point_t b, std::int64_t X) {
    return {X, along(a.y, static_cast<i128>(b.y) - a.y, static_cast<i128>(X) - a.x, static_cast<i128>(b.x) - a.x)};
}

grid_point_t at_y(grid_point_t a, grid_point_t b, std::int64_t Y) {
    return {along(a.x, static_cast<i128>(b.x) - a.x, static_cast<i128>(Y) - a.y, static_cast<i128>(b.y) - a.y), Y};
}

// Where the segment from `outside` (region `code`) toward `other` meets the window on the side
// of that region: the vertical edge first for a corner region, then the horizontal one. False
// when the crossing misses the window.
bool edge_crossing(const grid_window_t& w, grid_point_t outside, std::int32_t code, grid_point_t other,
                   grid_point_t& r) {
    if ((code & 3) != 0) {
        const std::int64_t X = (code & 1) != 0 ? w.xmin : w.xmax;
        if (other.x != outside.x) {
            r = at_x(outside, other, X);
            if (r.y >= w.ymin && r.y <= w.ymax) return true;
        }
    }
    if ((code & 12) != 0) {
        const std::int64_t Y = (code & 4) != 0 ? w.ymin : w.ymax;
        if (other.y != outside.y) {
            r = at_y(outside, other, Y);
            if (r.x >= w.xmin && r.x <= w.xmax) return true;
        }
    }
    return false;
}

// (|dx| + |dy|) / 2 of two grid points.
i128 half_manhattan(grid_point_t a, grid_point_t b) {
    i128 dx = static_cast<i128>(a.x) - b.x;
    i128 dy = static_cast<i128>(a.y) - b.y;
    if (dx < 0) dx = -dx;
    if (dy < 0) dy = -dy;
    return (dx + dy) >> 1;
}

// The sign of a * b - c * d, exactly, for factors of at most 64 bits of magnitude (their
// products need all 128 bits, so they are compared as unsigned magnitudes).
int sign_of_products_difference(i128 a, i128 b, i128 c, i128 d) {
    using u128 = unsigned __int128;
    auto sign = [](i128 v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    auto magnitude = [](i128 v) { return static_cast<u128>(v < 0 ? -v : v); };
    const int s1 = sign(a) * sign(b);
    const int s2 = sign(c) * sign(d);
    if (s1 != s2) return s1 > s2 ? 1 : -1;
    if (s1 == 0) return 0;
    const u128 m1 = magnitude(a) * magnitude(b);
    const u128 m2 = magnitude(c) * magnitude(d);
    if (m1 == m2) return 0;
    return (m1 > m2) == (s1 > 0) ? 1 : -1;
}

// Whether the segment p-q crosses the ray toward growing x from a point just inside the
// window's top-right corner, (xmax - e, ymax - e') with e' far smaller than e. That point lies
// inside the window, so a ring that meets the window only in boundary points (a vertex on an
// edge, an edge through a corner) still tells whether it encloses the window; the crossing is
// compared exactly, since a truncated intersection misses edges passing within a grid step.
bool crosses_corner_ray(const grid_window_t& w, grid_point_t p, grid_point_t q) {
    if ((p.y >= w.ymax) == (q.y >= w.ymax)) return false;
    const bool p_right = p.x >= w.xmax;
    const bool q_right = q.x >= w.xmax;
    if (p_right != q_right) {
        // x(ymax) - xmax has the sign of (p.x - X)(q.y - Y) - (q.x - X)(p.y - Y) times that of
        // q.y - p.y; the crossing counts when it is at least 0.
        const int s = sign_of_products_difference(
            static_cast<i128>(p.x) - w.xmax, static_cast<i128>(q.y) - w.ymax, static_cast<i128>(q.x) - w.xmax,
            static_cast<i128>(p.y) - w.ymax);
        return q.y > p.y ? s >= 0 : s <= 0;
    }
    return p_right;
}

// The sum of (x2 - x1)(y2 + y1) over a closed run of grid points: minus twice the area it
// encloses, so negative when it turns counter-clockwise (y up). It wraps on absurd input.
i128 loop_orientation(const std::vector<grid_point_t>& points) {
    unsigned __int128 sum = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        sum += static_cast<unsigned __int128>(static_cast<i128>(points[i].x) - points[i - 1].x) *
               static_cast<unsigned __int128>(static_cast<i128>(points[i].y) + points[i - 1].y);
    return static_cast<i128>(sum);
}

i128 modulo(i128 v, i128 m) {
    if (m <= 0) return 0;
    v %= m;
    return v < 0 ? v + m : v;
}

// Single points with Z or M values (9, 11, 21) are filtered like plain points: their multipoint
// kin (18, 20, 28) are, and a point inside the window must not read as nothing.
bool is_point_type(std::int32_t t) {
    return t == 1 || t == 9 || t == 11 || t == 21 || t == 8 || t == 18 || t == 20 || t == 28;
}
bool is_line_type(std::int32_t t) { return t == 3 || t == 10 || t == 13 || t == 23; }
bool is_polygon_type(std::int32_t t) { return t == 5 || t == 15 || t == 19 || t == 25; }

}  // namespace

std::int32_t region_code(const grid_window_t& w, grid_point_t p) {
    std::int32_t code = 0;
    if (p.x < w.xmin)
        code |= 1;
    else if (p.x > w.xmax)
        code |= 2;
    if (p.y < w.ymin)
        code |= 4;
    else if (p.y > w.ymax)
        code |= 8;
    return code;
}

bool shape_window_clipper_t::clip(IShapeReader& reader, const ravel::bbox_t& window, double tolerance,
                                  ravel::shp_t& out) {
    const std::int32_t type = reader.shape_type();
    if (!is_point_type(type) && !is_line_type(type) && !is_polygon_type(type)) return false;
    origin_x_ = reader.originX();
    origin_y_ = reader.originY();
    step_x_ = reader.stepX();
    step_y_ = reader.stepY();
    window_.xmin = truncate_to_int64((window.xmin - origin_x_) / step_x_);
    window_.xmax = truncate_to_int64((window.xmax - origin_x_) / step_x_);
    window_.ymin = truncate_to_int64((window.ymin - origin_y_) / step_y_);
    window_.ymax = truncate_to_int64((window.ymax - origin_y_) / step_y_);
    tolerance_ = truncate_to_int64(tolerance / step_x_);
    out_points_.clear();
    part_sizes_.clear();
    part_start_ = 0;
    chains_.clear();
    enclosing_ = 0;
    first_enclosing_ccw_ = false;
    // A window whose minimum passes its maximum on either axis holds no point. The region codes
    // cannot say so (a point between the two bounds reads as beyond one of them, a crossing lands
    // on the other), so lines and rings would come out with points outside the window.
    if (window.xmin > window.xmax || window.ymin > window.ymax) {
        build_shape(ravel::shape_null, out);
        return true;
    }
    reader.rewind();
    if (is_point_type(type)) {
        filter_points(reader);
        build_shape(ravel::shape_multipoint, out);
    } else if (is_line_type(type)) {
        clip_lines(reader);
        build_shape(ravel::shape_polyline, out);
    } else {
        clip_polygon(reader);
        build_shape(ravel::shape_polygon, out);
    }
    return true;
}

void shape_window_clipper_t::filter_points(IShapeReader& reader) {
    // Every point of the value, whatever its parts; only those strictly inside stay.
    while (const std::int64_t* p = reader.next()) {
        if (window_.xmin < p[0] && p[0] < window_.xmax && window_.ymin < p[1] && p[1] < window_.ymax)
            out_points_.push_back({p[0], p[1]});
    }
    if (!out_points_.empty()) part_sizes_.push_back(static_cast<std::int32_t>(out_points_.size()));
}

bool shape_window_clipper_t::within_tolerance(grid_point_t a, grid_point_t b) const {
    if (step_y_ == step_x_) return half_manhattan(a, b) <= tolerance_;
    // A value's own grid may step each axis differently: the y distance is counted in x steps,
    // the tolerance's unit, or a point many y steps away would pass for a near one (or the
    // reverse).
    const double dx = std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x));
    const double dy = std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y));
    return (dx + dy * (step_y_ / step_x_)) / 2 <= static_cast<double>(tolerance_);
}

void shape_window_clipper_t::emit(grid_point_t p) { out_points_.push_back(p); }

// Records the open output part when it has 2 or more points; a single point is dropped.
void shape_window_clipper_t::end_part() {
    const std::size_t n = out_points_.size() - part_start_;
    if (n >= 2)
        part_sizes_.push_back(static_cast<std::int32_t>(n));
    else
        out_points_.resize(part_start_);
    part_start_ = out_points_.size();
}

void shape_window_clipper_t::clip_lines(IShapeReader& reader) {
    const std::int32_t parts = std::max<std::int32_t>(reader.part_count(), 1);
    for (std::int32_t part = 0; part < parts; ++part) {
        const std::int32_t size = reader.part_count() > 0 ? reader.part_size(part) : INT32_MAX;
        const std::int64_t* first = size > 0 ? reader.next() : nullptr;
        if (first == nullptr) continue;
        grid_point_t current{first[0], first[1]};
        std::int32_t code = region_code(window_, current);
        if (code == 0) emit(current);
        for (std::int32_t i = 1; i < size; ++i) {
            const std::int64_t* p = reader.next();
            if (p == nullptr) break;
            const grid_point_t q{p[0], p[1]};
            if (within_tolerance(q, current)) continue;
            const std::int32_t qcode = region_code(window_, q);
            if ((code & qcode) == 0) {
                grid_point_t entry, exit;
                if (code == 0 && qcode == 0) {
                    emit(q);
                } else if (code == 0) {
                    if (edge_crossing(window_, q, qcode, current, exit) && !(exit == current)) emit(exit);
                } else if (qcode == 0) {
                    if (edge_crossing(window_, current, code, q, entry) && !(entry == q)) emit(entry);
                    emit(q);
                } else if (edge_crossing(window_, current, code, q, entry) &&
                           edge_crossing(window_, q, qcode, current, exit) && !(entry == exit)) {
                    emit(entry);
                    emit(exit);
                }
            }
            code = qcode;
            if (qcode != 0) end_part();
            current = q;
        }
        end_part();
    }
}

void shape_window_clipper_t::clip_polygon(IShapeReader& reader) {
    const std::int32_t parts = reader.part_count();
    std::vector<grid_point_t> ring;
    for (std::int32_t part = 0; part < parts; ++part) {
        const std::int32_t size = reader.part_size(part);
        ring.clear();
        for (std::int32_t i = 0; i < size; ++i) {
            const std::int64_t* p = reader.next();
            if (p == nullptr) break;
            const grid_point_t q{p[0], p[1]};
            if (!ring.empty() && within_tolerance(q, ring.back())) continue;
            ring.push_back(q);
        }
        // Rings are closed; one whose closing point fell within the tolerance is closed again.
        if (!ring.empty() && !(ring.back() == ring.front())) ring.push_back(ring.front());
        // Fewer than four points once closed (a, b, a) is a ring without area: the tolerance
        // thinned it away, as the assembled rings below drop theirs.
        if (ring.size() < 4) continue;
        clip_ring(ring);
    }
    assemble_rings();
    add_window_ring();
}

__int128 shape_window_clipper_t::perimeter_position(grid_point_t p) const {
    const i128 W = static_cast<i128>(window_.xmax) - window_.xmin;
    const i128 H = static_cast<i128>(window_.ymax) - window_.ymin;
    if (p.y == window_.ymax) return static_cast<i128>(p.x) - window_.xmin;
    if (p.x == window_.xmax) return W + (static_cast<i128>(window_.ymax) - p.y);
    if (p.y == window_.ymin) return W + H + (static_cast<i128>(window_.xmax) - p.x);
    return 2 * W + H + (static_cast<i128>(p.y) - window_.ymin);
}

void shape_window_clipper_t::clip_ring(const std::vector<grid_point_t>& ring) {
    const bool started_inside = region_code(window_, ring[0]) == 0;
    const std::size_t chains_before = chains_.size();
    std::vector<grid_point_t> head;  // points before the first exit of a ring starting inside
    bool head_exit_set = false;
    grid_point_t head_exit;
    chain_t current;
    bool in_chain = false;  // current holds a chain opened by an entry
    bool any_event = false;
    bool parity = false;    // crossings of the ray from just inside the top-right corner
    unsigned __int128 orientation = 0;  // sum of (x2 - x1)(y2 + y1), wrapping on absurd input
    if (started_inside) head.push_back(ring[0]);

    auto finish_chain = [&](grid_point_t exit) {
        if (current.points.empty() || !(current.points.back() == exit)) current.points.push_back(exit);
        current.exit_pos = perimeter_position(exit);
        // A chain that only touches the boundary in one point adds nothing; nor does one that
        // runs in and back out along itself to where it entered (an inlet narrower than a grid
        // step, its sides rounded onto one line): it encloses no area, and whether the window
        // lies in the polygon around it is left to the rest of the ring.
        const bool flat_loop =
            current.points.front() == current.points.back() && loop_orientation(current.points) == 0;
        if (current.points.size() >= 2 && !flat_loop) chains_.push_back(std::move(current));
        current = chain_t{};
        in_chain = false;
    };

    for (std::size_t i = 1; i < ring.size(); ++i) {
        const grid_point_t p = ring[i - 1];
        const grid_point_t q = ring[i];
        orientation += static_cast<unsigned __int128>(static_cast<i128>(q.x) - p.x) *
                       static_cast<unsigned __int128>(static_cast<i128>(q.y) + p.y);
        if (crosses_corner_ray(window_, p, q)) parity = !parity;
        const std::int32_t pc = region_code(window_, p);
        const std::int32_t qc = region_code(window_, q);
        if ((pc & qc) != 0) continue;
        if (pc == 0 && qc == 0) {
            (in_chain ? current.points : head).push_back(q);
        } else if (pc == 0) {
            grid_point_t exit = p;
            if (!edge_crossing(window_, q, qc, p, exit)) exit = p;
            any_event = true;
            if (in_chain) {
                finish_chain(exit);
            } else if (!head_exit_set) {
                head_exit = exit;
                head_exit_set = true;
            }
        } else if (qc == 0) {
            grid_point_t entry = q;
            if (!edge_crossing(window_, p, pc, q, entry)) entry = q;
            any_event = true;
            current = chain_t{};
            current.points.push_back(entry);
            if (!(entry == q)) current.points.push_back(q);
            current.entry_pos = perimeter_position(entry);
            in_chain = true;
        } else {
            grid_point_t entry, exit;
            if (edge_crossing(window_, p, pc, q, entry) && edge_crossing(window_, q, qc, p, exit) &&
                !(entry == exit)) {
                any_event = true;
                current = chain_t{};
                current.points.push_back(entry);
                current.entry_pos = perimeter_position(entry);
                finish_chain(exit);
            }
        }
    }

    if (started_inside && !any_event) {
        out_points_.insert(out_points_.end(), head.begin(), head.end());
        part_sizes_.push_back(static_cast<std::int32_t>(head.size()));
        part_start_ = out_points_.size();
        return;
    }
    if (started_inside) {
        // The chain of the last entry runs on through the ring's start up to its first exit.
        if (in_chain && head_exit_set) {
            for (const grid_point_t& h : head)
                if (current.points.empty() || !(current.points.back() == h)) current.points.push_back(h);
            finish_chain(head_exit);
        }
    }
    // A ring that left no chain meets the window at most in boundary points: the window lies
    // wholly inside or wholly outside it.
    if (chains_.size() == chains_before && parity) {
        // The ring encloses the window. Whether the window is covered depends on every ring
        // (a hole around it too cancels the outer ring): see add_window_ring.
        if (enclosing_++ == 0) first_enclosing_ccw_ = static_cast<i128>(orientation) <= 0;
    }
}

void shape_window_clipper_t::add_window_ring() {
    // Rings crossing the window already bring the covered part of its boundary; otherwise the
    // window lies in the polygon when an odd number of rings enclose it, and is a ring of its
    // own in the orientation of the first enclosing ring.
    if (!chains_.empty() || enclosing_ % 2 == 0) return;
    const grid_point_t c[4] = {{window_.xmax, window_.ymax},
                               {window_.xmax, window_.ymin},
                               {window_.xmin, window_.ymin},
                               {window_.xmin, window_.ymax}};
    static constexpr std::array<int, 5> ccw{3, 2, 1, 0, 3};
    static constexpr std::array<int, 5> cw{0, 1, 2, 3, 0};
    for (int k : first_enclosing_ccw_ ? ccw : cw) out_points_.push_back(c[k]);
    part_sizes_.push_back(5);
    part_start_ = out_points_.size();
}

void shape_window_clipper_t::assemble_rings() {
    if (chains_.empty()) return;
    const i128 W = static_cast<i128>(window_.xmax) - window_.xmin;
    const i128 H = static_cast<i128>(window_.ymax) - window_.ymin;
    const i128 L = 2 * W + 2 * H;
    const grid_point_t corner_point[4] = {{window_.xmax, window_.ymax},
                                          {window_.xmax, window_.ymin},
                                          {window_.xmin, window_.ymin},
                                          {window_.xmin, window_.ymax}};
    const i128 corner_pos[4] = {W, W + H, 2 * W + H, 0};
    std::vector<bool> used(chains_.size(), false);
    // Chains not yet walked, by entry position: the nearest entry clockwise from an exit is a
    // look-up, not a scan (a ring crossing the window n times would otherwise take n^2 steps).
    std::set<std::pair<i128, std::size_t>> open;
    for (std::size_t k = 0; k < chains_.size(); ++k) open.emplace(modulo(chains_[k].entry_pos, L), k);
    auto push = [&](grid_point_t p) {
        if (out_points_.size() == part_start_ || !(out_points_.back() == p)) out_points_.push_back(p);
    };
    for (std::size_t start = 0; start < chains_.size(); ++start) {
        if (used[start]) continue;
        std::size_t c = start;
        // Every step uses a chain that was not used before, so the walk ends.
        for (;;) {
            used[c] = true;
            open.erase({modulo(chains_[c].entry_pos, L), c});
            for (const grid_point_t& p : chains_[c].points) push(p);
            const i128 from = chains_[c].exit_pos;
            std::size_t best = start;
            i128 best_dist = modulo(chains_[start].entry_pos - from, L);
            // A chain leaving where it entered is a loop. Clockwise, it is a ring of its own;
            // counter-clockwise, the polygon lies around it (a notch reaching in between two
            // crossings that truncate to one grid point) and the walk goes once around the window.
            if (c == start && best_dist == 0 && loop_orientation(chains_[c].points) < 0) best_dist = L;
            if (!open.empty()) {
                auto next = open.lower_bound({modulo(from, L), 0});
                if (next == open.end()) next = open.begin();
                const i128 d = modulo(next->first - from, L);
                if (d < best_dist) {
                    best_dist = d;
                    best = next->second;
                }
            }
            // Corners passed on the way: clockwise from the first one after the exit (corners
            // follow each other clockwise in index order).
            int first = 0;
            i128 first_offset = -1;
            for (int k = 0; k < 4; ++k) {
                const i128 o = modulo(corner_pos[k] - from, L);
                if (o > 0 && (first_offset < 0 || o < first_offset)) {
                    first_offset = o;
                    first = k;
                }
            }
            for (int m = 0; m < 4 && first_offset >= 0; ++m) {
                const int k = (first + m) % 4;
                const i128 o = modulo(corner_pos[k] - from, L);
                if (o <= 0 || o >= best_dist) break;
                push(corner_point[k]);
            }
            if (best == start) break;
            c = best;
        }
        push(out_points_[part_start_]);  // close the ring
        const std::size_t n = out_points_.size() - part_start_;
        if (n >= 4)
            part_sizes_.push_back(static_cast<std::int32_t>(n));
        else
            out_points_.resize(part_start_);
        part_start_ = out_points_.size();
    }
}

void shape_window_clipper_t::build_shape(std::int32_t type, ravel::shp_t& out) const {
    if (out_points_.empty()) {
        out = ravel::shp_t();
        return;
    }
    const auto n = static_cast<std::int32_t>(out_points_.size());
    const auto p = static_cast<std::int32_t>(part_sizes_.size());
    out.init(type, n, type == ravel::shape_multipoint ? 0 : p);
    std::vector<double> xy(2 * out_points_.size());
    for (std::size_t i = 0; i < out_points_.size(); ++i) {
        xy[2 * i] = static_cast<double>(out_points_[i].x) * step_x_ + origin_x_;
        xy[2 * i + 1] = static_cast<double>(out_points_[i].y) * step_y_ + origin_y_;
    }
    out.set_points(xy.data(), n);
    if (type != ravel::shape_multipoint) {
        ravel::unaligned_int32_t* starts = out.parts();
        std::int32_t s = 0;
        for (std::int32_t i = 0; i < p; ++i) {
            starts[i] = s;
            s += part_sizes_[static_cast<std::size_t>(i)];
        }
    }
    out.update_extent();
    out.update_info();
}

}  // namespace kvd
