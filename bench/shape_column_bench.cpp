// The map writer's shape column (huffShapeCompressor) against the GeoPackage the countries come
// from: the countries of testdata/shapes/world/world.gpkg are appended to shape column nodes of
// 8192-byte pages the way the map writer fills them (rows until the node is full, then the final
// size and the node image, values with points in the page chain), side by side with the same
// geometries as GeoPackage blobs read through SQLite.
// Reported: stored bytes (node images plus the page chain's bytes) against the GeoPackage's
// geometry bytes and against zstd level 3 over those blobs; points decoded per second by
// getShape and by readPoints in runs of 16 (node images decoded, every value read) against
// SELECT of the blobs and parsing their points. Bytes: below 1 is smaller; speed: above 1 is
// faster.
#include "core/shape.h"
#include "db/compress/blob_chain.h"
#include "db/compress/huff_shape_compressor.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t page_size = 8192;
// A node's room for the shape column: the page less its header and the node's other fields.
constexpr std::int32_t node_bits = (page_size - 64) * 8;

const std::string& gpkg_path() {
    static const std::string path = std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/world/world.gpkg";
    return path;
}

// ---- GeoPackage geometry blobs ----

struct wkb_reader_t {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool little = true;
    template <typename T>
    T get() {
        T v{};
        if (p + sizeof v > end) throw std::runtime_error("short geometry");
        std::memcpy(&v, p, sizeof v);
        if (!little) {
            auto* b = reinterpret_cast<std::uint8_t*>(&v);
            for (std::size_t i = 0; i < sizeof v / 2; ++i) std::swap(b[i], b[sizeof v - 1 - i]);
        }
        p += sizeof v;
        return v;
    }
};

// The rings of a polygon or multipolygon: points (x, y) and part starts.
void read_wkb(wkb_reader_t& r, std::vector<double>& xy, std::vector<std::int32_t>& starts) {
    r.little = *r.p++ == 1;
    const std::uint32_t type = r.get<std::uint32_t>() % 1000;
    if (type == 6) {
        const std::uint32_t n = r.get<std::uint32_t>();
        for (std::uint32_t i = 0; i < n; ++i) read_wkb(r, xy, starts);
    } else if (type == 3) {
        const std::uint32_t rings = r.get<std::uint32_t>();
        for (std::uint32_t i = 0; i < rings; ++i) {
            starts.push_back(static_cast<std::int32_t>(xy.size() / 2));
            const std::uint32_t points = r.get<std::uint32_t>();
            for (std::uint32_t k = 0; k < 2 * points; ++k) xy.push_back(r.get<double>());
        }
    } else {
        throw std::runtime_error("unexpected geometry type");
    }
}

// Parses a GeoPackage geometry blob; false for one that is not.
bool parse_gpkg(const std::uint8_t* blob, int bytes, std::vector<double>& xy, std::vector<std::int32_t>& starts) {
    if (blob == nullptr || bytes < 8 || blob[0] != 'G' || blob[1] != 'P') return false;
    static constexpr int envelope_bytes[8] = {0, 32, 48, 48, 64, 0, 0, 0};
    const int header = 8 + envelope_bytes[(blob[3] >> 1) & 7];
    wkb_reader_t r{blob + header, blob + bytes};
    read_wkb(r, xy, starts);
    return true;
}

struct world_t {
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<ravel::shp_t> shapes;
    std::size_t points = 0;
};

const world_t& world() {
    static const world_t w = [] {
        world_t out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(gpkg_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s\n", gpkg_path().c_str());
            sqlite3_close(db);
            return out;
        }
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT geom FROM world ORDER BY fid", -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
            const int bytes = sqlite3_column_bytes(st, 0);
            std::vector<double> xy;
            std::vector<std::int32_t> starts;
            if (!parse_gpkg(blob, bytes, xy, starts)) continue;
            out.blobs.emplace_back(blob, blob + bytes);
            ravel::shp_t shape;
            const auto n = static_cast<std::int32_t>(xy.size() / 2);
            shape.init(ravel::shape_polygon, n, static_cast<std::int32_t>(starts.size()));
            shape.set_points(xy.data(), n);
            for (std::size_t i = 0; i < starts.size(); ++i) shape.parts()[i] = starts[i];
            shape.update_extent();
            shape.update_info();
            out.shapes.push_back(shape);
            out.points += static_cast<std::size_t>(n);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }();
    return w;
}

// Points of every blob, read through SQLite and parsed: the GeoPackage side of the speed ratio.
std::size_t read_gpkg_points() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(gpkg_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT geom FROM world ORDER BY fid", -1, &st, nullptr);
    std::size_t points = 0;
    std::vector<double> xy;
    std::vector<std::int32_t> starts;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        xy.clear();
        starts.clear();
        parse_gpkg(static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0), xy, starts);
        points += xy.size() / 2;
        benchmark::DoNotOptimize(xy.data());
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return points;
}

// ---- shape column nodes in a storage ----

