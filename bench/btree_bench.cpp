// Stored B-trees against SQLite on the same rows: bulk build, full scan and random seeks.
//
// Each workload is one kind of tree with its SQLite counterpart:
//   column tree   (object id, int64) rows, as a table column keeps them, against a rowid table
//                 whose rowid is the object id;
//   string index  (name, object id) rows, as a key index keeps them, against a table of names
//                 with CREATE INDEX on the name.
// Both sides get the same page size (8192) and the same page cache (1024 pages, 8 MiB), write no
// journal and do not sync. Build is timed from the first row to a file on disk (our commit and
// checkpoint; SQLite's COMMIT, and CREATE INDEX where there is one); scan and seeks run on a
// freshly opened file. At the end the program prints each figure of both sides, their ratio
// (ours / SQLite; below 1 we are ahead) and both file sizes. ORTELLE_BTREE_BENCH_ROWS lowers the
// row count and ORTELLE_BTREE_BENCH_ONLY picks one workload, for quicker runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/engine.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"

namespace {

namespace fs = std::filesystem;

// Rows of each tree: 1,000,000, or ORTELLE_BTREE_BENCH_ROWS for a quicker run.
const std::int64_t row_count = [] {
    const char* text = std::getenv("ORTELLE_BTREE_BENCH_ROWS");
    const std::int64_t n = text != nullptr ? std::atoll(text) : 0;
    return n > 0 ? n : 1000000;
}();
constexpr std::int64_t seek_count = 100000;
constexpr int cache_pages = 1024;
constexpr int page_size = 8192;

const fs::path& folder()
{
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "ortelle_btree_bench";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A small deterministic generator, the same sequence for both sides.
struct random_t {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// ---- our side ----

// An open map: the Schema over its file, and one tree of it.
class map_t {
public:
    map_t(const fs::path& file, bool fresh)
    {
        if (fresh)
            fs::remove(file);
        const std::string narrow = file.string();
        path_.assign(narrow.begin(), narrow.end());
        kvd::database_open_params_t params;
        params.path = path_.c_str();
        params.page_cache_size = cache_pages;
        params.page_size = page_size;
        schema_ = std::make_unique<kvd::Schema>(params);
    }
    kvd::Schema& schema() { return *schema_; }

private:
    std::u16string path_;
    std::unique_ptr<kvd::Schema> schema_;
};

// How one workload's rows look to our trees: the tree's descriptor in a map (made when missing),
// its column types, how a row and a seek key are filled, and how many columns separators keep.
struct tree_kind_t {
    std::function<kvd::tree_descriptor_t&(kvd::Schema&)> descriptor;
    std::vector<std::int32_t> types;
    std::uint32_t separator_columns;
    // Fills row i of the tree (in row order).
    std::function<void(const kvd::row_layout_t&, kvd::row_t&, std::int64_t)> fill_row;
    // Fills the key of a seek for probe value p (its first column only).
    std::function<void(const kvd::row_layout_t&, kvd::row_t&, std::int64_t)> fill_key;
    // Adds what a found row holds to a checksum.
    std::function<std::int64_t(const kvd::row_layout_t&, const kvd::row_t&)> value;
};

kvd::catalog_tree_t& open_tree(kvd::Schema& schema, const tree_kind_t& kind, kvd::server_trx_t* trx)
{
    auto* tree = dynamic_cast<kvd::catalog_tree_t*>(schema.page_cache().get_tree(
        trx, kind.descriptor(schema), static_cast<std::uint32_t>(kind.types.size()), kind.types.data()));
    return *tree;
}

void build_ours(const fs::path& file, const tree_kind_t& kind)
{
    map_t map(file, true);
    kvd::Schema& schema = map.schema();
    kvd::server_trx_t* trx = schema.begin_trx(nullptr);
    kvd::catalog_tree_t& tree = open_tree(schema, kind, trx);
    const kvd::row_layout_t& layout = *tree.layout();
    kvd::cache_page_sink_t sink(schema.page_cache(), trx);
    kvd::node_builder_options_t options;
    options.separator_columns = kind.separator_columns;
    kvd::node_builder builder(layout, sink, options);
    kvd::row_t row(layout, nullptr);
    for (std::int64_t i = 0; i < row_count; ++i) {
        kind.fill_row(layout, row, i);
        builder.add(row);
    }
    layout.clear_row(row);
    tree.set_root(builder.finish(), trx);
    schema.commit_trx(trx);
    schema.checkpoint();
}

std::int64_t scan_ours(const fs::path& file, const tree_kind_t& kind)
{
    map_t map(file, false);
    kvd::catalog_tree_t& tree = open_tree(map.schema(), kind, nullptr);
    const kvd::row_layout_t& layout = *tree.layout();
    std::int64_t sum = 0;
    kvd::tree_path_t* path = nullptr;
    const kvd::row_t* row = nullptr;
    for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false))
        sum += kind.value(layout, *row);
    tree.release_path(nullptr, path);
    return sum;
}

std::int64_t seek_ours(const fs::path& file, const tree_kind_t& kind, const std::vector<std::int64_t>& probes)
{
    map_t map(file, false);
    kvd::catalog_tree_t& tree = open_tree(map.schema(), kind, nullptr);
    const kvd::row_layout_t& layout = *tree.layout();
    kvd::row_t key(layout, nullptr);
    std::int64_t sum = 0;
    kvd::tree_path_t* path = nullptr;
    for (const std::int64_t p : probes) {
        kind.fill_key(layout, key, p);
        key.present = 1;
        const kvd::row_t* row = nullptr;
        if (tree.seek(nullptr, key, path) && tree.next(nullptr, row, path, false))
            sum += kind.value(layout, *row);
        key.present = static_cast<std::uint8_t>(layout.count());
    }
    tree.release_path(nullptr, path);
    layout.clear_row(key);
    return sum;
}

// ---- SQLite's side ----

struct sqlite_kind_t {
    const char* create;        // the table
    const char* insert;        // one row: ?1 the row number
    const char* after;         // run after the rows (CREATE INDEX), or null
    const char* scan;          // every row, in key order; column 0 summed
    const char* seek;          // the row of probe ?1; column 0 summed
    bool text_probe;           // ?1 is the probe's text rather than its number
    std::function<std::string(std::int64_t)> text;  // for text probes and rows
    std::function<std::int64_t(std::int64_t)> number;  // for number columns of rows
};

sqlite3* open_sqlite(const fs::path& file, bool fresh)
{
    if (fresh)
        fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    const std::string pragmas = "PRAGMA page_size=" + std::to_string(page_size) +
                                "; PRAGMA cache_size=" + std::to_string(cache_pages) +
                                "; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;";
    sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    return db;
}

void bind_probe(sqlite3_stmt* statement, const sqlite_kind_t& kind, std::int64_t p, std::string& text)
{
    if (kind.text_probe) {
        text = kind.text(p);
        sqlite3_bind_text(statement, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_int64(statement, 1, p);
    }
}

void build_sqlite(const fs::path& file, const sqlite_kind_t& kind)
{
    sqlite3* db = open_sqlite(file, true);
    sqlite3_exec(db, kind.create, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, kind.insert, -1, &insert, nullptr);
    std::string text;
    for (std::int64_t i = 0; i < row_count; ++i) {
        sqlite3_bind_int64(insert, 1, i);
        if (kind.text) {
            text = kind.text(i);
            sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_int64(insert, 2, kind.number(i));
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (kind.after != nullptr)
        sqlite3_exec(db, kind.after, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

std::int64_t scan_sqlite(const fs::path& file, const sqlite_kind_t& kind)
{
    sqlite3* db = open_sqlite(file, false);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kind.scan, -1, &statement, nullptr);
    std::int64_t sum = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
        sum += sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return sum;
}

std::int64_t seek_sqlite(const fs::path& file, const sqlite_kind_t& kind, const std::vector<std::int64_t>& probes)
{
    sqlite3* db = open_sqlite(file, false);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kind.seek, -1, &statement, nullptr);
    std::int64_t sum = 0;
    std::string text;
    // One read transaction for all seeks, as a reader of a map holds it: no file lock per seek.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::int64_t p : probes) {
        bind_probe(statement, kind, p, text);
        if (sqlite3_step(statement) == SQLITE_ROW)
            sum += sqlite3_column_int64(statement, 0);
        sqlite3_reset(statement);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return sum;
}

// ---- the workloads ----

// Values of the column tree: small non-negative numbers, as most map attributes are.
std::int64_t column_value(std::int64_t i)
{
    random_t r{static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1};
    return static_cast<std::int64_t>(r.next() % 100000);
}

// Street-like names; name(i) orders as i does, so row i of the index is name(i) with object id
// i scattered.
std::string name_of(std::int64_t i)
{
    char text[48];
    static const char* const kinds[] = {"Avenue", "Lane", "Road", "Street"};
    std::snprintf(text, sizeof text, "%06" PRId64 " %s %" PRId64, i / 4, kinds[i % 4], (i * 7919) % 1000);
    return text;
}
// A one-to-one mix of 0 to row_count - 1 (for row counts prime to the factor, such as 10^n).
std::int64_t name_object_id(std::int64_t i) { return (i * 2654435761ll) % row_count; }

struct workload_t {
    const char* name;
    tree_kind_t ours;
    sqlite_kind_t sqlite;
};

// The table of one column made when the map lacks it.
kvd::TableDef& table_of(kvd::Schema& schema, const char16_t* table, const char16_t* column, std::int32_t type,
                        bool indexed)
{
    if (schema.find_table(table) == nullptr) {
        kvd::column_info_t info;
        info.name = column;
        info.type = type;
        info.nullable = true;
        schema.create_table(nullptr, table, 1, &info, nullptr);
        if (indexed)
            schema.create_index(nullptr, table, 1, &info, u"");
    }
    return *schema.find_table(table);
}

// Both trees' rows carry the summed number in their second column.
std::int64_t second_column(const kvd::row_layout_t& layout, const kvd::row_t& row)
{
    std::int64_t* v = nullptr;
    return layout.get_int(row, 1, &v) ? *v : 0;
}

std::vector<workload_t> workloads()
{
    std::vector<workload_t> out;

    workload_t column;
    column.name = "column tree (object id, int64)";
    column.ours.descriptor = [](kvd::Schema& schema) -> kvd::tree_descriptor_t& {
        return table_of(schema, u"t", u"v", kvd::column_int64, false).getroot(0);
    };
    column.ours.types = {kvd::column_int64_alt, kvd::column_int64};
    column.ours.separator_columns = 1;
    column.ours.fill_row = [](const kvd::row_layout_t& layout, kvd::row_t& row, std::int64_t i) {
        layout.set_int(row, 0, i);
        layout.set_int(row, 1, column_value(i));
    };
    column.ours.fill_key = [](const kvd::row_layout_t& layout, kvd::row_t& row, std::int64_t p) {
        layout.set_int(row, 0, p);
    };
    column.ours.value = second_column;
    column.sqlite.create = "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)";
    column.sqlite.insert = "INSERT INTO t VALUES (?1, ?2)";
    column.sqlite.after = nullptr;
    column.sqlite.scan = "SELECT v FROM t";
    column.sqlite.seek = "SELECT v FROM t WHERE id = ?1";
    column.sqlite.text_probe = false;
    column.sqlite.number = column_value;
    out.push_back(column);

    workload_t index;
    index.name = "string key index (name, object id)";
    index.ours.descriptor = [](kvd::Schema& schema) -> kvd::tree_descriptor_t& {
        return table_of(schema, u"streets", u"name", kvd::column_string, true).index(0)->tree();
    };
    index.ours.types = {kvd::column_string, kvd::column_int64_alt};
    index.ours.separator_columns = 0;
    // The row's text lives in a buffer the row borrows until the next row.
    static std::string row_text;
    index.ours.fill_row = [](const kvd::row_layout_t& layout, kvd::row_t& row, std::int64_t i) {
        row_text = name_of(i);
        layout.set_string_utf8(row, 0, row_text.c_str(), nullptr);
        layout.set_int(row, 1, name_object_id(i));
    };
    index.ours.fill_key = [](const kvd::row_layout_t& layout, kvd::row_t& row, std::int64_t p) {
        row_text = name_of(p);
        layout.set_string_utf8(row, 0, row_text.c_str(), nullptr);
    };
    index.ours.value = second_column;
    index.sqlite.create = "CREATE TABLE streets (id INTEGER PRIMARY KEY, name TEXT)";
    // Row i of the index carries object id name_object_id(i), SQLite's rowid.
    static const std::string insert_mixed =
        "INSERT INTO streets VALUES ((?1 * 2654435761) % " + std::to_string(row_count) + ", ?2)";
    index.sqlite.insert = insert_mixed.c_str();
    index.sqlite.after = "CREATE INDEX streets_name ON streets (name)";
    index.sqlite.scan = "SELECT id FROM streets ORDER BY name";
    index.sqlite.seek = "SELECT id FROM streets WHERE name = ?1";
    index.sqlite.text_probe = true;
    index.sqlite.text = name_of;
    out.push_back(index);
    return out;
}

struct side_t {
    double build = 0, scan = 0, seek = 0;
    std::int64_t scan_sum = 0, seek_sum = 0;
    std::uintmax_t bytes = 0;
};

template <class F> double best_of(int runs, F&& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

struct result_t {
    const workload_t* workload;
    side_t ours, sqlite;
};

std::vector<result_t>& results()
{
    static std::vector<result_t> all;
    return all;
}

void run_workload(const workload_t& w)
{
    const fs::path map_file = folder() / (std::string(w.name).substr(0, 6) + ".kvd");
    const fs::path sqlite_file = folder() / (std::string(w.name).substr(0, 6) + ".sqlite");
    std::vector<std::int64_t> probes(seek_count);
    random_t r{42};
    for (std::int64_t& p : probes)
        p = static_cast<std::int64_t>(r.next() % row_count);

    result_t result{&w, {}, {}};
    result.ours.build = best_of(1, [&] { build_ours(map_file, w.ours); });
    result.sqlite.build = best_of(1, [&] { build_sqlite(sqlite_file, w.sqlite); });
    result.ours.bytes = fs::file_size(map_file);
    result.sqlite.bytes = fs::file_size(sqlite_file);
    result.ours.scan = best_of(3, [&] { result.ours.scan_sum = scan_ours(map_file, w.ours); });
    result.sqlite.scan = best_of(3, [&] { result.sqlite.scan_sum = scan_sqlite(sqlite_file, w.sqlite); });
    result.ours.seek = best_of(3, [&] { result.ours.seek_sum = seek_ours(map_file, w.ours, probes); });
    result.sqlite.seek = best_of(3, [&] { result.sqlite.seek_sum = seek_sqlite(sqlite_file, w.sqlite, probes); });
    results().push_back(result);
}

// The same phases as Google Benchmark cases, each workload's scan and seeks on both sides.
void register_benchmarks(const std::vector<workload_t>& all)
{
    for (const workload_t& w : all) {
        const fs::path map_file = folder() / (std::string(w.name).substr(0, 6) + ".kvd");
        const fs::path sqlite_file = folder() / (std::string(w.name).substr(0, 6) + ".sqlite");
        const std::string tag = std::string(w.name).substr(0, 6);
        benchmark::RegisterBenchmark(("Scan/ours/" + tag).c_str(), [&w, map_file](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(scan_ours(map_file, w.ours));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Scan/sqlite/" + tag).c_str(), [&w, sqlite_file](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(scan_sqlite(sqlite_file, w.sqlite));
        })->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    kvd::engine_start();
    kvd::install_compressor_factory();
    // ORTELLE_BTREE_BENCH_ONLY=column (or string) runs that workload alone.
    std::vector<workload_t> all = workloads();
    if (const char* only = std::getenv("ORTELLE_BTREE_BENCH_ONLY"))
        std::erase_if(all, [only](const workload_t& w) { return std::string(w.name).rfind(only, 0) != 0; });
    for (const workload_t& w : all)
        run_workload(w);
    benchmark::Initialize(&argc, argv);
    register_benchmarks(all);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%" PRId64 " rows, %" PRId64 " random seeks; times in ms, ratio = ours / SQLite (below 1: ahead)\n",
                row_count, seek_count);
    for (const result_t& r : results()) {
        std::printf("%s\n", r.workload->name);
        const auto line = [](const char* what, double ours, double anchor) {
            std::printf("  %-6s ours %9.1f  SQLite %9.1f  ratio %.2f\n", what, ours * 1e3, anchor * 1e3, ours / anchor);
        };
        line("build", r.ours.build, r.sqlite.build);
        line("scan", r.ours.scan, r.sqlite.scan);
        line("seek", r.ours.seek, r.sqlite.seek);
        std::printf("  file   ours %9ju  SQLite %9ju  ratio %.2f bytes\n", r.ours.bytes, r.sqlite.bytes,
                    static_cast<double>(r.ours.bytes) / static_cast<double>(r.sqlite.bytes));
        std::printf("  checks scan %s, seeks %s\n", r.ours.scan_sum == r.sqlite.scan_sum ? "agree" : "DIFFER",
                    r.ours.seek_sum == r.sqlite.seek_sum ? "agree" : "DIFFER");
    }
    kvd::engine_stop();
    kvd::engine_teardown();
    fs::remove_all(folder());
    return 0;
}
