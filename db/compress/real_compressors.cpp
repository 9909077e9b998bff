/*
 * Stores a column of reals either raw or as integer steps on a fitted grid plus residuals that
 * restore the values. fullReCalc gathers the present values, lets findGrid propose origin and
 * step, quantizes into the row slots and keeps the grid only if it is smaller than raw. encode
 * repeats that recount first, so the slots and coders it writes from match the rows; decode reads
 * the parts in the same order. stdDblCompressor goes raw when one value cannot be expressed on the
 * grid, while NumlenDblCompressor subtracts bit patterns, which works for every value.
 */
#include "db/compress/real_compressors.h"

#include "db/runtime/error.h"
#include "db/engine/row_layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace kvd {

namespace {

constexpr std::uint64_t significand_mask = (std::uint64_t{1} << 52) - 1;
// The implicit top bit of a normal double, absent from the 52 stored bits; 1.0 has the significand
// 2^52.
constexpr std::uint64_t leading_one = std::uint64_t{1} << 52;
// Beyond 2^53 a double no longer holds every integer, so a grid index would not be exact.
constexpr double two_53 = 9007199254740992.0;
// A floored quotient below 2^62 converts to int64 without overflow.
constexpr double two_62 = 4611686018427387904.0;
// Residuals of the full form stay below 2^60, so their runs fit the 6-bit width field.
constexpr std::int64_t residual_limit = std::int64_t{1} << 60;

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }
double double_of(std::uint64_t b) { return std::bit_cast<double>(b); }
// The mask drops the sign and leaves the biased exponent: 1.0 gives 1023.
std::int32_t exponent_of(double v) { return static_cast<std::int32_t>((bits_of(v) >> 52) & 0x7FF); }
// Correct for normal values only, as zeros and subnormals have no leading one; the callers test
// isnormal first.
std::uint64_t significand_of(double v) { return (bits_of(v) & significand_mask) | leading_one; }

// The grid point of k; one expression on both sides, so writer and reader agree bit for bit.
double grid_point(std::int64_t k, const gridData& grid) { return static_cast<double>(k) * grid.step + grid.origin; }

}  // namespace

// Approximates b / a as numerator / denominator by a continued fraction over the aligned
// significands. For a = 2 and b = 3 the first quotient is 1 with half of A left, the next is 2
// with nothing left, which gives 3 / 2. On false the outputs are left as they were.
bool ratioOf(double a, double b, std::int64_t& numerator, std::int64_t& denominator) {
    // The comparisons are negated so that a NaN is refused as well.
    if (!(a > 0) || !(b > 0) || !std::isnormal(a) || !std::isnormal(b)) return false;
    const std::int32_t ea = exponent_of(a);
    const std::int32_t eb = exponent_of(b);
    // Exponents eight or more apart mean that b is more than 128 times a.
    if (eb - ea > 7) return false;
    std::uint64_t big = significand_of(b);    // B
    std::uint64_t small = significand_of(a);  // A
    if (eb >= ea) {
        small >>= (eb - ea);
    } else {
        if (ea - eb >= 53) return false;
        big >>= (ea - eb);
    }
    if (small == 0 || big == 0) return false;
    if (big == small) {
        numerator = denominator = 1;
        return true;
    }
    // Convergents h / k of the continued fraction of B / A, stopping at a zero remainder or at a
    // partial quotient above 100.
    std::uint64_t x = big, y = small;
    std::uint64_t q = x / y;
    std::uint64_t r = x - q * y;
    // 128 bits hold the products below until they are compared with the limit; in 64 bits they
    // could overflow before the test.
    __int128 h = static_cast<__int128>(q), h_prev = 1, k = 1, k_prev = 0;
    const __int128 limit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max());
    if (h > limit) return false;
    while (r != 0) {
        x = y;
        y = r;
        q = x / y;
        // Such a quotient means the last remainder is under a hundredth of the divisor before it.
        // It is treated as noise, and the convergent reached so far stands.
        if (q > 100) break;
        r = x - q * y;
        const __int128 h_next = static_cast<__int128>(q) * h + h_prev;
        const __int128 k_next = static_cast<__int128>(q) * k + k_prev;
        if (h_next > limit || k_next > limit) return false;
        h_prev = h;
        h = h_next;
        k_prev = k;
        k = k_next;
    }
    numerator = static_cast<std::int64_t>(h);
    denominator = static_cast<std::int64_t>(k);
    return true;
}

