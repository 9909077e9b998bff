// Shared pieces of the query tests: trees written by the node builder into the schema's storage,
// and a schema opened, checkpointed and reopened over a fresh file.
#pragma once

#include "catalog_test_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/spatial_index.h"
#include "db/catalog/value_conversion.h"
#include "db/compress/compressor.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/engine/raster_value.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/engine/shape_slot.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace query_test {

// A ring of n points on a 1/1000 grid, closed (the last point repeats the first).
inline kvd::testing::test_part_t ring(double cx, double cy, double radius, std::size_t n)
{
    kvd::testing::test_part_t out;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n - 1);
        out.emplace_back(std::round((cx + radius * std::cos(a)) * 1000) / 1000,
                         std::round((cy + radius * std::sin(a)) * 1000) / 1000);
    }
    out.push_back(out.front());
    return out;
}

// The schema's own page sink, recording the pages it writes (leaves first).
class recording_sink_t final : public kvd::node_page_sink_t {
public:
    explicit recording_sink_t(kvd::Schema& schema) : inner_(schema.page_cache(), nullptr) {}
    std::size_t node_capacity() const override { return inner_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        pages.push_back(inner_.write_node(bytes, length));
        return pages.back();
    }
    std::vector<std::uint32_t> pages;

private:
    kvd::cache_page_sink_t inner_;
};

