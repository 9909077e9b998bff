#include "db/catalog/bulk_build.h"

#include "core/bbox.h"
#include "core/path.h"
#include "core/str.h"
#include "db/catalog/catalog_defs.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/catalog/btree_codec.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <queue>
#include <string>
#include <system_error>
#include <utility>

namespace kvd {
namespace {

constexpr char too_large_text[] = "row too large for a node";
// Highest number of the four-digit temporary names.
constexpr std::uint32_t last_temp_number = 9999;
// Page buffers of a temporary storage: runs are written and read one node at a time.
constexpr std::int32_t temp_cache_pages = 16;

// The rows of a sorted cell list.
class list_source_t final : public row_source_t {
public:
    explicit list_source_t(const list_cell_t* head) : cell_(head) {}
    const row_t* next() override
    {
        if (cell_ == nullptr)
            return nullptr;
        const auto* row = reinterpret_cast<const row_t*>(cell_->item);
        cell_ = cell_->next;
        return row;
    }

private:
    const list_cell_t* cell_;
};


}  // namespace

std::int32_t index_column_type(std::int32_t code)
{
    if (code == column_shape || code == column_rect)
        return column_rect;
    return normalise_column_type(code);
}

catalog_tree_t& catalog_tree_of(tree_handle_t& tree)
{
    auto* ours = dynamic_cast<catalog_tree_t*>(&tree);
    if (ours == nullptr)
        throw_engine_error("not a catalogue B-tree");
    return *ours;
}

tree_row_source_t::tree_row_source_t(tree_handle_t& tree, server_trx_t* trx, std::int64_t expected)
    : tree_(catalog_tree_of(tree)), trx_(trx), expected_(expected)
{
}

tree_row_source_t::~tree_row_source_t() { tree_.release_path(trx_, path_); }

const row_t* tree_row_source_t::next()
{
    const row_t* row = nullptr;
    bool more = false;
    if (!started_) {
        started_ = true;
        more = tree_.move_first(trx_, row, path_);
    } else if (path_ != nullptr) {
        more = tree_.next(trx_, row, path_, false);
    }
    if (!more || row == nullptr) {
        tree_.release_path(trx_, path_);
        row = nullptr;
    } else {
        ++seen_;
    }
    if (expected_ >= 0 && (row == nullptr ? seen_ != expected_ : seen_ > expected_))
        throw_engine_error("temporary run holds another number of rows than were written");
    return row;
}

void merge_row_sources(const std::vector<row_source_t*>& sources, const row_layout_t& layout,
                       const std::function<void(const row_t&, std::size_t)>& out)
{
    struct head_t {
        const row_t* row;
        std::size_t source;
    };
    // The heap's top is the smallest row, the earliest source among equal ones.
    const auto after = [&layout](const head_t& a, const head_t& b) {
        const int order = layout.compare(*a.row, *b.row);
        return order != 0 ? order > 0 : a.source > b.source;
    };
    std::priority_queue<head_t, std::vector<head_t>, decltype(after)> heads(after);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (const row_t* row = sources[i]->next())
            heads.push({row, i});
    while (!heads.empty()) {
        const head_t top = heads.top();
        heads.pop();
        out(*top.row, top.source);
        // A lone source streams on without the heap.
        if (heads.empty()) {
            for (const row_t* row = sources[top.source]->next(); row != nullptr; row = sources[top.source]->next())
                out(*row, top.source);
            return;
        }
        if (const row_t* row = sources[top.source]->next())
            heads.push({row, top.source});
    }
}

// One temporary storage: its file, its page cache and the runs written into it.
struct index_maker_t::spill_t {
    struct run_t {
        // The run's tree; the descriptor outlives the cache that opens it.
        std::unique_ptr<tree_descriptor_t> tree;
        std::uint64_t rows;
    };

