/*
 * Gives the raster canvases their pixel memory, clipping, clearing and pixel reads. A constructor
 * makes or borrows the memory, works out the first drawing row and a signed stride, and passes
 * Attach an engine for that pixel layout; Attach then resets the clip and clears the surface.
 * Later calls go through engine_, so a canvas without memory gets a 0 x 0 engine instead of a null
 * pointer. The clip lives in three places, the rasteriser's box, the renderer's box and the
 * polygon region, and the two boxes have to be set together.
 */
#include "gis/draw/raster_canvas.h"

#include "gis/draw/raster_engine.h"
#include "platform/device_context.h"
#include "platform/screen.h"
#include "platform/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace Mirelon::Display {

namespace {

using detail::Bgra32Pixels;
using detail::RasterEngine;
using detail::Rgb565Pixels;

// Float coordinates become pixels by truncation; far-out and undefined values are bounded so
// that the conversion stays defined.
int TruncToInt(double v)
{
    // std::clamp passes NaN through, and converting NaN to int is undefined, so it is caught
    // first.
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, -1e9, 1e9));
}

// The side of a surface from a float size: truncated, 0 when not in 1..kMaxSide.
int SideOf(float size)
{
    // Written as a negated comparison so that NaN is refused too.
    if (!(size >= 1) || size > float(platform::Surface::kMaxSide))
        return 0;
    return int(size);
}

// Joins one pixel layout to the AGG renderers behind the virtual RasterEngine interface, so the
// canvas code stays free of templates.
template <class Pixels>
class PixelEngine final : public RasterEngine {
public:
    PixelEngine(int width, int height, Pixels pixels)
        : RasterEngine(width, height),
          pixels_(pixels),
          format_(pixels_, width, height, region, regionActive),
          base_(format_),
          solid_(base_)
    {
    }

    // This box includes its right and bottom pixels, while the rasteriser's box ends at the edge
    // after them. Callers therefore pass x2 - 1 and y2 - 1 here.
    void SetRendererClip(int x1, int y1, int x2, int y2) override
    {
        // The renderer normalises the box it is given, which would turn the empty (1, 1, 0, 0)
        // into the top-left 2 x 2 pixels; an empty box is set as "admits nothing" instead.
        if (x1 > x2 || y1 > y2)
            base_.reset_clipping(false);
        else
            base_.clip_box(x1, y1, x2, y2);
    }
    agg::rect_i RendererClip() const override { return base_.clip_box(); }

    void RenderSolid(const agg::rgba8& colour) override
    {
        solid_.color(colour);
        agg::render_scanlines(rasteriser, scanline, solid_);
    }

    void RenderSpans(detail::SpanSource& spans) override
    {
        // AGG takes its span generator as a template argument with prepare and generate; this
        // adapter forwards to the virtual SpanSource.
        struct Generator {
            detail::SpanSource* source;
            void prepare() {}
            void generate(agg::rgba8* span, int x, int y, unsigned length)
            {
                source->Generate(span, x, y, length);
            }
        } generator{&spans};
        agg::render_scanlines_aa(rasteriser, scanline, base_, allocator_, generator);
    }

    Colour Get(int x, int y) const override { return pixels_.Get(x, y); }

    void Put(int x, int y, Colour colour) override
    {
        // The colour word has red in its low byte: 0x000000ff becomes 0xf800. The 565 branch
        // writes the colour word only and leaves the alpha plane alone.
        if constexpr (std::is_same_v<Pixels, Rgb565Pixels>) {
            *pixels_.At(x, y) = ToRgb565(colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff);
        } else {
            pixels_.Copy(x, y, detail::ToAgg(colour));
        }
    }

    void PutRow(int x, int y, int len, Colour colour) override
    {
        // ClearPixels can pass a length of zero or less when its rectangle misses the clip box
        // sideways; cast to unsigned, a negative one would become a huge count.
        if (len > 0)
            pixels_.CopyColourRow(x, y, unsigned(len), detail::ToAgg(colour));
    }

