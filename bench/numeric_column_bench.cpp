// Numeric column compressors against two anchors on the same nodes of 1024 rows: zstd (level 3,
// on the raw 8-byte values of the node) and a plain zig-zag variable-length integer per value.
// Data: sorted ids, fixed-step timestamps, random 32-bit values, and from the shared world map
// (testdata/shapes/world/world.gpkg, read with SQLite) the attributes pop, area_km2 and
// gdpPercap and the polygon vertex coordinates (as doubles, and as integers in 1e-7 degree
// units). Each set is coded by the compressors of compression modes 1 and 2 of its column type.
// Reported: bits per value of every coder and decoding time per value, then the ratios of the
// compressors to each anchor (bits: below 1 is smaller; speed: above 1 is faster).
#include "db/compress/numeric_compressors.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/row_layout.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;

// Every coder cuts a set at the same multiples of this count, so the figures compare equal chunks.
// It is also the capacity of the decoding buffers: a node holds at most this many values, so
// raising the chunk size in one place alone would overrun them.
constexpr std::size_t node_rows = 1024;

// One column of test data. The flag real selects which of the two vectors is filled and read; the
// other stays empty. An empty optional is a null row, and size() counts it like any other row.
struct dataset_t {
    explicit dataset_t(std::string set_name, bool reals_set = false) : name(std::move(set_name)), real(reals_set) {}
    std::string name;
    bool real = false;
    std::vector<std::optional<std::int64_t>> ints;
    std::vector<std::optional<double>> reals;
    std::size_t size() const { return real ? reals.size() : ints.size(); }
};

// ---- world map ----

struct wkb_reader_t {
    // The cursor advances through the blob, which the reader does not own; end is one past its
    // last byte. The byte order applies to each get() until the next geometry header sets it
    // again.
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool little = true;
    template <typename T>
    T get() {
        T v{};
        // A value that would cross the end throws before any byte is read, so a truncated geometry
        // stops the program's set-up instead of yielding made-up coordinates.
        if (p + sizeof v > end) throw std::runtime_error("short geometry");
        std::uint8_t b[sizeof v];
        // The copy through a byte array allows values at unaligned addresses. Big-endian data is
        // reversed for a little-endian host: the bytes 00 00 00 03 become 03 00 00 00, which loads
        // as 3.
        std::memcpy(b, p, sizeof v);
        if (!little)
            for (std::size_t i = 0; i < sizeof v / 2; ++i) std::swap(b[i], b[sizeof v - 1 - i]);
        std::memcpy(&v, b, sizeof v);
        p += sizeof v;
        return v;
    }
};

// Appends the vertices of one polygon or multipolygon to xs and ys, which stay the same length
// because each point pushes one value to both. Rings and parts run on without separators, as only
// the coordinate values matter here.
void read_wkb(wkb_reader_t& r, std::vector<double>& xs, std::vector<double>& ys) {
    r.little = *r.p++ == 1;
    const std::uint32_t type = r.get<std::uint32_t>() % 1000;
    if (type == 6) {
        const std::uint32_t n = r.get<std::uint32_t>();
        // Each part is a complete geometry with its own byte order mark and type, hence the
        // recursion. A part overwrites r.little, which does no harm because the outer count has
        // already been read and nothing else of the outer geometry follows.
        for (std::uint32_t i = 0; i < n; ++i) read_wkb(r, xs, ys);
    } else if (type == 3) {
        const std::uint32_t rings = r.get<std::uint32_t>();
        for (std::uint32_t i = 0; i < rings; ++i) {
            const std::uint32_t points = r.get<std::uint32_t>();
            for (std::uint32_t k = 0; k < points; ++k) {
                xs.push_back(r.get<double>());
                ys.push_back(r.get<double>());
            }
        }
    } else {
        throw std::runtime_error("unexpected geometry type");
    }
}