// Looks for a step of which the distinct gaps between the sorted values are near multiples. For 0,
// 2, 5, 10 the gaps are 2, 3 and 5 and the step is 1. False means too little data: fewer than
// three finite values or fewer than two distinct gaps. True does not promise a good step, since
// some paths leave it at tolerance; the size comparison in fullReCalc decides whether the grid is
// worth keeping.
bool findGrid(const double* values, std::size_t n, gridData& grid, double tolerance) {
    grid.step = tolerance;
    if (n < 2) return false;
    // Room for the values and their differences; only finite values are ever sorted.
    std::vector<double> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) sorted.push_back(values[i]);
    if (sorted.size() < 2) return false;
    std::sort(sorted.begin(), sorted.end());
    const double smallest = sorted.front();
    const double largest = sorted.back();
    grid.origin = smallest;
    std::vector<double> differences(sorted.size() - 1);
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) differences[i] = std::fabs(sorted[i + 1] - sorted[i]);
    if (differences.size() < 2) return false;
    std::sort(differences.begin(), differences.end());
    std::vector<double> kept;
    // Lies below every gap, so the first gap above 1e-8 passes the spacing test for any tolerance
    // under 1.
    double last = -1;
    for (const double d : differences) {
        if (std::isfinite(d) && d > 1e-8 && d - last > tolerance) {
            kept.push_back(d);
            last = d;
        }
    }
    if (kept.size() < 2) return false;
    double s = 0;  // no step yet
    double multiples = 0, sum = 0;
    // Starts at the second gap because the first step is derived from the pair kept[0] and
    // kept[1].
    for (std::size_t i = 1; i < kept.size(); ++i) {
        const double d = kept[i];
        double err = 0;
        if (s > 0) {
            const double k = std::floor(d / s + 0.5);
            err = std::fabs(k * s - d);
            // A gap within 1% of a step from a multiple only refines s. With s = 1, a gap of 5.004
            // has k = 5 and err 0.004 and is accepted, whereas 5.3 goes on to look for a finer
            // step.
            if (k >= 1 && 100 * err < s) {
                if (k == multiples) {
                    multiples += k;
                    sum += d;
                    s = sum / multiples;
                } else {
                    multiples = k;
                    sum = d;
                    s = d / k;
                }
                continue;
            }
        }
        // What a gap leaves over must be a multiple of the finer step too, so err and s are the
        // next pair to compare. A gap of 5.5 against s = 1 leaves 0.5, the ratio is 2 / 1 and the
        // new step is 1.5 / 3 = 0.5.
        const double a = s > 0 ? err : kept[0];
        const double b = s > 0 ? s : kept[1];
        std::int64_t numerator = 0, denominator = 0;
        if (!ratioOf(a, b, numerator, denominator)) continue;
        // Dividing the sum of both lengths by the sum of their units averages out rounding: gaps 2
        // and 3 give 5 / 5 = 1. The denominator is at least 1, so this never divides by zero.
        s = (a + b) / (static_cast<double>(numerator) + static_cast<double>(denominator));
        // A step this fine is dropped, and grid.step keeps the tolerance set at the start.
        if (!(s > tolerance / 2)) return true;
        multiples = std::max(1.0, std::floor(d / s + 0.5));
        sum = d;
        if (s < 1e-12) return true;
    }
    if (!(s > 0)) return true;
    const double span = largest - smallest;
    // The step is adjusted so that a whole number of steps spans the data, which keeps the largest
    // value close to a grid point. A span of 10 with s = 0.999 rounds to 10 steps and gives a step
    // of 1.
    const double steps = std::floor(span / s + 0.5);
    grid.step = steps < 1 || !std::isfinite(steps) ? s : span / steps;
    return true;
}

