// Coverage-guided fuzzing of coordinate systems as maps carry them. The input is
//   byte 0      what the payload is: 0 a saved coordinate system (the section a map stores),
//               1 a definition text, 2 WKT (as in a shapefile's .prj file), 3 a catalogue code
//               (four bytes, low byte first); bits 2-3 the state of the extents carried
//               (0 finite, 1 empty, 2 undefined, 3 unbounded)
//   byte 1      n, the number of points that follow (at most 16)
//   16 n bytes  the points, x and y as doubles in the machine's order
//   the rest    the payload (texts end at their first zero byte)
// The system found is described, saved and read back, and the points, a few fixed ones and
// their outline go from WGS 84 into it and back.
//
// Findings are crashes, sanitizer reports, hangs, and broken promises:
//   - a system read back from its own saved form, or asked for by its own definition, is the
//     same shared system;
//   - WKT that gives a definition gives one the registry accepts; a catalogue row's definition
//     is a short ASCII text;
//   - a transformation that succeeds gives finite coordinates, one that fails leaves the point
//     as it was; a shape that fails is unchanged or the null shape; an extent that succeeds is
//     finite; an empty or undefined extent is refused and left as it was, an unbounded one stays
//     unbounded.
// No definition may make the library open a file outside its data: LLVMFuzzerInitialize makes
// the pipe kPipe, which the seeds name in many spellings; a definition that reached it would
// block the run until libFuzzer's timeout reports it.
#include "core/shape.h"
#include "core/shape_format.h"
#include "core/str.h"
#include "gis/system/coordinate_system.h"
#include "gis/system/crs_catalogue.h"
#include "gis/system/gis_exception.h"
#include "gis/system/proj_adapter.h"
#include "gis/system/serial_stream.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Mirelon;

