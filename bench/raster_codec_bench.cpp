// The wavelet raster codec against OpenJPEG on 256 x 256 tiles of photographs and of a test card
// drawn by the raster canvas:
//   (a) lossless: our codec keeping every coding pass against OpenJPEG's reversible 5/3 (sizes,
//       encode and decode times, and their ratios ours / OpenJPEG);
//   (b) the column encoder's quality 0.1 against OpenJPEG's 5/3 at the same byte count: PSNR
//       of both and their difference, full and half resolution decode times.
// The summary table is printed first; Google Benchmark timings of the astronaut tile follow.
#include "png_tile.h"

#include "db/compress/raster_stream.h"
#include "db/compress/raster_wavelet.h"
#include "gis/draw/raster_canvas.h"

#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<std::uint8_t>;
// Every tile is a square of this side. The codec wrappers and halved() rely on it, and samples()
// drops pictures of another size.
constexpr std::int32_t side = 256;
constexpr double lossless_quality = 1000.0;  // a budget no tile reaches: every pass is kept
// The heading of part (b) spells this value out as text, so the two must change together.
constexpr double entry_quality = 0.1;

struct sample_t {
    std::string name;
    bench::tile_t tile;
};

// Draws flat bars, a grey ramp, an ellipse and thin spokes, then copies the canvas into an RGB
// tile.
bench::tile_t test_card() {
    using namespace Mirelon::Display;
    RasterCanvas32 canvas(side, side, false);
    canvas.Clear(MakeColour(235, 235, 225), nullptr);
    Brush brush;
    Pen pen;
    pen.colour = MakeColour(20, 20, 20);
    pen.width = 2.0f;
    const Colour bars[] = {MakeColour(200, 30, 30), MakeColour(30, 160, 40), MakeColour(30, 60, 200),
                           MakeColour(230, 200, 20), MakeColour(20, 190, 200), MakeColour(190, 40, 180)};
    // Bars start every 42 pixels and are 41 wide, which leaves a gap of background between
    // neighbours; the sixth spans x = 210 to 251.
    for (int i = 0; i < 6; ++i) {
        brush.colour = bars[i];
        canvas.DrawRect(nullptr, &brush, RectF{float(i * 42), 0, float(i * 42 + 41), 90});
    }
    // Sixteen grey steps of 16 levels: i = 15 gives level 240 and spans x = 240 to 255.
    for (int i = 0; i < 16; ++i) {
        brush.colour = MakeColour(uint8_t(i * 16), uint8_t(i * 16), uint8_t(i * 16));
        canvas.DrawRect(nullptr, &brush, RectF{float(i * 16), 92, float(i * 16 + 15), 130});
    }
    brush.colour = MakeColour(250, 250, 250);
    canvas.DrawEllipse(&pen, &brush, 40, 136, 216, 250);
    // Twelve spokes, 0.5236 radians (30 degrees) apart, start at the ellipse's centre (128, 193).
    // Their reach of 80 by 50 stays inside its half-axes of 88 by 57.
    for (int i = 0; i < 12; ++i) canvas.DrawLine(&pen, 128, 193, 128 + 80 * std::cos(i * 0.5236f), 193 + 50 * std::sin(i * 0.5236f));
    bench::tile_t tile;
    tile.width = tile.height = side;
    tile.channels = 3;
    tile.pixels.resize(side * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const Colour c = canvas.GetPixel(float(x), float(y));
            // A Colour keeps red in its lowest byte, so shifts of 0, 8 and 16 give R, G, B in the
            // tile's order; the alpha byte is dropped.
            for (int k = 0; k < 3; ++k) tile.pixels[(y * side + x) * 3 + k] = uint8_t(c >> (8 * k));
        }
    return tile;
}

// A picture that cannot be read or has another size is reported and left out. The test card is
// always appended, so the list is never empty.
std::vector<sample_t> samples() {
    std::vector<sample_t> out;
    for (const char* name : {"astronaut", "coffee", "camera"}) {
        sample_t s{name, {}};
        const std::string path = std::string(ORTELLE_SOURCE_DIR) + "/bench/data/" + name + "_256.png";
        if (!bench::read_png_tile(path, s.tile) || s.tile.width != side || s.tile.height != side) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            continue;
        }
        out.push_back(std::move(s));
    }
    out.push_back({"test card", test_card()});
    return out;
}

// --- ours ---

bytes_t our_encode(const bench::tile_t& t, double quality) {
    bytes_t stream;
    // A result of zero or less means failure, which is only reported; the stream is returned as it
    // stands. The channels >= 3 flag must agree with the one our_decode passes.
    if (kvd::wavelet_encode(t.pixels.data(), side, t.channels, 8, kvd::wavelet_levels_for(side), quality, t.channels >= 3,
                            stream) <= 0)
        std::fprintf(stderr, "encode failed\n");
    return stream;
}

