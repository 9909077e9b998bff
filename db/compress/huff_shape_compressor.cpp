/*
 * Keeps a node's shape column as whole numbers: points are snapped to one grid per block, and a
 * value becomes its first grid point, the steps from point to point and its part lengths. A block
 * whose values the grid cannot hold keeps raw bytes instead. append takes rows in and prices them,
 * final_size_bits settles the grid and moves the delta streams to a page chain, and encode writes
 * what decode reads back in the same order. A coded slot names the block as its codec, which is
 * how the static callbacks find grid and codes. Paged streams are readable only with the codes_
 * they were written with, so values are loaded back into memory before codes, grid or chain are
 * replaced.
 */
#include "db/compress/huff_shape_compressor.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "core/shape_format.h"
#include "db/compress/blob_chain.h"
#include "db/compress/shape_value_checks.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kvd {

// One coder per kind of number in the stored column. The class holds two sets: codes_ has the
// codes that stored data is read and written with, running_ merely collects statistics for
// estimates. Keeping them apart lets price() load a paged value with codes_ while it counts that
// value in running_.
struct huffShapeCompressor::coders_t {
    NumlenCompressor type, points, parts, first_x, first_y, delta_x, delta_y, lengths, sizes, first_pages, last_pages;

    coders_t() {
        // Types, counts, sizes and page numbers are 32 bits wide; grid coordinates and their
        // deltas need 64.
        for (NumlenCompressor* c : {&type, &points, &parts, &lengths, &sizes, &first_pages, &last_pages}) c->set_width(32);
        for (NumlenCompressor* c : {&first_x, &first_y, &delta_x, &delta_y}) c->set_width(64);
        reset();
    }
    void reset() {
        for (NumlenCompressor* c : all()) c->resetAll();
    }
    // A coder missing from this list would be neither reset nor counted in estimate_bits, which
    // also prices an empty set as 11 coders.
    std::vector<NumlenCompressor*> all() {
        return {&type, &points, &parts, &first_x, &first_y, &delta_x, &delta_y, &lengths, &sizes, &first_pages, &last_pages};
    }
};

// A coded value: the first grid point, the 2 (n - 1) deltas (int64 pairs) and the parts - 1 part
// lengths (int32), in the slot's buffer or in memory of its own.
struct huffShapeCompressor::coded_t {
    std::int32_t type = 0;
    std::int32_t n = 0;
    std::int32_t parts = 0;
    std::int64_t first_x = 0;
    std::int64_t first_y = 0;
    // These two are views. They point into the slot's buffer, and then hold only until that buffer
    // is freed, or into the own_ vectors below when the value was decoded from a stream.
    const std::uint8_t* deltas = nullptr;
    const std::uint8_t* lengths = nullptr;
    std::vector<std::int64_t> own_deltas;
    std::vector<std::int32_t> own_lengths;

    // The deltas are interleaved: index 2k is the x step to point k + 1 and 2k + 1 its y step.
    // memcpy is used because the bytes need not be aligned for an int64.
    std::int64_t delta(std::size_t i) const {
        std::int64_t d;
        std::memcpy(&d, deltas + 8 * i, 8);
        return d;
    }
    std::int32_t length(std::size_t i) const {
        std::int32_t l;
        std::memcpy(&l, lengths + 4 * i, 4);
        return l;
    }
};

namespace {

constexpr std::int32_t offset_bits = 13;  // the first paged value's offset in its page
constexpr std::size_t part_array_offset = ravel::shape_offset::part_starts;

[[noreturn]] void damaged() { throw_engine_error("damaged shape value"); }

// Adds modulo 2^64. A signed overflow would be undefined behaviour, and deltas read from storage
// can have any value.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Values the grid forms cannot keep: Z, M, IDs, curves, multipatches, and more parts than
// points (empty parts), which the stored counts of the grid forms refuse as damage.
bool needs_raw_form(const ravel::shp_t& shape) {
    const std::int32_t type = shape.type();
    if (!is_shape_type_code(type)) damaged();
    const std::int32_t n = std::max(shape.num_points(), 0);
    const std::int32_t p = std::max(shape.num_parts(), 0);
    const ravel::shape_layout_t layout =
        ravel::shape_layout(type, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(p));
    // One value for which this is true keeps its whole block in raw form, since choose_grid then
    // picks no grid.
    return layout.has_z || layout.has_m || layout.has_curves || layout.has_ids ||
           layout.general == ravel::shape_general_multipatch || has_more_parts_than_points(n, p);
}

// A plain slot's buffer as a shape, after checking that the buffer holds what its header says.
ravel::shp_t plain_shape(const shape_handle_t& slot) {
    // The type word takes the first 4 bytes, so a shorter buffer cannot even be asked for its
    // type.
    if (slot.data == nullptr || slot.size < 4) damaged();
    const std::uint32_t need = shape_buffer_byte_size(slot.data, slot.size);
    if (need == 0 || need > slot.size || !is_shape_type_code(ravel::shape_bytes::read_i32(slot.data))) damaged();
    return ravel::shp_t(slot.data, slot.size);
}

// Writes the runs of `values` (a run starts at each index of `starts`, from previous 0) into the
// coder's planned block: the base is the values' mean, the mode the cheaper one.
void plan_runs(NumlenCompressor& c, const std::vector<std::int64_t>& values, const std::vector<std::size_t>& starts) {
    // The base has to be known before the counting starts, so the mean is taken over the whole
    // vector first and the values are counted in a second pass.
    c.resetBlock(NumlenCompressor::truncated_mean(values.data(), values.size(), c.width()), 0);
    std::size_t next = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // With starts {0, 2} the previous value is set to 0 before values 0 and 2. The encoders do
        // the same at the start of a value; if the two differed, the planned codes would not match
        // the numbers later written.
        while (next < starts.size() && starts[next] <= i) {
            c.set_previous(0);
            ++next;
        }
        c.countValue(values[i]);
    }
    c.finishBlock();
}

// The decode tables of a planned coder, made from its own header so that they match the codes
// a reader of the stored header gets.
void sync_decode_tables(NumlenCompressor& c) {
    // The header is written to scratch memory and read straight back. Without this, load_coded
    // could not decode the new streams in this process, because it takes the tables in codes_ as
    // they are and reads no header.
    std::vector<std::uint8_t> scratch(1024);
    bit_writer_t writer(scratch.data(), scratch.size());
    c.writeHeader(writer);
    const std::size_t n = writer.finish();
    bit_reader_t reader(scratch.data(), n);
    c.readHeader(reader);
}

// The x deltas, y deltas and part lengths of a block's values, one run per value.
struct stream_runs_t {
    std::vector<std::int64_t> xs, ys, ls;
    std::vector<std::size_t> x_starts, l_starts;

    void add(const huffShapeCompressor::coded_t& v) {
        x_starts.push_back(xs.size());
        for (std::int32_t i = 0; i + 1 < v.n; ++i) {
            xs.push_back(v.delta(2 * static_cast<std::size_t>(i)));
            ys.push_back(v.delta(2 * static_cast<std::size_t>(i) + 1));
        }
        // A single part has the length n, so nothing is stored for it and it opens no run, just as
        // the encoders skip the lengths coder for it.
        if (v.parts > 1) {
            l_starts.push_back(ls.size());
            for (std::int32_t i = 0; i + 1 < v.parts; ++i) ls.push_back(v.length(static_cast<std::size_t>(i)));
        }
    }
    void plan(huffShapeCompressor::coders_t& c) const {
        plan_runs(c.delta_x, xs, x_starts);
        plan_runs(c.delta_y, ys, x_starts);
        plan_runs(c.lengths, ls, l_starts);
    }
};

// Bytes a value's own stream can take at most (codes of up to 32 bits and 63 raw bits).
std::size_t stream_bound(std::int32_t n, std::int32_t parts) {
    // 32 code bits and 63 raw bits are 95 bits, which fit the 12 bytes counted per number. With n
    // = 3 and one part this gives (6 + 1) * 12 + 16 = 100 bytes, though just 4 deltas are written.
    return (2 * static_cast<std::size_t>(std::max(n, 1)) + static_cast<std::size_t>(std::max(parts, 0))) * 12 + 16;
}

}  // namespace

huffShapeCompressor::huffShapeCompressor()
    : stdCompressor(family_shape),
      presence_(1),
      codes_(std::make_unique<coders_t>()),
      running_(std::make_unique<coders_t>()) {
    // These are static functions without a block of their own; they get back to this object
    // through the slot's codec, see owner_of.
    getShape = &get_shape_cb;
    getExtent = &get_extent_cb;
    openPointCursor = &open_cursor_cb;
    readPoints = &read_points_cb;
    huffShapeCompressor::reset_statistics();
}

