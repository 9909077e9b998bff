// String and blob columns against their anchors, side by side on the same data:
//   - the Burrows-Wheeler block coder against bzip2 (block size 100k, the nearest to the
//     coder's 81,920 bytes) on 81,920-byte blocks of real text: sizes, encode and decode times;
//   - the dictionary string compressor against zstd level 3 on a node's worth of the same texts;
//   - a 1 MiB blob read through its page chain against SQLite's incremental blob read of the same
//     bytes, both with 8192-byte pages and warm caches.
// Texts: the character attributes of the shapefiles under testdata/shapes, in file order, and,
// when ORTELLE_KML_DIR names a folder, the <name> and <description> texts of its KML files.
// Reported: the benchmarks, then the ratios (size: below 1 is smaller; speed: above 1 is faster).
#include "db/compress/blob_chain.h"
#include "db/compress/bwt_block.h"
#include "db/compress/string_compressors.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error; dbf_texts then returns
// at its size check.
bytes_t read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembled byte by byte, so the result does not depend on the alignment of p or the byte order of
// the machine. The caller must guarantee two readable bytes, or four for le32.
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// The non-empty character fields of a dBASE table, trimmed.
void dbf_texts(const bytes_t& f, std::vector<std::string>& out) {
    if (f.size() < 32) return;
    // The fixed dBASE header holds the record count at byte 4, the header length at 8 and the
    // record length at 10, little-endian.
    const std::uint32_t records = le32(&f[4]);
    const std::uint32_t header = le16(&f[8]);
    const std::uint32_t record = le16(&f[10]);
    struct field_t {
        std::uint32_t offset, length;
        bool text;
    };
    std::vector<field_t> fields;
    // Starts at 1 because the first byte of a dBASE record is its deletion flag. Fields of 10 and
    // 5 bytes thus lie at offsets 1 and 11.
    std::uint32_t offset = 1;
    // Field descriptors are 32 bytes long and end at a 0x0D byte; the size test also stops the
    // walk in a file that lacks the terminator. Non-text fields are recorded too, since their
    // lengths move the offset of those behind them.
    for (std::size_t at = 32; at + 32 <= f.size() && f[at] != 0x0D; at += 32) {
        fields.push_back({offset, f[at + 16], f[at + 11] == 'C'});
        offset += f[at + 16];
    }
    for (std::uint32_t r = 0; r < records; ++r) {
        // Widened to size_t before multiplying, so a large table does not wrap at 32 bits.
        const std::size_t base = header + std::size_t{r} * record;
        // The record count comes from the header; a file shorter than it promises yields its
        // complete records and no more.
        if (base + record > f.size()) break;
        for (const field_t& field : fields) {
            if (!field.text) continue;
            std::string s(reinterpret_cast<const char*>(&f[base + field.offset]), field.length);
            // For a field of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps
            // to 0, so the whole string is erased and the next line drops it.
            s.erase(s.find_last_not_of(' ') + 1);
            if (!s.empty()) out.push_back(s);
        }
    }
}

// Plain substring search, not XML parsing: a tag with attributes is not matched, and entities or
// CDATA markers stay in the text. The names of a file come out first, then its descriptions.
void kml_texts(const std::string& xml, std::vector<std::string>& out) {
    for (const char* tag : {"name", "description"}) {
        const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
        for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
            const std::size_t end = xml.find(close, at);
            // With no closing tag after this point, later openings of the same tag cannot be
            // complete either.
            if (end == std::string::npos) break;
            std::string s = xml.substr(at + open.size(), end - at - open.size());
            // Texts are stored with a zero byte as their end and passed on through c_str(), so one
            // with a zero inside would be split or cut.
            if (!s.empty() && s.find('\0') == std::string::npos) out.push_back(s);
        }
    }
}

