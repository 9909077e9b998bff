#include "gis/draw/gdi_canvas.h"

#include "gis/system/units.h"
#include "platform/utf16.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace Mirelon::Display {

namespace {

// Coordinates handed to the device context: truncated toward zero and kept well inside the
// integer range (device coordinates from the display transformation stay within +-500000; other
// callers may pass anything).
constexpr double kCoordinateLimit = 1.0e9;

int ToInt(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= kCoordinateLimit)
        return int(kCoordinateLimit);
    if (v <= -kCoordinateLimit)
        return -int(kCoordinateLimit);
    return int(v);
}

// Whether any of the coordinates is not a number: a shape with one has no place on the device
// (taken as 0 it would reach to the corner).
bool AnyUndefined(std::initializer_list<float> values)
{
    for (float v : values)
        if (std::isnan(v))
            return true;
    return false;
}

platform::Rgb ToRgb(Colour colour)
{
    return colour & 0x00ffffffu;
}

platform::Rect ToRect(const RectF& r)
{
    return {ToInt(r.x1), ToInt(r.y1), ToInt(r.x2), ToInt(r.y2)};
}

bool IsLineBreak(char16_t unit)
{
    return unit == u'\r' || unit == u'\n';
}

// The units of the text up to length or a NUL, whichever comes first.
std::u16string_view TextView(const char16_t* text, int32_t length)
{
    if (!text || length <= 0)
        return {};
    size_t n = 0;
    while (n < size_t(length) && text[n] != 0)
        ++n;
    return {text, n};
}

// Selects an object the canvas created. The first time, the device context's own object is kept
// in saved; after that the replaced object is the canvas's own and is deleted here as the last
// reference goes. A failed create (null) leaves the selection as it is.
template <class Object>
void SelectOwn(platform::DeviceContext& dc,
               std::shared_ptr<Object> (platform::DeviceContext::*select)(std::shared_ptr<Object>),
               std::shared_ptr<Object> created, std::shared_ptr<Object>& saved)
{
    if (!created)
        return;
    std::shared_ptr<Object> previous = (dc.*select)(std::move(created));
    if (!saved)
        saved = std::move(previous);
}

}  // namespace

GdiCanvas::GdiCanvas(platform::DeviceContext& dc) : dc_(&dc) {}

GdiCanvas::GdiCanvas(std::unique_ptr<platform::DeviceContext> dc)
    : ownedDc_(std::move(dc)), dc_(ownedDc_.get())
{
}

GdiCanvas::GdiCanvas(platform::WindowHandle window)
    : windowDc_(platform::GetWindowDc(window)), window_(window)
{
    if (windowDc_) {
        dc_ = &windowDc_->Dc();
    } else {
        ownedDc_ = platform::DeviceContext::CreateMemory();
        dc_ = ownedDc_.get();
    }
}

GdiCanvas::~GdiCanvas()
{
    PutBackOwnObjects();
    // Released after the context holds its own objects again; the window presents it now.
    windowDc_.reset();
}

void GdiCanvas::PutBackOwnObjects()
{
    // Selecting the saved object back releases the canvas's own, which is then deleted.
    if (savedPen_)
        dc_->SelectPen(std::move(savedPen_));
    if (savedBrush_)
        dc_->SelectBrush(std::move(savedBrush_));
    if (savedFont_)
        dc_->SelectFont(std::move(savedFont_));
    savedPen_.reset();
    savedBrush_.reset();
    savedFont_.reset();
}

void* GdiCanvas::CastTo(int32_t id)
{
    switch (id) {
    case CanvasClassIds::Canvas:
        return static_cast<Canvas*>(this);
    case CanvasClassIds::GdiCanvas:
        return this;
    case CanvasClassIds::DeviceContextSurface:
        return static_cast<DeviceContextSurface*>(this);
    default:
        return nullptr;
    }
}

