#include "db/catalog/key_index.h"

#include "db/catalog/node_builder.h"
#include "db/catalog/btree_codec.h"
#include "db/catalog/bulk_build.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace kvd {
namespace {

std::u16string numbered_name(const std::u16string& name, std::uint32_t number)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp%04u", static_cast<unsigned>(number % 10000));
    std::u16string out = name;
    for (const char* p = suffix; *p != 0; ++p)
        out.push_back(static_cast<char16_t>(*p));
    return out;
}

int compare_keys(item_t a, item_t b, void* user)
{
    const auto& layout = *static_cast<const row_layout_t*>(user);
    return layout.compare(*reinterpret_cast<const row_t*>(a), *reinterpret_cast<const row_t*>(b));
}

// A view of a row's first columns; it never frees the data it shows.
struct row_prefix_t {
    row_prefix_t(const row_t& source, std::uint32_t columns)
    {
        row.data = source.data;
        row.size = source.size;
        row.present = static_cast<std::uint8_t>(source.present < columns ? source.present : columns);
        row.flags = 0;
    }
    ~row_prefix_t() { row.data = nullptr; }
    row_t row;
};

}  // namespace

// ---- entry_list_t ----

entry_list_t::entry_list_t(std::uint32_t limit) : limit_(limit != 0 ? limit : collection_limit) {}

void entry_list_t::push(item_t item)
{
    arena_.push_front(&head_, item);
    ++held_;
    sorted_ = false;
}

void entry_list_t::sort(item_compare_t compare, void* user)
{
    if (sorted_)
        return;
    head_ = list_merge_sort(head_, compare, user);
    position_ = nullptr;
    sorted_ = true;
}

bool entry_list_t::next(item_t& out)
{
    if (!readable() || !sorted_ || position_ == nullptr)
        return false;
    out = position_->item;
    position_ = position_->next;
    return true;
}

void entry_list_t::clear()
{
    head_ = nullptr;
    position_ = nullptr;
    arena_.free_all();
    held_ = 0;
    added_ = 0;
    sorted_ = false;
}

// ---- key_index_t ----

key_index_t::key_index_t(page_cache_t* cache, const std::u16string& name, std::uint32_t column_count,
                         const std::int32_t* column_types, std::uint32_t limit)
    : cache_(cache), name_(name), keys_(limit)
{
    for (std::uint32_t i = 0; i < column_count; ++i)
        types_.push_back(index_column_type(column_types[i]));
    types_.push_back(column_int64);
    layout_ = std::make_unique<row_layout_t>(static_cast<std::uint32_t>(types_.size()), types_.data());
    temp_name_ = numbered_name(name_, name_counter_);
}

key_index_t::~key_index_t()
{
    discard_tree();
    for (const list_cell_t* cell = keys_.head(); cell != nullptr; cell = cell->next)
        layout_->clear_row(const_cast<row_t&>(key_of(cell)));
}

tree_handle_t* key_index_t::make_tree(tree_descriptor_t& root, std::uint32_t column_count,
                                      const std::int32_t* column_types)
{
    if (cache_ == nullptr)
        return nullptr;
    return cache_->get_tree(nullptr, root, column_count, column_types, compression_mode_1);
}

void key_index_t::discard_tree() noexcept
{
    if (tree_ == nullptr || cache_ == nullptr)
        return;
    try {
        // Dropping frees every page of the tree.
        cache_->drop_tree(tree_, nullptr);
    } catch (...) {
        // The tree lives in scratch storage that goes with the schema; its pages are lost with
        // it. Its handle still goes now: it refers to a descriptor that goes with this index.
        try {
            cache_->close_tree(tree_, nullptr);
        } catch (...) {
        }
    }
    tree_ = nullptr;
}

bool key_index_t::create_tree()
{
    if (tree_ != nullptr)
        return true;
    if (cache_ == nullptr || tree_given_up_)
        return false;
    roots_.push_back(std::make_unique<tree_descriptor_t>());
    tree_ = make_tree(*roots_.back(), layout_->count(), types_.data());
    if (tree_ == nullptr)
        roots_.pop_back();
    return tree_ != nullptr;
}

