// Coverage-guided fuzzing of whole damaged maps. Two small maps are written once per process by
// the engine's own writers: a hash file, and a paged file of 1,024-byte pages kept under a page
// key. Each holds "parcels" (number, real, text, polygon, photo: small, in pages, absent), "roads"
// (64-bit number, text, polyline; a tree of three levels), "tiles" (a short number and a raster)
// and "notes", with a spatial index on each shape column and a key index on the parcels' names;
// two node pages are remapped (their committed contents kept in alternate pages).
//
// The input is a list of patches applied to a fresh copy of one of them:
//   the map      the last byte: even the hash file, odd the paged one
//   each patch   where (any byte, a page's head, anywhere in a page, the hash file's elements and
//                header), then what (bytes of the input, a bit flipped, a 32-bit field set to an
//                extreme value, another page's bytes copied over, the file cut short or extended)
// The copy is then opened as the program opens a map (a schema, then a client connection) and
// read whole: tables and locators enumerated, each table's description and extent, every row of
// every column through a select, a select by extent and by ids, blob streams read to their end,
// the key index walked and searched. Then it is written to: a write of each kind in a transaction
// that is committed, a table's text changed, an index made over a damaged column, a table added;
// checkpointed, closed, opened again and read whole again.
//
// Any engine error with a text is a fine end of a step. A crash, a sanitizer report, a leak, a
// hang or an allocation above the run's limit is a finding, as is a blob stream ending before its
// size, and a copy whose damage no read saw, whose writes all did what they did on the intact
// map, that then reads back other than the intact map after the same writes (lost data).
//
// With MAP_FUZZ_VERBOSE set, the harness prints each step's engine error.
#include "fuzz_support.h"

#include "db/catalog/catalog_defs.h"
#include "db/catalog/tree_scan.h"
#include "db/catalog/tests/query_test_support.h"
#include "db/catalog/tests/map_reading.h"
#include "db/engine/blob_stream.h"
#include "db/engine/connection.h"
#include "db/engine/raster_value.h"
#include "db/engine/variant.h"
#include "db/runtime/byte_stream.h"
#include "db/runtime/column_types.h"
#include "db/storage/hash_file_format.h"
#include "db/storage/page_cache.h"
#include "db/storage/page_cipher.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kvd;

namespace {

using bytes_t = std::vector<std::uint8_t>;

const bool verbose = std::getenv("MAP_FUZZ_VERBOSE") != nullptr;

// FNV-1a over everything a pass answers.
using map_reading::digest_t;
using map_reading::each_item;

using map_reading::le32;

// One of the two maps: how it is opened, its bytes, where its pages and structures lie, and what
// a pass over the intact map answers before and after the writes.
struct map_t {
    std::u16string file;
    bool paged = false;
    bytes_t bytes;
    std::vector<std::size_t> pages;     // each page's first byte (its header)
    std::vector<std::size_t> page_ends;
    std::vector<std::size_t> fields;    // hash header and element fields
    std::vector<std::uint32_t> numbers; // each page's number
    std::vector<std::pair<std::size_t, std::size_t>> free_map;  // the free-page map's pages (first, end)
    std::uint64_t before = 0, after = 0;
    std::uint32_t errors = 0;           // engine errors of a pass with writes over the intact map
    std::string writes;                 // what the writes answered on the intact map

