/*
 * Codes a rectangle column as four 32-bit numbers per row, the low corner and the span on both
 * axes, and rebuilds the high corner and the interleaved key on decoding. One column class drives
 * four run coders, the other four numlen coders; both keep a running size through the row
 * operations. Encoding first recounts from the rows, because the headers written next must
 * describe exactly the values that follow them. Decoding fills the rows in one pass and leaves the
 * size marked for a recount. Two further coders handle lists of 64-bit x/y pairs, one alternating
 * x and y, the other writing the x run and then the y run.
 */
#include "db/compress/rect_compressors.h"

#include "db/runtime/error.h"
#include "db/engine/row_layout.h"

#include <vector>

namespace kvd {

namespace {

// Returns a reference into the row itself, not a copy, so store_rect can write through it. The row
// must already be in the section and hold a value; otherwise this raises an error.
spatial_key_t& rect_of(const node_view_t& view, std::uint32_t row, std::uint32_t column) {
    spatial_key_t* key = nullptr;
    if (!view.layout->get_rect(*view.rows[row], column, &key)) throw_engine_error("rect column: row without a value");
    return *key;
}

// The four coded numbers of a rectangle, in stored order.
std::int32_t* coordinate(spatial_key_t& key, std::int32_t k) {
    // This order is part of the stored format, since encoding and decoding both loop k from 0 to
    // 3. The maxima have no number because store_rect derives them. An address is returned because
    // the run coders take pointers to values.
    switch (k) {
        case 0: return &key.x_min;
        case 1: return &key.x_span;
        case 2: return &key.y_min;
        default: return &key.y_span;
    }
}

// Adds modulo 2^32, as signed overflow would be undefined. A span too large for 32 bits still
// leads back to the right maximum: from -2000000000, a span of 4000000000 held as -294967296 gives
// 2000000000.
std::int32_t add32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Sets a data row's rectangle from its four coded numbers.
void store_rect(const node_view_t& view, std::uint32_t row, std::uint32_t column, const std::int32_t (&v)[4]) {
    // Presence has to be set first, because rect_of raises an error for a row without a value.
    view.layout->set_present(*view.rows[row], column, true);
    spatial_key_t& key = rect_of(view, row, column);
    key.x_min = v[0];
    key.x_span = v[1];
    key.x_max = add32(v[0], v[1]);
    key.y_min = v[2];
    key.y_span = v[3];
    key.y_max = add32(v[2], v[3]);
    // Runs last, once all the coordinates of the key are in place.
    key.interleave();
}

}  // namespace

// ---- stdRcCompressor ----

stdRcCompressor::stdRcCompressor() : stdCompressor(family_rect) { stdRcCompressor::reset_statistics(); }

void stdRcCompressor::reset_statistics() {
    for (auto& c : coders_) c.reset();
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

// The row must already be in the section, since its rectangle is read from there. The total
// restarts from the index bits and adds what each of the four coders returns, so nothing carries
// over from the previous size_bits_.
std::int32_t stdRcCompressor::append(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].append(coordinate(key, k));
    return size_bits_;
}

std::int32_t stdRcCompressor::append_saved(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].append_saved(coordinate(key, k), true);
    return size_bits_;
}

std::int32_t stdRcCompressor::insert(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].insert(coordinate(key, k));
    return size_bits_;
}

// The run coders take one value back without being told which, so the row number is not needed.
std::int32_t stdRcCompressor::remove(std::uint32_t) {
    size_bits_ = index_bits();
    for (auto& c : coders_) size_bits_ += c.remove();
    return size_bits_;
}

void stdRcCompressor::undo_append(std::uint32_t, bool restore) {
    // The appended row was the only one, so there is no earlier state to step back to and the
    // coders start afresh. The size is assigned after the reset because reset_statistics sets
    // empty_column_bits, whereas this path leaves just the index bits.
    if (coders_[0].count() == 1) {
        reset_statistics();
        size_bits_ = index_bits();
        return;
    }
    for (auto& c : coders_) c.undo(1, restore);
    mark_inexact();
}

// Rebuilds the four coders from the data rows, dropping whatever the row operations had
// accumulated. Values are only added inside the loop; the size is worked out once per coder at the
// end.
std::int32_t stdRcCompressor::fullReCalc() {
    for (auto& c : coders_) c.reset();
    const node_view_t& view = *section_;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        spatial_key_t& key = rect_of(view, r, column_);
        for (std::int32_t k = 0; k < 4; ++k) coders_[k].add(coordinate(key, k));
    }
    size_bits_ = index_bits();
    for (auto& c : coders_) size_bits_ += c.recompute();
    exact_ = 1;
    return size_bits_;
}