// Here reduce is the number of halvings: 0 gives 256 x 256 samples, 1 gives 128 x 128, by asking
// for that many wavelet levels fewer. It must not exceed the stream's level count.
bytes_t our_decode(const bytes_t& stream, const bench::tile_t& t, std::int32_t reduce) {
    kvd::wavelet_stream_t reader;
    // The header comes first because the level count passed to wavelet_decode is taken from the
    // reader.
    reader.read_header(stream.data(), stream.size());
    const std::int32_t n = side >> reduce;
    bytes_t out(static_cast<std::size_t>(n * n * t.channels));
    kvd::wavelet_decode(out.data(), n, t.channels, reader.levels - reduce, reader, 1, t.channels >= 3);
    return out;
}

// --- OpenJPEG, on memory streams ---

struct memory_t {
    bytes_t data;
    // One position serves reading, writing, skipping and seeking. It may lie past the end of data:
    // a read then reports the end, and a write grows the vector.
    std::size_t at = 0;
};

OPJ_SIZE_T memory_read(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<memory_t*>(user);
    // OpenJPEG takes -1, not 0, as the end of the stream. A short read is allowed: with 100 bytes
    // left, a request for 65,536 gets 100.
    if (m->at >= m->data.size()) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t k = std::min<std::size_t>(n, m->data.size() - m->at);
    std::memcpy(buffer, m->data.data() + m->at, k);
    m->at += k;
    return k;
}
OPJ_SIZE_T memory_write(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<memory_t*>(user);
    // Data grows only when the write passes its end, so bytes rewritten after a seek back replace
    // the old ones in place: 4 bytes written at position 20 of 100 leave the size at 100.
    if (m->data.size() < m->at + n) m->data.resize(m->at + n);
    std::memcpy(m->data.data() + m->at, buffer, n);
    m->at += n;
    return n;
}
// Returning n tells OpenJPEG that the whole distance was skipped.
OPJ_OFF_T memory_skip(OPJ_OFF_T n, void* user) {
    static_cast<memory_t*>(user)->at += static_cast<std::size_t>(n);
    return n;
}
OPJ_BOOL memory_seek(OPJ_OFF_T n, void* user) {
    static_cast<memory_t*>(user)->at = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

// The stream stores a pointer to m, so m must outlive it. The null destructor leaves m with the
// caller, who must also destroy the stream.
opj_stream_t* memory_stream(memory_t& m, bool input) {
    opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
    opj_stream_set_user_data(s, &m, nullptr);
    // The length is what m holds now: the whole codestream when reading, 0 when writing.
    opj_stream_set_user_data_length(s, m.data.size());
    opj_stream_set_read_function(s, memory_read);
    opj_stream_set_write_function(s, memory_write);
    opj_stream_set_skip_function(s, memory_skip);
    opj_stream_set_seek_function(s, memory_seek);
    return s;
}

// rate: compression ratio of the single layer; 0 keeps everything.
bytes_t anchor_encode(const bench::tile_t& t, double rate) {
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    // With a rate of 20 the encoder aims at a twentieth of the raw size.
    p.tcp_rates[0] = static_cast<float>(rate);
    // Selects allocation by rate, which is what makes tcp_rates count.
    p.cp_disto_alloc = 1;
    // OpenJPEG counts resolutions, not decompositions: n wavelet levels yield n + 1 resolutions.
    // The + 1 therefore gives both codecs the same depth.
    p.numresolution = kvd::wavelet_levels_for(side) + 1;
    // Zero selects the reversible 5/3 transform, which is exact as long as no pass is cut off by
    // the rate.
    p.irreversible = 0;
    // The component transform works on three components, so it is off for grey tiles.
    p.tcp_mct = t.channels >= 3 ? 1 : 0;
    opj_image_cmptparm_t parts[3];
    // Clearing the array also leaves the samples marked as unsigned. For a grey tile only the
    // first entry is used.
    std::memset(parts, 0, sizeof parts);
    for (auto& c : parts) {
        c.dx = c.dy = 1;
        c.w = c.h = side;
        c.prec = 8;
    }
    opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(t.channels), parts,
                                          t.channels == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // opj_image_create leaves the image's far corner unset, so it is given here; the near corner
    // stays at (0, 0).
    image->x1 = image->y1 = side;
    // OpenJPEG keeps one plane per component, while the tile interleaves them: in an RGB tile,
    // sample 2 of plane 1 is byte 2 * 3 + 1 = 7.
    for (int c = 0; c < t.channels; ++c)
        for (int i = 0; i < side * side; ++i) image->comps[c].data[i] = t.pixels[static_cast<std::size_t>(i * t.channels + c)];
    // J2K is the bare codestream without the JP2 file boxes, so the byte counts hold no container;
    // anchor_decode must name the same format.
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &p, image);
    memory_t m;
    opj_stream_t* s = memory_stream(m, false);
    // The calls must run in this order, and the first failure skips the rest.
    const bool ok = opj_start_compress(codec, image, s) && opj_encode(codec, s) && opj_end_compress(codec, s);
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) std::fprintf(stderr, "OpenJPEG encode failed\n");
    return m.data;
}

