// The node the string compressors' tests fill and read back.
#pragma once

#include "db/compress/bwt_compressor.h"
#include "db/compress/string_compressors.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace string_test {

using texts_t = std::vector<std::optional<std::string>>;

// A node of one string column.
class string_node_t {
public:
    // Without `arena` decoded texts are heap copies the rows own.
    explicit string_node_t(const texts_t& texts, bool arena = true) : texts_(texts) {
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            rows_.push_back(std::make_unique<kvd::row_t>(layout_, nullptr));
            if (texts_[i])
                layout_.set_string_utf8(*rows_.back(), 0, texts_[i]->c_str(), nullptr);
            else
                layout_.set_present(*rows_.back(), 0, false);
            pointers_.push_back(rows_.back().get());
        }
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.arena = arena ? &arena_ : nullptr;
    }
    ~string_node_t() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
    }
    kvd::node_view_t* view() { return &view_; }
    // Bytes the node's arena has handed out (decoded texts land there).
    std::uint64_t arena_bytes() const { return arena_.total(); }
    void set_text(std::size_t row, const char* text) { layout_.set_string_utf8(*rows_[row], 0, text, nullptr); }
    // Points a row's slot at the caller's text (a zero byte after its `length` bytes), which
    // outlives the node: many rows may then spell much text without holding a copy each.
    void share_text(std::size_t row, const char* text, std::uint32_t length) {
        kvd::str_value_t* s = nullptr;
        if (!layout_.get_string(*rows_[row], 0, &s)) return;
        if (s->owned) s->free_data();
        s->data = text;
        s->length = length;
        s->owned = 0;
    }
    // The bytes a row's slot points at (null for a null row).
    const char* data_of(std::size_t row) const {
        kvd::str_value_t* s = nullptr;
        return layout_.get_string(*rows_[row], 0, &s) ? s->data : nullptr;
    }
    texts_t texts() const {
        texts_t out;
        for (const auto& r : rows_) {
            kvd::str_value_t* s = nullptr;
            if (layout_.get_string(*r, 0, &s))
                out.emplace_back(std::string(s->data, s->length));
            else
                out.emplace_back();
        }
        return out;
    }

private:
    texts_t texts_;
    std::int32_t type_ = kvd::column_string;
    kvd::row_layout_t layout_{1, &type_};
    std::vector<std::unique_ptr<kvd::row_t>> rows_;
    std::vector<kvd::row_t*> pointers_;
    kvd::node_view_t view_;
    kvd::arena_t arena_;
};

// A text coder of the factory's entry `index` (1 dictionary, 2 plain, 3 block) over column 0 of
// the node.
inline std::unique_ptr<kvd::stdACompressor> make_coder(std::int32_t index, kvd::node_view_t* view) {
    kvd::register_string_compressors();
    std::unique_ptr<kvd::stdACompressor> c;
    if (index == 1)
        c = std::make_unique<kvd::huffStringCompressor>();
    else if (index == 3)
        c = std::make_unique<kvd::BWTCompressor>();
    else
        c = std::make_unique<kvd::stdStringCompressor>();
    c->set_column(0);
    c->set_section(view);
    return c;
}

}  // namespace string_test
