// A node of rows over a one-column layout, for compressors to read and fill.
#pragma once

#include "db/engine/compressor_set.h"
#include "db/engine/row_layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kvd::testing {

class node_fixture_t {
public:
    // One row per value; an empty optional is a row without a value in column 0.
    explicit node_fixture_t(const std::vector<std::optional<std::int64_t>>& values,
                            std::int32_t type = 3 /* 64-bit integer */)
        : layout_(1, &type) {
        for (const auto& v : values) {
            rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
            if (v) {
                layout_.set_int(*rows_.back(), 0, *v);
            } else {
                layout_.set_present(*rows_.back(), 0, false);
            }
        }
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
        view_.layout = &layout_;
    }
    ~node_fixture_t() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
    }

    node_view_t* view() { return &view_; }
    const row_layout_t& layout() const { return layout_; }
    row_t& row(std::size_t i) { return *rows_[i]; }
    // Every row's value, empty for a row without one.
    std::vector<std::optional<std::int64_t>> values() const {
        std::vector<std::optional<std::int64_t>> out;
        for (const auto& r : rows_) {
            std::int64_t* slot = nullptr;
            if (layout_.get_int(*r, 0, &slot))
                out.emplace_back(*slot);
            else
                out.emplace_back();
        }
        return out;
    }
    // Every row given a value of 0 (so that decoding has to set presence and values).
    void scramble() {
        for (auto& r : rows_) {
            layout_.set_present(*r, 0, true);
            layout_.set_int(*r, 0, -999);
        }
    }

private:
    row_layout_t layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

}  // namespace kvd::testing