// Reads the table once and yields seven sets: three attributes with one entry per row, and four
// vertex sets with one entry per polygon vertex. If the file cannot be opened the result is empty
// and the benchmark goes on with the generated sets.
std::vector<dataset_t> world_sets() {
    const std::string path = std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/world/world.gpkg";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        // SQLite can hand back a handle even when opening fails, and it has to be closed; closing
        // a null handle does nothing.
        sqlite3_close(db);
        return {};
    }
    dataset_t pop{"pop", true}, area{"area_km2", true}, gdp{"gdpPercap", true};
    std::vector<double> xs, ys;
    sqlite3_stmt* st = nullptr;
    // The order of the rows decides which values share a node and so the coded sizes; sorting by
    // fid keeps it the same from run to run. If the statement cannot be prepared, st stays null
    // and the loop below is not entered.
    sqlite3_prepare_v2(db, "SELECT pop, area_km2, gdpPercap, geom FROM world ORDER BY fid", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        dataset_t* columns[] = {&pop, &area, &gdp};
        for (int i = 0; i < 3; ++i) {
            // A null keeps its place as an empty optional, so the three columns stay aligned by
            // row.
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                columns[i]->reals.emplace_back();
            else
                columns[i]->reals.emplace_back(sqlite3_column_double(st, i));
        }
        const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 3));
        const int bytes = sqlite3_column_bytes(st, 3);
        // A missing or foreign geometry skips only the vertices: the attributes of this row have
        // already been added above.
        if (blob == nullptr || bytes < 8 || blob[0] != 'G' || blob[1] != 'P') continue;
        // The size of the optional bounding box, looked up by bits 1 to 3 of the flags byte. With
        // flags 0x03 the index is 1, the box takes 32 bytes, and the geometry proper starts at
        // byte 8 + 32 = 40.
        static constexpr int envelope_bytes[8] = {0, 32, 48, 48, 64, 0, 0, 0};
        const int header = 8 + envelope_bytes[(blob[3] >> 1) & 7];
        // The blob belongs to SQLite and is valid only until the next step, so it is decoded
        // completely within this pass of the loop.
        wkb_reader_t r{blob + header, blob + bytes};
        read_wkb(r, xs, ys);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    dataset_t vx{"vertex x", true}, vy{"vertex y", true}, gx{"vertex x (1e-7 units)", false},
        gy{"vertex y (1e-7 units)", false};
    // The same coordinates are stored twice, so that the double and the integer compressors can be
    // compared on equal data. Rounding to the nearest unit turns 12.3456789 degrees into
    // 123456789.
    for (std::size_t i = 0; i < xs.size(); ++i) {
        vx.reals.emplace_back(xs[i]);
        vy.reals.emplace_back(ys[i]);
        gx.ints.emplace_back(std::llround(xs[i] * 1e7));
        gy.ints.emplace_back(std::llround(ys[i] * 1e7));
    }
    return {pop, area, gdp, vx, vy, gx, gy};
}

std::vector<dataset_t> all_sets() {
    // A fixed seed gives the same data, and so the same sizes, on each run. The ids and the noise
    // draw from this one generator in turn, so an added or removed draw changes both sets.
    std::mt19937_64 random(2026);
    dataset_t ids{"sorted ids"}, stamps{"fixed-step timestamps"}, noise{"random"};
    std::int64_t id = 1000;
    for (std::size_t i = 0; i < 200000; ++i) {
        // Steps of 1 to 3 keep the ids strictly ascending with small, uneven gaps.
        id += 1 + static_cast<std::int64_t>(random() % 3);
        ids.ints.emplace_back(id);
        stamps.ints.emplace_back(1700000000 + static_cast<std::int64_t>(i) * 60);
        // The cast keeps the low 32 bits, so the values run from 0 to 4294967295 and are never
        // negative in the 64-bit column.
        noise.ints.emplace_back(static_cast<std::uint32_t>(random()));
    }
    std::vector<dataset_t> sets{ids, stamps, noise};
    for (auto& s : world_sets()) sets.push_back(std::move(s));
    return sets;
}

// ---- nodes ----