// Writes the four headers first, then the four numbers of each row together. decode reads in the
// same sequence, so a change of order here must be made there too.
void stdRcCompressor::encode(bit_writer_t& writer) {
    fullReCalc();
    for (auto& c : coders_) c.write_header(writer);
    const node_view_t& view = *section_;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        spatial_key_t& key = rect_of(view, r, column_);
        for (std::int32_t k = 0; k < 4; ++k) coders_[k].write_values(writer, coordinate(key, k), 1, sizeof(std::int32_t));
    }
}

void stdRcCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    for (auto& c : coders_) c.read_header(reader);
    const node_view_t& view = *section_;
    std::int32_t v[4];
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        // The coders keep references to the storage they are given, so v is declared outside the
        // row loop and stays valid from one row to the next.
        for (std::int32_t k = 0; k < 4; ++k) coders_[k].read_values(reader, &v[k], 1, sizeof v[k]);
        store_rect(view, r, column_, v);
    }
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass); the
    // coders' references to the locals above are dropped now.
    for (auto& c : coders_) c.reset();
    mark_inexact();
}

// ---- nlRcCompressor ----

nlRcCompressor::nlRcCompressor() : stdCompressor(family_rect) { nlRcCompressor::reset_statistics(); }

// Sets the 32-bit width again along with the full reset. clear() takes the lighter path: it resets
// only the counts and does not touch the width.
void nlRcCompressor::reset_statistics() {
    for (auto& c : coders_) {
        c.set_width(32);
        c.resetAll();
    }
    rows_ = 0;
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

void nlRcCompressor::clear() {
    for (auto& c : coders_) c.resetCounts();
    rows_ = 0;
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

void nlRcCompressor::copy_statistics(const stdACompressor& other) {
    // Statistics are taken over only from the same class; for another class the cast yields null
    // and the coders stay as they are. The row count and size are not copied.
    if (const auto* same = dynamic_cast<const nlRcCompressor*>(&other))
        for (std::int32_t k = 0; k < 4; ++k) coders_[k].copyFrom(same->coders_[k]);
}

std::int32_t nlRcCompressor::append(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    rows_ += 1;
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].addValue(*coordinate(key, k));
    return size_bits_;
}

std::int32_t nlRcCompressor::insert(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    rows_ += 1;
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].addAbsolute(*coordinate(key, k));
    return size_bits_;
}

// The numlen coders need the value being removed, so this must run while the row still holds its
// rectangle.
std::int32_t nlRcCompressor::remove(std::uint32_t row) {
    spatial_key_t& key = rect_of(*section_, row, column_);
    rows_ -= 1;
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) size_bits_ += coders_[k].removeAbsolute64(*coordinate(key, k));
    return size_bits_;
}

// The coders are left untouched and still include the undone row. Marking the size inexact is what
// makes the next size query recount from the rows.
void nlRcCompressor::undo_append(std::uint32_t, bool) {
    rows_ -= 1;
    mark_inexact();
}

// Works one coordinate at a time over all rows, reusing the same buffer, because a block's mean
// must be known before its values can be counted. Each coder ends up set for its own coordinate,
// ready for writeHeader and encodeValue.
std::int32_t nlRcCompressor::fullReCalc() {
    const node_view_t& view = *section_;
    rows_ = static_cast<std::int32_t>(view.data_row_count());
    std::vector<std::int64_t> values(static_cast<std::size_t>(rows_));
    size_bits_ = index_bits();
    for (std::int32_t k = 0; k < 4; ++k) {
        for (std::uint32_t r = view.first_data_row(), i = 0; r < view.row_count; ++r, ++i)
            values[i] = *coordinate(rect_of(view, r, column_), k);
        coders_[k].resetBlock(NumlenCompressor::truncated_mean(values.data(), values.size(), 32), 0);
        for (const auto v : values) coders_[k].countValue(v);
        size_bits_ += coders_[k].finishBlock();
    }
    exact_ = 1;
    return size_bits_;
}