// Finds the nearest grid index and the distance from that grid point to v, in units of the point's
// last significand place. False means v cannot be expressed this way; that covers NaN, infinities,
// and a zero or subnormal that does not match its grid point bit for bit.
bool quantize_full(double v, const gridData& grid, std::int64_t& k, std::int64_t& residual) {
    const double q = (v - grid.origin) / grid.step + 0.5;
    if (!std::isfinite(q) || std::fabs(q) > two_53) return false;
    k = static_cast<std::int64_t>(std::floor(q));
    const double r = grid_point(k, grid);
    residual = 0;
    // Compared as bits, so 0.0 and -0.0 count as different.
    if (bits_of(r) == bits_of(v)) return true;
    if (!std::isnormal(v) || !std::isnormal(r) || std::signbit(v) != std::signbit(r)) return false;
    const std::int32_t ev = exponent_of(v);
    const std::int32_t er = exponent_of(r);
    std::uint64_t sv = significand_of(v);
    if (ev > er) {
        // At most six places keep sv below 2^59, within residual_limit.
        if (ev - er > 6) return false;
        sv <<= (ev - er);
    } else if (ev < er) {
        const std::int32_t shift = er - ev;
        // Bringing v to the larger scale of r must not lose bits, so the places shifted out have
        // to be zero.
        if (shift >= 53 || (sv & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
        sv >>= shift;
    }
    // With v = 8 and r the double just below it, sv is 2^52 << 1 = 2^53 and the significand of r
    // is 2^53 - 1, so the residual is 1.
    residual = static_cast<std::int64_t>(sv) - static_cast<std::int64_t>(significand_of(r));
    if (residual >= residual_limit || residual <= -residual_limit) return false;
    // Zero is reserved for an exact hit, and the reader's own function has to return the same bits
    // before the pair is accepted.
    return residual != 0 && bits_of(reconstruct_full(k, residual, grid)) == bits_of(v);
}

// Inverse of quantize_full. A residual that cannot belong to this grid point raises the engine
// error instead of producing a value.
double reconstruct_full(std::int64_t k, std::int64_t residual, const gridData& grid) {
    const double r = grid_point(k, grid);
    if (residual == 0) return r;
    if (!std::isnormal(r) || residual >= residual_limit || residual <= -residual_limit)
        throw_engine_error("real column: bad residual");
    std::int64_t s = static_cast<std::int64_t>(significand_of(r)) + residual;
    if (s <= 0) throw_engine_error("real column: bad residual");
    // Normalised back to 53 bits with its leading one, in one shift.
    auto u = static_cast<std::uint64_t>(s);
    // In the example of v = 8, s is 2^53 and has 54 bits, so shift is 1, u becomes 2^52 and the
    // exponent rises by one, giving 8 again. A sum below 2^52 gives a negative shift and a smaller
    // exponent.
    const std::int32_t shift = static_cast<std::int32_t>(std::bit_width(u)) - 53;
    std::int32_t e = exponent_of(r) + shift;
    u = shift >= 0 ? u >> shift : u << -shift;
    // Outside 1 to 2046 the exponent field would stand for a zero, subnormal, infinity or NaN.
    if (e < 1 || e > 2046) throw_engine_error("real column: bad residual");
    const std::uint64_t sign = bits_of(r) & (std::uint64_t{1} << 63);
    return double_of(sign | (static_cast<std::uint64_t>(e) << 52) | (u & significand_mask));
}

// Cannot fail: the residual is the difference of the two bit patterns modulo 2^64, so it also
// carries NaN and infinities. A quotient out of range takes k = 0 and leaves everything to the
// residual. Neighbouring doubles of one sign differ by 1 as bit patterns, so values close to the
// grid get small residuals.
void quantize_simple(double v, const gridData& grid, std::int64_t& k, std::int64_t& residual) {
    const double q = (v - grid.origin) / grid.step + 0.5;
    k = std::isfinite(q) && std::fabs(q) < two_62 ? static_cast<std::int64_t>(std::floor(q)) : 0;
    residual = static_cast<std::int64_t>(bits_of(v) - bits_of(grid_point(k, grid)));
}

double reconstruct_simple(std::int64_t k, std::int64_t residual, const gridData& grid) {
    // The unsigned addition wraps, which undoes the wrapping subtraction in quantize_simple.
    return double_of(bits_of(grid_point(k, grid)) + static_cast<std::uint64_t>(residual));
}

// ---- real_column_base ----

void real_column_base::set_column(std::uint32_t column) {
    // The presence statistics describe the same column, so the two numbers have to change
    // together.
    column_ = column;
    presence_->column = column;
}

void real_column_base::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

// Null means the row has no value in this column. Otherwise the caller may write through the
// pointer, which is how fullReCalc passes grid_index and residual on to encode.
real_slot_t* real_column_base::slot(std::uint32_t row) const {
    real_slot_t* s = nullptr;
    return section_->layout->get_double(*section_->rows[row], column_, &s) ? s : nullptr;
}

// Also rebuilds the presence statistics from the data rows, so it has to run before head_bits is
// used for a recount. The slots come back in row order.
std::vector<real_slot_t*> real_column_base::gather() {
    presence_->reset();
    std::vector<real_slot_t*> slots;
    const node_view_t& view = *section_;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        real_slot_t* s = slot(r);
        presence_->add_bit(s != nullptr);
        if (s != nullptr) slots.push_back(s);
    }
    return slots;
}

bool real_column_base::values_follow() const { return presence_->absent() == 0 || !presence_->no_present(); }

// Counts what precedes the values: the column index, the presence bitmap and, when values follow,
// the one-bit grid flag.
std::int32_t real_column_base::head_bits() const {
    const bitCompressor& p = *presence_.get();
    const std::int32_t bitmap = p.count() == 0 ? p.index_bits() + 1 : p.size_bits();
    return index_bits() + bitmap + (values_follow() ? 1 : 0);
}

// Adjusts the size for one row without a full recount. On removal the row must still be readable,
// since its slot decides what is taken back.
std::int32_t real_column_base::count_row(std::uint32_t row, bool add) {
    const bool present = slot(row) != nullptr;
    if (add)
        presence_->add_bit(present);
    else
        presence_->remove_bit(present);
    if (present) raw_count_ += add ? 1 : -1;
    // The raw size bounds the column from above (a grid is kept only when smaller). The grid is
    // searched again when the count of values doubles, so sizes follow a grid found on the way
    // at a cost that stays proportional to the rows appended.
    const std::int32_t raw_size = head_bits() + raw_bits() * raw_count_;
    // A power of two has a single bit set: 64 & 63 is 0, while 65 & 64 is not. Removals do not
    // trigger a new search.
    if (present && add && raw_count_ >= first_grid_count() && (raw_count_ & (raw_count_ - 1)) == 0) mark_inexact();
    // With a grid, a value is charged at its raw width because its coded width is not worked out
    // here; the raw size caps the sum.
    size_bits_ = has_grid_ ? std::min(raw_size, size_bits_ + (present ? (add ? 1 : -1) * raw_bits() : 0)) : raw_size;
    return size_bits_;
}

// An estimate that leaves the counters alone: a value takes its raw width with it, an absent row
// just its bitmap bit.
std::int32_t real_column_base::size_without(std::uint32_t row) {
    return size_bits() - (slot(row) != nullptr ? raw_bits() : 1);
}

void real_column_base::undo_append(std::uint32_t row, bool) {
    const bool present = slot(row) != nullptr;
    presence_->remove_bit(present);
    if (present) raw_count_ -= 1;
    // The append may have capped the size, and the earlier figure is not kept, so subtracting
    // could not restore it.
    mark_inexact();
}

void real_column_base::reset_base() {
    presence_->reset();
    grid_ = gridData{};
    raw_count_ = 0;
    has_grid_ = false;
    size_bits_ = empty_column_bits;
    // The size of an empty column is known, so no recount is needed.
    exact_ = 1;
}

// ---- stdDblCompressor ----

template <typename D>
stdDblCompressor<D>::stdDblCompressor() : real_column_base(D::family) {
    stdDblCompressor::reset_statistics();
}

template <typename D>
void stdDblCompressor<D>::reset_statistics() {
    reset_base();
    index_coder_.reset();
    residual_coder_.reset();
}

// Settles on the raw result first, so every early return leaves a consistent raw column; the grid
// replaces it at the end only when it costs fewer bits.
template <typename D>
std::int32_t stdDblCompressor<D>::fullReCalc() {
    const std::vector<real_slot_t*> slots = gather();
    raw_count_ = static_cast<std::int32_t>(slots.size());
    has_grid_ = false;
    exact_ = 1;
    const std::int64_t raw_size = std::int64_t{head_bits()} + std::int64_t{D::raw_bits} * raw_count_;
    // Capped because size_bits_ has 32 bits; the comparison with the grid uses the full raw_size.
    size_bits_ = static_cast<std::int32_t>(std::min<std::int64_t>(raw_size, std::numeric_limits<std::int32_t>::max()));
    // Fewer values than this are always stored raw: a grid's own fields would not pay.
    if (slots.size() < static_cast<std::size_t>(first_grid_count())) return size_bits_;
    std::vector<double> values;
    for (const real_slot_t* s : slots) values.push_back(s->value);
    gridData grid;
    if (!findGrid(values.data(), values.size(), grid)) return size_bits_;
    // One value off the grid sends the whole column to raw, because the grid form has no escape
    // for a single value.
    for (real_slot_t* s : slots)
        if (!quantize_full(s->value, grid, s->grid_index, s->residual)) return size_bits_;
    index_coder_.reset();
    residual_coder_.reset();
    std::int64_t residual_bits = 0;
    for (real_slot_t* s : slots) {
        index_coder_.add(&s->grid_index);
        // A zero residual never reaches the coder and costs just its flag bit, which is counted
        // for each value below.
        if (s->residual != 0) residual_coder_.add(&s->residual);
        residual_bits += 1;
    }
    // Runs that need width 64 do not fit the width field: such a node stays raw.
    index_coder_.recompute();
    residual_coder_.recompute();
    if (index_coder_.coding_width() >= 64 || residual_coder_.coding_width() >= 64) return size_bits_;
    // The 128 bits are the origin and the step, 64 each. On a tie the column stays raw.
    const std::int64_t grid_size = std::int64_t{head_bits()} + 128 + index_coder_.size() + residual_coder_.size() + residual_bits;
    if (grid_size >= raw_size) return size_bits_;
    grid_ = grid;
    has_grid_ = true;
    size_bits_ = static_cast<std::int32_t>(grid_size);
    return size_bits_;
}

template <typename D>
void stdDblCompressor<D>::encode(bit_writer_t& writer) {
    // Fills the slots and sets up the coders used below, so the rows must not change between this
    // call and the loops.
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    writer.put_bits(has_grid_ ? 1 : 0, 1);
    const node_view_t& view = *section_;
    if (!has_grid_) {
        for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
            const real_slot_t* s = slot(r);
            if (s == nullptr) continue;
            if (D::raw_bits == 64)
                writer.put_u64(bits_of(s->value));
            else
                writer.put_word(std::bit_cast<std::uint32_t>(static_cast<float>(s->value)));
        }
        return;
    }
    writer.put_u64(bits_of(grid_.origin));
    writer.put_u64(bits_of(grid_.step));
    index_coder_.write_header(writer);
    residual_coder_.write_header(writer);
    // Index, flag and optional residual alternate row by row, the order in which decode takes
    // them.
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const real_slot_t* s = slot(r);
        if (s == nullptr) continue;
        index_coder_.write_values(writer, &s->grid_index, 1, sizeof s->grid_index);
        writer.put_bits(s->residual != 0 ? 1 : 0, 1);
        if (s->residual != 0) residual_coder_.write_values(writer, &s->residual, 1, sizeof s->residual);
    }
}

