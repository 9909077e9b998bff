/*
 * Builds projections from text definitions and carries points, shapes and extents between
 * coordinate systems. TransformPoint and TransformShape return at once for equal systems;
 * otherwise they turn degrees into radians for the projection call, treat infinite results as
 * points that could not be carried, and turn radians back into degrees. TransformExtent sends an
 * outline polygon through TransformShape, which leaves the removal of failed points to
 * RebuildWithoutFailedPoints. Wgs84 and ReadCoordSys take their systems from the registry, which
 * owns one shared object per trimmed definition.
 */
#include "gis/system/coordinate_system.h"

#include <cmath>
#include <utility>
#include <vector>

#include "gis/system/crs_catalogue.h"
#include "gis/system/gis_exception.h"
#include "gis/system/proj_adapter.h"
#include "gis/system/serial_stream.h"
#include "gis/system/units.h"

namespace Mirelon {

namespace {

constexpr const char16_t* kWgs84Definition = u"+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs";

// Outline of an extent for TransformExtent: 10 steps per side, closed.
constexpr int kStepsPerSide = 10;
// Ten points for each of the four sides plus the first one repeated to close the ring: 41.
constexpr int kOutlinePoints = 4 * kStepsPerSide + 1;

// Working space of shape transformations, one per thread so that drawing threads transform in
// parallel. It grows to the largest shape the thread has seen and is reused.
struct TransformBuffers {
    // Entries beyond the current shape's point count are left over from larger shapes, so loops
    // must run to that count, not to size().
    std::vector<double> x, y, z;
};

TransformBuffers& ThreadBuffers() {
    thread_local TransformBuffers buffers;
    return buffers;
}

bool Failed(double x, double y) { return std::isinf(x) || std::isinf(y); }

// The systems can carry coordinates from source to target: both exist and have projections.
bool Usable(const CoordSys* target, const CoordSys* source) {
    return target != nullptr && source != nullptr && target->HasProjection() && source->HasProjection();
}

// Rebuilds shape from the points that did not fail (x[i], y[i] already in target units); parts
// left without points disappear. Z and M values follow their points, multipatch part types their
// parts.
void RebuildWithoutFailedPoints(ravel::shp_t& shape, const TransformBuffers& work) {
    const ravel::shp_t& in = shape;  // read through the const accessors: no copy on write
    const int32_t n = in.num_points();
    const bool hasParts = in.parts() != nullptr && in.num_parts() > 0;
    const int32_t parts = hasParts ? in.num_parts() : 1;
    const ravel::unaligned_double_t* oldZ = in.z_values();
    const ravel::unaligned_double_t* oldM = in.m_values();
    const ravel::unaligned_int32_t* oldTypes = in.part_types();

    std::vector<double> xy;
    std::vector<double> z, m;
    std::vector<int32_t> starts, types;
    xy.reserve(2 * size_t(n));
    for (int32_t part = 0; part < parts; ++part) {
        int32_t begin = 0, end = n;
        if (hasParts) {
            const int32_t size = in.part_size(part);
            if (size <= 0) continue;
            begin = *in.part_start(part);
            end = begin + size;
        }
        // Where this part will start in the output: if the first part keeps 3 of its 5 points, the
        // second starts at 3.
        const int32_t firstKept = int32_t(xy.size() / 2);
        for (int32_t i = begin; i < end; ++i) {
            if (Failed(work.x[i], work.y[i])) continue;
            xy.push_back(work.x[i]);
            xy.push_back(work.y[i]);
            if (oldZ != nullptr) z.push_back(work.z[i]);
            if (oldM != nullptr) {
                // A copy first: push_back takes a reference, which must not bind to the
                // unaligned array.
                const double value = oldM[i];
                m.push_back(value);
            }
        }
        // Starts and types are recorded together and only for a part that kept a point, so the two
        // lists stay in step.
        if (hasParts && int32_t(xy.size() / 2) > firstKept) {
            starts.push_back(firstKept);
            if (oldTypes != nullptr) {
                const int32_t type = oldTypes[part];
                types.push_back(type);
            }
        }
    }

    const int32_t kept = int32_t(xy.size() / 2);
    ravel::shp_t rebuilt;
    rebuilt.init(in.type(), kept, int32_t(starts.size()));
    rebuilt.set_points(xy.data(), kept);
    for (size_t i = 0; i < starts.size(); ++i) *rebuilt.part_start(int32_t(i)) = starts[i];
    if (ravel::unaligned_int32_t* newTypes = rebuilt.part_types()) {
        for (size_t i = 0; i < types.size(); ++i) newTypes[i] = types[i];
    }
    if (!z.empty() && rebuilt.z_values() != nullptr) rebuilt.set_z(z.data(), kept);
    if (ravel::unaligned_double_t* newM = rebuilt.m_values(); newM != nullptr && !m.empty()) {
        for (int32_t i = 0; i < kept; ++i) newM[i] = m[size_t(i)];
    }
    // Replaced last, because in refers to this same shape and the old Z, M and type pointers were
    // taken from it.
    shape = rebuilt;
}

}  // namespace

// ----- CoordSys -----

CoordSys::CoordSys(const ravel::str_t& definition) : definition_(definition) { Initialise(); }

CoordSys::~CoordSys() = default;

void CoordSys::Initialise() {
    projection_.reset();
    if (!definition_.empty()) projection_ = ProjSystem::Create(definition_.mb_str());
    if (projection_ == nullptr) {
        // The catalogue stands in for an unusable definition. With no code set this finds
        // nothing, since no catalogue row has code 0.
        if (auto fromCatalogue = ProjFromCode(&code_)) {
            projection_ = std::move(fromCatalogue);
            // Save writes definition_, so the text must follow the projection that is really in
            // use.
            definition_ = CodeToProj4Text(&code_);
        }
    }
}

bool CoordSys::IsGeographic() const { return projection_ != nullptr && projection_->IsGeographic(); }

CoordSys* CoordSys::Wgs84() { return CoordSysRegistry::Instance().Get(ravel::str_t(kWgs84Definition)); }

bool CoordSys::SameDefinition(const CoordSys* a, const CoordSys* b) {
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    // Without a projection a system equals only itself. Otherwise the parameters in use are
    // compared, not the texts, so differently written definitions can match.
    if (a->projection_ == nullptr || b->projection_ == nullptr) return false;
    return a->projection_->UsedParameters() == b->projection_->UsedParameters();
}

bool CoordSys::TransformPoint(const CoordSys* target, const CoordSys* source, double& x, double& y) {
    if (target == nullptr) return false;
    if (SameDefinition(target, source)) return true;
    if (!Usable(target, source)) return false;
    // Works on copies, so the caller's x and y stay as they were when the transformation fails.
    double px = x, py = y;
    if (source->IsGeographic()) {
        px *= kDegreesToRadians;
        py *= kDegreesToRadians;
    }
    if (!ProjTransform(*source->projection_, *target->projection_, 1, &px, &py, nullptr)) return false;
    // The call can succeed as a whole and still leave the point infinite, so the result is tested
    // as well.
    if (Failed(px, py)) return false;
    if (target->IsGeographic()) {
        px *= kRadiansToDegrees;
        py *= kRadiansToDegrees;
    }
    x = px;
    y = py;
    return true;
}

// False leaves the shape untouched when the systems are unusable or the call fails, but empties it
// when every point fails. True may still mean fewer points than before.
bool CoordSys::TransformShape(const CoordSys* target, const CoordSys* source, ravel::shp_t& shape) {
    if (target == nullptr) return false;
    if (SameDefinition(target, source)) return true;
    if (!Usable(target, source)) return false;
    const int32_t n = shape.num_points();
    const ravel::unaligned_double_t* points = std::as_const(shape).points();
    if (n <= 0 || points == nullptr) return true;  // nothing to carry

    const ravel::unaligned_double_t* zIn = std::as_const(shape).z_values();
    TransformBuffers& work = ThreadBuffers();
    if (work.x.size() < size_t(n)) {
        work.x.resize(size_t(n));
        work.y.resize(size_t(n));
    }
    if (zIn != nullptr && work.z.size() < size_t(n)) work.z.resize(size_t(n));

    const double toSource = source->IsGeographic() ? kDegreesToRadians : 1.0;
    for (int32_t i = 0; i < n; ++i) {
        // Points are stored as x, y pairs, so point 3 is at indexes 6 and 7; the projection call
        // wants separate arrays. Z is copied without scaling.
        work.x[size_t(i)] = points[2 * i] * toSource;
        work.y[size_t(i)] = points[2 * i + 1] * toSource;
        if (zIn != nullptr) work.z[size_t(i)] = zIn[i];
    }
    if (!ProjTransform(*source->projection_, *target->projection_, size_t(n), work.x.data(),
                       work.y.data(), zIn != nullptr ? work.z.data() : nullptr)) {
        return false;
    }

    const double fromTarget = target->IsGeographic() ? kRadiansToDegrees : 1.0;
    int32_t failed = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Failed points are only counted here; they stay infinite in the buffers, which is how the
        // rebuild recognises them.
        if (Failed(work.x[size_t(i)], work.y[size_t(i)])) {
            ++failed;
        } else {
            work.x[size_t(i)] *= fromTarget;
            work.y[size_t(i)] *= fromTarget;
        }
    }
    if (failed == n) {
        shape = ravel::shp_t();
        return false;
    }
    // With no point lost the coordinates are written back in place, so parts, part types and M
    // values need no copying.
    if (failed == 0) {
        ravel::unaligned_double_t* out = shape.points();
        for (int32_t i = 0; i < n; ++i) {
            out[2 * i] = work.x[size_t(i)];
            out[2 * i + 1] = work.y[size_t(i)];
        }
        if (zIn != nullptr) shape.set_z(work.z.data(), n);
    } else {
        RebuildWithoutFailedPoints(shape, work);
    }
    // TransformExtent takes its result from the extent refreshed here.
    shape.update_extent();
    shape.update_info();
    return true;
}

