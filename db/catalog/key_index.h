// In-memory collections that queries fill while they run: key indexes (kvd::key_index_t and its
// probing kinds search_index_t, spx_index_t, oid_pseudo_index_t) and lists of 32-bit pairs
// (id_pair_list_t).
//
// Entries live in one arena per collection as a singly linked list (newest first), sorted once
// when first read. A collection holds at most a limit of entries (4,000,000 unless lowered): a
// further add returns -1, stores nothing and is counted, so that a caller can tell a cut result
// from a whole one (refused()).
//
// A key collection given a page cache also keeps a tree of its keys there: on the first read
// after keys were added, the sorted keys are written into it with the node builder. The spatial
// kind probes that tree.
#pragma once

#include "db/runtime/arena.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

class page_cache_t;
class row_layout_t;
class tree_handle_t;
struct row_t;
struct spatial_key_t;
struct tree_descriptor_t;

// Most entries a collection holds.
inline constexpr std::uint32_t collection_limit = 4000000;

// The list discipline of every collection: entries (items) prepended to a list in one arena, at
// most `limit` of them, sorted once at the first read.
class entry_list_t {
public:
    // `limit` 0 is 4,000,000.
    explicit entry_list_t(std::uint32_t limit);

    // Counts an entry offered; false when the limit is held (the entry is then refused).
    bool admit()
    {
        ++added_;
        return held_ < limit_;
    }
    // Stores an admitted entry.
    void push(item_t item);
    // False when spilled or held in more than one run (never in this system).
    bool readable() const { return !spilled_ && runs_ == 1; }
    bool sorted() const { return sorted_; }
    // Sorts once; later calls do nothing until an entry is pushed.
    void sort(item_compare_t compare, void* user);
    void rewind() { position_ = head_; }
    // The entry at the read position, then advances; false at the end, when unsorted or unreadable.
    bool next(item_t& out);
    // Drops every entry, the counters and the sorted state.
    void clear();

    const list_cell_t* head() const { return head_; }
    arena_t& arena() { return arena_; }
    std::uint32_t size() const { return held_; }
    std::uint64_t added() const { return added_; }
    std::uint64_t refused() const { return added_ - held_; }

private:
    arena_t arena_;
    std::uint32_t limit_;
    std::uint32_t held_ = 0;
    std::uint64_t added_ = 0;
    list_cell_t* head_ = nullptr;
    const list_cell_t* position_ = nullptr;
    std::uint32_t runs_ = 1;
    bool spilled_ = false;
    bool sorted_ = false;
};

class key_index_t {
public:
    // Keys of `column_count` columns of `column_types`, normalised (integers become 64-bit,
    // reals double, shapes and rects rect keys), then one more 64-bit column. `cache` (may be
    // null) keeps the tree; `limit` (0: 4,000,000) bounds the keys held.
    key_index_t(page_cache_t* cache, const std::u16string& name, std::uint32_t column_count,
                const std::int32_t* column_types, std::uint32_t limit = 0);
    virtual ~key_index_t();
    key_index_t(const key_index_t&) = delete;
    key_index_t& operator=(const key_index_t&) = delete;

    // The tree of the keys on `root`, or null when the collection has no page cache.
    virtual tree_handle_t* make_tree(tree_descriptor_t& root, std::uint32_t column_count,
                                     const std::int32_t* column_types);

    // Copies the key (a row of layout()) in; 0, or -1 without storing it when the limit is held.
    int add(const row_t& key);
    int put(const row_t& key) { return add(key); }
    // Makes the tree when there is none (and the collection has a page cache, and has not given
    // its tree up); true when one exists afterwards.
    bool create_tree();
    // Sorts (once) and moves the read position to the first key; false when the collection
    // cannot be read (spilled, or more than one run).
    bool rewind();
    // Sorts when needed; false when the collection cannot be read.
    bool ready();
    // The key at the read position, then advances; false at the end or when unreadable. The key
    // stays valid while the collection lives and no key is added.
    bool next(const row_t*& key);