int key_index_t::add(const row_t& key)
{
    if (tree_ == nullptr)
        create_tree();
    if (!keys_.admit())
        return -1;
    auto* row = static_cast<row_t*>(keys_.arena().alloc(sizeof(row_t)));
    if (row == nullptr)
        throw_engine_error("out of memory");
    new (row) row_t();
    row->present = 0;
    layout_->copy_row(*row, key, &keys_.arena(), true);
    keys_.push(reinterpret_cast<item_t>(row));
    tree_current_ = false;
    return 0;
}

void key_index_t::sort_keys()
{
    keys_.sort(compare_keys, layout_.get());
    if (tree_ == nullptr || tree_current_)
        return;
    tree_rewriting();
    // The keys go into the tree cut to its columns (a spatial tree has no extra column); the
    // tree they replace goes once the new one is in place.
    catalog_tree_t& tree = catalog_tree_of(*tree_);
    const row_layout_t& tree_layout = *tree.layout();
    recording_sink_t sink(*cache_, nullptr);
    try {
        node_builder builder(tree_layout, sink);
        for (const list_cell_t* cell = keys_.head(); cell != nullptr; cell = cell->next) {
            const row_prefix_t view(key_of(cell), tree_layout.count());
            builder.add(view.row);
        }
        const std::uint32_t root = builder.finish();
        // A key refused once tried alone would be missing from the tree.
        if (builder.refused() != 0)
            throw_engine_error("row too large for a node");
        tree.replace_root(root, nullptr);
    } catch (...) {
        try {
            sink.free_written();
        } catch (...) {
            // Lost in scratch storage, which goes with the schema.
        }
        if (tree_is_read())
            throw;
        // Every key is in memory, which is what the collection is read from: a key too large for
        // any node costs the tree, not the keys.
        discard_tree();
        tree_given_up_ = true;
        return;
    }
    tree_current_ = true;
}

bool key_index_t::rewind()
{
    if (!keys_.readable())
        return false;
    sort_keys();
    keys_.rewind();
    return true;
}

bool key_index_t::ready()
{
    if (!keys_.readable())
        return false;
    sort_keys();
    return true;
}

bool key_index_t::next(const row_t*& key)
{
    item_t item = 0;
    if (!keys_.next(item))
        return false;
    key = reinterpret_cast<const row_t*>(item);
    return true;
}

// ---- search_index_t ----

bool search_index_t::find(const row_t& probe, const row_t*& out)
{
    if (!ready())
        return false;
    if (!scan_started_) {
        scan_ = first_cell();
        scan_started_ = true;
    }
    for (; scan_ != nullptr; scan_ = scan_->next) {
        const row_t& key = key_of(scan_);
        const int order = layout_->compare(probe, key);
        if (order < 0)
            return false;
        if (order == 0) {
            out = &key;
            scan_ = scan_->next;
            return true;
        }
    }
    return false;
}

// ---- spx_index_t ----

namespace {
constexpr std::int32_t spx_types[2] = {column_rect, column_int64};
}

struct spx_index_t::probe_state_t {
    probe_state_t(tree_handle_t& tree, const spatial_key_t& box) : scan(tree, nullptr), query(box) {}
    tree_row_source_t scan;
    spatial_key_t query;
};

spx_index_t::spx_index_t(page_cache_t* cache, const std::u16string& name, const double extent[4], std::uint32_t limit)
    : search_index_t(cache, name, 2, spx_types, limit)
{
    std::memcpy(extent_, extent, sizeof extent_);
}

spx_index_t::~spx_index_t() = default;

void spx_index_t::tree_rewriting()
{
    // The probe's scan holds pages of the tree about to be replaced.
    probe_.reset();
}

void spx_index_t::key_of(const double box[4], spatial_key_t& out) const
{
    out.from_extent(box, extent_, grid_cells);
}

tree_handle_t* spx_index_t::make_tree(tree_descriptor_t& root, std::uint32_t, const std::int32_t*)
{
    if (cache_ == nullptr)
        return nullptr;
    return cache_->get_tree(nullptr, root, 2, spx_types, compression_mode_default);
}

