// The page cache of a kvd::storage and the page versions of transactions.
//
// Everything that reads or changes stored pages goes through here: raw pages (blob chains) and
// decoded B-tree nodes. A fixed pool of page buffers is kept in least-recently-used order in one
// circular list; buffers in use are pinned and never reused. Every page that is cached or
// changed has a page entry recording its versions.
//
// Slots. A page id (the page's number, fixed while it lives) has two places on disk: slot A is
// the page id itself, slot B its alternate page. The storage's remap table lists the pages whose
// committed content lives in slot B. A transaction that changes a page writes its version into
// the other slot, so other transactions keep reading the committed one:
//
//   flags  1 new (allocated by the owner)   2 modified   4 dirty (a buffer holds unwritten bytes)
//          8 deleted (freed by the owner)   16 committed content in slot B
//
//   visible slot for T:  T not the owner (or no owner):  B when flag 16, else A
//                        T the owner:                    B when neither 1 nor 16, else A
//
// Commit and rollback (server_trx_t) turn the owner's versions into committed ones through the
// remap table, or discard them.
//
// Locking: every operation takes the storage's lock for its whole run. A pinned page copy or node
// stays valid without the lock; at most one transaction owns a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "db/storage/storage.h"
#include "db/storage/tree_factory.h"
#include "db/storage/tree_node.h"

namespace kvd {

class server_trx_t;
class page_cache_t;

// The page image a buffer holds: the whole page, header words in host order.
class page_copy_t {
public:
    page_copy_t(std::size_t page_size) : image_(new std::uint8_t[page_size]()), size_(page_size) {}

    std::uint32_t page_id() const { return page_id_; }
    std::int32_t buffer_index() const { return buffer_index_; }

    std::uint8_t* image() { return image_.get(); }
    const std::uint8_t* image() const { return image_.get(); }
    std::size_t size() const { return size_; }
    std::uint8_t* payload() { return image_.get() + 16; }
    const std::uint8_t* payload() const { return image_.get() + 16; }

    // Header word i (0 type, 1 used payload bytes, 2 next page, 3 previous page).
    std::uint32_t word(int i) const;
    void set_word(int i, std::uint32_t value);

private:
    friend class page_cache_t;
    std::uint32_t page_id_ = 0;
    std::int32_t buffer_index_ = -1;
    std::unique_ptr<std::uint8_t[]> image_;
    std::size_t size_;
};

enum : int { slot_a = 0, slot_b = 1 };

enum page_flag_t : std::uint32_t {
    page_new = 1,
    page_modified = 2,
    page_dirty = 4,
    page_deleted = 8,
    page_in_slot_b = 16,
};

struct page_entry_t {
    // Links of the owner's list of touched pages; self-linked while in no list.
    page_entry_t* next = this;
    page_entry_t* previous = this;
    std::uint32_t flags = 0;
    std::int32_t slot_buffer[2] = {-1, -1};  // buffers holding each slot, -1 when not cached
    std::uint32_t page_id = 0;
    std::uint32_t alternate = 0;  // slot B's page number, 0 when none
    server_trx_t* owner = nullptr;

    bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
    int visible_slot(const server_trx_t* trx) const;
    std::uint32_t slot_page(int slot) const { return slot == slot_a ? page_id : alternate; }
    bool in_list() const { return next != this; }
    void unlink();
};

struct page_buffer_t {
    std::int32_t next = -1;
    std::int32_t previous = -1;
    page_entry_t* entry = nullptr;
    btree_node_t* node = nullptr;       // owned
    std::unique_ptr<page_copy_t> copy;  // owned
    std::int32_t pins = 0;
    std::uint32_t page_number = 0;  // the page held (page id or alternate page), 0 when none
    tree_handle_t* tree = nullptr;  // the tree that loaded the node
    std::size_t node_bytes = 0;     // what the node adds to the node counter
};

// Attaches itself to its storage, so the storage's checkpoint writes the dirty buffers back and
// closing the storage empties them. It holds a reference to the storage (add_ref / release), so
// the storage outlives it whatever order their owners let them go in.
class page_cache_t final : public storage_buffers_t {
public:
    // Largest pool the cache grows to.
    static constexpr std::int32_t max_buffers = 16777215;

    // A cache of `size` buffers (1 at least) over the storage's pages.
    page_cache_t(storage& store, std::int32_t size);
    page_cache_t(const page_cache_t&) = delete;
    page_cache_t& operator=(const page_cache_t&) = delete;
    // Writes back what is dirty (when the file is writable), destroys the tree handles it made,
    // gives the layouts back to the factories that made them and detaches from the storage. The descriptors of trees opened through
    // it must still exist (the catalogue releases its storage before its tables).
    ~page_cache_t();