    // How `at` (the map's own file unless given) is opened.
    database_open_params_t params(const std::u16string* at = nullptr) const
    {
        static const std::uint8_t key[] = {'m', 'a', 'p', ' ', 'k', 'e', 'y', ' ', 'o', 'f', ' ', 'f', 'u', 'z', 'z'};
        database_open_params_t p = fuzz::open_params(at != nullptr ? *at : file);
        if (paged) {
            p.new_file_kind = 0;
            p.page_size = 1024;
            p.page_key = key;
            p.page_key_length = static_cast<std::int32_t>(sizeof key);
        }
        return p;
    }
};

// Where the pages of a hash file lie: each bucket element's record (key, then page header and
// payload), and the element fields themselves.
void locate_hash_pages(map_t& map)
{
    namespace hf = hash_file_format;
    const bytes_t& file = map.bytes;
    for (int at = 0; at < hf::header_probe_bytes; at += 4)
        map.fields.push_back(static_cast<std::size_t>(at));
    map_reading::each_hash_element(
        file,
        [&](std::size_t bucket) {
            map.fields.push_back(bucket + hf::b_bits);
            map.fields.push_back(bucket + hf::b_count);
        },
        [&](const map_reading::hash_element_t& e) {
            for (const int field : {hf::e_hash, hf::e_address, hf::e_key_size, hf::e_data_size})
                map.fields.push_back(e.at + static_cast<std::size_t>(field));
            if (!e.holds_page(file.size()))
                return;
            map.pages.push_back(static_cast<std::size_t>(e.address + e.key_bytes));
            map.page_ends.push_back(static_cast<std::size_t>(e.address + e.key_bytes + e.data_bytes));
            map.numbers.push_back(e.key_bytes == 4 ? le32(file, static_cast<std::size_t>(e.address)) : 0);
        });
}

// A paged file's pages follow each other from the file's start.
void locate_paged_pages(map_t& map)
{
    const std::size_t size = storage_format::get_be32(map.bytes.data() + storage_format::m_page_size);
    for (std::size_t at = 0; size > 0 && at + size <= map.bytes.size(); at += size) {
        map.pages.push_back(at);
        map.page_ends.push_back(at + size);
        map.numbers.push_back(static_cast<std::uint32_t>(at / size));
    }
    for (int at = 0; at < 48; at += 4)
        map.fields.push_back(static_cast<std::size_t>(at));
}

// Where the pages of the free-page map lie. Damage there can mark a page in use as free, which
// the storage cannot tell without walking every tree; a later write then takes the page.
void locate_free_map(map_t& map)
{
    database_open_params_t p = map.params();
    Schema schema(p);
    storage& store = schema.page_cache().store();
    section_t* section = store.find_section(u"freelist");
    memses_t chain;
    std::vector<std::uint32_t> numbers;
    if (section == nullptr || store.read_chain(section->root, chain, &numbers) != 0)
        fuzz::finding("the map's free-page map cannot be read");
    for (const std::uint32_t n : numbers)
        for (std::size_t i = 0; i < map.numbers.size(); ++i)
            if (map.numbers[i] == n)
                map.free_map.emplace_back(map.pages[i], map.page_ends[i]);
    if (map.free_map.empty())
        fuzz::finding("the map's free-page map was not found in its file");
    if (store.remap_table().empty())
        fuzz::finding("the map has no remapped page");
}

// Writes the map's tables and indexes, checkpoints and closes it.
void write_map(const map_t& map)
{
    using catalog_test::column;
    using query_test::value_t;
    {
        // A fixed storage random value: the same map, byte for byte, in every process.
        const std::uint32_t random_value = 21;
        page_cipher_t::fix_random_value(&random_value);
        database_open_params_t p = map.params();
        Schema schema(p);
        page_cipher_t::fix_random_value(nullptr);
        const column_info_t parcels[] = {column(u"n", column_int), column(u"area", column_double),
                                         column(u"name", column_string),
                                         column(u"geom", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;"),
                                         column(u"photo", column_blob)};
        TableDef* p_table = schema.create_table(nullptr, u"parcels", 5, parcels, u"kind=parcels;");
        const column_info_t roads[] = {column(u"len", column_int64), column(u"code", column_string),
                                       column(u"line", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;")};
        TableDef* r_table = schema.create_table(nullptr, u"roads", 3, roads, nullptr);
        const column_info_t tiles[] = {column(u"k", column_short), column(u"image", column_raster)};
        TableDef* t_table = schema.create_table(nullptr, u"tiles", 2, tiles, u"kind=tiles;");
        const column_info_t notes[] = {column(u"note", column_string), column(u"when", column_float)};
        TableDef* n_table = schema.create_table(nullptr, u"notes", 2, notes, nullptr);

        std::mt19937 random(21);
        std::vector<std::int64_t> ids;
        std::vector<value_t> numbers, areas, names, shapes, photos;
        for (std::size_t i = 0; i < 160; ++i) {
            ids.push_back(static_cast<std::int64_t>(p_table->next_object_id()) + 1);
            numbers.push_back(query_test::integer(static_cast<std::int32_t>(random())));
            areas.push_back(i % 17 == 0 ? query_test::none()
                                        : query_test::real(static_cast<double>(random() % 100000) / 7));
            const std::u16string name = u"parcel " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                        std::u16string(i % 5, u'x') + static_cast<char16_t>(u'0' + i % 10);
            names.push_back(query_test::text(name.c_str()));
            const double x = static_cast<double>(random() % 950), y = static_cast<double>(random() % 950);
            const double radius = 5 + static_cast<double>(i % 15);
            shapes.push_back(query_test::shape(5, {query_test::ring(x + 20, y + 20, radius, 6 + i % 20)}));
            photos.push_back(i == 3    ? query_test::bytes(7000, 3)
                             : i == 40 ? query_test::bytes(1500, 40)
                             : i % 7 == 0 ? query_test::none()
                                          : query_test::bytes(1 + i % 40, static_cast<std::uint8_t>(i)));
        }
        query_test::write_column(schema, *p_table, 0, ids, numbers);
        query_test::write_column(schema, *p_table, 1, ids, areas, 40);
        query_test::write_column(schema, *p_table, 2, ids, names);
        query_test::write_column(schema, *p_table, 3, ids, shapes);
        query_test::write_column(schema, *p_table, 4, ids, photos);

        ids.clear();
        std::vector<value_t> lengths, codes, lines;
        for (std::size_t i = 0; i < 300; ++i) {
            ids.push_back(static_cast<std::int64_t>(r_table->next_object_id()) + 1);
            lengths.push_back(query_test::integer(static_cast<std::int64_t>(random()) << (i % 30)));
            codes.push_back(i % 11 == 0 ? query_test::none() : query_test::text(i % 2 == 0 ? u"A1" : u"B22"));
            const double x = static_cast<double>(random() % 990), y = static_cast<double>(random() % 990);
            lines.push_back(query_test::shape(3, {{{x, y}, {x + 3, y + 1}, {x + 5, y + 7}}}));
        }
        // Small nodes: a tree of three levels.
        query_test::write_column(schema, *r_table, 0, ids, lengths, 8);
        query_test::write_column(schema, *r_table, 1, ids, codes);
        query_test::write_column(schema, *r_table, 2, ids, lines);

        ids.clear();
        std::vector<value_t> keys, images;
        for (std::int32_t i = 0; i < 4; ++i) {
            ids.push_back(static_cast<std::int64_t>(t_table->next_object_id()) + 1);
            keys.push_back(query_test::integer(i - 1));
            images.push_back(i == 2 ? query_test::none()
                                    : query_test::raster(4 + 2 * i, 3 + i, static_cast<std::uint8_t>(i)));
        }
        query_test::write_column(schema, *t_table, 0, ids, keys);
        query_test::write_column(schema, *t_table, 1, ids, images);

        ids.clear();
        for (int i = 0; i < 3; ++i)
            ids.push_back(static_cast<std::int64_t>(n_table->next_object_id()) + 1);
        query_test::write_column(schema, *n_table, 0, ids,
                                 {query_test::text(u"first"), query_test::none(), query_test::text(u"третий")});
        query_test::write_column(schema, *n_table, 1, ids,
                                 {query_test::real(0.5), query_test::real(-2), query_test::none()});
        schema.checkpoint();
    }
    // The indexes through the dispatcher's fill, as a client makes them.
    database_open_params_t p = map.params();
    Schema schema(p);
    ref_ptr_t<Connection> connection(new Connection());
    connection->open(ravel::str_t(map.file.c_str()));
    const char16_t* geom[] = {u"geom"};
    const char16_t* name[] = {u"name"};
    const char16_t* line[] = {u"line"};
    if (!connection->create_index(u"parcels", 1, geom, u"") ||
        !connection->create_index(u"parcels", 1, name, u"unique=0;") ||
        !connection->create_index(u"roads", 1, line, u"xmin=0;ymin=0;xmax=1000;ymax=1000;ncells=64;"))
        fuzz::finding("the map's indexes could not be made");
    connection->close();
    schema.checkpoint();
    // Two committed node pages (the parcels' names, the roads' lengths) rewritten unchanged in a
    // committed transaction: their contents now live in alternate pages the remap table names.
    server_trx_t trx(schema.page_cache());
    for (const auto& [table, position] : {std::pair{u"parcels", 2}, std::pair{u"roads", 0}}) {
        const std::uint32_t root = schema.find_table(table)->getroot(position).root;
        page_copy_t* page = schema.page_cache().pin_page(&trx, root);
        page_copy_t* writable = page != nullptr ? schema.page_cache().modify_page(root, &trx) : nullptr;
        if (writable == nullptr)
            fuzz::finding("a node page of the map could not be rewritten");
        schema.page_cache().unpin_page(writable, &trx, false);
    }
    server_trx_t* committing = &trx;
    if (!server_trx_t::commit(committing))
        fuzz::finding("the rewrite of the map's node pages could not be committed");
    schema.checkpoint();
}

// What one pass over a copy came to.
struct pass_t {
    digest_t digest;
    std::uint32_t errors = 0;
    std::string first_error;
    std::string writes;  // each write's outcome, in order
    bool opened = false;
};

class reader_t {
public:
    explicit reader_t(pass_t& pass) : pass_(pass) {}

    // Runs one step: an engine error ends it (counted and digested); one without a text is a
    // finding, as is anything else thrown.
    bool step(const char* name, const std::function<void()>& action)
    {
        try {
            action();
            return true;
        } catch (const char* text) {
            if (text == nullptr || *text == '\0')
                fuzz::finding("an engine error without a text");
            if (verbose)
                std::fprintf(stderr, "  %s: %s\n", name, text);
            if (pass_.errors++ == 0)
                pass_.first_error = std::string(name) + ": " + text;
            pass_.digest.add(std::strlen(text));
        } catch (...) {
            std::fprintf(stderr, "step %s\n", name);
            fuzz::finding("something not an engine error was thrown");
        }
        return false;
    }

    void read_everything(Connection& connection, Schema& schema)
    {
        std::vector<ref_ptr_t<ITable>> tables;
        step("tables", [&] {
            each_item(connection.tables(nullptr), [&](IRefCnt* item) {
                if (auto* table = dynamic_cast<ITable*>(item)) {
                    table->AddRef();
                    tables.emplace_back(table);
                }
            });
        });
        pass_.digest.add(tables.size());
        for (const char16_t* name : {u"parcels", u"roads", u"tiles", u"none"})
            step("table by name", [&] {
                ref_ptr_t<ITable> table(connection.table(name));
                pass_.digest.add(table ? 1 : 0);
            });
        for (ref_ptr_t<ITable>& table : tables)
            read_table(*table);
        step("locators", [&] {
            each_item(connection.locators(nullptr), [&](IRefCnt* item) {
                auto* locator = dynamic_cast<ILocator*>(item);
                if (locator == nullptr)
                    return;
                pass_.digest.add(locator->name());
                pass_.digest.add(locator->param_text());
                pass_.digest.add(locator->kind());
                for (std::int32_t k = -1; k <= locator->key_count(); ++k) {
                    column_info_t info;
                    if (locator->key_info(k, info))
                        pass_.digest.add(info.type);
                }
            });
        });
        step("key index", [&] { map_reading::add_key_indexes(schema, u"parcels", u"parcel Kxxx8", pass_.digest); });
    }

private:
    void read_table(ITable& table)
    {
        step("description", [&] {
            pass_.digest.add(table.name());
            pass_.digest.add(table.text());
            ravel::bbox_t extent;
            if (table.extent(extent))
                pass_.digest.add(extent.xmin + extent.ymax);
            const std::int32_t columns = table.column_count();
            pass_.digest.add(columns);
            for (std::int32_t c = -1; c <= columns; ++c) {
                column_info_t info;
                if (table.column_info(c, info)) {
                    pass_.digest.add(info.name);
                    pass_.digest.add(info.type);
                    pass_.digest.add(table.column_info_by_name(info.name.c_str(), info));
                }
            }
            for (std::int32_t i = -1; i <= table.index_count(); ++i) {
                index_info_t info;
                pass_.digest.add(table.index_info(i, info));
            }
        });
        step("select", [&] {
            ref_ptr_t<IQuery> query(table.new_select());
            read_rows(*query);
        });
        step("select by extent", [&] {
            ravel::bbox_t window;
            window.state = ravel::bbox_t::finite;
            window.xmin = window.ymin = 100;
            window.xmax = window.ymax = 600;
            ref_ptr_t<IQuery> query(table.new_spatial_select(window));
            read_rows(*query);
        });
        step("select by ids", [&] {
            const std::int64_t ids[] = {5, 1, 2, 3, 159, 160, 161, 299, 300, 100000, -1, 0};
            ref_ptr_t<IQuery> query(table.new_select_by_ids(ids, static_cast<std::int32_t>(std::size(ids))));
            read_rows(*query);
        });
    }

    void read_rows(IQuery& query)
    {
        ref_ptr_t<IRecordSet> rows(query.execute(nullptr));
        const std::int32_t columns = rows->column_count();
        std::size_t count = 0;
        for (bool more = rows->execute(false); more && count < 100000; more = rows->next(), ++count)
            for (std::int32_t c = 0; c < columns; ++c)
                add_value(*rows->value(c));
        pass_.digest.add(count);
    }

    void add_value(const kvd_variant_t& value)
    {
        if (!map_reading::add_value(value, pass_.digest))
            fuzz::finding("a blob stream ended before its size without an error, or ran past it");
    }

    pass_t& pass_;
};

// A write of each kind through the client in a transaction that is committed (the catalogue's
// trees refuse row writes, so these reach only the seek of the row they would change); a table's
// text changed, key indexes made over damaged columns of several kinds, a column's description
// changed and a table added. Each outcome is recorded.
void write_to(Connection& connection, reader_t& reader, pass_t& pass)
{
    const auto record = [&](const char* what, bool done) {
        pass.writes += std::string(what) + (done ? "+ " : "- ");
    };
    Trx* trx = nullptr;
    record("begin", reader.step("begin", [&] { trx = connection.begin_transaction(); }) && trx != nullptr);
    if (trx != nullptr) {
        for (int kind = 0; kind < 3; ++kind) {
            bool answered = false;
            const bool ran = reader.step("write", [&] {
                ref_ptr_t<ITable> table(connection.table(kind == 1 ? u"roads" : u"parcels"));
                if (!table)
                    return;
                ref_ptr_t<IQuery> query(kind == 0 ? table->new_insert_query()
                                                  : kind == 1 ? table->new_update_query() : table->new_delete_query());
                ref_ptr_t<IRecordSet> rows(query->execute(trx));
                if (kind == 2) {
                    rows->param_value(0) = std::int64_t{7};
                } else if (kind == 1) {
                    rows->param_value(0) = std::int64_t{250};
                    rows->param_value(1) = ravel::str_t(u"C333");
                } else {
                    rows->param_value(0) = std::int32_t{7};
                    rows->param_value(2) = ravel::str_t(u"new");
                }
                answered = rows->execute(false);
            });
            record("row", ran && answered);
        }
        bool committed = false;
        record("commit", reader.step("commit", [&] { committed = connection.commit(trx); }) && committed);
        trx->Release();
    }
    bool done = false;
    const bool text_set =
        reader.step("text", [&] { done = connection.set_table_text(u"roads", u"kind=roads;edited=1;"); }) && done;
    record("text", text_set);
    const char16_t* code[] = {u"code"};
    done = false;
    const bool index_made =
        reader.step("index", [&] { done = connection.create_index(u"roads", 1, code, u"unique=0;"); }) && done;
    record("index", index_made);
    // Key indexes of more kinds over damaged columns: two columns of the three-level tree, and a
    // short number beside a raster.
    const char16_t* length_and_code[] = {u"len", u"code"};
    done = false;
    record("index", reader.step("index", [&] {
        done = connection.create_index(u"roads", 2, length_and_code, u"unique=0;");
    }) && done);
    const char16_t* key[] = {u"k"};
    done = false;
    record("index", reader.step("index", [&] { done = connection.create_index(u"tiles", 1, key, u""); }) && done);
    done = false;
    record("meta", reader.step("meta", [&] {
        done = connection.alter_column_meta(
            u"parcels", 3, catalog_test::column(u"geom", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;edited=1;"));
    }) && done);
    const column_info_t added[] = {catalog_test::column(u"x", column_int)};
    done = false;
    record("table", reader.step("table", [&] { done = connection.create_table(u"added", 1, added, u""); }) && done);
}

// Opens `file` (a copy of the map), reads it whole, writes to it and checkpoints it (when
// `write`), and closes it.
pass_t pass_over(const map_t& map, const std::u16string& file, bool write)
{
    pass_t pass;
    reader_t reader(pass);
    std::unique_ptr<Schema> schema;
    reader.step("open", [&] {
        database_open_params_t p = map.params(&file);
        schema = std::make_unique<Schema>(p);
    });
    if (!schema)
        return pass;
    pass.opened = true;
    {
        ref_ptr_t<Connection> connection(new Connection());
        reader.step("connect", [&] { connection->open(ravel::str_t(file.c_str())); });
        if (connection->connected()) {
            reader.read_everything(*connection, *schema);
            if (write)
                write_to(*connection, reader, pass);
        }
        connection->close();
    }
    if (write)
        pass.writes += reader.step("checkpoint", [&] { schema->checkpoint(); }) ? "checkpoint+" : "checkpoint-";
    if (schema->cursor_count() != 0 || schema->trx_count() != 0 || schema->session_count() != 0)
        fuzz::finding("a cursor, transaction or session is left after the connection closed");
    reader.step("close", [&] { schema.reset(); });
    schema.reset();
    return pass;
}

void save(const std::u16string& file, const bytes_t& bytes)
{
    std::ofstream out(std::string(file.begin(), file.end()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        fuzz::finding("the map could not be copied");
}

bytes_t load(const std::u16string& file)
{
    std::ifstream in(std::string(file.begin(), file.end()), std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct fixture_t {
    map_t maps[2];
    std::u16string copy = fuzz::wide_path("copy.kvd");

    fixture_t()
    {
        fuzz::start_engine();
        for (int k = 0; k < 2; ++k) {
            map_t& map = maps[k];
            map.paged = k == 1;
            map.file = fuzz::wide_path(k == 0 ? "map_hash.kvd" : "map_paged.kvd");
            write_map(map);
            map.bytes = load(map.file);
            if (map.paged)
                locate_paged_pages(map);
            else
                locate_hash_pages(map);
            if (map.pages.empty())
                fuzz::finding("no pages found in the map");
            locate_free_map(map);
            save(copy, map.bytes);
            // What the intact map answers, with the writes and after them; twice the same.
            const pass_t first = pass_over(map, copy, true);
            const pass_t after = pass_over(map, copy, false);
            save(copy, map.bytes);
            const pass_t second = pass_over(map, copy, true);
            const pass_t after_again = pass_over(map, copy, false);
            if (first.errors != second.errors || second.digest.value() != first.digest.value() ||
                after.errors != after_again.errors || after.digest.value() != after_again.digest.value())
                fuzz::finding("the intact map answers differently twice");
            map.before = first.digest.value();
            map.errors = first.errors;
            map.after = after.digest.value();
            map.writes = first.writes;
            std::fprintf(stderr, "map %d: %zu bytes, %zu pages; %u errors (first %s); writes: %s; after: %u errors\n",
                         k, map.bytes.size(), map.pages.size(), first.errors, first.first_error.c_str(),
                         map.writes.c_str(), after.errors);
        }
    }
};

fixture_t& fixture()
{
    static fixture_t* made = new fixture_t;
    return *made;
}

// Applies the input's patches to the copy. Answers whether one reached the free-page map.
bool damage(FuzzedDataProvider& in, const map_t& map, bytes_t& file)
{
    bool free_map = false;
    const auto touch = [&](std::size_t first, std::size_t end) {
        for (const auto& [from, to] : map.free_map)
            free_map = free_map || (first < to && from < end);
    };
    static const std::uint32_t extremes[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00010000u,
                                             0x40000000u, 0xFFFFFFF0u, 0x00000000u, 0x01000000u,
                                             0x00000001u, 0x00000400u, 0x00002000u, 0x000003F0u};
    for (int n = in.ConsumeIntegralInRange<int>(1, 6); n > 0 && in.remaining_bytes() > 0 && !file.empty(); --n) {
        std::size_t at = 0;
        std::size_t page = 0;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: at = in.ConsumeIntegral<std::uint32_t>() % file.size(); break;
        case 1:
            page = in.ConsumeIntegral<std::uint16_t>() % map.pages.size();
            at = map.pages[page] + in.ConsumeIntegralInRange<std::size_t>(0, 63);
            break;
        case 2:
            page = in.ConsumeIntegral<std::uint16_t>() % map.pages.size();
            at = map.pages[page] + in.ConsumeIntegral<std::uint16_t>() % (map.page_ends[page] - map.pages[page]);
            break;
        default: at = map.fields[in.ConsumeIntegral<std::uint16_t>() % map.fields.size()]; break;
        }
        at = std::min(at, file.size() - 1);
        const int what = in.ConsumeIntegralInRange<int>(0, 6);
        if (verbose)
            std::fprintf(stderr, "patch %d at %zu (page %zu at %zu, type word %08x)\n", what, at, page, map.pages[page],
                         storage_format::get_be32(map.bytes.data() + map.pages[page]));
        switch (what) {
        case 0: {
            const std::string bytes = in.ConsumeRandomLengthString(16);
            std::memcpy(file.data() + at, bytes.data(), std::min(bytes.size(), file.size() - at));
            touch(at, at + bytes.size());
            break;
        }
        case 1:
            file[at] ^= static_cast<std::uint8_t>(1u << in.ConsumeIntegralInRange<int>(0, 7));
            touch(at, at + 1);
            break;
        case 2:
        case 3: {
            const std::uint32_t v = extremes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(extremes) - 1)];
            const bool big = in.ConsumeBool();
            at = std::min(at, file.size() - std::min<std::size_t>(4, file.size()));
            for (std::size_t i = 0; i < 4 && at + i < file.size(); ++i)
                file[at + i] = static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i));
            touch(at, at + 4);
            break;
        }
        case 4: {
            // Another page's bytes over this one's, as far as both reach.
            const std::size_t from = in.ConsumeIntegral<std::uint16_t>() % map.pages.size();
            const std::size_t to = page;
            const std::size_t count =
                std::min({map.page_ends[from] - map.pages[from], map.page_ends[to] - map.pages[to],
                          file.size() - std::min(file.size(), map.pages[to])});
            std::memmove(file.data() + map.pages[to], map.bytes.data() + map.pages[from], count);
            touch(map.pages[to], map.pages[to] + count);
            break;
        }
        case 5: file.resize(at); break;
        default: {
            const std::size_t more = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
            file.resize(file.size() + more, in.ConsumeIntegral<std::uint8_t>());
            break;
        }
        }
    }
    return free_map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fixture_t& f = fixture();
    if (size == 0)
        return 0;
    const map_t& map = f.maps[data[size - 1] % 2];
    FuzzedDataProvider in(data, size - 1);
    bytes_t file = map.bytes;
    const bool free_map_damaged = damage(in, map, file);
    save(f.copy, file);
    const pass_t first = pass_over(map, f.copy, true);
    if (!first.opened)
        return 0;
    const pass_t second = pass_over(map, f.copy, false);
    // Damage no read saw, writes that did what they did on the intact map: the copy then reads
    // as the intact map did after them, or a write over damage lost data. A free-page map marking
    // a page in use as free is not looked for (it would need a walk of every tree).
    const bool unseen = first.digest.value() == map.before && first.errors == map.errors && first.writes == map.writes;
    if (!free_map_damaged && unseen && second.opened && second.digest.value() != map.after) {
        std::fprintf(stderr, "second pass: %u errors, first %s\n", second.errors, second.first_error.c_str());
        fuzz::finding("writes over damage no read saw changed what the map answers");
    }
    return 0;
}