// Loaded once, on first use, and shared by the block and node benchmarks.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> t;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(ORTELLE_SOURCE_DIR) / "testdata" / "shapes"))
            if (e.path().extension() == ".dbf") files.push_back(e.path());
        // Directory iteration has no specified order; sorting keeps the text sequence, and with it
        // the measured sizes, the same from run to run.
        std::sort(files.begin(), files.end());
        for (const auto& p : files) dbf_texts(read_file(p), t);
        if (const char* kml = std::getenv("ORTELLE_KML_DIR")) {
            std::vector<fs::path> k;
            for (const auto& e : fs::directory_iterator(kml))
                if (e.path().extension() == ".kml") k.push_back(e.path());
            std::sort(k.begin(), k.end());
            for (const auto& p : k) {
                const bytes_t b = read_file(p);
                kml_texts(std::string(b.begin(), b.end()), t);
            }
        }
        // text_block takes an index modulo the number of texts, which needs at least one.
        if (t.empty()) throw std::runtime_error("no texts found");
        return t;
    }();
    return all;
}

// 81,920 bytes of texts with their zero bytes, starting at text `first` (wrapping around).
bytes_t text_block(std::size_t first) {
    bytes_t b;
    const auto& t = texts();
    for (std::size_t i = first; b.size() < kvd::bwt_block_limit; ++i) {
        const std::string& s = t[i % t.size()];
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // The loop stops after the text that reaches the limit, so the block may overshoot. With
    // 81,915 bytes present, a 10-byte text and its zero make 81,926, and the last 6 are cut off
    // here.
    b.resize(kvd::bwt_block_limit);
    return b;
}

// The output buffer has the margin bzip2 asks for, 1% plus 600 bytes: 81,920 bytes of input get
// 83,339. The library overwrites length with the size really used, and the vector is shrunk to
// that.
bytes_t bzip2_encode(const bytes_t& in) {
    bytes_t out(in.size() + in.size() / 100 + 600);
    unsigned int length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 1, 0, 30) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    out.resize(length);
    return out;
}

// The caller must know the decoded size, as it is not stored beside the stream. If size is too
// small, bzip2 reports an error and this throws.
bytes_t bzip2_decode(const bytes_t& in, std::size_t size) {
    bytes_t out(size);
    unsigned int length = static_cast<unsigned int>(size);
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                   const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                   static_cast<unsigned int>(in.size()), 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    return out;
}

// Seconds holds the adjusted real time per iteration in the run's own time unit; it is used just
// as a ratio of two runs, where the unit cancels. Zero in either field means not measured.
struct result_t {
    double seconds = 0;
    double bytes = 0;
};
// Keyed by group ("block encode") and then by side ("ours" or "anchor"). Registration fills in the
// sizes, the reporter adds the times, and print_ratios joins them.
std::map<std::string, std::map<std::string, result_t>>& results() {
    static std::map<std::string, std::map<std::string, result_t>> r;
    return r;
}

// ---- block coder vs bzip2 ----

constexpr std::size_t block_count = 4;

// Encodes the blocks once up front, which yields both the sizes and the input of the decode
// benchmarks. The lambdas hold shared pointers, because they run long after this function has
// returned.
void register_blocks() {
    auto blocks = std::make_shared<std::vector<bytes_t>>();
    // Spreads the starting points over the texts: with 1,000 texts the blocks begin at 0, 250, 500
    // and 750.
    for (std::size_t i = 0; i < block_count; ++i) blocks->push_back(text_block(i * texts().size() / block_count));
    double ours = 0, theirs = 0;
    auto coded = std::make_shared<std::vector<bytes_t>>();
    auto bz = std::make_shared<std::vector<bytes_t>>();
    for (const bytes_t& b : *blocks) {
        bytes_t out;
        kvd::bwt_encode_block(b.data(), static_cast<std::uint32_t>(b.size()), out);
        ours += static_cast<double>(out.size());
        coded->push_back(out);
        bz->push_back(bzip2_encode(b));
        theirs += static_cast<double>(bz->back().size());
    }
    results()["block encode"]["ours"].bytes = ours;
    results()["block encode"]["anchor"].bytes = theirs;
    // One iteration codes the full set of blocks, here and in the three benchmarks below, so the
    // times of the two sides compare directly.
    benchmark::RegisterBenchmark("block encode/ours", [blocks](benchmark::State& state) {
        for (auto _ : state)
            for (const bytes_t& b : *blocks) {
                // A fresh vector per block, so allocation is part of the time, as it is inside
                // bzip2_encode.
                bytes_t out;
                kvd::bwt_encode_block(b.data(), static_cast<std::uint32_t>(b.size()), out);
                benchmark::DoNotOptimize(out.data());
            }
    });
    benchmark::RegisterBenchmark("block encode/anchor", [blocks](benchmark::State& state) {
        for (auto _ : state)
            for (const bytes_t& b : *blocks) benchmark::DoNotOptimize(bzip2_encode(b).data());
    });
    benchmark::RegisterBenchmark("block decode/ours", [coded](benchmark::State& state) {
        for (auto _ : state)
            for (const bytes_t& b : *coded) benchmark::DoNotOptimize(kvd::bwt_decode_block(b.data(), b.size()).data());
    });
    benchmark::RegisterBenchmark("block decode/anchor", [bz](benchmark::State& state) {
        for (auto _ : state)
            for (const bytes_t& b : *bz) benchmark::DoNotOptimize(bzip2_decode(b, kvd::bwt_block_limit).data());
    });
}