    // ---- pages ----
    // The page as the transaction sees it, pinned. Null when the page cannot be read, or is held
    // pinned as a node; no buffer stays pinned then. An unpinned node of it is written back
    // (when unwritten) and let go first.
    page_copy_t* pin_page(server_trx_t* trx, std::uint32_t page_id);
    // Lowers the pin; at 0 with `release` the buffer is written back when dirty and emptied.
    // -1 when the page has no entry or is deleted.
    int unpin_page(page_copy_t* copy, server_trx_t* trx, bool release);
    // A new page owned by the transaction, pinned; its image is the caller's to fill.
    page_copy_t* new_page(server_trx_t* trx, std::uint32_t& page_id);
    // While a log is set, the numbers new_page hands to `trx` are appended to it (null stops
    // logging). Lets a writer that encodes on trial give back the pages a discarded try wrote.
    void log_new_pages(server_trx_t* trx, std::vector<std::uint32_t>* log);
    // The writable version of a page the caller holds pinned: in place without a transaction,
    // else the transaction's own copy (made at its first change). Null when another transaction
    // owns the page. Raises "attempt to modrel deleted page".
    page_copy_t* modify_page(std::uint32_t page_id, server_trx_t* trx);
    // Frees the page for the transaction (at once without one); page_id becomes 0. Returns 0.
    // Raises "attempt to free a page another transaction changes" (nothing changes then) when
    // another transaction owns the page, and without a transaction what making the file writable
    // raises (nothing changes then either).
    int free_page(std::uint32_t& page_id, server_trx_t* trx);
    // Makes room for `count` more page entries, so that as many entries made afterwards take no
    // memory: freeing pages a tree no longer names (free_pages) then needs none.
    void reserve_entries(std::size_t count);
    // Frees, for the transaction, pages of a tree it no longer sees (read while the tree still
    // named them). Nothing is read, so running out of memory for a node cannot stop it halfway;
    // a reader's pinned node of `tree` keeps its pin. A page that still cannot be freed (no
    // memory for its entry when none was reserved, another transaction owning it) stays in use:
    // lost space, never a page that is free and named. Spare entries left over are given back.
    void free_pages(tree_handle_t* tree, server_trx_t* trx, const std::vector<std::uint32_t>& pages) noexcept;
    int read_page_for(server_trx_t* trx, std::uint32_t page_id, std::uint8_t* buffer);
    int write_page_for(server_trx_t* trx, std::uint32_t page_id, const std::uint8_t* image);
    // A node page: type 0 (bit 31 with `flag`), `length` used bytes. -1 when it does not fit.
    int write_node_page(server_trx_t* trx, std::uint32_t page_id, bool flag,
                        const std::uint8_t* bytes, std::size_t length);

    // A new page holding a node written whole (bit 31 of word 0 clear), owned by the transaction
    // (without one, written at once); nothing of it is cached. Returns its page id. Raises
    // "storage::Can't write page" when the node does not fit or cannot be written (or what the
    // file raised); the page number is given back then, and the transaction keeps nothing of it.
    std::uint32_t add_node_page(server_trx_t* trx, const std::uint8_t* bytes, std::size_t length);