int GdiCanvas::GetDeviceKind() const
{
    switch (dc_->GetDeviceCaps().technology) {
    case platform::DeviceTechnology::Plotter:
        return kDevicePlotter;
    case platform::DeviceTechnology::RasterPrinter:
        return kDevicePrinter;
    case platform::DeviceTechnology::CharacterStream:
    case platform::DeviceTechnology::Metafile:
    case platform::DeviceTechnology::DisplayFile:
        return kDeviceOther;
    case platform::DeviceTechnology::RasterDisplay:
    default:
        return kDeviceScreen;
    }
}

void GdiCanvas::BeginDraw()
{
    // A pass still open is ended first: each pass starts from the device as it was before the
    // open one began, and the device context keeps one saved state for the canvas, however many
    // passes begin without their EndDraw.
    if (savedState_ > 0)
        EndDraw();
    currentPen_ = nullptr;
    currentBrush_ = nullptr;
    currentFont_ = nullptr;
    currentFontAngle_ = 0;
    savedState_ = dc_->SaveState();
}

void GdiCanvas::EndDraw()
{
    // The state first: when the canvas had selected objects of its own before BeginDraw, the
    // saved state holds them, and restoring it after putting the context's objects back would
    // select them again and keep them alive past the canvas.
    if (savedState_ > 0)
        dc_->RestoreState(savedState_);
    savedState_ = 0;
    PutBackOwnObjects();
    // The objects the cache points at are gone: the next set-up must create afresh.
    currentPen_ = nullptr;
    currentBrush_ = nullptr;
    currentFont_ = nullptr;
}

RectF GdiCanvas::GetClipRect()
{
    platform::Rect box;
    switch (dc_->GetClipBox(&box)) {
    case platform::ClipKind::None: {
        const platform::DeviceCaps caps = dc_->GetDeviceCaps();
        return RectF(0, 0, float(caps.horizontalResolution), float(caps.verticalResolution));
    }
    case platform::ClipKind::Empty:
    case platform::ClipKind::Rectangle:
    case platform::ClipKind::Complex:
        return RectF(float(box.left), float(box.top), float(box.right), float(box.bottom));
    }
    return RectF();
}

void GdiCanvas::SetClipRect(const RectF& rect)
{
    dc_->SetClipRect(ToRect(rect));
}

void GdiCanvas::SetClipPolygons(const PointF* points, const int32_t* counts, int32_t partCount)
{
    // As on the raster canvases: a negative count is a part without points, and no parts (or
    // missing arrays) a clip that admits nothing. Keeping the previous clip instead would let
    // drawing meant for the polygons spill over whatever that clip allowed.
    DevicePolygonParts(points, counts, partCount);
    std::shared_ptr<platform::Region> region;
    if (!pointBuffer_.empty())
        region = platform::CreatePolyPolygonRegion(pointBuffer_.data(), partCountBuffer_.data(),
                                                   int(partCountBuffer_.size()), platform::FillMode::Alternate);
    if (!region)
        region = platform::CreateRectRegion(platform::Rect{});
    dc_->SetClipRegion(region.get());
}

void GdiCanvas::ResetClip()
{
    dc_->ResetClip();
}

void GdiCanvas::Clear(Colour colour, const RectF* rect)
{
    platform::Rect area;
    if (rect) {
        area = ToRect(*rect);
    } else {
        const platform::DeviceCaps caps = dc_->GetDeviceCaps();
        area = {0, 0, caps.horizontalResolution, caps.verticalResolution};
    }
    const std::shared_ptr<platform::Brush> brush = platform::CreateSolidBrush(ToRgb(colour));
    if (brush)
        dc_->FillRect(area, *brush);
}

std::unique_ptr<Canvas> GdiCanvas::CreateCompatible(float width, float height)
{
    std::unique_ptr<platform::DeviceContext> memory = platform::DeviceContext::CreateCompatible(*dc_);
    if (!memory)
        return nullptr;
    // The compatible surface replaces the context's default one, which is released here.
    memory->SelectSurface(dc_->CreateCompatibleSurface(ToInt(width), ToInt(height)));
    return std::make_unique<GdiCanvas>(std::move(memory));
}

