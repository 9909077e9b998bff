// Damaged copies of a map read the way a client reads it. A map of several tables (numbers,
// texts, shapes, blobs kept inline and in pages, a key index and spatial indexes, trees with
// interior nodes) is written with the node builder and the dispatcher's index fill; copies of
// its file are then damaged by fixed seeds (bytes flipped or set, 4-byte fields set to extreme
// values, the file cut short, one page's record copied over another's), aimed at page heads,
// node heads, the catalogue's pages and the hash file's own structure as well as at any byte.
// Every copy is opened and read through a connection: tables and locators enumerated, each
// table's description and extent, every row of every table with every value (blobs through
// their streams), a select by extent and by ids, and a walk and a lookup of the key index. Each
// step must end in an answer or in an engine error, and a blob stream must give its size or
// raise; the sanitizers catch the rest. The storage keeps no page checksums, so a damaged value
// can still read as another value: those copies are only counted ("other answers").
//
// The ctest run reads a bounded number of copies. For a longer exploratory run set
// ORTELLE_DAMAGED_MAP_COPIES (count), ORTELLE_DAMAGED_MAP_FIRST (first seed),
// ORTELLE_DAMAGED_MAP_ROUNDS (damages per copy, 1 unless set) and ORTELLE_DAMAGED_MAP_BUDGET
// (seconds one copy may take before the run aborts, naming it).
#include "client_test_support.h"
#include "map_reading.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_defs.h"
#include "db/catalog/tree_scan.h"
#include "db/engine/blob_stream.h"
#include "db/engine/variant.h"
#include "db/runtime/column_types.h"
#include "db/storage/hash_file_format.h"
#include "db/storage/page_cipher.h"
#include "db/storage/storage_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using query_test::value_t;