class bench_node_t {
public:
    // Builds a one-column node in memory that stands in for a table's node. The view points at
    // layout_ and at the storage of pointers_, so the object must stay where it was built, and the
    // view takes data() only after the last push_back, since growth would move the storage.
    bench_node_t(std::int32_t type, std::size_t n) : layout_(1, &type), rows_(new row_t[n]) {
        for (std::size_t i = 0; i < n; ++i) {
            rows_[i].present = 1;
            layout_.init_row(rows_[i], nullptr);
            pointers_.push_back(&rows_[i]);
        }
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.row_count = static_cast<std::uint32_t>(n);
    }
    // Narrows the view to the rows in use; rows must not exceed the n given to the constructor.
    // The 200000 generated values, for instance, fill 195 nodes and leave 320 rows for the last.
    node_view_t* view(std::size_t rows) {
        view_.row_count = static_cast<std::uint32_t>(rows);
        return &view_;
    }
    void set(const dataset_t& set, std::size_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            row_t& row = rows_[i];
            // The rows are reused from node to node, so the mark is set again first; otherwise a
            // null from the previous node could linger.
            row.present = 1;
            if (set.real ? !set.reals[first + i].has_value() : !set.ints[first + i].has_value()) {
                layout_.set_present(row, 0, false);
            } else if (set.real) {
                layout_.set_double(row, 0, *set.reals[first + i]);
            } else {
                layout_.set_int(row, 0, *set.ints[first + i]);
            }
        }
    }

private:
    row_layout_t layout_;
    std::unique_ptr<row_t[]> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
};

// Owns one compressor. The object is released by an explicit destructor call followed by kvd_free,
// not by delete, so the wrapper must not be copied: two copies would release the same object
// twice.
struct compressor_t {
    stdACompressor* object;
    compressor_t(compressor_family_t family, std::int32_t index) : object(create_compressor(family, index)) {}
    ~compressor_t() {
        object->~stdACompressor();
        kvd_free(object);
    }
};

// The coded form of a whole set: nodes[i] holds the bytes and rows[i] the count needed to decode
// them. That count includes nulls for the compressors but only the stored values for zstd and
// varint, which leave nulls out.
struct coded_t {
    std::vector<std::vector<std::uint8_t>> nodes;
    std::vector<std::size_t> rows;
    double bits = 0;
};

// The input of both anchors: the non-null values as 64-bit words, doubles by their bit pattern and
// not converted. The result can be shorter than count, even empty.
std::vector<std::int64_t> raw_words(const dataset_t& set, std::size_t first, std::size_t count) {
    std::vector<std::int64_t> words;
    for (std::size_t i = first; i < first + count; ++i) {
        if (set.real) {
            if (set.reals[i]) words.push_back(std::bit_cast<std::int64_t>(*set.reals[i]));
        } else if (set.ints[i]) {
            words.push_back(*set.ints[i]);
        }
    }
    return words;
}

// Codes the set node by node with one compressor and one node, both reused. The sequence within a
// node matters: statistics are cleared, section and column are chosen, every row is appended, and
// only then is the size asked for and the data written.
coded_t code_with_compressor(const dataset_t& set, compressor_family_t family, std::int32_t index) {
    coded_t out;
    bench_node_t node(set.real ? column_double : column_int64, node_rows);
    compressor_t c(family, index);
    for (std::size_t first = 0; first < set.size(); first += node_rows) {
        const std::size_t count = std::min(node_rows, set.size() - first);
        node.set(set, first, count);
        c.object->reset_statistics();
        c.object->set_section(node.view(count));
        c.object->set_column(0);
        for (std::uint32_t r = 0; r < count; ++r) c.object->append(r);
        // The division drops up to 7 bits, which the 16 extra bytes more than cover; the buffer is
        // cut to its real length after writing.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.object->final_size_bits()) / 8 + 16);
        bit_writer_t w(bytes.data(), bytes.size());
        write_stored(*c.object, w);
        // Taken before finish(), so the total counts bits and not whole bytes.
        out.bits += static_cast<double>(w.bit_position());
        bytes.resize(w.finish());
        out.nodes.push_back(std::move(bytes));
        out.rows.push_back(count);
    }
    return out;
}