void GdiCanvas::DrawImage(System::ClassIdObject* source, const PointF& sourcePoint,
                          const RectF& destRect, int /*flag*/)
{
    if (!source)
        return;
    const int x = ToInt(destRect.x1), y = ToInt(destRect.y1);
    const int width = ToInt(destRect.x2 - destRect.x1), height = ToInt(destRect.y2 - destRect.y1);
    const int sx = ToInt(sourcePoint.x), sy = ToInt(sourcePoint.y);

    platform::DeviceContext* sourceDc = nullptr;
    if (auto* gdi = static_cast<GdiCanvas*>(source->CastTo(CanvasClassIds::GdiCanvas)))
        sourceDc = gdi->dc_;
    else if (auto* surface = static_cast<DeviceContextSurface*>(
                 source->CastTo(CanvasClassIds::DeviceContextSurface)))
        sourceDc = &surface->SurfaceDeviceContext();
    if (sourceDc) {
        dc_->BlockCopy(x, y, width, height, *sourceDc, sx, sy);
        return;
    }

    auto* buffer =
        static_cast<PixelBufferSurface*>(source->CastTo(CanvasClassIds::PixelBuffer));
    if (!buffer || width <= 0 || height <= 0)
        return;
    // The block of the buffer at sourcePoint, the destination's size, copied row by row so that
    // both row orders of a buffer read the same: the device context takes rows top first.
    const PixelRows rows = buffer->Rows();
    if (!rows.firstRow || rows.width <= 0 || rows.height <= 0)
        return;
    // Only the part of the block that both lies on the buffer and falls inside the drawable box
    // is copied: a destination may be far larger than the surface, and walking all of its rows
    // costs seconds, while the device refuses spans wider than its coordinate range outright.
    platform::Rect box;
    dc_->GetClipBox(&box);
    const int64_t firstRow = std::max<int64_t>({0, -int64_t(sy), int64_t(box.top) - y});
    const int64_t endRow =
        std::min<int64_t>({height, int64_t(rows.height) - sy, int64_t(box.bottom) - y});
    const int64_t firstColumn = std::max<int64_t>({0, -int64_t(sx), int64_t(box.left) - x});
    const int64_t endColumn =
        std::min<int64_t>({width, int64_t(rows.width) - sx, int64_t(box.right) - x});
    if (firstColumn >= endColumn)
        return;
    const int left = int(x + firstColumn), right = int(x + endColumn);
    const platform::Rect sourceSpan{int(sx + firstColumn), 0, int(sx + endColumn), 1};
    for (int64_t row = firstRow; row < endRow; ++row) {
        const uint8_t* line = rows.firstRow + ptrdiff_t(sy + row) * rows.stride;
        const int top = int(y + row);
        dc_->StretchPixels(platform::Rect{left, top, right, top + 1}, line, rows.width, 1,
                           4 * rows.width, sourceSpan);
    }
}

int32_t GdiCanvas::AppendDevicePoints(const PointF* points, size_t count)
{
    int32_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        // A point that is not a number is left out: its line runs on from the points around it.
        if (AnyUndefined({points[i].x, points[i].y}))
            continue;
        pointBuffer_.push_back({ToInt(points[i].x), ToInt(points[i].y)});
        ++kept;
    }
    return kept;
}

int32_t GdiCanvas::DevicePoints(const PointF* points, size_t count)
{
    pointBuffer_.clear();
    return AppendDevicePoints(points, count);
}

void GdiCanvas::DevicePolygonParts(const PointF* points, const int32_t* counts, int32_t partCount)
{
    partCountBuffer_.clear();
    pointBuffer_.clear();
    if (!points || !counts)
        return;
    for (int32_t p = 0; p < partCount; ++p) {
        const int32_t given = std::max(counts[p], int32_t{0});
        partCountBuffer_.push_back(AppendDevicePoints(points, size_t(given)));
        points += given;
    }
}