    // Row by row: the first row is written, every other row copied from it.
    void Fill(Colour colour) override
    {
        if (width <= 0 || height <= 0)
            return;
        // Rows are copied one at a time through At because the stride may be negative or include
        // padding, which one block copy could not follow.
        const size_t rowBytes = size_t(width) * (std::is_same_v<Pixels, Bgra32Pixels> ? 4 : 2);
        PutRow(0, 0, width, colour);
        const void* first = pixels_.At(0, 0);
        for (int y = 1; y < height; ++y)
            std::memcpy(pixels_.At(0, y), first, rowBytes);
    }

    AlphaPlane* Alpha() override
    {
        if constexpr (std::is_same_v<Pixels, Rgb565Pixels>)
            return pixels_.alpha.bytes ? &pixels_.alpha : nullptr;
        return nullptr;
    }

private:
    using Format = detail::ClippedPixelFormat<Pixels>;
    using Base = agg::renderer_base<Format>;

    // Declaration order matters: members are constructed in this order, and each of format_, base_
    // and solid_ is built on the one before it.
    Pixels pixels_;
    Format format_;
    Base base_;
    agg::renderer_scanline_aa_solid<Base> solid_;
    agg::span_allocator<agg::rgba8> allocator_;
};

std::unique_ptr<RasterEngine> EmptyEngine()
{
    return std::make_unique<PixelEngine<Bgra32Pixels>>(0, 0, Bgra32Pixels{});
}

}  // namespace

RasterCanvas::RasterCanvas(bool bottomUp) : bottomUp_(bottomUp) {}

RasterCanvas::~RasterCanvas() = default;

void RasterCanvas::Attach(std::unique_ptr<detail::RasterEngine> engine)
{
    // The engine comes first because both calls below use it. ResetClip also switches the polygon
    // region off, so the clear passes no mask to the alpha plane.
    engine_ = std::move(engine);
    ResetClip();
    ClearPixels(0x00ffffffu, nullptr, false);
}

int32_t RasterCanvas::Width() const { return engine_->width; }
int32_t RasterCanvas::Height() const { return engine_->height; }

void RasterCanvas::SetClipRect(const RectF& rect)
{
    // The origin is added once, here; a later SetOrigin does not move a clip that is already set.
    RectF shifted(rect.x1 + origin_.x, rect.y1 + origin_.y, rect.x2 + origin_.x,
                  rect.y2 + origin_.y);
    int x1 = TruncToInt(shifted.x1), y1 = TruncToInt(shifted.y1);
    int x2 = TruncToInt(shifted.x2), y2 = TruncToInt(shifted.y2);
    // Corners may come in either order.
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    const int w = engine_->width, h = engine_->height;
    // The right edge may equal w since it is exclusive. On a surface 100 wide, x from 4.5 to 30.7
    // becomes 4 to 30, and the renderer gets columns 4 to 29. A rectangle wholly to the right
    // collapses to 100, 100 and counts as empty.
    x1 = std::clamp(x1, 0, w);
    x2 = std::clamp(x2, 0, w);
    y1 = std::clamp(y1, 0, h);
    y2 = std::clamp(y2, 0, h);
    engine_->rasteriser.clip_box(x1, y1, x2, y2);
    if (x1 < x2 && y1 < y2)
        engine_->SetRendererClip(x1, y1, x2 - 1, y2 - 1);
    else
        engine_->SetRendererClip(1, 1, 0, 0);  // admits nothing
    // Keeps the surface coordinates, origin included, as they were before truncating, ordering and
    // clamping; GetClipRect returns these.
    clipRect_ = shifted;
}