huffShapeCompressor::~huffShapeCompressor() = default;

void huffShapeCompressor::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

void huffShapeCompressor::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

// Gives nullptr for a row whose value is null, which is how the rest of the class tells null rows
// from present ones.
shape_handle_t* huffShapeCompressor::slot_of(std::uint32_t row) const {
    shape_handle_t* slot = nullptr;
    return section_->layout->get_shape(*section_->rows[row], column_, &slot) ? slot : nullptr;
}

std::int32_t huffShapeCompressor::fixed_bits() const { return index_bits() + (hasGrid ? 271 : 15); }

std::int32_t huffShapeCompressor::estimate_bits() const {
    // One value that cannot be held outweighs any sum below, so the block reports itself as too
    // large until undo_append or rows_changed lowers the count.
    if (unholdable_rows_ > 0) return shape_unholdable_bits;  // until the writer takes the value back
    std::int64_t bits = fixed_bits() + presence_->size_bits();
    if (hasGrid) {
        if (running_stale_)
            bits += 11 * 3;  // empty coders
        else
            for (NumlenCompressor* c : running_->all()) bits += c->estimate();
    } else {
        // Sum over the present values of 8 bits per byte plus 32 for the size word, the same two
        // items write_body stores in raw form.
        bits += raw_bits_;
    }
    // The sum is made in 64 bits and capped, so a large block cannot wrap to a small or negative
    // size.
    return static_cast<std::int32_t>(std::min<std::int64_t>(bits, shape_unholdable_bits));
}

void huffShapeCompressor::reset_statistics() {
    // A block on a grid is not skipped even when fresh_ is set, because the grid itself has to go.
    if (fresh_ && !hasGrid) return;  // nothing happened since the last reset
    // Rows still coded on this block's grid keep their values as plain buffers.
    if (section_ != nullptr && section_->layout != nullptr) {
        for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
            if (shape_handle_t* s = slot_of(r); s != nullptr && s->codec == static_cast<shape_codec_t*>(this))
                make_plain(*s);
    }
    // This has to follow the loop above: make_plain rebuilds the points from this grid and, for
    // paged values, from codes_, and both are cleared from here on.
    set_grid(shape_grid_t{});
    lent_ = false;
    page_mode_ = false;
    pages_stale_ = false;
    codes_from_decode_ = false;
    read_header_bits_.clear();
    read_header_length_ = 0;
    // The rows keep their values in memory; the pages are the written node's.
    chain_end_.reset();
    handed_over_.clear();
    codes_->reset();
    clear();
    fresh_ = true;
}

// Empties the counts and prices but leaves the grid, the page mode and codes_ alone;
// reset_statistics is the fuller reset and calls this one.
void huffShapeCompressor::clear() {
    running_stale_ = true;  // emptied when the next value is priced (decoded blocks price none)
    presence_->reset();
    raw_bits_ = 0;
    unholdable_rows_ = 0;
    size_bits_ = empty_column_bits;
    // exact_ is 1 while rows are being appended and sizes are estimates. decode sets it to 0,
    // after which append refuses and size_bits encodes the block to measure it.
    exact_ = 1;
}

void huffShapeCompressor::copy_statistics(const stdACompressor& other) {
    // A fresh block takes the grid of its neighbour, so that rows moving between them keep
    // their coded points.
    const auto* same = dynamic_cast<const huffShapeCompressor*>(&other);
    // A block that already counted rows keeps its own grid, since values coded on it would mean
    // other points under a different origin or step.
    if (same == nullptr || presence_->count() != 0) return;
    set_grid(same->grid());
    fresh_ = false;
}

// Returns the column's new size in bits. A null row adds just its presence bit; a value in a block
// without grid is priced by its bytes; with a grid it is converted first and its numbers are
// priced.
std::int32_t huffShapeCompressor::append(std::uint32_t row) {
    if (!exact_) throw_engine_error("rand insert in RightInsertMode");
    fresh_ = false;
    shape_handle_t* s = slot_of(row);
    presence_->add_bit(s != nullptr);
    if (s == nullptr) return size_bits_ = estimate_bits();
    if (s->codec == nullptr && (s->data == nullptr || s->size == 0)) {
        // A present value without bytes is the null shape, whether or not the block has its grid
        // yet; one too short for its type word is refused below as damage.
        static const std::uint8_t null_shape[4] = {0, 0, 0, 0};
        s->free_data();
        std::uint8_t owned = 0;
        s->data = arena_copy_bytes(null_shape, 4, nullptr, owned);
        s->owned = owned;
        s->size = 4;
    }
    if (!hasGrid) {
        make_plain(*s);
        // Called for its checks alone: a buffer that does not hold what its header says raises
        // here, before it is counted.
        plain_shape(*s);
        // A value of 40 bytes adds 8 * 40 + 32 = 352 bits. undo_append takes the same amount off
        // again.
        raw_bits_ += 8 * std::int64_t{s->size} + 32;
        return size_bits_ = estimate_bits();
    }
    // Priced before any conversion: a value the grid cannot hold ends the node.
    if (!convert(*s)) {
        // convert has left the slot as it was, so the writer can take the value back unchanged.
        ++unholdable_rows_;
        return size_bits_ = shape_unholdable_bits;
    }
    // The page chain does not contain the new value yet, so it must be rewritten before the block
    // is stored. Values of fewer than 2 points have no stream and leave the chain valid.
    if (page_mode_ && s->point_count > 1) pages_stale_ = true;
    price(*s);
    return size_bits_ = estimate_bits();
}

std::int32_t huffShapeCompressor::append_saved(std::uint32_t row) {
    if (!exact_) throw_engine_error("rand insert in RightInsertMode");
    fresh_ = false;
    shape_handle_t* s = slot_of(row);
    presence_->add_bit(s != nullptr);
    if (s == nullptr) return size_bits_ = estimate_bits();
    const gridInfo* info = gridInfo::of(*s);
    // Unlike append, this takes values that are already coded on some grid, and it needs a grid
    // here as well. Plain values and blocks without a grid are refused.
    if (!hasGrid || info == nullptr || !info->hasGrid) throw_engine_error("bad compressedFlag in huffShapeCompressor");
    // A value already coded by this block passes at once; one from another block is rebuilt as a
    // shape and snapped to this block's grid.
    if (!convert(*s)) {
        ++unholdable_rows_;
        return size_bits_ = shape_unholdable_bits;
    }
    if (page_mode_ && s->point_count > 1) pages_stale_ = true;
    price(*s);
    return size_bits_ = estimate_bits();
}

// Insertion, removal and a full recount raise; the counts change through append, append_saved,
// undo_append and rows_changed.
std::int32_t huffShapeCompressor::insert(std::uint32_t) { throw_engine_error("rand insert in RightInsertMode"); }

std::int32_t huffShapeCompressor::remove(std::uint32_t) { throw_engine_error("delete in RightInsertMode"); }

void huffShapeCompressor::undo_append(std::uint32_t row, bool) {
    // The row must still be reachable, because its slot tells which of the additions made by
    // append have to be reversed.
    shape_handle_t* s = slot_of(row);
    presence_->remove_bit(s != nullptr);
    if (priced_out(s) && unholdable_rows_ > 0) --unholdable_rows_;
    if (s != nullptr && !hasGrid && s->codec == nullptr)
        raw_bits_ -= std::min(raw_bits_, 8 * std::int64_t{s->size} + 32);
    size_bits_ = estimate_bits();
}

std::int32_t huffShapeCompressor::fullReCalc() { throw_engine_error("fullReCalc() in RightInsertMode"); }

// Cheap while rows are being appended: the grid is picked at the first call that sees a present
// value, and the size stays an estimate. A decoded block is encoded into scratch memory instead.
std::int32_t huffShapeCompressor::size_bits() {
    if (!exact_) return size_bits_ = exact_bits();
    // count() above absent() means at least one present value; a column of nulls has no points to
    // choose a grid from.
    if (!hasGrid && presence_->count() > presence_->absent()) choose_grid();
    return size_bits_ = estimate_bits();
}

std::int32_t huffShapeCompressor::final_size_bits() {
    if (presence_->count() > presence_->absent() || !exact_) {
        // A decoded block keeps the form it was read with; a grid is chosen just for blocks built
        // by appending.
        if (!hasGrid && exact_) choose_grid();
        // The order matters: code_all may drop the grid and return false, and pages can be written
        // only from values that are all on the grid. An up-to-date chain is left as it is.
        if (hasGrid && code_all() && (!page_mode_ || pages_stale_)) rewrite_pages();
    }
    return size_bits_ = exact_bits();
}