bool GdiCanvas::DevicePolygons(const PointF* points, const int32_t* counts, int32_t partCount)
{
    if (!points || !counts || partCount <= 0 || std::any_of(counts, counts + partCount, [](int32_t c) { return c < 0; }))
        return false;
    DevicePolygonParts(points, counts, partCount);
    return true;
}

void GdiCanvas::SetUpPen(const Pen* pen)
{
    if (!pen || pen == currentPen_)
        return;
    currentPen_ = pen;
    std::optional<platform::PenStyle> style = platform::PenStyleFromCode(pen->style);
    if (!style)
        return;  // no such system pen: the selected one stays
    // A width that is negative or not a number draws nothing (0 stays the one-pixel pen).
    if (!(pen->width >= 0) || !std::isfinite(pen->width))
        style = platform::PenStyle::None;
    SelectOwn(*dc_, &platform::DeviceContext::SelectPen,
              platform::CreatePen(*style, ToInt(pen->width), ToRgb(pen->colour)), savedPen_);
}

void GdiCanvas::SetUpBrush(const Brush* brush)
{
    if (!brush || brush == currentBrush_)
        return;
    currentBrush_ = brush;
    platform::BrushStyle style;
    if (brush->style == kBrushSolid)
        style = platform::BrushStyle::Solid;
    else if (brush->style == kBrushNone)
        style = platform::BrushStyle::Null;
    else
        return;  // a style the device context has no brush for: the selected one stays
    SelectOwn(*dc_, &platform::DeviceContext::SelectBrush,
              platform::CreateBrush(style, ToRgb(brush->colour)), savedBrush_);
}

void GdiCanvas::SetUpFont(const Font* font)
{
    if (!font || (font == currentFont_ && font->angle == currentFontAngle_))
        return;
    currentFont_ = font;
    currentFontAngle_ = font->angle;
    platform::FontSpec spec;
    spec.height = -ToInt(font->size);
    spec.weight = (font->style & kFontBold) ? 700 : 400;
    spec.italic = (font->style & kFontItalic) != 0;
    spec.underline = (font->style & kFontUnderline) != 0;
    spec.escapement = ToInt(font->angle * 10);  // tenths of a degree
    spec.charSet = uint8_t(font->charset & 0xff);
    size_t units = std::min(size_t(font->face.length()), kMaxFaceNameUnits);
    if (units == kMaxFaceNameUnits && units < size_t(font->face.length())) {
        if (platform::IsHighSurrogate(font->face[int(units) - 1]))
            --units;  // never keep half of a surrogate pair
    }
    spec.faceName.assign(font->face.c_str(), units);
    SelectOwn(*dc_, &platform::DeviceContext::SelectFont, platform::CreateFont(spec), savedFont_);
}

void GdiCanvas::DrawPoint(const Pen* pen, const Brush* brush, float x, float y)
{
    SetUpPen(pen);
    SetUpBrush(brush);
    if (AnyUndefined({x, y}))
        return;
    dc_->Ellipse(ToInt(x - 3), ToInt(y - 3), ToInt(x + 3), ToInt(y + 3));
}

void GdiCanvas::SetPixel(float x, float y, Colour colour)
{
    dc_->SetPixel(ToInt(x), ToInt(y), ToRgb(colour));
}

void GdiCanvas::DrawLine(const Pen* pen, float x1, float y1, float x2, float y2)
{
    SetUpPen(pen);
    if (AnyUndefined({x1, y1, x2, y2}))
        return;
    dc_->MoveTo(ToInt(x1), ToInt(y1));
    dc_->LineTo(ToInt(x2), ToInt(y2));
}

void GdiCanvas::DrawPolyline(const Pen* pen, const PointF* points, int32_t count)
{
    SetUpPen(pen);
    if (!points || count <= 0)
        return;
    const int32_t kept = DevicePoints(points, size_t(count));
    dc_->Polyline(pointBuffer_.data(), kept);
}