// Builds a tree of the rows (given in row order) and returns its root page.
template <class FillRow>
std::uint32_t build_tree(kvd::Schema& schema, const kvd::row_layout_t& layout, std::size_t count, FillRow fill,
                         std::uint32_t separator_columns, std::uint32_t max_entries = 4096,
                         std::vector<std::uint32_t>* pages = nullptr)
{
    recording_sink_t sink(schema);
    kvd::node_builder_options_t options;
    options.cache = &schema.page_cache();
    options.separator_columns = separator_columns;
    options.max_entries = max_entries;
    kvd::node_builder builder(layout, sink, options);
    for (std::size_t i = 0; i < count; ++i) {
        kvd::row_t row(layout, nullptr);
        fill(i, row);
        builder.add(row);
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();
    if (pages != nullptr)
        *pages = sink.pages;
    return root;
}

// One stored column value: absent, an integer, a real, a text, bytes, a rect or a shape.
struct value_t {
    std::optional<std::int64_t> integer;
    std::optional<double> real;
    std::optional<std::u16string> text;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<kvd::spatial_key_t> rect;
    std::optional<ravel::shp_t> shape;
    std::optional<kvd::raster_t> raster;
};
inline value_t none() { return {}; }
inline value_t integer(std::int64_t v) { value_t x; x.integer = v; return x; }
inline value_t real(double v) { value_t x; x.real = v; return x; }
inline value_t text(const char16_t* v) { value_t x; x.text = v; return x; }
inline value_t bytes(std::size_t n, std::uint8_t seed)
{
    value_t x;
    x.bytes.emplace(n);
    for (std::size_t i = 0; i < n; ++i)
        (*x.bytes)[i] = static_cast<std::uint8_t>(seed + i * 7);
    return x;
}
inline value_t rect(std::int32_t a, std::int32_t b)
{
    value_t x;
    kvd::spatial_key_t k{};
    k.set_from_grid(a, b, a, b);
    x.rect = k;
    return x;
}
// A raster of w x h pixels of three channels whose pixels are wavelet-coded when stored.
inline value_t raster(std::int32_t w, std::int32_t h, std::uint8_t seed)
{
    value_t x;
    kvd::raster_t r;
    r.set_width(w);
    r.set_height(h);
    r.set_channels(3);
    r.set_bits_per_pixel(24);
    r.set_mode(kvd::raster_t::wavelet_pixels);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>((seed + i * 7) % 251);
    r.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    x.raster = r;
    return x;
}
inline value_t shape(std::int32_t type, const std::vector<kvd::testing::test_part_t>& parts)
{
    value_t x;
    x.shape = kvd::testing::make_test_shape(type, parts);
    return x;
}

// Writes a table column's tree through the node builder: (id, value) rows in id order, at most
// `max_entries` in a node.
inline void write_column(kvd::Schema& schema, kvd::TableDef& table, std::int32_t position,
                         const std::vector<std::int64_t>& ids, const std::vector<value_t>& values,
                         std::uint32_t max_entries = 64)
{
    using namespace kvd;
    const std::int32_t types[2] = {column_int64, table.column(position).type};
    const row_layout_t layout(2, types);
    table.getroot(position).root = query_test::build_tree(
        schema, layout, ids.size(),
        [&](std::size_t i, row_t& row) {
            layout.set_int(row, 0, ids[i]);
            const value_t& v = values[i];
            if (v.integer)
                layout.set_int(row, 1, *v.integer);
            else if (v.real)
                layout.set_double(row, 1, *v.real);
            else if (v.text)
                layout.set_string(row, 1, v.text->c_str());
            else if (v.bytes) {
                blob_handle_t slot{};
                // The row borrows the bytes, which outlive the build.
                slot.assign(v.bytes->data(), static_cast<std::uint32_t>(v.bytes->size()), nullptr, false);
                layout.set_blob(row, 1, slot);
            } else if (v.rect)
                layout.set_rect(row, 1, *v.rect);
            else if (v.raster) {
                raster_handle_t slot;
                slot.init();
                // The row borrows the raster's buffers, which outlive the build.
                slot.assign(*v.raster);
                layout.set_raster(row, 1, slot);
            } else if (v.shape) {
                shape_handle_t slot{};
                // The row borrows the shape, which outlives the build.
                slot.assign(*v.shape);
                layout.set_shape(row, 1, slot);
            }
            else
                layout.set_present(row, 1, false);
        },
        1, max_entries);
}

// "roads": rows 1 to 5 of a number (100 id), a name ("road <id>"), a photo (the first one too
// large for a node, kept in pages) and a square of side 1 at (10 id, 10 id); "empty": the same
// columns and no rows. Returns the roads.
inline kvd::TableDef* write_roads(kvd::Schema& schema)
{
    using namespace kvd;
    using catalog_test::column;
    const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string),
                                     column(u"photo", column_blob),
                                     column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    TableDef* t = schema.create_table(nullptr, u"roads", 4, columns, u"kind=roads;");
    schema.create_table(nullptr, u"empty", 4, columns, nullptr);
    for (int i = 0; i < 6; ++i)
        t->next_object_id();
    const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5};
    std::vector<value_t> n, names, photos, shapes;
    for (const std::int64_t id : ids) {
        n.push_back(integer(id * 100));
        names.push_back(text((u"road " + std::u16string(1, static_cast<char16_t>(u'0' + id))).c_str()));
        photos.push_back(id == 1 ? bytes(5000, 1) : bytes(3, 1));
        const double x = static_cast<double>(10 * id);
        shapes.push_back(shape(5, {{{x, x}, {x, x + 1}, {x + 1, x + 1}, {x + 1, x}, {x, x}}}));
    }
    write_column(schema, *t, 0, ids, n);
    write_column(schema, *t, 1, ids, names);
    write_column(schema, *t, 2, ids, photos);
    write_column(schema, *t, 3, ids, shapes);
    return t;
}