void RasterCanvas::SetClipPolygons(const PointF* points, const int32_t* counts, int32_t partCount)
{
    // Missing input becomes a region without parts, and the region is still made active below;
    // only ResetClip turns it off.
    if (points == nullptr || counts == nullptr || partCount <= 0)
        partCount = 0;
    std::vector<double> xy;
    std::vector<int32_t> parts(size_t(partCount), 0);
    size_t index = 0;
    for (int32_t p = 0; p < partCount; ++p) {
        // A negative count becomes an empty part and uses up no points: counts 3, -1, 4 give parts
        // 3, 0, 4 over points 0 to 6. The points go in as given, without the origin.
        const int32_t n = std::max(counts[p], 0);
        parts[size_t(p)] = n;
        for (int32_t i = 0; i < n; ++i, ++index) {
            xy.push_back(points[index].x);
            xy.push_back(points[index].y);
        }
    }
    engine_->region.Build(partCount, xy.data(), parts.data());
    engine_->regionActive = true;
}

void RasterCanvas::ResetClip()
{
    const int w = engine_->width, h = engine_->height;
    // For an empty surface w - 1 would be -1, and the renderer would reorder that box into one
    // that admits pixels.
    if (w > 0 && h > 0)
        engine_->SetRendererClip(0, 0, w - 1, h - 1);
    else
        engine_->SetRendererClip(1, 1, 0, 0);
    engine_->rasteriser.clip_box(0, 0, w, h);
    clipRect_ = RectF(0, 0, float(w), float(h));
    engine_->regionActive = false;
    engine_->region = ClipRegion();
}

void RasterCanvas::ClearPixels(Colour colour, const RectF* rect, bool addOrigin)
{
    const int w = engine_->width, h = engine_->height;
    if (w == 0 || h == 0)
        return;
    AlphaPlane* alpha = engine_->Alpha();
    const ClipRegion* mask = engine_->regionActive ? &engine_->region : nullptr;
    const uint8_t a = uint8_t(colour >> 24);
    // Without a rectangle the colour covers the whole surface regardless of any clip, while the
    // alpha plane is filled with the polygon mask passed along if one is active.
    if (rect == nullptr) {
        engine_->Fill(colour);
        if (alpha)
            for (int y = 0; y < h; ++y)
                alpha->FillAlphaSpan(mask, 0, y, w, a);
        return;
    }
    const float dx = addOrigin ? origin_.x : 0, dy = addOrigin ? origin_.y : 0;
    const agg::rect_i clip = engine_->RendererClip();
    const int x1 = std::max(TruncToInt(rect->x1 + dx), clip.x1);
    const int y1 = std::max(TruncToInt(rect->y1 + dy), clip.y1);
    // The rectangle's right and bottom are exclusive but the clip box is inclusive, hence the - 1:
    // x from 2 to 5 clears columns 2, 3 and 4. An empty clip (1, 1, 0, 0) gives y1 >= 1 and y2 <=
    // 0, so the loop does not run.
    const int x2 = std::min(TruncToInt(rect->x2 + dx) - 1, clip.x2);
    const int y2 = std::min(TruncToInt(rect->y2 + dy) - 1, clip.y2);
    for (int y = y1; y <= y2; ++y) {
        engine_->PutRow(x1, y, x2 - x1 + 1, colour);
        if (alpha && x1 <= x2)
            alpha->FillAlphaSpan(mask, x1, y, x2 - x1 + 1, a);
    }
}

Colour RasterCanvas::GetPixel(float x, float y)
{
    const int px = TruncToInt(x), py = TruncToInt(y);
    // On a 0 x 0 canvas this test holds for any coordinate, so the engine is never asked for a
    // pixel that does not exist.
    if (px < 0 || py < 0 || px >= engine_->width || py >= engine_->height)
        return 0;
    return engine_->Get(px, py);
}

void RasterCanvas::SetOrigin(const PointF& origin)
{
    origin_ = origin;
    // The path source keeps its own copy for drawing; origin_ serves the clip and clear
    // rectangles. Both have to change together.
    engine_->path.SetOrigin(origin.x, origin.y);
}