void huffShapeCompressor::rows_changed(std::uint32_t row, bool) {
    // A `row` at or past row_count means that rows left the node. If 10 rows are cut to 6, the
    // call comes with row = 6 and row_count = 6. A smaller `row` is the first one that may have
    // come from elsewhere.
    if (section_ != nullptr && row >= section_->row_count) {
        // Rows that left the node stay coded on the grid until another node takes them over.
        if (hasGrid) lent_ = true;
        // The bitmap counts the rows left only, and so does the count of values priced out: one
        // that moved away no longer keeps this node from taking rows.
        presence_->reset();
        unholdable_rows_ = 0;
        for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
            const shape_handle_t* s = slot_of(r);
            presence_->add_bit(s != nullptr);
            if (priced_out(s)) ++unholdable_rows_;
        }
    }
    // Rows that came here are taken over now, while the block they left can still read them:
    // its pages and codes change when it is told of the move. Paged values it coded are handed
    // back to it, to be freed then.
    if (section_ != nullptr) {
        // Rows before first_data_row hold no values and are skipped even when `row` starts lower.
        for (std::uint32_t r = std::max(row, section_->first_data_row()); r < section_->row_count; ++r) {
            shape_handle_t* s = slot_of(r);
            // Plain values need no other block to be read, and this block's own values are already
            // in place.
            if (s == nullptr || s->codec == nullptr || s->codec == static_cast<shape_codec_t*>(this)) continue;
            auto* from = dynamic_cast<huffShapeCompressor*>(gridInfo::of(*s));
            const bool paged = from != nullptr && s->stored;
            // Copied before make_plain, which clears the slot's page reference; afterwards nothing
            // would tell which pages to free.
            const chain_value_t value{s->pages, s->size};
            make_plain(*s);
            if (paged) from->handed_over_.push_back(value);
        }
    }
    // The moved rows get a chain of their own: values that shared a page with rows of the other
    // node are rewritten into fresh pages.
    if (page_mode_ && hasGrid && code_all()) rewrite_pages();
    // Values taken over while this block's rows keep their pages: only pages no row here uses.
    if (!handed_over_.empty() && section_ != nullptr) {
        // The pages of the values still here are passed as kept, because a taken-over value may
        // share its first or last page with one of them.
        free_chain_pages(handed_over_, paged_values());
        handed_over_.clear();
    }
}

// --- conversions ---

void huffShapeCompressor::make_plain(shape_handle_t& slot) {
    // Turns a coded slot, of this or another block, into an ordinary shape buffer. A slot without
    // a codec is plain already.
    if (slot.codec == nullptr) return;
    ravel::shp_t shape;
    if (!slot.get_shape(shape, nullptr) || shape.size() < 4) damaged();
    std::uint8_t owned = 0;
    std::uint8_t* bytes = arena_copy_bytes(shape.buffer(), static_cast<std::uint32_t>(shape.size()), nullptr, owned);
    // The old data goes only after the shape has been rebuilt and copied, so an exception before
    // this point leaves the slot readable.
    slot.free_data();
    slot.data = bytes;
    slot.owned = owned;
    slot.size = static_cast<std::uint32_t>(shape.size());
    slot.stored = 0;
    // Only the reference is dropped here, not the pages. Callers that must free them collect the
    // references first, as rows_changed and fall_back_to_raw do.
    slot.pages = page_ref_t{};
    slot.codec = nullptr;
}

// Brings a slot onto this block's grid. False means that the grid or the coded form cannot hold
// the value, and then the slot is untouched; damaged input raises instead.
bool huffShapeCompressor::convert(shape_handle_t& slot) {
    if (slot.codec == static_cast<shape_codec_t*>(this)) return true;
    ravel::shp_t shape;
    if (slot.codec != nullptr) {
        if (!slot.get_shape(shape, nullptr) || shape.size() < 4) damaged();
    } else {
        // plain_shape checks the buffer against its header, so the counts and arrays read below
        // lie inside it.
        shape = plain_shape(slot);
    }
    if (needs_raw_form(shape)) return false;
    const std::int32_t type = shape.type();
    const std::int32_t n = std::max(shape.num_points(), 0);
    const std::int32_t p = std::max(shape.num_parts(), 0);
    const std::uint32_t bytes = checked_shape_buffer_size(type, n, p);
    std::vector<double> xy(2 * static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(xy.data(), shape.points(), xy.size() * sizeof(double));
    if (n > 0 && !points_fit_grid(grid(), xy.data(), static_cast<std::size_t>(n))) return false;
    std::vector<std::int64_t> lengths;
    if (p > 0) {
        if (shape.parts()[0] != 0) damaged();
        // Part starts {0, 5, 9} with 12 points become the lengths 5 and 4; the last length, 3,
        // follows from n and is not stored.
        for (std::int32_t i = 0; i + 1 < p; ++i) lengths.push_back(std::int64_t{shape.parts()[i + 1]} - shape.parts()[i]);
        check_part_lengths(lengths.data(), p, n);
    }
    // Points go to the nearest form the grid offers, as a first grid point and n - 1 coordinate
    // pairs of differences.
    const grid_points_t coded = snap_points(grid(), xy.data(), static_cast<std::size_t>(n));

    // The coded buffer has the size and layout of an ordinary shape, but the part array holds
    // lengths and the point array holds deltas. They fit, being p - 1 and n - 1 entries in room
    // for p and n. The buffer must therefore not be read as a shape without the codec.
    auto* buffer = static_cast<std::uint8_t*>(kvd_alloc(bytes));
    if (buffer == nullptr) throw_engine_error("out of memory");
    ravel::init_shape_buffer(buffer, bytes, type, n, p, 0);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto l = static_cast<std::int32_t>(lengths[i]);
        std::memcpy(buffer + part_array_offset + 4 * i, &l, 4);
    }
    const ravel::shape_layout_t layout = ravel::shape_layout(type, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(p));
    if (!coded.deltas.empty()) std::memcpy(buffer + layout.points, coded.deltas.data(), coded.deltas.size() * 8);

    // Nothing below can fail, so the slot changes from one complete form to the other.
    slot.free_data();
    slot.data = buffer;
    slot.owned = 1;
    slot.size = bytes;
    slot.stored = 0;
    slot.pages = page_ref_t{};
    slot.codec = this;
    slot.shape_type = type;
    slot.point_count = n;
    slot.part_count = p;
    // The first point is not in the buffer; it lives in these two fields and is needed to rebuild
    // all the others.
    slot.grid_x = coded.first_x;
    slot.grid_y = coded.first_y;
    // The same formula as step 0 of point_walk_t, so the cached first point equals the decoded
    // one. Grid number 1000 with step 0.5 and origin 10 gives 510.
    slot.first_x = n > 0 ? static_cast<double>(coded.first_x) * stepX + originX : 0;
    slot.first_y = n > 0 ? static_cast<double>(coded.first_y) * stepY + originY : 0;
    return true;
}

// Collects the points of all present values and asks for one grid that fits them. If a value needs
// the raw form or no grid is found, the block stays as it was.
void huffShapeCompressor::choose_grid() {
    std::vector<double> xy;
    std::vector<std::size_t> runs;  // points of each value
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s == nullptr) continue;
        ravel::shp_t shape;
        if (s->codec != nullptr) {
            if (!s->get_shape(shape, nullptr)) damaged();
        } else {
            shape = plain_shape(*s);
        }
        if (needs_raw_form(shape)) return;
        const std::int32_t n = std::max(shape.num_points(), 0);
        const std::size_t at = xy.size();
        xy.resize(at + 2 * static_cast<std::size_t>(n));
        if (n > 0) std::memcpy(xy.data() + at, shape.points(), 2 * static_cast<std::size_t>(n) * sizeof(double));
        // Values of 3 and 1 points give runs {3, 1} and 8 doubles in xy, so the chooser can tell
        // the steps inside a value from the jumps between values.
        runs.push_back(static_cast<std::size_t>(n));
    }
    const shape_grid_t g = choose_shape_grid(xy.data(), xy.size() / 2, 500, 2, runs);
    if (!g.has_grid) return;
    set_grid(g);
    // The prices so far were for raw bytes and are counted again for the coded form. If code_all
    // fails it has set the raw prices itself, and there is nothing to reprice.
    if (code_all()) reprice_all();
}