void GdiCanvas::DrawRoundRect(const Pen* pen, const Brush* brush, const RectF& rect, float)
{
    DrawRect(pen, brush, rect);
}

void GdiCanvas::DrawRect(const Pen* pen, const Brush* brush, const RectF& rect)
{
    SetUpPen(pen);
    SetUpBrush(brush);
    if (AnyUndefined({rect.x1, rect.y1, rect.x2, rect.y2}))
        return;
    const platform::Rect r = ToRect(rect);
    dc_->Rectangle(r.left, r.top, r.right, r.bottom);
}

void GdiCanvas::DrawEllipse(const Pen* pen, const Brush* brush, float left, float top,
                            float right, float bottom)
{
    SetUpPen(pen);
    SetUpBrush(brush);
    if (AnyUndefined({left, top, right, bottom}))
        return;
    dc_->Ellipse(ToInt(left), ToInt(top), ToInt(right), ToInt(bottom));
}

void GdiCanvas::DrawPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                            int32_t count)
{
    SetUpPen(pen);
    SetUpBrush(brush);
    if (!points || count <= 0)
        return;
    const int32_t kept = DevicePoints(points, size_t(count));
    dc_->Polygon(pointBuffer_.data(), kept);
}

void GdiCanvas::DrawPolyPolygon(const Pen* pen, const Brush* brush, const PointF* points,
                                const int32_t* counts, int32_t partCount)
{
    SetUpPen(pen);
    SetUpBrush(brush);
    if (!DevicePolygons(points, counts, partCount))
        return;
    dc_->PolyPolygon(pointBuffer_.data(), partCountBuffer_.data(), partCount);
}

void GdiCanvas::MeasureText(const Font* font, const char16_t* text, int32_t length, float* width,
                            float* height, float* ascent)
{
    SetUpFont(font);
    platform::Rect box{0, 0, 1, 1};
    const std::u16string_view view = TextView(text, length);
    if (view.empty() || dc_->DrawTextBox(view, &box, platform::kTextBoxCalcRect) == 0)
        box = {0, 0, 0, 0};
    if (width)
        *width = float(std::abs(box.right - box.left));
    if (height)
        *height = float(std::abs(box.bottom - box.top));
    if (ascent) {
        platform::TextMetrics metrics;
        *ascent = dc_->GetTextMetrics(&metrics) ? float(metrics.ascent) : 0.0f;
    }
}

void GdiCanvas::GetFontMetrics(const Font* font, float* height, float* ascent, float*)
{
    SetUpFont(font);
    platform::TextMetrics metrics;
    if (!dc_->GetTextMetrics(&metrics))
        metrics = {};
    if (height)
        *height = float(metrics.height);
    if (ascent)
        *ascent = float(metrics.ascent);
}