// ---- dictionary coder vs zstd on a node of texts ----

// The texts of one node: as many as fill about 8 KiB of raw text.
std::vector<std::string> node_texts() {
    // Stops at the first text that does not fit instead of looking for a shorter one, so the node
    // holds an unbroken run from the start. With 8,100 bytes gathered, a 91-byte text still fits
    // with its zero (8,192) and a 92-byte one does not.
    std::vector<std::string> t;
    std::size_t bytes = 0;
    for (const std::string& s : texts()) {
        if (bytes + s.size() + 1 > 8192) break;
        t.push_back(s);
        bytes += s.size() + 1;
    }
    return t;
}

// A node in memory for the string compressor: one row per text with a single string column, plus
// the view that describes them. The view keeps addresses of this object's own members, so an
// instance must stay where it was built; register_node holds it by shared pointer.
struct string_node_t {
    explicit string_node_t(const std::vector<std::string>& t) : values(t) {
        for (const std::string& s : values) {
            rows.push_back(std::make_unique<kvd::row_t>(layout, nullptr));
            layout.set_string_utf8(*rows.back(), 0, s.c_str(), nullptr);
            pointers.push_back(rows.back().get());
        }
        // Set after the loop, since push_back may move the pointer array while it grows.
        view.row_count = static_cast<std::uint32_t>(pointers.size());
        view.rows = pointers.data();
        view.layout = &layout;
        view.arena = &arena;
    }
    // The rows' contents are released through the layout, which must happen while both the rows
    // and the layout still exist.
    ~string_node_t() {
        for (auto& r : rows) layout.clear_row(*r);
    }
    std::vector<std::string> values;
    // Declared before the layout, which is constructed from its address and needs the value to be
    // set by then.
    std::int32_t type = kvd::column_string;
    kvd::row_layout_t layout{1, &type};
    std::vector<std::unique_ptr<kvd::row_t>> rows;
    std::vector<kvd::row_t*> pointers;
    kvd::node_view_t view;
    kvd::arena_t arena;
};

// Codes column 0 of the node into a 64 KiB buffer, ample beside at most 8 KiB of raw text. The
// length returned by finish() trims the vector to the bytes written.
bytes_t huff_encode(string_node_t& node) {
    kvd::huffStringCompressor c;
    c.set_column(0);
    c.set_section(&node.view);
    bytes_t out(64 * 1024);
    kvd::bit_writer_t w(out.data(), out.size());
    kvd::write_stored(c, w);
    out.resize(w.finish());
    return out;
}

