// Opening a map up to a loaded catalogue: 500 tables of 12 columns and 500 indexes, side by side
// with SQLite opening a database of the same schema and preparing one statement (which makes it
// read its schema). Prints the ratio of the catalogue's time to SQLite's at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/catalog/schema.h"
#include "db/engine/engine.h"
#include "db/runtime/column_types.h"

namespace {

namespace fs = std::filesystem;

// open_catalogue and open_sqlite name the last table, t499, as literal text, so a change to this
// count must be carried over to both.
constexpr int table_count = 500;
constexpr int column_count = 12;

const fs::path& folder()
{
    // The static initialiser runs on the first call only: it clears what an earlier run left and
    // creates an empty folder. Later calls just return the path, so the files made in between
    // survive.
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "ortelle_catalogue_open_bench";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return path;
}

std::u16string map_path()
{
    const std::string narrow = (folder() / "map.kvd").string();
    return std::u16string(narrow.begin(), narrow.end());
}

std::string sqlite_path()
{
    return (folder() / "map.sqlite").string();
}

std::u16string wide(const std::string& text)
{
    // Widens char by char without decoding UTF-8, which is enough for the ASCII names that
    // numbered() builds.
    return std::u16string(text.begin(), text.end());
}

// "<prefix><n>", e.g. "t12".
std::string numbered(const char* prefix, int n)
{
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

// Column j of every table: alternating types, the first a shape.
std::int32_t column_type(int j)
{
    static const std::int32_t types[] = {kvd::column_shape, kvd::column_int, kvd::column_string, kvd::column_double};
    // The remainder picks entries 1 to 3, so the shape at entry 0 is used for column 0 alone: j =
    // 3 gives 1 + 0, an int, and j = 4 gives 1 + 1, a string.
    return j == 0 ? kvd::column_shape : types[1 + j % 3];
}

void make_map()
{
    kvd::database_open_params_t params;
    const std::u16string path = map_path();
    params.path = path.c_str();
    kvd::Schema schema(params);
    for (int t = 0; t < table_count; ++t) {
        std::vector<kvd::column_info_t> columns(column_count);
        for (int j = 0; j < column_count; ++j) {
            columns[static_cast<std::size_t>(j)].name = wide(numbered("c", j)).c_str();
            columns[static_cast<std::size_t>(j)].type = column_type(j);
            columns[static_cast<std::size_t>(j)].nullable = true;
        }
        // A named string, because its pointer is used by both create_table and create_index below.
        const std::u16string name = wide(numbered("t", t));
        schema.create_table(nullptr, name.c_str(), column_count, columns.data(), u"title=a table;");
        kvd::column_info_t key;
        key.name = u"c1";
        key.type = kvd::column_int;
        schema.create_index(nullptr, name.c_str(), 1, &key, u"");
    }
    // Runs once after all the tables and while the schema is still open, to bring the catalogue to
    // the file that the timed opens read.
    schema.checkpoint();
}

void make_sqlite()
{
    sqlite3* db = nullptr;
    sqlite3_open(sqlite_path().c_str(), &db);
    // One transaction around the whole script; otherwise SQLite would commit each of the 1000
    // CREATE statements separately.
    std::string sql = "BEGIN;";
    for (int t = 0; t < table_count; ++t) {
        const std::string name = numbered("t", t);
        sql += "CREATE TABLE ";
        sql += name;
        sql += " (";
        static const char* types[] = {"BLOB", "INTEGER", "TEXT", "REAL"};
        for (int j = 0; j < column_count; ++j)
        {
            sql += j != 0 ? ", " : "";
            sql += numbered("c", j);
            // Follows the same rule as column_type, so that both schemas match column by column:
            // c3 is INTEGER here and column_int there.
            sql += j == 0 ? " BLOB" : std::string(" ") + types[1 + j % 3];
        }
        sql += "); CREATE INDEX ";
        sql += name;
        sql += "_c1 ON ";
        sql += name;
        sql += " (c1);";
    }
    sql += "COMMIT;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void open_catalogue()
{
    kvd::database_open_params_t params;
    const std::u16string path = map_path();
    params.path = path.c_str();
    // The schema is local, so each timed call covers construction, one lookup and destruction.
    kvd::Schema schema(params);
    benchmark::DoNotOptimize(schema.find_table(u"t499"));
}

void open_sqlite()
{
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing file, so make_sqlite must have run before.
    sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // The statement is prepared but never stepped, so the time holds schema loading and query
    // planning, and no row is fetched.
    sqlite3_prepare_v2(db, "SELECT c1 FROM t499 WHERE c1 = 1", -1, &statement, nullptr);
    benchmark::DoNotOptimize(statement);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

void CatalogueOpen(benchmark::State& state)
{
    for (auto _ : state)
        open_catalogue();
}

void SqliteOpenAndPrepare(benchmark::State& state)
{
    for (auto _ : state)
        open_sqlite();
}

BENCHMARK(CatalogueOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteOpenAndPrepare)->Unit(benchmark::kMillisecond);

double seconds_per_run(void (*run)(), int runs)
{
    // One untimed run first, so that the mean leaves out the cost of a cold start. runs must be
    // above zero, as it is the divisor.
    run();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    kvd::engine_start();
    // Both files must exist before any benchmark runs, since the timed functions only open them.
    make_map();
    make_sqlite();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Measured apart from the registered benchmarks, so the ratio is printed even when a
    // command-line filter skips them.
    const double ours = seconds_per_run(&open_catalogue, 20);
    const double anchor = seconds_per_run(&open_sqlite, 20);
    std::printf("catalogue open %.3f ms, SQLite open and prepare %.3f ms: ratio %.2f (below 1: ahead)\n",
                ours * 1e3, anchor * 1e3, ours / anchor);
    benchmark::Shutdown();
    kvd::engine_stop();
    kvd::engine_teardown();
    fs::remove_all(folder());
    return 0;
}