void GdiCanvas::DrawText(const Font* font, const char16_t* text, int32_t length,
                         const PointF& point, int flags)
{
    if (length == 0 || !font || !text || AnyUndefined({point.x, point.y}))
        return;
    // A size or angle that is not a number has no text to draw (the raster canvases draw none
    // either): an undefined angle would put the line steps, and with them an aligned block, at
    // the device's corner, an undefined size would draw at the context's default height.
    if (!std::isfinite(font->size) || !std::isfinite(font->angle))
        return;
    SetUpFont(font);
    const platform::BackgroundMode oldMode = dc_->SetBackgroundMode(
        font->transparent ? platform::BackgroundMode::Transparent : platform::BackgroundMode::Opaque);
    const platform::Rgb oldBackground = dc_->SetBackgroundColour(ToRgb(font->haloColour));
    const platform::Rgb oldText = dc_->SetTextColour(ToRgb(font->colour));

    const std::u16string_view all = TextView(text, length);
    int lines = 1;
    for (char16_t unit : all)
        lines += unit == u'\n';

    platform::TextMetrics metrics;
    if (!dc_->GetTextMetrics(&metrics))
        metrics = {};
    const double h = metrics.height, a = metrics.ascent;
    double stepX = 0, stepY = h, ascentX = 0, ascentY = a;
    if (font->angle != 0) {
        const double t = font->angle * kDegreesToRadians;
        stepX = h * std::sin(t);
        stepY = h * std::cos(t);
        ascentX = a * std::sin(t);
        ascentY = a * std::cos(t);
    }

    platform::TextAlign align;
    align.horizontal = font->horizontalAlign == 1   ? platform::HorizontalAlign::Centre
                       : font->horizontalAlign == 2 ? platform::HorizontalAlign::Right
                                                    : platform::HorizontalAlign::Left;
    align.vertical = platform::VerticalAlign::Top;
    const platform::TextAlign oldAlign = dc_->SetTextAlign(align);

    double x = point.x, y = point.y;
    switch (font->verticalAlign) {
    case 1:  // middle: half the block's height, also for a single line
        x -= lines / 2.0 * stepX;
        y -= lines / 2.0 * stepY;
        break;
    case 2:  // baseline of the last line
        x -= ascentX + (lines - 1) * stepX;
        y -= ascentY + (lines - 1) * stepY;
        break;
    case 3:
        x -= lines * stepX;
        y -= lines * stepY;
        break;
    default:
        break;
    }

    // A halo width that is not a finite number draws no halo, as on the raster canvases (taken
    // as a pen width, an undefined or negative infinite one became the thinnest pen).
    const bool halo =
        font->haloWidth != 0 && std::isfinite(font->haloWidth) && (flags & kTextHalo);
    size_t i = 0;
    while (i < all.size()) {
        size_t end = i;
        while (end < all.size() && !IsLineBreak(all[end]))
            ++end;
        const std::u16string_view line = all.substr(i, end - i);
        if (!line.empty()) {
            const int tx = ToInt(x), ty = ToInt(y);
            if (halo) {
                dc_->BeginPath();
                dc_->TextOut(tx, ty, line);
                dc_->EndPath();
                std::shared_ptr<platform::Pen> haloPen = platform::CreatePen(
                    platform::PenStyle::Solid, ToInt(2 * font->haloWidth + 1), ToRgb(font->haloColour));
                if (haloPen) {
                    std::shared_ptr<platform::Pen> previous = dc_->SelectPen(haloPen);
                    dc_->StrokePath();
                    dc_->SelectPen(std::move(previous));
                } else {
                    dc_->AbortPath();
                }
            }
            if (flags & kTextGlyphs)
                dc_->TextOut(tx, ty, line);
            x += stepX + 0.5;
            y += stepY + 0.5;
        }
        // A run of break characters (CR LF among them) is one break.
        while (end < all.size() && IsLineBreak(all[end]))
            ++end;
        i = end;
    }

    dc_->SetTextAlign(oldAlign);
    dc_->SetBackgroundColour(oldBackground);
    dc_->SetTextColour(oldText);
    dc_->SetBackgroundMode(oldMode);
}

Colour GdiCanvas::GetPixel(float x, float y)
{
    return dc_->GetPixel(ToInt(x), ToInt(y)) | 0xff000000u;
}

PointF GdiCanvas::GetOrigin()
{
    const platform::Point p = dc_->GetViewportOrigin();
    return {float(p.x), float(p.y)};
}

void GdiCanvas::SetOrigin(const PointF& origin)
{
    dc_->SetViewportOrigin({ToInt(origin.x), ToInt(origin.y)});
}

PointF GdiCanvas::GetBrushOrigin()
{
    const platform::Point p = dc_->GetBrushOrigin();
    return {float(p.x), float(p.y)};
}

void GdiCanvas::SetBrushOrigin(const PointF& origin)
{
    dc_->SetBrushOrigin({ToInt(origin.x), ToInt(origin.y)});
}

}  // namespace Mirelon::Display