coded_t code_with_zstd(const dataset_t& set) {
    coded_t out;
    for (std::size_t first = 0; first < set.size(); first += node_rows) {
        const std::size_t count = std::min(node_rows, set.size() - first);
        const std::vector<std::int64_t> words = raw_words(set, first, count);
        // The bound is zstd's worst case for this input size, so the output always fits. Each node
        // is compressed by itself, without help from its neighbours, as the compressors are.
        std::vector<std::uint8_t> bytes(ZSTD_compressBound(words.size() * 8));
        const std::size_t n = ZSTD_compress(bytes.data(), bytes.size(), words.data(), words.size() * 8, 3);
        bytes.resize(n);
        out.bits += static_cast<double>(n) * 8;
        out.nodes.push_back(std::move(bytes));
        out.rows.push_back(words.size());
    }
    return out;
}

coded_t code_with_varint(const dataset_t& set) {
    coded_t out;
    for (std::size_t first = 0; first < set.size(); first += node_rows) {
        const std::size_t count = std::min(node_rows, set.size() - first);
        std::vector<std::uint8_t> bytes;
        std::size_t values = 0;
        for (const std::int64_t v : raw_words(set, first, count)) {
            // Zig-zag folds the sign into the lowest bit, so small negative numbers stay short: -3
            // becomes 5 and 3 becomes 6. Shifting the unsigned form avoids signed overflow.
            std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
            // Seven bits go into each byte, lowest first, with the top bit set while more follow.
            // The value 300 is folded to 600 and stored as D8 04; a full 64-bit pattern, as
            // doubles often have, takes up to ten bytes.
            while (u >= 0x80) {
                bytes.push_back(static_cast<std::uint8_t>(u | 0x80));
                u >>= 7;
            }
            bytes.push_back(static_cast<std::uint8_t>(u));
            ++values;
        }
        out.bits += static_cast<double>(bytes.size()) * 8;
        out.nodes.push_back(std::move(bytes));
        out.rows.push_back(values);
    }
    return out;
}

// ---- benchmarks ----

struct result_t {
    double bits_per_value = 0;
    double seconds_per_value = 0;
};
// Shared table, by set name and then coder name. register_set fills in the sizes, the reporter
// adds the times, and print_ratios reads both. The coder names must equal the part of the
// benchmark name after the last slash, or the two halves land in different entries.
std::map<std::string, std::map<std::string, result_t>>& results() {
    static std::map<std::string, std::map<std::string, result_t>> table;
    return table;
}

// Codes the set once with all four coders, outside any timing, and registers one decoding
// benchmark for each. The lambdas run long after this function has returned, so they hold the
// coded data by shared pointer and capture no reference to the set.
void register_set(const dataset_t& set) {
    const compressor_family_t family = set.real ? family_double : family_int64;
    // Modes 1 and 2 of the column type (compressor_set.h): 64-bit integers 2 and 3, doubles 1 and 2.
    const std::int32_t mode_index[2] = {set.real ? 1 : 2, set.real ? 2 : 3};
    const double values = static_cast<double>(set.size());
    for (int mode = 0; mode < 2; ++mode) {
        auto coded = std::make_shared<coded_t>(code_with_compressor(set, family, mode_index[mode]));
        const std::string coder = "mode " + std::to_string(mode + 1);
        results()[set.name][coder].bits_per_value = coded->bits / values;
        const std::int32_t type = set.real ? column_double : column_int64;
        benchmark::RegisterBenchmark((set.name + "/" + coder).c_str(), [=](benchmark::State& state) {
            bench_node_t node(type, node_rows);
            compressor_t c(family, 1);
            for (auto _ : state) {
                for (std::size_t i = 0; i < coded->nodes.size(); ++i) {
                    c.object->set_section(node.view(coded->rows[i]));
                    c.object->set_column(0);
                    bit_reader_t r(coded->nodes[i].data(), coded->nodes[i].size());
                    read_stored(*c.object, r);
                }
                benchmark::ClobberMemory();
            }
            // Gives rise to the items_per_second counter, from which the reporter derives the time
            // per value. Null rows count as items for every coder, as they do in the bits per
            // value.
            state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values));
            state.counters["bits_per_value"] = coded->bits / values;
        });
    }
    auto zstd = std::make_shared<coded_t>(code_with_zstd(set));
    results()[set.name]["zstd"].bits_per_value = zstd->bits / values;
    benchmark::RegisterBenchmark((set.name + "/zstd").c_str(), [=](benchmark::State& state) {
        std::vector<std::int64_t> words(node_rows);
        for (auto _ : state) {
            for (std::size_t i = 0; i < zstd->nodes.size(); ++i)
                ZSTD_decompress(words.data(), words.size() * 8, zstd->nodes[i].data(), zstd->nodes[i].size());
            benchmark::DoNotOptimize(words.data());
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values));
        state.counters["bits_per_value"] = zstd->bits / values;
    });
    auto varint = std::make_shared<coded_t>(code_with_varint(set));
    results()[set.name]["varint"].bits_per_value = varint->bits / values;
    benchmark::RegisterBenchmark((set.name + "/varint").c_str(), [=](benchmark::State& state) {
        std::vector<std::int64_t> words(node_rows);
        for (auto _ : state) {
            for (std::size_t i = 0; i < varint->nodes.size(); ++i) {
                const std::uint8_t* p = varint->nodes[i].data();
                // The bytes carry no end mark, so the stored count of values ends the loop.
                for (std::size_t k = 0; k < varint->rows[i]; ++k) {
                    std::uint64_t u = 0;
                    for (int shift = 0;; shift += 7) {
                        const std::uint8_t b = *p++;
                        u |= static_cast<std::uint64_t>(b & 0x7F) << shift;
                        if (b < 0x80) break;
                    }
                    // Undoes the zig-zag: 5 gives 2 with the low bit set, and 2 xor -1 is -3.
                    words[k] = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
                }
            }
            benchmark::DoNotOptimize(words.data());
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values));
        state.counters["bits_per_value"] = varint->bits / values;
    });
}