// Prepares the same texts twice: as rows for the string compressor and as one zero-separated
// buffer for zstd. Each is encoded once here for the sizes and for the decode benchmarks.
void register_node() {
    auto node = std::make_shared<string_node_t>(node_texts());
    bytes_t raw;
    for (const std::string& s : node->values) {
        raw.insert(raw.end(), s.begin(), s.end());
        raw.push_back(0);
    }
    auto raw_ptr = std::make_shared<bytes_t>(raw);
    auto ours = std::make_shared<bytes_t>(huff_encode(*node));
    bytes_t z(ZSTD_compressBound(raw.size()));
    // The vector starts at zstd's worst-case bound and shrinks to the returned length.
    z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
    auto zp = std::make_shared<bytes_t>(z);
    results()["node encode"]["ours"].bytes = static_cast<double>(ours->size());
    results()["node encode"]["anchor"].bytes = static_cast<double>(z.size());
    benchmark::RegisterBenchmark("node encode/ours", [node](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(huff_encode(*node).data());
    });
    benchmark::RegisterBenchmark("node encode/anchor", [raw_ptr](benchmark::State& state) {
        bytes_t z(ZSTD_compressBound(raw_ptr->size()));
        for (auto _ : state) benchmark::DoNotOptimize(ZSTD_compress(z.data(), z.size(), raw_ptr->data(), raw_ptr->size(), 3));
    });
    benchmark::RegisterBenchmark("node decode/ours", [node, ours](benchmark::State& state) {
        // The decoder fills existing rows, so the target has as many as the encoded node, with
        // empty strings to begin with.
        string_node_t target(std::vector<std::string>(node->values.size(), std::string()));
        for (auto _ : state) {
            kvd::huffStringCompressor c;
            c.set_column(0);
            c.set_section(&target.view);
            kvd::bit_reader_t r(ours->data(), ours->size());
            kvd::read_stored(c, r);
            // Releases what the decode took from the arena, so memory does not grow with the
            // iteration count.
            target.arena.free_all();
        }
    });
    benchmark::RegisterBenchmark("node decode/anchor", [raw_ptr, zp](benchmark::State& state) {
        // The exact raw size is known from the encoder's input; the buffer is allocated outside
        // the timed loop.
        bytes_t out(raw_ptr->size());
        for (auto _ : state) benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), zp->data(), zp->size()));
    });
}

// ---- 1 MiB blob: page chain vs SQLite incremental blob read ----

constexpr std::uint32_t blob_bytes = 1 << 20;

