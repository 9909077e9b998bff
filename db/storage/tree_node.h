// What the page cache needs of the catalogue's B-trees: the node objects it keeps in its buffers,
// the tree handles that make and decode them, and the tree descriptors whose roots a transaction
// changes. The catalogue derives its nodes and tree handles from these bases and makes its
// handles through a tree_factory_t (tree_factory.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

class server_trx_t;
class tree_handle_t;
class row_layout_t;
struct section_t;

// A decoded B-tree node. The page cache owns the nodes it holds and destroys them with release.
class btree_node_t {
public:
    btree_node_t() = default;
    btree_node_t(const btree_node_t&) = delete;
    btree_node_t& operator=(const btree_node_t&) = delete;

    // Binds the node to a tree, a transaction and a page; all null (and page 0) detaches it.
    virtual void attach(tree_handle_t* tree, server_trx_t* trx, std::uint32_t page_id)
    {
        tree_ = tree;
        trx_ = trx;
        page_id_ = page_id;
    }
    // Destroys the node.
    virtual void release() { delete this; }
    // Writes the node's payload into `buffer` (room for `capacity` bytes) and its byte count into
    // `length`. 0 on success; the base class cannot and returns -1.
    virtual int serialize(std::uint8_t* buffer, std::size_t capacity, std::size_t& length)
    {
        (void)buffer;
        (void)capacity;
        length = 0;
        return -1;
    }
    // A copy of the node for a transaction that changes it; the base class gives null.
    virtual btree_node_t* clone_for(server_trx_t* trx)
    {
        (void)trx;
        return nullptr;
    }
    // Drops the node's rows (before the buffer is reused for another page).
    virtual void clear_rows() {}

    tree_handle_t* tree() const { return tree_; }
    server_trx_t* trx() const { return trx_; }
    std::uint32_t page_id() const { return page_id_; }
    void set_page_id(std::uint32_t page_id) { page_id_ = page_id; }
    std::int32_t buffer_index() const { return buffer_index_; }
    void set_buffer_index(std::int32_t index) { buffer_index_ = index; }

    // Stored in bit 31 of the page's header word 0 and set on new nodes; a buffer whose node
    // has it set is not reused.
    std::uint8_t first_flag = 0;
    // Set while the node holds changes not yet written; cleared when its page is written.
    std::uint8_t changed_flag = 0;

protected:
    virtual ~btree_node_t() = default;

private:
    tree_handle_t* tree_ = nullptr;
    server_trx_t* trx_ = nullptr;
    std::uint32_t page_id_ = 0;
    std::int32_t buffer_index_ = -1;
};

// A tree descriptor, kept by the catalogue (or, for a tree on a named section, by the page
// cache): which root each transaction sees.
struct tree_descriptor_t {
    std::uint32_t root = 0;          // the committed root page; 0 while the tree has none
    std::uint32_t new_root = 0;      // the owner's new root; 0 when unchanged
    server_trx_t* owner = nullptr;   // the transaction that changes the tree, or null
    tree_handle_t* handle = nullptr; // the open handle of the tree, or null
    // The named section whose record keeps these roots (commit and rollback copy them there),
    // or null. A section that carries a tree goes with the tree (page_cache_t::drop_tree).
    section_t* section = nullptr;
};

// The root page a transaction sees: the new root when it owns the tree and one exists; 0 when
// another transaction owns it without a new root (a tree that one is creating); else the
// committed root.
inline std::uint32_t visible_root(const tree_descriptor_t& tree, const server_trx_t* trx)
{
    if (tree.owner && tree.owner == trx && tree.new_root != 0)
        return tree.new_root;
    if (tree.owner && tree.owner != trx && tree.new_root == 0)
        return 0;
    return tree.root;
}

// An open B-tree of the catalogue, as the page cache uses it. The catalogue derives its tree
// classes from this and has the page cache make them through its tree_factory_t; the page cache
// registers, closes and drops them.
class tree_handle_t {
public:
    tree_handle_t(const tree_handle_t&) = delete;
    tree_handle_t& operator=(const tree_handle_t&) = delete;
    // Unbinds the handle from its descriptor.
    virtual ~tree_handle_t()
    {
        if (descriptor_->handle == this)
            descriptor_->handle = nullptr;
    }

    // An empty node object for a transaction.
    virtual btree_node_t* create_node(server_trx_t* trx) = 0;
    // Fills the node from the used payload bytes of its page; raises the engine error when the
    // bytes are damaged. Returns the bytes the decoded node accounts for.
    virtual std::size_t decode_node(btree_node_t& node, const std::uint8_t* payload,
                                    std::size_t length) = 0;
    // The numbers of the node pages below `root` (the root page not among them), each once,
    // read for the transaction while the tree still names them; nothing changes. Raises what
    // reading raises (a damaged node, memory running out). When the tree is dropped, every page
    // is known before the first is freed.
    virtual std::vector<std::uint32_t> pages_below(server_trx_t* trx, std::uint32_t root) = 0;

    // The root page the transaction sees.
    std::uint32_t visible_root(const server_trx_t* trx) const { return kvd::visible_root(*descriptor_, trx); }
    tree_descriptor_t& descriptor() const { return *descriptor_; }
    // The tree's row layout (shared through the page cache's layout registry), or null.
    row_layout_t* layout() const { return layout_; }

protected:
    // Binds the handle to its descriptor (which must outlive it) and its row layout.
    tree_handle_t(tree_descriptor_t& descriptor, row_layout_t* layout)
        : descriptor_(&descriptor), layout_(layout)
    {
    }

private:
    tree_descriptor_t* descriptor_;
    row_layout_t* layout_;
};

}  // namespace kvd