bool CoordSys::TransformExtent(ravel::bbox_t& extent, const CoordSys* target, const CoordSys* source) {
    if (target == nullptr) return false;
    // An empty or undefined extent has no outline: its coordinates mean nothing, and carrying
    // them would turn an extent of nothing into a finite one.
    if (extent.state == ravel::bbox_t::empty || extent.state == ravel::bbox_t::undefined) return false;
    // An unbounded extent holds everything in any system the point can be carried to.
    if (extent.state == ravel::bbox_t::unbounded) return SameDefinition(target, source) || Usable(target, source);
    // The sides are sampled because a straight edge can become a curve in the target system and
    // bulge beyond its transformed corners.
    const double dx = (extent.xmax - extent.xmin) / kStepsPerSide;
    const double dy = (extent.ymax - extent.ymin) / kStepsPerSide;
    std::vector<double> xy;
    xy.reserve(2 * kOutlinePoints);
    const auto add = [&xy](double x, double y) {
        xy.push_back(x);
        xy.push_back(y);
    };
    // Each side stops one step short, since the next side begins with that corner: for x from 0 to
    // 20 this adds 0, 2, up to 18, and the right side adds 20.
    for (int i = 0; i < kStepsPerSide; ++i) add(extent.xmin + i * dx, extent.ymin);  // bottom, rightwards
    for (int i = 0; i < kStepsPerSide; ++i) add(extent.xmax, extent.ymin + i * dy);  // right, upwards
    for (int i = 0; i < kStepsPerSide; ++i) add(extent.xmax - i * dx, extent.ymax);  // top, leftwards
    for (int i = 0; i < kStepsPerSide; ++i) add(extent.xmin, extent.ymax - i * dy);  // left, downwards
    add(extent.xmin, extent.ymin);

    ravel::shp_t outline;
    if (!outline.init(ravel::shape_polygon, kOutlinePoints, 1)) return false;
    outline.set_points(xy.data(), kOutlinePoints);
    *outline.part_start(0) = 0;
    outline.update_extent();
    outline.update_info();
    // Outline points that fail are dropped, so the new extent covers those that could be carried.
    // If none could, the caller's extent is unchanged.
    if (!TransformShape(target, source, outline)) return false;
    extent = outline.extent();
    return true;
}

