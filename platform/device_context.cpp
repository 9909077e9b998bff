// The device context over a memory surface: state, clipping, primitives and copies. Areas and wide
// strokes are rasterised by raster_agg.cpp, glyphs come from text_freetype.cpp; one-pixel lines are
// integer lines drawn here.
#include "platform/device_context.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/dc_detail.h"
#include "platform/object_counts.h"
#include "platform/screen.h"
#include "platform/utf16.h"

namespace platform {

using detail::Path;
using detail::PathVertex;

namespace {

// Coordinates beyond this (device pixels) are clamped before rasterising, so that the integer
// line arithmetic (products of two extents, below 2^63) cannot overflow; nothing that large is
// ever visible.
constexpr long long kCoordinateLimit = 1LL << 29;

// Takes 64 bits so that callers can form sums such as coordinate plus origin without overflow; the
// sum must be widened before the call, not after it.
int ClampCoordinate(long long v) { return int(std::clamp(v, -kCoordinateLimit, kCoordinateLimit)); }

// The pixel region a device context may draw into: the surface cut by the clip.
struct ClipMask {
    Rect bounds;                                         // nothing outside it is drawable
    bool complex = false;                                // rows below hold the drawable spans
    // Filled only for a complex clip. Index 0 is row bounds.top, and a row without spans is one
    // where nothing may be drawn.
    std::vector<std::vector<std::pair<int, int>>> rows;  // per row of bounds: [x0, x1) sorted
};

// Turns an aliased fill into a clip mask: State::Mask sizes the rows for the mask's bounds and
// then fills the clip polygons with this sink, so that each inside span becomes a drawable span of
// its row. Partial coverage is dropped, since a pixel is either in the clip or not.
class MaskBuilder : public detail::SpanSink {
public:
    explicit MaskBuilder(ClipMask* mask) : mask_(mask) {}
    void Span(int y, int x0, int x1) override {
        // Indexes without a check: it relies on the rasteriser having been given the mask's own
        // bounds, which keep y within the rows.
        mask_->rows[std::size_t(y - mask_->bounds.top)].emplace_back(x0, x1);
    }
    void CoverSpan(int, int, int, const std::uint8_t*) override {}

private:
    ClipMask* mask_;
};

// Calls f(xa, xb) for the drawable parts of pixels x0..x1-1 of row y.
template <class F>
void ForEachVisible(const ClipMask& mask, const Rect* limit, int y, int x0, int x1, F&& f) {
    // The limit narrows a copy of the bounds and is null where only the clip counts. What reaches
    // f is a non-empty range inside the mask's bounds, which lets the writers called from f do
    // without range checks.
    Rect b = mask.bounds;
    if (limit) b = Intersect(b, *limit);
    if (y < b.top || y >= b.bottom) return;
    x0 = std::max(x0, b.left);
    x1 = std::min(x1, b.right);
    if (x0 >= x1) return;
    if (!mask.complex) {
        f(x0, x1);
        return;
    }
    // Rows are counted from mask.bounds.top, not from b.top, which the limit may have moved down:
    // with bounds from 10 and a limit from 14, row 15 is still rows[5]. One run can give several
    // calls of f, one for each span it meets.
    for (const auto& span : mask.rows[std::size_t(y - mask.bounds.top)]) {
        const int a = std::max(x0, span.first);
        const int c = std::min(x1, span.second);
        if (a < c) f(a, c);
    }
}

Argb OpaqueFromRgb(Rgb c) { return MakeArgb(0xff, RedOf(c), GreenOf(c), BlueOf(c)); }

Rgb RgbFromArgb(Argb p) {
    return MakeRgb(std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p));
}

enum class PixelOp { Copy, Xor };

// Writes a colour over pixels x0..x1-1 of one row.
void WriteRun(Surface& s, int y, int x0, int x1, Rgb colour, PixelOp op) {
    // There are no range checks here: y and x0..x1 must already be cut to the surface, as
    // ForEachVisible does.
    std::uint8_t* row = s.Row(y);
    if (s.Format() == PixelFormat::Bgra32) {
        std::uint8_t* p = row + std::size_t(x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
            // Copy makes the pixel opaque. Xor leaves the alpha byte alone, so drawing the same
            // colour twice brings back the old pixel.
            if (op == PixelOp::Copy) {
                p[0] = BlueOf(colour);
                p[1] = GreenOf(colour);
                p[2] = RedOf(colour);
                p[3] = 0xff;
            } else {
                p[0] ^= BlueOf(colour);
                p[1] ^= GreenOf(colour);
                p[2] ^= RedOf(colour);
            }
        }
    } else {
        // The colour is reduced to 16 bits before the xor, so that a second xor with it restores
        // the pixel exactly. Pixels are read and written low byte first, a byte at a time, which
        // keeps the layout the same on a host of either byte order.
        const std::uint16_t v = ArgbToRgb565(OpaqueFromRgb(colour));
        std::uint8_t* p = row + std::size_t(x0) * 2;
        for (int x = x0; x < x1; ++x, p += 2) {
            std::uint16_t d = std::uint16_t(p[0] | (p[1] << 8));
            d = op == PixelOp::Copy ? v : std::uint16_t(d ^ v);
            p[0] = std::uint8_t(d);
            p[1] = std::uint8_t(d >> 8);
        }
    }
}

std::uint8_t BlendChannel(int source, int destination, int cover) {
    // Adding 127 rounds the division to the nearest value. Cover 0 gives back the destination and
    // 255 the source; source 200 over destination 100 at cover 128 gives (25600 + 12700 + 127) /
    // 255 = 150.
    return std::uint8_t((source * cover + destination * (255 - cover) + 127) / 255);
}

// Blends a colour with coverage into one pixel; alpha grows toward opaque by the coverage.
void BlendPixel(Surface& s, std::uint8_t* row, int x, Rgb colour, int cover) {
    if (s.Format() == PixelFormat::Bgra32) {
        // Alpha is blended toward 0xff like a channel of its own: a pixel with alpha 0 at cover
        // 128 ends with alpha 128, and an opaque pixel stays opaque.
        std::uint8_t* p = row + std::size_t(x) * 4;
        p[0] = BlendChannel(BlueOf(colour), p[0], cover);
        p[1] = BlendChannel(GreenOf(colour), p[1], cover);
        p[2] = BlendChannel(RedOf(colour), p[2], cover);
        p[3] = BlendChannel(0xff, p[3], cover);
    } else {
        std::uint8_t* p = row + std::size_t(x) * 2;
        // The 16-bit pixel is widened to eight bits a channel for the blend and packed again
        // afterwards. The alpha passed along is a constant, as the stored format has none.
        const Argb d = Rgb565ToArgb(std::uint16_t(p[0] | (p[1] << 8)));
        const Argb blended =
            MakeArgb(0xff, BlendChannel(RedOf(colour), std::uint8_t(d >> 16), cover),
                     BlendChannel(GreenOf(colour), std::uint8_t(d >> 8), cover),
                     BlendChannel(BlueOf(colour), std::uint8_t(d), cover));
        const std::uint16_t v = ArgbToRgb565(blended);
        p[0] = std::uint8_t(v);
        p[1] = std::uint8_t(v >> 8);
    }
}

// A sink that paints the rasteriser's output through the clip.
class PaintSink : public detail::SpanSink {
public:
    // Keeps references to the surface and the mask and the bare limit pointer, so a sink is built
    // for a single raster call. It must not outlive them or be kept across a change of clip or
    // surface.
    PaintSink(Surface& surface, const ClipMask& mask, const Rect* limit, Rgb colour, PixelOp op)
        : surface_(surface), mask_(mask), limit_(limit), colour_(colour), op_(op) {}
    void Span(int y, int x0, int x1) override {
        ForEachVisible(mask_, limit_, y, x0, x1,
                       [&](int a, int b) { WriteRun(surface_, y, a, b, colour_, op_); });
    }
    void CoverSpan(int y, int x, int length, const std::uint8_t* covers) override {
        std::uint8_t* row = surface_.Row(y);
        ForEachVisible(mask_, limit_, y, x, x + length, [&](int a, int b) {
            for (int i = a; i < b; ++i) {
                // The amounts start at x, the span's own first pixel, while the clip may have
                // moved a to the right; indexing from a would shift the coverage.
                const int cover = covers[i - x];
                if (cover == 0) continue;
                // Full coverage needs no blend, as BlendChannel would return the source value
                // anyway. Whatever remains is blended without regard to the op; the text calls,
                // which produce such spans, pass Copy.
                if (cover == 255 && op_ == PixelOp::Copy) {
                    WriteRun(surface_, y, i, i + 1, colour_, PixelOp::Copy);
                } else {
                    BlendPixel(surface_, row, i, colour_, cover);
                }
            }
        });
    }

private:
    Surface& surface_;
    const ClipMask& mask_;
    const Rect* limit_;
    Rgb colour_;
    PixelOp op_;
};

// On and off lengths of a dashed pen, in pixels; empty for solid pens.
std::vector<int> DashPattern(const Pen& pen) {
    // Lengths scale with the pen: a DashDot pen of width 2 gives 6 on, 4 off, 2 on, 4 off, a
    // period of 16. Each pattern has an even number of entries, so that on and off keep their
    // places when it repeats.
    const int u = pen.Width();
    switch (pen.Style()) {
        case PenStyle::Dash:
            return {3 * u, 2 * u};
        case PenStyle::Dot:
            return {u, 2 * u};
        case PenStyle::DashDot:
            return {3 * u, 2 * u, u, 2 * u};
        case PenStyle::DashDotDot:
            return {3 * u, 2 * u, u, 2 * u, u, 2 * u};
        default:
            return {};
    }
}

// Points of the ellipse with the centre and radii, clockwise on the y-down surface from angle 0.
void AddEllipse(Path* path, double cx, double cy, double rx, double ry) {
    const double r = std::max(rx, ry);
    int n = 8;
    if (r > 0.5) {
        // Enough steps that a chord departs less than 1/20 pixel from the curve.
        const double step = std::acos(std::max(-1.0, 1.0 - 0.05 / r));
        // For radius 10 the step is acos(0.995), about 0.1 radian, which makes 63 points before
        // the rounding below. Radii up to half a pixel keep the 8 points set above.
        n = int(std::ceil(2 * M_PI / step));
    }
    // Rounding up to a multiple of four puts vertices exactly at the four extremes, so that the
    // polygon reaches the full width and height: 63 becomes 64. The upper bound caps the memory a
    // huge ellipse can take.
    n = std::clamp((n + 3) / 4 * 4, 8, 16384);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        path->push_back({cx + rx * std::cos(a), cy + ry * std::sin(a),
                         i == 0 ? PathVertex::kMove : PathVertex::kLine});
    }
    path->push_back({cx + rx, cy, PathVertex::kClose});
}