// Prints the usual console table and, on the way, copies the decoding times into results().
class ratio_reporter_t : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.rfind('/');
            // Skips names without a coder part, runs that did not execute, and the mean, median
            // and similar rows that repetitions add, which are not measurements of their own.
            if (slash == std::string::npos || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
            auto& r = results()[name.substr(0, slash)][name.substr(slash + 1)];
            // With repetitions (--benchmark_repetitions) the fastest run counts: on a shared
            // machine the others measure the neighbours.
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && items->second.value > 0) {
                // At 200 million items per second this is 5 ns per value. A stored time of 0 means
                // not measured yet.
                const double seconds = 1.0 / items->second.value;
                if (r.seconds_per_value == 0 || seconds < r.seconds_per_value) r.seconds_per_value = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Relies on register_set having entered all four coders for each set, since at() throws for a
// missing one. Sets come out in alphabetical order, the order of the map.
void print_ratios() {
    std::printf("\n%-24s %-7s %9s %12s %12s %12s %12s\n", "data", "coder", "bits/val", "bits/zstd", "bits/varint",
                "speed/zstd", "speed/varint");
    for (const auto& [set, coders] : results()) {
        const result_t zstd = coders.at("zstd");
        const result_t varint = coders.at("varint");
        for (const char* mode : {"mode 1", "mode 2"}) {
            const result_t ours = coders.at(mode);
            auto speed = [&](const result_t& anchor) {
                // Anchor time over own time: 5 ns against 2 ns gives 2.5, so larger is better, the
                // reverse of the bit ratios. A mode left out by a benchmark filter has no time and
                // shows 0 instead of dividing by zero.
                return ours.seconds_per_value > 0 ? anchor.seconds_per_value / ours.seconds_per_value : 0.0;
            };
            std::printf("%-24s %-7s %9.2f %12.3f %12.3f %12.3f %12.3f\n", set.c_str(), mode, ours.bits_per_value,
                        ours.bits_per_value / zstd.bits_per_value, ours.bits_per_value / varint.bits_per_value,
                        speed(zstd), speed(varint));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first, because register_set already creates compressors while it codes the sets.
    register_numeric_compressors();
    for (const dataset_t& set : all_sets()) register_set(set);
    benchmark::Initialize(&argc, argv);
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Must follow the run, as the reporter fills in the times only while the benchmarks execute.
    print_ratios();
    return 0;
}
