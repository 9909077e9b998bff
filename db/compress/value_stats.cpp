/*
 * Keeps bounds on a run of signed integers and on the differences between neighbours, prices two
 * bit-packed layouts from those bounds, and writes or reads the chosen one. Most counting calls
 * also refresh size_, a price in bits, but add changes just the bounds and needs recompute
 * afterwards. In a run that holds values, a null prev_ means the next value has no neighbour to be
 * measured against. To write, call write_header and then write_values with no counting in between,
 * because codes are measured from the current bounds. To read, call read_header and then
 * read_values or read_value.
 */
#include "db/compress/value_stats.h"

#include "db/runtime/bit_width.h"
#include "db/runtime/error.h"

#include <cstring>
#include <limits>

namespace kvd {

namespace {

// The index is widened before the multiplication, so a long run with a large stride does not
// overflow 32 bits.
const void* at(const void* first, std::int32_t i, std::ptrdiff_t stride) {
    return static_cast<const std::uint8_t*>(first) + static_cast<std::ptrdiff_t>(i) * stride;
}

}  // namespace

// Copying the bytes avoids dereferencing a misaligned pointer.
template <typename Data>
typename Data::value_t baseIntCompressorImpl<Data>::load(const void* slot) {
    value_t v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}

template <typename Data>
void baseIntCompressorImpl<Data>::store(void* slot, value_t v) {
    std::memcpy(slot, &v, sizeof v);
}

// Taking the unsigned type zero-extends a 32-bit range to 64 bits; a sign-extended one would
// measure up to 64 bits wide. A range of 3 needs 2 bits and a range of 0 needs none.
template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::bw(unsigned_t u) {
    return bit_width64(static_cast<std::uint64_t>(u));
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::groups(unsigned_t u) {
    return varint_groups64(static_cast<std::uint64_t>(u));
}

template <typename Data>
void baseIntCompressorImpl<Data>::reset() {
    min_ = max_ = 0;
    // The difference bounds start crossed, so the first difference can pull both of them in. They
    // carry no weight in the price of a single value, where the per-difference width is multiplied
    // by n - 1 = 0.
    dmin_ = std::numeric_limits<value_t>::max();
    dmax_ = static_cast<value_t>(std::numeric_limits<value_t>::min() + 1);
    width_ = 0;
    prev_ = nullptr;
    base_ref_ = nullptr;
    by_offset_ = 1;
    count_ = 0;
    escapes_ = 0;
    escape_bits_ = 0;
    unpriced_gap_ = 0;
    size_ = width_bits_ + 2 + B;
}

// Testing the maximum in the else branch relies on min_ <= max_, so the first value of a run must
// set both bounds directly instead of coming through here.
template <typename Data>
void baseIntCompressorImpl<Data>::widen_value(value_t v) {
    if (v < min_)
        min_ = v;
    else if (v > max_)
        max_ = v;
}

// Both tests must run for the same d: from the crossed bounds left by reset, a first difference of
// 5 has to become the minimum and the maximum at once.
template <typename Data>
void baseIntCompressorImpl<Data>::widen_difference(value_t d) {
    if (d < dmin_) dmin_ = d;
    if (d > dmax_) dmax_ = d;
}

// Counts a value without pricing it: size_, width_ and the form stay stale until choose runs. The
// slot must stay readable, because prev_ keeps its address and the next difference loads the value
// from there.
template <typename Data>
void baseIntCompressorImpl<Data>::add(const void* v) {
    const value_t x = load(v);
    if (count_ == 0) {
        min_ = max_ = x;
        count_ = 1;
        prev_ = v;
        return;
    }
    widen_value(x);
    if (prev_ != nullptr) {
        const value_t d = wrap(range(x, load(prev_)));
        // The first difference replaces the bounds outright, so its span is zero whatever its
        // value; append widens from the reset bounds instead.
        if (count_ == 1) {
            dmin_ = dmax_ = d;
        } else {
            widen_difference(d);
        }
    } else if (unpriced_gap_) {
        // The run goes on after a header write or an undo without restore: the difference from
        // the value before the gap was never counted, so this value may have to be written as
        // an escape. (A removal and an insert count their escape themselves.)
        unpriced_gap_ = 0;
        escapes_ += 1;
        escape_bits_ += 8 * groups(magnitude(x)) + 1;
    }
    prev_ = v;
    count_ += 1;
}

// Compares the two forms from the bounds alone, leaving escape costs out. For 0, 100, ..., 500,
// offsets cost 9 * 6 + 32 = 86 bits and differences 0 * 5 + 64 = 64, so differences win and, with
// a 6-bit width field, size_ is 72.
template <typename Data>
void baseIntCompressorImpl<Data>::choose() {
    if (count_ == 0) {
        by_offset_ = 1;
        width_ = 0;
        size_ = width_bits_ + 2 + B;
        return;
    }
    // The 64-bit count makes the products below 64-bit, so the comparison is made before anything
    // is narrowed to size_.
    const std::int64_t n = count_;
    const std::int32_t a = bw(range(max_, min_));
    const std::int32_t b = bw(range(dmax_, dmin_));
    const std::int64_t offsets = a * n + B;
    const std::int64_t differences = b * (n - 1) + 2 * B;
    if (offsets < differences) {
        by_offset_ = 1;
        width_ = a;
        size_ = static_cast<std::int32_t>(width_bits_ + 2 + offsets);
    } else {
        by_offset_ = 0;
        width_ = b;
        size_ = static_cast<std::int32_t>(width_bits_ + 2 + differences);
    }
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::recompute() {
    choose();
    return size_;
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::append(const void* v) {
    if (count_ == 0) {
        add(v);
        by_offset_ = 1;
        width_ = 0;
        size_ = width_bits_ + 2 + B;
        return size_;
    }
    // Values are held but the previous slot is unknown, so there is nothing to subtract from.
    if (prev_ == nullptr) return insert(v);
    const value_t x = load(v);
    widen_value(x);
    widen_difference(wrap(range(x, load(prev_))));
    count_ += 1;
    prev_ = v;
    // Once an escape has been counted, choose would underprice the difference form, so the run is
    // priced as offsets.
    if (escapes_ > 0) {
        by_offset_ = 1;
        width_ = bw(range(max_, min_));
        size_ = static_cast<std::int32_t>(width_bits_ + 2 + B + std::int64_t{width_} * count_);
    } else {
        choose();
    }
    return size_;
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::append_saved(const void* v, bool save) {
    // Saved whichever way the value is counted: undo restores this state, and an older one
    // could refer to a row that has left the node since.
    if (save) saved_ = saved_t{min_, max_, dmin_, dmax_, width_, prev_, base_ref_, by_offset_};
    if (prev_ == nullptr) {
        // After a removal or a header write the run already holds values: restarting the range
        // here would misstate the minimum, so the value counts as an insert, as append does.
        if (count_ > 0) return append(v);
        add(v);
        by_offset_ = 1;
        width_ = 0;
        size_ = width_bits_ + 2 + B;
        return size_;
    }
    const value_t x = load(v);
    widen_value(x);
    widen_difference(wrap(range(x, load(prev_))));
    count_ += 1;
    prev_ = v;
    choose();
    return size_;
}

// Counts a value at an unknown position: the difference bounds and prev_ are left alone, and the
// run moves to offsets, where order does not matter. Inserting 20 into 10, 11, 12, 13 gives width
// bw(10) = 4 and, with a 6-bit width field, 6 + 2 + 32 + 4 * 5 = 60 bits.
template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::insert(const void* v) {
    const value_t x = load(v);
    if (count_ == 0)
        min_ = max_ = x;
    else
        widen_value(x);
    count_ += 1;
    escapes_ += 1;
    escape_bits_ += 8 * groups(magnitude(x)) + 1;
    unpriced_gap_ = 0;
    by_offset_ = 1;
    width_ = bw(range(max_, min_));
    size_ = static_cast<std::int32_t>(width_bits_ + 2 + B + std::int64_t{width_} * count_);
    return size_;
}

// The run must hold a value. The removed value is not passed in, so the bounds cannot shrink: they
// still cover the remaining values but may be wider than needed. Raising escapes_ first matters,
// since coding_width below depends on it.
template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::remove() {
    count_ -= 1;
    escapes_ += 1;
    prev_ = nullptr;
    if (by_offset_) {
        size_ -= width_;
        return size_;
    }
    // The payload is priced for the largest magnitude within the value bounds, which may lie at
    // either end: for -1000 to 5 it is 1000, two varint groups, so e is 16.
    unsigned_t largest = 0;
    if (max_ > 0) largest = magnitude(max_);
    if (min_ < 0 && magnitude(min_) > largest) largest = magnitude(min_);
    const std::int32_t e = 8 * groups(largest);
    escape_bits_ += e + 1;
    // Adds two payloads of e + 1 bits, each a magnitude and its sign, and takes off one entry.
    size_ += 2 * e - width_ + 2;
    // Codes now carry the escape offset (d - dmin + 1): the width must hold dmax - dmin + 1.
    const std::int32_t needed = coding_width();
    // The first value is stored whole, so the extra width is paid by count_ - 1 entries. With four
    // values left and a width going from 0 to 1, that is 3 bits.
    if (needed > width_) {
        if (count_ > 1) size_ += (count_ - 1) * (needed - width_);
        width_ = needed;
    }
    return size_;
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::remove_n(std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) remove();
    return size_;
}

// Takes back the last n values. Restoring relies on the latest append_saved with save set having
// been made just before them, since one saved state is kept.
template <typename Data>
void baseIntCompressorImpl<Data>::undo(std::int32_t n, bool restore) {
    count_ -= n;
    if (!restore) {
        // The last value counted is the one taken back, whose row leaves the node: the next
        // value counts as after a removal.
        prev_ = nullptr;
        if (count_ > 0) unpriced_gap_ = 1;
        return;
    }
    min_ = saved_.min;
    max_ = saved_.max;
    dmin_ = saved_.dmin;
    dmax_ = saved_.dmax;
    width_ = saved_.width;
    prev_ = saved_.prev;
    base_ref_ = saved_.base_ref;
    by_offset_ = saved_.by_offset;
    // The size is not saved but rebuilt from the restored form and width and the reduced count.
    // Four offsets of width 2 give 2 * 4 + 32 = 40 bits of entries and base.
    const std::int64_t entries = by_offset_ ? std::int64_t{width_} * count_ + B
                                            : std::int64_t{width_} * (count_ > 0 ? count_ - 1 : 0) + 2 * B;
    size_ = static_cast<std::int32_t>(width_bits_ + 2 + entries);
}

// Pricing once after the loop is enough, because the price depends on the final bounds and count
// and not on the steps between.
template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::add_run(const void* first, std::int32_t count, std::ptrdiff_t stride) {
    for (std::int32_t i = 0; i < count; ++i) add(at(first, i, stride));
    choose();
    return size_;
}

template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::add_run_escapes(const void* first, std::int32_t count,
                                                          std::ptrdiff_t stride) {
    for (std::int32_t i = 0; i < count; ++i) add(at(first, i, stride));
    // An empty run has to leave here: n - 1 would be -1 in the difference price below.
    if (count_ == 0) {
        choose();
        return size_;
    }
    const std::int64_t n = count_;
    const std::int32_t a = bw(range(max_, min_));
    const std::int32_t b = bw(range(dmax_, dmin_));
    const std::int64_t offsets = a * n + B;
    // Unlike choose, this charges the counted escape payload twice against differences. An
    // escape_bits_ of 17 adds 34 bits, enough to turn a price of 64 into 98.
    const std::int64_t differences = b * (n - 1) + 2 * B + 2 * std::int64_t{escape_bits_};
    by_offset_ = offsets < differences ? 1 : 0;
    width_ = by_offset_ ? a : b;
    size_ = static_cast<std::int32_t>(width_bits_ + 2 + (by_offset_ ? offsets : differences));
    return size_;
}

// Derives the width from the current bounds, so it can differ from width_. With differences from 3
// to 6 the span is 3 and takes 2 bits; once an escape is counted the codes run from 1 to 4 and
// take 3 bits.
template <typename Data>
std::int32_t baseIntCompressorImpl<Data>::coding_width() const {
    if (by_offset_) return bw(range(max_, min_));
    const unsigned_t span = range(dmax_, dmin_);
    if (escapes_ == 0) return bw(span);
    // The largest code is span + 1, which needs B + 1 bits when the span is all ones.
    return span == std::numeric_limits<unsigned_t>::max() ? B + 1 : bw(static_cast<unsigned_t>(span + 1));
}

// carry stands for bit B of the code, which unsigned_t cannot hold: in a 32-bit run, code 2^32
// arrives as code 0 with carry set. At width 0 nothing is written, and the reader takes the code
// as 0.
template <typename Data>
void baseIntCompressorImpl<Data>::put_code(bit_writer_t& writer, unsigned_t code, bool carry, std::int32_t width) {
    if (width == 0) return;
    if (width <= B) {
        writer.put_bits64(static_cast<std::uint64_t>(code), width);
        return;
    }
    writer.put_bits64(static_cast<std::uint64_t>(code), B);
    writer.put_bits(carry ? 1 : 0, width - B);
}

template <typename Data>
void baseIntCompressorImpl<Data>::write_header(bit_writer_t& writer) {
    // After removals an empty run can still hold old bounds and escapes; resetting gives it a
    // plain header of width 0 and base 0.
    if (count_ == 0) reset();
    // Checked before any bit is written, so a failure leaves the writer untouched. A 6-bit field
    // holds widths up to 63.
    if (!fits_width_field()) throw_engine_error("value run too wide for its width field");
    const std::int32_t width = coding_width();
    width_ = width;
    const bool escape = escapes_ > 0;
    writer.put_bits(escape ? 1 : 0, 1);
    writer.put_bits(by_offset_ ? 1 : 0, 1);
    writer.put_bits(static_cast<std::uint32_t>(width), width_bits_);
    value_t base = min_;
    // Lowering the base by one cancels the shift of the codes, so the reader can add base and code
    // in both cases: with dmin 100, base 99 plus code 1 gives 100.
    if (!by_offset_) base = escape ? wrap(range(dmin_, 1)) : dmin_;
    writer.put_bits64(static_cast<std::uint64_t>(static_cast<unsigned_t>(base)), B);
    prev_ = nullptr;
    if (count_ > 0) unpriced_gap_ = 1;
    // Starts the coding pass. This state persists across write_values calls, so a run may be
    // written in several pieces after one header.
    code_has_prev_ = false;
    code_escape_ = escape && !by_offset_;
    code_width_ = width;
}

template <typename Data>
void baseIntCompressorImpl<Data>::write_values(bit_writer_t& writer, const void* first, std::int32_t count,
                                               std::ptrdiff_t stride) {
    for (std::int32_t i = 0; i < count; ++i) {
        const void* slot = at(first, i, stride);
        const value_t x = load(slot);
        if (by_offset_) {
            // A value outside the bounds would give a code too wide for its entry and read back
            // wrong, so writing stops with an error.
            if (x < min_ || x > max_) throw_engine_error("value statistics inexact");
            put_code(writer, range(x, min_), false, code_width_);
            continue;
        }
        if (!code_has_prev_) {
            writer.put_bits64(static_cast<std::uint64_t>(static_cast<unsigned_t>(x)), B);
            code_prev_ = x;
            code_has_prev_ = true;
            // Leaves prev_ on the last value coded as a difference, so counting can go on from it
            // after the write.
            prev_ = slot;
            continue;
        }
        const value_t d = wrap(range(x, code_prev_));
        if (!code_escape_) {
            if (d < dmin_ || d > dmax_) throw_engine_error("value statistics inexact");
            put_code(writer, range(d, dmin_), false, code_width_);
        } else if (d >= dmin_ && d <= dmax_) {
            const unsigned_t r = range(d, dmin_);
            // r + 1 wraps to 0 when r is all ones; the carry flag keeps that code distinct from
            // the 0 that marks an escape.
            put_code(writer, static_cast<unsigned_t>(r + 1), r == std::numeric_limits<unsigned_t>::max(), code_width_);
        } else {
            // An escape: code 0, the magnitude and the sign; it does not become the previous value.
            put_code(writer, 0, false, code_width_);
            writer.put_varint64(static_cast<std::uint64_t>(magnitude(x)));
            writer.put_bits(x < 0 ? 1 : 0, 1);
            continue;
        }
        code_prev_ = x;
        prev_ = slot;
    }
}

// Clears the statistics first, because read_values counts what it decodes into them. The coder
// must have the same width_bits_ as the one that wrote the run, or the fields after the width are
// read from the wrong place.
template <typename Data>
void baseIntCompressorImpl<Data>::read_header(bit_reader_t& reader) {
    reset();
    read_escape_ = static_cast<std::uint8_t>(reader.get_bits(1));
    read_offsets_ = static_cast<std::uint8_t>(reader.get_bits(1));
    read_width_ = static_cast<std::int32_t>(reader.get_bits(width_bits_));
    read_base_ = wrap(static_cast<unsigned_t>(reader.get_bits64(B)));
    // The limit also keeps the bits read beyond B in read_value to at most one.
    const std::int32_t limit = (!read_offsets_ && read_escape_) ? B + 1 : B;
    if (read_width_ > limit) throw_engine_error("value run: bad width");
    code_has_prev_ = false;
}

template <typename Data>
typename baseIntCompressorImpl<Data>::value_t baseIntCompressorImpl<Data>::read_value(bit_reader_t& reader) {
    const std::int32_t w = read_width_;
    if (read_offsets_) {
        // Width 0 means that the values are equal to the base, and no bits are consumed.
        const unsigned_t code = w == 0 ? 0 : static_cast<unsigned_t>(reader.get_bits64(w));
        return wrap(static_cast<unsigned_t>(static_cast<unsigned_t>(read_base_) + code));
    }
    if (!code_has_prev_) {
        code_has_prev_ = true;
        code_prev_ = wrap(static_cast<unsigned_t>(reader.get_bits64(B)));
        return code_prev_;
    }
    unsigned_t code = 0;
    bool carry = false;
    if (w != 0) {
        code = static_cast<unsigned_t>(reader.get_bits64(w <= B ? w : B));
        if (w > B) carry = reader.get_bits(w - B) != 0;
    }
    // With escapes, a code is an escape only if its low bits and the carry are both zero.
    // Otherwise the value follows from the previous one: 100 with base 99 and code 1 gives 200,
    // modulo 2^B.
    if (!read_escape_ || code != 0 || carry) {
        code_prev_ = wrap(static_cast<unsigned_t>(static_cast<unsigned_t>(code_prev_) + static_cast<unsigned_t>(read_base_) + code));
        return code_prev_;
    }
    const std::uint64_t m = B == 32 ? reader.get_varint() : reader.get_varint64();
    const bool negative = reader.get_bits(1) != 0;
    const std::uint64_t top = std::uint64_t{1} << (B - 1);  // the most negative value's magnitude
    // Magnitude 2^(B-1) exists only as a negative number, so it is accepted just with the sign
    // set. code_prev_ is left alone, so the next difference skips the escape, as in write_values.
    if (m > top || (m == top && !negative)) throw_engine_error("value run: bad escape");
    const unsigned_t u = static_cast<unsigned_t>(m);
    // Negating in unsigned arithmetic avoids signed overflow: for 32 bits, a magnitude of 2^31
    // becomes INT32_MIN.
    return wrap(negative ? static_cast<unsigned_t>(static_cast<unsigned_t>(0) - u) : u);
}

// Each value is stored before add loads it back from its slot. Afterwards prev_ points into out,
// so that memory must outlive further counting, and recompute is needed for a valid size. Escapes
// in the stream are counted here as ordinary differences.
template <typename Data>
void baseIntCompressorImpl<Data>::read_values(bit_reader_t& reader, void* out, std::int32_t count,
                                              std::ptrdiff_t stride) {
    if (count < 0) throw_engine_error("value run: bad count");
    for (std::int32_t i = 0; i < count; ++i) {
        void* slot = static_cast<std::uint8_t*>(out) + static_cast<std::ptrdiff_t>(i) * stride;
        store(slot, read_value(reader));
        add(slot);
    }
}

// The header declares these instantiations extern and the member bodies are defined here, so a
// further Data type needs its own line or its users will not link.
template class baseIntCompressorImpl<baseIntData>;
template class baseIntCompressorImpl<baseInt64Data>;

}  // namespace kvd