// Converts between the two path forms. In centre form a vertex (3, 3) names pixel 3; in the corner
// form that the rasteriser reads, that pixel's centre is at 3.5. Hence +0.5 goes from centre to
// corner form and -0.5 goes back.
Path Shifted(const Path& path, double d) {
    Path out(path);
    for (PathVertex& v : out) {
        v.x += d;
        v.y += d;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

struct ClipShape {
    // The clip as it was set, before the surface cuts it; State::Mask derives the drawable spans
    // from it. It is in device pixels, so a later change of the viewport origin does not move it.
    ClipKind kind = ClipKind::None;
    Rect rect;                  // Rectangle: device pixels
    std::vector<Point> points;  // Complex: polygons in device pixels
    // The number of points of each polygon, whose points follow one another in `points`.
    std::vector<int> counts;
    FillMode mode = FillMode::Alternate;
};

// What SaveState and RestoreState copy as a whole. Pen, brush and font are shared pointers, so a
// saved state keeps its objects alive while others are selected. The surface, the path being
// recorded and the resolution are outside it and survive a restore.
struct DrawState {
    std::shared_ptr<Pen> pen = BlackPen();
    std::shared_ptr<Brush> brush = WhiteBrush();
    std::shared_ptr<Font> font = DefaultFont();
    ClipShape clip;
    Point viewportOrigin;
    Point brushOrigin;
    Point position;
    Rgb textColour = MakeRgb(0, 0, 0);
    Rgb backgroundColour = MakeRgb(255, 255, 255);
    BackgroundMode backgroundMode = BackgroundMode::Opaque;
    TextAlign align;
    DrawMode drawMode = DrawMode::Copy;
    FillMode fillMode = FillMode::Alternate;
};

// Everything behind a device context. Drawing calls turn logical coordinates into device pixels
// with Device, then either add to `path` while Recording or draw through Mask, which caches the
// clip cut by the surface. Whatever changes the surface or the clip has to reset maskValid.
struct DeviceContext::State {
    std::shared_ptr<Surface> surface;
    mutable detail::Rasteriser rasteriser;  // reused by every fill and stroke of this context
    DrawState current;
    std::vector<DrawState> saved;
    DeviceTechnology technology = DeviceTechnology::RasterDisplay;
    int pixelsPerInchX = 96;
    int pixelsPerInchY = 96;

    // BeginPath leads to Recording, EndPath to Closed, and stroking, filling or aborting back to
    // None. Only Recording diverts drawing calls into the path, and only Closed lets the path be
    // drawn.
    enum class PathPhase { None, Recording, Closed };
    PathPhase pathPhase = PathPhase::None;
    Path path;  // device pixels, a vertex naming the pixel whose centre it is
    // True while the last figure in `path` can be continued by LineTo. When false, the next LineTo
    // first adds a move to the current position.
    bool pathFigureOpen = false;

    // Mutable because const queries such as GetPixel and GetClipBox may be the first to need the
    // mask and so build it.
    mutable ClipMask mask;
    mutable bool maskValid = false;

    const ClipMask& Mask() const {
        // The mask is built on first use after a change, so a series of clip changes costs only
        // one build. The reference returned is to the cached member, whose contents the next
        // rebuild replaces.
        if (maskValid) return mask;
        mask = ClipMask{};
        const Rect whole{0, 0, surface->Width(), surface->Height()};
        const ClipShape& clip = current.clip;
        switch (clip.kind) {
            case ClipKind::None:
                mask.bounds = whole;
                break;
            case ClipKind::Empty:
                mask.bounds = Rect{};
                break;
            case ClipKind::Rectangle:
                mask.bounds = Intersect(whole, clip.rect);
                break;
            case ClipKind::Complex: {
                mask.bounds = Intersect(whole, clip.rect);  // rect holds the region's box
                mask.complex = true;
                mask.rows.resize(std::size_t(std::max(0, mask.bounds.Height())));
                Path p;
                std::size_t start = 0;
                for (int count : clip.counts) {
                    std::vector<double> xy;
                    for (int i = 0; i < count; ++i) {
                        xy.push_back(clip.points[start + std::size_t(i)].x);
                        xy.push_back(clip.points[start + std::size_t(i)].y);
                    }
                    // The polygons go into one path so that the region's fill mode works across
                    // them, for instance to leave a hole where two rings overlap under the
                    // alternate rule.
                    detail::AddRing(&p, xy.data(), count);
                    start += std::size_t(count);
                }
                MaskBuilder builder(&mask);
                // The bounds passed here must be the mask's own, as the rows were sized from them.
                // This uses the context's only rasteriser, so Mask must not be called from within
                // a sink while another fill is running.
                rasteriser.FillAliased(p, clip.mode, mask.bounds, &builder);
                break;
            }
        }
        maskValid = true;
        return mask;
    }

    Point Device(int x, int y) const {
        // The origin is added in 64 bits and then clamped: x = 2000000000 with an origin of
        // 500000000 would overflow an int, and gives 536870912 instead.
        return Point{ClampCoordinate((long long)x + current.viewportOrigin.x),
                     ClampCoordinate((long long)y + current.viewportOrigin.y)};
    }

    bool Recording() const { return pathPhase == PathPhase::Recording; }

    void Paint(const Path& path, bool stroke, double width, const std::vector<double>& dashes,
               FillMode mode, Rgb colour, PixelOp op, const Rect* limit = nullptr) {
        // Fetched before the rasteriser starts, since building a complex mask uses the same
        // rasteriser. A stroke ignores `mode`, and a fill ignores `width` and `dashes`.
        const ClipMask& m = Mask();
        PaintSink sink(*surface, m, limit, colour, op);
        if (stroke) {
            rasteriser.StrokeAliased(path, width, dashes, m.bounds, &sink);
        } else {
            rasteriser.FillAliased(path, mode, m.bounds, &sink);
        }
    }

    // The draw mode reaches pens and brushes through this. FillRect, SetPixel and text pass Copy
    // and so are not affected by it.
    PixelOp Op() const { return current.drawMode == DrawMode::Xor ? PixelOp::Xor : PixelOp::Copy; }

    // Both tests dereference the selected object without a check, which holds because SelectPen
    // and SelectBrush refuse null.
    bool HasPen() const { return current.pen->Style() != PenStyle::None; }
    bool HasBrush() const { return current.brush->Style() != BrushStyle::Null; }

    // One-pixel lines: the integer line from a to b without b, the dash pattern continuing
    // from *phase.
    void ThinLine(Point a, Point b, const std::vector<int>& dashes, long long* phase) {
        const long long dx = (long long)b.x - a.x;
        const long long dy = (long long)b.y - a.y;
        const long long adx = std::llabs(dx), ady = std::llabs(dy);
        // One pixel is drawn per step along the longer axis, so n is also the pixel count, with b
        // left out. Joined segments therefore do not draw their common pixel twice, which under
        // Xor would erase it. A segment of no length draws nothing.
        const long long n = std::max(adx, ady);
        if (n == 0) return;
        const bool xMajor = adx >= ady;
        const long long am = xMajor ? adx : ady;  // major extent
        const long long an = xMajor ? ady : adx;  // minor extent
        const int sMajor = (xMajor ? dx : dy) > 0 ? 1 : -1;
        const int sMinor = (xMajor ? dy : dx) >= 0 ? 1 : -1;
        const int major0 = xMajor ? a.x : a.y;
        const int minor0 = xMajor ? a.y : a.x;
        const ClipMask& m = Mask();
        // Only steps whose major coordinate lies inside the drawable bounds are visited.
        const int lo = xMajor ? m.bounds.left : m.bounds.top;
        const int hi = xMajor ? m.bounds.right : m.bounds.bottom;
        long long first = 0, last = n;  // [first, last)
        // Solves lo <= major0 + i < hi for the step i, so that a line reaching far outside the
        // surface costs only its visible steps.
        if (sMajor > 0) {
            first = std::max(first, (long long)lo - major0);
            last = std::min(last, (long long)hi - major0);
        } else {
            // The same for a falling coordinate, lo <= major0 - i < hi. From 10 toward 0 within
            // bounds 0..5, the steps run from 6 (pixel 4) to 10 (pixel 0).
            first = std::max(first, (long long)major0 - hi + 1);
            last = std::min(last, (long long)major0 - lo + 1);
        }
        long long total = 0;
        for (int d : dashes) total += d;
        const Rgb colour = current.pen->Colour();
        const PixelOp op = Op();
        for (long long i = first; i < last; ++i) {
            if (total > 0) {
                // The step is counted from the true start of the line, not from the first visible
                // step, so clipping does not shift the dashes. With lengths 1 on and 2 off, step 4
                // gives position 1, which is past the first entry and inside the second, so it is
                // off.
                long long pos = (*phase + i) % total;
                bool on = true;
                for (int d : dashes) {
                    if (pos < d) break;
                    pos -= d;
                    on = !on;
                }
                if (!on) continue;
            }
            // Rounds i * an / am to the nearest integer, halves going away from the start. From
            // (0, 0) to (4, 2) the steps give y = 0, 1, 1, 2. Halves depend on the direction:
            // drawn from (4, 2) back to (0, 0), the pixel at x = 1 has y = 0 instead of 1.
            const long long minor = minor0 + sMinor * ((2 * i * an + am) / (2 * am));
            const long long major = major0 + sMajor * i;
            const int x = int(xMajor ? major : minor);
            const int y = int(xMajor ? minor : major);
            ForEachVisible(m, nullptr, y, x, x + 1,
                           [&](int p, int q) { WriteRun(*surface, y, p, q, colour, op); });
        }
        *phase += n;
    }

    // Strokes a path given in pixel-centre form with the selected pen.
    void StrokeCentrePath(const Path& path) {
        if (!HasPen() || path.empty()) return;
        const Pen& pen = *current.pen;
        // Pens up to one pixel wide take integer lines; wider ones go to the rasteriser as an area
        // around the path.
        if (pen.Width() <= 1) {
            const std::vector<int> dashes = DashPattern(pen);
            // One phase runs through the whole path, so that dashes continue round corners and on
            // into later figures.
            long long phase = 0;
            Point start{}, previous{};
            bool have = false;
            for (const PathVertex& v : path) {
                const Point p{ClampCoordinate(std::llround(v.x)),
                              ClampCoordinate(std::llround(v.y))};
                if (v.command == PathVertex::kMove) {
                    start = previous = p;
                    have = true;
                } else if (have && v.command == PathVertex::kLine) {
                    // Vertices before the first move are ignored, as `have` is still false. The
                    // end pixel of an open figure stays undrawn, because ThinLine leaves out the
                    // end of each segment.
                    ThinLine(previous, p, dashes, &phase);
                    previous = p;
                } else if (have && v.command == PathVertex::kClose) {
                    // The closing segment starts at the last vertex, whose pixel the previous
                    // segment left out, and stops before the start pixel, which the first segment
                    // drew. Later lines go on from the start of the figure.
                    ThinLine(previous, start, dashes, &phase);
                    previous = start;
                }
            }
            return;
        }
        std::vector<double> dashes;
        for (int d : DashPattern(pen)) dashes.push_back(d);
        // The half-pixel shift puts the stroke's middle on the pixel centres that the path names.
        Paint(Shifted(path, 0.5), true, pen.Width(), dashes, FillMode::Winding, pen.Colour(), Op());
    }

    void FillCornerPath(const Path& path, FillMode mode, const Brush& brush, PixelOp op) {
        if (brush.Style() == BrushStyle::Null) return;
        // The path must already be in corner form; callers with a path in centre form shift it by
        // 0.5 first. Only the brush's colour is used.
        Paint(path, false, 0, {}, mode, brush.Colour(), op);
    }

    void AddToPath(const Path& p) { path.insert(path.end(), p.begin(), p.end()); }
};

// ---------------------------------------------------------------------------------------------
// Construction and objects

DeviceContext::DeviceContext(std::shared_ptr<Surface> surface) : state_(std::make_unique<State>()) {
    // The factory functions here all come through this constructor, so the creation count matches
    // the one taken in the destructor. The remaining state keeps the defaults of State and
    // DrawState.
    state_->surface = std::move(surface);
    detail::CountCreated(ObjectKind::DeviceContext);
}

DeviceContext::~DeviceContext() { detail::CountDeleted(ObjectKind::DeviceContext); }

namespace {

PixelFormat ScreenPixelFormat() {
    const ScreenFormat f = GetScreenFormat();
    // Anything other than a 16-bit screen gets the 32-bit format.
    return f.bitsPerPixel == 16 ? PixelFormat::Rgb565 : PixelFormat::Bgra32;
}

// The 1 x 1 surface a memory device context holds before one is selected: its own, uncounted.
std::shared_ptr<Surface> DefaultSurface(PixelFormat format) {
    return Surface::CreateStock(1, 1, format);
}

}  // namespace

std::unique_ptr<DeviceContext> DeviceContext::CreateMemory() {
    return std::unique_ptr<DeviceContext>(new DeviceContext(DefaultSurface(ScreenPixelFormat())));
}

std::unique_ptr<DeviceContext> DeviceContext::CreateCompatible(const DeviceContext& other) {
    auto dc = std::unique_ptr<DeviceContext>(
        new DeviceContext(DefaultSurface(other.state_->surface->Format())));
    // Only the pixel format, the technology and the resolution are taken over. Clip, origins,
    // colours and selected objects start at their defaults, and the surface is a 1 x 1 one until
    // another is selected.
    dc->state_->technology = other.state_->technology;
    dc->state_->pixelsPerInchX = other.state_->pixelsPerInchX;
    dc->state_->pixelsPerInchY = other.state_->pixelsPerInchY;
    return dc;
}

std::unique_ptr<DeviceContext> DeviceContext::CreateOver(std::shared_ptr<Surface> surface) {
    // Refused here because the other methods use the surface without testing it.
    if (!surface) return nullptr;
    return std::unique_ptr<DeviceContext>(new DeviceContext(std::move(surface)));
}

std::shared_ptr<Surface> DeviceContext::CreateCompatibleSurface(int width, int height) const {
    // The format is that of the surface selected now, so the result can change after
    // SelectSurface.
    return Surface::Create(width, height, state_->surface->Format(), RowOrder::TopDown,
                           SurfaceRole::CompatibleBitmap);
}

std::shared_ptr<Surface> DeviceContext::SelectSurface(std::shared_ptr<Surface> surface) {
    if (!surface) return nullptr;
    // The mask's bounds come from the surface's size and must be worked out again. The clip itself
    // is kept and applies to the new surface.
    state_->maskValid = false;
    std::swap(state_->surface, surface);
    // After the swap this is the previous surface, handed back so that the caller can select it
    // again later. The same pattern serves pens, brushes and fonts, where a null argument also
    // changes nothing and returns null.
    return surface;
}

const std::shared_ptr<Surface>& DeviceContext::CurrentSurface() const { return state_->surface; }

std::shared_ptr<Pen> DeviceContext::SelectPen(std::shared_ptr<Pen> pen) {
    if (!pen) return nullptr;
    std::swap(state_->current.pen, pen);
    return pen;
}

std::shared_ptr<Brush> DeviceContext::SelectBrush(std::shared_ptr<Brush> brush) {
    if (!brush) return nullptr;
    std::swap(state_->current.brush, brush);
    return brush;
}

std::shared_ptr<Font> DeviceContext::SelectFont(std::shared_ptr<Font> font) {
    if (!font) return nullptr;
    std::swap(state_->current.font, font);
    return font;
}

const std::shared_ptr<Pen>& DeviceContext::CurrentPen() const { return state_->current.pen; }
const std::shared_ptr<Brush>& DeviceContext::CurrentBrush() const { return state_->current.brush; }
const std::shared_ptr<Font>& DeviceContext::CurrentFont() const { return state_->current.font; }

// ---------------------------------------------------------------------------------------------
// Clipping

ClipKind DeviceContext::SetClipRect(const Rect& rect) {
    ClipShape clip;
    // The rectangle is taken as device pixels, without the viewport origin. The kind returned does
    // not look at the surface: a rectangle wholly off it still returns Rectangle here, and only
    // GetClipBox reports Empty.
    clip.kind = rect.IsEmpty() ? ClipKind::Empty : ClipKind::Rectangle;
    clip.rect = rect.IsEmpty() ? Rect{} : rect;
    state_->current.clip = std::move(clip);
    state_->maskValid = false;
    return state_->current.clip.kind;
}

ClipKind DeviceContext::SetClipRegion(const Region* region) {
    if (!region) {
        ResetClip();
        return ClipKind::None;
    }
    // A rectangular region takes the simple path, which needs bounds only and spares the per-row
    // spans.
    if (region->IsRectangle()) return SetClipRect(region->Box());
    ClipShape clip;
    clip.kind = region->Box().IsEmpty() ? ClipKind::Empty : ClipKind::Complex;
    clip.rect = region->Box();
    // The outline is stored in the clip itself, so the region need not outlive this call.
    clip.points = region->Points();
    clip.counts = region->Counts();
    clip.mode = region->Mode();
    state_->current.clip = std::move(clip);
    state_->maskValid = false;
    return state_->current.clip.kind;
}

void DeviceContext::ResetClip() {
    state_->current.clip = ClipShape{};
    state_->maskValid = false;
}

ClipKind DeviceContext::GetClipBox(Rect* box) const {
    const ClipMask& m = state_->Mask();
    Rect b = m.bounds;
    if (m.complex) {
        // The box of the spans actually drawable.
        Rect tight{};
        bool any = false;
        // The region's box may be larger than what its polygons cover once cut by the surface, so
        // the box is gathered from the spans themselves.
        for (std::size_t i = 0; i < m.rows.size(); ++i) {
            for (const auto& s : m.rows[i]) {
                const int y = m.bounds.top + int(i);
                if (!any) {
                    tight = Rect{s.first, y, s.second, y + 1};
                    any = true;
                } else {
                    tight.left = std::min(tight.left, s.first);
                    tight.right = std::max(tight.right, s.second);
                    tight.top = std::min(tight.top, y);
                    tight.bottom = std::max(tight.bottom, y + 1);
                }
            }
        }
        b = any ? tight : Rect{};
    }
    const Point o = state_->current.viewportOrigin;
    if (box) {
        // In logical units: the origin may lie anywhere in the int range, so the difference is
        // taken in 64 bits and held to the range.
        auto logical = [](int device, int origin) {
            // Device 10 with an origin of -2147483640 gives 2147483650, just past the int range,
            // and is held at 2147483647.
            return int(std::clamp<long long>((long long)device - origin, INT_MIN, INT_MAX));
        };
        *box = b.IsEmpty() ? Rect{}
                           : Rect{logical(b.left, o.x), logical(b.top, o.y), logical(b.right, o.x),
                                  logical(b.bottom, o.y)};
    }
    const ClipKind kind = state_->current.clip.kind;
    // A clip that leaves nothing drawable is reported as Empty even though its stored kind stays,
    // so it can come back when a larger surface is selected. Without a clip the kind stays None
    // and the box is the whole surface.
    if (kind != ClipKind::None && b.IsEmpty()) return ClipKind::Empty;
    return kind;
}

// ---------------------------------------------------------------------------------------------
// Origins, modes, saved states, capabilities

Point DeviceContext::SetViewportOrigin(Point origin) {
    // The cached mask stays valid, as the clip is kept in device pixels. The current position is
    // kept in logical units and so moves with the origin.
    return std::exchange(state_->current.viewportOrigin, origin);
}
Point DeviceContext::GetViewportOrigin() const { return state_->current.viewportOrigin; }
Point DeviceContext::SetBrushOrigin(Point origin) {
    return std::exchange(state_->current.brushOrigin, origin);
}
Point DeviceContext::GetBrushOrigin() const { return state_->current.brushOrigin; }
Rgb DeviceContext::SetTextColour(Rgb colour) {
    // The top byte is dropped, so the value read back can differ from the one passed in.
    return std::exchange(state_->current.textColour, colour & 0xffffff);
}
Rgb DeviceContext::GetTextColour() const { return state_->current.textColour; }
Rgb DeviceContext::SetBackgroundColour(Rgb colour) {
    return std::exchange(state_->current.backgroundColour, colour & 0xffffff);
}
Rgb DeviceContext::GetBackgroundColour() const { return state_->current.backgroundColour; }
BackgroundMode DeviceContext::SetBackgroundMode(BackgroundMode mode) {
    return std::exchange(state_->current.backgroundMode, mode);
}
BackgroundMode DeviceContext::GetBackgroundMode() const { return state_->current.backgroundMode; }
TextAlign DeviceContext::SetTextAlign(TextAlign align) {
    return std::exchange(state_->current.align, align);
}
TextAlign DeviceContext::GetTextAlign() const { return state_->current.align; }
DrawMode DeviceContext::SetDrawMode(DrawMode mode) {
    return std::exchange(state_->current.drawMode, mode);
}
DrawMode DeviceContext::GetDrawMode() const { return state_->current.drawMode; }
FillMode DeviceContext::SetPolyFillMode(FillMode mode) {
    return std::exchange(state_->current.fillMode, mode);
}
FillMode DeviceContext::GetPolyFillMode() const { return state_->current.fillMode; }

int DeviceContext::SaveState() {
    // The value returned is the new depth, 1 for the first save, and can be passed to RestoreState
    // to come back to this state. The state stays in force after being saved.
    state_->saved.push_back(state_->current);
    return int(state_->saved.size());
}

bool DeviceContext::RestoreState(int level) {
    const int depth = int(state_->saved.size());
    // Positive levels count from the bottom and negative ones from the top: at depth 3, level 2
    // means the second save and level -1 the third. Level 0 and levels outside the stack are
    // refused with nothing changed.
    const int target = level > 0 ? level : depth + level + 1;  // the depth whose state returns
    if (level == 0 || target < 1 || target > depth) return false;
    state_->current = std::move(state_->saved[std::size_t(target - 1)]);
    // Drops the restored entry together with the later saves: restoring level 2 of 3 leaves one.
    // The clip came back with the state, so the mask has to be rebuilt.
    state_->saved.resize(std::size_t(target - 1));
    state_->maskValid = false;
    return true;
}

DeviceCaps DeviceContext::GetDeviceCaps() const {
    DeviceCaps caps;
    caps.technology = state_->technology;
    // The resolution is the size of the selected surface, so a fresh memory context reports 1 x 1.
    caps.horizontalResolution = state_->surface->Width();
    caps.verticalResolution = state_->surface->Height();
    caps.logicalPixelsPerInchX = state_->pixelsPerInchX;
    caps.logicalPixelsPerInchY = state_->pixelsPerInchY;
    caps.bitsPerPixel = state_->surface->BitsPerPixel();
    return caps;
}

void DeviceContext::SetLogicalPixelsPerInch(int x, int y) {
    // Each axis is checked on its own; a value below 1 leaves that axis as it was.
    if (x >= 1) state_->pixelsPerInchX = x;
    if (y >= 1) state_->pixelsPerInchY = y;
}

void DeviceContext::SetTechnology(DeviceTechnology technology) { state_->technology = technology; }

// ---------------------------------------------------------------------------------------------
// Lines and shapes

Point DeviceContext::MoveTo(int x, int y) {
    State& s = *state_;
    // No vertex is recorded here. The next LineTo adds the move, so a position set without a line
    // after it leaves no trace in the path.
    if (s.Recording()) s.pathFigureOpen = false;
    return std::exchange(s.current.position, Point{x, y});
}

Point DeviceContext::GetCurrentPosition() const { return state_->current.position; }

bool DeviceContext::LineTo(int x, int y) {
    State& s = *state_;
    // The position is kept in logical units and converted at this moment, so a change of origin
    // since the last call shifts the start of this line too.
    const Point from = s.Device(s.current.position.x, s.current.position.y);
    const Point to = s.Device(x, y);
    // Moves on in either mode, even when the pen draws nothing, so that a chain of LineTo calls
    // stays joined.
    s.current.position = Point{x, y};
    if (s.Recording()) {
        if (!s.pathFigureOpen)
            s.path.push_back({double(from.x), double(from.y), PathVertex::kMove});
        s.path.push_back({double(to.x), double(to.y), PathVertex::kLine});
        s.pathFigureOpen = true;
        return true;
    }
    Path p{{double(from.x), double(from.y), PathVertex::kMove},
           {double(to.x), double(to.y), PathVertex::kLine}};
    // A thin line goes straight to ThinLine from integer coordinates. Each call starts the dash
    // pattern anew, whereas lines of one recorded path share their phase.
    if (s.HasPen() && s.current.pen->Width() <= 1) {
        long long phase = 0;
        s.ThinLine(from, to, DashPattern(*s.current.pen), &phase);
    } else {
        s.StrokeCentrePath(p);
    }
    return true;
}

namespace {

bool ValidCounts(const int* counts, int parts, long* total) {
    if (!counts || parts <= 0) return false;
    *total = 0;
    for (int i = 0; i < parts; ++i) {
        // Negative counts fail, while zero passes; PolyPolygon leaves out the parts too short to
        // make a ring. The limit is tested after each addition, which ends the loop before the sum
        // can grow far beyond it.
        if (counts[i] < 0) return false;
        *total += counts[i];
        if (*total > kMaxPolygonPoints) return false;
    }
    return true;
}

}  // namespace

bool DeviceContext::Polyline(const Point* points, int count) {
    if (!points || count < 2 || count > kMaxPolygonPoints) return false;
    State& s = *state_;
    Path p;
    for (int i = 0; i < count; ++i) {
        const Point d = s.Device(points[i].x, points[i].y);
        // Unlike a polygon there is no closing vertex, so the stroke ends at the last point, and
        // with a thin pen that point's own pixel is not drawn.
        p.push_back({double(d.x), double(d.y), i == 0 ? PathVertex::kMove : PathVertex::kLine});
    }
    if (s.Recording()) {
        s.AddToPath(p);
        // Ends the figure, so that a following LineTo starts a new one at the current position,
        // which these calls leave where it was, and does not carry on from the last point added.
        s.pathFigureOpen = false;
        return true;
    }
    s.StrokeCentrePath(p);
    return true;
}

bool DeviceContext::Polygon(const Point* points, int count) {
    return PolyPolygon(points, &count, 1);
}

bool DeviceContext::PolyPolygon(const Point* points, const int* counts, int parts) {
    long total = 0;
    if (!points || !ValidCounts(counts, parts, &total)) return false;
    State& s = *state_;
    Path rings;
    std::size_t start = 0;
    for (int part = 0; part < parts; ++part) {
        std::vector<double> xy;
        for (int i = 0; i < counts[part]; ++i) {
            const Point d =
                s.Device(points[start + std::size_t(i)].x, points[start + std::size_t(i)].y);
            xy.push_back(d.x);
            xy.push_back(d.y);
        }
        // Parts with fewer than two points add no ring, but `start` still moves past their points,
        // so the later parts keep reading their own.
        if (counts[part] >= 2) detail::AddRing(&rings, xy.data(), counts[part]);
        start += std::size_t(counts[part]);
    }
    if (s.Recording()) {
        s.AddToPath(rings);
        s.pathFigureOpen = false;
        return true;
    }
    // The area: the vertices are pixel corners. The outline: through the pixels they name.
    if (s.HasBrush()) s.FillCornerPath(rings, s.current.fillMode, *s.current.brush, s.Op());
    // Drawn after the area so that the outline stays on top. A square with corners (0, 0) and (10,
    // 10) fills pixels 0 to 9, while a thin outline runs through pixels 0 and 10.
    s.StrokeCentrePath(rings);
    return true;
}

bool DeviceContext::Rectangle(int left, int top, int right, int bottom) {
    State& s = *state_;
    Point a = s.Device(std::min(left, right), std::min(top, bottom));
    Point b = s.Device(std::max(left, right), std::max(top, bottom));
    // A rectangle without any width or height is accepted and draws nothing; it does not count as
    // a failure.
    if (b.x - a.x < 1 || b.y - a.y < 1) return true;
    const double box[] = {double(a.x), double(a.y), double(b.x), double(a.y),
                          double(b.x), double(b.y), double(a.x), double(b.y)};
    // The recorded form names pixels, and the right and bottom edges are exclusive: a box from 0
    // to 10 is recorded as running through pixels 0 and 9.
    const double border[] = {double(a.x),     double(a.y),     double(b.x - 1), double(a.y),
                             double(b.x - 1), double(b.y - 1), double(a.x),     double(b.y - 1)};
    if (s.Recording()) {
        detail::AddRing(&s.path, border, 4);
        s.pathFigureOpen = false;
        return true;
    }
    Path area;
    detail::AddRing(&area, box, 4);
    if (s.HasBrush()) s.FillCornerPath(area, FillMode::Winding, *s.current.brush, s.Op());
    if (!s.HasPen()) return true;
    const Pen& pen = *s.current.pen;
    const int w = pen.Width();
    if (pen.Style() == PenStyle::Solid) {
        // The frame: the box less the box shrunk by the pen width.
        Path frame = area;
        // The inner box becomes a hole by the alternate rule. A 10 x 10 box with a pen of width 3
        // gets a hole from 3 to 7. Where the two borders would meet or cross, the inner box is
        // left out and the pen covers the whole area, as with a width of 6.
        if (b.x - a.x > 2 * w && b.y - a.y > 2 * w) {
            const double inner[] = {double(a.x + w), double(a.y + w), double(b.x - w),
                                    double(a.y + w), double(b.x - w), double(b.y - w),
                                    double(a.x + w), double(b.y - w)};
            detail::AddRing(&frame, inner, 4);
        }
        s.Paint(frame, false, 0, {}, FillMode::Alternate, pen.Colour(), s.Op());
        return true;
    }
    // Dashed: along the middle of the frame.
    const double h = (w - 1) / 2.0;
    // In centre form, moved inward by (w - 1) / 2 so that the stroke stays inside the box: width 3
    // goes through pixel 1 and covers pixels 0 to 2. Width 1 follows the border pixels themselves.
    const double mid[] = {a.x + h,     a.y + h,     b.x - 1 - h, a.y + h,
                          b.x - 1 - h, b.y - 1 - h, a.x + h,     b.y - 1 - h};
    Path p;
    detail::AddRing(&p, mid, 4);
    s.StrokeCentrePath(p);
    return true;
}

bool DeviceContext::Ellipse(int left, int top, int right, int bottom) {
    State& s = *state_;
    Point a = s.Device(std::min(left, right), std::min(top, bottom));
    Point b = s.Device(std::max(left, right), std::max(top, bottom));
    if (b.x - a.x < 1 || b.y - a.y < 1) return true;
    const double cx = (a.x + b.x) / 2.0, cy = (a.y + b.y) / 2.0;
    const double rx = (b.x - a.x) / 2.0, ry = (b.y - a.y) / 2.0;
    if (s.Recording()) {
        // The centre moves by half a pixel to the recorded form, and the radii shrink by half a
        // pixel so that the curve passes through the outermost pixels: a box from 0 to 10 gives
        // centre 4.5 and radius 4.5, from pixel 0 to pixel 9.
        AddEllipse(&s.path, cx - 0.5, cy - 0.5, rx - 0.5, ry - 0.5);
        s.pathFigureOpen = false;
        return true;
    }
    Path area;
    AddEllipse(&area, cx, cy, rx, ry);
    if (s.HasBrush()) s.FillCornerPath(area, FillMode::Winding, *s.current.brush, s.Op());
    if (!s.HasPen()) return true;
    const Pen& pen = *s.current.pen;
    const int w = pen.Width();
    if (pen.Style() == PenStyle::Solid) {
        Path ring = area;
        // The smaller ellipse becomes a hole by the alternate rule. If the pen is as wide as
        // either radius there is no hole, and the pen colour fills the whole ellipse.
        if (rx > w && ry > w) AddEllipse(&ring, cx, cy, rx - w, ry - w);
        s.Paint(ring, false, 0, {}, FillMode::Alternate, pen.Colour(), s.Op());
        return true;
    }
    Path p;
    // The dashed curve runs along the middle of the pen: in a box from 0 to 10 a width of 2 gives
    // a radius of 4, whose stroke reaches exactly the edge of the box.
    AddEllipse(&p, cx - 0.5, cy - 0.5, rx - w / 2.0, ry - w / 2.0);
    if (w <= 1) {
        std::vector<double> dashes;
        for (int d : DashPattern(pen)) dashes.push_back(d);
        // Goes to the rasteriser even at one pixel wide. StrokeCentrePath would round each vertex
        // to a whole pixel and join them by integer lines; here the curve keeps its fractional
        // points.
        s.Paint(Shifted(p, 0.5), true, 1.0, dashes, FillMode::Winding, pen.Colour(), s.Op());
    } else {
        s.StrokeCentrePath(p);
    }
    return true;
}

bool DeviceContext::FillRect(const Rect& rect, const Brush& brush) {
    State& s = *state_;
    if (rect.IsEmpty() || brush.Style() == BrushStyle::Null) return true;
    const Point a = s.Device(rect.left, rect.top);
    const Point b = s.Device(rect.right, rect.bottom);
    const ClipMask& m = s.Mask();
    // Writes spans directly, without the rasteriser. It uses Copy whatever the draw mode, needs
    // neither the selected brush nor the pen, and paints at once even while a path is being
    // recorded.
    for (int y = std::max(a.y, m.bounds.top); y < std::min(b.y, m.bounds.bottom); ++y) {
        ForEachVisible(m, nullptr, y, a.x, b.x, [&](int p, int q) {
            WriteRun(*s.surface, y, p, q, brush.Colour(), PixelOp::Copy);
        });
    }
    return true;
}

Rgb DeviceContext::SetPixel(int x, int y, Rgb colour) {
    State& s = *state_;
    const Point d = s.Device(x, y);
    bool written = false;
    ForEachVisible(s.Mask(), nullptr, d.y, d.x, d.x + 1, [&](int p, int q) {
        WriteRun(*s.surface, d.y, p, q, colour, PixelOp::Copy);
        written = true;
    });
    if (!written) return kInvalidColour;
    Argb stored = 0;
    // The colour is read back from the surface, so on a 16-bit surface the result is the colour as
    // stored, which may differ from the one asked for. A pixel outside the clip gives
    // kInvalidColour.
    s.surface->ReadPixel(d.x, d.y, &stored);
    return RgbFromArgb(stored);
}

Rgb DeviceContext::GetPixel(int x, int y) const {
    const State& s = *state_;
    const Point d = s.Device(x, y);
    bool visible = false;
    // Reading obeys the clip as well: a pixel that exists on the surface but lies outside the clip
    // gives kInvalidColour.
    ForEachVisible(s.Mask(), nullptr, d.y, d.x, d.x + 1, [&](int, int) { visible = true; });
    Argb stored = 0;
    if (!visible || !s.surface->ReadPixel(d.x, d.y, &stored)) return kInvalidColour;
    return RgbFromArgb(stored);
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

// Text broken into lines at CR, LF and CR LF.
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
    // The views point into the caller's text and are valid only as long as it is. There is one
    // more line than there are breaks: empty text gives one empty line, and "a" followed by a
    // break gives "a" and an empty line.
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines.push_back(text.substr(start, i - start));
            // Skips the LF of a CR LF pair, so that the pair makes a single break. LF followed by
            // CR still makes two.
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

int LineWidth(detail::FontEngine& engine, std::u16string_view text) {
    long long width = 0;
    std::size_t i = 0;
    // Stops adding once the limit is reached, which bounds the work for very long text and keeps
    // the result within an int.
    while (i < text.size() && width < kCoordinateLimit)
        width += engine.Advance(NextCodePoint(text, &i));
    return int(std::min(width, kCoordinateLimit));
}

}  // namespace

namespace {

// Whether the path's vertices from `first` on all lie beyond one side of the box widened by a
// pixel: the outline they make adds no coverage to any pixel in the box.
bool OutsideBox(const Path& path, std::size_t first, const Rect& box) {
    // A code point that added no vertices has nothing to judge; the caller loses nothing by the
    // answer false.
    if (first >= path.size()) return false;
    // Compares the extent of the vertices only, so the test errs toward keeping: an outline that
    // reaches round the box without touching it is still drawn.
    double left = path[first].x, right = left, top = path[first].y, bottom = top;
    for (std::size_t i = first + 1; i < path.size(); ++i) {
        left = std::min(left, path[i].x);
        right = std::max(right, path[i].x);
        top = std::min(top, path[i].y);
        bottom = std::max(bottom, path[i].y);
    }
    return right < box.left - 1.0 || left > box.right + 1.0 || bottom < box.top - 1.0 ||
           top > box.bottom + 1.0;
}

// Lays a line out at the device point by the alignment: glyph outlines (corner form), and the
// cell of the text (for the opaque background) as a ring. With `visible`, glyphs wholly outside
// that box are left out, so that a long text costs memory only for what can be seen. Returns
// false without a face.
bool LayOutLine(const Font& font, std::u16string_view text, double x, double y, TextAlign align,
                const Rect* visible, Path* glyphs, Path* cell) {
    detail::FontEngine& engine = font.Engine();
    if (!engine.HasFace()) return false;
    const detail::FaceMetrics m = engine.Metrics();
    // The escapement is in tenths of a degree: 900 is 90 degrees, c = 0 and s = 1, and the
    // baseline direction (0, -1) runs up the surface.
    const double angle = font.Spec().escapement / 10.0 * M_PI / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    const int width = LineWidth(engine, text);
    // Offsets along the baseline (u) and downward across it (v), from the point to the pen start.
    double u = 0, v = 0;
    // The offsets lead from the given point to the pen start on the baseline. With Top alignment
    // and an ascent of 12, the baseline lies 12 pixels below the point; when no case applies, the
    // point itself is the pen start.
    if (align.horizontal == HorizontalAlign::Centre) u = -width / 2.0;
    if (align.horizontal == HorizontalAlign::Right) u = -width;
    if (align.vertical == VerticalAlign::Top) v = m.ascent;
    if (align.vertical == VerticalAlign::Bottom) v = -m.descent;
    // Baseline direction (c, -s); downward direction (s, c).
    auto at = [&](double du, double dv, double* px, double* py) {
        *px = x + du * c + dv * s;
        *py = y - du * s + dv * c;
    };
    double penX = 0, penY = 0;
    at(u, v, &penX, &penY);
    std::size_t i = 0;
    double advanced = 0;
    while (i < text.size()) {
        double gx = 0, gy = 0;
        at(u + advanced, v, &gx, &gy);
        const std::size_t first = glyphs->size();
        // The pen moves by the advance whether or not the glyph is kept, so leaving out invisible
        // glyphs does not shift those after them.
        advanced += engine.AppendGlyph(NextCodePoint(text, &i), gx, gy, c, s, glyphs);
        // Cutting back to `first` removes only the vertices that this glyph added.
        if (visible && OutsideBox(*glyphs, first, *visible)) glyphs->resize(first);
    }
    if (font.Spec().underline) {
        // The font's underline position is taken as the middle of the bar: position 2 with
        // thickness 1 covers 1.5 to 2.5 below the baseline. The bar joins the glyph path, so it is
        // turned, coloured and recorded with the text.
        const double top = v + m.underlinePosition - m.underlineThickness / 2;
        double ring[8];
        at(u, top, &ring[0], &ring[1]);
        at(u + width, top, &ring[2], &ring[3]);
        at(u + width, top + m.underlineThickness, &ring[4], &ring[5]);
        at(u, top + m.underlineThickness, &ring[6], &ring[7]);
        detail::AddRing(glyphs, ring, 4);
    }
    if (cell) {
        // The cell reaches from the ascent above the baseline to the descent below it, over the
        // sum of the advances, and turns with the text. Parts of glyphs that stick out past the
        // advances lie outside it.
        double ring[8];
        at(u, v - m.ascent, &ring[0], &ring[1]);
        at(u + width, v - m.ascent, &ring[2], &ring[3]);
        at(u + width, v + m.descent, &ring[4], &ring[5]);
        at(u, v + m.descent, &ring[6], &ring[7]);
        detail::AddRing(cell, ring, 4);
    }
    return true;
}

}  // namespace

bool DeviceContext::TextOut(int x, int y, std::u16string_view text) {
    State& s = *state_;
    const Point d = s.Device(x, y);
    Path glyphs, cell;
    // A path being recorded keeps every glyph: a wide pen may still bring it into sight.
    const Rect* visible = s.Recording() ? nullptr : &s.Mask().bounds;
    if (!LayOutLine(*s.current.font, text, d.x, d.y, s.current.align, visible, &glyphs, &cell))
        return false;
    if (s.Recording()) {
        // Glyph outlines are in corner form, while the recorded path is in centre form; FillPath
        // adds the half pixel again, so that the glyphs land where direct drawing would put them.
        s.AddToPath(Shifted(glyphs, -0.5));
        s.pathFigureOpen = false;
        return true;
    }
    if (s.current.backgroundMode == BackgroundMode::Opaque) {
        // The background has to come before the glyphs, which blend with what is beneath them.
        s.Paint(cell, false, 0, {}, FillMode::Winding, s.current.backgroundColour, PixelOp::Copy);
    }
    const ClipMask& m = s.Mask();
    PaintSink sink(*s.surface, m, nullptr, s.current.textColour, PixelOp::Copy);
    // Uses the anti-aliased fill, so it cannot go through State::Paint, which fills without
    // partial coverage.
    s.rasteriser.FillAntiAliased(glyphs, m.bounds, &sink);
    return true;
}

bool DeviceContext::MeasureText(std::u16string_view text, Size* size) const {
    detail::FontEngine& engine = state_->current.font->Engine();
    // Measures the text as a single line along the baseline: line breaks are not split here, and
    // the font's escapement does not enter the size.
    if (!engine.HasFace() || !size) return false;
    const detail::FaceMetrics m = engine.Metrics();
    *size = Size{LineWidth(engine, text), m.ascent + m.descent};
    return true;
}

bool DeviceContext::GetTextMetrics(TextMetrics* metrics) const {
    const Font& font = *state_->current.font;
    detail::FontEngine& engine = font.Engine();
    if (!engine.HasFace() || !metrics) return false;
    const detail::FaceMetrics m = engine.Metrics();
    TextMetrics t;
    t.ascent = m.ascent;
    t.descent = m.descent;
    t.height = m.ascent + m.descent;
    // The part of the height beyond the em: ascent 15, descent 4 and em height 16 give 3. Fonts
    // whose em is taller than their cell give 0, not a negative value.
    t.internalLeading = std::max(0, t.height - m.emHeight);
    t.externalLeading = m.lineGap;
    t.averageCharWidth = m.averageCharWidth;
    t.maxCharWidth = m.maxCharWidth;
    t.weight = font.Spec().weight;
    t.italic = font.Spec().italic;
    t.underlined = font.Spec().underline;
    *metrics = t;
    return true;
}

int DeviceContext::DrawTextBox(std::u16string_view text, Rect* rect, unsigned flags) {
    State& s = *state_;
    if (!rect) return 0;
    detail::FontEngine& engine = s.current.font->Engine();
    if (!engine.HasFace()) return 0;
    const detail::FaceMetrics m = engine.Metrics();
    const int lineHeight = m.ascent + m.descent;
    std::vector<std::u16string_view> lines;
    // Holds the text that the one entry of `lines` views in single-line mode, so it has to live as
    // long as `lines` does.
    std::u16string joined;
    if (flags & kTextBoxSingleLine) {
        for (char16_t ch : text) {
            // Breaks are dropped without a space in their place: "a", CR LF, "b" becomes "ab".
            if (ch != u'\r' && ch != u'\n') joined += ch;
        }
        lines.push_back(joined);
    } else {
        lines = SplitLines(text);
    }
    std::vector<int> widths;
    int widest = 0;
    for (auto line : lines) {
        widths.push_back(LineWidth(engine, line));
        widest = std::max(widest, widths.back());
    }
    const int height =
        int(std::min<long long>((long long)lineHeight * (long long)lines.size(), kCoordinateLimit));
    // Only measures: left and top stay, right and bottom move to fit the widest line and the total
    // height, and nothing is drawn or recorded.
    if (flags & kTextBoxCalcRect) {
        rect->right = int(std::min<long long>((long long)rect->left + widest, INT_MAX));
        rect->bottom = int(std::min<long long>((long long)rect->top + height, INT_MAX));
        return height;
    }
    // In 64 bits: the caller's rectangle may span the whole int range.
    long long top = rect->top;
    if (flags & kTextBoxVCentre)
        top = rect->top + ((long long)rect->bottom - rect->top - height) / 2;
    // Set after the centring, so the bottom flag wins when both are given. In a box 100 high, text
    // 40 high starts at 30 when centred and at 60 at the bottom; centred text 140 high starts at
    // -20 and overhangs both edges.
    if (flags & kTextBoxBottom) top = (long long)rect->bottom - height;
    const Point o = s.current.viewportOrigin;
    const Rect limit{ClampCoordinate((long long)rect->left + o.x),
                     ClampCoordinate((long long)rect->top + o.y),
                     ClampCoordinate((long long)rect->right + o.x),
                     ClampCoordinate((long long)rect->bottom + o.y)};
    // The box acts as an extra limit on top of the clip, which still applies with kTextBoxNoClip.
    const Rect* clip = (flags & kTextBoxNoClip) ? nullptr : &limit;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        long long x = rect->left;
        if (flags & kTextBoxCentre)
            x = rect->left + ((long long)rect->right - rect->left - widths[i]) / 2;
        // As with the vertical flags, the later test wins: right alignment overrides centring.
        // Each line is placed by its own width.
        if (flags & kTextBoxRight) x = (long long)rect->right - widths[i];
        const Point d{ClampCoordinate(x + o.x),
                      ClampCoordinate(top + (long long)lineHeight * (long long)i + o.y)};
        Path glyphs, cell;
        // The flags have already been worked into x and top, so a default alignment is passed, not
        // the one selected in the context. The result needs no check, as the face was tested
        // above.
        LayOutLine(*s.current.font, lines[i], d.x, d.y, TextAlign{},
                   s.Recording() ? nullptr : &s.Mask().bounds, &glyphs, &cell);
        if (s.Recording()) {
            // The recorded outlines are not cut by the box, since the limit applies only when
            // painting.
            s.AddToPath(Shifted(glyphs, -0.5));
            continue;
        }
        if (s.current.backgroundMode == BackgroundMode::Opaque) {
            s.Paint(cell, false, 0, {}, FillMode::Winding, s.current.backgroundColour,
                    PixelOp::Copy, clip);
        }
        const ClipMask& mask = s.Mask();
        PaintSink sink(*s.surface, mask, clip, s.current.textColour, PixelOp::Copy);
        s.rasteriser.FillAntiAliased(glyphs, mask.bounds, &sink);
    }
    // The full height of the text, even where the box or the clip cut it off.
    return height;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool DeviceContext::BeginPath() {
    State& s = *state_;
    // Starts afresh from any phase: an unfinished or undrawn earlier path is thrown away.
    s.path.clear();
    s.pathPhase = State::PathPhase::Recording;
    s.pathFigureOpen = false;
    return true;
}

bool DeviceContext::EndPath() {
    State& s = *state_;
    if (s.pathPhase != State::PathPhase::Recording) return false;
    s.pathPhase = State::PathPhase::Closed;
    return true;
}

void DeviceContext::AbortPath() {
    state_->path.clear();
    state_->pathPhase = State::PathPhase::None;
}

bool DeviceContext::StrokePath() {
    State& s = *state_;
    if (s.pathPhase != State::PathPhase::Closed) return false;
    // Drawn before AbortPath, which clears this same path. Drawing uses the path up, so a second
    // StrokePath fails until another path has been recorded.
    s.StrokeCentrePath(s.path);
    AbortPath();
    return true;
}

bool DeviceContext::FillPath() {
    State& s = *state_;
    if (s.pathPhase != State::PathPhase::Closed) return false;
    if (s.HasBrush()) {
        // The half-pixel shift brings the recorded centre form to the corner form that fills
        // expect. With a null brush nothing is painted, but the path is still used up.
        s.FillCornerPath(Shifted(s.path, 0.5), s.current.fillMode, *s.current.brush, s.Op());
    }
    AbortPath();
    return true;
}

bool DeviceContext::StrokeAndFillPath() {
    State& s = *state_;
    if (s.pathPhase != State::PathPhase::Closed) return false;
    if (s.HasBrush()) {
        s.FillCornerPath(Shifted(s.path, 0.5), s.current.fillMode, *s.current.brush, s.Op());
    }
    // The outline follows the fill so that it stays on top, and both read the path before it is
    // cleared. Calling FillPath and then StrokePath would not do the same, as the first of them
    // discards the path.
    s.StrokeCentrePath(s.path);
    AbortPath();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Copies

namespace {

// Writes source pixels of one destination row through the clip; sample(x) gives the pixel for
// destination column x, or false to leave it.
template <class Sample>
void CopyRow(Surface& destination, const ClipMask& mask, int y, int x0, int x1, Sample&& sample) {
    ForEachVisible(mask, nullptr, y, x0, x1, [&](int a, int b) {
        for (int x = a; x < b; ++x) {
            Argb p = 0;
            // When the sample returns false the destination pixel keeps its value; callers use
            // this for places where the source has no pixel.
            if (sample(x, &p)) destination.WritePixel(x, y, p);
        }
    });
}

}  // namespace

bool DeviceContext::BlockCopy(int x, int y, int width, int height, const DeviceContext& source,
                              int sourceX, int sourceY) {
    if (width <= 0 || height <= 0) return false;
    State& s = *state_;
    const Point d = s.Device(x, y);
    // The source point passes through the source context's own viewport origin. The source's clip
    // plays no part, only its surface.
    const Point sd = source.state_->Device(sourceX, sourceY);
    const Surface& src = *source.state_->surface;
    const ClipMask& m = s.Mask();
    // Only the part inside the destination's drawable bounds and the source surface.
    const Rect block = Intersect(
        Intersect(Rect{d.x, d.y, int(std::min<long long>((long long)d.x + width, kCoordinateLimit)),
                       int(std::min<long long>((long long)d.y + height, kCoordinateLimit))},
                  m.bounds),
        Rect{d.x - sd.x, d.y - sd.y, d.x - sd.x + src.Width(), d.y - sd.y + src.Height()});
    // A copy that is wholly clipped away or has no source pixels counts as done. From here on both
    // the reads and the writes lie inside their surfaces.
    if (block.IsEmpty()) return true;
    // Carries the cut at the left and top over to the source: with destination 10, source 3 and a
    // visible part from 15, reading starts at 8.
    const int sourceLeft = block.left - d.x + sd.x;
    const int sourceTop = block.top - d.y + sd.y;
    if (!m.complex && src.Format() == s.surface->Format()) {
        // Same layout, rectangular clip: whole rows moved as bytes. Rows go in the order that
        // never overwrites a row of the same surface before it is read.
        const std::size_t bytes = std::size_t(block.Width()) * std::size_t(src.BitsPerPixel() / 8);
        const std::size_t offset = std::size_t(block.left) * std::size_t(src.BitsPerPixel() / 8);
        const std::size_t sourceOffset =
            std::size_t(sourceLeft) * std::size_t(src.BitsPerPixel() / 8);
        // When rows move down within one surface, the last goes first: copying rows 0..9 to 2..11
        // from the top would overwrite row 2 before it was read. Overlap within a row is left to
        // memmove, which allows it.
        const bool upward = &src == s.surface.get() && sourceTop < block.top;
        for (int i = 0; i < block.Height(); ++i) {
            const int row = upward ? block.Height() - 1 - i : i;
            std::memmove(s.surface->Row(block.top + row) + offset,
                         src.Row(sourceTop + row) + sourceOffset, bytes);
        }
        return true;
    }
    // Read the whole block first, so a copy within one surface never reads what it wrote.
    std::vector<Argb> pixels(std::size_t(block.Width()) * std::size_t(block.Height()));
    for (int row = 0; row < block.Height(); ++row) {
        for (int col = 0; col < block.Width(); ++col) {
            src.ReadPixel(
                sourceLeft + col, sourceTop + row,
                &pixels[std::size_t(row) * std::size_t(block.Width()) + std::size_t(col)]);
        }
    }
    for (int row = 0; row < block.Height(); ++row) {
        const Argb* line = &pixels[std::size_t(row) * std::size_t(block.Width())];
        CopyRow(*s.surface, m, block.top + row, block.left, block.right, [&](int px, Argb* p) {
            *p = line[px - block.left];
            return true;
        });
    }
    return true;
}

namespace {

// Rectangles that stretches accept: not empty, sides no longer than the coordinate range, so that
// their arithmetic cannot overflow.
bool UsableStretchRect(const Rect& r) {
    // The sides are taken in 64 bits, since right minus left can exceed the int range.
    return !r.IsEmpty() && (long long)r.right - r.left <= kCoordinateLimit &&
           (long long)r.bottom - r.top <= kCoordinateLimit;
}

// The source coordinate of a destination pixel when a span of n pixels stretches over m.
int StretchIndex(int offset, int n, int m) { return int(((2LL * offset + 1) * m) / (2LL * n)); }

}  // namespace

bool DeviceContext::StretchCopy(const Rect& destination, const DeviceContext& source,
                                const Rect& sourceRect) {
    if (!UsableStretchRect(destination) || !UsableStretchRect(sourceRect)) return false;
    State& s = *state_;
    const Point a = s.Device(destination.left, destination.top);
    const Point b = s.Device(destination.right, destination.bottom);
    const Point sa = source.state_->Device(sourceRect.left, sourceRect.top);
    const Surface& src = *source.state_->surface;
    const ClipMask& m = s.Mask();
    const Rect area = Intersect(Rect{a.x, a.y, b.x, b.y}, m.bounds);
    if (area.IsEmpty()) return true;
    // Gather first, as a copy within one surface must not read what it wrote.
    std::vector<Argb> pixels(std::size_t(area.Width()) * std::size_t(area.Height()));
    // Marks which pixels the source could supply; a source rectangle that reaches past its surface
    // leaves the destination unchanged there.
    std::vector<char> present(pixels.size(), 0);
    for (int y = area.top; y < area.bottom; ++y) {
        // The offset is counted from the unclipped top of the destination, not from area.top, so
        // that clipping cuts the picture without shifting or rescaling it.
        const int sy = sa.y + StretchIndex(y - a.y, b.y - a.y, sourceRect.Height());
        for (int x = area.left; x < area.right; ++x) {
            const int sx = sa.x + StretchIndex(x - a.x, b.x - a.x, sourceRect.Width());
            const std::size_t k =
                std::size_t(y - area.top) * std::size_t(area.Width()) + std::size_t(x - area.left);
            present[k] = src.ReadPixel(sx, sy, &pixels[k]) ? 1 : 0;
        }
    }
    for (int y = area.top; y < area.bottom; ++y) {
        CopyRow(*s.surface, m, y, area.left, area.right, [&](int x, Argb* p) {
            const std::size_t k =
                std::size_t(y - area.top) * std::size_t(area.Width()) + std::size_t(x - area.left);
            *p = pixels[k];
            return present[k] != 0;
        });
    }
    return true;
}

bool DeviceContext::StretchPixels(const Rect& destination, const void* pixels, int pixelWidth,
                                  int pixelHeight, int stride, const Rect& sourceRect) {
    // The stride is in bytes and has to hold a full row of four-byte pixels. The product is formed
    // in 64 bits, so a very wide image cannot wrap round and pass the test.
    if (!pixels || pixelWidth <= 0 || pixelHeight <= 0 || stride < 4LL * pixelWidth) return false;
    if (!UsableStretchRect(destination) || !UsableStretchRect(sourceRect)) return false;
    State& s = *state_;
    const Point a = s.Device(destination.left, destination.top);
    const Point b = s.Device(destination.right, destination.bottom);
    const ClipMask& m = s.Mask();
    const Rect area = Intersect(Rect{a.x, a.y, b.x, b.y}, m.bounds);
    const auto* bytes = static_cast<const std::uint8_t*>(pixels);
    for (int y = area.top; y < area.bottom; ++y) {
        const int sy = sourceRect.top + StretchIndex(y - a.y, b.y - a.y, sourceRect.Height());
        // Reads the caller's memory while writing, without the gathering step of StretchCopy, so
        // `pixels` must not overlap the destination surface's own memory. Pixels are four bytes,
        // blue first and alpha last, with the top row first.
        CopyRow(*s.surface, m, y, area.left, area.right, [&](int x, Argb* p) {
            const int sx = sourceRect.left + StretchIndex(x - a.x, b.x - a.x, sourceRect.Width());
            // Samples outside the caller's pixels are left out rather than read.
            if (sx < 0 || sy < 0 || sx >= pixelWidth || sy >= pixelHeight) return false;
            const std::uint8_t* q =
                bytes + std::size_t(sy) * std::size_t(stride) + std::size_t(sx) * 4;
            *p = MakeArgb(q[3], q[2], q[1], q[0]);
            return true;
        });
    }
    return true;
}

}  // namespace platform
