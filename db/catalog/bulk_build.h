// kvd::index_maker_t: fills a B-tree from an unordered stream of rows by writing it, bottom-up,
// in one pass (never by inserting).
//
// Rows are collected in memory and sorted in runs of at most a run limit (4,000,000 unless
// lowered). A full run is spilled: sorted and written as a tree of its own into a temporary
// storage, a file "<database file name>.tmp%04d" in the schema's private temporary folder, up to
// runs_per_file() runs per file. finish merges every input in row order (on equal rows the
// earlier input first: the rows the target already held, then the runs in the order they were
// written, then the rows still in memory) straight into the target's node builder, makes the
// written tree the target's root for the maker's transaction, frees the target's old pages and
// removes the temporary files. Without a spill the sorted rows go straight to the builder.
//
// Temporary files are made new: a name already taken is skipped (never deleted), and the
// storage creates its file exclusively, so nothing outside the folder is ever followed or
// overwritten.
#pragma once

#include "db/catalog/catalog_trees.h"
#include "db/runtime/arena.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

class Schema;
class TableDef;
class page_cache_t;
class row_layout_t;
class server_trx_t;
class tree_handle_t;
struct row_t;

// Rows in row order, one at a time; a row handed out stays valid until the next call.
class row_source_t {
public:
    virtual ~row_source_t() = default;
    // The next row, or null at the end.
    virtual const row_t* next() = 0;
};

// Every row of a stored tree through its handle, in row order; the path is released at the end
// and with the source. With an expected count, a tree holding another number of rows raises.
class tree_row_source_t final : public row_source_t {
public:
    // The handle must be a catalogue tree handle (raises "not a catalogue B-tree" otherwise).
    tree_row_source_t(tree_handle_t& tree, server_trx_t* trx, std::int64_t expected = -1);
    ~tree_row_source_t() override;
    tree_row_source_t(const tree_row_source_t&) = delete;
    tree_row_source_t& operator=(const tree_row_source_t&) = delete;
    const row_t* next() override;

private:
    catalog_tree_t& tree_;
    server_trx_t* trx_;
    tree_path_t* path_ = nullptr;
    bool started_ = false;
    std::int64_t expected_;
    std::int64_t seen_ = 0;
};

// The catalogue handle behind a tree handle; raises "not a catalogue B-tree" for another kind.
catalog_tree_t& catalog_tree_of(tree_handle_t& tree);

// Hands every row of the sources to `out` in row order (`layout`'s compare); on equal rows the
// source earlier in the list goes first. `out` gets the row and the index of its source.
void merge_row_sources(const std::vector<row_source_t*>& sources, const row_layout_t& layout,
                       const std::function<void(const row_t&, std::size_t)>& out);

// The column type an index tree stores for a row column: integers 64-bit, reals double, shapes
// and rects the rect key.
std::int32_t index_column_type(std::int32_t code);

// Default rows per in-memory run.
inline constexpr std::uint32_t default_run_limit = 4000000;

class index_maker_t {
public:
    // Rows of `column_count` columns of `column_types` for the target: without a table (or with
    // an empty target name) the tree of the named section `target_name` of the schema's storage;
    // with one, the tree of the table's index `index_name`. The transaction is the one the
    // target's new root is made in (the caller commits it). `run_limit` 0 is 4,000,000.
    index_maker_t(Schema& schema, server_trx_t* trx, TableDef* table, const std::u16string& target_name,
                  std::uint32_t column_count, const std::int32_t* column_types, const std::u16string& index_name,
                  std::uint32_t run_limit = 0);
    // Finishes when finish was not called (its result is then lost: call finish).
    virtual ~index_maker_t();
    index_maker_t(const index_maker_t&) = delete;
    index_maker_t& operator=(const index_maker_t&) = delete;

    // Takes a row of source_layout() (the given column types); a shape column becomes its rect
    // key on the key grid. Spills a run when the run limit is reached. 0; -1 for a row that
    // cannot be keyed (counted as failed).
    virtual int add(const row_t& row);
    virtual std::uint32_t runs_per_file() const { return 20; }
    // Builds the target. True when every row added is in it and every temporary file is gone;
    // false when a row could not be stored (too large for a node, no key), a file could not be
    // removed, or the build failed (the target is then left as it was). No rows: true, and no
    // target is opened and no file made. A second call returns the first one's answer.
    virtual bool finish();
    // Sorts the rows in memory and writes them as a run into the current temporary storage.
    virtual void flush_run();

    // From now on a row that cannot be stored fails the whole build: finish then leaves the
    // target as it was instead of building it from the other rows.
    void set_whole_or_nothing() { whole_or_nothing_ = true; }
    // Gives up: nothing more is built, the target stays as it was, the rows in memory and the
    // temporary files go; finish then answers false.
    void abandon() noexcept;

    // The grid shape columns are keyed on: full extent (minimum x, minimum y, maximum x, maximum
    // y) and cells per axis. A table's spatial index gives it; otherwise set it before adding.
    void set_key_grid(const double full[4], std::int32_t cells);

    const row_layout_t& layout() const { return *layout_; }
    const row_layout_t& source_layout() const { return *source_layout_; }
    std::uint64_t rows() const { return rows_; }
    std::uint64_t failed_rows() const { return failed_; }
    // Temporary storages made so far (merge inputs on disk).
    std::uint32_t temp_files() const { return static_cast<std::uint32_t>(spills_.size()); }
    // Paths of the temporary files made so far (gone after finish).
    std::vector<std::string> temp_paths() const;
    // Why finish answered false: the first failure met (a row refused, the build's engine error,
    // a file left behind); empty otherwise.
    const std::string& error() const { return error_; }
    // The target after finish (null before, and when no row came).
    tree_handle_t* target() const { return target_; }

private:
    struct spill_t;

    // Opens the target's handle (raising "index layout differs from its rows" when it has
    // another layout).
    tree_handle_t* open_target();
    spill_t& current_spill();
    std::string claim_temp_path();
    // Sorts the in-memory rows; returns the sorted head.
    list_cell_t* sort_run();
    void free_run();
    bool build_target();
    void note_error(const char* text);
    // Rows the node builder refused after taking them in, the first for `why`: failed, as those
    // refused at once.
    void count_refused(std::uint64_t rows, const std::string& why);

    Schema& schema_;
    page_cache_t& cache_;
    server_trx_t* trx_;
    TableDef* table_;
    std::u16string target_name_;
    std::u16string index_name_;
    std::string base_name_;
    std::uint32_t file_counter_ = 0;
    std::uint32_t run_rows_ = 0;
    bool spatial_ = false;
    std::uint64_t failed_ = 0;
    std::uint64_t rows_ = 0;
    list_cell_t* run_ = nullptr;
    std::unique_ptr<row_layout_t> layout_;
    std::unique_ptr<row_layout_t> source_layout_;
    std::vector<std::int32_t> types_;
    // Makes the handles of the runs' trees; outlives the temporary storages' caches.
    catalog_tree_factory_t run_trees_;
    std::vector<std::unique_ptr<spill_t>> spills_;
    arena_t arena_;
    std::uint32_t run_limit_;
    double grid_full_[4] = {0, 0, 0, 0};
    std::int32_t grid_cells_ = 0;
    tree_handle_t* target_ = nullptr;
    bool finished_ = false;
    bool result_ = true;
    bool whole_or_nothing_ = false;
    std::string error_;
};

}  // namespace kvd