    // ---- nodes ----
    // The node of the page as the transaction sees it, pinned. Null when the page cannot be read
    // ("CANT READ %x" on the standard output) or is held pinned as a raw page; no buffer stays
    // pinned then. An unpinned raw copy of it is written back (when unwritten) and let go first.
    btree_node_t* pin_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t page_id);
    int unpin_node(btree_node_t* node, server_trx_t* trx, bool release);
    btree_node_t* new_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t& page_id);
    btree_node_t* modify_node(std::uint32_t page_id, server_trx_t* trx);
    // Empties every unpinned buffer whose node is not new.
    void drop_node_buffers();

    // ---- trees ----
    // Installs the catalogue's maker of tree handles (not owned; null removes it). Without one,
    // get_tree and get_spatial_tree raise "No tree factory".
    void set_tree_factory(tree_factory_t* factory);
    // The handle of the tree as the transaction sees it: the handle registered under the root
    // the transaction sees (for a tree without a root page, the descriptor's own handle), else a
    // new handle from the factory over the layout registered under that root, or over a new
    // layout the factory makes of `column_count` columns of `column_types` in `compression_mode`
    // (0: the storage's default; a layout already registered keeps its own). Raises "No tree factory" without a factory,
    // and what the layout raises for its columns and mode.
    tree_handle_t* get_tree(server_trx_t* trx, tree_descriptor_t& tree, std::uint32_t column_count,
                            const std::int32_t* column_types, std::int32_t compression_mode = 0);
    // The same for the spatial tree whose roots the named section keeps. Raises "NO SECT" when
    // the storage has no such section.
    tree_handle_t* get_spatial_tree(server_trx_t* trx, const char16_t* section_name,
                                    std::uint32_t column_count, const std::int32_t* column_types,
                                    std::int32_t compression_mode = 0);
    // The same for a spatial tree whose owner keeps its descriptor (a table's spatial index):
    // that descriptor is the one transactions change, so a copy made from the section's record
    // would miss their commits.
    tree_handle_t* get_spatial_tree(server_trx_t* trx, tree_descriptor_t& tree, std::uint32_t column_count,
                                    const std::int32_t* column_types);
    // Registers a new handle under `root` (nothing for a tree without a root page) and makes it
    // its descriptor's handle. Raises "Tree duplicate in ctor" when a handle is registered under
    // the root already.
    void enrol_tree(tree_handle_t& handle, std::uint32_t root);
    // Unregisters the handle from the root the transaction sees (raising "mismatched tree in
    // unregister" when another handle is registered there), destroys it (when this cache made
    // it) and nulls `handle`. The layout stays registered for the tree's next handle.
    void close_tree(tree_handle_t*& handle, server_trx_t* trx);
    // Deletes the tree for the transaction: the pages of its committed root and of its new root
    // (each root page and every node page below it) are freed and the handle and layout
    // unregistered from both roots; then the layout and the handle are destroyed, `handle`
    // nulled, and the tree's section (if any) dropped. Every page is read before the first is
    // freed: what reading raises (a damaged node, memory running out), "mismatched tree in
    // unregister", "mismatched aggr in unregister", "attempt to free a page another transaction
    // changes" and, without a transaction, what making the file writable raises come with
    // nothing freed and the tree as it was.
    void drop_tree(tree_handle_t*& handle, server_trx_t* trx);
    // Drops a named section together with what the cache opened for its tree (the handle, its
    // layout and the descriptor), so that nothing the cache keeps names the dropped record. The
    // tree's pages are not touched: the caller has freed them or leaves them in use. Raises
    // "mismatched tree in unregister" (nothing changes then) as close_tree.
    void drop_section(section_t& section);

    void register_tree(tree_handle_t* handle, std::uint32_t root);
    // Raises "mismatched tree in unregister" when another handle is registered under the root.
    void unregister_tree(tree_handle_t* handle, std::uint32_t root);
    tree_handle_t* find_tree(std::uint32_t root) const;
    void register_aggr(row_layout_t* layout, std::uint32_t root);
    // Raises "mismatched aggr in unregister".
    void unregister_aggr(row_layout_t* layout, std::uint32_t root);
    row_layout_t* find_aggr(std::uint32_t root) const;
    // Only drops the caller's reference; the registry keeps the handle.
    static void release_tree(tree_handle_t*& handle) { handle = nullptr; }
    // See kvd::visible_root.
    static std::uint32_t visible_root(const tree_descriptor_t& tree, const server_trx_t* trx)
    {
        return kvd::visible_root(tree, trx);
    }
    // Copies the descriptor's roots and owner into its section's record, when it has one.
    static void store_section_roots(const tree_descriptor_t& tree);
    std::size_t tree_count() const { return trees_.size(); }
    std::size_t layout_count() const { return layouts_.size(); }
    // Handles this cache made and still holds, a tree without a root page's included.
    std::size_t own_tree_count() const { return own_trees_.size(); }
    // Named sections whose tree the cache has opened.
    std::size_t section_tree_count() const { return section_trees_.size(); }

    // ---- whole cache ----
    // Writes back every buffer holding the visible version of a modified, dirty, live page.
    void flush_dirty();
    void write_back_dirty() override { flush_dirty(); }
    // Empties every buffer and forgets every entry (at close).
    void drop_all() override;

    // ---- for transactions ----
    page_entry_t* find_entry(std::uint32_t page_id) const;
    page_buffer_t* buffer(std::int32_t index) { return buffers_[static_cast<std::size_t>(index)].get(); }
    // Writes back the buffer of the owner's visible slot when the entry is dirty.
    void flush_entry(page_entry_t& entry);
    // Empties a buffer and unbinds it from its entry's slot.
    void discard_buffer(std::int32_t index);
    // Moves a buffer to where the search for a reusable buffer starts.
    void move_to_tail(std::int32_t index);
    // Removes an entry that has no owner and no cached slot.
    void forget_entry_if_idle(page_entry_t& entry);

    storage& store() { return store_; }
    std::int32_t size() const { return static_cast<std::int32_t>(buffers_.size()); }
    // Buffers in least-recently-used order, from the tail on (for tests and diagnostics).
    std::vector<std::int32_t> lru_order() const;
    std::size_t node_bytes() const { return node_bytes_; }
    std::size_t entry_count() const { return entries_.size(); }