// The (object id, key values) rows of a table's key index `number`, in key order: "id v0 v1 ...",
// integers in decimal, reals as "%.17g", texts as they stand, a rect key as "r"; a key column a
// row holds no value in reads as "-".
inline std::vector<std::string> index_rows(kvd::TableDef& table, std::int32_t number)
{
    using namespace kvd;
    std::vector<std::string> out;
    tree_handle_t* tree = table.open_index(number, nullptr, 0);
    if (tree == nullptr)
        return {"(no index)"};
    const row_layout_t& layout = *tree->layout();
    const std::uint32_t last = layout.count() - 1;
    tree_row_source_t scan(*tree, nullptr);
    while (const row_t* row = scan.next()) {
        std::int64_t* id = nullptr;
        std::string line = layout.get_int(*row, last, &id) ? std::to_string(*id) : "?";
        for (std::uint32_t c = 0; c < last; ++c) {
            line += ' ';
            const std::int32_t type = layout.column_type(c);
            std::int64_t* number_value = nullptr;
            real_slot_t* real_value = nullptr;
            str_value_t* text_value = nullptr;
            if (type == column_string && layout.get_string(*row, c, &text_value)) {
                std::u16string wide_text(static_cast<std::size_t>(text_value->length) + 1, u'\0');
                wide_text.resize(to_wide(*text_value, wide_text.data(), wide_text.size()));
                line += ravel::str_t(wide_text.c_str()).mb_str();
            } else if ((type == column_float || type == column_double) && layout.get_double(*row, c, &real_value)) {
                char digits[40];
                std::snprintf(digits, sizeof digits, "%.17g", real_value->value);
                line += digits;
            } else if (type == column_rect) {
                line += 'r';
            } else if (type != column_string && layout.get_int(*row, c, &number_value)) {
                line += std::to_string(*number_value);
            } else {
                line += '-';
            }
        }
        out.push_back(line);
    }
    return out;
}

// Gives `schema` an empty table "roads" and a session, a transaction and a select over it, and
// returns their handles in that order: what a client of another database would name.
inline std::vector<std::uint32_t> open_foreign_handles(kvd::Schema& schema)
{
    using namespace kvd;
    schema.create_table(nullptr, u"roads", 0, nullptr, nullptr);
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    auto* cursor = new RSetSelect(schema, trx, u"roads", {u"$OBJECTID$"});
    trx->add_cursor(cursor);
    return {schema.session_handle(trx->session()), schema.trx_handle(trx), schema.cursor_handle(cursor)};
}

// Whether a stored key answers a rectangle query on the grid, the query's corners being grid
// coordinates (qx0, qy0) and (qx1, qy1): it meets the query (spatial_intersects, and the grid
// part of spatial_shape), holds it (spatial_contains) or lies within it (spatial_within).
inline bool grid_key_answers(const kvd::spatial_key_t& key, std::int32_t mode, std::uint32_t qx0, std::uint32_t qy0,
                             std::uint32_t qx1, std::uint32_t qy1)
{
    const auto x0 = static_cast<std::uint32_t>(key.x_min), x1 = static_cast<std::uint32_t>(key.x_max);
    const auto y0 = static_cast<std::uint32_t>(key.y_min), y1 = static_cast<std::uint32_t>(key.y_max);
    switch (mode) {
    case kvd::spatial_contains: return x0 <= qx0 && x1 >= qx1 && y0 <= qy0 && y1 >= qy1;
    case kvd::spatial_within: return x0 >= qx0 && x1 <= qx1 && y0 >= qy0 && y1 <= qy1;
    default: return x0 <= qx1 && x1 >= qx0 && y0 <= qy1 && y1 >= qy0;
    }
}

// Every id a search answers, from its first match on; the search holds nothing pinned after.
inline std::multiset<std::int64_t> search_ids(kvd::BTree2dRectSpatial& index, kvd::spatial_search_t& search)
{
    std::multiset<std::int64_t> out;
    for (bool more = index.search_first(search); more; more = index.search_next(search))
        out.insert(search.id());
    EXPECT_FALSE(search.pinned());
    return out;
}

// Writes the spatial index's tree from (key, object id) entries, put in key order first, at most
// `max_entries` in a node; `pages` (when given) receives the pages written, leaves first.
inline void write_spatial_index(kvd::Schema& schema, kvd::MultiIndexDef& index,
                                std::vector<std::pair<kvd::spatial_key_t, std::int64_t>> entries,
                                std::uint32_t max_entries = 4096, std::vector<std::uint32_t>* pages = nullptr)
{
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int c = kvd::spatial_key_t::compare(a.first, b.first);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    const kvd::row_layout_t& layout = kvd::fixed_layout(kvd::fixed_layout_t::spatial_index);
    index.entry()->root = build_tree(
        schema, layout, entries.size(),
        [&](std::size_t i, kvd::row_t& row) {
            layout.set_rect(row, 0, entries[i].first);
            layout.set_int(row, 1, entries[i].second);
        },
        0, max_entries, pages);
}

