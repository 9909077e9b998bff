// The one door to the projection library. Everything else in the engine sees coordinate systems
// as definition texts ("+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs") and transforms points
// through ProjTransform, with the classic contract: geographic coordinates in radians, longitude
// in x, and a point that cannot be placed coming back as HUGE_VAL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Mirelon {

// A definition text the projection library accepted as a coordinate system. It holds no library
// object: those belong to one thread's library context, so each thread builds its own
// transformations from the definitions (see ProjTransform). Immutable, so any thread may read it.
class ProjSystem {
public:
    // The system for a definition (narrow UTF-8 text), or null when the library rejects it. Only
    // "+key=value" texts with a "+proj=" parameter are definitions: authority codes, WKT and
    // object names, which the library would also read, give null. A definition that could make
    // the library open a file outside its own data folder ("+init=", a grid or file parameter
    // holding a path) gives null at once, without any file being opened; the library never
    // reaches the network.
    static std::unique_ptr<ProjSystem> Create(std::string_view definition);

    const std::string& Definition() const { return definition_; }

    // True for a latitude/longitude system, whose coordinates cross ProjTransform in radians.
    bool IsGeographic() const { return geographic_; }

    // The definition's own "key=value" (or bare "key") parameters without their leading "+",
    // sorted, leaving out "no_defs" and "type=crs". Two systems with equal lists are the same
    // system whatever the order they were written in.
    const std::vector<std::string>& UsedParameters() const { return usedParameters_; }

private:
    ProjSystem(std::string definition, bool geographic, std::vector<std::string> usedParameters);

    std::string definition_;
    bool geographic_;
    std::vector<std::string> usedParameters_;
};

// The used parameters of a definition text, as ProjSystem::UsedParameters gives them.
std::vector<std::string> UsedParametersOf(std::string_view definition);

// The definition text of a coordinate system given as WKT (also the dialect of shapefiles' .prj
// files), or an empty text when the library cannot read it as a system or the result is not a
// definition ProjSystem::Create accepts. Only WKT is parsed: no other form, file or name.
std::string DefinitionFromWkt(std::string_view wkt);

// Transforms count points in place from source to target. x, y (and z when not null) are arrays
// of count values; geographic systems take and give radians with the longitude in x. Returns
// false, leaving the arrays as they were, when the library has no transformation between the two
// systems. A single point the library cannot transform gets HUGE_VAL in both x and y and the other
// points are still transformed.
//
// Thread-safe: each thread has its own library context and its own cache of transformations, one
// per (source, target) pair, since creating one costs milliseconds.
bool ProjTransform(const ProjSystem& source, const ProjSystem& target, size_t count, double* x,
                   double* y, double* z);

}  // namespace Mirelon
