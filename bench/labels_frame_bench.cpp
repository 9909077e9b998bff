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

#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <string>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Mapping;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::string DataPath(const char* name)
{
    return std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/naturalearth/" + name;
}

struct Named {
    ravel::shp_t shape;
    ravel::str_t name;
};

// The features of a shapefile as shapes of the general type with their ISO-8859-1 "name".
std::vector<Named> Load(const char* file, int32_t general)
{
    std::vector<Named> out;
    SHPHandle shp = SHPOpen(DataPath(file).c_str(), "rb");
    DBFHandle dbf = DBFOpen(DataPath(file).c_str(), "rb");
    if (shp && dbf) {
        int entities = 0;
        SHPGetInfo(shp, &entities, nullptr, nullptr, nullptr);
        const int field = DBFGetFieldIndex(dbf, "name");
        for (int i = 0; i < entities && field >= 0; ++i) {
            SHPObject* o = SHPReadObject(shp, i);
            if (!o)
                continue;
            std::vector<double> xy;
            for (int v = 0; v < o->nVertices; ++v) {
                xy.push_back(o->padfX[v]);
                xy.push_back(o->padfY[v]);
            }
            const bool parts = general != ravel::shape_general_point;
            Named n;
            n.shape.init(general, o->nVertices, parts ? std::max(o->nParts, 1) : 0);
            n.shape.set_points(xy.data(), o->nVertices);
            for (int p = 0; parts && p < o->nParts; ++p)
                n.shape.parts()[p] = o->panPartStart[p];
            n.shape.update_info();
            n.shape.update_extent();
            std::u16string name;
            for (const char* c = DBFReadStringAttribute(dbf, i, field); c && *c; ++c)
                name.push_back(char16_t(uint8_t(*c)));
            n.name = ravel::str_t(name.c_str());
            out.push_back(std::move(n));
            SHPDestroyObject(o);
        }
    }
    if (dbf)
        DBFClose(dbf);
    if (shp)
        SHPClose(shp);
    return out;
}

void BM_LabelsFrame(benchmark::State& state)
{
    static const std::vector<Named> countries = Load("naturalearth_lowres", ravel::shape_general_polygon);
    static const std::vector<Named> cities = Load("naturalearth_cities", ravel::shape_general_point);
    Display::RasterCanvas32 canvas(kWidth, kHeight, false);
    Display::DisplayTransformation t(Display::RectF(0, 0, kWidth, kHeight), kUnitDegrees, 96, 1);
    ravel::bbox_t world;
    world.state = ravel::bbox_t::finite;
    world.xmin = -180;
    world.xmax = 180;
    world.ymin = -90;
    world.ymax = 90;
    t.FitExtent(world);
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
        for (const Named& c : countries)
            engine.AddFeature(c.name, c.shape, countryText, 1, &inside);
        for (const Named& c : cities)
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
