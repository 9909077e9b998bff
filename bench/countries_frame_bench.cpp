// One map frame: the Natural Earth countries (testdata/shapes/naturalearth, 177 polygons) filled
// and outlined on a 1920 x 1080 32-bit raster canvas, side by side with the same frame drawn by AGG
// used directly (its own BGRA pixel format, rasteriser and stroker, no canvas in between). Both
// draw the same device points; the ratio canvas / AGG is printed at the end.
#include "gis/draw/raster_canvas.h"

#include <agg_conv_stroke.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>
#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using Mirelon::PointF;
using namespace Mirelon::Display;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Every country as device points (plate carrée over the whole frame) and its part counts.
struct Country {
    std::vector<PointF> points;
    // One entry per part, in the order in which the parts follow each other in points; the entries
    // add up to points.size().
    std::vector<int32_t> counts;
    Colour fill = 0;
};

const std::vector<Country>& Countries()
{
    // Loaded on the first call and kept, so both benchmarks draw the same points. If the file
    // cannot be opened the list stays empty, which main checks for.
    static const std::vector<Country> countries = [] {
        std::vector<Country> out;
        const std::string path = std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/naturalearth/naturalearth_lowres";
        SHPHandle file = SHPOpen(path.c_str(), "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return out;
        }
        int entities = 0, type = 0;
        SHPGetInfo(file, &entities, &type, nullptr, nullptr);
        for (int i = 0; i < entities; ++i) {
            SHPObject* shape = SHPReadObject(file, i);
            // An unreadable record is skipped, so the list can be shorter than the entity count.
            if (shape == nullptr)
                continue;
            Country c;
            for (int part = 0; part < shape->nParts; ++part) {
                const int begin = shape->panPartStart[part];
                // A part ends where the next one starts, and the last ends at the vertex total:
                // starts 0 and 5 with 12 vertices give counts 5 and 7.
                const int end = part + 1 < shape->nParts ? shape->panPartStart[part + 1] : shape->nVertices;
                // Longitude -180 to 180 maps to x 0 to 1920. Latitude is flipped because y grows
                // downwards: 90 maps to 0 and -90 to 1080, so longitude 0, latitude 0 lands on
                // (960, 540).
                for (int v = begin; v < end; ++v)
                    c.points.push_back(PointF{float((shape->padfX[v] + 180) / 360 * kWidth),
                                              float((90 - shape->padfY[v]) / 180 * kHeight)});
                c.counts.push_back(end - begin);
            }
            // The remainders spread the colours by record number and keep each channel within a
            // byte, at most 219, 229 and 219. Record 5 gets 60 + 185 % 160 = 85, 90 + 265 % 140 =
            // 215 and 70 + 145 % 150 = 215.
            c.fill = MakeColour(uint8_t(60 + i * 37 % 160), uint8_t(90 + i * 53 % 140), uint8_t(70 + i * 29 % 150));
            SHPDestroyObject(shape);
            out.push_back(std::move(c));
        }
        SHPClose(file);
        return out;
    }();
    return countries;
}

constexpr Colour kOutline = 0xff303030u;  // opaque dark grey
constexpr float kOutlineWidth = 1.0f;

