// The Natural Earth shapes of testdata/shapes/naturalearth, read with shapelib, and the world
// frame the symbol benchmarks draw them in.
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/system/units.h"

#include <shapefil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench_data {

inline std::string NaturalEarthPath(const char* name)
{
    return std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/naturalearth/" + name;
}

// One shapefile record as a shape of the general type code; points take no parts.
inline ravel::shp_t ToShape(const SHPObject& o, int32_t code)
{
    std::vector<double> xy;
    for (int v = 0; v < o.nVertices; ++v) {
        xy.push_back(o.padfX[v]);
        xy.push_back(o.padfY[v]);
    }
    const bool parts = code != ravel::shape_general_point;
    ravel::shp_t shape;
    shape.init(code, o.nVertices, parts ? std::max(o.nParts, 1) : 0);
    shape.set_points(xy.data(), o.nVertices);
    for (int p = 0; parts && p < o.nParts; ++p)
        shape.parts()[p] = o.panPartStart[p];
    shape.update_info();
    shape.update_extent();
    return shape;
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
        out.push_back(ToShape(*o, code));
        SHPDestroyObject(o);
    }
    SHPClose(file);
    return out;
}

struct NamedShape {
    ravel::shp_t shape;
    ravel::str_t name;
};

// The features of a Natural Earth shapefile as shapes of the general type code with their
// "name" (the tables are ISO-8859-1: each byte is its own code point).
inline std::vector<NamedShape> ReadNamed(const char* file, int32_t code)
{
    std::vector<NamedShape> out;
    SHPHandle shp = SHPOpen(NaturalEarthPath(file).c_str(), "rb");
    DBFHandle dbf = DBFOpen(NaturalEarthPath(file).c_str(), "rb");
    if (shp && dbf) {
        int entities = 0;
        SHPGetInfo(shp, &entities, nullptr, nullptr, nullptr);
        const int field = DBFGetFieldIndex(dbf, "name");
        for (int i = 0; i < entities && field >= 0; ++i) {
            SHPObject* o = SHPReadObject(shp, i);
            if (!o)
                continue;
            NamedShape n;
            n.shape = ToShape(*o, code);
            SHPDestroyObject(o);
            std::u16string name;
            for (const char* c = DBFReadStringAttribute(dbf, i, field); c && *c; ++c)
                name.push_back(char16_t(uint8_t(*c)));
            n.name = ravel::str_t(name.c_str());
            out.push_back(std::move(n));
        }
    }
    if (dbf)
        DBFClose(dbf);
    if (shp)
        SHPClose(shp);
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