// Each unit of reduce leaves out one highest resolution level. A failed decode is reported and
// returns an empty vector.
bytes_t anchor_decode(const bytes_t& stream, const bench::tile_t& t, std::int32_t reduce) {
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    p.cp_reduce = static_cast<OPJ_UINT32>(reduce);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_setup_decoder(codec, &p);
    memory_t m{stream, 0};
    opj_stream_t* s = memory_stream(m, true);
    // Stays null when the header cannot be read, hence the test before it is destroyed.
    opj_image_t* image = nullptr;
    bytes_t out;
    if (opj_read_header(s, codec, &image) && opj_decode(codec, s, image) && opj_end_decompress(codec, s)) {
        // The width is taken from the decoded component because it shrinks with reduce: 256
        // becomes 128 for 1. The height is taken to be equal.
        const std::size_t n = image->comps[0].w;
        out.resize(n * n * static_cast<std::size_t>(t.channels));
        // Lossy data can overshoot the 8-bit range; clamping turns 258 into 255, where a plain
        // cast would wrap it to 2.
        for (int c = 0; c < t.channels; ++c)
            for (std::size_t i = 0; i < n * n; ++i)
                out[i * static_cast<std::size_t>(t.channels) + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::clamp(image->comps[c].data[i], 0, 255));
    } else {
        std::fprintf(stderr, "OpenJPEG decode failed\n");
    }
    if (image != nullptr) opj_image_destroy(image);
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    return out;
}

// --- measures ---

double psnr(const bytes_t& a, const bytes_t& b) {
    double e = 0;
    // The loop runs over a, so b must hold at least as many samples.
    for (std::size_t i = 0; i < a.size(); ++i) e += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Equal inputs would divide by zero and report 99 instead. Otherwise this is 10 log10(255² /
    // mean squared error): an error of 1 in every sample gives 48.13 dB.
    return e == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / e);
}

