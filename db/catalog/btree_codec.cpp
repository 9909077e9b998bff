#include "db/catalog/btree_codec.h"

#include "db/catalog/catalog_node.h"
#include "db/catalog/node_reader.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"

#include <algorithm>

namespace kvd {
namespace {

class btree_codec_t final : public node_codec_t {
public:
    btree_node_t* create_node(catalog_tree_t& tree, server_trx_t* trx) override
    {
        if (tree.layout() == nullptr)
            throw_engine_error("B-tree without a row layout");
        auto* node = new catalog_node_t(*tree.layout());
        node->view().cache = &tree.cache();
        node->view().trx = trx;
        return node;
    }

    std::size_t decode_node(catalog_tree_t& tree, btree_node_t& node, const std::uint8_t* payload,
                            std::size_t length) override
    {
        auto* ours = dynamic_cast<catalog_node_t*>(&node);
        if (ours == nullptr)
            throw_engine_error("B-tree nodes cannot be read");
        // Blob-family columns read their page chains in the transaction that loads the node.
        ours->view().cache = &tree.cache();
        ours->view().trx = node.trx();
        return node_reader::read(*ours, payload, length, node.page_id());
    }

    std::vector<std::uint32_t> pages_below(catalog_tree_t& tree, server_trx_t* trx, std::uint32_t root) override
    {
        std::vector<std::uint32_t> pages = tree.pages_of(trx, root);
        pages.erase(std::remove(pages.begin(), pages.end(), root), pages.end());
        return pages;
    }
};

}  // namespace

node_codec_t& btree_node_codec()
{
    static btree_codec_t codec;
    return codec;
}

std::size_t cache_page_sink_t::node_capacity() const
{
    // In a hash-file storage a page is a record of its 4-byte key, the page header and the bytes
    // in use, and new space comes in blocks of two pages. A node leaving the key's 4 bytes of its
    // page unused lets two node records share a block; a full one takes a block alone, and what
    // is left of it can never hold another full page.
    constexpr std::size_t hash_key_bytes = 4;
    const std::size_t payload = static_cast<std::size_t>(cache_.store().payload_size());
    return payload > 2 * hash_key_bytes ? payload - hash_key_bytes : payload;
}

std::uint32_t cache_page_sink_t::write_node(const std::uint8_t* bytes, std::size_t length)
{
    const std::uint32_t page = cache_.add_node_page(trx_, bytes, length);
    ++pages_;
    return page;
}

std::uint32_t recording_sink_t::write_node(const std::uint8_t* bytes, std::size_t length)
{
    // Room to note the page first: a page written but not noted would stay allocated after a
    // failed build, named by nothing.
    pages_.reserve(pages_.size() + 1);
    pages_.push_back(sink_.write_node(bytes, length));
    return pages_.back();
}

void recording_sink_t::free_written()
{
    for (std::uint32_t page : pages_)
        cache_.free_page(page, trx_);
    pages_.clear();
}

}  // namespace kvd