void nlRcCompressor::encode(bit_writer_t& writer) {
    fullReCalc();
    for (auto& c : coders_) c.writeHeader(writer);
    const node_view_t& view = *section_;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        spatial_key_t& key = rect_of(view, r, column_);
        for (std::int32_t k = 0; k < 4; ++k) coders_[k].encodeValue(writer, *coordinate(key, k));
    }
}

void nlRcCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    for (auto& c : coders_) c.readHeader(reader);
    const node_view_t& view = *section_;
    const std::size_t rows = view.data_row_count();
    std::vector<std::int64_t> coded(4 * rows);
    NumlenCompressor* coders[4] = {&coders_[0], &coders_[1], &coders_[2], &coders_[3]};
    // Decodes all rows in one call, taking the coders in turn just as encode wrote them. Number k
    // of row i lands at coded[4 * i + k], so the third row (i = 2) occupies entries 8 to 11.
    NumlenCompressor::decodeInterleaved64(reader, coders, 4, rows, coded.data());
    for (std::uint32_t r = view.first_data_row(), i = 0; r < view.row_count; ++r, ++i) {
        const std::int32_t v[4] = {static_cast<std::int32_t>(coded[4 * i]), static_cast<std::int32_t>(coded[4 * i + 1]),
                                   static_cast<std::int32_t>(coded[4 * i + 2]), static_cast<std::int32_t>(coded[4 * i + 3])};
        store_rect(view, r, column_, v);
    }
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass).
    mark_inexact();
}

// ---- xyCompressor ----

namespace {

// The bounds must start from a real value with low <= high. From low = high = 5, a 3 lowers low
// and a 9 raises high. With an inverted starting pair, the first value could change low and leave
// high unset.
void widen(std::int64_t v, std::int64_t& low, std::int64_t& high) {
    if (v < low)
        low = v;
    else if (v > high)
        high = v;
}

// Wraps modulo 2^64, so a running sum over decoded deltas never hits signed overflow.
std::int64_t add64(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

void xyCompressor::reset() {
    x_.reset();
    y_.reset();
}

void xyCompressor::read_header(bit_reader_t& reader) {
    x_.read_header(reader);
    y_.read_header(reader);
}

// Reads x and y alternately as steps from the track's current position. The bounds follow the
// positions reached, not the deltas: from x = 10 with bounds 10 and 10, steps of 5 and -20 visit
// 15 and -5, giving bounds -5 and 15.
void xyCompressor::read_deltas(bit_reader_t& reader, xy_track_t& track, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        // The value is read into a member because the run coder may refer back to that storage on
        // a later call, when a local would be gone.
        x_.read_values(reader, &last_x_, 1, sizeof last_x_);
        y_.read_values(reader, &last_y_, 1, sizeof last_y_);
        track.x = add64(track.x, last_x_);
        widen(track.x, track.min_x, track.max_x);
        track.y = add64(track.y, last_y_);
        widen(track.y, track.min_y, track.max_y);
    }
}

void xyCompressor::read_points(bit_reader_t& reader, std::int64_t* out, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        x_.read_values(reader, &last_x_, 1, sizeof last_x_);
        y_.read_values(reader, &last_y_, 1, sizeof last_y_);
        out[2 * i] = last_x_;
        out[2 * i + 1] = last_y_;
    }
}

// The pairs lie as x, y, x, y, so each axis is walked with a stride of two 64-bit values and y
// starts one value in.
std::int32_t xyCompressor::add_points(const std::int64_t* pairs, std::int32_t count) {
    const std::int32_t y = y_.add_run_escapes(pairs + 1, count, 2 * sizeof(std::int64_t));
    return x_.add_run_escapes(pairs, count, 2 * sizeof(std::int64_t)) + y;
}

std::int32_t xyCompressor::remove_points(std::int32_t n) { return x_.remove_n(n) + y_.remove_n(n); }

void xyCompressor::write_header(bit_writer_t& writer) {
    x_.write_header(writer);
    y_.write_header(writer);
}

void xyCompressor::write_points(bit_writer_t& writer, const std::int64_t* pairs, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        x_.write_values(writer, pairs + 2 * i, 1, sizeof(std::int64_t));
        y_.write_values(writer, pairs + 2 * i + 1, 1, sizeof(std::int64_t));
    }
}

// ---- NumlenXYCompressor ----

NumlenXYCompressor::NumlenXYCompressor() {
    for (NumlenCompressor* c : {&x_, &y_}) {
        c->set_width(64);
        c->resetAll();
    }
}

