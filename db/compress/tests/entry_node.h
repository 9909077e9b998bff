// A node of entries (a row, then its child page word) over a one-column layout, for the numeric
// compressors to read and fill; rows may be dropped from the node's view to model removals.
#pragma once

#include "db/compress/compressor.h"
#include "db/engine/compressor_set.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/row_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kvd::testing {

// Column 0's integer of each row, empty for a row without one.
inline std::vector<std::optional<std::int64_t>> int_values(const row_layout_t& layout, const std::vector<row_t*>& rows) {
    std::vector<std::optional<std::int64_t>> out;
    for (row_t* r : rows) {
        std::int64_t* slot = nullptr;
        if (layout.get_int(*r, 0, &slot))
            out.emplace_back(*slot);
        else
            out.emplace_back();
    }
    return out;
}

class entry_node_t {
public:
    entry_node_t(std::int32_t type, std::size_t n, bool leading_link = false)
        : layout_(1, &type), entries_(new node_entry_t[n]) {
        for (std::size_t i = 0; i < n; ++i) {
            entries_[i].row.present = 1;
            layout_.init_row(entries_[i].row, nullptr);
            pointers_.push_back(&entries_[i].row);
        }
        view_.leading_link = leading_link ? 1 : 0;
        sync();
    }

    node_view_t* view() { return &view_; }
    const row_layout_t& layout() const { return layout_; }
    std::size_t size() const { return pointers_.size(); }
    // Row i of the view (after drops).
    row_t& row(std::size_t i) { return *pointers_[i]; }
    node_entry_t& entry(std::size_t i) { return node_entry_t::of(*pointers_[i]); }
    // Takes row i out of the view, as a node does when it deletes the row.
    void drop(std::size_t i) {
        pointers_.erase(pointers_.begin() + static_cast<std::ptrdiff_t>(i));
        sync();
    }

    // Integer columns: an empty optional is a row without a value.
    void set_ints(const std::vector<std::optional<std::int64_t>>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i])
                layout_.set_int(row(i), 0, *values[i]);
            else
                layout_.set_present(row(i), 0, false);
        }
    }
    std::vector<std::optional<std::int64_t>> ints() const { return int_values(layout_, pointers_); }
    // Every row present with a value unlike any written, so that decoding must set both.
    void scramble() {
        for (row_t* r : pointers_) {
            r->present = 1;
            std::memset(r->data, 0xA5, layout_.row_size());
            node_entry_t::of(*r).child = 0xA5A5A5A5u;
        }
    }

private:
    void sync() {
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
        view_.layout = &layout_;
    }

    row_layout_t layout_;
    std::unique_ptr<node_entry_t[]> entries_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

// A node over a one-column layout whose rows each lie on the heap and are freed when the node
// deletes them, as a node's rows are: a compressor still referring to a deleted row reads freed
// memory.
class heap_node_t {
public:
    explicit heap_node_t(std::int32_t type) : layout_(1, &type) {}

    node_view_t* view() { return &view_; }
    const row_layout_t& layout() const { return layout_; }
    row_t& row(std::size_t i) { return *rows_[i]; }
    // A new last row holding column 0 (its value is the caller's to set).
    row_t& add() {
        rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
        sync();
        return *rows_.back();
    }
    // A new last row with an integer, or without a value.
    void add_int(std::optional<std::int64_t> v) {
        row_t& r = add();
        if (v)
            layout_.set_int(r, 0, *v);
        else
            layout_.set_present(r, 0, false);
    }
    // Deletes row i, freeing its bytes.
    void erase(std::size_t i) {
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        sync();
    }

private:
    void sync() {
        pointers_.clear();
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
        view_.layout = &layout_;
    }

    row_layout_t layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

// A compressor from the factory, destroyed and freed as the column compressor set does.
struct owned_t {
    stdACompressor* object;
    owned_t(compressor_family_t family, std::int32_t index, node_view_t* view)
        : object(create_compressor(family, index)) {
        object->set_section(view);
        object->set_column(0);
    }
    ~owned_t() {
        object->~stdACompressor();
        kvd_free(object);
    }
    stdACompressor* operator->() const { return object; }
};

struct image_t {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bits = 0;
    std::int32_t final_bits = 0;
};

// The column as the node writer stores it: index, then the data. Checks the reserved size.
inline image_t write_image(stdACompressor& c) {
    image_t image;
    image.final_bits = c.final_size_bits();
    image.bytes.assign(static_cast<std::size_t>(image.final_bits) / 8 + 64, 0);
    bit_writer_t w(image.bytes.data(), image.bytes.size());
    write_stored(c, w);
    image.bits = w.bit_position();
    image.bytes.resize(w.finish());
    EXPECT_LE(image.bits, static_cast<std::uint64_t>(image.final_bits));
    return image;
}

// Reads an image into a compressor of the family; checks that exactly the column was consumed.
inline void read_image(stdACompressor& c, const image_t& image) {
    bit_reader_t r(image.bytes.data(), image.bytes.size());
    read_stored(c, r);
    EXPECT_EQ(r.bit_position(), image.bits);
}

}  // namespace kvd::testing