// Writes the same random megabyte to a page chain and to an SQLite table, then keeps both open for
// the reads. Random bytes leave nothing for compression to gain.
struct chain_fixture_t {
    chain_fixture_t() {
        // The random suffix gives a run its own folder, so it does not meet files of another one.
        root = fs::temp_directory_path() / ("ortelle_blob_bench_" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
        const std::string path = (root / "blobs.strg").string();
        // A member rather than a local, as params.path points into it.
        wide.assign(path.begin(), path.end());
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.page_size = 8192;
        params.page_cache_size = 256;
        store = new kvd::storage(nullptr, params);
        // 256 pages of 8,192 bytes are 2 MiB, twice the blob, so the chain can stay cached between
        // reads.
        cache = std::make_unique<kvd::page_cache_t>(*store, 256);
        data.resize(blob_bytes);
        std::mt19937 random(5);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        kvd::server_trx_t trx(*cache);
        // Keeps the reference to the chain, which the later reads start from. The write belongs to
        // the transaction, so it is committed before the checkpoint.
        ref = kvd::blob_pages_t{*cache, &trx}.write(data.data(), blob_bytes, nullptr);
        kvd::server_trx_t::commit(&trx);
        store->checkpoint();

        const std::string db = (root / "blobs.sqlite").string();
        sqlite3_open(db.c_str(), &sqlite);
        // The page size has to be set before the first table is created. A negative cache size
        // counts KiB, so SQLite gets 16 MiB.
        sqlite3_exec(sqlite, "PRAGMA page_size=8192; PRAGMA cache_size=-16384; CREATE TABLE b(v BLOB);", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(sqlite, "INSERT INTO b(rowid, v) VALUES (1, ?)", -1, &insert, nullptr);
        // SQLITE_STATIC tells SQLite not to copy the bytes; data outlives the statement, which is
        // finalized below.
        sqlite3_bind_blob(insert, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
    }
    // The cache was built on the store and goes first. The folder is deleted last, once the
    // database and the storage have been let go.
    ~chain_fixture_t() {
        sqlite3_close(sqlite);
        cache.reset();
        store->release();
        fs::remove_all(root);
    }
    fs::path root;
    std::u16string wide;
    kvd::storage* store = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache;
    bytes_t data;
    kvd::page_ref_t ref{};
    sqlite3* sqlite = nullptr;
};

void register_blob() {
    auto f = std::make_shared<chain_fixture_t>();
    benchmark::RegisterBenchmark("blob read/ours", [f](benchmark::State& state) {
        bytes_t out(blob_bytes);
        for (auto _ : state)
            if (!kvd::blob_pages_t{*f->cache, nullptr}.read(f->ref, blob_bytes, out.data()))
                state.SkipWithError("chain read failed");
        // Compared once after the timed loop, so checking the last read costs no measured time.
        if (out != f->data) state.SkipWithError("chain read wrong bytes");
    });
    benchmark::RegisterBenchmark("blob read/anchor", [f](benchmark::State& state) {
        bytes_t out(blob_bytes);
        for (auto _ : state) {
            sqlite3_blob* blob = nullptr;
            // Opens the value in row 1 read-only. Opening and closing the handle are timed along
            // with the read.
            if (sqlite3_blob_open(f->sqlite, "main", "b", "v", 1, 0, &blob) != SQLITE_OK ||
                sqlite3_blob_read(blob, out.data(), static_cast<int>(blob_bytes), 0) != SQLITE_OK)
                state.SkipWithError("sqlite read failed");
            // Closing a null handle does nothing, so this also holds after a failed open.
            sqlite3_blob_close(blob);
        }
        if (out != f->data) state.SkipWithError("sqlite read wrong bytes");
    });
}

// Prints the usual console table and on the way stores the times that print_ratios needs.
class ratio_reporter_t : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            // Splits at the last slash: "block encode/ours" becomes group "block encode" and side
            // "ours". Benchmark names must keep this form to appear in the ratios.
            const auto slash = name.rfind('/');
            if (slash == std::string::npos || run.iterations == 0) continue;
            results()[name.substr(0, slash)][name.substr(slash + 1)].seconds = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Prints one line per group that has both sides. Size is ours over anchor; speed is anchor time
// over our time, so 2 ms against an anchor's 3 ms gives 1.5.
void print_ratios() {
    std::printf("\n%-14s %12s %14s %14s\n", "", "size/anchor", "speed/anchor", "anchor");
    const std::map<std::string, const char*> anchors = {{"block encode", "bzip2 -1"}, {"block decode", "bzip2 -1"},
                                                        {"node encode", "zstd -3"},   {"node decode", "zstd -3"},
                                                        {"blob read", "sqlite blob"}};
    for (const auto& [group, coders] : results()) {
        const auto ours = coders.find("ours");
        const auto anchor = coders.find("anchor");
        if (ours == coders.end() || anchor == coders.end()) continue;
        // A group left out by a benchmark filter can still have sizes from registration; its speed
        // then prints as 0 instead of dividing by zero.
        const double speed = ours->second.seconds > 0 ? anchor->second.seconds / ours->second.seconds : 0;
        char size[32] = "-";  // sizes are measured once, with the encoders
        if (anchor->second.bytes > 0) std::snprintf(size, sizeof size, "%.3f", ours->second.bytes / anchor->second.bytes);
        // at() throws for a group missing from the table above, so a new benchmark group needs an
        // entry there.
        std::printf("%-14s %12s %14.3f %14s\n", group.c_str(), size, speed, anchors.at(group));
    }
}

}  // namespace

// Registration does real work: it loads the texts, measures the sizes and writes both blob stores.
// The results map is separate from the registered benchmarks, so the ratios can be printed after
// those are cleared.
int main(int argc, char** argv) {
    register_blocks();
    register_node();
    register_blob();
    benchmark::Initialize(&argc, argv);
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The fixtures the benchmarks hold (the storage among them) go before the engine's statics.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