// Holds the whole x run before the y run, unlike xyCompressor, which alternates. Both coders
// restart from a previous value of 0, as write_points does, so a run decodes without knowing the
// one before it.
void NumlenXYCompressor::read_deltas(bit_reader_t& reader, xy_track_t& track, std::int32_t count) {
    x_.set_previous(0);
    y_.set_previous(0);
    for (std::int32_t i = 0; i < count; ++i) {
        track.x = add64(track.x, x_.decodeValue64(reader));
        widen(track.x, track.min_x, track.max_x);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        track.y = add64(track.y, y_.decodeValue64(reader));
        widen(track.y, track.min_y, track.max_y);
    }
}

void NumlenXYCompressor::read_points(bit_reader_t& reader, std::int64_t* out, std::int32_t count) {
    x_.set_previous(0);
    y_.set_previous(0);
    // The same reader serves both axes: the x run is consumed completely, which leaves the reader
    // at the first y value.
    read_points2(reader, reader, out, count);
}

void NumlenXYCompressor::skip(bit_reader_t& reader, std::int32_t count) {
    x_.set_previous(0);
    y_.set_previous(0);
    x_.skipValues(reader, count);
    y_.skipValues(reader, count);
}

// Takes a reader per axis, so the two runs may be read from separate positions. It does not reset
// the previous values; read_points does that before calling it.
void NumlenXYCompressor::read_points2(bit_reader_t& reader_x, bit_reader_t& reader_y, std::int64_t* out,
                                      std::int32_t count) {
    x_.decodeRun64(reader_x, out, count, 2 * sizeof(std::int64_t));
    y_.decodeRun64(reader_y, out + 1, count, 2 * sizeof(std::int64_t));
}

std::int32_t NumlenXYCompressor::add_points(const std::int64_t* pairs, std::int32_t count, bool& stale) {
    x_.set_previous(0);
    y_.set_previous(0);
    bool stale_x = false, stale_y = false;
    const std::int32_t x = x_.addValues64(pairs, count, 2 * sizeof(std::int64_t), stale_x);
    const std::int32_t y = y_.addValues64(pairs + 1, count, 2 * sizeof(std::int64_t), stale_y);
    // The flag is only raised here, never cleared, so a caller can gather it over several calls
    // and must initialise it.
    if (stale_x || stale_y) stale = true;
    return x + y;
}

void NumlenXYCompressor::copyCounts(const NumlenXYCompressor& other) {
    x_.copyCounts(other.x_);
    y_.copyCounts(other.y_);
}

// Prepares both coders for writing and returns their summed size. It has to run before
// write_headers and write_points. Each call restarts both blocks, so all points that share one
// header belong in a single call.
std::int32_t NumlenXYCompressor::plan_points(const std::int64_t* pairs, std::int32_t count) {
    std::int32_t bits = 0;
    for (std::int32_t axis = 0; axis < 2; ++axis) {
        NumlenCompressor& c = axis == 0 ? x_ : y_;
        std::vector<std::int64_t> values;
        for (std::int32_t i = 0; i < count; ++i) values.push_back(pairs[2 * i + axis]);
        c.resetBlock(NumlenCompressor::truncated_mean(values.data(), values.size(), 64), 0);
        for (const auto v : values) c.countValue(v);
        bits += c.finishBlock();
    }
    return bits;
}

void NumlenXYCompressor::write_headers(bit_writer_t& writer) {
    x_.writeHeader(writer);
    y_.writeHeader(writer);
}

// Restarts both coders at 0 and writes all x values, then all y values, which is the layout that
// read_points, read_deltas and skip rely on.
void NumlenXYCompressor::write_points(bit_writer_t& writer, const std::int64_t* pairs, std::int32_t count) {
    x_.set_previous(0);
    y_.set_previous(0);
    x_.encodeRun64(writer, pairs, count, 2 * sizeof(std::int64_t));
    y_.encodeRun64(writer, pairs + 1, count, 2 * sizeof(std::int64_t));
}

// The numbers select the class within the rectangle family, so swapping them would make stored
// columns decode with the wrong coder.
void register_rect_compressors() {
    register_compressor<stdRcCompressor>(family_rect, 1);
    register_compressor<nlRcCompressor>(family_rect, 2);
}

}  // namespace kvd
