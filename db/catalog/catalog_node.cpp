#include "db/catalog/catalog_node.h"

#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvd {

catalog_node_t::catalog_node_t(const row_layout_t& layout) : layout_(layout)
{
    view_.layout = &layout_;
    view_.arena = &arena_;
    compressors_ = layout_.create_compressors(&view_);
    first_flag = 1;
    int_only_ = layout_.count() != 0;
    for (std::uint32_t c = 0; c < layout_.count(); ++c)
        if (layout_.column_type(c) != column_int64)
            int_only_ = false;
}

catalog_node_t::~catalog_node_t()
{
    clear();
    layout_.free_compressors(&compressors_);
}

void catalog_node_t::clear()
{
    // The rows' memory goes with the arena; only slots that own something need their destroy.
    if (!layout_.plain_slots())
        layout_.release_rows(view_.rows, view_.row_count);
    view_.row_count = 0;
    view_.rows = nullptr;
    view_.leading_link = 0;
    mark_fresh(false);
    data_ = nullptr;
    stride_ = 0;
    level_ = 0;
    arena_.free_all();
}

void catalog_node_t::mark_fresh(bool on)
{
    view_.fresh_data = on ? data_ : nullptr;
    view_.fresh_stride = on && data_ != nullptr ? stride_ : 0;
    view_.fresh_whole = on ? 1 : 0;
}

void catalog_node_t::reset(std::int32_t level, std::uint32_t count)
{
    fill(level, count, true);
}

bool catalog_node_t::reset_for_decode(std::int32_t level, std::uint32_t count)
{
    fill(level, count, !int_only_);
    return int_only_;
}

void catalog_node_t::zero_unheld(std::uint32_t c)
{
    const std::uint32_t offset = layout_.offset(c);
    for (std::uint32_t i = 0; i < view_.row_count; ++i) {
        row_t& row = *view_.rows[i];
        if (row.present <= c && row.data != nullptr)
            std::memset(row.data + offset, 0, sizeof(std::int64_t));
    }
}

void catalog_node_t::fill(std::int32_t level, std::uint32_t count, bool zeroed)
{
    clear();
    level_ = level;
    if (count == 0)
        return;
    // The row pointers and the entries are all written below, so their memory is not zeroed
    // first; only the rows' bytes need the arena's zeroes.
    auto** rows = static_cast<row_t**>(arena_.alloc_uninitialized(sizeof(row_t*) * count));
    auto* entries = static_cast<node_entry_t*>(arena_.alloc_uninitialized(sizeof(node_entry_t) * count));
    // The rows' bytes in one piece of the arena (8-byte aligned per row, as separate pieces
    // would be): a node is decoded whole, so one allocation serves all its rows.
    const std::size_t row_bytes = (std::size_t{layout_.row_size()} + 7) & ~std::size_t{7};
    auto* data = row_bytes == 0 ? nullptr
                 : zeroed       ? static_cast<std::uint8_t*>(arena_.alloc(row_bytes * count))
                                : static_cast<std::uint8_t*>(arena_.alloc_uninitialized(row_bytes * count));
    if (rows == nullptr || entries == nullptr || (row_bytes != 0 && data == nullptr))
        throw_engine_error("out of memory");
    view_.rows = rows;
    data_ = data;
    stride_ = static_cast<std::uint32_t>(row_bytes);
    // Every entry is the same but for its row's bytes: they are written field by field from
    // values worked out once (no read-modify-write of a constructed entry).
    const auto present = static_cast<std::uint8_t>(layout_.count() & 0xFF);
    const auto size = static_cast<std::uint16_t>(layout_.row_size());
    const std::uint8_t flags = data != nullptr ? 0 : row_t::on_heap;
    std::uint8_t* at = data;
    const auto place = [&](std::uint32_t i) -> row_t& {
        auto* e = new (&entries[i]) node_entry_t();
        e->row.data = at;
        e->row.size = size;
        e->row.present = present;
        e->row.flags = flags;
        rows[i] = &e->row;
        at += row_bytes;
        return e->row;
    };
    // When an initialised row is all zero bytes (no slot of the layout sets anything), the rows
    // after the first are initialised already: the arena hands out zeroed memory (unless asked
    // not to, for integer rows the decoder fills).
    bool zero_rows = false;
    std::uint32_t i = 0;
    for (; i < count && !zero_rows; ++i) {
        layout_.init_row(place(i), &arena_);
        if (i == 0 && data != nullptr)
            zero_rows = std::all_of(data, data + layout_.row_size(), [](std::uint8_t b) { return b == 0; });
        // Counted as it is made, so clear reaches every initialised row if a later one fails.
        view_.row_count = i + 1;
    }
    // The rest are ready as placed (nothing here can fail).
    for (; i < count; ++i)
        place(i);
    view_.row_count = count;
    view_.leading_link = level > 0 ? 1 : 0;
    // The link entry of an interior node carries no row.
    if (level > 0)
        layout_.clear_row(*rows[0]);
}

}  // namespace kvd