bool spx_index_t::probe(const row_t& row, word_pair_t& id, bool first)
{
    // Keys added since the last probe: its scan goes before the tree is rewritten.
    if (!tree_current_)
        probe_.reset();
    if (!ready() || tree_ == nullptr)
        return false;
    if (first) {
        spatial_key_t* box = nullptr;
        probe_.reset();
        if (!layout_->get_rect(row, 0, &box) || box == nullptr)
            return false;
        probe_ = std::make_unique<probe_state_t>(*tree_, *box);
    }
    if (!probe_)
        return false;
    const row_layout_t& tree_layout = *tree_->layout();
    const spatial_key_t& q = probe_->query;
    while (const row_t* key = probe_->scan.next()) {
        spatial_key_t* r = nullptr;
        std::int64_t* found = nullptr;
        if (!tree_layout.get_rect(*key, 0, &r) || !tree_layout.get_int(*key, 1, &found))
            continue;
        // Grid coordinates of one grid: closed intervals that meet on both axes. A box starting
        // past the grid's last cell is keyed with its minimum on the cell after and its maximum
        // held on the last: it starts on the last cell here, where the keys of every box reaching
        // past the border end, or it would meet nothing.
        const auto from = [](std::int32_t minimum, std::int32_t maximum) { return std::min(minimum, maximum); };
        if (from(r->x_min, r->x_max) <= q.x_max && from(q.x_min, q.x_max) <= r->x_max &&
            from(r->y_min, r->y_max) <= q.y_max && from(q.y_min, q.y_max) <= r->y_max) {
            const auto value = static_cast<std::uint64_t>(*found);
            id.first = static_cast<std::uint32_t>(value);
            id.second = static_cast<std::uint32_t>(value >> 32);
            return true;
        }
    }
    probe_.reset();
    return false;
}

// ---- oid_pseudo_index_t ----

namespace {
constexpr std::int32_t oid_types[1] = {column_int64_alt};
}

oid_pseudo_index_t::oid_pseudo_index_t() : search_index_t(nullptr, u"", 1, oid_types)
{
    row_ = std::make_unique<row_t>(*layout_, nullptr);
}

oid_pseudo_index_t::~oid_pseudo_index_t()
{
    layout_->clear_row(*row_);
}

bool oid_pseudo_index_t::find(const row_t& probe, const row_t*& out)
{
    std::int64_t value = 0;
    // Column 0 of an integer row is the 8 bytes at its start.
    if (probe.present > 0 && probe.data != nullptr && probe.size >= sizeof value)
        std::memcpy(&value, probe.data, sizeof value);
    layout_->set_int(*row_, 0, value);
    layout_->set_int(*row_, 1, value);
    out = row_.get();
    return true;
}

// ---- id_pair_list_t ----

namespace {

int compare_pairs(item_t a, item_t b, void*)
{
    const auto& x = *reinterpret_cast<const word_pair_t*>(a);
    const auto& y = *reinterpret_cast<const word_pair_t*>(b);
    const auto xs = static_cast<std::int32_t>(x.second);
    const auto ys = static_cast<std::int32_t>(y.second);
    if (xs != ys)
        return xs < ys ? -1 : 1;
    if (x.first != y.first)
        return x.first < y.first ? -1 : 1;
    return 0;
}

}  // namespace

id_pair_list_t::id_pair_list_t(const std::u16string& name, std::uint32_t limit) : name_(name), pairs_(limit) {}

int id_pair_list_t::add(std::uint32_t first, std::uint32_t second)
{
    if (!pairs_.admit())
        return -1;
    word_pair_t* pair = pairs_.arena().pair(first, second);
    if (pair == nullptr)
        throw_engine_error("out of memory");
    pairs_.push(reinterpret_cast<item_t>(pair));
    return 0;
}

bool id_pair_list_t::sort()
{
    if (!pairs_.readable())
        return false;
    pairs_.sort(compare_pairs, nullptr);
    pairs_.rewind();
    return true;
}

bool id_pair_list_t::next(word_pair_t& out)
{
    item_t item = 0;
    if (!pairs_.next(item))
        return false;
    out = *reinterpret_cast<const word_pair_t*>(item);
    return true;
}

int id_pair_list_t::clear()
{
    pairs_.clear();
    return 1;
}

}  // namespace kvd