// True when the present rows are coded on this block's grid. After false the block is either raw,
// with its grid gone, or still on its grid with at least one value not coded.
bool huffShapeCompressor::code_all() {
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s != nullptr && !convert(*s)) {
            // Rows moved away are coded on the grid: it stays, and the value cannot be written
            // here (the writer takes it back, or encode raises).
            if (!lent_) fall_back_to_raw();
            return false;
        }
    }
    return true;
}

namespace {

bool same_value(const page_ref_t& a, std::uint32_t a_size, const page_ref_t& b, std::uint32_t b_size) {
    return a.first_page == b.first_page && a.last_page == b.last_page && a.start_offset == b.start_offset &&
           a.end_offset == b.end_offset && a_size == b_size;
}

// True when `b` begins exactly where `a` ends, in the same page: nothing lies between them.
bool continues(const page_ref_t& a, const page_ref_t& b) {
    // An end offset of 0 means that the value filled its last page exactly, so the next one starts
    // on another page and shares nothing with it.
    return a.end_offset != 0 && b.first_page == a.last_page && b.start_offset == a.end_offset;
}

}  // namespace

std::vector<huffShapeCompressor::chain_value_t> huffShapeCompressor::paged_values() const {
    // The list is in row order, the order in which rewrite_pages lays out the chain.
    // free_chain_pages relies on this when it takes list neighbours for page neighbours.
    std::vector<chain_value_t> out;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (const shape_handle_t* s = slot_of(r); s != nullptr && s->stored && s->codec == static_cast<const shape_codec_t*>(this))
            out.push_back({s->pages, s->size});
    return out;
}

// Say A ends on page 7 at offset 40 and B runs from there to page 8, offset 60. Freeing B alone
// keeps page 7, since A uses it; page 8 goes only if B is the recorded chain end. Freeing A and B
// together releases page 7 as well, provided A starts at offset 0.
void huffShapeCompressor::free_chain_pages(const std::vector<chain_value_t>& gone, const std::vector<chain_value_t>& kept) {
    if (gone.empty() || section_ == nullptr || section_->cache == nullptr) return;
    blob_pages_t pages{*section_->cache, section_->trx, payload_bytes(page_size_of())};
    // A value's first page may hold the value before it and its last page the value after it.
    // Such a page goes only when that neighbour goes too; after the last value of a chain this
    // block wrote there is nothing. A value whose reference cannot be walked keeps its ends.
    std::vector<std::uint32_t> out, keep;
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const page_ref_t& ref = gone[i].pages;
        const std::vector<std::uint32_t> own = pages.pages_of(ref, gone[i].size);
        if (own.empty()) {
            keep.push_back(ref.first_page);
            keep.push_back(ref.last_page);
            continue;
        }
        out.insert(out.end(), own.begin(), own.end());
        if (ref.start_offset != 0 && (i == 0 || !continues(gone[i - 1].pages, ref))) keep.push_back(ref.first_page);
        if (ref.end_offset == 0) continue;
        const bool chain_ends =
            chain_end_ && same_value(chain_end_->pages, chain_end_->size, ref, gone[i].size);
        // In the middle of the list the next value must continue this one; for the last entry the
        // recorded chain end is the only proof that nothing follows on the page.
        if (i + 1 < gone.size() ? !continues(ref, gone[i + 1].pages) : !chain_ends) keep.push_back(ref.last_page);
    }
    for (const chain_value_t& v : kept) {
        const std::vector<std::uint32_t> own = pages.pages_of(v.pages, v.size);
        keep.insert(keep.end(), own.begin(), own.end());
        // The end pages are added even if the walk over a kept value's pages came back empty.
        keep.push_back(v.pages.first_page);
        keep.push_back(v.pages.last_page);
    }
    std::sort(out.begin(), out.end());
    // Neighbouring values name their shared page twice, and a page must be freed once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::sort(keep.begin(), keep.end());
    for (std::uint32_t page : out)
        if (!std::binary_search(keep.begin(), keep.end(), page)) section_->cache->free_page(page, section_->trx);
}

// The order is fixed: note the page references, read the values into memory with the grid and
// codes still in place, free the pages, and only then drop the grid.
void huffShapeCompressor::fall_back_to_raw() {
    std::vector<chain_value_t> gone = paged_values();
    gone.insert(gone.end(), handed_over_.begin(), handed_over_.end());
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (shape_handle_t* s = slot_of(r)) make_plain(*s);
    free_chain_pages(gone, {});
    handed_over_.clear();
    chain_end_.reset();
    set_grid(shape_grid_t{});
    page_mode_ = false;
    pages_stale_ = false;
    codes_from_decode_ = false;
    raw_bits_ = 0;
    unholdable_rows_ = 0;
    // Prices the block anew in raw form, as append would have done row by row.
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (shape_handle_t* s = slot_of(r))
            raw_bits_ += 8 * std::int64_t{s->size} + 32;
}

std::uint32_t huffShapeCompressor::page_size_of() const {
    // Raises rather than guessing a size. Code that can work without a storage tests the cache
    // before it gets here.
    if (section_ == nullptr || section_->cache == nullptr) throw_engine_error("shape column without a storage");
    return static_cast<std::uint32_t>(section_->cache->store().page_size());
}

// --- pricing ---

void huffShapeCompressor::price(const shape_handle_t& slot) {
    // Counts one coded value in running_. The old statistics are cleared at this point and not in
    // clear(), which spares decoded blocks the work.
    if (running_stale_) {
        running_->reset();
        running_stale_ = false;
    }
    coders_t& c = *running_;
    c.type.addValue64(slot.shape_type);
    c.points.addValue64(slot.point_count);
    c.parts.addValue64(slot.part_count);
    if (slot.point_count > 0) {
        c.first_x.addValue64(slot.grid_x);
        c.first_y.addValue64(slot.grid_y);
    }
    // With fewer than 2 points there are no deltas, and a value's stream exists only for its
    // deltas and part lengths.
    if (slot.point_count < 2) return;
    coded_t v;
    if (!load_coded(slot, v)) damaged();
    bool stale = false;
    // Runs start from 0 as they do in the encoders, so a value's price does not depend on the
    // value before it.
    c.delta_x.set_previous(0);
    c.delta_x.addValues64(v.deltas, v.n - 1, 16, stale);
    stale = false;
    c.delta_y.set_previous(0);
    // The x and y deltas lie in turn, 8 bytes each, so both axes are read with a stride of 16 and
    // y starts 8 bytes in.
    c.delta_y.addValues64(v.deltas + 8, v.n - 1, 16, stale);
    if (v.parts > 1) {
        stale = false;
        c.lengths.set_previous(0);
        c.lengths.addValues(v.lengths, v.parts - 1, 4, stale);
    }
}

void huffShapeCompressor::reprice_all() {
    // Needs the rows to be coded already, as price() reads the grid fields of the slot;
    // choose_grid calls it only after code_all succeeded.
    running_->reset();
    running_stale_ = false;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (const shape_handle_t* s = slot_of(r)) price(*s);
}

// --- coded values ---

std::uint8_t* huffShapeCompressor::value_memory(std::size_t bytes, std::uint8_t& owned) const {
    arena_t* arena = section_ != nullptr ? section_->arena : nullptr;
    void* p = arena != nullptr ? arena->alloc(bytes) : kvd_alloc(bytes);
    if (p == nullptr) throw_engine_error("out of memory");
    // Memory from the arena is not the slot's to free, hence owned = 0; heap memory is, and the
    // slot must release it.
    owned = arena != nullptr ? 0 : 1;
    return static_cast<std::uint8_t*>(p);
}

