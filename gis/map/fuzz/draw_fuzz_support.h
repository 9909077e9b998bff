// What the picture and symbol harnesses share: a small raster canvas with a transformation that
// shows map (0, 0)-(64, 64) on it, shapes to draw on it, and the seed folder's writer.
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/symbol.h"
#include "gis/map/tests/symbol_test_support.h"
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

    stage_t() : transformation(Mapping::test::UnitTransformation(kCanvasSide, kCanvasSide))
    {
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        context = Mapping::DrawContext{&canvas, transformation.get()};
    }
};

// A point, a bent line and a square with a corner cut, all inside the canvas.
inline const std::vector<ravel::shp_t>& shapes()
{
    static const std::vector<ravel::shp_t> all = {
        Mapping::test::MakeShape(ravel::shape_general_point, {{32, 32}}),
        Mapping::test::MakeShape(ravel::shape_general_polyline, {{6, 10, 30, 40, 58, 20}}),
        Mapping::test::MakeShape(ravel::shape_general_polygon, {{8, 8, 56, 8, 56, 40, 40, 56, 8, 56, 8, 8}}),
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