template <typename D>
void stdDblCompressor<D>::decode(bit_reader_t& reader) {
    reset_statistics();
    if (presence_.read_plain_with_index(reader)) {
        const bool grid = reader.get_bits(1) != 0;
        has_grid_ = grid;
        const node_view_t& view = *section_;
        if (grid) {
            grid_.origin = double_of(reader.get_u64());
            grid_.step = double_of(reader.get_u64());
            index_coder_.read_header(reader);
            residual_coder_.read_header(reader);
        }
        for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
            // An absent row has no bits in the value part, so slot must already tell it from a
            // present one here; a wrong answer would shift all later reads.
            real_slot_t* s = slot(r);
            if (s == nullptr) continue;
            if (!grid) {
                s->value = D::raw_bits == 64 ? double_of(reader.get_u64())
                                             : static_cast<double>(std::bit_cast<float>(reader.get_word()));
                continue;
            }
            s->grid_index = index_coder_.read_value(reader);
            s->residual = reader.get_bits(1) != 0 ? residual_coder_.read_value(reader) : 0;
            s->value = reconstruct_full(s->grid_index, s->residual, grid_);
        }
    }
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass).
    mark_inexact();
}

// The template members are defined in this source file, so both variants are instantiated here for
// other sources to link against.
template class stdDblCompressor<baseDoubleData>;
template class stdDblCompressor<dbl2FloatData>;