namespace {

// Decodes a value's own stream (part lengths, x deltas, y deltas) with the column's codes.
void decode_stream(huffShapeCompressor::coders_t& c, const std::uint8_t* bytes, std::size_t length,
                   huffShapeCompressor::coded_t& v) {
    // The order lengths, x deltas, y deltas is that of encode_stream. There are no marks between
    // the runs, so the counts in `v` must be right before the call.
    bit_reader_t reader(bytes, length);
    v.own_lengths.assign(v.parts > 1 ? static_cast<std::size_t>(v.parts - 1) : 0, 0);
    v.own_deltas.assign(v.n > 1 ? 2 * static_cast<std::size_t>(v.n - 1) : 0, 0);
    if (v.parts > 1) {
        c.lengths.set_previous(0);
        c.lengths.decodeRun(reader, v.own_lengths.data(), v.parts - 1, 4);
        // The lengths come from storage and are checked before anything uses them to compute part
        // starts; the check takes 64-bit numbers.
        std::vector<std::int64_t> wide(v.own_lengths.begin(), v.own_lengths.end());
        check_part_lengths(wide.data(), v.parts, v.n);
    }
    if (v.n > 1) {
        c.delta_x.set_previous(0);
        c.delta_x.decodeRun64(reader, v.own_deltas.data(), v.n - 1, 16);
        c.delta_y.set_previous(0);
        c.delta_y.decodeRun64(reader, v.own_deltas.data() + 1, v.n - 1, 16);
    }
    // Taken after the vectors have their final size, as a later resize would leave these pointers
    // dangling.
    v.deltas = reinterpret_cast<const std::uint8_t*>(v.own_deltas.data());
    v.lengths = reinterpret_cast<const std::uint8_t*>(v.own_lengths.data());
}

// Writes a value's own stream into `scratch`; returns its length in bytes.
std::size_t encode_stream(huffShapeCompressor::coders_t& c, const huffShapeCompressor::coded_t& v,
                          std::vector<std::uint8_t>& scratch) {
    // The buffer is sized for the longest codes, so the writer does not have to grow it. The
    // result can be 0 bytes when the codes of all the numbers are empty.
    scratch.assign(stream_bound(v.n, v.parts), 0);
    bit_writer_t writer(scratch.data(), scratch.size());
    if (v.parts > 1) {
        c.lengths.set_previous(0);
        c.lengths.encodeRun(writer, v.lengths, v.parts - 1, 4);
    }
    if (v.n > 1) {
        c.delta_x.set_previous(0);
        c.delta_x.encodeRun64(writer, v.deltas, v.n - 1, 16);
        c.delta_y.set_previous(0);
        c.delta_y.encodeRun64(writer, v.deltas + 8, v.n - 1, 16);
    }
    return writer.finish();
}

}  // namespace

// Gives a uniform view of a coded value, whether it is in memory or on pages. False means a
// missing or short buffer, no storage, or a chain that could not be read.
bool huffShapeCompressor::load_coded(const shape_handle_t& slot, coded_t& v) const {
    v.type = slot.shape_type;
    v.n = slot.point_count;
    v.parts = slot.part_count;
    const std::uint32_t bytes = checked_shape_buffer_size(v.type, v.n, v.parts);
    v.first_x = slot.grid_x;
    v.first_y = slot.grid_y;
    if (slot.stored) {
        if (section_ == nullptr || section_->cache == nullptr) return false;
        const std::uint32_t b = payload_bytes(static_cast<std::uint32_t>(section_->cache->store().page_size()));
        std::vector<std::uint8_t> stream(static_cast<std::size_t>(slot.size) + 8, 0);
        if (!blob_pages_t{*section_->cache, section_->trx, b}.read(slot.pages, slot.size, stream.data())) return false;
        // Uses codes_ as they stand. Planning new delta or length codes while a paged value still
        // waits to be read would make its stream undecodable.
        decode_stream(*codes_, stream.data(), stream.size(), v);
        return true;
    }
    if (slot.data == nullptr || slot.size < bytes) return false;
    const ravel::shape_layout_t layout =
        ravel::shape_layout(v.type, static_cast<std::uint32_t>(v.n), static_cast<std::uint32_t>(v.parts));
    // No copy is made for values in memory, so `v` must not be used after the slot's data is
    // freed.
    v.deltas = layout.points != 0 ? slot.data + layout.points : nullptr;
    v.lengths = slot.data + part_array_offset;
    return true;
}

// --- pages ---

void huffShapeCompressor::rewrite_pages() {
    // Works in three passes: load paged values into memory, plan new codes from the values of 2 or
    // more points, then write their streams as a new chain. Each pass needs the one before it to
    // have covered the rows of the block.
    if (section_ == nullptr || section_->cache == nullptr) return;  // no chain to use: the block stays inline
    const std::uint32_t b = payload_bytes(page_size_of());
    blob_pages_t pages{*section_->cache, section_->trx, b};

    // Paged values back into memory, then their old pages freed with those of values other
    // nodes took over: the chain is written anew.
    std::vector<chain_value_t> gone;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s == nullptr || !s->stored) continue;
        coded_t v;
        if (!load_coded(*s, v)) throw_engine_error("shape value: page chain damaged");
        gone.push_back({s->pages, s->size});
        const std::uint32_t bytes = checked_shape_buffer_size(v.type, v.n, v.parts);
        auto* buffer = static_cast<std::uint8_t*>(kvd_alloc(bytes));
        if (buffer == nullptr) throw_engine_error("out of memory");
        ravel::init_shape_buffer(buffer, bytes, v.type, v.n, v.parts, 0);
        if (!v.own_lengths.empty()) std::memcpy(buffer + part_array_offset, v.own_lengths.data(), 4 * v.own_lengths.size());
        const ravel::shape_layout_t layout =
            ravel::shape_layout(v.type, static_cast<std::uint32_t>(v.n), static_cast<std::uint32_t>(v.parts));
        if (!v.own_deltas.empty()) std::memcpy(buffer + layout.points, v.own_deltas.data(), 8 * v.own_deltas.size());
        s->data = buffer;
        s->owned = 1;
        // Until here size was the length of the stream; for a value in memory it is the size of
        // the buffer. The two meanings switch together with `stored`.
        s->size = bytes;
        s->stored = 0;
        s->pages = page_ref_t{};
    }
    gone.insert(gone.end(), handed_over_.begin(), handed_over_.end());
    // Nothing is kept, because the loop above has brought this block's paged values into memory.
    free_chain_pages(gone, {});
    handed_over_.clear();
    chain_end_.reset();

    // The codes of the value streams, planned from every value.
    stream_runs_t runs;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        const shape_handle_t* s = slot_of(r);
        if (s == nullptr || s->point_count < 2) continue;
        coded_t v;
        if (!load_coded(*s, v)) damaged();
        runs.add(v);
    }
    // From here on the old streams could no longer be read, which is why they were loaded first.
    runs.plan(*codes_);
    for (NumlenCompressor* c : {&codes_->delta_x, &codes_->delta_y, &codes_->lengths}) sync_decode_tables(*c);
    // write_body must now store the headers of these new codes and not the header bits saved by
    // decode.
    codes_from_decode_ = false;

    // Every value with points, back to back from a fresh page.
    std::vector<std::uint8_t> scratch;
    page_ref_t previous{};
    bool have_previous = false;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s == nullptr || s->point_count < 2) continue;
        coded_t v;
        if (!load_coded(*s, v)) damaged();
        const std::size_t length = encode_stream(*codes_, v, scratch);
        // The slot stays in memory with stored = 0; plan and write_body give it the size 0, and
        // decode rebuilds it from the codes alone.
        if (length == 0) continue;  // every code empty: nothing to store
        // With a payload of 4000 bytes, a first stream of 3000 ends on its page at offset 3000. A
        // second of 1500 starts there and ends on the next page at 4500 - 4000 = 500.
        const page_ref_t ref = pages.write(scratch.data(), static_cast<std::uint32_t>(length), have_previous ? &previous : nullptr);
        // The view in `v` ends here; the stream was already built in scratch and written out.
        s->free_data();
        s->stored = 1;
        s->pages = ref;
        s->size = static_cast<std::uint32_t>(length);
        previous = ref;
        have_previous = true;
        // After the loop this names the last value of the chain, which tells free_chain_pages that
        // nothing follows it on its page.
        chain_end_ = chain_value_t{ref, s->size};
    }
    page_mode_ = true;
    pages_stale_ = false;
}

// --- the stored column ---

