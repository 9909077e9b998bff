// One map frame of fills drawn through the symbols: the Natural Earth countries as polygons on a
// 1920 x 1080 32-bit raster canvas, each country once with a simple fill and outline, once with
// a cross hatch and once with a tiled picture, then the borders as a two-layer cased line (a
// dark casing under a light fill, every casing before any fill). The anchor (the same frame
// drawn by Mapnik's AGG renderer with PolygonSymbolizer, PolygonPatternSymbolizer and two
// LineSymbolizers) is the script mapnik_fills_frame.py, which runs this program and prints the
// ratio; it is skipped when Mapnik's Python binding is not installed.
#include "core/shape.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/line_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/picture_symbols.h"
#include "gis/system/units.h"
#include "natural_earth_shapes.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Mapping;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Country {
    ravel::shp_t area;    // the rings as one polygon
    ravel::shp_t border;  // the same rings as one polyline
};

const std::vector<Country>& Countries()
{
    static const std::vector<Country> countries = [] {
        std::vector<ravel::shp_t> areas = bench_data::ReadCountries(ravel::shape_general_polygon);
        std::vector<ravel::shp_t> borders =
            bench_data::ReadCountries(ravel::shape_general_polyline);
        std::vector<Country> out;
        for (size_t i = 0; i < areas.size() && i < borders.size(); ++i)
            out.push_back({std::move(areas[i]), std::move(borders[i])});
        return out;
    }();
    return countries;
}

// The 8 x 8 tile of the picture fill: a dot in each quarter on a light background, the same
// picture the anchor tiles.
std::unique_ptr<Display::Bitmap> Tile()
{
    auto tile = std::make_unique<Display::Bitmap>(8, 8, Display::kBitmap32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool dot = (x % 4 == 1 || x % 4 == 2) && (y % 4 == 1 || y % 4 == 2);
            uint8_t* p = tile->pixels + y * tile->RowBytes() + 4 * x;
            p[0] = dot ? 0x40 : 0xe0;  // blue
            p[1] = dot ? 0x80 : 0xf0;  // green
            p[2] = dot ? 0x20 : 0xf0;  // red
            p[3] = 0xff;
        }
    return tile;
}

std::unique_ptr<SimpleLineSymbol> Stroke(Display::Colour colour, double widthMm)
{
    auto line = std::make_unique<SimpleLineSymbol>();
    line->SetColor(colour);
    line->SetWidth(widthMm);
    return line;
}

void BM_FillsFrame(benchmark::State& state)
{
    const auto& countries = Countries();
    Display::RasterCanvas32 canvas(kWidth, kHeight, false);
    Display::DisplayTransformation t(Display::RectF(0, 0, kWidth, kHeight), kUnitDegrees, 96, 1);
    bench_data::FitWorld(t);
    DrawContext context{&canvas, &t};

    SimpleFillSymbol simple;
    simple.SetColor(0xff9ad2f0);
    simple.SetOutline(Stroke(0xff303030, 0.26));  // about one pixel
    SimpleFillSymbol hatch;
    hatch.SetType(kFillCross);
    hatch.SetColor(0xff2040c0);
    hatch.SetColorBack(0x00000000);
    PictureFillSymbol picture;
    picture.Pattern().SetSource(Tile());
    MultiLayerSymbol cased;
    cased.AddLayer(Stroke(0xff202020, 0.8));  // 3 pixels
    cased.AddLayer(Stroke(0xff80e0ff, 0.26));  // 1 pixel

    for (auto _ : state) {
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        canvas.Lock();
        for (const Country& c : countries)
            Symbol::Draw(simple, context, c.area);
        for (const Country& c : countries)
            Symbol::Draw(hatch, context, c.area);
        for (const Country& c : countries)
            Symbol::Draw(picture, context, c.area);
        for (const Country& c : countries)
            Symbol::Draw(cased, context, c.border);
        cased.DrawFeatures(context, nullptr);
        canvas.Unlock();
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
    state.counters["countries"] = double(countries.size());
}
BENCHMARK(BM_FillsFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
