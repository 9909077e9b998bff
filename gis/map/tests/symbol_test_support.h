// Shapes, transformations and byte helpers shared by the symbol tests.
#pragma once

#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/system/serial_stream.h"
#include "gis/system/units.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Mirelon::Mapping::test {

// A transformation showing map (0, 0)-(w, h) on a w x h device with one map unit per pixel:
// map (x, y) lands on device (x, h - y).
inline std::unique_ptr<Display::DisplayTransformation> UnitTransformation(double w = 100,
                                                                           double h = 100,
                                                                           double dpi = 96)
{
    auto t = std::make_unique<Display::DisplayTransformation>(
        Display::RectF(0, 0, float(w), float(h)), kUnitMeters2, dpi, 1);
    ravel::bbox_t b;
    b.state = ravel::bbox_t::finite;
    b.xmin = 0;
    b.ymin = 0;
    b.xmax = w;
    b.ymax = h;
    t->FitExtent(b);
    return t;
}

// A shape of the general type with the parts (each a list of x, y pairs).
inline ravel::shp_t MakeShape(int32_t code, const std::vector<std::vector<double>>& parts)
{
    std::vector<double> xy;
    std::vector<int32_t> starts;
    for (const auto& part : parts) {
        starts.push_back(int32_t(xy.size() / 2));
        xy.insert(xy.end(), part.begin(), part.end());
    }
    const bool hasParts = code == ravel::shape_general_polyline || code == ravel::shape_general_polygon;
    ravel::shp_t shape;
    shape.init(code, int32_t(xy.size() / 2), hasParts ? int32_t(parts.size()) : 0);
    if (!xy.empty())
        shape.set_points(xy.data(), int32_t(xy.size() / 2));
    if (hasParts)
        for (size_t i = 0; i < starts.size(); ++i)
            shape.parts()[i] = starts[i];
    shape.update_info();
    shape.update_extent();
    return shape;
}

inline ravel::shp_t Point(double x, double y)
{
    return MakeShape(ravel::shape_general_point, {{x, y}});
}

inline ravel::shp_t Line(const std::vector<double>& xy)
{
    return MakeShape(ravel::shape_general_polyline, {xy});
}

// Bytes from hex text; spaces, newlines and anything after '#' on a line are ignored.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    int high = -1;
    bool comment = false;
    for (char c : text) {
        if (c == '\n') {
            comment = false;
            continue;
        }
        if (comment || c == ' ')
            continue;
        if (c == '#') {
            comment = true;
            continue;
        }
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Bytes(const System::MemoryStream& s)
{
    return {s.Data(), s.Data() + s.Length()};
}

inline ravel::blob_t Blob(const std::vector<uint8_t>& bytes)
{
    return ravel::blob_t(bytes.data(), bytes.size());
}

}  // namespace Mirelon::Mapping::test
