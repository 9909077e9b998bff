// The labels of one Natural Earth frame at 1920 x 1080, collected, placed and drawn by the label
// engine: the 243 cities with a haloed name around the point and the 177 countries with their
// name inside the polygon, on a transparent 32-bit raster canvas (as the label worker draws).
// The anchor (Mapnik drawing the same labels with collision detection, in a style of
// TextSymbolizers only) is the script mapnik_labels_frame.py, which runs this program and prints
// the ratio; the number of labels placed is reported beside the time.
#include "core/shape.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/label_engine.h"
#include "gis/map/text_symbol.h"
#include "gis/system/units.h"

#include "natural_earth_shapes.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Mapping;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using bench_data::NamedShape;

void BM_LabelsFrame(benchmark::State& state)
{
    static const std::vector<NamedShape> countries =
        bench_data::ReadNamed("naturalearth_lowres", ravel::shape_general_polygon);
    static const std::vector<NamedShape> cities = bench_data::ReadNamed("naturalearth_cities", ravel::shape_general_point);
    Display::RasterCanvas32 canvas(kWidth, kHeight, false);
    Display::DisplayTransformation t(Display::RectF(0, 0, kWidth, kHeight), kUnitDegrees, 96, 1);
    bench_data::FitWorld(t);
    DrawContext context{&canvas, &t};

    SimpleTextSymbol cityText;
    cityText.GetFont().face = u"DejaVu Sans";
    cityText.GetFont().haloColour = 0xffffffff;
    cityText.SetSize(3);       // 11.3 pixels
    cityText.SetHaloSize(0.3);  // about 1.1 pixels
    SimpleTextSymbol countryText;
    countryText.GetFont().face = u"DejaVu Sans";
    countryText.GetFont().colour = 0xff804020;
    countryText.SetSize(2.5);
    LabelingOptions inside;
    inside.allowOutside = false;

    LabelEngine engine;
    int placed = 0;
    for (auto _ : state) {
        canvas.Clear(0x00ffffff, nullptr);
        engine.Begin(context);
        for (const NamedShape& c : countries)
            engine.AddFeature(c.name, c.shape, countryText, 1, &inside);
        for (const NamedShape& c : cities)
            engine.AddFeature(c.name, c.shape, cityText, 2, nullptr);
        engine.DrawLabels(context, nullptr);
        placed = 0;
        for (const auto& label : engine.Labels())
            placed += label->placed ? 1 : 0;
        engine.Reset();
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
    state.counters["labels"] = double(countries.size() + cities.size());
    state.counters["placed"] = double(placed);
}
BENCHMARK(BM_LabelsFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
