// The Natural Earth shapes of testdata/shapes/naturalearth, read with shapelib, and the world
// frame the symbol benchmarks draw them in.
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/system/units.h"

#include <shapefil.h>

#include <string>
#include <vector>

namespace bench_data {

inline std::string NaturalEarthPath(const char* name)
{
    return std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/naturalearth/" + name;
}

// Every country with all its rings as one shape of the general type code (polyline or polygon).
inline std::vector<ravel::shp_t> ReadCountries(int32_t code)
{
    std::vector<ravel::shp_t> out;
    SHPHandle file = SHPOpen(NaturalEarthPath("naturalearth_lowres").c_str(), "rb");
    if (!file)
        return out;
    int entities = 0;
    SHPGetInfo(file, &entities, nullptr, nullptr, nullptr);
    for (int i = 0; i < entities; ++i) {
        SHPObject* o = SHPReadObject(file, i);
        if (!o)
            continue;
        std::vector<double> xy;
        for (int v = 0; v < o->nVertices; ++v) {
            xy.push_back(o->padfX[v]);
            xy.push_back(o->padfY[v]);
        }
        ravel::shp_t shape;
        shape.init(code, o->nVertices, o->nParts);
        shape.set_points(xy.data(), o->nVertices);
        for (int p = 0; p < o->nParts; ++p)
            shape.parts()[p] = o->panPartStart[p];
        shape.update_info();
        shape.update_extent();
        out.push_back(std::move(shape));
        SHPDestroyObject(o);
    }
    SHPClose(file);
    return out;
}

// Shows longitude -180 to 180 and latitude -90 to 90 in the transformation's device rectangle.
inline void FitWorld(Mirelon::Display::DisplayTransformation& t)
{
    ravel::bbox_t world;
    world.state = ravel::bbox_t::finite;
    world.xmin = -180;
    world.xmax = 180;
    world.ymin = -90;
    world.ymax = 90;
    t.FitExtent(world);
}

}  // namespace bench_data