    ~spill_t() { close(); }
    // What the storage fails to write as it closes (a full disk) is dropped: its runs were read
    // back already, or the build has failed anyway, and the file is removed next. The storage
    // is gone even when its close raises, so it is forgotten first.
    void close() noexcept
    {
        cache.reset();
        if (storage* closing = std::exchange(store, nullptr); closing != nullptr) {
            try {
                closing->release_or_drop();
            } catch (...) {
            }
        }
    }
    // Closes the storage and removes its file, whatever state either is in.
    void discard() noexcept
    {
        close();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    // Kept as a filesystem path: removing it then needs no memory (a name converted on the way
    // would allocate, and a cleanup that runs out of memory must still remove the file).
    std::filesystem::path path;
    storage* store = nullptr;
    std::unique_ptr<page_cache_t> cache;
    std::vector<run_t> runs;
};

index_maker_t::index_maker_t(Schema& schema, server_trx_t* trx, TableDef* table, const std::u16string& target_name,
                             std::uint32_t column_count, const std::int32_t* column_types,
                             const std::u16string& index_name, std::uint32_t run_limit)
    : schema_(schema),
      cache_(schema.page_cache()),
      trx_(trx),
      table_(table),
      target_name_(target_name),
      index_name_(index_name),
      run_limit_(run_limit != 0 ? run_limit : default_run_limit)
{
    run_trees_.set_node_codec(&btree_node_codec());
    std::vector<std::int32_t> given(column_types, column_types + column_count);
    for (std::int32_t type : given) {
        types_.push_back(index_column_type(type));
        if (types_.back() == column_rect)
            spatial_ = true;
    }
    layout_ = std::make_unique<row_layout_t>(column_count, types_.data());
    layout_->set_compression_mode(compression_mode_1);
    source_layout_ = std::make_unique<row_layout_t>(column_count, given.data());
    if (table_ != nullptr) {
        double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
        std::int64_t cells = 0;
        table_->spatial_grid(xmin, xmax, ymin, ymax, cells);
        const double full[4] = {xmin, ymin, xmax, ymax};
        set_key_grid(full, static_cast<std::int32_t>(cells));
    }
    // Temporary files are named after the database file.
    const std::string local = ravel::path_t(schema_.name().c_str()).local();
    base_name_ = std::filesystem::path(local).filename().string();
    if (base_name_.empty())
        base_name_ = "index";
}

index_maker_t::~index_maker_t()
{
    try {
        finish();
    } catch (...) {
        // Nothing may leave a destructor; finish reports through its answer.
    }
    free_run();
    for (auto& spill : spills_)
        spill->discard();
}

void index_maker_t::set_key_grid(const double full[4], std::int32_t cells)
{
    std::memcpy(grid_full_, full, sizeof grid_full_);
    grid_cells_ = cells;
}

std::vector<std::string> index_maker_t::temp_paths() const
{
    std::vector<std::string> out;
    for (const auto& spill : spills_)
        out.push_back(spill->path.string());
    return out;
}

int index_maker_t::add(const row_t& row)
{
    if (finished_)
        throw_engine_error("index maker already finished");
    ++rows_;
    auto* copy = static_cast<row_t*>(arena_.alloc(sizeof(row_t)));
    if (copy == nullptr)
        throw_engine_error("out of memory");
    new (copy) row_t();
    copy->present = 0;
    if (!spatial_) {
        // The slots of normalised and given types are the same.
        layout_->copy_row(*copy, row, &arena_, true);
    } else {
        layout_->init_row(*copy, &arena_);
        const std::uint32_t present = std::min<std::uint32_t>(row.present, layout_->count());
        layout_->set_count(*copy, present);
        for (std::uint32_t c = 0; c < present; ++c) {
            std::uint8_t* target = copy->data + layout_->offset(c);
            const std::uint8_t* source = row.data + source_layout_->offset(c);
            if (source_layout_->column_type(c) != column_shape) {
                source_layout_->copy_to_arena_function(c)(target, source, &arena_);
                continue;
            }
            // A shape is keyed by its extent on the grid.
            ravel::bbox_t box;
            const auto* shape = reinterpret_cast<const shape_handle_t*>(source);
            std::string why;
            if (grid_cells_ <= 0) {
                why = "no grid for shape keys";
            } else if (!shape->get_extent(box)) {
                why = "shape without an extent";
            } else {
                const double extent[4] = {box.xmin, box.ymin, box.xmax, box.ymax};
                try {
                    reinterpret_cast<spatial_key_t*>(target)->from_extent(extent, grid_full_, grid_cells_);
                } catch (const char* text) {
                    why = text;
                }
            }
            if (!why.empty()) {
                layout_->clear_row(*copy);
                note_error(why.c_str());
                ++failed_;
                return -1;
            }
        }
    }
    arena_.push_front(&run_, reinterpret_cast<item_t>(copy));
    if (++run_rows_ >= run_limit_)
        flush_run();
    return 0;
}

list_cell_t* index_maker_t::sort_run()
{
    // The cells are relinked in sorted order. An array sort of (first key, add order, cell)
    // compares most pairs on the integer in the array itself instead of chasing each cell's row
    // through scattered memory; equal first keys fall back to the row order, then to the order
    // the rows were added in (the list is newest first).
    struct sort_item_t {
        std::int64_t key;
        std::uint32_t order;
        bool has_key;
        list_cell_t* cell;
    };
    const row_layout_t& layout = *layout_;
    const bool integer_key = layout.count() > 0 && layout.column_type(0) == column_int64;
    std::vector<sort_item_t> items(run_rows_);
    std::uint32_t n = run_rows_;
    for (list_cell_t* cell = run_; cell != nullptr && n > 0; cell = cell->next) {
        sort_item_t& item = items[--n];
        const auto& row = *reinterpret_cast<const row_t*>(cell->item);
        std::int64_t* key = nullptr;
        item.has_key = integer_key && layout.get_int(row, 0, &key) && key != nullptr;
        item.key = item.has_key ? *key : 0;
        item.order = n;
        item.cell = cell;
    }
    std::sort(items.begin(), items.end(), [&layout](const sort_item_t& a, const sort_item_t& b) {
        if (a.has_key && b.has_key && a.key != b.key)
            return a.key < b.key;
        const int order = layout.compare(*reinterpret_cast<const row_t*>(a.cell->item),
                                         *reinterpret_cast<const row_t*>(b.cell->item));
        return order != 0 ? order < 0 : a.order < b.order;
    });
    list_cell_t* head = nullptr;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        it->cell->next = head;
        head = it->cell;
    }
    run_ = head;
    return run_;
}

void index_maker_t::free_run()
{
    for (const list_cell_t* cell = run_; cell != nullptr; cell = cell->next)
        layout_->clear_row(*reinterpret_cast<row_t*>(cell->item));
    run_ = nullptr;
    run_rows_ = 0;
    arena_.free_all();
}

std::string index_maker_t::claim_temp_path()
{
    schema_.temp_storage();
    const std::filesystem::path folder(schema_.temp_folder());
    while (file_counter_ <= last_temp_number) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp%04u", static_cast<unsigned>(file_counter_++));
        const std::filesystem::path path = folder / (base_name_ + suffix);
        // A name already taken (a link included, dangling or not) is left alone.
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (status.type() == std::filesystem::file_type::not_found)
            return path.string();
    }
    throw_engine_error("no free temporary file name");
}