// ---- NumlenDblCompressor ----

NumlenDblCompressor::NumlenDblCompressor()
    : real_column_base(family_double), index_coder_(64), residual_coder_(64) {
    // The coders are new (as resetAll leaves them): only the column's own state is reset.
    reset_base();
}

void NumlenDblCompressor::reset_statistics() {
    reset_base();
    // resetAll empties the tables set_width would make afresh; only a change of width (a
    // copied coder of another width) needs them sized again.
    for (NumlenCompressor* c : {&index_coder_, &residual_coder_}) {
        if (c->width() != 64) c->set_width(64);
        c->resetAll();
    }
}

void NumlenDblCompressor::copy_statistics(const stdACompressor& other) {
    // A compressor of another type is ignored. Presence, value count and size are not copied,
    // since they describe the rows of the other column.
    if (const auto* same = dynamic_cast<const NumlenDblCompressor*>(&other)) {
        grid_ = same->grid_;
        has_grid_ = same->has_grid_;
        index_coder_.copyFrom(same->index_coder_);
        residual_coder_.copyFrom(same->residual_coder_);
    }
}

// Follows the same plan as the template's fullReCalc, but quantize_simple accepts every value, so
// only findGrid or the size comparison can lead to raw. There is no minimum count beyond the three
// finite values findGrid needs.
std::int32_t NumlenDblCompressor::fullReCalc() {
    const std::vector<real_slot_t*> slots = gather();
    raw_count_ = static_cast<std::int32_t>(slots.size());
    has_grid_ = false;
    exact_ = 1;
    const std::int64_t raw_size = std::int64_t{head_bits()} + std::int64_t{64} * raw_count_;
    size_bits_ = static_cast<std::int32_t>(std::min<std::int64_t>(raw_size, std::numeric_limits<std::int32_t>::max()));
    std::vector<double> values;
    for (const real_slot_t* s : slots) values.push_back(s->value);
    gridData grid;
    if (!findGrid(values.data(), values.size(), grid)) return size_bits_;
    std::vector<std::int64_t> ks, residuals;
    for (real_slot_t* s : slots) {
        quantize_simple(s->value, grid, s->grid_index, s->residual);
        ks.push_back(s->grid_index);
        residuals.push_back(s->residual);
    }
    std::int64_t grid_size = std::int64_t{head_bits()} + 128;
    for (std::int32_t which = 0; which < 2; ++which) {
        NumlenCompressor& c = which == 0 ? index_coder_ : residual_coder_;
        const std::vector<std::int64_t>& v = which == 0 ? ks : residuals;
        // Each coder is set up from the mean of its own values before it counts them, and
        // finishBlock adds its share to the total. The coders keep these statistics even when raw
        // wins; has_grid_ alone tells whether they are used.
        c.resetBlock(NumlenCompressor::truncated_mean(v.data(), v.size(), 64), 0);
        for (const auto x : v) c.countValue(x);
        grid_size += c.finishBlock();
    }
    if (grid_size >= raw_size) return size_bits_;
    grid_ = grid;
    has_grid_ = true;
    size_bits_ = static_cast<std::int32_t>(grid_size);
    return size_bits_;
}