void huffShapeCompressor::plan() {
    // Gathers the numbers write_body is going to encode and fits the codes to them. Both functions
    // must make the same choices about which numbers are left out, or values would be written that
    // no code was planned for.
    if (!hasGrid) return;
    coders_t& c = *codes_;
    std::vector<std::int64_t> types, points, parts, fx, fy, sizes, firsts, lasts;
    stream_runs_t runs;
    const std::uint32_t b = page_mode_ ? payload_bytes(page_size_of()) : 0;
    bool first_paged = true;
    std::uint32_t last_end = 0;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        const shape_handle_t* s = slot_of(r);
        if (s == nullptr) continue;
        types.push_back(s->shape_type);
        points.push_back(s->point_count);
        parts.push_back(s->part_count);
        if (s->point_count > 0) {
            fx.push_back(s->grid_x);
            fy.push_back(s->grid_y);
        }
        if (s->point_count < 2) continue;
        if (page_mode_) {
            const std::uint32_t size = s->stored ? s->size : 0;
            sizes.push_back(size);
            if (size == 0) continue;
            // A first page is stored for the first paged value and after one that ended exactly at
            // a page's end. Otherwise the value starts where the previous one stopped.
            if (first_paged || last_end == 0) firsts.push_back(s->pages.first_page);
            first_paged = false;
            // A last page is stored only if the stream leaves its first page: 3000 + 1500 is past
            // 4000, while 3000 + 1000 still fits.
            if (std::uint64_t{s->pages.start_offset} + size > b) lasts.push_back(s->pages.last_page);
            last_end = s->pages.end_offset;
            continue;
        }
        coded_t v;
        if (!load_coded(*s, v)) damaged();
        runs.add(v);
    }
    // These columns form one run over the whole block, so a value's number follows that of the row
    // before.
    const std::vector<std::size_t> one_run{0};
    plan_runs(c.type, types, one_run);
    plan_runs(c.points, points, one_run);
    plan_runs(c.parts, parts, one_run);
    plan_runs(c.first_x, fx, one_run);
    plan_runs(c.first_y, fy, one_run);
    // In page mode the delta and length codes are left as they are, because the streams on the
    // pages were written with them.
    if (page_mode_) {
        plan_runs(c.sizes, sizes, one_run);
        plan_runs(c.first_pages, firsts, one_run);
        plan_runs(c.last_pages, lasts, one_run);
    } else {
        runs.plan(c);
    }
}

void huffShapeCompressor::write_body(bit_writer_t& writer) {
    const node_view_t& view = *section_;
    if (!hasGrid) {
        // A 0 bit marks the raw form and a 1 bit the grid form; decode tests it right after the
        // presence bits.
        writer.put_zero();
        for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
            const shape_handle_t* s = slot_of(r);
            if (s == nullptr) continue;
            if (s->codec != nullptr || s->data == nullptr) throw_engine_error("shape value not in raw form");
            writer.put_word(s->size);
            writer.put_bytes(s->data, s->size);
        }
        return;
    }
    coders_t& c = *codes_;
    writer.put_one();
    writer.put_bits(page_mode_ ? 1 : 0, 1);
    if (page_mode_) {
        c.first_pages.writeHeader(writer);
        c.last_pages.writeHeader(writer);
        c.sizes.writeHeader(writer);
    }
    for (NumlenCompressor* h : {&c.type, &c.points, &c.parts, &c.first_x, &c.first_y}) h->writeHeader(writer);
    if (page_mode_ && codes_from_decode_) {
        // The value streams were written with the codes read: their headers go back as they came.
        std::uint64_t left = read_header_length_;
        // The saved bits come in words of 32 with a shorter last one: 70 bits are written back as
        // 32, 32 and 6.
        for (std::uint32_t word : read_header_bits_) {
            const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32));
            if (n == 0) break;
            writer.put_bits(word, n);
            left -= static_cast<std::uint64_t>(n);
        }
    } else {
        for (NumlenCompressor* h : {&c.delta_x, &c.delta_y, &c.lengths}) h->writeHeader(writer);
    }
    // Stored as exact bit patterns, so a reader computes the same coordinates. decode reads them
    // in this order: both origins, then both steps.
    for (const double d : {originX, originY, stepX, stepY}) writer.put_u64(std::bit_cast<std::uint64_t>(d));

    const std::uint32_t b = page_mode_ ? payload_bytes(page_size_of()) : 0;
    bool first_paged = true;
    std::uint32_t last_page = 0;
    std::uint32_t last_end = 0;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const shape_handle_t* s = slot_of(r);
        if (s == nullptr) continue;
        if (s->codec != static_cast<const shape_codec_t*>(this)) throw_engine_error("shape value not on the block's grid");
        c.type.encodeValue64(writer, s->shape_type);
        c.points.encodeValue64(writer, s->point_count);
        c.parts.encodeValue64(writer, s->part_count);
        if (s->point_count > 0) {
            c.first_x.encodeValue64(writer, s->grid_x);
            c.first_y.encodeValue64(writer, s->grid_y);
        }
        if (s->point_count < 2) continue;
        if (page_mode_) {
            const std::uint32_t size = s->stored ? s->size : 0;
            c.sizes.encodeValue64(writer, size);
            if (size == 0) continue;
            const page_ref_t& ref = s->pages;
            if (first_paged) {
                // The first offset is the only one stored, in 13 bits, so it must be below 8192.
                if (ref.start_offset >= (1u << offset_bits)) throw_engine_error("shape value: first offset beyond 13 bits");
                c.first_pages.encodeValue64(writer, ref.first_page);
                writer.put_bits(ref.start_offset, offset_bits);
            } else if (last_end != 0) {
                // The reader is not told this start; it takes the end of the previous value. A gap
                // or a changed order would send it to the wrong bytes, so it is refused while
                // writing.
                if (ref.first_page != last_page || ref.start_offset != last_end)
                    throw_engine_error("shape value: page chain out of order");
            } else {
                if (ref.start_offset != 0) throw_engine_error("shape value: page chain out of order");
                c.first_pages.encodeValue64(writer, ref.first_page);
            }
            first_paged = false;
            if (std::uint64_t{ref.start_offset} + size > b) c.last_pages.encodeValue64(writer, ref.last_page);
            last_page = ref.last_page;
            last_end = ref.end_offset;
            continue;
        }
        coded_t v;
        if (!load_coded(*s, v)) damaged();
        // Inline values are written as x deltas, y deltas, lengths, while a paged stream has the
        // lengths first. decode_grid_values and decode_stream follow the same two orders.
        c.delta_x.set_previous(0);
        c.delta_x.encodeRun64(writer, v.deltas, v.n - 1, 16);
        c.delta_y.set_previous(0);
        c.delta_y.encodeRun64(writer, v.deltas + 8, v.n - 1, 16);
        if (v.parts > 1) {
            c.lengths.set_previous(0);
            c.lengths.encodeRun(writer, v.lengths, v.parts - 1, 4);
        }
    }
}

// Measures by really encoding into scratch memory. It is not a pure query: it may convert rows,
// drop the grid, rewrite the pages and plan codes_ anew, and encode depends on those effects.
std::int32_t huffShapeCompressor::exact_bits() {
    // Values the block is not yet coded for are brought into its form first.
    if (hasGrid) {
        // After a failure without lent rows the block has become raw and is measured as such
        // below.
        if (!code_all()) {
            if (lent_) return shape_unholdable_bits;
        } else if (page_mode_ && pages_stale_) {
            rewrite_pages();
        }
    } else {
        // Rows may still be coded by another block, and the raw form stores plain bytes only.
        for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
            if (shape_handle_t* s = slot_of(r)) make_plain(*s);
    }
    plan();
    // The saved header bits are written back as they came and can be of any length, so they are
    // added to the fixed allowance.
    std::size_t bound = 4096 + read_header_bits_.size() * 4;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        const shape_handle_t* s = slot_of(r);
        bound += 1;
        if (s == nullptr) continue;
        // With a grid: seven numbers, a page reference and the inline stream, codes of up to 32
        // bits and up to 63 raw bits each.
        bound += hasGrid ? 128 + (page_mode_ ? 0 : stream_bound(s->point_count, s->part_count)) : 4 + std::size_t{s->size};
    }
    std::vector<std::uint8_t> scratch(bound);
    bit_writer_t writer(scratch.data(), scratch.size());
    // If the bitmap reports that no values follow, the body is left out; encode and decode branch
    // on the same result.
    if (presence_.write_with_index(writer)) write_body(writer);
    const std::uint64_t bits = writer.bit_position() + static_cast<std::uint64_t>(index_bits());
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bits, 0x7FFFFFFF));
}

void huffShapeCompressor::encode(bit_writer_t& writer) {
    // The forms and codes encode writes (the size itself is not needed here).
    if (exact_bits() == shape_unholdable_bits && lent_) throw_engine_error("shape value does not fit the column's grid");
    if (!presence_.write_with_index(writer)) {
        // Rows moved away may still be coded on the grid.
        if (!lent_) set_grid(shape_grid_t{});
        return;
    }
    write_body(writer);
}

