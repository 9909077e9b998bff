// What makes the catalogue's trees real B-trees in a storage: the node codec that decodes their
// pages with node_reader, and the page sink through which node_builder writes new trees.
//
// A tree is written whole: the builder takes its rows in row order and writes each node as a new
// page through cache_page_sink_t (bit 31 of word 0 clear, so the page is an ordinary stored
// node); finish gives the root page (an empty tree's root holds the 5-byte empty node), which the
// tree's handle takes with catalog_tree_t::set_root in the same transaction. Commit and a
// checkpoint then make the tree part of the file.
#pragma once

#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

class page_cache_t;
class server_trx_t;

// Catalogue nodes (catalog_node_t) decoded by node_reader; dropping a tree frees every page below
// its root. The Schema installs it in its tree factory.
node_codec_t& btree_node_codec();

// Writes each node the builder hands it as a new page of the cache's storage, owned by the
// transaction (written at once without one: the pages stay if the build fails).
class cache_page_sink_t final : public node_page_sink_t {
public:
    // Both must outlive the sink.
    cache_page_sink_t(page_cache_t& cache, server_trx_t* trx) : cache_(cache), trx_(trx) {}
    std::size_t node_capacity() const override;
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override;

    // Pages written so far.
    std::uint64_t pages() const { return pages_; }

private:
    page_cache_t& cache_;
    server_trx_t* trx_;
    std::uint64_t pages_ = 0;
};

// The page sink of a tree being built that remembers its pages, so that a build given up half
// way can free them.
class recording_sink_t final : public node_page_sink_t {
public:
    // Both must outlive the sink.
    recording_sink_t(page_cache_t& cache, server_trx_t* trx) : cache_(cache), trx_(trx), sink_(cache, trx) {}
    std::size_t node_capacity() const override { return sink_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override;
    // Frees every page written so far.
    void free_written();

private:
    page_cache_t& cache_;
    server_trx_t* trx_;
    cache_page_sink_t sink_;
    std::vector<std::uint32_t> pages_;
};

}  // namespace kvd