void BM_CanvasFrame(benchmark::State& state)
{
    const std::vector<Country>& countries = Countries();
    // Created once outside the loop, so a frame's time does not include setting up the canvas.
    RasterCanvas32 canvas(kWidth, kHeight, false);
    Pen pen;
    pen.colour = kOutline;
    pen.width = kOutlineWidth;
    for (auto _ : state) {
        // Each frame starts from white again, as the AGG side does with base.clear, so both pay
        // for one full clear per frame.
        canvas.Clear(0xffffffffu, nullptr);
        for (const Country& c : countries) {
            Brush brush;
            brush.colour = c.fill;
            canvas.DrawPolyPolygon(&pen, &brush, c.points.data(), c.counts.data(), int32_t(c.counts.size()));
        }
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
}
BENCHMARK(BM_CanvasFrame)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Unpacks a Colour with red in the lowest byte and alpha in the highest: 0xff303030 becomes 48,
// 48, 48 with alpha 255.
agg::rgba8 Agg(Colour c) { return agg::rgba8(c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff, c >> 24); }

void BM_AggDirectFrame(benchmark::State& state)
{
    const std::vector<Country>& countries = Countries();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    // The rendering buffer only points into pixels, so the vector must outlive it and must not be
    // resized. A row takes 1920 * 4 = 7680 bytes.
    agg::rendering_buffer buffer(pixels.data(), kWidth, kHeight, kWidth * 4);
    agg::pixfmt_bgra32 format(buffer);
    agg::renderer_base<agg::pixfmt_bgra32> base(format);
    agg::renderer_scanline_aa_solid<agg::renderer_base<agg::pixfmt_bgra32>> solid(base);
    agg::rasterizer_scanline_aa<> rasteriser;
    agg::scanline_u8 scanline;
    agg::path_storage path;
    // The stroker keeps a reference to path and reads it when rasterised, so it is set up once and
    // follows whatever path holds at that moment.
    agg::conv_stroke<agg::path_storage> stroke(path);
    stroke.width(kOutlineWidth);
    stroke.line_cap(agg::round_cap);
    stroke.line_join(agg::round_join);
    for (auto _ : state) {
        base.clear(agg::rgba8(255, 255, 255, 255));
        for (const Country& c : countries) {
            // The canvas moves points onto pixel centres; so does this.
            path.remove_all();
            // index runs on across the parts while v restarts at 0, so each part opens with
            // move_to and no line joins it to the part before.
            size_t index = 0;
            for (int32_t n : c.counts) {
                for (int32_t v = 0; v < n; ++v, ++index) {
                    const double x = c.points[index].x + 0.5, y = c.points[index].y + 0.5;
                    if (v == 0)
                        path.move_to(x, y);
                    else
                        path.line_to(x, y);
                }
            }
            // Emptied before the fill and again before the outline, so that each is rendered from
            // its own cells in its own colour.
            rasteriser.reset();
            rasteriser.add_path(path);
            solid.color(Agg(c.fill));
            agg::render_scanlines(rasteriser, scanline, solid);
            rasteriser.reset();
            // The outline is generated from path here, so path must still hold this country. It
            // comes after the fill so that it lies on top.
            rasteriser.add_path(stroke);
            solid.color(Agg(kOutline));
            agg::render_scanlines(rasteriser, scanline, solid);
        }
        // The same pixel as the canvas benchmark reads, (960, 540), at byte offset 4147200 + 3840
        // = 4151040.
        benchmark::DoNotOptimize(pixels[size_t(540) * kWidth * 4 + 960 * 4]);
    }
}
BENCHMARK(BM_AggDirectFrame)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each benchmark's least CPU time per frame over its repetitions (the least disturbed by
// other work on the machine), to print the ratio once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class still prints the usual table; the rest only collects times.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation. They are skipped, or a small deviation would pass for the least time.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // The bare function name, shared by all five repetitions, is also the key that main
            // looks up.
            const std::string name = run.run_name.function_name;
            // CPU time per iteration in the benchmark's own unit. Both are registered in
            // milliseconds, which the "ms" printed by main relies on.
            const double time = run.GetAdjustedCPUTime();
            const auto found = times.find(name);
            if (found == times.end() || time < found->second)
                times[name] = time;
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Loads the shapes before any timing starts and gives up with exit code 1 when there is
    // nothing to draw.
    if (Countries().empty())
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto canvas = reporter.times.find("BM_CanvasFrame");
    const auto agg = reporter.times.find("BM_AggDirectFrame");
    // A command-line filter can leave out either benchmark; the ratio is printed only when both
    // have a time and the divisor is above zero.
    if (canvas != reporter.times.end() && agg != reporter.times.end() && agg->second > 0)
        std::printf("canvas / AGG direct: %.2fx (%.2f ms / %.2f ms CPU per frame, best of each)\n",
                    canvas->second / agg->second, canvas->second, agg->second);
    benchmark::Shutdown();
    return 0;
}
