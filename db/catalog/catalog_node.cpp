#include "db/catalog/catalog_node.h"

#include "db/engine/row_layout.h"
#include "db/runtime/error.h"

#include <new>

namespace kvd {

catalog_node_t::catalog_node_t(const row_layout_t& layout) : layout_(layout)
{
    view_.layout = &layout_;
    view_.arena = &arena_;
    compressors_ = layout_.create_compressors(&view_);
    first_flag = 1;
}

catalog_node_t::~catalog_node_t()
{
    clear();
    layout_.free_compressors(&compressors_);
}

void catalog_node_t::clear()
{
    for (std::uint32_t i = 0; i < view_.row_count; ++i)
        layout_.clear_row(*view_.rows[i]);
    view_.row_count = 0;
    view_.rows = nullptr;
    view_.leading_link = 0;
    level_ = 0;
    arena_.free_all();
}

void catalog_node_t::reset(std::int32_t level, std::uint32_t count)
{
    clear();
    level_ = level;
    if (count == 0)
        return;
    auto** rows = static_cast<row_t**>(arena_.alloc(sizeof(row_t*) * count));
    auto* entries = static_cast<node_entry_t*>(arena_.alloc(sizeof(node_entry_t) * count));
    if (rows == nullptr || entries == nullptr)
        throw_engine_error("out of memory");
    view_.rows = rows;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* e = new (&entries[i]) node_entry_t();
        e->row.present = static_cast<std::uint8_t>(layout_.count() & 0xFF);
        layout_.init_row(e->row, &arena_);
        rows[i] = &e->row;
        // Counted as it is made, so clear reaches every initialised row if a later one fails.
        view_.row_count = i + 1;
    }
    view_.leading_link = level > 0 ? 1 : 0;
    // The link entry of an interior node carries no row.
    if (level > 0)
        layout_.clear_row(*rows[0]);
}

}  // namespace kvd