index_maker_t::spill_t& index_maker_t::current_spill()
{
    if (!spills_.empty() && spills_.back()->runs.size() < runs_per_file())
        return *spills_.back();
    // Room for the new spill first: once its file exists, nothing but the cache may fail.
    spills_.reserve(spills_.size() + 1);
    auto spill = std::make_unique<spill_t>();
    spill->path = claim_temp_path();
    const ravel::str_t wide(spill->path.string().c_str());
    database_open_params_t params;
    params.path = wide.c_str();
    params.page_size = cache_.store().page_size();
    params.page_cache_size = temp_cache_pages;
    // A storage that cannot be made removes the file it made, and only that one.
    spill->store = new storage(nullptr, params);
    try {
        spill->cache = std::make_unique<page_cache_t>(*spill->store, temp_cache_pages);
    } catch (...) {
        // The file is made but nothing else knows of it yet: it goes now, not when the schema
        // closes.
        spill->discard();
        throw;
    }
    spill->cache->set_tree_factory(&run_trees_);
    spills_.push_back(std::move(spill));
    return *spills_.back();
}

void index_maker_t::flush_run()
{
    if (run_rows_ == 0)
        return;
    spill_t& spill = current_spill();
    const list_cell_t* sorted = sort_run();
    cache_page_sink_t sink(*spill.cache, nullptr);
    // Blob columns keep their pages in the temporary storage, as the run's nodes do.
    node_builder_options_t options;
    options.cache = spill.cache.get();
    node_builder builder(*layout_, sink, options);
    for (const list_cell_t* cell = sorted; cell != nullptr; cell = cell->next) {
        try {
            builder.add(*reinterpret_cast<const row_t*>(cell->item));
        } catch (const char* text) {
            if (!node_builder::refuses_row(text))
                throw;
            note_error(text);
            ++failed_;
        }
    }
    auto tree = std::make_unique<tree_descriptor_t>();
    tree->root = builder.finish();
    // Rows refused once tried alone count as those refused when added; the run holds the rest.
    count_refused(builder.refused(), builder.refusal());
    spill.runs.push_back({std::move(tree), builder.rows()});
    free_run();
}

