// The map writer against a GeoPackage written by ogr2ogr (spatial index on) from the same
// shapefiles, both run as programs: write time per run and, as counters, the output sizes, their
// ratio (map / GeoPackage; the target is at most 0.5) and the worst snap error. Layers: Natural
// Earth countries and places, the world sample, and a generated layer of a million points. The
// ogr2ogr side runs only where it is installed (gdal-bin is not part of install-deps); without
// it the map writer's side is measured alone.
#include "platform/process.h"
#include "tools/mapwriter/map_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string shapes = std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/";
const std::string wgs84 = "+proj=longlat +datum=WGS84 +no_defs";

fs::path work_dir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "ortelle_map_writer_bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void put32(std::ofstream& out, std::uint32_t v, bool big_endian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = big_endian ? 8 * (3 - i) : 8 * i;
        out.put(static_cast<char>(v >> shift));
    }
}

void put_double(std::ofstream& out, double v)
{
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.write(bytes, 8);
}

// A shapefile header (100 bytes) for a point file of `bytes` bytes over the whole world.
void put_header(std::ofstream& out, std::uint32_t bytes)
{
    put32(out, 9994, true);
    for (int i = 0; i < 5; ++i)
        put32(out, 0, true);
    put32(out, bytes / 2, true);
    put32(out, 1000, false);
    put32(out, 1, false);
    for (double v : {-180.0, -90.0, 180.0, 90.0, 0.0, 0.0, 0.0, 0.0})
        put_double(out, v);
}

// A layer of a million points scattered over the world with an integer attribute "n", written
// once, byte by byte (the layouts are the plain shapefile and dBASE ones).
std::string million_points()
{
    const fs::path base = work_dir() / "points";
    if (fs::exists(base.string() + ".shp"))
        return base.string() + ".shp";
    constexpr std::uint32_t n = 1000000;
    std::ofstream shp(base.string() + ".shp", std::ios::binary);
    std::ofstream shx(base.string() + ".shx", std::ios::binary);
    std::ofstream dbf(base.string() + ".dbf", std::ios::binary);
    put_header(shp, 100 + n * 28);
    put_header(shx, 100 + n * 8);
    // dBASE III: version, date, record count, header length, record length; one field N(9, 0).
    const char head[4] = {3, 126, 1, 1};
    dbf.write(head, 4);
    put32(dbf, n, false);
    dbf.put(static_cast<char>(65));
    dbf.put(0);
    dbf.put(10);
    dbf.put(0);
    for (int i = 0; i < 20; ++i)
        dbf.put(0);
    const char field[32] = {'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'N', 0, 0, 0, 0, 9, 0};
    dbf.write(field, 32);
    dbf.put(0x0D);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double x = -180 + 360.0 * static_cast<double>((i * 7919u) % n) / n;
        const double y = -90 + 180.0 * static_cast<double>((i * 104729u) % n) / n;
        put32(shx, (100 + i * 28) / 2, true);
        put32(shx, 10, true);
        put32(shp, i + 1, true);
        put32(shp, 10, true);
        put32(shp, 1, false);
        put_double(shp, x);
        put_double(shp, y);
        char record[11];
        std::snprintf(record, sizeof record, " %9u", i);
        dbf.write(record, 10);
    }
    dbf.put(0x1A);
    return base.string() + ".shp";
}

std::string ogr2ogr_path()
{
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
        if (fs::exists(std::string(dir) + "ogr2ogr"))
            return std::string(dir) + "ogr2ogr";
    return {};
}

struct layer_set_t {
    const char* name;
    std::vector<std::string> files;
};

std::vector<layer_set_t> layer_sets()
{
    return {{"naturalearth",
             {shapes + "naturalearth/naturalearth_lowres.shp", shapes + "naturalearth/naturalearth_cities.shp"}},
            {"world", {shapes + "world/world.shp"}},
            {"million_points", {million_points()}}};
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MapWriterBesideOgr2ogr(benchmark::State& state)
{
    const layer_set_t set = layer_sets()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(set.name);
    const fs::path map = work_dir() / (std::string(set.name) + ".kvd");
    const fs::path gpkg = work_dir() / (std::string(set.name) + ".gpkg");
    const std::string ogr = ogr2ogr_path();
    double writer_seconds = 0;
    double ogr_seconds = 0;
    for (auto _ : state) {
        fs::remove(map);
        std::vector<std::string> args = {"--output", map.string(), "--proj4", wgs84};
        args.insert(args.end(), set.files.begin(), set.files.end());
        auto start = std::chrono::steady_clock::now();
        if (platform::run_program(ORTELLE_MAPWRITER, args, (work_dir() / "mapwriter.out").string()) != 0)
            state.SkipWithError("mapwriter failed");
        writer_seconds += seconds_since(start);
        if (!ogr.empty()) {
            fs::remove(gpkg);
            start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < set.files.size(); ++i) {
                std::vector<std::string> o = {"-f", "GPKG", "-lco", "SPATIAL_INDEX=YES"};
                if (i > 0)
                    o.push_back("-update");
                o.push_back(gpkg.string());
                o.push_back(set.files[i]);
                platform::run_program(ogr, o, (work_dir() / "ogr2ogr.out").string());
            }
            ogr_seconds += seconds_since(start);
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["map_bytes"] = static_cast<double>(fs::file_size(map));
    state.counters["map_seconds"] = writer_seconds / runs;
    if (!ogr.empty() && fs::exists(gpkg)) {
        state.counters["gpkg_bytes"] = static_cast<double>(fs::file_size(gpkg));
        state.counters["size_ratio"] = static_cast<double>(fs::file_size(map)) / static_cast<double>(fs::file_size(gpkg));
        state.counters["time_ratio"] = writer_seconds / ogr_seconds;
    }
    // The worst snap error, from the writer's own report.
    std::vector<mapwriter::layer_source_t> sources;
    for (const std::string& f : set.files)
        sources.push_back({f, wgs84});
    const fs::path check = work_dir() / "check.kvd";
    fs::remove(check);
    state.counters["worst_snap_error"] = mapwriter::write_map(check.string(), sources, {}).worst_snap_error;
}

BENCHMARK(BM_MapWriterBesideOgr2ogr)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