// Milliseconds per call, the best of a few rounds.
double millis(const std::function<void()>& f) {
    double best = 1e30;
    // Each round times four calls together and divides by four, so f runs 20 times in all. Keeping
    // the minimum discards rounds slowed by other work on the machine.
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        constexpr int calls = 4;
        for (int i = 0; i < calls; ++i) f();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

// The half-resolution reference: the top-left sample of every 2 x 2 square would be unfair to
// both; the mean of each square is what both decoders approximate.
bytes_t halved(const bench::tile_t& t) {
    const int n = side / 2;
    bytes_t out(static_cast<std::size_t>(n * n * t.channels));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < t.channels; ++c) {
                int sum = 0;
                // k / 2 picks the row and k % 2 the column, so k = 0 to 3 visits all four samples
                // of the square.
                for (int k = 0; k < 4; ++k) sum += t.pixels[static_cast<std::size_t>(((2 * y + k / 2) * side + 2 * x + k % 2) * t.channels + c)];
                // Adding 2 rounds to the nearest: a sum of 10 gives 3, where plain division would
                // give 2.
                out[static_cast<std::size_t>((y * n + x) * t.channels + c)] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
    return out;
}

void print_summary() {
    std::printf("(a) lossless, ratios ours / OpenJPEG 5/3\n");
    std::printf("%-10s %8s %8s %6s | %7s %7s %6s | %7s %7s %6s | %s\n", "tile", "ours B", "opj B", "size", "enc ms",
                "opj ms", "ratio", "dec ms", "opj ms", "ratio", "exact");
    for (const sample_t& s : samples()) {
        const bytes_t ours = our_encode(s.tile, lossless_quality);
        const bytes_t theirs = anchor_encode(s.tile, 0);
        // Both codecs must return the tile byte for byte for the last column to say yes.
        const bool exact = our_decode(ours, s.tile, 0) == s.tile.pixels && anchor_decode(theirs, s.tile, 0) == s.tile.pixels;
        const double e1 = millis([&] { benchmark::DoNotOptimize(our_encode(s.tile, lossless_quality)); });
        const double e2 = millis([&] { benchmark::DoNotOptimize(anchor_encode(s.tile, 0)); });
        const double d1 = millis([&] { benchmark::DoNotOptimize(our_decode(ours, s.tile, 0)); });
        const double d2 = millis([&] { benchmark::DoNotOptimize(anchor_decode(theirs, s.tile, 0)); });
        std::printf("%-10s %8zu %8zu %6.3f | %7.2f %7.2f %6.2f | %7.2f %7.2f %6.2f | %s\n", s.name.c_str(), ours.size(),
                    theirs.size(), double(ours.size()) / double(theirs.size()), e1, e2, e1 / e2, d1, d2, d1 / d2,
                    exact ? "yes" : "NO");
    }
    std::printf("\n(b) quality 0.1 against OpenJPEG 5/3 at the same bytes\n");
    std::printf("%-10s %7s %7s %7s %7s | %7s %7s %6s | %7s %7s %6s | %7s %7s\n", "tile", "ours B", "opj B", "PSNR",
                "opj", "full ms", "opj ms", "ratio", "half ms", "opj ms", "ratio", "PSNR/2", "opj/2");
    for (const sample_t& s : samples()) {
        const bytes_t ours = our_encode(s.tile, entry_quality);
        // Turns our size into the ratio OpenJPEG expects: an RGB tile has 196,608 raw bytes, so a
        // stream of 9,830 bytes asks for about 20. The size reached can differ a little, so both
        // are printed.
        const double rate = double(s.tile.pixels.size()) / double(ours.size());
        const bytes_t theirs = anchor_encode(s.tile, rate);
        const double p1 = psnr(s.tile.pixels, our_decode(ours, s.tile, 0));
        const double p2 = psnr(s.tile.pixels, anchor_decode(theirs, s.tile, 0));
        const bytes_t half = halved(s.tile);
        // Half-size decodes are compared with the averaged tile, not with the full one.
        const double h1 = psnr(half, our_decode(ours, s.tile, 1));
        const double h2 = psnr(half, anchor_decode(theirs, s.tile, 1));
        const double f1 = millis([&] { benchmark::DoNotOptimize(our_decode(ours, s.tile, 0)); });
        const double f2 = millis([&] { benchmark::DoNotOptimize(anchor_decode(theirs, s.tile, 0)); });
        const double r1 = millis([&] { benchmark::DoNotOptimize(our_decode(ours, s.tile, 1)); });
        const double r2 = millis([&] { benchmark::DoNotOptimize(anchor_decode(theirs, s.tile, 1)); });
        // Time ratios below 1 mean ours is faster; a positive PSNR difference means ours is closer
        // to the tile.
        std::printf("%-10s %7zu %7zu %7.2f %7.2f | %7.2f %7.2f %6.2f | %7.2f %7.2f %6.2f | %7.2f %7.2f  (PSNR diff %+.2f dB)\n",
                    s.name.c_str(), ours.size(), theirs.size(), p1, p2, f1, f2, f1 / f2, r1, r2, r1 / r2, h1, h2, p1 - p2);
    }
    std::printf("\n");
}

const sample_t& astronaut() {
    // Loaded on the first call and kept until exit, so the returned reference stays valid. front()
    // always exists because samples() ends with the test card.
    static const std::vector<sample_t> all = samples();
    return all.front();
}

void BM_OursEncodeLossless(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(our_encode(astronaut().tile, lossless_quality));
}
void BM_OpenJpegEncodeLossless(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(anchor_encode(astronaut().tile, 0));
}
void BM_OursEncodeQuality(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(our_encode(astronaut().tile, entry_quality));
}
void BM_OursDecode(benchmark::State& state) {
    // Encoded before the loop, so only decoding is timed.
    const bytes_t stream = our_encode(astronaut().tile, entry_quality);
    for (auto _ : state) benchmark::DoNotOptimize(our_decode(stream, astronaut().tile, static_cast<std::int32_t>(state.range(0))));
}
void BM_OpenJpegDecode(benchmark::State& state) {
    // Our stream serves only to fix the size, by the same ratio as in print_summary(), so both
    // decoders work on about the same number of bytes.
    const bytes_t ours = our_encode(astronaut().tile, entry_quality);
    const bytes_t stream = anchor_encode(astronaut().tile, double(astronaut().tile.pixels.size()) / double(ours.size()));
    for (auto _ : state) benchmark::DoNotOptimize(anchor_decode(stream, astronaut().tile, static_cast<std::int32_t>(state.range(0))));
}
BENCHMARK(BM_OursEncodeLossless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpegEncodeLossless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursEncodeQuality)->Unit(benchmark::kMillisecond);
// The argument is reduce: 0 decodes at full size, 1 at half.
BENCHMARK(BM_OursDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpegDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs before the arguments are parsed, so the table appears whatever benchmark filter is
    // given.
    print_summary();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
