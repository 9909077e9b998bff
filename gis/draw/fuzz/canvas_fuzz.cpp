// Coverage-guided fuzzing of the canvases' state and surface operations with damaged values: the
// input is a run of operations on a small canvas of one of the four raster kinds or a GDI canvas
// over a device context, each followed by its arguments: clip rectangles, clip polygons (up to 8
// parts and 256 points, negative counts among them), clip resets and drawing passes, clears of a
// rectangle or the whole surface, origins and brush origins, rectangles, ellipses, rounded
// rectangles and polygons with a pen and brush read from the input, copies from a second canvas
// (of the same kind or any other), a pixel buffer or the canvas itself, pictures of any format
// and small size drawn plain and transformed, and pixel reads.
// Numbers are read as fuzz_numbers.h reads them, NaN, infinities and huge values among them.
// Findings are crashes, sanitizer reports, hangs and allocations above the run's limit.
#include "gis/draw/fuzz/fuzz_canvases.h"
#include "gis/draw/fuzz/fuzz_numbers.h"
#include "gis/draw/gdi_canvas.h"
#include "gis/draw/pixel_buffer.h"
#include "gis/draw/raster_canvas.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Display;

constexpr float kSide = 40;
constexpr int kMaxOperations = 48;
constexpr int kMaxClipParts = 8;
constexpr int kMaxClipPoints = 256;
constexpr int kMaxPolygonPoints = 64;
constexpr uint32_t kMaxPictureSide = 12;
constexpr float kMaxOtherSide = 64;

using draw_fuzz::Float;
using draw_fuzz::Number;

PointF Point(FuzzedDataProvider& in) { return {Float(in), Float(in)}; }

RectF Rect(FuzzedDataProvider& in) { return RectF(Float(in), Float(in), Float(in), Float(in)); }

Pen ReadPen(FuzzedDataProvider& in, const Bitmap* picture)
{
    Pen pen;
    pen.width = Float(in);
    pen.style = in.ConsumeIntegralInRange<int32_t>(0, 6);
    pen.cap = in.ConsumeIntegralInRange<int32_t>(0, 3);
    pen.join = in.ConsumeIntegralInRange<int32_t>(0, 3);
    pen.colour = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool())
        pen.pattern = picture;
    return pen;
}

Brush ReadBrush(FuzzedDataProvider& in, const Bitmap* picture)
{
    static const int32_t kStyles[] = {kBrushSolid, kBrushNone, kBrushPattern,
                                      kBrushHorizontalGradient, kBrushVerticalGradient};
    Brush brush;
    brush.style = kStyles[in.ConsumeIntegralInRange<int>(0, 4)];
    brush.colour = in.ConsumeIntegral<uint32_t>();
    brush.secondColour = in.ConsumeIntegral<uint32_t>();
    brush.pattern = picture;
    return brush;
}

// A picture of any format code and a small size, its pixel bytes from the input.
Bitmap ReadPicture(FuzzedDataProvider& in)
{
    const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(0, kMaxPictureSide);
    const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(0, kMaxPictureSide);
    const int32_t format = in.ConsumeIntegralInRange<int32_t>(-1, 9);
    Bitmap picture(height, width, format);
    if (picture.pixels) {
        const size_t bytes = picture.RowBytes() * picture.height;
        const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(bytes);
        for (size_t i = 0; i < bytes; ++i)
            picture.pixels[i] = fill.empty() ? uint8_t(i * 37) : fill[i % fill.size()];
    }
    return picture;
}