namespace {

constexpr const char* kPipe = "/tmp/ortelle-fuzz-pipe";
constexpr size_t kMaxPoints = 16;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckPoint(const CoordSys* target, const CoordSys* source, double x, double y) {
    double tx = x, ty = y;
    if (!CoordSys::TransformPoint(target, source, tx, ty)) {
        if (!SameBits(tx, x) || !SameBits(ty, y)) finding("a failed point transformation moved the point");
        return;
    }
    if (CoordSys::SameDefinition(target, source)) return;  // handed back untouched
    if (!std::isfinite(tx) || !std::isfinite(ty)) finding("a point transformation gave a point that is not finite");
}

void CheckShape(const CoordSys* target, const CoordSys* source, const std::vector<double>& xy) {
    const int32_t n = int32_t(xy.size() / 2);
    ravel::shp_t shape;
    if (n < 2 || !shape.init(ravel::shape_polyline, n, 1)) return;
    shape.set_points(xy.data(), n);
    *shape.part_start(0) = 0;
    shape.update_extent();
    shape.update_info();
    const ravel::shp_t before(shape);
    const bool done = CoordSys::TransformShape(target, source, shape);
    const ravel::shp_t& after = shape;
    if (!done) {
        if (after.num_points() == 0) return;
        const auto* was = before.points();
        const auto* is = after.points();
        if (after.num_points() != n) finding("a failed shape transformation changed the point count");
        for (int32_t i = 0; i < 2 * n; ++i) {
            if (!SameBits(was[i], is[i])) finding("a failed shape transformation moved a point");
        }
        return;
    }
    if (CoordSys::SameDefinition(target, source)) return;
    if (after.num_points() > n) finding("a shape transformation added points");
    const auto* is = after.points();
    for (int32_t i = 0; i < 2 * after.num_points(); ++i) {
        if (!std::isfinite(double(is[i]))) finding("a shape transformation kept a point that is not finite");
    }
}

void CheckExtent(const CoordSys* target, const CoordSys* source, const std::vector<double>& xy, int32_t state) {
    if (xy.size() < 4) return;
    ravel::bbox_t box{};
    box.state = state;
    box.xmin = std::fmin(xy[0], xy[2]);
    box.xmax = std::fmax(xy[0], xy[2]);
    box.ymin = std::fmin(xy[1], xy[3]);
    box.ymax = std::fmax(xy[1], xy[3]);
    const bool finiteBefore =
        std::isfinite(box.xmin) && std::isfinite(box.xmax) && std::isfinite(box.ymin) && std::isfinite(box.ymax);
    if (state != ravel::bbox_t::finite) {
        const ravel::bbox_t before = box;
        const bool done = CoordSys::TransformExtent(box, target, source);
        if (state != ravel::bbox_t::unbounded && done) finding("an extent of nothing was transformed");
        if (box.state != state || !SameBits(box.xmin, before.xmin) || !SameBits(box.ymax, before.ymax))
            finding("an extent that is not finite changed");
        return;
    }
    if (!CoordSys::TransformExtent(box, target, source) || CoordSys::SameDefinition(target, source)) return;
    if (!finiteBefore) return;
    if (!std::isfinite(box.xmin) || !std::isfinite(box.xmax) || !std::isfinite(box.ymin) || !std::isfinite(box.ymax))
        finding("an extent transformation gave an extent that is not finite");
}

void Exercise(CoordSys* system, const std::vector<double>& points, int32_t extentState) {
    if (!system->HasProjection()) finding("the registry handed out a system without projection");
    if (system->GetDefinition().empty()) finding("a registered system without definition");
    if (!CoordSys::SameDefinition(system, system)) finding("a system differs from itself");
    if (CoordSysRegistry::Instance().Get(system->GetDefinition()) != system)
        finding("a system's own definition gives another system");
    System::MemoryStream saved;
    system->Save(saved);
    saved.Seek(0, 0);
    if (ReadCoordSys(saved) != system) finding("a system's own saved form reads back as another system");
    (void)system->IsGeographic();

    CoordSys* wgs84 = CoordSys::Wgs84();
    // Longitude, latitude in degrees: the origin, a city, the corners of the world and beyond.
    std::vector<double> xy = {0, 0, 37.6, 55.75, -179.9, -89.9, 180, 90, 1e308, -1e308};
    xy.insert(xy.end(), points.begin(), points.end());
    for (size_t i = 0; i + 1 < xy.size(); i += 2) {
        CheckPoint(system, wgs84, xy[i], xy[i + 1]);
        double x = xy[i], y = xy[i + 1];
        if (CoordSys::TransformPoint(system, wgs84, x, y)) CheckPoint(wgs84, system, x, y);
    }
    CheckShape(system, wgs84, xy);
    CheckShape(wgs84, system, points);
    CheckExtent(system, wgs84, xy, extentState);
    CheckExtent(wgs84, system, points, extentState);
}

std::string TextOf(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkfifo(kPipe, 0600) != 0) {
        struct stat status {};
        if (stat(kPipe, &status) != 0 || !S_ISFIFO(status.st_mode)) {
            std::fprintf(stderr, "cannot make the pipe %s\n", kPipe);
            std::exit(1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t kind = data[0] % 4;
    constexpr int32_t kStates[] = {ravel::bbox_t::finite, ravel::bbox_t::empty, ravel::bbox_t::undefined,
                                   ravel::bbox_t::unbounded};
    const int32_t extentState = kStates[(data[0] >> 2) % 4];
    const size_t count = data[1] < kMaxPoints ? data[1] : kMaxPoints;
    if (size < 2 + 16 * count) return 0;
    std::vector<double> points(2 * count);
    if (count != 0) std::memcpy(points.data(), data + 2, 16 * count);
    const uint8_t* payload = data + 2 + 16 * count;
    const size_t length = size - 2 - 16 * count;

    CoordSys* system = nullptr;
    switch (kind) {
    case 0: {
        System::MemoryStream stream(ravel::blob_t(payload, length));
        try {
            system = ReadCoordSys(stream);
        } catch (const GisException&) {
            return 0;  // damaged saved form: a fine end
        }
        break;
    }
    case 1: system = CoordSysRegistry::Instance().Get(ravel::str_t(TextOf(payload, length).c_str())); break;
    case 2: {
        const std::string definition = DefinitionFromWkt(TextOf(payload, length));
        if (definition.empty()) return 0;
        system = CoordSysRegistry::Instance().Get(ravel::str_t(definition.c_str()));
        if (system == nullptr) finding("WKT gave a definition the registry refuses");
        break;
    }
    default: {
        if (length < 4) return 0;
        const int32_t code = int32_t(uint32_t(payload[0]) | uint32_t(payload[1]) << 8 |
                                     uint32_t(payload[2]) << 16 | uint32_t(payload[3]) << 24);
        const char* definition = CodeToProj4Text(&code);
        const bool built = ProjFromCode(&code) != nullptr;
        if (definition == nullptr) {
            if (built) finding("a code without a row built a system");
            return 0;
        }
        if (std::strlen(definition) > 220) finding("a catalogue definition longer than 220 characters");
        system = CoordSysRegistry::Instance().Get(ravel::str_t(definition));
        if ((system != nullptr) != built) finding("a catalogue row builds in one way and not in the other");
        break;
    }
    }
    if (system != nullptr) Exercise(system, points, extentState);
    return 0;
}