void RasterCanvas::MeasureText(const Font*, const char16_t*, int32_t, float* width,
                               float* height, float* ascent)
{
    for (float* out : {width, height, ascent})
        if (out)
            *out = 0;
}

void RasterCanvas::GetFontMetrics(const Font*, float* height, float* ascent, float* size)
{
    for (float* out : {height, ascent, size})
        if (out)
            *out = 0;
}

// --- DIB-section canvases.

DibRasterCanvas::DibRasterCanvas(float width, float height, bool bottomUp, bool rgb565,
                                 bool withAlpha)
    : RasterCanvas(bottomUp)
{
    const int w = SideOf(width), h = SideOf(height);
    const auto format = rgb565 ? platform::PixelFormat::Rgb565 : platform::PixelFormat::Bgra32;
    // If a side is refused or the surface cannot be made, dc_ stays null as well, and CastSurface
    // then does not offer the device context.
    if (w > 0 && h > 0) {
        surface_ = platform::CreateDibSection(w, h, format, platform::RowOrder::BottomUp);
        if (rgb565 && withAlpha && surface_)
            alpha_.assign(size_t(w) * size_t(h), 0);
    }
    if (!surface_) {
        Attach(EmptyEngine());
        return;
    }
    dc_ = platform::DeviceContext::CreateMemory();
    previous_ = dc_->SelectSurface(surface_);

    // Drawing row 0 is the displayed top row unless bottomUp asks for the other way.
    const ptrdiff_t topDownStride = surface_->Order() == platform::RowOrder::TopDown
                                        ? surface_->Stride()
                                        : -ptrdiff_t(surface_->Stride());
    // Drawing row y is at first + y * stride. With 3 rows of 400 bytes stored bottom-up, Row(0) is
    // at byte 800 and the stride is -400; with bottomUp set, drawing starts at Row(2), byte 0,
    // with stride 400.
    uint8_t* first = bottomUp ? surface_->Row(h - 1) : surface_->Row(0);
    const ptrdiff_t stride = bottomUp ? -topDownStride : topDownStride;

    bitmap_.pixels = surface_->Bits();
    bitmap_.width = uint32_t(w);
    bitmap_.height = uint32_t(h);
    bitmap_.format = rgb565 ? kBitmap16d : kBitmap32;
    // The surface keeps ownership of this memory; bitmap_ only describes it.
    bitmap_.ownsPixels = false;

    if (rgb565) {
        Rgb565Pixels pixels{first, stride, {}};
        // The plane points into alpha_, so that vector must not be resized while the engine
        // exists.
        if (withAlpha)
            pixels.alpha = AlphaPlane{alpha_.data(), w, h, w};
        Attach(std::make_unique<PixelEngine<Rgb565Pixels>>(w, h, pixels));
    } else {
        Attach(std::make_unique<PixelEngine<Bgra32Pixels>>(w, h, Bgra32Pixels{first, stride}));
    }
}

DibRasterCanvas::~DibRasterCanvas()
{
    // The engine goes first because it points into the surface's pixels. The old surface is then
    // selected back, since members are destroyed in reverse order and surface_ is released before
    // dc_, which must not still have it selected.
    engine_.reset();
    if (dc_)
        dc_->SelectSurface(previous_);
}

// The result is a void pointer, so each cast first moves to the exact base class the id stands
// for; with several bases their addresses can differ. The concrete class passes self for its own
// id.
void* DibRasterCanvas::CastSurface(int32_t id, int32_t ownId, void* self)
{
    if (id == CanvasClassIds::Canvas)
        return static_cast<Canvas*>(this);
    if (id == ownId)
        return self;
    if (id == CanvasClassIds::DeviceContextSurface && dc_)
        return static_cast<DeviceContextSurface*>(this);
    return nullptr;
}

// --- Image canvas.