tree_handle_t* index_maker_t::open_target()
{
    tree_handle_t* handle = nullptr;
    const auto count = layout_->count();
    if (table_ == nullptr || target_name_.empty()) {
        handle = cache_.get_spatial_tree(trx_, target_name_.c_str(), count, types_.data());
    } else {
        MultiIndexDef* index = nullptr;
        for (std::int32_t i = 0; i < table_->index_count() && index == nullptr; ++i)
            if (table_->index(i)->object_name() == index_name_)
                index = table_->index(i);
        if (index == nullptr)
            throw_engine_error("index to build not found");
        handle = cache_.get_tree(trx_, index->tree(), count, types_.data());
    }
    const row_layout_t* layout = handle != nullptr ? handle->layout() : nullptr;
    bool same = layout != nullptr && layout->count() == count;
    for (std::uint32_t c = 0; same && c < count; ++c)
        same = layout->column_type(c) == layout_->column_type(c);
    if (!same)
        throw_engine_error("index layout differs from its rows");
    return handle;
}

void index_maker_t::count_refused(std::uint64_t rows, const std::string& why)
{
    if (rows == 0)
        return;
    note_error(why.c_str());
    failed_ += rows;
}

void index_maker_t::note_error(const char* text)
{
    if (error_.empty())
        error_ = text != nullptr ? text : "unknown error";
}

bool index_maker_t::build_target()
{
    catalog_tree_t& target = catalog_tree_of(*open_target());
    const row_layout_t& target_layout = *target.layout();
    const std::uint32_t old_root = target.visible_root(trx_);

    std::vector<std::unique_ptr<row_source_t>> owned;
    std::size_t first_new = 0;
    if (old_root != 0) {
        // What the target already holds is the earliest input.
        owned.push_back(std::make_unique<tree_row_source_t>(target, trx_));
        first_new = 1;
    }
    for (auto& spill : spills_)
        for (spill_t::run_t& run : spill->runs) {
            tree_handle_t* tree = spill->cache->get_tree(nullptr, *run.tree, layout_->count(), types_.data(),
                                                        compression_mode_1);
            owned.push_back(std::make_unique<tree_row_source_t>(*tree, nullptr, static_cast<std::int64_t>(run.rows)));
        }
    owned.push_back(std::make_unique<list_source_t>(sort_run()));
    std::vector<row_source_t*> sources;
    for (auto& source : owned)
        sources.push_back(source.get());

    recording_sink_t sink(cache_, trx_);
    try {
        // Blob columns keep their pages in the target's storage, in the target's transaction.
        node_builder_options_t options;
        options.cache = &cache_;
        options.trx = trx_;
        node_builder builder(target_layout, sink, options);
        merge_row_sources(sources, *layout_, [&](const row_t& row, std::size_t source) {
            try {
                builder.add(row);
            } catch (const char* text) {
                if (!node_builder::refuses_row(text) || source < first_new)
                    throw;
                note_error(text);
                ++failed_;
            }
        });
        const std::uint32_t root = builder.finish();
        // A row refused once tried alone may have been one the target held: which input it
        // came from is not known, so with an old tree the build fails and leaves it as it was.
        // Whole or nothing, any row refused on the way fails it the same way.
        count_refused(builder.refused(), builder.refusal());
        if ((builder.refused() != 0 && first_new != 0) || (whole_or_nothing_ && failed_ != 0))
            throw_engine_error(too_large_text);
        // The inputs let go of their pages before the old tree goes. Its pages go with the
        // transaction, read before the new root is taken: a failure then leaves the old tree.
        owned.clear();
        target.replace_root(root, trx_);
    } catch (...) {
        sink.free_written();
        throw;
    }
    target_ = &target;
    return true;
}

void index_maker_t::abandon() noexcept
{
    if (!finished_) {
        finished_ = true;
        result_ = false;
    }
    free_run();
    for (auto& spill : spills_)
        spill->discard();
    spills_.clear();
}

bool index_maker_t::finish()
{
    if (finished_)
        return result_;
    finished_ = true;
    if (rows_ == 0)
        return result_ = true;
    bool built = false;
    try {
        // Rows refused as they were added (no key) are known before anything is written.
        built = (!whole_or_nothing_ || failed_ == 0) && build_target();
    } catch (const char* text) {
        note_error(text);
    } catch (const std::bad_alloc&) {
        note_error("out of memory");
    }
    free_run();
    bool removed = true;
    for (auto& spill : spills_) {
        spill->close();
        std::error_code error;
        std::filesystem::remove(spill->path, error);
        if (error || std::filesystem::exists(std::filesystem::symlink_status(spill->path, error))) {
            note_error("temporary file not removed");
            removed = false;
        }
    }
    if (removed)
        spills_.clear();
    result_ = built && removed && failed_ == 0;
    return result_;
}

}  // namespace kvd
