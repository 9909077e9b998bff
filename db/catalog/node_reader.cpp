#include "db/catalog/node_reader.h"

#include "db/catalog/btree_node_format.h"
#include "db/compress/compressor.h"
#include "db/engine/row_layout.h"
#include "db/runtime/error.h"

#include <cstdio>
#include <string>

namespace kvd {

void throw_damaged_node(std::uint32_t page_id, const char* what)
{
    char text[engine_error_max_text + 1];
    std::snprintf(text, sizeof text, "B-tree node on page %u: %s", page_id, what);
    throw_engine_error(text);
}

std::size_t node_reader::read(catalog_node_t& node, const std::uint8_t* bytes, std::size_t length,
                              std::uint32_t page_id)
{
    namespace f = btree_format;
    node.clear();
    if (bytes == nullptr || length < f::header_bytes)
        throw_damaged_node(page_id, "shorter than its header");
    const std::int32_t count = f::read_count(bytes);
    const std::int32_t level = f::read_level(bytes);
    if (level < 0 || level > f::max_level)
        throw_damaged_node(page_id, "level outside 0 to 31");
    if (count <= 0) {
        node.reset(level, 0);
        return f::header_bytes;
    }
    if (count > f::max_read_count)
        throw_damaged_node(page_id, "entry count above 65536");

    const bool unset = node.reset_for_decode(level, static_cast<std::uint32_t>(count));
    const row_layout_t& layout = node.layout();
    bit_reader_t reader(bytes + f::stream_offset, length - f::stream_offset);
    // The rows are fresh while the columns are read into them, and only then, however the
    // reading ends.
    struct fresh_t {
        catalog_node_t& node;
        explicit fresh_t(catalog_node_t& n) : node(n) { node.mark_fresh(true); }
        ~fresh_t() { node.mark_fresh(false); }
        fresh_t(const fresh_t&) = delete;
        fresh_t& operator=(const fresh_t&) = delete;
    } fresh(node);
    try {
        node_view_t& view = node.view();
        for (std::uint32_t c = 0; c < layout.count(); ++c) {
            if (stdACompressor* column = node.compressor(c)) {
                view.fresh_column_written = 0;
                read_stored(*column, reader);
                // Rows left unset hold this column's value now, unless they do not hold the
                // column; those slots are zeroed before a later column could make them count.
                if (unset && view.fresh_column_written == 0)
                    node.zero_unheld(c);
            }
        }
        if (!node.leaf())
            read_stored(*node.compressor(layout.count()), reader);
    } catch (const char* text) {
        // The compressor's text is copied before the node's own error overwrites the buffer.
        const std::string why = text;
        node.clear();
        throw_damaged_node(page_id, why.c_str());
    }
    return f::stream_offset + static_cast<std::size_t>((reader.bit_position() + 7) / 8);
}

}  // namespace kvd
