// Fills and strokes random 20-vertex polygons on a full-HD 32-bit raster canvas and reports
// polygons per second: the baseline against which other renderers are compared.
#include "gis/draw/raster_canvas.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace Mirelon::Display;
using Mirelon::PointF;

constexpr int kPolygons = 10000;
constexpr int kVertices = 20;

// Builds star-shaped polygons stored one after another, so polygon p starts at index p *
// kVertices.
std::vector<PointF> RandomPolygons()
{
    // The fixed seed gives every run of one build the same polygons.
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> centreX(0, 1920), centreY(0, 1080), radius(5, 60);
    std::uniform_real_distribution<float> jitter(0.5f, 1.0f);
    std::vector<PointF> points;
    points.reserve(size_t(kPolygons) * kVertices);
    for (int p = 0; p < kPolygons; ++p) {
        const float cx = centreX(random), cy = centreY(random), r = radius(random);
        for (int i = 0; i < kVertices; ++i) {
            // Vertices are 18 degrees apart and between half and one radius from the centre, so an
            // outline never crosses itself; vertex 5 stands at 90 degrees.
            const float a = float(i) * 6.2831853f / kVertices;
            const float d = r * jitter(random);
            points.push_back(PointF{cx + d * std::cos(a), cy + d * std::sin(a)});
        }
    }
    return points;
}

void BM_FillAndStrokePolygons(benchmark::State& state)
{
    const std::vector<PointF> points = RandomPolygons();
    RasterCanvas32 canvas(1920, 1080, false);
    Brush brush;
    // Alpha 180 makes the fill blend with what lies beneath it.
    brush.colour = MakeColour(60, 120, 200, 180);
    Pen pen;
    pen.colour = MakeColour(20, 20, 20);
    pen.width = 1.5f;
    for (auto _ : state) {
        for (int p = 0; p < kPolygons; ++p)
            canvas.DrawPolygon(&pen, &brush, points.data() + size_t(p) * kVertices, kVertices);
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
    // kIsRate divides the total by the measured time: 50 iterations in 2 s give 500,000 / 2 =
    // 250,000 polygons per second.
    state.counters["polygons/s"] =
        benchmark::Counter(double(kPolygons) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillAndStrokePolygons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
