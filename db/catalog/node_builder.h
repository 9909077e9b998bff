// Writes a B-tree in the stored node format (btree_node_format.h) bottom-up from rows given in
// row order: leaves are packed full, and each node written hands its first row (the separator)
// and its page up to the level above, whose nodes are packed the same way. finish writes what is
// pending, level by level, and returns the root page.
//
// Nodes are sized by real encodes: the compressors' running sizes decide when a node looks full,
// then the node is encoded into a page-sized buffer, and entries go back to the next node until
// it fits (the running sizes are estimates, not exact).
#pragma once

#include "db/engine/compressor_set.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

class page_cache_t;
class row_layout_t;
class server_trx_t;
struct row_t;

// Where the builder's nodes go: one new page per node.
class node_page_sink_t {
public:
    virtual ~node_page_sink_t() = default;
    // Bytes of a page that a node may fill (the page without the storage's page header).
    virtual std::size_t node_capacity() const = 0;
    // Stores a node's bytes in a new page; returns its page id (not 0).
    virtual std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) = 0;
};

struct node_builder_options_t {
    // Columns a separator keeps: 0 keeps the whole row; column trees keep 1, the object id, which
    // orders just before the row and keeps shapes and blobs out of interior nodes.
    std::uint32_t separator_columns = 0;
    // Most entries a node gets (at most 4,096).
    std::uint32_t max_entries = 4096;
    // Compressor index forced per column (then the row set, layout count + 1 entries); 0 or a
    // missing entry keeps the layout's choice.
    std::vector<std::int32_t> forced_indexes;
    // What the compressors' node view names for columns that keep values in page chains (blobs,
    // paged shapes): the page cache and the transaction the tree is built in.
    page_cache_t* cache = nullptr;
    server_trx_t* trx = nullptr;
};

class node_builder {
public:
    // The layout must outlive the builder, the sink too.
    node_builder(const row_layout_t& layout, node_page_sink_t& sink, node_builder_options_t options = {});
    ~node_builder();
    node_builder(const node_builder&) = delete;
    node_builder& operator=(const node_builder&) = delete;

    // The next row; rows come in row order (not checked). Raises "row too large for a node" for a
    // row that no node can hold alone, which is then left out and nothing else: the builder goes
    // on. A row taken in may still be found too large later, once it is tried alone, or be
    // refused by a column when its node is written (see refused()). Any other failure may have lost rows: from then on add and finish raise
    // "B-tree build failed part way".
    void add(const row_t& row);
    // Writes every pending node and returns the root page: an empty tree's root holds the 5-byte
    // empty node. The builder cannot be used afterwards.
    std::uint32_t finish();

    // Rows the tree holds: those add took in, less those refused later.
    std::uint64_t rows() const { return rows_ - refused_; }
    // Rows add took in that no node could hold alone once they were tried alone (as add or finish
    // wrote the nodes before them), or that a column refused only when their node was encoded
    // to be written ("string column: texts too long" for the node's set of texts); the tree
    // holds every other row. The caller counts them as refused, as it counts the rows add
    // raised for.
    std::uint64_t refused() const { return refused_; }
    // Why the first row counted in refused() was refused: the column's own refusal, or "row too
    // large for a node"; empty while none was.
    const std::string& refusal() const { return refusal_; }
    // Whether `text`, raised by add, refused that row alone, the builder going on: "row too large
    // for a node" or a column's refusal of the row's values.
    static bool refuses_row(const char* text);
    // Chain pages the written nodes name (values moved to pages); the pages of discarded tries
    // are given back and not counted.
    std::uint64_t chain_pages() const { return chain_pages_; }

private:
    struct level_t;

    level_t& level(std::size_t i);
    // The caller's row is the one add was given (not an entry handed on or up).
    void push(std::size_t level, const row_t& row, std::uint32_t child, bool callers_row = false);
    // Whether a node of the row alone fits; raises as a column refuses the row.
    bool fits_alone(const row_t& row);
    // Before an entry comes: writes the level's node when it is full (by the entry limit or a
    // probing encode).
    void make_room(std::size_t level);
    // A column raised `text` while the level's pending node was encoded. When that is a refusal
    // of the values and the level is a leaf, the entry that brings it (the first whose node, from
    // the first entry up to it, is refused) is taken out alone and counted in refused(): true,
    // and the node is as it would be had that row never come. Else false: the caller raises on.
    bool take_out_refused(std::size_t level, const char* text);
    // One more row refused after add took it in, for `why`.
    void note_refused(const char* why);
    // Writes the first `limit` entries of the level's node, or as many of them as fit (all by
    // default), starts the next node with the rest, and hands the written node's separator and
    // page up.
    void emit(std::size_t level);
    void emit(std::size_t level, std::uint32_t limit);
    // Where a level sized by real encodes tries next, after `count` entries encoded to `length`.
    std::uint32_t next_probe(std::uint32_t count, std::size_t length) const;
    // Encodes entries [0, count) of the level's node into buffer_; false when they do not fit.
    // With `restore`, the compressors' statistics cover every pending entry again afterwards.
    bool encode(level_t& lvl, std::uint32_t count, std::size_t& length, bool restore = true);
    // A node was written from the last encode: frees the chain pages (values moved to pages)
    // that the earlier tries at it wrote. Every try writes chains of its own, and a discarded
    // try's pages would stay allocated without anything naming them; they live until the node is
    // written, since a later try may still read a value from them.
    void node_written();


    const row_layout_t& layout_;
    node_page_sink_t& sink_;
    node_builder_options_t options_;
    std::vector<std::unique_ptr<level_t>> levels_;
    std::unique_ptr<level_t> alone_;  // where rows are tried alone
    bool tried_alone_ = false;        // add's row was tried alone already
    std::vector<std::uint8_t> buffer_;
    // Chain pages written by the tries before the last encode since a node was last written,
    // and by the last encode (the written node's own).
    std::vector<std::uint32_t> trial_pages_;
    std::vector<std::uint32_t> last_pages_;
    std::uint64_t chain_pages_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t refused_ = 0;
    std::string refusal_;
    bool finished_ = false;
    bool broken_ = false;  // rows were lost part way: nothing more is written
};

}  // namespace kvd
