// A node of rows over a one-column raster layout and a raster compressor attached to it, for the
// raster column's tests.
#pragma once

#include "db/compress/compressor.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvd::raster_test {

// A node of rows over a one-column raster layout.
class raster_node_t {
public:
    explicit raster_node_t(std::size_t rows) : layout_(1, &type_) {
        for (std::size_t i = 0; i < rows; ++i) {
            rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
            layout_.set_present(*rows_.back(), 0, false);
        }
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
        view_.layout = &layout_;
    }
    ~raster_node_t() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
    }
    // Row i holds a copy (not owned) of the slot.
    void set(std::size_t i, const raster_handle_t& slot) {
        layout_.set_present(*rows_[i], 0, true);
        layout_.set_raster(*rows_[i], 0, slot);
    }
    // Every row present with an empty slot, so that decoding must set both.
    void scramble() {
        for (auto& r : rows_) layout_.set_present(*r, 0, true);
    }
    void clear(std::size_t i) {
        layout_.clear_row(*rows_[i]);
        layout_.set_present(*rows_[i], 0, false);
    }
    raster_handle_t* slot(std::size_t i) {
        raster_handle_t* s = nullptr;
        return layout_.get_raster(*rows_[i], 0, &s) ? s : nullptr;
    }
    node_view_t* view() { return &view_; }

private:
    std::int32_t type_ = column_raster;
    row_layout_t layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

// A compressor of the blob family entry, attached to a node.
struct compressor_t {
    stdACompressor* object;
    explicit compressor_t(std::int32_t index, node_view_t* view) {
        install_compressor_factory();
        object = create_compressor(family_blob, index);
        object->set_section(view);
        object->set_column(0);
    }
    ~compressor_t() {
        object->~stdACompressor();
        kvd_free(object);
    }
};

}  // namespace kvd::raster_test
