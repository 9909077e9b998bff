// Coverage-guided fuzzing of strokes and fills drawn from damaged map data. The input gives
//   flags (surface kind, tilted view, conversion, drawing kind), the transformation (scale, dpi,
//   units, centre, rotation), the pen (width, style, cap, join, offset, up to 40 dash lengths),
//   the brush (style, colours, gradient ends, the first also the brush origin), the clip (none,
//   a rectangle or polygons), the canvas origin, and up to 8 parts of up to 64 map points in all;
// numbers are read as fuzz_numbers.h reads them, NaN, infinities and huge values among them.
// The points reach the device as the symbols' shapes do (whole-shape conversion, no clamp) or
// point by point (clamped), and are drawn on a small raster canvas as polylines, polygons,
// single lines, an ellipse and a rounded rectangle.
// Findings are crashes, sanitizer reports, hangs and allocations above the run's limit.
#include "core/shape.h"
#include "gis/draw/display_transformation.h"
#include "gis/draw/fuzz/fuzz_canvases.h"
#include "gis/draw/fuzz/fuzz_numbers.h"
#include "gis/draw/raster_canvas.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Display;

constexpr float kSide = 48;
constexpr size_t kMaxPoints = 64;
constexpr int kMaxParts = 8;
constexpr int kMaxDashes = 40;

using draw_fuzz::Float;
using draw_fuzz::Number;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    std::unique_ptr<RasterCanvas> canvas = draw_fuzz::MakeCanvas(flags & 3, kSide);
    canvas->Clear(kOpaqueWhite, nullptr);

    DisplayTransformation t(RectF(0, 0, kSide, kSide), in.ConsumeIntegralInRange<int32_t>(0, 13),
                            96, 1);
    t.SetPerspective((flags & 4) != 0);
    const double dpi = Number(in, true);
    if (dpi != 0)
        t.SetDpi(dpi);
    t.SetCenterAndScale({Number(in, true), Number(in, true)}, Number(in, true));
    t.SetRotation(Number(in, true));

    Pen pen;
    pen.width = Float(in);
    pen.style = in.ConsumeIntegralInRange<int32_t>(0, 6);
    pen.cap = in.ConsumeIntegralInRange<int32_t>(0, 3);
    pen.join = in.ConsumeIntegralInRange<int32_t>(0, 3);
    pen.offset = Float(in);
    pen.colour = in.ConsumeIntegral<uint32_t>();
    const int dashes = in.ConsumeIntegralInRange<int>(0, kMaxDashes);
    for (int i = 0; i < dashes; ++i)
        pen.dashes.push_back(Float(in));

    Brush brush;
    static const int32_t kBrushStyles[] = {kBrushSolid, kBrushNone, kBrushPattern,
                                           kBrushHorizontalGradient, kBrushVerticalGradient};
    brush.style = kBrushStyles[in.ConsumeIntegralInRange<int>(0, 4)];
    brush.colour = in.ConsumeIntegral<uint32_t>();
    brush.secondColour = in.ConsumeIntegral<uint32_t>();
    const PointF gradientStart{Float(in), Float(in)};
    const PointF gradientEnd{Float(in), Float(in)};
    // A small picture for pattern brushes and, with the flag, the pen.
    Bitmap picture(2, 3, kBitmap32);
    if (picture.pixels)
        for (size_t i = 0; i < picture.RowBytes() * 2; ++i)
            picture.pixels[i] = uint8_t(i * 37);
    brush.pattern = &picture;
    if (flags & 128)
        pen.pattern = &picture;

    canvas->SetOrigin({Float(in), Float(in)});
    canvas->SetBrushOrigin(gradientStart);  // pattern pictures start there
    const uint8_t clip = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    std::vector<PointF> clipPoints;
    std::vector<int32_t> clipCounts;
    if (clip == 1) {
        canvas->SetClipRect(RectF(Float(in), Float(in), Float(in), Float(in)));
    } else if (clip == 2) {
        const int parts = in.ConsumeIntegralInRange<int>(1, 3);
        for (int p = 0; p < parts; ++p) {
            const int n = in.ConsumeIntegralInRange<int>(0, 8);
            clipCounts.push_back(n);
            for (int i = 0; i < n; ++i)
                clipPoints.push_back({Float(in), Float(in)});
        }
        canvas->SetClipPolygons(clipPoints.data(), clipCounts.data(), int32_t(clipCounts.size()));
    }

    // The map points, in parts.
    const int parts = in.ConsumeIntegralInRange<int>(1, kMaxParts);
    std::vector<double> xy;
    std::vector<int32_t> starts;
    for (int p = 0; p < parts && xy.size() / 2 < kMaxPoints; ++p) {
        starts.push_back(int32_t(xy.size() / 2));
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, kMaxPoints - xy.size() / 2);
        for (size_t i = 0; i < n; ++i) {
            xy.push_back(Number(in, true));
            xy.push_back(Number(in, true));
        }
    }
    const int32_t pointCount = int32_t(xy.size() / 2);

    std::vector<PointF> device;
    std::vector<int32_t> counts;
    if (flags & 8) {
        // As the symbols draw: the whole shape, duplicates dropped, short parts padded.
        ravel::shp_t shape;
        const int32_t code = (flags & 16) ? ravel::shape_general_polygon : ravel::shape_general_polyline;
        shape.init(code, pointCount, int32_t(starts.size()));
        if (pointCount > 0)
            shape.set_points(xy.data(), pointCount);
        for (size_t i = 0; i < starts.size(); ++i)
            shape.parts()[i] = starts[i];
        shape.update_info();
        const DeviceShape d = t.ShapeToDevice(shape);
        int32_t total = 0;
        for (int32_t i = 0; i < d.partCount; ++i) {
            counts.push_back(d.partCounts[i]);
            total += d.partCounts[i];
        }
        device.assign(d.points, d.points + total);
        t.ReleaseShapeBuffers();
    } else {
        std::vector<PointD> map;
        for (int32_t i = 0; i < pointCount; ++i)
            map.push_back({xy[2 * size_t(i)], xy[2 * size_t(i) + 1]});
        device.resize(map.size());
        t.MapToDevice(map.data(), int32_t(map.size()), device.data());
        for (size_t p = 0; p < starts.size(); ++p)
            counts.push_back((p + 1 < starts.size() ? starts[p + 1] : pointCount) - starts[p]);
    }
    if (device.empty())
        return 0;

    switch ((flags >> 5) & 3) {
    case 0:
        canvas->DrawPolyPolygon(&pen, &brush, device.data(), counts.data(), int32_t(counts.size()),
                                gradientStart, gradientEnd);
        break;
    case 1:
        canvas->DrawPolyPolygon(&pen, &brush, device.data(), counts.data(), int32_t(counts.size()));
        break;
    case 2:
        for (size_t p = 0, first = 0; p < counts.size(); first += size_t(counts[p]), ++p)
            canvas->DrawPolyline(&pen, device.data() + first, counts[p]);
        break;
    default:
        canvas->DrawLine(&pen, device.front(), device.back());
        canvas->DrawEllipse(&pen, &brush, device.front(), device.back());
        canvas->DrawRoundRect(&pen, &brush, RectF(device.front().x, device.front().y,
                                                  device.back().x, device.back().y),
                              float(Number(in, false)));
        canvas->DrawPoint(&pen, &brush, device.front());
        break;
    }
    return 0;
}