// The tree holders of a table written by `write_points`.
struct points_t {
    kvd::TableDef* table = nullptr;
    kvd::MultiIndexDef* index = nullptr;
};

// Gives `schema` a table "points" (n int, geom shape) whose "n" holds 3 times each entry's id,
// and a spatial index over 0..1000 on both axes, 1000 cells a side, holding the entries.
// `max_entries` and `pages` are those of write_spatial_index.
inline points_t write_points(kvd::Schema& schema,
                             const std::vector<std::pair<kvd::spatial_key_t, std::int64_t>>& entries,
                             std::uint32_t max_entries = 4096, std::vector<std::uint32_t>* pages = nullptr)
{
    using namespace kvd;
    using catalog_test::column;
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape)};
    TableDef* t = schema.create_table(nullptr, u"points", 2, columns, nullptr);
    MultiIndexDef* index = schema.create_index(nullptr, u"points", 1, columns + 1,
                                               u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
    std::vector<std::int64_t> ids;
    for (const auto& entry : entries)
        ids.push_back(entry.second);
    std::sort(ids.begin(), ids.end());
    std::vector<value_t> values;
    for (const std::int64_t id : ids)
        values.push_back(integer(id * 3));
    write_column(schema, *t, 0, ids, values);
    write_spatial_index(schema, *index, entries, max_entries, pages);
    return {t, index};
}

// "points" as write_points makes it, rows 1 to 40,000 at (id mod 200, id / 200) on the grid,
// whose spatial index has leaf `leaf` overwritten by a damaged node. Leaves come first among the
// pages written, at most 1,024 entries each: leaf 0 holds the first entries in key order, leaf 39
// (the last) entries past the first batch of 32,768 a select by extent takes.
inline void write_points_with_damaged_leaf(kvd::Schema& schema, std::size_t leaf)
{
    std::vector<std::pair<kvd::spatial_key_t, std::int64_t>> entries;
    for (std::int64_t i = 1; i <= 40000; ++i) {
        kvd::spatial_key_t k{};
        const auto x = static_cast<std::int32_t>(i % 200), y = static_cast<std::int32_t>(i / 200);
        k.set_from_grid(x, x, y, y);
        entries.emplace_back(k, i);
    }
    std::vector<std::uint32_t> pages;
    write_points(schema, entries, 1024, &pages);
    const std::size_t leaves = (entries.size() + 1023) / 1024;
    ASSERT_LT(leaf, leaves);
    ASSERT_GT(pages.size(), leaves);
    const std::uint8_t node[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    ASSERT_EQ(schema.page_cache().write_node_page(nullptr, pages[leaf], false, node, sizeof node), 0);
}

// One row request to a select cursor as the dispatcher hands it over: execute (first) or fetch
// into `r`, rewound for reading. Returns the int that opens the reply: 1 when a row follows, 0 at
// the end (-1 when there is none).
inline std::int32_t select_step(kvd::RSetSelect& cursor, kvd::cli_request_t& r, bool first)
{
    if (first)
        cursor.execute(r);
    else
        cursor.fetch(r);
    r.rewind();
    std::int32_t more = -1;
    EXPECT_TRUE(r.read_int(more));
    return more;
}

// Every row a select cursor answers from execute on, through requests of code 15: each value
// read as the client reads a column of `types`. Stops after 100,000 rows (a cursor that does not
// end).
inline std::vector<std::vector<kvd_variant_t>> select_rows(kvd::RSetSelect& cursor,
                                                           const std::vector<std::int32_t>& types)
{
    using namespace kvd;
    arena_t arena;
    inproc_request_t r(arena_list(arena, {request_first_rows, 0, 0, 1, 0, 0}), nullptr, nullptr, nullptr);
    std::vector<std::vector<kvd_variant_t>> out;
    for (bool first = true; out.size() <= 100000; first = false) {
        const std::int32_t more = select_step(cursor, r, first);
        if (more == 0)
            break;
        EXPECT_EQ(more, 1);
        std::vector<kvd_variant_t> row(types.size());
        for (std::size_t c = 0; c < types.size(); ++c)
            read_row_value(r, types[c], row[c]);
        out.push_back(row);
    }
    return out;
}

// A schema over a fresh hash file per test.
class QueryTest : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { kvd::install_compressor_factory(); }
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("query.kvd");
    }
    std::unique_ptr<kvd::Schema> open()
    {
        auto p = params(file_, 2);
        return std::make_unique<kvd::Schema>(p);
    }
    // Checkpoints, closes and opens the database again.
    void reopen(std::unique_ptr<kvd::Schema>& schema)
    {
        schema->checkpoint();
        schema.reset();
        schema = open();
    }

    std::u16string file_;
};