void CoordSys::Save(System::BinaryStream& stream) const {
    System::SectionWriter section(stream);
    System::WriteString(stream, definition_);
    section.End();
}

// A saved system is read back through ReadCoordSys, which returns a shared object instead of
// filling an existing one.
void CoordSys::Load(System::BinaryStream&) { throw GisNotImplementedException(); }

// ----- registry -----

CoordSysRegistry& CoordSysRegistry::Instance() {
    static CoordSysRegistry registry;
    return registry;
}

CoordSys* CoordSysRegistry::Get(const ravel::str_t& definition) {
    ravel::str_t key(definition);
    key.trim();
    // Held while the system is built as well, so two threads asking for the same new definition
    // cannot both create it.
    ravel::scoped_lock_t hold(lock_);
    auto found = systems_.find(key);
    if (found != systems_.end()) return found->second.get();
    std::unique_ptr<CoordSys> system(new CoordSys(key));
    // An unusable definition is not stored, so asking for it again tries to build it again.
    if (!system->HasProjection()) return nullptr;
    // Taken before the move, which leaves system null. The map owns the object, so callers must
    // not delete it.
    CoordSys* shared = system.get();
    systems_.emplace(key, std::move(system));
    return shared;
}

CoordSys* ReadCoordSys(System::BinaryStream& stream) {
    const System::SectionHeader header = System::ReadSectionHeader(stream);
    const ravel::str_t definition = System::ReadString(stream);
    CoordSys* system = CoordSysRegistry::Instance().Get(definition);
    // Done even when no system was found, so the stream stands at the end of the section for
    // whatever is read next.
    System::SkipSection(header);
    return system;
}

}  // namespace Mirelon
