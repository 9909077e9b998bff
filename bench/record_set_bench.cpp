// A select record set read row by row against SQLite stepping the same rows.
//
// Ours: a table of five columns (int, 64-bit int, double, string, int) whose column trees the
// node builder wrote, opened as a database; a connection sends the select's open request (12),
// then one request per row (15 for the first, 16 after), and reads every value of the reply
// into a variant, as the client's select record set does. SQLite: the same rows in a rowid
// table, "SELECT n, big, x, name, code FROM t" stepped with sqlite3_step and every column read.
// Both sides open a fresh handle on the file on disk for every run and keep a page cache of
// 1024 pages of 8192 bytes. The program prints rows per second of both sides and their ratio
// (ours / SQLite; above 1 we are ahead). ORTELLE_RECORD_SET_BENCH_ROWS lowers the row count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/catalog/value_conversion.h"
#include "db/compress/compressor.h"
#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/engine/request.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"

namespace {

namespace fs = std::filesystem;

const std::int64_t row_count = [] {
    const char* text = std::getenv("ORTELLE_RECORD_SET_BENCH_ROWS");
    const std::int64_t n = text != nullptr ? std::atoll(text) : 0;
    return n > 0 ? n : 100000;
}();
constexpr int cache_pages = 1024;
constexpr int page_size = 8192;
// The client's request arena is emptied past this many bytes.
constexpr std::uint64_t arena_reset_bytes = 1000000;

const fs::path& folder()
{
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "ortelle_record_set_bench";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// The values of row i, the same on both sides.
std::int32_t n_of(std::int64_t i) { return static_cast<std::int32_t>((i * 7919) % 100000); }
std::int64_t big_of(std::int64_t i) { return i * 1000003LL - 5000000000LL; }
double x_of(std::int64_t i) { return static_cast<double>(i) * 0.25 + 0.125; }
std::string name_of(std::int64_t i)
{
    static const char* const kinds[] = {"street", "road", "lane", "avenue"};
    return std::string(kinds[i % 4]) + " " + std::to_string(i / 4);
}
std::int32_t code_of(std::int64_t i) { return static_cast<std::int32_t>(i % 97); }

constexpr std::int32_t column_types[5] = {kvd::column_int, kvd::column_int64, kvd::column_double, kvd::column_string,
                                          kvd::column_int};
const char16_t* const column_names[5] = {u"n", u"big", u"x", u"name", u"code"};

std::u16string wide_path(const fs::path& file)
{
    const std::string narrow = file.string();
    return std::u16string(narrow.begin(), narrow.end());
}

std::unique_ptr<kvd::Schema> open_map(const std::u16string& path)
{
    kvd::database_open_params_t params;
    params.path = path.c_str();
    params.page_cache_size = cache_pages;
    params.page_size = page_size;
    return std::make_unique<kvd::Schema>(params);
}

void build_ours(const fs::path& file)
{
    fs::remove(file);
    const std::u16string path = wide_path(file);
    auto schema = open_map(path);
    kvd::column_info_t columns[5];
    for (int c = 0; c < 5; ++c) {
        columns[c].name = column_names[c];
        columns[c].type = column_types[c];
        columns[c].nullable = true;
    }
    kvd::TableDef* table = schema->create_table(nullptr, u"t", 5, columns, nullptr);
    for (std::int64_t i = 0; i < row_count; ++i)
        table->next_object_id();
    kvd::server_trx_t* trx = schema->begin_trx(nullptr);
    for (std::int32_t c = 0; c < 5; ++c) {
        const std::int32_t types[2] = {kvd::column_int64_alt, column_types[c]};
        auto* tree = dynamic_cast<kvd::catalog_tree_t*>(schema->page_cache().get_tree(trx, table->getroot(c), 2, types));
        const kvd::row_layout_t& layout = *tree->layout();
        kvd::cache_page_sink_t sink(schema->page_cache(), trx);
        kvd::node_builder_options_t options;
        options.separator_columns = 1;
        kvd::node_builder builder(layout, sink, options);
        kvd::row_t row(layout, nullptr);
        std::string text;
        for (std::int64_t i = 0; i < row_count; ++i) {
            layout.set_int(row, 0, i);
            switch (c) {
            case 0: layout.set_int(row, 1, n_of(i)); break;
            case 1: layout.set_int(row, 1, big_of(i)); break;
            case 2: layout.set_double(row, 1, x_of(i)); break;
            case 3:
                text = name_of(i);
                layout.set_string_utf8(row, 1, text.c_str(), nullptr);
                break;
            default: layout.set_int(row, 1, code_of(i)); break;
            }
            builder.add(row);
        }
        layout.clear_row(row);
        tree->set_root(builder.finish(), trx);
    }
    schema->commit_trx(trx);
    schema->checkpoint();
}

// What both sides add up, so a wrong answer shows.
struct checksum_t {
    std::int64_t rows = 0;
    std::int64_t sum = 0;
    bool operator==(const checksum_t&) const = default;
};

checksum_t read_ours(const fs::path& file)
{
    const std::u16string path = wide_path(file);
    auto schema = open_map(path);
    auto* connection = new kvd::Connection();
    connection->open(ravel::str_t(path.c_str()));
    kvd::arena_t arena;
    const auto request = [&](std::initializer_list<kvd::item_t> items) {
        std::vector<kvd::item_t> all{items};
        auto* list = static_cast<kvd::item_t*>(arena.alloc_tagged(static_cast<std::uint32_t>(all.size() * sizeof(kvd::item_t)), kvd::tag_list));
        std::copy(all.begin(), all.end(), list);
        return connection->send_request(list);
    };
    const kvd::item_t session = arena.box_int(static_cast<std::int32_t>(connection->session_handle()));
    std::vector<kvd::item_t> names;
    for (const char16_t* name : column_names)
        names.push_back(reinterpret_cast<kvd::item_t>(arena.dup_wide_string(name)));
    auto* name_list = static_cast<kvd::item_t*>(arena.alloc_tagged(5 * sizeof(kvd::item_t), kvd::tag_list));
    std::copy(names.begin(), names.end(), name_list);
    kvd::cli_request_t* open = request({kvd::request_select, session, 0, reinterpret_cast<kvd::item_t>(arena.dup_wide_string(u"t")), 5,
                                        reinterpret_cast<kvd::item_t>(name_list), 0, 0, 0, 0});
    std::uint32_t cursor = 0;
    open->read_word(cursor);
    connection->free_request(open);

    checksum_t check;
    kvd_variant_t values[5];
    for (bool first = true;; first = false) {
        // Every request list is made afresh, so the arena can be emptied between rows.
        if (arena.total() > arena_reset_bytes)
            arena.free_all();
        const kvd::item_t s = arena.box_int(static_cast<std::int32_t>(connection->session_handle()));
        const kvd::item_t h = arena.box_int(static_cast<std::int32_t>(cursor));
        kvd::cli_request_t* reply = request({first ? kvd::request_first_rows : kvd::request_next_rows, s, 0, h, 0, 0});
        std::int32_t more = 0;
        if (!reply->read_int(more) || more != 1) {
            connection->free_request(reply);
            break;
        }
        for (int c = 0; c < 5; ++c)
            kvd::read_row_value(*reply, column_types[c], values[c]);
        connection->free_request(reply);
        ++check.rows;
        check.sum += values[0].Get<std::int32_t>() + values[1].Get<std::int64_t>() % 1000 +
                     static_cast<std::int64_t>(values[2].Get<double>()) + values[3].Get<ravel::str_t>().length() +
                     values[4].Get<std::int32_t>();
    }
    connection->close();
    connection->Release();
    return check;
}

// ---- SQLite's side ----

sqlite3* open_sqlite(const fs::path& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size = -8192; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr,
                 nullptr);
    return db;
}

void build_sqlite(const fs::path& file)
{
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_exec(db, "PRAGMA page_size = 8192; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, big INTEGER, x REAL, name TEXT, code INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
    for (std::int64_t i = 0; i < row_count; ++i) {
        const std::string name = name_of(i);
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_int(insert, 2, n_of(i));
        sqlite3_bind_int64(insert, 3, big_of(i));
        sqlite3_bind_double(insert, 4, x_of(i));
        sqlite3_bind_text(insert, 5, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 6, code_of(i));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

checksum_t read_sqlite(const fs::path& file)
{
    sqlite3* db = open_sqlite(file);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT n, big, x, name, code FROM t", -1, &select, nullptr);
    checksum_t check;
    while (sqlite3_step(select) == SQLITE_ROW) {
        ++check.rows;
        // The text is taken as UTF-16, as our side hands it over.
        sqlite3_column_text16(select, 3);
        check.sum += sqlite3_column_int(select, 0) + sqlite3_column_int64(select, 1) % 1000 +
                     static_cast<std::int64_t>(sqlite3_column_double(select, 2)) + sqlite3_column_bytes16(select, 3) / 2 +
                     sqlite3_column_int(select, 4);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return check;
}

double seconds_of(const std::function<void()>& run)
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    kvd::engine_start();
    kvd::engine_start_clients();
    kvd::install_compressor_factory();
    const fs::path map_file = folder() / "rows.kvd";
    const fs::path sqlite_file = folder() / "rows.sqlite";
    build_ours(map_file);
    build_sqlite(sqlite_file);

    checksum_t ours, anchor;
    const double ours_seconds = seconds_of([&] { ours = read_ours(map_file); });
    const double sqlite_seconds = seconds_of([&] { anchor = read_sqlite(sqlite_file); });

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("SelectRows/ours", [&](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(read_ours(map_file).sum);
        state.SetItemsProcessed(state.iterations() * row_count);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SelectRows/sqlite", [&](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(read_sqlite(sqlite_file).sum);
        state.SetItemsProcessed(state.iterations() * row_count);
    })->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double ours_rate = static_cast<double>(row_count) / ours_seconds;
    const double sqlite_rate = static_cast<double>(row_count) / sqlite_seconds;
    std::printf("\n%" PRId64 " rows of five columns, one request per row (best of 3)\n", row_count);
    std::printf("  ours   %12.0f rows/s\n  SQLite %12.0f rows/s\n  ratio  %.2f (ours / SQLite; above 1: ahead)\n",
                ours_rate, sqlite_rate, ours_rate / sqlite_rate);
    std::printf("  checks %s (%" PRId64 " and %" PRId64 " rows)\n", ours == anchor ? "agree" : "DIFFER", ours.rows,
                anchor.rows);
    kvd::engine_stop();
    kvd::engine_teardown();
    fs::remove_all(folder());
    return 0;
}
