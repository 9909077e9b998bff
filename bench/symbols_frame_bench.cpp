// One map frame drawn through the symbols: the Natural Earth country borders with a line symbol
// and the 243 cities with a circle marker and a haloed name beside it, on a 1920 x 1080 32-bit
// raster canvas, every feature through Symbol::Draw. The anchor (the same frame drawn by Mapnik's
// AGG renderer) is the script mapnik_symbols_frame.py, which runs this program and prints the
// ratio; it is skipped when Mapnik's Python binding is not installed.
#include "core/shape.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/text_symbol.h"
#include "gis/system/units.h"
#include "natural_earth_shapes.h"

#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Mapping;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::string DataPath(const char* name) { return bench_data::NaturalEarthPath(name); }

// Every ring of every country as one polyline shape.
const std::vector<ravel::shp_t>& Borders()
{
    static const std::vector<ravel::shp_t> borders =
        bench_data::ReadCountries(ravel::shape_general_polyline);
    return borders;
}

struct City {
    ravel::shp_t point;
    ravel::str_t name;
};

const std::vector<City>& Cities()
{
    static const std::vector<City> cities = [] {
        std::vector<City> out;
        SHPHandle file = SHPOpen(DataPath("naturalearth_cities").c_str(), "rb");
        DBFHandle table = DBFOpen(DataPath("naturalearth_cities").c_str(), "rb");
        if (!file || !table)
            return out;
        int entities = 0;
        SHPGetInfo(file, &entities, nullptr, nullptr, nullptr);
        const int nameField = DBFGetFieldIndex(table, "name");
        for (int i = 0; i < entities; ++i) {
            SHPObject* o = SHPReadObject(file, i);
            if (!o || o->nVertices < 1)
                continue;
            City c;
            const double xy[2] = {o->padfX[0], o->padfY[0]};
            c.point.init(ravel::shape_general_point, 1, 0);
            c.point.set_points(xy, 1);
            c.point.update_info();
            c.name = ravel::str_t(DBFReadStringAttribute(table, i, nameField));
            out.push_back(std::move(c));
            SHPDestroyObject(o);
        }
        DBFClose(table);
        SHPClose(file);
        return out;
    }();
    return cities;
}

void BM_SymbolsFrame(benchmark::State& state)
{
    const auto& borders = Borders();
    const auto& cities = Cities();
    Display::RasterCanvas32 canvas(kWidth, kHeight, false);
    Display::DisplayTransformation t(Display::RectF(0, 0, kWidth, kHeight), kUnitDegrees, 96, 1);
    bench_data::FitWorld(t);
    DrawContext context{&canvas, &t};

    SimpleLineSymbol border;
    border.SetColor(0xff303030);
    border.SetWidth(0.26);  // about one pixel
    SimpleMarkerSymbol dot;
    dot.SetColor(0xff0000c0);
    dot.SetSize(2);
    dot.SetOutline(false);
    SimpleTextSymbol label;
    label.SetSize(3);
    label.SetHaloSize(0.3);
    label.GetFont().face = u"DejaVu Sans";
    label.GetFont().haloColour = 0xffffffff;
    label.GetFont().verticalAlign = 3;  // above the point

    for (auto _ : state) {
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        canvas.Lock();
        for (const ravel::shp_t& b : borders)
            Symbol::Draw(border, context, b);
        for (const City& c : cities) {
            Symbol::Draw(dot, context, c.point);
            label.SetText(c.name);
            Symbol::Draw(label, context, c.point);
        }
        canvas.Unlock();
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
    state.counters["borders"] = double(borders.size());
    state.counters["cities"] = double(cities.size());
}
BENCHMARK(BM_SymbolsFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
