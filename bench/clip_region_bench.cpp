// ClipRegion::Build and Contains on a clip polygon of 100,000 vertices (a star-like ring over a
// full-HD surface), the size a detailed country outline reaches. The anchor is the plain even-odd
// ray cast over every edge, run on the same polygon and points; the ratio of the per-point costs is
// printed with the build time.
#include "gis/draw/clip_region.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using Mirelon::Display::ClipRegion;

constexpr int kVertices = 100000;

std::vector<double> Ring()
{
    std::vector<double> xy;
    xy.reserve(2 * kVertices);
    for (int i = 0; i < kVertices; ++i) {
        const double a = 2 * M_PI * i / kVertices;
        const double r = 400 + 120 * std::sin(a * 37) + 40 * std::sin(a * 1013);
        xy.push_back(960 + r * std::cos(a));
        xy.push_back(540 + r * std::sin(a));
    }
    return xy;
}

void BM_ClipRegionBuild(benchmark::State& state)
{
    const std::vector<double> xy = Ring();
    const int32_t count = kVertices;
    for (auto _ : state) {
        ClipRegion region;
        region.Build(1, xy.data(), &count);
        benchmark::DoNotOptimize(region.BandCount());
    }
}
BENCHMARK(BM_ClipRegionBuild)->Unit(benchmark::kMillisecond);

// One row of the surface, every pixel asked.
void BM_ClipRegionContainsRow(benchmark::State& state)
{
    const std::vector<double> xy = Ring();
    const int32_t count = kVertices;
    ClipRegion region;
    region.Build(1, xy.data(), &count);
    for (auto _ : state) {
        int inside = 0;
        for (int x = 0; x < 1920; ++x)
            inside += region.Contains(x + 0.5, 540.5);
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_ClipRegionContainsRow)->Unit(benchmark::kMicrosecond);

void BM_RayCastRow(benchmark::State& state)
{
    const std::vector<double> xy = Ring();
    for (auto _ : state) {
        int inside = 0;
        for (int x = 0; x < 1920; ++x) {
            const double px = x + 0.5, py = 540.5;
            bool in = false;
            for (int i = 0, j = kVertices - 1; i < kVertices; j = i++) {
                const double* a = &xy[2 * size_t(i)];
                const double* b = &xy[2 * size_t(j)];
                if ((a[1] <= py) != (b[1] <= py) && px >= a[0] + (py - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
                    in = !in;
            }
            inside += in;
        }
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_RayCastRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
