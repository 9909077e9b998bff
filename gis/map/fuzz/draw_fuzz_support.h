// What the picture and symbol harnesses share: a small raster canvas with a transformation that
// shows map (0, 0)-(64, 64) on it, shapes to draw on it, and the seed folder's writer.
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/symbol.h"
#include "gis/system/units.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace draw_fuzz {

using namespace Mirelon;

inline constexpr int kCanvasSide = 64;

struct stage_t {
    Display::RasterCanvas32 canvas{kCanvasSide, kCanvasSide, false};
    std::unique_ptr<Display::DisplayTransformation> transformation;
    Mapping::DrawContext context;

    stage_t()
    {
        transformation = std::make_unique<Display::DisplayTransformation>(
            Display::RectF(0, 0, float(kCanvasSide), float(kCanvasSide)), kUnitMeters2, 96, 1);
        ravel::bbox_t b;
        b.state = ravel::bbox_t::finite;
        b.xmin = 0;
        b.ymin = 0;
        b.xmax = kCanvasSide;
        b.ymax = kCanvasSide;
        transformation->FitExtent(b);
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        context = Mapping::DrawContext{&canvas, transformation.get()};
    }
};

inline ravel::shp_t make_shape(int32_t code, const std::vector<double>& xy)
{
    const bool parts = code == ravel::shape_general_polyline || code == ravel::shape_general_polygon;
    ravel::shp_t shape;
    shape.init(code, int32_t(xy.size() / 2), parts ? 1 : 0);
    shape.set_points(xy.data(), int32_t(xy.size() / 2));
    if (parts)
        shape.parts()[0] = 0;
    shape.update_info();
    shape.update_extent();
    return shape;
}

// A point, a bent line and a square with a corner cut, all inside the canvas.
inline const std::vector<ravel::shp_t>& shapes()
{
    static const std::vector<ravel::shp_t> all = {
        make_shape(ravel::shape_general_point, {32, 32}),
        make_shape(ravel::shape_general_polyline, {6, 10, 30, 40, 58, 20}),
        make_shape(ravel::shape_general_polygon, {8, 8, 56, 8, 56, 40, 40, 56, 8, 56, 8, 8}),
    };
    return all;
}

inline void write_seed(const std::filesystem::path& folder, const std::string& name,
                       const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(folder);
    if (std::FILE* f = std::fopen((folder / name).string().c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace draw_fuzz
