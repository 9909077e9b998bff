#include "gis/draw/display_transformation.h"

#include "gis/system/scratch_buffer.h"
#include "gis/system/units.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Mirelon::Display {

namespace {

constexpr double kInchInMeters = 0.025400050800101603;  // 1 / 39.37 m

// Sine and cosine of the 20-degree tilt of the perspective view, times 10000.
constexpr int64_t kTiltSine = 3420;
constexpr int64_t kTiltCosine = 9397;

bool IsFinite(const ravel::bbox_t& box)
{
    return (box.state & ~(ravel::bbox_t::z_bit | ravel::bbox_t::m_bit)) == ravel::bbox_t::finite;
}

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int64_t Trunc64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// The low 32 bits of a 64-bit integer, as a signed value.
int32_t Low32(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

// Division by 10000 rounded half away from zero, each division truncating.
int64_t Round10000(int64_t v)
{
    return v > 0 ? (v + 5000) / 10000 : (v - 5000) / 10000;
}

// Product of two 64-bit integers, saturated (the perspective inputs are bounded, so only
// damaged input ever reaches the limits).
int64_t MulSat(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    return r;
}

uint64_t IntegerSqrt(uint64_t v)
{
    uint64_t r = uint64_t(std::sqrt(double(v)));
    while (r > 0 && r * r > v)
        --r;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

// The turn of a rotation in degrees, in radians; a rotation that is not a number (or infinite)
// turns nothing, as its sine and cosine would make every conversion undefined.
double TurnOf(double degrees)
{
    return std::isfinite(degrees) ? degrees * kDegreesToRadians : 0;
}

float Clamp(float v)
{
    const float limit = DisplayTransformation::kDeviceLimit;
    if (v <= -limit)
        return -limit;
    if (v >= limit)
        return limit;
    return v;
}

}  // namespace

DisplayTransformation::DisplayTransformation(const RectF& rect, int32_t units_, double dpi_,
                                             double scale_)
    : scale(scale_), dpi(dpi_), units(units_)
{
    SetRectAndCenter(rect);
    UpdateResolution();
    windowRect = rect;
}

DisplayTransformation::~DisplayTransformation()
{
    ExtentChanged.Clear();
    UnitsChanged.Clear();
    RotationChanged.Clear();
    ResolutionChanged.Clear();
    DeviceRectChanged.Clear();
}

double DisplayTransformation::InchInMapUnits() const
{
    if (units == kUnitInches)
        return 1.0;
    return MetersToUnits(units == 0 ? int32_t(kUnitCentimeters) : units, kInchInMeters);
}

void DisplayTransformation::UpdateResolution()
{
    resolution = InchInMapUnits() * scale / dpi;
    UpdateMatrix();
}

void DisplayTransformation::UpdateMatrix()
{
    // A zero resolution (and likewise one whose inverse is not a usable number, as a zero dpi
    // gives) keeps a unit scale, so that the matrix stays invertible.
    double r = resolution == 0 ? 1.0 : 1.0 / resolution;
    if (!std::isfinite(r) || r == 0)
        r = 1.0;
    const double t = TurnOf(rotation);
    const double a = r * std::cos(t), b = r * std::sin(t), c = r * std::sin(t),
                 d = -r * std::cos(t);
    matrix[0] = a;
    matrix[1] = b;
    matrix[2] = c;
    matrix[3] = d;
    // The inverse of [[a, b], [c, d]] (determinant a d - b c = -r^2), written out in 1 / r: the
    // determinant itself leaves the double range for resolutions beyond about 1e154 or below
    // 1e-154, which a fitted extent of that size gives.
    const double inverseR = 1.0 / r;
    inverse[0] = inverseR * std::cos(t);
    inverse[1] = inverseR * std::sin(t);
    inverse[2] = inverseR * std::sin(t);
    inverse[3] = -inverseR * std::cos(t);
    visibleExtent = DeviceRectToExtent(deviceRect);
}

void DisplayTransformation::SetRectAndCenter(const RectF& rect)
{
    deviceRect = rect;
    deviceCenter = {(rect.x1 + rect.x2) / 2, (rect.y1 + rect.y2) / 2};
}

void DisplayTransformation::FitExtent(const ravel::bbox_t& extent)
{
    if (!IsFinite(extent) || !std::isfinite(extent.xmin) || !std::isfinite(extent.xmax) ||
        !std::isfinite(extent.ymin) || !std::isfinite(extent.ymax))
        return;
    if (extent.xmax - extent.xmin == 0 || extent.ymax - extent.ymin == 0 || deviceRect.IsEmpty())
        return;
    // Halves summed rather than the sum halved: the same value, also where the sum of two sides
    // near the end of the double range would overflow.
    const PointD c{extent.xmin / 2 + extent.xmax / 2, extent.ymin / 2 + extent.ymax / 2};
    const double t = TurnOf(rotation);
    const double a = std::cos(t), b = std::sin(t), cc = std::sin(t), d = -std::cos(t);
    const PointD corners[4] = {{extent.xmin, extent.ymin},
                               {extent.xmin, extent.ymax},
                               {extent.xmax, extent.ymax},
                               {extent.xmax, extent.ymin}};
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (int i = 0; i < 4; ++i) {
        const double dx = corners[i].x - c.x, dy = corners[i].y - c.y;
        const double X = a * dx + b * dy, Y = cc * dx + d * dy;
        if (i == 0 || X < x0)
            x0 = X;
        if (i == 0 || X > x1)
            x1 = X;
        if (i == 0 || Y < y0)
            y0 = Y;
        if (i == 0 || Y > y1)
            y1 = Y;
    }
    const auto ratio = [](double v, double divisor) {
        return std::fabs(v / (divisor == 0 ? 1.0 : divisor));
    };
    const double needed =
        std::max({ratio(x0, double(deviceRect.x1) - deviceCenter.x),
                  ratio(x1, double(deviceRect.x2) - deviceCenter.x),
                  ratio(y0, double(deviceRect.y1) - deviceCenter.y),
                  ratio(y1, double(deviceRect.y2) - deviceCenter.y)});
    scale = needed * dpi / InchInMapUnits();
    resolution = needed;
    mapCenter = c;
    UpdateMatrix();
    ExtentChanged.Emit(this);
}

void DisplayTransformation::SetCenterAndScale(const PointD& center, double newScale)
{
    // A centre that is not a point (a coordinate not finite) keeps the current one: every
    // conversion from it would be undefined, and so would every pan made from there.
    if (std::isfinite(center.x) && std::isfinite(center.y))
        mapCenter = center;
    if (newScale > 0 && newScale != scale) {
        scale = newScale;
        UpdateResolution();
    } else {
        visibleExtent = DeviceRectToExtent(deviceRect);
    }
    ExtentChanged.Emit(this);
}

void DisplayTransformation::SetDeviceRect(const RectF& rect, int mode)
{
    const auto modeZero = [&] {
        SetRectAndCenter(rect);
        visibleExtent = DeviceRectToExtent(deviceRect);
    };
    if (mode == 0) {
        modeZero();
    } else if (mode == 1) {
        // A rectangle of negative size (the empty value (0, 0, -1, -1) among them) counts as a
        // zero size: its ratio would turn the scale negative and the map upside down.
        const float n = std::max(std::min(rect.Width(), rect.Height()), 0.0f);
        const float o = std::max(std::min(deviceRect.Width(), deviceRect.Height()), 0.0f);
        if (n != 0 && o != 0 && n != o) {
            SetRectAndCenter(rect);
            scale = double(o) / double(n) * scale;
            UpdateResolution();
        } else if (n != 0 && o == 0 && IsFinite(visibleExtent)) {
            const ravel::bbox_t kept = visibleExtent;
            SetRectAndCenter(rect);
            FitExtent(kept);
        } else {
            modeZero();
        }
    }
    DeviceRectChanged.Emit(this);
}

void DisplayTransformation::SetRotation(double degrees)
{
    if (degrees != rotation) {
        rotation = degrees;
        UpdateMatrix();
    }
    RotationChanged.Emit(this);
}

void DisplayTransformation::SetDpi(double newDpi)
{
    dpi = newDpi;
    UpdateResolution();
    ResolutionChanged.Emit(this);
}

// A = twice the device height, in whole pixels. Bounded far beyond any real device so that the
// integer steps below cannot overflow on a damaged rectangle.
int64_t DisplayTransformation::PerspectiveHeight() const
{
    constexpr int64_t kLimit = int64_t(1) << 40;
    return std::clamp<int64_t>(Trunc64(2.0 * (double(deviceRect.y2) - double(deviceRect.y1))),
                               -kLimit, kLimit);
}

void DisplayTransformation::PerspectiveForward(double& x, double& y) const
{
    const int64_t A = PerspectiveHeight();
    // Bounds applied one after another, so that an empty rectangle (A < 0) is defined too.
    double Y = y, X = x;
    if (Y < -2.0 * double(A))
        Y = -2.0 * double(A);
    if (Y > double(A))
        Y = double(A);
    if (X < -double(A))
        X = -double(A);
    if (X > double(A))
        X = double(A);
    Y = -Y;
    const int64_t s = Trunc64(Y * double(kTiltSine) / 10000);
    const int64_t k0 = Trunc64(Y * double(kTiltCosine) / 10000);
    int64_t D = A + k0;
    if (D == 0)
        D = 1;
    const int64_t k = MulSat(A, 10000) / D;
    x = double(Round10000(MulSat(Trunc64(X), k)));
    y = double(-Round10000(MulSat(k, s)));
}

// The divisor m is tested before dividing: a point on the horizon of the tilted plane (m = 0)
// gets the degenerate answer of a zero height, X unchanged, as a zero device height does.
void DisplayTransformation::PerspectiveInverse(double& x, double& y) const
{
    const int64_t A = PerspectiveHeight();
    const double Y = -y;
    const int64_t m = Trunc64(double(kTiltSine) * double(A) - double(kTiltCosine) * Y);
    if (m == 0) {
        y = 0;
        return;
    }
    const int32_t y1 = Low32(MulSat(MulSat(Trunc64(Y), kTiltSine), A) / m);
    const int32_t z = Low32(kTiltCosine * int64_t(y1) / kTiltSine);
    const uint64_t squares = uint64_t(int64_t(y1) * y1) + uint64_t(int64_t(z) * z);
    const int64_t root = int64_t(IntegerSqrt(squares));
    const double r = double(Y < 0 ? -root : root);
    y = r;
    if (A == 0 || Trunc64(std::fabs(r)) > 4 * A || Trunc64(std::fabs(x)) > 4 * A)
        return;
    const int32_t k = Low32((int64_t(z) + A) * 10000 / A);
    x = double(Round10000(MulSat(Trunc64(x), k)));
    y = -r;
}

PointF DisplayTransformation::ToDevice(double x, double y) const
{
    const double dx = x - mapCenter.x, dy = y - mapCenter.y;
    double X = matrix[0] * dx + matrix[1] * dy;
    double Y = matrix[2] * dx + matrix[3] * dy;
    if (perspective)
        PerspectiveForward(X, Y);
    return {float(X) + deviceCenter.x, float(Y) + deviceCenter.y};
}

void DisplayTransformation::MapToDevice(const PointD* points, int count, PointF* out) const
{
    for (int i = 0; i < count; ++i) {
        const PointF p = ToDevice(points[i].x, points[i].y);
        out[i] = {Clamp(p.x), Clamp(p.y)};
    }
}

void DisplayTransformation::DeviceToMap(const PointF* points, int count, PointD* out) const
{
    for (int i = 0; i < count; ++i) {
        double X = double(points[i].x - deviceCenter.x);
        double Y = double(points[i].y - deviceCenter.y);
        if (perspective)
            PerspectiveInverse(X, Y);
        out[i].x = mapCenter.x + inverse[0] * X + inverse[1] * Y;
        out[i].y = mapCenter.y + inverse[2] * X + inverse[3] * Y;
    }
}

RectF DisplayTransformation::ExtentToDeviceRect(const ravel::bbox_t& extent) const
{
    const PointD corners[4] = {{extent.xmin, extent.ymin},
                               {extent.xmax, extent.ymin},
                               {extent.xmax, extent.ymax},
                               {extent.xmin, extent.ymax}};
    PointF device[4];
    MapToDevice(corners, 4, device);
    RectF r(device[0].x, device[0].y, device[0].x, device[0].y);
    for (const PointF& p : device) {
        r.x1 = std::min(r.x1, p.x);
        r.y1 = std::min(r.y1, p.y);
        r.x2 = std::max(r.x2, p.x);
        r.y2 = std::max(r.y2, p.y);
    }
    return r;
}

ravel::bbox_t DisplayTransformation::DeviceRectToExtent(const RectF& rect) const
{
    const PointF corners[4] = {{rect.x1, rect.y1}, {rect.x2, rect.y1}, {rect.x2, rect.y2},
                               {rect.x1, rect.y2}};
    PointD map[4];
    DeviceToMap(corners, 4, map);
    ravel::bbox_t box;
    box.state = ravel::bbox_t::finite;
    box.xmin = box.xmax = map[0].x;
    box.ymin = box.ymax = map[0].y;
    for (const PointD& p : map) {
        box.xmin = std::min(box.xmin, p.x);
        box.xmax = std::max(box.xmax, p.x);
        box.ymin = std::min(box.ymin, p.y);
        box.ymax = std::max(box.ymax, p.y);
    }
    return box;
}

int32_t DisplayTransformation::PartToDevice(const ravel::unaligned_double_t* xy, int32_t count,
                                            int32_t minimum, PointF* out) const
{
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        const PointF p = ToDevice(xy[2 * i], xy[2 * i + 1]);
        // A position that is not a number (an undefined map point, or the two terms of a turn
        // overflowing with opposite signs) has no place on the device; a canvas would draw it
        // at its corner.
        if (std::isnan(p.x) || std::isnan(p.y))
            continue;
        if (written > 0 && out[written - 1].x == p.x && out[written - 1].y == p.y)
            continue;
        out[written++] = p;
    }
    const int32_t wanted = std::min(count, minimum);
    while (written > 0 && written < wanted) {
        out[written] = out[written - 1];
        ++written;
    }
    return written;
}

DeviceShape DisplayTransformation::ShapeToDevice(const ravel::shp_t& shape)
{
    const int32_t n = std::max(shape.num_points(), 0);
    const int32_t parts = std::max(shape.num_parts(), 0);
    DeviceShape result;
    result.points = System::ThreadScratchArray<PointF>(size_t(n), uint32_t(pointBufferKey));
    result.partCounts = System::ThreadScratchArray<int32_t>(size_t(std::max(parts, 1)), uint32_t(partBufferKey));
    ++pointBufferKey;
    ++partBufferKey;

    const int32_t general = shape.general_type();
    const ravel::unaligned_double_t* xy = shape.points();
    if (general == ravel::shape_general_point || general == ravel::shape_general_multipoint) {
        result.partCounts[0] = xy ? PartToDevice(xy, n, 0, result.points) : 0;
        result.partCount = 1;
        return result;
    }
    const int32_t minimum = general == ravel::shape_general_polyline ? 2 : 4;
    int32_t offset = 0, written = 0;
    for (int32_t i = 0; i < parts; ++i) {
        const int32_t size = xy ? std::min(shape.part_size(i), n - offset) : 0;
        const int32_t count =
            PartToDevice(xy + 2 * size_t(offset), size, minimum, result.points + written);
        result.partCounts[i] = count;
        offset += size;
        written += count;
    }
    result.partCount = parts;
    return result;
}

}  // namespace Mirelon::Display