ImageCanvas::ImageCanvas(float width, float height, bool bottomUp) : RasterCanvas(bottomUp)
{
    const int w = SideOf(width), h = SideOf(height);
    if (w > 0 && h > 0)
        bitmap_ = Bitmap(uint32_t(h), uint32_t(w), kBitmap32);
    if (bitmap_.pixels == nullptr) {
        Attach(EmptyEngine());
        return;
    }
    const ptrdiff_t rowBytes = ptrdiff_t(bitmap_.RowBytes());
    // The memory stays top-down in both cases; bottomUp only starts drawing at the last row and
    // steps backwards.
    uint8_t* first = bottomUp ? bitmap_.pixels + (h - 1) * rowBytes : bitmap_.pixels;
    Attach(std::make_unique<PixelEngine<Bgra32Pixels>>(
        w, h, Bgra32Pixels{first, bottomUp ? -rowBytes : rowBytes}));
}

ImageCanvas::ImageCanvas(Bitmap& bitmap) : RasterCanvas(false)
{
    // The size is limited before the cast to int, so a huge width cannot turn negative. A side
    // that was cut no longer equals the bitmap's own and is refused below.
    const int w = int(std::min<uint32_t>(bitmap.width, platform::Surface::kMaxSide));
    const int h = int(std::min<uint32_t>(bitmap.height, platform::Surface::kMaxSide));
    if (bitmap.format != kBitmap32 || bitmap.pixels == nullptr || w == 0 || h == 0 ||
        uint32_t(w) != bitmap.width || uint32_t(h) != bitmap.height) {
        Attach(EmptyEngine());
        return;
    }
    bitmap_.pixels = bitmap.pixels;
    bitmap_.width = bitmap.width;
    bitmap_.height = bitmap.height;
    bitmap_.format = kBitmap32;
    bitmap_.ownsPixels = false;
    Attach(std::make_unique<PixelEngine<Bgra32Pixels>>(
        w, h, Bgra32Pixels{bitmap.pixels, ptrdiff_t(bitmap.RowBytes())}));
}

void* ImageCanvas::CastTo(int32_t id)
{
    if (id == CanvasClassIds::Canvas)
        return static_cast<Canvas*>(this);
    if (id == kSurfaceId)
        return this;
    if (id == CanvasClassIds::PixelBuffer)
        return static_cast<PixelBufferSurface*>(this);
    return nullptr;
}

// Independent of BottomUp(): on a bottom-up canvas the first row given here is the last drawing
// row.
PixelRows ImageCanvas::Rows() const
{
    // The bitmap is stored top-down: memory row 0 is the displayed top row.
    return PixelRows{bitmap_.pixels, int32_t(bitmap_.width), int32_t(bitmap_.height),
                     ptrdiff_t(bitmap_.RowBytes())};
}

std::unique_ptr<Canvas> ImageCanvas::CreateCompatible(float width, float height)
{
    return std::make_unique<ImageCanvas>(width, height, BottomUp());
}

// --- Factory.

std::unique_ptr<Canvas> CreateRasterCanvas(bool bottomUp, float width, float height,
                                           bool withAlpha)
{
    const platform::ScreenFormat screen = platform::GetScreenFormat();
    std::unique_ptr<RasterCanvas> canvas;
    // The masks matter only at 16 bits per pixel. A 5-5-5 screen, with green mask 0x03e0, matches
    // no class and gives null.
    if (screen.bitsPerPixel != 16) {
        canvas = std::make_unique<RasterCanvas32>(width, height, bottomUp);
    } else if (screen.redMask == 0xf800 && screen.greenMask == 0x07e0 &&
               screen.blueMask == 0x001f) {
        if (withAlpha)
            canvas = std::make_unique<RasterCanvas565A>(width, height, bottomUp);
        else
            canvas = std::make_unique<RasterCanvas565>(width, height, bottomUp);
    } else {
        return nullptr;
    }
    // Constructors do not report failure; a canvas without pixel memory shows it by its zero
    // width.
    if (canvas->Width() == 0)
        return nullptr;
    return canvas;
}

}  // namespace Mirelon::Display
