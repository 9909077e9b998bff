// Rows per second of a select record set against SQLite stepping the same rows.
//
// One table of 100,000 rows and five columns (int, 64-bit integer, double, string, short) is
// written on both sides: ours through the node builder into a map's column trees, SQLite's into
// a rowid table whose rowid is the object id. Ours reads every row through a connection and a
// select record set (one request per row: open, execute, next until the end); SQLite steps a
// prepared SELECT of the same columns (sqlite3_step, each column read with its typed accessor).
// Both read the object id and the five values of every row and add them to a checksum, so each
// side does the same work on the values it hands out. Both files are opened fresh with a page
// cache of 1024 pages of 8192 bytes.
//
// At the end the program prints both rates and their ratio (ours / SQLite; above 1 we are
// ahead). ORTELLE_RECORD_SET_BENCH_ROWS changes the row count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/catalog/btree_codec.h"
#include "db/catalog/client_catalogue.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/connection.h"
#include "db/engine/engine.h"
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

const fs::path& folder()
{
    static const fs::path path = [] {
        // One folder per process: two runs at once must not remove each other's files.
        fs::path p = fs::temp_directory_path() / ("ortelle_record_set_bench." + std::to_string(std::random_device{}()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// Row i's values, the same on both sides; ids start at 1.
std::int32_t n_of(std::int64_t i) { return static_cast<std::int32_t>((i * 7919) % 100000) - 50000; }
std::int64_t big_of(std::int64_t i) { return i * 1000003; }
double x_of(std::int64_t i) { return static_cast<double>(i) * 0.25; }
std::int16_t code_of(std::int64_t i) { return static_cast<std::int16_t>(i % 3000); }
std::string name_of(std::int64_t i)
{
    static const char* const kinds[] = {"road", "river", "town", "park"};
    return std::string(kinds[i % 4]) + " " + std::to_string(i);
}

// What a side adds per row: the id, the numbers and the text's length.
std::int64_t row_sum(std::int64_t id, std::int64_t n, std::int64_t big, double x, std::int64_t name_length,
                     std::int64_t code)
{
    return id + n + big + static_cast<std::int64_t>(x * 4) + name_length + code;
}

// ---- ours ----

std::u16string wide_path(const fs::path& file)
{
    const std::string narrow = file.string();
    return std::u16string(narrow.begin(), narrow.end());
}

kvd::database_open_params_t open_params(const std::u16string& path)
{
    kvd::database_open_params_t params;
    params.path = path.c_str();
    params.page_cache_size = cache_pages;
    params.page_size = page_size;
    return params;
}

void build_ours(const fs::path& file)
{
    fs::remove(file);
    const std::u16string path = wide_path(file);
    auto params = open_params(path);
    kvd::Schema schema(params);
    const auto column = [](const char16_t* name, std::int32_t type) {
        kvd::column_info_t info;
        info.name = name;
        info.type = type;
        info.nullable = true;
        return info;
    };
    const kvd::column_info_t columns[] = {column(u"n", kvd::column_int), column(u"big", kvd::column_int64),
                                          column(u"x", kvd::column_double), column(u"name", kvd::column_string),
                                          column(u"code", kvd::column_short)};
    kvd::TableDef* table = schema.create_table(nullptr, u"rows", 5, columns, nullptr);
    const std::function<void(const kvd::row_layout_t&, kvd::row_t&, std::int64_t)> fills[] = {
        [](const kvd::row_layout_t& l, kvd::row_t& r, std::int64_t i) { l.set_int(r, 1, n_of(i)); },
        [](const kvd::row_layout_t& l, kvd::row_t& r, std::int64_t i) { l.set_int(r, 1, big_of(i)); },
        [](const kvd::row_layout_t& l, kvd::row_t& r, std::int64_t i) { l.set_double(r, 1, x_of(i)); },
        [](const kvd::row_layout_t& l, kvd::row_t& r, std::int64_t i) {
            const std::string name = name_of(i);
            const std::u16string wide(name.begin(), name.end());
            l.set_string(r, 1, wide.c_str());
        },
        [](const kvd::row_layout_t& l, kvd::row_t& r, std::int64_t i) { l.set_int(r, 1, code_of(i)); },
    };
    for (std::int32_t c = 0; c < 5; ++c) {
        const std::int32_t types[2] = {kvd::column_int64, columns[c].type};
        const kvd::row_layout_t layout(2, types);
        kvd::cache_page_sink_t sink(schema.page_cache(), nullptr);
        kvd::node_builder_options_t options;
        options.cache = &schema.page_cache();
        options.separator_columns = 1;
        kvd::node_builder builder(layout, sink, options);
        for (std::int64_t i = 1; i <= row_count; ++i) {
            kvd::row_t row(layout, nullptr);
            layout.set_int(row, 0, i);
            fills[c](layout, row, i);
            builder.add(row);
            layout.clear_row(row);
        }
        table->getroot(c).root = builder.finish();
    }
    for (std::int64_t i = 0; i <= row_count; ++i)
        table->next_object_id();
    schema.checkpoint();
}

// Every row through a select record set over a fresh connection to the opened map.
std::int64_t scan_ours(const fs::path& file)
{
    const std::u16string path = wide_path(file);
    auto params = open_params(path);
    kvd::Schema schema(params);
    kvd::ref_ptr_t<kvd::Connection> connection(new kvd::Connection());
    connection->open(ravel::str_t(path.c_str()));
    std::int64_t sum = 0;
    {
        kvd::ref_ptr_t<kvd::ITable> table(connection->table(u"rows"));
        kvd::ref_ptr_t<kvd::IQuery> query(table->new_select());
        kvd::ref_ptr_t<kvd::IRecordSet> rows(query->execute(nullptr));
        for (bool more = rows->execute(false); more; more = rows->next()) {
            sum += row_sum(rows->value(0)->Get<std::int64_t>(), rows->value(1)->Get<std::int32_t>(),
                           rows->value(2)->Get<std::int64_t>(), rows->value(3)->Get<double>(),
                           rows->value(4)->Get<ravel::str_t>().length(), rows->value(5)->Get<std::int16_t>());
        }
    }
    connection->close();
    return sum;
}

// ---- SQLite ----

sqlite3* open_sqlite(const fs::path& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_exec(db, ("PRAGMA cache_size=" + std::to_string(cache_pages)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    return db;
}

void build_sqlite(const fs::path& file)
{
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_exec(db, ("PRAGMA page_size=" + std::to_string(page_size)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE rows(id INTEGER PRIMARY KEY, n INTEGER, big INTEGER, x REAL, name TEXT, code INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
    for (std::int64_t i = 1; i <= row_count; ++i) {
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

std::int64_t scan_sqlite(const fs::path& file)
{
    sqlite3* db = open_sqlite(file);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, n, big, x, name, code FROM rows", -1, &select, nullptr);
    std::int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        sqlite3_column_text(select, 4);
        sum += row_sum(sqlite3_column_int64(select, 0), sqlite3_column_int(select, 1), sqlite3_column_int64(select, 2),
                       sqlite3_column_double(select, 3), sqlite3_column_bytes(select, 4), sqlite3_column_int(select, 5));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return sum;
}

// ---- measuring ----

struct side_t {
    const char* name;
    fs::path file;
    std::function<std::int64_t(const fs::path&)> scan;
    double best = 0;  // seconds of the fastest scan
    std::int64_t sum = 0;
};

std::vector<side_t>& sides()
{
    static std::vector<side_t> all{{"record set", folder() / "rows.kvd", &scan_ours},
                                   {"sqlite3_step", folder() / "rows.sqlite", &scan_sqlite}};
    return all;
}

void scan(benchmark::State& state, side_t* side)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        side->sum = side->scan(side->file);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (side->best == 0 || seconds < side->best)
            side->best = seconds;
        benchmark::DoNotOptimize(side->sum);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

}  // namespace

int main(int argc, char** argv)
{
    kvd::engine_start();
    kvd::engine_start_clients();
    kvd::install_compressor_factory();
    kvd::install_catalogue_client();
    build_ours(sides()[0].file);
    build_sqlite(sides()[1].file);

    benchmark::Initialize(&argc, argv);
    for (side_t& side : sides())
        benchmark::RegisterBenchmark((std::string("scan/") + side.name).c_str(), scan, &side)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const side_t& ours = sides()[0];
    const side_t& anchor = sides()[1];
    if (ours.best > 0 && anchor.best > 0) {
        const double our_rate = static_cast<double>(row_count) / ours.best;
        const double anchor_rate = static_cast<double>(row_count) / anchor.best;
        std::printf("\n%" PRId64 " rows of five columns, one request per row; best of the runs\n", row_count);
        std::printf("  record set    %12.0f rows/s\n", our_rate);
        std::printf("  sqlite3_step  %12.0f rows/s\n", anchor_rate);
        std::printf("  ratio %.2f (ours / SQLite; target at least 0.5)\n", our_rate / anchor_rate);
        std::printf("  checksums %s\n", ours.sum == anchor.sum ? "agree" : "DIFFER");
    }
    kvd::set_catalogue_client_factory(nullptr);
    kvd::engine_stop();
    kvd::engine_teardown();
    fs::remove_all(folder());
    return 0;
}