class column_t {
public:
    column_t() {
        path_ = (std::filesystem::temp_directory_path() / ("ortelle_shape_bench_" + std::to_string(std::random_device{}()) + ".strg")).string();
        std::filesystem::remove(path_);
        wide_.assign(path_.begin(), path_.end());
        kvd::install_compressor_factory();
        kvd::database_open_params_t params;
        params.path = wide_.c_str();
        params.page_size = page_size;
        params.page_cache_size = 1024;
        store_ = new kvd::storage(nullptr, params);
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 1024);
        trx_ = std::make_unique<kvd::server_trx_t>(*cache_);
        write();
    }
    ~column_t() {
        for (auto& n : nodes_) n->clear_rows();
        nodes_.clear();
        trx_.reset();
        cache_.reset();
        store_->release();
        std::filesystem::remove(path_);
    }

    std::size_t node_bytes() const { return node_bytes_; }
    std::size_t stream_bytes() const { return stream_bytes_; }
    std::size_t pages() const { return pages_; }
    std::size_t node_count() const { return images_.size(); }

    // Decodes every node image and hands each row's slot to `use`.
    template <typename Use>
    void read_all(Use use) {
        for (std::size_t k = 0; k < images_.size(); ++k) {
            node_t& node = reader_node(rows_[k]);
            // The previous node's values go first: they live in the arena.
            for (std::size_t r = 0; r < node.rows.size(); ++r)
                if (kvd::shape_handle_t* s = node.slot(r)) {
                    s->free_data();
                    s->clear();
                }
            node.arena.free_all();
            kvd::bit_reader_t reader(images_[k].data(), images_[k].size());
            kvd::read_stored(*node.compressor, reader);
            for (std::size_t r = 0; r < rows_[k]; ++r) use(*node.slot(r));
        }
    }

private:
    struct node_t {
        std::int32_t type = kvd::column_shape;
        kvd::row_layout_t layout{1, &type};
        std::vector<std::unique_ptr<kvd::row_t>> rows;
        std::vector<kvd::row_t*> pointers;
        kvd::node_view_t view;
        kvd::arena_t arena;
        std::unique_ptr<kvd::huffShapeCompressor> compressor;

        void make(std::size_t n, kvd::page_cache_t& cache, kvd::server_trx_t* trx) {
            clear_rows();
            for (std::size_t i = 0; i < n; ++i) rows.push_back(std::make_unique<kvd::row_t>(layout, nullptr));
            for (auto& r : rows) pointers.push_back(r.get());
            view.rows = pointers.data();
            view.layout = &layout;
            view.row_count = 0;
            view.cache = &cache;
            view.trx = trx;
            view.arena = &arena;
            compressor = std::make_unique<kvd::huffShapeCompressor>();
            compressor->set_section(&view);
            compressor->set_column(0);
        }
        void clear_rows() {
            for (auto& r : rows) {
                r->present = 1;
                layout.clear_row(*r);
            }
            rows.clear();
            pointers.clear();
        }
        kvd::shape_handle_t* slot(std::size_t i) {
            kvd::shape_handle_t* s = nullptr;
            return layout.get_shape(*rows[i], 0, &s) ? s : nullptr;
        }
        ~node_t() { clear_rows(); }
    };

    node_t& reader_node(std::size_t rows) {
        if (reader_.rows.size() < rows) reader_.make(rows, *cache_, nullptr);
        reader_.view.row_count = static_cast<std::uint32_t>(rows);
        return reader_;
    }

    // Rows go into a node until one no longer fits; that one is taken back and starts the next.
    void write() {
        const world_t& w = world();
        std::size_t next = 0;
        while (next < w.shapes.size()) {
            nodes_.push_back(std::make_unique<node_t>());
            node_t& node = *nodes_.back();
            node.make(w.shapes.size() - next, *cache_, trx_.get());
            std::size_t count = 0;
            for (; next + count < w.shapes.size(); ++count) {
                kvd::shape_handle_t given{};
                given.assign(w.shapes[next + count]);
                node.slot(count)->copy(given, nullptr, true);
                node.view.row_count = static_cast<std::uint32_t>(count + 1);
                const std::int32_t priced = node.compressor->append(static_cast<std::uint32_t>(count));
                if (count > 0 && (priced > node_bits || node.compressor->size_bits() > node_bits)) {
                    node.compressor->undo_append(static_cast<std::uint32_t>(count), false);
                    node.view.row_count = static_cast<std::uint32_t>(count);
                    break;
                }
            }
            const std::int32_t bits = node.compressor->final_size_bits();
            std::vector<std::uint8_t> image(static_cast<std::size_t>(bits) / 8 + 16);
            kvd::bit_writer_t writer(image.data(), image.size());
            kvd::write_stored(*node.compressor, writer);
            image.resize(writer.finish());
            node_bytes_ += image.size();
            for (std::size_t r = 0; r < count; ++r) {
                const kvd::shape_handle_t* s = node.slot(r);
                if (s == nullptr || !s->stored) continue;
                stream_bytes_ += s->size;
                pages_ += kvd::blob_chain_page_count(s->pages.start_offset, s->size, page_size - 16) -
                          (s->pages.start_offset != 0 ? 1 : 0);
            }
            images_.push_back(std::move(image));
            rows_.push_back(count);
            next += count;
        }
    }

    std::string path_;
    std::u16string wide_;
    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
    std::unique_ptr<kvd::server_trx_t> trx_;
    std::vector<std::unique_ptr<node_t>> nodes_;
    node_t reader_;
    std::vector<std::vector<std::uint8_t>> images_;
    std::vector<std::size_t> rows_;
    std::size_t node_bytes_ = 0;
    std::size_t stream_bytes_ = 0;
    std::size_t pages_ = 0;
};

