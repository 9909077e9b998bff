// The spatial index against SQLite's R*Tree on the same 1,000,000 random rectangles (sides up to
// 1% of the extent): window queries covering 0.01%, 0.1% and 1% of the extent, build time and
// index size. Prints both figures and their ratio at the end (queries: above 1 means ahead).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_defs.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/catalog/spatial_index.h"
#include "db/compress/compressor.h"
#include "db/engine/engine.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Also the range of ids: both builds number the boxes from 1 to box_count, so box i is entry i + 1
// in either index.
constexpr std::size_t box_count = 1000000;
constexpr double width = 1000000;
// Has to agree with ncells in the definition string in build_ours, which also spells out width as
// xmax and ymax. That string is a literal, so a change to either constant must be repeated there.
constexpr std::int32_t cells = 1000000;
constexpr std::size_t queries_per_size = 1000;
// Fractions of the area, not of a side. The position in this array is the benchmark argument and
// the size index passed to windows(), so DenseRange(0, 2) below must follow its length.
const double coverages[] = {0.0001, 0.001, 0.01};

struct box_t {
    double xmin, ymin, xmax, ymax;
};

// The static runs its initialiser on the first call, which deletes what an earlier run left. Later
// calls just return the path, so build_rtree does not wipe the file build_ours has written.
const fs::path& folder()
{
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "ortelle_spatial_bench";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// Generated once from a fixed seed, so both indexes are built from identical rectangles.
const std::vector<box_t>& boxes()
{
    static const std::vector<box_t> all = [] {
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> where(0, width);
        std::uniform_real_distribution<double> side(0, width / 100);
        std::vector<box_t> out(box_count);
        for (box_t& b : out) {
            b.xmin = where(random);
            b.ymin = where(random);
            // Clipped at the edge of the extent: a box at xmin 998,000 with a drawn side of 5,000
            // ends at 1,000,000 and is 2,000 wide.
            b.xmax = std::min(width, b.xmin + side(random));
            b.ymax = std::min(width, b.ymin + side(random));
        }
        return out;
    }();
    return all;
}

// The argument is a position in coverages and is not range-checked. Both contenders get the same
// lists.
const std::vector<box_t>& windows(std::size_t size)
{
    static std::vector<std::vector<box_t>> all = [] {
        std::vector<std::vector<box_t>> out;
        std::mt19937_64 random(5);
        for (const double coverage : coverages) {
            // The square root turns an area share into a side: a coverage of 0.01 gives 1,000,000
            // * 0.1 = 100,000. Corners are then drawn from 0 to 900,000, so the whole window stays
            // inside the extent and its coverage is not cut short.
            const double side = width * std::sqrt(coverage);
            std::uniform_real_distribution<double> where(0, width - side);
            std::vector<box_t> list(queries_per_size);
            for (box_t& b : list) {
                b.xmin = where(random);
                b.ymin = where(random);
                b.xmax = b.xmin + side;
                b.ymax = b.ymin + side;
            }
            out.push_back(std::move(list));
        }
        return out;
    }();
    return all[size];
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ---- ours ----

struct ours_t {
    // Owns the characters that params.path points to. build_ours opens the schema twice with the
    // same params, so this string must not change in between.
    std::u16string path;
    std::unique_ptr<kvd::Schema> schema;
    // Opened from a table of the schema, so it is released before the schema, both in main and by
    // the order of these members.
    std::unique_ptr<kvd::BTree2dRectSpatial> index;
    double build_seconds = 0;
    std::uint64_t bytes = 0;
};

// A function-local static lives until the process exits, which is after the engine is torn down;
// main therefore empties the index and schema by hand first.
ours_t& ours()
{
    static ours_t o;
    return o;
}

// Builds the index bottom-up from sorted entries instead of inserting rows: keys are computed,
// sorted, fed to a node builder, and the resulting root is stored in the index definition. The
// table itself gets no rows.
void build_ours()
{
    ours_t& o = ours();
    const std::string narrow = (folder() / "map.kvd").string();
    o.path.assign(narrow.begin(), narrow.end());
    kvd::database_open_params_t params;
    params.path = o.path.c_str();
    // Room for every node of the index decoded at once (SQLite keeps its pages in the file cache).
    params.page_cache_size = 4096;
    o.schema = std::make_unique<kvd::Schema>(params);
    kvd::column_info_t geom;
    geom.name = u"geom";
    geom.type = kvd::column_shape;
    o.schema->create_table(nullptr, u"boxes", 1, &geom, nullptr);
    kvd::MultiIndexDef* index =
        o.schema->create_index(nullptr, u"boxes", 1, &geom, u"xmin=0;xmax=1000000;ymin=0;ymax=1000000;ncells=1000000;");

    const auto start = clock_type::now();
    const double full[4] = {0, 0, width, width};
    std::vector<std::pair<kvd::spatial_key_t, std::int64_t>> entries(box_count);
    for (std::size_t i = 0; i < box_count; ++i) {
        const box_t& b = boxes()[i];
        const double box[4] = {b.xmin, b.ymin, b.xmax, b.ymax};
        // The key is derived from the box relative to the full extent and the cell count, so both
        // must match the index definition or searches would compute keys on another grid.
        entries[i].first.from_extent(box, full, cells);
        entries[i].second = static_cast<std::int64_t>(i + 1);
    }
    // The builder receives rows in key order. The id breaks ties between boxes with equal keys,
    // which makes the order fully determined.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int c = kvd::spatial_key_t::compare(a.first, b.first);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    const kvd::row_layout_t& layout = kvd::fixed_layout(kvd::fixed_layout_t::spatial_index);
    kvd::cache_page_sink_t sink(o.schema->page_cache(), nullptr);
    kvd::node_builder builder(layout, sink);
    kvd::row_t row(layout, nullptr);
    // One row object is refilled for each entry: column 0 takes the rectangle key, column 1 the
    // id.
    for (const auto& [key, id] : entries) {
        layout.set_rect(row, 0, key);
        layout.set_int(row, 1, id);
        builder.add(row);
    }
    // Must precede the checkpoint, since the reopened schema finds the tree through this root.
    index->entry()->root = builder.finish();
    o.schema->checkpoint();
    // Taken after the checkpoint, so the build time includes writing to storage but not the
    // reopening below.
    o.build_seconds = seconds_since(start);
    o.bytes = sink.pages() * static_cast<std::uint64_t>(o.schema->get_storage()->page_size());
    // Searched as a map is, once opened from its file: the root written into the definition
    // reaches the index's tree when the catalogue is read.
    o.schema.reset();
    o.schema = std::make_unique<kvd::Schema>(params);
    o.index = kvd::BTree2dRectSpatial::open(*o.schema->find_table(u"boxes"), 0, nullptr);
}

// Counts hits by stepping the search: search_first and search_next return true while there is a
// match. The extent is ordered xmin, ymin, xmax, ymax, unlike the R*Tree columns.
std::size_t query_ours(const box_t& w)
{
    const double extent[4] = {w.xmin, w.ymin, w.xmax, w.ymax};
    kvd::spatial_search_t search(*ours().index, extent, kvd::spatial_intersects, nullptr);
    std::size_t n = 0;
    for (bool more = ours().index->search_first(search); more; more = ours().index->search_next(search))
        ++n;
    return n;
}

// ---- SQLite R*Tree ----

struct rtree_t {
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    double build_seconds = 0;
    std::uint64_t bytes = 0;
};

rtree_t& rtree()
{
    static rtree_t r;
    return r;
}

void build_rtree()
{
    rtree_t& r = rtree();
    const std::string path = (folder() / "rtree.sqlite").string();
    sqlite3_open(path.c_str(), &r.db);
    // Without a rollback journal or syncs, SQLite's build time is free of durability costs.
    sqlite3_exec(r.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    const auto start = clock_type::now();
    // The open transaction spans the million inserts; otherwise each would commit on its own.
    sqlite3_exec(r.db, "CREATE VIRTUAL TABLE boxes USING rtree(id, xmin, xmax, ymin, ymax); BEGIN;", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(r.db, "INSERT INTO boxes VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < box_count; ++i) {
        const box_t& b = boxes()[i];
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        // An rtree table takes its coordinates as min/max pairs per axis, so xmax comes before
        // ymin here.
        sqlite3_bind_double(insert, 2, b.xmin);
        sqlite3_bind_double(insert, 3, b.xmax);
        sqlite3_bind_double(insert, 4, b.ymin);
        sqlite3_bind_double(insert, 5, b.ymax);
        sqlite3_step(insert);
        // A stepped statement has to be reset before its parameters can be bound again.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(r.db, "COMMIT;", nullptr, nullptr, nullptr);
    r.build_seconds = seconds_since(start);
    // Read after COMMIT, when the pages have reached the file.
    r.bytes = fs::file_size(path);
    sqlite3_prepare_v2(r.db, "SELECT id FROM boxes WHERE xmin <= ?1 AND xmax >= ?2 AND ymin <= ?3 AND ymax >= ?4",
                       -1, &r.query, nullptr);
}

std::size_t query_rtree(const box_t& w)
{
    sqlite3_stmt* q = rtree().query;
    // The window's maximum is tested against the box's minimum and the reverse. For a window from
    // 10 to 20, a box from 18 to 25 matches (18 <= 20, 25 >= 10), while one from 21 to 25 fails
    // the first test.
    sqlite3_bind_double(q, 1, w.xmax);
    sqlite3_bind_double(q, 2, w.xmin);
    sqlite3_bind_double(q, 3, w.ymax);
    sqlite3_bind_double(q, 4, w.ymin);
    std::size_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW)
        ++n;
    sqlite3_reset(q);
    return n;
}

// The query function is a template argument, so both contenders share this loop. It cycles through
// the windows of one size, and hits/query shows whether the two do comparable work.
template <std::size_t (*Query)(const box_t&)> void windows_bench(benchmark::State& state)
{
    const std::vector<box_t>& list = windows(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += Query(list[i]);
        i = (i + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

BENCHMARK(windows_bench<query_ours>)->Name("spatial_index/window")->DenseRange(0, 2);
BENCHMARK(windows_bench<query_rtree>)->Name("sqlite_rtree/window")->DenseRange(0, 2);

// Queries per second over every window of one size.
double queries_per_second(std::size_t (*query)(const box_t&), std::size_t size, std::size_t& hits)
{
    const auto start = clock_type::now();
    hits = 0;
    for (const box_t& w : windows(size))
        hits += query(w);
    return static_cast<double>(queries_per_size) / seconds_since(start);
}

}  // namespace

// The engine and compressor factory are set up before the first schema opens, and both indexes are
// built before the benchmarks that query them.
int main(int argc, char** argv)
{
    kvd::engine_start();
    kvd::install_compressor_factory();
    build_ours();
    build_rtree();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("build: spatial index %.2f s, R*Tree %.2f s: ratio %.2f (below 1: ahead)\n", ours().build_seconds,
                rtree().build_seconds, ours().build_seconds / rtree().build_seconds);
    std::printf("size: spatial index %.1f MB, R*Tree %.1f MB: ratio %.2f (below 1: smaller)\n", ours().bytes / 1e6,
                rtree().bytes / 1e6, static_cast<double>(ours().bytes) / static_cast<double>(rtree().bytes));
    bool failed = false;
    for (std::size_t size = 0; size < std::size(coverages); ++size) {
        std::size_t our_hits = 0, their_hits = 0;
        const double a = queries_per_second(&query_ours, size, our_hits);
        const double b = queries_per_second(&query_rtree, size, their_hits);
        std::printf("windows of %.2f%%: spatial index %.0f q/s (%zu hits), R*Tree %.0f q/s (%zu hits): ratio %.2f "
                    "(above 1: ahead)\n",
                    coverages[size] * 100, a, our_hits, b, their_hits, a / b);
        // Both answer at least the boxes that meet a window (the grid and SQLite's 32-bit floats
        // round outward), so far fewer hits means the index was not searched at all.
        if (our_hits < their_hits / 2) {
            std::fprintf(stderr, "spatial index answered %zu hits where R*Tree answered %zu\n", our_hits, their_hits);
            failed = true;
        }
    }
    benchmark::Shutdown();
    // The statement goes before its connection, and the index before its schema; the engine stops
    // after its users are gone, and the folder is removed once the files are closed.
    sqlite3_finalize(rtree().query);
    sqlite3_close(rtree().db);
    ours().index.reset();
    ours().schema.reset();
    kvd::engine_stop();
    kvd::engine_teardown();
    fs::remove_all(folder());
    return failed ? 1 : 0;
}