namespace {

using bytes_t = std::vector<std::uint8_t>;

using map_reading::digest_t;
using map_reading::each_item;

// Where the file's pages lie: each hash record's data (page header, then payload).
struct page_span_t {
    std::size_t start;  // the page header's first byte
    std::size_t size;   // header and payload
    std::uint32_t type_word;
};

// The records of a whole hash file (its buckets' elements), and the element fields themselves.
void map_file(const bytes_t& file, std::vector<page_span_t>& pages, std::vector<std::size_t>& element_fields)
{
    namespace hf = hash_file_format;
    map_reading::each_hash_element(
        file, [](std::size_t) {},
        [&](const map_reading::hash_element_t& e) {
            element_fields.push_back(e.at + hf::e_address);
            element_fields.push_back(e.at + hf::e_key_size);
            element_fields.push_back(e.at + hf::e_data_size);
            if (!e.holds_page(file.size()))
                return;
            const std::size_t start = static_cast<std::size_t>(e.address + e.key_bytes);
            pages.push_back({start, e.data_bytes, storage_format::get_be32(file.data() + start)});
        });
}

// The places of a map that damage is aimed at.
struct file_layout_t {
    std::vector<page_span_t> pages, nodes, catalogue;
    std::vector<std::size_t> fields;  // hash elements' address, key size and data size
};

file_layout_t layout_of(const bytes_t& map)
{
    file_layout_t out;
    map_file(map, out.pages, out.fields);
    for (const page_span_t& p : out.pages) {
        if ((p.type_word & storage_format::type_mask) == storage_format::type_node)
            out.nodes.push_back(p);  // B-tree nodes and blob pages
        else
            out.catalogue.push_back(p);  // main page, registry, remap and free-page chains
    }
    return out;
}

// One damage done to `file` (a copy of `map`, perhaps damaged already) by the generator; answers
// what it did.
std::string damage_once(bytes_t& file, const bytes_t& map, const file_layout_t& places, std::mt19937& random)
{
    const auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    // Where: anywhere, a page head, a node head, a catalogue page, the hash file's own structure.
    std::size_t at = 0;
    const char* where = "";
    switch (random() % 6) {
    case 0:
        at = below(file.size());
        where = "byte";
        break;
    case 1: {
        const page_span_t& p = places.pages[below(places.pages.size())];
        at = p.start + below(storage_format::page_header_bytes);
        where = "page head";
        break;
    }
    case 2: {
        const page_span_t& p = places.nodes[below(places.nodes.size())];
        at = p.start + storage_format::page_header_bytes + below(std::min<std::size_t>(48, p.size - 16));
        where = "node head";
        break;
    }
    case 3: {
        const page_span_t& p = places.catalogue[below(places.catalogue.size())];
        at = p.start + below(p.size);
        where = "catalogue page";
        break;
    }
    case 4:
        at = random() % 2 == 0 ? places.fields[below(places.fields.size())] : below(hash_file_format::h_free_table + 16);
        where = "hash structure";
        break;
    default: {
        const page_span_t& p = places.nodes[below(places.nodes.size())];
        at = p.start + storage_format::page_header_bytes + below(p.size - 16);
        where = "node body";
        break;
    }
    }
    if (file.size() < 8)
        return "(too short for more)";
    at = std::min(at, file.size() - 1);
    char text[160];
    switch (random() % 7) {
    case 0: {
        const auto mask = static_cast<std::uint8_t>(1u << (random() % 8));
        file[at] ^= mask;
        std::snprintf(text, sizeof text, "%s: bit %02x flipped at %zu", where, mask, at);
        break;
    }
    case 1:
        file[at] = 0x00;
        std::snprintf(text, sizeof text, "%s: byte 00 at %zu", where, at);
        break;
    case 2:
        file[at] = 0xFF;
        std::snprintf(text, sizeof text, "%s: byte ff at %zu", where, at);
        break;
    case 3:
    case 4: {
        static const std::uint32_t values[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00010000u,
                                               0x40000000u, 0xFFFFFFF0u, 0x00000000u, 0x01000000u};
        const std::uint32_t v = values[random() % 8];
        const bool big = random() % 2 == 0;
        at = std::min(at, file.size() - 4);
        for (int i = 0; i < 4; ++i)
            file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i));
        std::snprintf(text, sizeof text, "%s: %s %08x at %zu", where, big ? "be" : "le", v, at);
        break;
    }
    case 5: {
        file.resize(at);
        std::snprintf(text, sizeof text, "%s: cut at %zu", where, at);
        break;
    }
    default: {
        // One page's record copied over another's (as far as both reach).
        const page_span_t& to = places.pages[below(places.pages.size())];
        const page_span_t& from = places.pages[below(places.pages.size())];
        const std::size_t n = std::min({to.size, from.size, file.size() - std::min(file.size(), to.start)});
        if (n > 0)
            std::memmove(file.data() + to.start, map.data() + from.start, n);
        std::snprintf(text, sizeof text, "page at %zu overwritten with page at %zu (%zu bytes)", to.start, from.start, n);
        break;
    }
    }
    return text;
}

// One damaged copy, made from its seed by `rounds` damages.
struct damage_t {
    bytes_t bytes;
    std::string what;
};

damage_t damage(const bytes_t& map, const file_layout_t& places, std::uint32_t seed, std::uint32_t rounds)
{
    std::mt19937 random(seed);
    damage_t out{map, "seed " + std::to_string(seed) + ":"};
    for (std::uint32_t r = 0; r < rounds; ++r)
        out.what += (r == 0 ? " " : "; ") + damage_once(out.bytes, map, places, random);
    return out;
}

// What reading one copy came to.
struct outcome_t {
    std::uint64_t digest = 0;
    std::uint32_t errors = 0;                  // engine errors raised (each step that raised)
    std::string first_error;                   // the step and text of the first
    std::vector<std::string> faults;           // anything but an engine error or an answer
};

class DamagedMap : public query_test::QueryTest {
protected:
    static constexpr std::size_t parcel_count = 300;
    static constexpr std::size_t road_count = 700;

    void TearDown() override
    {
        kvd::set_catalogue_client_factory(nullptr);
        QueryTest::TearDown();
    }