    const row_layout_t& layout() const { return *layout_; }
    std::uint32_t size() const { return keys_.size(); }
    // Keys given to add, refused ones included.
    std::uint64_t added() const { return keys_.added(); }
    // Keys refused for the limit; not 0 means every reader sees a cut result.
    std::uint64_t refused() const { return keys_.refused(); }
    const std::u16string& name() const { return name_; }
    // The name of the collection's tree: the name and ".tmp%04d" with the name counter.
    const std::u16string& temp_name() const { return temp_name_; }
    tree_handle_t* tree() const { return tree_; }

protected:
    // Sorts the list when it is not sorted and writes the tree when it is behind the list. When
    // the keys cannot be written (a key no node can hold), a collection whose tree nobody reads
    // gives its tree up and stays readable from memory; one that probes its tree raises.
    void sort_keys();
    // Called before the tree is rewritten, while the old tree is still whole: whatever walks
    // its pages lets them go here.
    virtual void tree_rewriting() {}
    // The collection answers from its tree, so it cannot do without one.
    virtual bool tree_is_read() const { return false; }
    // Drops the tree and its pages (at least closes its handle); never raises.
    void discard_tree() noexcept;
    // The first key cell of the sorted list (null when empty).
    const list_cell_t* first_cell() const { return keys_.head(); }
    static const row_t& key_of(const list_cell_t* cell) { return *reinterpret_cast<const row_t*>(cell->item); }

    page_cache_t* cache_;
    std::u16string name_;
    std::u16string temp_name_;
    entry_list_t keys_;
    std::unique_ptr<row_layout_t> layout_;
    std::vector<std::int32_t> types_;
    tree_handle_t* tree_ = nullptr;
    std::vector<std::unique_ptr<tree_descriptor_t>> roots_;
    std::uint32_t name_counter_ = 0;
    // The tree holds exactly the keys of the list.
    bool tree_current_ = false;
    // The keys did not fit in a tree: the collection keeps none from then on.
    bool tree_given_up_ = false;
};

class search_index_t : public key_index_t {
public:
    using key_index_t::key_index_t;

    // Merge probing of ascending probes: from the scan position, skips keys below the probe;
    // returns the key equal to the probe (the position moves past it) or false at the first key
    // above it (which stays for the next probe) or at the end.
    virtual bool find(const row_t& probe, const row_t*& out);

protected:
    const list_cell_t* scan_ = nullptr;
    bool scan_started_ = false;
};

// (rect key, 64-bit id) keys over a grid of 1,000,000 x 1,000,000 cells of the extent.
class spx_index_t : public search_index_t {
public:
    // The extent as minimum x, minimum y, maximum x, maximum y.
    spx_index_t(page_cache_t* cache, const std::u16string& name, const double extent[4], std::uint32_t limit = 0);
    ~spx_index_t() override;

    // A tree of rect key and 64-bit id.
    tree_handle_t* make_tree(tree_descriptor_t& root, std::uint32_t column_count,
                             const std::int32_t* column_types) override;
    // The keys whose rect intersects the rect of the row's column 0: with `first` the first such
    // key, else the one after the previous match. The key's id goes to `id` as low and high word.
    // False when there is none, or the collection has no tree; a probe whose tree was rewritten
    // since it started (keys were added and read) has ended, and a new one starts with `first`.
    bool probe(const row_t& row, word_pair_t& id, bool first);

    const double* extent() const { return extent_; }
    // The rect key of a box (minimum x, minimum y, maximum x, maximum y) on the keys' grid; raises
    // "Illegal extent (...)" for a box more than a cell outside the extent.
    void key_of(const double box[4], spatial_key_t& out) const;
    // Cells per axis of the grid of the keys.
    static constexpr std::int32_t grid_cells = 1000000;

protected:
    void tree_rewriting() override;
    bool tree_is_read() const override { return true; }

private:
    struct probe_state_t;

    double extent_[4];
    std::unique_ptr<probe_state_t> probe_;
};

// Answers every probe with (id, id) for the 64-bit id in the probe's column 0; holds no keys.
class oid_pseudo_index_t : public search_index_t {
public:
    oid_pseudo_index_t();
    ~oid_pseudo_index_t() override;

    tree_handle_t* make_tree(tree_descriptor_t&, std::uint32_t, const std::int32_t*) override { return nullptr; }
    bool find(const row_t& probe, const row_t*& out) override;

private:
    std::unique_ptr<row_t> row_;
};

// Pairs of 32-bit values, ordered by the second as a signed number, then by the first unsigned.
class id_pair_list_t {
public:
    explicit id_pair_list_t(const std::u16string& name, std::uint32_t limit = 0);
    id_pair_list_t(const id_pair_list_t&) = delete;
    id_pair_list_t& operator=(const id_pair_list_t&) = delete;

    // 0, or -1 without storing when the limit is held.
    int add(std::uint32_t first, std::uint32_t second);
    // Sorts once and moves the read position to the first pair; false when unreadable.
    bool sort();
    bool next(word_pair_t& out);
    // Drops every pair and the sorted state; 1.
    int clear();

    std::uint32_t size() const { return pairs_.size(); }
    std::uint64_t added() const { return pairs_.added(); }
    std::uint64_t refused() const { return pairs_.refused(); }
    const std::u16string& name() const { return name_; }

private:
    std::u16string name_;
    entry_list_t pairs_;
};

}  // namespace kvd