void huffShapeCompressor::decode(bit_reader_t& reader) {
    // Comes first because rows still coded by this block are read back with the grid and codes
    // that the rest of this function replaces.
    reset_statistics();
    fresh_ = false;
    exact_ = 0;
    if (!presence_.read_with_index(reader)) return;
    if (reader.get_bits(1) == 0) {
        decode_raw_values(reader);
        return;
    }
    coders_t& c = *codes_;
    const bool pages = reader.get_bits(1) != 0;
    if (pages) {
        c.first_pages.readHeader(reader);
        c.last_pages.readHeader(reader);
        c.sizes.readHeader(reader);
    }
    for (NumlenCompressor* h : {&c.type, &c.points, &c.parts, &c.first_x, &c.first_y}) h->readHeader(reader);
    // A copy of the reader marks where the delta headers begin. They are read twice: once as codes
    // and once as raw bits for write_body, since streams on pages stay tied to these codes.
    bit_reader_t headers = reader;
    for (NumlenCompressor* h : {&c.delta_x, &c.delta_y, &c.lengths}) h->readHeader(reader);
    read_header_length_ = reader.bit_position() - headers.bit_position();
    for (std::uint64_t left = read_header_length_; left > 0;) {
        const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32));
        read_header_bits_.push_back(headers.get_bits(n));
        left -= static_cast<std::uint64_t>(n);
    }
    double g[4];
    for (double& d : g) {
        d = std::bit_cast<double>(reader.get_u64());
        if (!std::isfinite(d)) damaged();
    }
    // A step of zero or below would put different grid numbers on one point or mirror them, so it
    // counts as damage.
    if (!(g[2] > 0) || !(g[3] > 0)) damaged();
    // The grid takes origin and step axis by axis, whereas the stored order is both origins and
    // then both steps; hence the indexes 0, 2, 1, 3.
    set_grid(shape_grid_t{true, g[0], g[2], g[1], g[3]});
    page_mode_ = pages;
    codes_from_decode_ = pages;
    decode_grid_values(reader, pages);
}

void huffShapeCompressor::decode_raw_values(bit_reader_t& reader) {
    const node_view_t& view = *section_;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s == nullptr) continue;
        s->free_data();
        const std::uint32_t size = reader.get_word();
        // Widened before the product: a size word of 0x20000000 times 8 is 2^32 and would become 0
        // in 32 bits.
        reader.require(std::uint64_t{size} * 8);
        if (size < 4) damaged();
        std::uint8_t owned = 0;
        std::uint8_t* bytes = value_memory(std::size_t{size} + 1, owned);
        reader.get_bytes(bytes, size);
        bytes[size] = 0;
        const std::uint32_t need = shape_buffer_byte_size(bytes, size);
        const std::int32_t type = ravel::shape_bytes::read_i32(bytes);
        if (need == 0 || need > size || !is_shape_type_code(type)) {
            // The slot does not hold these bytes yet, so heap memory has to be freed here before
            // the exception leaves.
            if (owned) kvd_free(bytes);
            damaged();
        }
        s->clear();
        s->data = bytes;
        s->owned = owned;
        s->size = size;
        const ravel::shp_t shape(bytes, size);
        // The counts and the first point are cached in the slot, so it carries the same fields as
        // one read from the grid form.
        s->shape_type = type;
        s->point_count = std::max(shape.num_points(), 0);
        s->part_count = std::max(shape.num_parts(), 0);
        if (s->point_count > 0) {
            std::memcpy(&s->first_x, shape.points(), 8);
            std::memcpy(&s->first_y, reinterpret_cast<const std::uint8_t*>(shape.points()) + 8, 8);
        }
    }
}

// Mirrors the row loop of write_body. Paged values just get their reference and are read when
// somebody asks for them; the others are decoded into buffers at once.
void huffShapeCompressor::decode_grid_values(bit_reader_t& reader, bool pages) {
    coders_t& c = *codes_;
    const node_view_t& view = *section_;
    const std::uint32_t b = pages ? payload_bytes(page_size_of()) : 0;
    const std::uint64_t page_count = pages ? section_->cache->store().free_map().size() : 0;
    bool first_paged = true;
    std::uint32_t last_page = 0;
    std::uint32_t last_end = 0;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* s = slot_of(r);
        if (s == nullptr) continue;
        s->free_data();
        s->clear();
        const auto type = static_cast<std::int32_t>(c.type.decodeValue64(reader));
        const auto n = static_cast<std::int32_t>(c.points.decodeValue64(reader));
        const auto p = static_cast<std::int32_t>(c.parts.decodeValue64(reader));
        // Counts from storage are checked before they size a buffer or set the length of a run.
        const std::uint32_t bytes = checked_shape_buffer_size(type, n, p);
        s->codec = this;
        s->shape_type = type;
        s->point_count = n;
        s->part_count = p;
        if (n > 0) {
            s->grid_x = c.first_x.decodeValue64(reader);
            s->grid_y = c.first_y.decodeValue64(reader);
            s->first_x = static_cast<double>(s->grid_x) * stepX + originX;
            s->first_y = static_cast<double>(s->grid_y) * stepY + originY;
        }
        std::uint32_t stream = 0;
        if (n > 1 && pages) {
            stream = static_cast<std::uint32_t>(c.sizes.decodeValue64(reader));
            if (stream > 0x7FFFFFFFu) damaged();
            if (stream > 0) {
                page_ref_t ref{};
                // Three ways to find the start: page and offset are stored for the first paged
                // value, both follow from the previous value if that ended inside a page, and
                // after a full page a new page number is read with offset 0.
                if (first_paged) {
                    ref.first_page = static_cast<std::uint32_t>(c.first_pages.decodeValue64(reader));
                    ref.start_offset = reader.get_bits(offset_bits);
                } else if (last_end != 0) {
                    ref.first_page = last_page;
                    ref.start_offset = last_end;
                } else {
                    ref.first_page = static_cast<std::uint32_t>(c.first_pages.decodeValue64(reader));
                }
                first_paged = false;
                // Tested before the end is computed, as the rule for the last page assumes a start
                // inside the payload.
                if (ref.start_offset >= b) throw_engine_error("shape column: page offset past the payload");
                const std::uint64_t end = std::uint64_t{ref.start_offset} + stream;
                ref.last_page = end > b ? static_cast<std::uint32_t>(c.last_pages.decodeValue64(reader)) : ref.first_page;
                // With a payload of 4000, start 3000 and stream 1500 the end is 4500, so a last
                // page is read and the end offset is 500. A stream of 1000 ends at 4000: no last
                // page is read, the offset is 0 and the next value reads its own first page.
                ref.end_offset = static_cast<std::uint32_t>(end % b);
                if (!blob_ref_plausible(ref, stream, b, page_count))
                    throw_engine_error("shape column: pages outside the storage");
                s->stored = 1;
                s->pages = ref;
                s->size = stream;
                last_page = ref.last_page;
                last_end = ref.end_offset;
                continue;
            }
        }
        // In memory: the header, the part lengths and the deltas in the buffer's arrays.
        std::uint8_t owned = 0;
        std::uint8_t* buffer = value_memory(bytes, owned);
        ravel::init_shape_buffer(buffer, bytes, type, n, p, 0);
        // The slot takes the buffer before the runs are decoded, so it is not lost if one of them
        // raises.
        s->data = buffer;
        s->owned = owned;
        s->size = bytes;
        if (n < 2) continue;
        const ravel::shape_layout_t layout = ravel::shape_layout(type, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(p));
        coded_t v;
        v.n = n;
        v.parts = p;
        if (pages) {
            // An empty stream: every code is empty, so the values come from the codes alone.
            const std::uint8_t nothing[8] = {};
            decode_stream(c, nothing, sizeof nothing, v);
        } else {
            c.delta_x.set_previous(0);
            // Inline deltas go straight into the point array, x at 0 and y at 8 bytes in. The
            // lengths pass through a vector because they have to be checked first.
            c.delta_x.decodeRun64(reader, buffer + layout.points, n - 1, 16);
            c.delta_y.set_previous(0);
            c.delta_y.decodeRun64(reader, buffer + layout.points + 8, n - 1, 16);
            if (p > 1) {
                v.own_lengths.assign(static_cast<std::size_t>(p - 1), 0);
                c.lengths.set_previous(0);
                c.lengths.decodeRun(reader, v.own_lengths.data(), p - 1, 4);
                std::vector<std::int64_t> wide(v.own_lengths.begin(), v.own_lengths.end());
                check_part_lengths(wide.data(), p, n);
            }
        }
        // Filled only when decode_stream produced the deltas; for inline values they are in the
        // buffer already and this copy is skipped.
        if (!v.own_deltas.empty()) std::memcpy(buffer + layout.points, v.own_deltas.data(), 8 * v.own_deltas.size());
        if (!v.own_lengths.empty()) std::memcpy(buffer + part_array_offset, v.own_lengths.data(), 4 * v.own_lengths.size());
    }
}

// --- callbacks ---