private:
    std::vector<std::uint32_t>* new_page_log_ = nullptr;
    server_trx_t* new_page_log_trx_ = nullptr;

    std::int32_t claim_buffer();
    void grow();
    void touch(std::int32_t index);
    page_entry_t& entry_for(std::uint32_t page_id);
    // Forgets what a newly allocated number's earlier life left: its entry and any remap pair.
    void drop_stale_entry(std::uint32_t page_id);
    // The page number holding the version the transaction sees.
    std::uint32_t page_number_for(const server_trx_t* trx, std::uint32_t page_id) const;
    // The entry a transaction's first change of a page works on; null (with the buffer of the
    // version to change in place in `index`, or -1) when the page is changed in place, is not
    // cached or belongs to another transaction.
    page_entry_t* entry_to_change(std::uint32_t page_id, server_trx_t* trx, std::int32_t& index);
    void bind(page_entry_t& entry, int slot, std::int32_t index);
    // Binds a buffer just loaded and pinned for the page to the page's entry; when no entry can
    // be made, the buffer goes back unpinned and empty before the error goes on.
    void bind_loaded(server_trx_t* trx, std::uint32_t page_id, std::int32_t index);
    void clear_buffer(page_buffer_t& b);
    void flush_buffer(page_entry_t& entry, std::int32_t index);
    void join(page_entry_t& entry, server_trx_t* trx);
    std::int32_t load_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t page_id, bool read);
    page_copy_t& copy_of(page_buffer_t& b);
    // The buffer a transaction's first change of the entry's page puts its version in: the new
    // version's slot's own when unpinned, else a claimed one. Taken before the change is recorded
    // (writable_version), so that a change finding no buffer leaves the page as it was: recorded
    // first, it would give the page an owner and an alternate page that nothing is ever written
    // to, and the commit would make that page the committed version.
    std::int32_t buffer_for_version(page_entry_t& entry);
    std::int32_t writable_version(page_entry_t& entry, server_trx_t* trx, int& target);
    tree_handle_t* open_tree(server_trx_t* trx, tree_descriptor_t& tree, std::uint32_t column_count,
                             const std::int32_t* column_types, std::int32_t compression_mode,
                             section_t* section);
    // Writes back and empties the unpinned buffers whose node the handle loaded, so that no
    // buffer names a handle that is about to go.
    void forget_tree_buffers(tree_handle_t* handle);
    // Removes every registration of the handle, so that no root names it once it goes.
    void forget_registrations(tree_handle_t* handle);
    void destroy_layout(row_layout_t* layout);
    // Writes back an unpinned buffer that holds its entry's visible version when dirty, then
    // empties it (dropping an entry left idle).
    void empty_unpinned_buffer(std::int32_t index);
    // Before a page is read in the other form (raw or node) than the buffer of its visible
    // version holds: empties that buffer, writing it back first when it holds the unwritten
    // version. False, changing nothing, while it is pinned.
    bool leave_other_form(std::int32_t index);

    storage& store_;
    std::size_t page_size_;
    std::vector<std::unique_ptr<page_buffer_t>> buffers_;
    std::int32_t tail_ = 0;
    using entry_map_t = std::unordered_map<std::uint32_t, std::unique_ptr<page_entry_t>>;
    entry_map_t entries_;
    // Entries made ahead (reserve_entries), each in its own map node, taken by entry_for first.
    std::vector<entry_map_t::node_type> spare_entries_;
    std::unordered_map<std::uint32_t, tree_handle_t*> trees_;
    std::unordered_map<std::uint32_t, row_layout_t*> layouts_;
    tree_factory_t* factory_ = nullptr;  // not owned
    // The handles the factory made, owned until their tree is closed or dropped or the cache goes.
    std::unordered_map<tree_handle_t*, std::unique_ptr<tree_handle_t>> own_trees_;
    // The layouts the factories made for this cache, each with the factory that made it; given
    // back to it when their tree is dropped or the cache goes.
    std::unordered_map<row_layout_t*, tree_factory_t*> own_layouts_;
    // The descriptors of trees kept in named sections.
    std::unordered_map<section_t*, std::unique_ptr<tree_descriptor_t>> section_trees_;
    std::size_t node_bytes_ = 0;
};

}  // namespace kvd