column_t& column() {
    static column_t c;
    return c;
}

std::size_t get_shape_points() {
    std::size_t points = 0;
    column().read_all([&](kvd::shape_handle_t& slot) {
        ravel::shp_t shape;
        if (slot.get_shape(shape, nullptr)) points += static_cast<std::size_t>(shape.num_points());
        benchmark::DoNotOptimize(shape.buffer());
    });
    return points;
}

std::size_t read_points_points() {
    std::size_t points = 0;
    kvd::shape_point_cursor_t cursor;
    double out[32];
    column().read_all([&](kvd::shape_handle_t& slot) {
        if (!cursor.open(slot)) return;
        for (std::int32_t n; (n = cursor.read(out, 16)) > 0;) points += static_cast<std::size_t>(n);
        benchmark::DoNotOptimize(out[0]);
    });
    return points;
}

void BM_GeoPackageBlobs(benchmark::State& state) {
    std::size_t points = 0;
    for (auto _ : state) points += read_gpkg_points();
    state.SetItemsProcessed(static_cast<std::int64_t>(points));
}
BENCHMARK(BM_GeoPackageBlobs)->Unit(benchmark::kMillisecond);

void BM_HuffShapeGetShape(benchmark::State& state) {
    std::size_t points = 0;
    for (auto _ : state) points += get_shape_points();
    state.SetItemsProcessed(static_cast<std::int64_t>(points));
}
BENCHMARK(BM_HuffShapeGetShape)->Unit(benchmark::kMillisecond);

void BM_HuffShapeReadPoints(benchmark::State& state) {
    std::size_t points = 0;
    for (auto _ : state) points += read_points_points();
    state.SetItemsProcessed(static_cast<std::int64_t>(points));
}
BENCHMARK(BM_HuffShapeReadPoints)->Unit(benchmark::kMillisecond);

// Points per second of a reader, best of a few runs.
template <typename Read>
double points_per_second(Read read) {
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t points = read();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0) best = std::max(best, static_cast<double>(points) / seconds);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const world_t& w = world();
    if (w.shapes.empty()) return 1;
    benchmark::RunSpecifiedBenchmarks();

    std::size_t blob_bytes = 0;
    std::vector<std::uint8_t> all;
    for (const auto& b : w.blobs) {
        blob_bytes += b.size();
        all.insert(all.end(), b.begin(), b.end());
    }
    std::vector<std::uint8_t> packed(ZSTD_compressBound(all.size()));
    const std::size_t zstd_bytes = ZSTD_compress(packed.data(), packed.size(), all.data(), all.size(), 3);
    column_t& c = column();
    const std::size_t ours = c.node_bytes() + c.stream_bytes();
    std::printf("\n%zu countries, %zu points; %zu nodes, %zu chain pages of %d bytes\n", w.shapes.size(), w.points,
                c.node_count(), c.pages(), page_size);
    std::printf("stored bytes: huffShapeCompressor %zu (nodes %zu + chain %zu), GeoPackage blobs %zu, zstd -3 %zu\n",
                ours, c.node_bytes(), c.stream_bytes(), blob_bytes, zstd_bytes);
    std::printf("ratio bytes huffShape / GeoPackage: %.3f\n", static_cast<double>(ours) / static_cast<double>(blob_bytes));
    std::printf("ratio bytes huffShape / zstd -3:    %.3f\n", static_cast<double>(ours) / static_cast<double>(zstd_bytes));
    // Each node's chain starts on a page of its own, so whole pages cost more than the bytes used.
    const std::size_t whole = c.node_bytes() + c.pages() * page_size;
    std::printf("with whole chain pages %zu: ratio to GeoPackage %.3f\n", whole,
                static_cast<double>(whole) / static_cast<double>(blob_bytes));
    const double gpkg = points_per_second(read_gpkg_points);
    const double shape = points_per_second(get_shape_points);
    const double cursor = points_per_second(read_points_points);
    std::printf("points/s: GeoPackage %.3g, getShape %.3g, readPoints %.3g\n", gpkg, shape, cursor);
    std::printf("ratio speed getShape / GeoPackage:   %.2f\n", shape / gpkg);
    std::printf("ratio speed readPoints / GeoPackage: %.2f\n", cursor / gpkg);
    benchmark::Shutdown();
    return 0;
}