// A table "parcels" of one shape column whose spatial index holds entries_, opened as
// BTree2dRectSpatial after the database is reopened.
class SpatialTableTest : public QueryTest {
protected:
    // Makes the table with an index of the parameter text `grid`, writes entries_ into its tree
    // in nodes of at most `max_entries` (`damage` sees the pages written, leaves first), then
    // reopens the database and opens the index.
    void build_index(const std::u16string& grid, std::uint32_t max_entries,
                     const std::function<void(const std::vector<std::uint32_t>&)>& damage = nullptr)
    {
        schema_ = open();
        const kvd::column_info_t shape[] = {catalog_test::column(u"geom", kvd::column_shape)};
        schema_->create_table(nullptr, u"parcels", 1, shape, nullptr);
        kvd::MultiIndexDef* index = schema_->create_index(nullptr, u"parcels", 1, shape, grid.c_str());
        std::vector<std::uint32_t> pages;
        write_spatial_index(*schema_, *index, entries_, max_entries, &pages);
        if (damage)
            damage(pages);
        reopen(schema_);
        index_ = kvd::BTree2dRectSpatial::open(*schema_->find_table(u"parcels"), 0, nullptr);
        ASSERT_NE(index_, nullptr);
    }

    void TearDown() override
    {
        index_.reset();
        schema_.reset();
        QueryTest::TearDown();
    }

    std::unique_ptr<kvd::Schema> schema_;
    std::unique_ptr<kvd::BTree2dRectSpatial> index_;
    std::vector<std::pair<kvd::spatial_key_t, std::int64_t>> entries_;
};

// A reply of a request sent through the connection: dispatched at once, freed with it (also when
// the server raised).
class reply_t {
public:
    using Connection = kvd::Connection;
    using cli_request_t = kvd::cli_request_t;

    reply_t(Connection& connection, cli_request_t* request) : connection_(connection), request_(request)
    {
        try {
            connection_.end_request(request_);
        } catch (...) {
            connection_.free_request(request_);
            throw;
        }
    }
    reply_t(const reply_t&) = delete;
    reply_t& operator=(const reply_t&) = delete;
    ~reply_t() { connection_.free_request(request_); }
    cli_request_t& operator*() const { return *request_; }
    cli_request_t* operator->() const { return request_; }
    // Null when no request could be made (the connection is closed).
    cli_request_t* get() const { return request_; }

private:
    Connection& connection_;
    cli_request_t* request_;
};

// The bytes of a blob stream read through request-29 replies of up to 1500 bytes each, from its
// first chunk (`chunk(first)` sends one request) until a reply brings none.
inline std::vector<std::uint8_t> read_blob_chunks(const std::function<std::unique_ptr<reply_t>(int first)>& chunk)
{
    std::vector<std::uint8_t> read;
    for (int first = 1; read.size() < 6000; first = 0) {
        const std::unique_ptr<reply_t> reply = chunk(first);
        std::int32_t n = 0;
        std::size_t in_reply = 0;
        while ((*reply)->read_int(n) && n > 0) {
            std::vector<std::uint8_t> part(static_cast<std::size_t>(n));
            if (!(*reply)->read_raw(part.data(), static_cast<std::uint32_t>(n))) {
                ADD_FAILURE() << "a chunk shorter than its count";
                return read;
            }
            read.insert(read.end(), part.begin(), part.end());
            in_reply += part.size();
        }
        if (in_reply == 0)
            break;
    }
    return read;
}

}  // namespace query_test