// One of the raster kinds, or every fourth kind a GDI canvas over a device context of its own;
// every eighth raster kind is the rgb565 canvas without alpha, which the shared kinds leave out.
std::unique_ptr<Canvas> MakeCanvas(uint8_t kind, float side = kSide)
{
    if (kind % 8 == 7)
        return std::make_unique<RasterCanvas565>(side, side, (kind & 0x10) != 0);
    if (kind % 4 != 3)
        return draw_fuzz::MakeCanvas(kind, side);
    auto surface = platform::CreateDibSection(int(side), int(side), platform::PixelFormat::Bgra32,
                                              platform::RowOrder::TopDown);
    std::unique_ptr<platform::DeviceContext> dc = platform::DeviceContext::CreateOver(surface);
    if (!dc)
        return nullptr;
    return std::make_unique<GdiCanvas>(std::move(dc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    std::unique_ptr<Canvas> canvas = MakeCanvas(kind);
    if (!canvas)
        return 0;
    Bitmap picture = ReadPicture(in);
    std::unique_ptr<Canvas> other;
    PixelBuffer buffer(float(in.ConsumeIntegralInRange<int>(0, 16)),
                       float(in.ConsumeIntegralInRange<int>(0, 16)), in.ConsumeBool());

    std::vector<PointF> points;
    std::vector<int32_t> counts;
    for (int op = 0; op < kMaxOperations && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            canvas->SetClipRect(Rect(in));
            break;
        case 1: {
            // Counts may be negative or claim fewer points than follow; the points array always
            // holds what the non-negative counts ask for, as the canvas's callers guarantee.
            points.clear();
            counts.clear();
            const int parts = in.ConsumeIntegralInRange<int>(0, kMaxClipParts);
            int total = 0;
            for (int p = 0; p < parts; ++p) {
                const int n = in.ConsumeIntegralInRange<int>(-2, kMaxClipPoints - total);
                counts.push_back(n);
                for (int i = 0; i < n; ++i)
                    points.push_back(Point(in));
                total += n > 0 ? n : 0;
            }
            canvas->SetClipPolygons(points.data(), counts.data(), int32_t(counts.size()));
            break;
        }
        case 2:
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: canvas->ResetClip(); break;
            case 1: canvas->BeginDraw(); break;
            default: canvas->EndDraw(); break;
            }
            break;
        case 3: {
            const Colour colour = in.ConsumeIntegral<uint32_t>();
            if (in.ConsumeBool()) {
                const RectF rect = Rect(in);
                canvas->Clear(colour, &rect);
            } else {
                canvas->Clear(colour, nullptr);
            }
            break;
        }
        case 4:
            canvas->SetOrigin(Point(in));
            break;
        case 5:
            canvas->SetBrushOrigin(Point(in));
            break;
        case 6: {
            const Pen pen = ReadPen(in, &picture);
            const Brush brush = ReadBrush(in, &picture);
            const RectF rect = Rect(in);
            if (in.ConsumeBool())
                canvas->DrawRect(&pen, &brush, rect, Point(in), Point(in));
            else
                canvas->DrawRect(&pen, &brush, rect);
            break;
        }
        case 7: {
            const Pen pen = ReadPen(in, &picture);
            const Brush brush = ReadBrush(in, &picture);
            canvas->DrawEllipse(&pen, &brush, Float(in), Float(in), Float(in), Float(in));
            break;
        }
        case 8: {
            const Pen pen = ReadPen(in, &picture);
            const Brush brush = ReadBrush(in, &picture);
            canvas->DrawRoundRect(&pen, &brush, Rect(in), Float(in));
            break;
        }
        case 9: {
            const Pen pen = ReadPen(in, &picture);
            const Brush brush = ReadBrush(in, &picture);
            std::vector<PointF> polygon;
            const int n = in.ConsumeIntegralInRange<int>(0, kMaxPolygonPoints);
            for (int i = 0; i < n; ++i)
                polygon.push_back(Point(in));
            canvas->DrawPolygon(&pen, &brush, polygon.data(), int32_t(polygon.size()));
            break;
        }
        case 10:
            // A second canvas of a size from the input, bounded as windows are: made by the
            // canvas itself or, so that copies between unlike layouts are reached, of any kind.
            if (in.ConsumeBool())
                other = canvas->CreateCompatible(
                    std::min(Float(in), kMaxOtherSide), std::min(Float(in), kMaxOtherSide));
            else
                other = MakeCanvas(in.ConsumeIntegral<uint8_t>(),
                                   float(in.ConsumeIntegralInRange<int>(1, int(kMaxOtherSide))));
            if (other && in.ConsumeBool())
                other->Clear(in.ConsumeIntegral<uint32_t>(), nullptr);
            break;
        case 11: {
            System::ClassIdObject* sources[] = {canvas.get(), other.get(), &buffer};
            System::ClassIdObject* source = sources[in.ConsumeIntegralInRange<int>(0, 2)];
            if (source)
                canvas->DrawImage(source, Point(in), Rect(in), in.ConsumeIntegral<uint8_t>() & 1);
            break;
        }
        case 12:
            picture = ReadPicture(in);
            break;
        case 13:
            canvas->DrawBitmap(&picture, Rect(in), in.ConsumeBool(),
                               in.ConsumeIntegralInRange<int>(-1, 256));
            break;
        case 14: {
            const PointF centre = Point(in);
            const double angle = Number(in, true);
            const bool topDown = in.ConsumeBool();
            const int opacity = in.ConsumeIntegralInRange<int>(-1, 256);
            const double scaleX = Number(in, true);
            const double scaleY = Number(in, true);
            const uint8_t bits = in.ConsumeIntegral<uint8_t>();
            canvas->DrawBitmapTransformed(&picture, centre, angle, topDown, opacity, scaleX,
                                          scaleY, (bits & 1) != 0, (bits & 2) != 0);
            break;
        }
        default:
            canvas->GetPixel(Float(in), Float(in));
            break;
        }
    }
    return 0;
}
