// The display transformation: map coordinates (doubles, in the map's units) to device coordinates
// (floats, pixels of a canvas, y downward) and back, through a visible extent, a device rectangle,
// a scale, a resolution, the device's dots per inch, the map units, a rotation and an optional
// tilted (perspective) view. Every change is announced through one of five event lists.
//
// Invariants: resolution = InchInMapUnits() x scale / dpi (FitExtent and SetDeviceRect mode 1 set
// both together so that it holds); matrix and inverse follow resolution and rotation;
// visibleExtent follows matrix, mapCenter and deviceRect. Every setter leaves the fields
// consistent before it emits; delegates run synchronously on the calling thread.
//
// No lock: each drawing thread works on a transformation of its own.
#pragma once

#include "core/bbox.h"
#include "core/shape.h"
#include "gis/draw/drawing_records.h"
#include "gis/system/event.h"
#include "gis/system/hit_test.h"

#include <cstdint>

namespace Mirelon {
class CoordSys;
}

namespace Mirelon::Display {

class DisplayTransformation;

using TransformationEvent = Event1<DisplayTransformation*>;

// What ShapeToDevice hands back: device points of all parts one after another, the point count
// of each part and the number of parts. The arrays live in the calling thread's scratch storage
// until the caller releases them with DisplayTransformation::ReleaseShapeBuffers.
struct DeviceShape {
    PointF* points = nullptr;
    int32_t* partCounts = nullptr;
    int32_t partCount = 0;
};

class DisplayTransformation {
public:
    // Device coordinates beyond this magnitude are clamped by MapToDevice, so that later integer
    // conversions stay in range.
    static constexpr float kDeviceLimit = 500000.0f;
    // Keys of the scratch buffers of ShapeToDevice at construction.
    static constexpr int32_t kFirstPointBufferKey = 10000;
    static constexpr int32_t kFirstPartBufferKey = 20000;

    DisplayTransformation(const RectF& deviceRect, int32_t units, double dpi, double scale);
    virtual ~DisplayTransformation();
    DisplayTransformation(const DisplayTransformation&) = delete;
    DisplayTransformation& operator=(const DisplayTransformation&) = delete;

    // The perspective flag; setting it recomputes and announces nothing.
    virtual bool IsPerspective() const { return perspective; }
    virtual void SetPerspective(bool on) { perspective = on; }

    // Shows the whole extent; emits ExtentChanged. Nothing (and no event) for an extent that is
    // not finite, of zero width or height, or while the device rectangle is empty.
    void FitExtent(const ravel::bbox_t& extent);
    // Moves the centre (one with a coordinate that is not finite is ignored) and, when
    // newScale > 0 and differs, the scale; emits ExtentChanged.
    void SetCenterAndScale(const PointD& center, double newScale);
    // Mode 0 sets the rectangle; mode 1 resizes keeping the map shown along the smaller side;
    // another mode changes nothing. Always emits DeviceRectChanged.
    void SetDeviceRect(const RectF& rect, int mode);
    // Always emits RotationChanged, also when the value is the current one.
    void SetRotation(double degrees);
    // Always emits ResolutionChanged.
    void SetDpi(double newDpi);
    // The owner's window rectangle; never used here. No event.
    void SetWindowRect(const RectF& rect) { windowRect = rect; }

    // count map points to device points, each coordinate clamped to +-kDeviceLimit; a
    // coordinate that is not a number stays so, for the caller to drop the point (the canvases
    // would draw it at their corner).
    void MapToDevice(const PointD* points, int count, PointF* out) const;
    // count device points to map points; no clamping.
    void DeviceToMap(const PointF* points, int count, PointD* out) const;
    RectF ExtentToDeviceRect(const ravel::bbox_t& extent) const;
    ravel::bbox_t DeviceRectToExtent(const RectF& rect) const;

    // Converts a shape for drawing (exact duplicate device points and points whose device
    // position is not a number dropped, short parts padded to 2 points for polylines and 4 for
    // other multi-part types). Takes the next pair of scratch
    // buffers of the calling thread by stepping pointBufferKey and partBufferKey up; the caller
    // steps them down with ReleaseShapeBuffers when it has finished with the arrays, so a
    // conversion made while an earlier result is in use gets buffers of its own.
    DeviceShape ShapeToDevice(const ravel::shp_t& shape);
    void ReleaseShapeBuffers()
    {
        --pointBufferKey;
        --partBufferKey;
    }

    bool UsesReferenceScale() const { return units != 0 && referenceScale != 0; }
    // One inch in map units; units 0 are taken as centimetres.
    double InchInMapUnits() const;
    void UpdateResolution();
    void UpdateMatrix();

    TransformationEvent DeviceRectChanged;
    TransformationEvent ResolutionChanged;
    TransformationEvent RotationChanged;
    TransformationEvent UnitsChanged;
    TransformationEvent ExtentChanged;

    ravel::bbox_t visibleExtent;
    RectF deviceRect;
    double referenceScale = 0;
    double scale = 0;
    double resolution = 1.0;  // map units per device unit
    double dpi = 0;
    int32_t units = 0;  // map units code (units.h); 0 unknown
    // Degrees; positive turns the map clockwise on the device. One that is not finite turns
    // nothing.
    double rotation = 0;
    CoordSys* coordSys = nullptr;  // the map's; not owned
    double inverse[4] = {1, 0, 0, -1};
    // device x = a dx + b dy, device y = c dx + d dy for a map offset (dx, dy) from mapCenter.
    double matrix[4] = {1, 0, 0, -1};
    PointD mapCenter{0, 0};
    PointF deviceCenter;
    bool perspective = false;
    RectF windowRect;
    int32_t pointBufferKey = kFirstPointBufferKey;
    int32_t partBufferKey = kFirstPartBufferKey;

private:
    void SetRectAndCenter(const RectF& rect);
    int64_t PerspectiveHeight() const;
    // The tilted view: device offsets from deviceCenter turned forward or back.
    void PerspectiveForward(double& x, double& y) const;
    void PerspectiveInverse(double& x, double& y) const;
    // One map point to the device, without the clamp.
    PointF ToDevice(double x, double y) const;
    int32_t PartToDevice(const ravel::unaligned_double_t* xy, int32_t count, int32_t minimum,
                         PointF* out) const;
};

}  // namespace Mirelon::Display