void NumlenDblCompressor::encode(bit_writer_t& writer) {
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    writer.put_bits(has_grid_ ? 1 : 0, 1);
    const node_view_t& view = *section_;
    if (has_grid_) {
        writer.put_u64(bits_of(grid_.origin));
        writer.put_u64(bits_of(grid_.step));
        index_coder_.writeHeader(writer);
        residual_coder_.writeHeader(writer);
    }
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const real_slot_t* s = slot(r);
        if (s == nullptr) continue;
        if (!has_grid_) {
            writer.put_u64(bits_of(s->value));
            continue;
        }
        // Each value carries a residual here, zero or not, so there is no flag bit as in the
        // template's format.
        index_coder_.encodeValue64(writer, s->grid_index);
        residual_coder_.encodeValue64(writer, s->residual);
    }
}

void NumlenDblCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    if (presence_.read_plain_with_index(reader)) {
        const bool grid = reader.get_bits(1) != 0;
        has_grid_ = grid;
        if (grid) {
            grid_.origin = double_of(reader.get_u64());
            grid_.step = double_of(reader.get_u64());
            index_coder_.readHeader(reader);
            residual_coder_.readHeader(reader);
        }
        // The values of n slots, slot i at(i).
        const auto run = [&](std::size_t n, auto at) {
            if (!grid) {
                // Raw values: the bits checked once for all of them, each value read from two
                // loads at its own position (low 32 bits first), and the reader moved once.
                reader.require(64 * std::uint64_t{n});
                std::uint64_t from = reader.bit_position();
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint64_t low = reader.load(from) & 0xFFFFFFFFu;
                    const std::uint64_t high = reader.load(from + 32) & 0xFFFFFFFFu;
                    at(i)->value = double_of(low | high << 32);
                    from += 64;
                }
                reader.skip_to(from);
                return;
            }
            // k and residual alternate row by row.
            std::vector<std::int64_t>& coded = decoded_;
            // Slot i owns coded[2i] and coded[2i + 1], which follows from the index coder standing
            // first in coders.
            coded.resize(2 * n);
            NumlenCompressor* coders[2] = {&index_coder_, &residual_coder_};
            NumlenCompressor::decodeInterleaved64(reader, coders, 2, n, coded.data());
            for (std::size_t i = 0; i < n; ++i) {
                real_slot_t* s = at(i);
                s->grid_index = coded[2 * i];
                s->residual = coded[2 * i + 1];
                s->value = reconstruct_simple(coded[2 * i], coded[2 * i + 1], grid_);
            }
        };
        const node_view_t& view = *section_;
        const std::uint32_t first = view.first_data_row();
        if (std::uint8_t* const fresh = fresh_slots(presence_->absent() == 0); fresh != nullptr) {
            // Fresh rows whose every data row holds the column: the slots lie at a fixed stride.
            std::uint8_t* const base = fresh + std::size_t{first} * view.fresh_stride;
            // Together with base, which already skips the rows before the first data row, this
            // lets run reach slot i without a lookup.
            const std::size_t stride = view.fresh_stride;
            // The test protects the unsigned subtraction: first = 1 with no rows would wrap to
            // 4294967295.
            run(first < view.row_count ? view.row_count - first : 0,
                [base, stride](std::size_t i) { return reinterpret_cast<real_slot_t*>(base + i * stride); });
        } else {
            // A member rather than a local, so its capacity carries over to the next decode; clear
            // drops the pointers of the rows decoded before.
            std::vector<real_slot_t*>& slots = decode_slots_;
            slots.clear();
            for (std::uint32_t r = first; r < view.row_count; ++r)
                if (real_slot_t* s = slot(r)) slots.push_back(s);
            real_slot_t* const* const held = slots.data();
            run(slots.size(), [held](std::size_t i) { return held[i]; });
        }
    }
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass).
    mark_inexact();
}

// Two compressors share family_double, so the second argument is what separates them. Their
// streams are not interchangeable: one flags nonzero residuals with a bit, the other codes a
// residual for each value.
void register_real_compressors() {
    register_compressor<stdDblCompressor<baseDoubleData>>(family_double, 1);
    register_compressor<NumlenDblCompressor>(family_double, 2);
    register_compressor<stdDblCompressor<dbl2FloatData>>(family_float, 1);
}

}  // namespace kvd