namespace {

// Gives nullptr for slots without this class as codec and for blocks that have no grid, so the
// callbacks can decline with false or 0.
huffShapeCompressor* owner_of(const shape_handle_t& slot) {
    auto* c = dynamic_cast<huffShapeCompressor*>(gridInfo::of(slot));
    return c != nullptr && c->hasGrid ? c : nullptr;
}

// Point i of a coded value from point i - 1, as every reader rebuilds it.
struct point_walk_t {
    const gridInfo& grid;
    const huffShapeCompressor::coded_t& v;
    // The walk carries two positions: gx and gy are exact grid numbers, x and y the running
    // coordinates.
    std::int64_t gx = 0, gy = 0;
    double x = 0, y = 0;

    // Steps must be taken in order from 0, because each adds to the one before. From grid number
    // 1000 with step 0.5 and origin 10, x is 510; a delta of -3 gives gx = 997 and x = -1.5 + 510
    // = 508.5.
    void step(std::int32_t i) {
        if (i == 0) {
            gx = v.first_x;
            gy = v.first_y;
            x = static_cast<double>(gx) * grid.stepX + grid.originX;
            y = static_cast<double>(gy) * grid.stepY + grid.originY;
            return;
        }
        const std::int64_t dx = v.delta(2 * static_cast<std::size_t>(i - 1));
        const std::int64_t dy = v.delta(2 * static_cast<std::size_t>(i - 1) + 1);
        gx = wrapping_add(gx, dx);
        gy = wrapping_add(gy, dy);
        // The coordinate grows from the previous double and is not computed anew from gx, which
        // can round differently. Shapes, extents and cursors share this code, so they agree to the
        // last bit.
        x = static_cast<double>(dx) * grid.stepX + x;
        y = static_cast<double>(dy) * grid.stepY + y;
    }
};

}  // namespace

// Rebuilds the full shape from the coded value, in the arena if there is one and otherwise in
// memory of the shape's own.
bool huffShapeCompressor::get_shape_cb(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) {
    huffShapeCompressor* c = owner_of(slot);
    coded_t v;
    if (c == nullptr || !c->load_coded(slot, v)) return false;
    const std::uint32_t bytes = checked_shape_buffer_size(v.type, v.n, v.parts);
    // The counts are checked above, so a buffer that cannot be had is memory running out, never
    // a damaged value.
    if (arena != nullptr) {
        void* memory = arena->alloc(bytes);
        if (memory == nullptr) throw_engine_error("out of memory");
        if (!shape.attach_init(memory, bytes, v.type, v.n, v.parts)) return false;
    } else if (!shape.init(v.type, v.n, v.parts)) {
        throw_engine_error("out of memory");
    }
    auto* out = reinterpret_cast<std::uint8_t*>(shape.get_buffer());
    const ravel::shape_layout_t layout = ravel::shape_layout(v.type, static_cast<std::uint32_t>(v.n), static_cast<std::uint32_t>(v.parts));
    point_walk_t walk{*c, v};
    double box[4] = {0, 0, 0, 0};  // xmin, ymin, xmax, ymax: the header's order
    for (std::int32_t i = 0; i < v.n; ++i) {
        walk.step(i);
        const double xy[2] = {walk.x, walk.y};
        std::memcpy(out + layout.points + 16 * static_cast<std::size_t>(i), xy, 16);
        if (i == 0) {
            box[0] = box[2] = walk.x;
            box[1] = box[3] = walk.y;
        } else {
            box[0] = std::min(box[0], walk.x);
            box[1] = std::min(box[1], walk.y);
            box[2] = std::max(box[2], walk.x);
            box[3] = std::max(box[3], walk.y);
        }
    }
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < v.parts; ++i) {
        std::memcpy(out + part_array_offset + 4 * static_cast<std::size_t>(i), &start, 4);
        // Turns lengths back into starts: 5 and 4 with three parts give 0, 5 and 9. The last part
        // has no stored length, so none is read for it.
        if (i + 1 < v.parts) start += v.length(static_cast<std::size_t>(i));
    }
    // The extent found on the way; types with more than x and y (only from foreign blocks) have
    // their ranges recomputed.
    if (v.n > 0 && layout.general != ravel::shape_general_point && !layout.has_z && !layout.has_m)
        std::memcpy(out + 4, box, sizeof box);
    else
        shape.update_extent();
    return true;
}

bool huffShapeCompressor::get_extent_cb(const shape_handle_t& slot, ravel::bbox_t& box) {
    huffShapeCompressor* c = owner_of(slot);
    coded_t v;
    // A shape without points has no extent: the answer is false and `box` is left alone.
    if (c == nullptr || slot.point_count <= 0 || !c->load_coded(slot, v)) return false;
    point_walk_t walk{*c, v};
    walk.step(0);
    box.state = ravel::bbox_t::finite;
    box.xmin = box.xmax = walk.x;
    box.ymin = box.ymax = walk.y;
    // The coded form does not store the extent, so the deltas are walked to the end, and paged
    // values are read from their pages for it.
    for (std::int32_t i = 1; i < v.n; ++i) {
        walk.step(i);
        box.xmin = std::min(box.xmin, walk.x);
        box.xmax = std::max(box.xmax, walk.x);
        box.ymin = std::min(box.ymin, walk.y);
        box.ymax = std::max(box.ymax, walk.y);
    }
    return true;
}

bool huffShapeCompressor::open_cursor_cb(const shape_handle_t& slot, shape_point_cursor_t& cursor) {
    huffShapeCompressor* c = owner_of(slot);
    coded_t v;
    if (c == nullptr || !c->load_coded(slot, v)) return false;
    cursor.stream_size = slot.stored ? static_cast<std::int32_t>(slot.size) : 0;
    if (!v.own_deltas.empty()) {
        // Handing the decoded deltas to the cursor means that a paged stream is decoded once and
        // not for each batch of points. The data pointer is taken from the vector's new home.
        cursor.numbers = std::move(v.own_deltas);
        cursor.data = reinterpret_cast<const std::uint8_t*>(cursor.numbers.data());
    } else {
        // Here the cursor looks into the slot's own buffer, which must outlive it.
        cursor.data = v.deltas;
    }
    cursor.starts.assign(static_cast<std::size_t>(v.parts), 0);
    // Part starts are running sums of the lengths, with 0 for the first part.
    for (std::int32_t i = 1; i < v.parts; ++i)
        cursor.starts[static_cast<std::size_t>(i)] = cursor.starts[static_cast<std::size_t>(i - 1)] + v.length(static_cast<std::size_t>(i - 1));
    cursor.part_starts = cursor.starts.data();
    cursor.delivered = 0;
    return true;
}

// Delivers the next points of an open cursor and returns how many. A positive count asks for
// coordinate pairs, a negative one for a single point as raw grid numbers. With 10 points and
// count 4 the calls return 4, 4, 2 and then 0.
std::int32_t huffShapeCompressor::read_points_cb(const shape_handle_t& slot, shape_point_cursor_t& cursor, void* out,
                                                 std::int32_t count) {
    huffShapeCompressor* c = owner_of(slot);
    if (c == nullptr || count == 0 || cursor.remaining() == 0) return 0;
    coded_t v;  // a view of the cursor's deltas
    v.first_x = slot.grid_x;
    v.first_y = slot.grid_y;
    v.deltas = cursor.data;
    // The walk resumes from the position the last call saved. For the first point these values do
    // not matter, as step 0 sets them from the slot.
    point_walk_t walk{*c, v, cursor.last_grid_x, cursor.last_grid_y, cursor.last_x, cursor.last_y};
    const std::int32_t m = count < 0 ? 1 : std::min(count, cursor.remaining());
    for (std::int32_t k = 0; k < m; ++k) {
        walk.step(cursor.delivered);
        if (count > 0) {
            const double xy[2] = {walk.x, walk.y};
            std::memcpy(static_cast<std::uint8_t*>(out) + 16 * static_cast<std::size_t>(k), xy, 16);
        } else {
            // Grid numbers are delivered as two int64, the same 16 bytes as a pair of doubles.
            const std::int64_t g[2] = {walk.gx, walk.gy};
            std::memcpy(out, g, 16);
        }
        ++cursor.delivered;
    }
    // Both positions must be saved: the next delta is added to them, and a coordinate recomputed
    // from the grid number could differ in its last bits.
    cursor.last_grid_x = walk.gx;
    cursor.last_grid_y = walk.gy;
    cursor.last_x = walk.x;
    cursor.last_y = walk.y;
    return m;
}

void register_huff_shape_compressor() { register_compressor<huffShapeCompressor>(family_shape, 2); }

}  // namespace kvd
