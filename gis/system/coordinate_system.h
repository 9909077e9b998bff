// Coordinate systems: a projection definition text ("+proj=utm +zone=37 +datum=WGS84 +units=m")
// and what the projection library makes of it. Maps, layers, datasets and the GPS position carry
// them; points, shapes and extents travel between them through the static Transform operations.
//
// Systems are shared: the process-wide registry makes one object per definition text, hands the
// same object to everyone who asks for it and keeps it until the process ends, so callers hold
// plain pointers and never delete them. A registered system never changes, so any thread may use
// it, and transformations on several threads at once are safe (each thread has its own working
// space and projection context).
//
// Geographic systems work in degrees here, x the longitude and y the latitude.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/bbox.h"
#include "core/lock.h"
#include "core/shape.h"
#include "core/str.h"
#include "gis/system/class_registry.h"

namespace Mirelon {

class ProjSystem;

class CoordSys : public System::StreamSerialize {
public:
    ~CoordSys() override;
    CoordSys(const CoordSys&) = delete;
    CoordSys& operator=(const CoordSys&) = delete;

    // The registered WGS 84 geographic system, "+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs".
    static CoordSys* Wgs84();

    // True when a and b are the same object or their definitions have the same parameters in
    // any order ("no_defs" does not count). False when either is null or has no projection
    // (unless both are the same object).
    static bool SameDefinition(const CoordSys* a, const CoordSys* b);

    // Transforms one point from source to target in place. True on success; false, with the
    // point unchanged, for a null or unusable system or a point the target cannot hold. Between
    // systems with the same definition the point is left as it is and the result is true.
    static bool TransformPoint(const CoordSys* target, const CoordSys* source, double& x, double& y);

    // Transforms every point (and Z value) of a shape in place. Points that the target cannot
    // hold are dropped, with the parts they leave empty; when every point is dropped the shape
    // becomes the null shape and the result is false. A rebuilt shape keeps its type, points,
    // parts, Z and M values, but not curve segments or IDs. The extent is recomputed. False, with
    // the shape unchanged, for a null or unusable system.
    static bool TransformShape(const CoordSys* target, const CoordSys* source, ravel::shp_t& shape);

    // Replaces the extent by the extent of its outline (41 points, 10 per side) transformed. An
    // empty or undefined extent has no outline: false, the extent unchanged. An unbounded one
    // stays unbounded (true when the systems can carry points).
    static bool TransformExtent(ravel::bbox_t& extent, const CoordSys* target, const CoordSys* source);

    const ravel::str_t& GetDefinition() const { return definition_; }
    int32_t GetCode() const { return code_; }
    bool HasProjection() const { return projection_ != nullptr; }
    bool IsGeographic() const;

    // Saved form: one section (tag 1) holding the definition as a string. Only the definition is
    // persistent; the projection is rebuilt from it when the system is read back by ReadCoordSys.
    void Save(System::BinaryStream& stream) const override;
    // Systems are shared and immutable, so they are not loaded in place: throws
    // GisNotImplementedException. Use ReadCoordSys.
    void Load(System::BinaryStream& stream) override;

private:
    friend class CoordSysRegistry;
    explicit CoordSys(const ravel::str_t& definition);

    // Builds the projection from the definition, falling back to the catalogue row of the code.
    void Initialise();

    // Set once at construction, never changed after: readable from any thread without a lock.
    std::unique_ptr<ProjSystem> projection_;  // null when the definition was rejected
    int32_t code_ = 0;                        // catalogue code; 0, no system sets another
    ravel::str_t definition_;                 // persistent
};

// The process-wide registry from definition text to shared system.
class CoordSysRegistry {
public:
    static CoordSysRegistry& Instance();

    // The shared system for a definition (leading and trailing white space ignored), or null
    // when the projection library cannot use it. Failures are not remembered: asking again
    // tries again.
    CoordSys* Get(const ravel::str_t& definition);

private:
    CoordSysRegistry() = default;

    ravel::lock_t lock_;
    std::map<ravel::str_t, std::unique_ptr<CoordSys>> systems_;  // guarded by lock_
};

// Reads a system saved by CoordSys::Save: the section, the definition, the shared system for it
// (null when the definition is unusable); skips whatever else the section holds.
CoordSys* ReadCoordSys(System::BinaryStream& stream);

}  // namespace Mirelon