    // "parcels" (n int, area double, name string, geom polygon, photo blob: small, in pages,
    // one over several pages, some absent), "roads" (len int64, code string, line polyline) and
    // "notes" (three short rows), a spatial index on each shape column and a key index on
    // "parcels"."name"; checkpointed and closed. Answers the file's bytes.
    bytes_t write_map()
    {
        kvd::engine_start_clients();
        kvd::install_catalogue_client();
        // A fixed storage random value: the same map, byte for byte, on every run.
        const std::uint32_t random_value = 25;
        page_cipher_t::fix_random_value(&random_value);
        auto schema = open();
        page_cipher_t::fix_random_value(nullptr);
        const column_info_t parcels[] = {column(u"n", column_int), column(u"area", column_double),
                                         column(u"name", column_string),
                                         column(u"geom", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;"),
                                         column(u"photo", column_blob)};
        TableDef* p = schema->create_table(nullptr, u"parcels", 5, parcels, u"kind=parcels;");
        const column_info_t roads[] = {column(u"len", column_int64), column(u"code", column_string),
                                       column(u"line", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;")};
        TableDef* r = schema->create_table(nullptr, u"roads", 3, roads, nullptr);
        const column_info_t notes[] = {column(u"note", column_string), column(u"k", column_short)};
        TableDef* n = schema->create_table(nullptr, u"notes", 2, notes, nullptr);

        std::mt19937 random(25);
        std::vector<std::int64_t> ids;
        std::vector<value_t> numbers, areas, names, shapes, photos;
        for (std::size_t i = 0; i < parcel_count; ++i) {
            ids.push_back(static_cast<std::int64_t>(p->next_object_id()) + 1);
            numbers.push_back(query_test::integer(static_cast<std::int32_t>(random()) ));
            areas.push_back(i % 17 == 0 ? query_test::none() : query_test::real(static_cast<double>(random() % 100000) / 7));
            const std::u16string name = u"parcel " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                        std::u16string(i % 5, u'x') + static_cast<char16_t>(u'0' + i % 10);
            names.push_back(query_test::text(name.c_str()));
            const double x = static_cast<double>(random() % 950), y = static_cast<double>(random() % 950);
            shapes.push_back(query_test::shape(5, {query_test::ring(x + 20, y + 20, 5 + static_cast<double>(i % 15), 6 + i % 20)}));
            photos.push_back(i == 3 ? query_test::bytes(20000, 3)
                             : i % 50 == 0 ? query_test::bytes(5000, static_cast<std::uint8_t>(i))
                             : i % 7 == 0 ? query_test::none()
                                          : query_test::bytes(1 + i % 40, static_cast<std::uint8_t>(i)));
        }
        query_test::write_column(*schema, *p, 0, ids, numbers);
        query_test::write_column(*schema, *p, 1, ids, areas);
        query_test::write_column(*schema, *p, 2, ids, names);
        query_test::write_column(*schema, *p, 3, ids, shapes);
        query_test::write_column(*schema, *p, 4, ids, photos);

        ids.clear();
        std::vector<value_t> lengths, codes, lines;
        for (std::size_t i = 0; i < road_count; ++i) {
            ids.push_back(static_cast<std::int64_t>(r->next_object_id()) + 1);
            lengths.push_back(query_test::integer(static_cast<std::int64_t>(random()) << (i % 30)));
            codes.push_back(i % 11 == 0 ? query_test::none() : query_test::text(i % 2 == 0 ? u"A1" : u"B22"));
            const double x = static_cast<double>(random() % 990), y = static_cast<double>(random() % 990);
            lines.push_back(query_test::shape(3, {{{x, y}, {x + 3, y + 1}, {x + 5, y + 7}}}));
        }
        // Small nodes: a tree of three levels.
        query_test::write_column(*schema, *r, 0, ids, lengths, 12);
        query_test::write_column(*schema, *r, 1, ids, codes);
        query_test::write_column(*schema, *r, 2, ids, lines);
        ids = {static_cast<std::int64_t>(n->next_object_id()) + 1, static_cast<std::int64_t>(n->next_object_id()) + 1,
               static_cast<std::int64_t>(n->next_object_id()) + 1};
        query_test::write_column(*schema, *n, 0, ids, {query_test::text(u"first"), query_test::none(), query_test::text(u"третий")});
        query_test::write_column(*schema, *n, 1, ids, {query_test::integer(1), query_test::integer(-2), query_test::integer(3)});
        reopen(schema);

        // The indexes through the dispatcher's fill, as a client makes them.
        {
            ref_ptr_t<Connection> connection(new Connection());
            connection->open(ravel::str_t(file_.c_str()));
            const char16_t* geom[] = {u"geom"};
            const char16_t* name[] = {u"name"};
            const char16_t* line[] = {u"line"};
            EXPECT_TRUE(connection->create_index(u"parcels", 1, geom, u""));
            EXPECT_TRUE(connection->create_index(u"parcels", 1, name, u"unique=0;"));
            EXPECT_TRUE(connection->create_index(u"roads", 1, line, u"xmin=0;ymin=0;xmax=1000;ymax=1000;ncells=64;"));
            connection->close();
        }
        schema->checkpoint();
        schema.reset();
        kvd::set_catalogue_client_factory(nullptr);

        std::ifstream in(std::string(file_.begin(), file_.end()), std::ios::binary);
        return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Opens the file at `file` and reads everything a client can, step by step.
    outcome_t read_all(const std::u16string& file)
    {
        outcome_t out;
        digest_t digest;
        // Runs one step: an engine error ends it (counted, its text digested); anything else
        // thrown is a fault.
        const auto step = [&](const char* name, const std::function<void()>& action) {
            try {
                action();
            } catch (const char* text) {
                if (out.errors++ == 0)
                    out.first_error = std::string(name) + ": " + text;
                digest.add(std::strlen(text));
                if (text[0] == '\0')
                    out.faults.push_back(std::string(name) + ": an engine error without a text");
            } catch (const std::exception& e) {
                out.faults.push_back(std::string(name) + ": " + e.what());
            } catch (...) {
                out.faults.push_back(std::string(name) + ": something not an error was thrown");
            }
        };
        kvd::engine_start_clients();
        kvd::install_catalogue_client();
        std::unique_ptr<Schema> schema;
        step("open", [&] {
            auto p = params(file, 2);
            schema = std::make_unique<Schema>(p);
        });
        if (schema) {
            ref_ptr_t<Connection> connection(new Connection());
            step("connect", [&] { connection->open(ravel::str_t(file.c_str())); });
            if (connection->connected())
                read_through(*connection, *schema, step, digest, out);
            connection->close();
            connection.reset();
            step("close", [&] { schema.reset(); });
            schema.reset();
        }
        kvd::set_catalogue_client_factory(nullptr);
        out.digest = digest.value();
        return out;
    }

    template <class Step>
    void read_through(Connection& connection, Schema& schema, Step& step, digest_t& digest, outcome_t& out)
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
        digest.add(tables.size());
        for (const char16_t* name : {u"parcels", u"roads", u"notes", u"nothing"}) {
            step("table by name", [&] {
                ref_ptr_t<ITable> table(connection.table(name));
                digest.add(table ? 1 : 0);
            });
        }
        for (ref_ptr_t<ITable>& table : tables)
            read_table(*table, step, digest, out);

        step("locators", [&] {
            each_item(connection.locators(nullptr), [&](IRefCnt* item) {
                auto* locator = dynamic_cast<ILocator*>(item);
                if (locator == nullptr)
                    return;
                digest.add(locator->name());
                digest.add(locator->param_text());
                digest.add(locator->kind());
                for (std::int32_t k = -1; k <= locator->key_count(); ++k) {
                    column_info_t info;
                    if (locator->key_info(k, info)) {
                        digest.add(info.name);
                        digest.add(info.type);
                    }
                }
                for (std::int32_t g = 0; g < locator->group_count(); ++g) {
                    digest.add(locator->group_table(g));
                    digest.add(locator->group_alias(g));
                    for (std::int32_t c = 0; c < locator->group_column_count(g); ++c)
                        digest.add(locator->group_column(g, c));
                }
            });
        });

        // The key index on the server: walked whole, then a lookup of one key.
        step("key index", [&] {
            map_reading::add_key_indexes(schema, u"parcels", u"parcel Kxxx8", digest);  // row 88's name
        });
    }

    template <class Step>
    void read_table(ITable& table, Step& step, digest_t& digest, outcome_t& out)
    {
        std::int32_t columns = 0;
        ravel::bbox_t extent;
        bool has_extent = false;
        step("description", [&] {
            digest.add(table.name());
            digest.add(table.text());
            has_extent = table.extent(extent);
            digest.add(has_extent);
            columns = table.column_count();
            digest.add(columns);
            for (std::int32_t c = -1; c <= columns; ++c) {
                column_info_t info;
                if (table.column_info(c, info)) {
                    digest.add(info.name);
                    digest.add(info.type);
                    column_info_t again;
                    digest.add(table.column_info_by_name(info.name.c_str(), again));
                }
            }
            for (std::int32_t i = -1; i <= table.index_count(); ++i) {
                index_info_t info;
                digest.add(table.index_info(i, info));
            }
        });
        step("select", [&] {
            ref_ptr_t<IQuery> query(table.new_select());
            read_rows(*query, digest, out);
        });
        step("select by extent", [&] {
            ravel::bbox_t window;
            window.state = ravel::bbox_t::finite;
            window.xmin = window.ymin = 100;
            window.xmax = window.ymax = 600;
            ref_ptr_t<IQuery> query(table.new_spatial_select(window));
            read_rows(*query, digest, out);
        });
        step("select by ids", [&] {
            const std::int64_t ids[] = {5, 1, 2, 299, 300, 301, 650, 100000, -1, 0};
            ref_ptr_t<IQuery> query(table.new_select_by_ids(ids, 10));
            read_rows(*query, digest, out);
        });
    }

    // Every row of the query's record set, every value read (shapes point by point, blob
    // streams to their end).
    static void read_rows(IQuery& query, digest_t& digest, outcome_t& out)
    {
        ref_ptr_t<IRecordSet> rows(query.execute(nullptr));
        const std::int32_t columns = rows->column_count();
        std::size_t count = 0;
        for (bool more = rows->execute(false); more && count < 100000; more = rows->next(), ++count) {
            for (std::int32_t c = 0; c < columns; ++c)
                add_value(*rows->value(c), digest, out);
        }
        digest.add(count);
    }

    static void add_value(const kvd_variant_t& value, digest_t& digest, outcome_t& out)
    {
        if (!map_reading::add_value(value, digest))
            out.faults.push_back("a blob stream ended before its size without an error, or ran past it");
    }
};

std::uint32_t setting(const char* name, std::uint32_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : otherwise;
}

// Aborts the run, naming the copy, when one copy takes longer than its budget.
class watchdog_t {
public:
    explicit watchdog_t(std::uint32_t seconds) : seconds_(seconds)
    {
        if (seconds_ > 0)
            thread_ = std::thread([this] { watch(); });
    }
    ~watchdog_t()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    void start(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock_);
        what_ = what;
        started_ = std::chrono::steady_clock::now();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!done_) {
            wake_.wait_for(hold, std::chrono::milliseconds(200));
            if (!done_ && std::chrono::steady_clock::now() - started_ > std::chrono::seconds(seconds_)) {
                std::fprintf(stderr, "copy took more than %u s: %s\n", seconds_, what_.c_str());
                std::abort();
            }
        }
    }

    std::uint32_t seconds_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string what_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

TEST_F(DamagedMap, EveryCopyEndsInAnAnswerOrAnEngineError)
{
    bytes_t map;
    ASSERT_EQ(raised_text([&] { map = write_map(); }), "(nothing raised)");
    ASSERT_GT(map.size(), 100000u);
    const std::u16string copy = path("copy.kvd");
    const std::string narrow(copy.begin(), copy.end());
    const auto write_copy = [&](const bytes_t& bytes) {
        std::ofstream out(narrow, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };

    // The map itself answers everything, twice the same.
    write_copy(map);
    const outcome_t whole = read_all(copy);
    // Only the table without a shape column refuses the select by extent.
    EXPECT_EQ(whole.errors, 1u);
    EXPECT_EQ(whole.first_error, "select by extent: select by extent needs a spatial index");
    EXPECT_TRUE(whole.faults.empty());
    write_copy(map);
    EXPECT_EQ(read_all(copy).digest, whole.digest);

    const std::uint32_t first = setting("ORTELLE_DAMAGED_MAP_FIRST", 1);
    const std::uint32_t copies = setting("ORTELLE_DAMAGED_MAP_COPIES", 60);
    const std::uint32_t rounds = std::max<std::uint32_t>(1, setting("ORTELLE_DAMAGED_MAP_ROUNDS", 1));
    const file_layout_t places = layout_of(map);
    ASSERT_FALSE(places.nodes.empty());
    ASSERT_FALSE(places.catalogue.empty());
    const bool verbose = std::getenv("ORTELLE_DAMAGED_MAP_COPIES") != nullptr;
    if (verbose) {
        digest_t bytes;
        bytes.add(map.data(), map.size());
        std::fprintf(stderr, "map of %zu bytes, digest %016llx\n", map.size(),
                     static_cast<unsigned long long>(bytes.value()));
    }
    watchdog_t watchdog(setting("ORTELLE_DAMAGED_MAP_BUDGET", 0));
    std::map<std::string, std::uint32_t> tally;
    for (std::uint32_t seed = first; seed < first + copies; ++seed) {
        const damage_t damaged = damage(map, places, seed, rounds);
        if (verbose) {
            std::fprintf(stderr, "%s\n", damaged.what.c_str());
            std::fflush(stderr);
        }
        watchdog.start(damaged.what);
        write_copy(damaged.bytes);
        const outcome_t got = read_all(copy);
        // Refused: some step raised that did not on the map itself.
        const bool refused = got.errors != whole.errors || got.first_error != whole.first_error;
        if (verbose && refused)
            std::fprintf(stderr, "  refused: %s\n", got.first_error.c_str());
        for (const std::string& fault : got.faults)
            ADD_FAILURE() << damaged.what << ": " << fault;
        // Tallied by outcome and by the place of the (first) damage.
        const std::string outcome =
            refused ? "refused" : got.digest == whole.digest ? "same answers" : "other answers";
        const std::size_t place = damaged.what.find(": ") + 2;
        const std::string where = damaged.what.compare(place, 8, "page at ") == 0
                                      ? "page overwritten"
                                      : damaged.what.substr(place, damaged.what.find(':', place) - place);
        ++tally[outcome];
        ++tally[outcome + " / " + where];
        if (verbose)
            std::fprintf(stderr, "  %s\n", outcome.c_str());
    }
    for (const auto& [what, count] : tally)
        std::printf("%s: %u\n", what.c_str(), count);
}

// A damaged tree naming a page of another tree whose node the cache holds decoded: the node's
// rows have the other tree's columns and are refused, not read as this tree's.
class TreeWalk : public query_test::QueryTest {};

TEST_F(TreeWalk, CachedNodeOfATreeOfOtherColumnsIsRefused)
{
    auto schema = open();
    const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string)};
    TableDef* table = schema->create_table(nullptr, u"t", 2, columns, nullptr);
    const std::int32_t int_types[2] = {column_int64, column_int};
    const row_layout_t layout(2, int_types);
    std::vector<std::uint32_t> pages;  // leaves first
    table->getroot(0).root = query_test::build_tree(
        *schema, layout, 200,
        [&](std::size_t i, row_t& row) {
            layout.set_int(row, 0, static_cast<std::int64_t>(i) + 1);
            layout.set_int(row, 1, static_cast<std::int64_t>(i) * 3);
        },
        1, 64, &pages);
    ASSERT_GT(pages.size(), 2u);
    table->getroot(1).root = pages[1];  // the text column's root is a leaf of the number column

    const auto rows_of = [&](std::int32_t position, std::int32_t type) {
        const std::int32_t types[2] = {column_int64, type};
        tree_handle_t* tree = schema->page_cache().get_tree(nullptr, table->getroot(position), 2, types);
        tree_scan_t scan(*tree, nullptr);
        std::size_t count = 0;
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next())
            ++count;
        return count;
    };
    EXPECT_EQ(rows_of(0, column_int), 200u);  // its nodes are in the cache now
    EXPECT_EQ(raised_text([&] { rows_of(1, column_string); }),
              "B-tree node on page " + std::to_string(pages[1]) + ": node of a tree of other columns");
    // The refused node is let go again, as is every node the scans pinned.
    page_cache_t& cache = schema->page_cache();
    for (std::int32_t i = 0; i < cache.size(); ++i)
        EXPECT_EQ(cache.buffer(i)->pins, 0) << "buffer " << i;
    EXPECT_EQ(rows_of(0, column_int), 200u);
}

}  // namespace
