#include "gis/system/proj_adapter.h"

#include "gis/system/units.h"

#include <proj.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

namespace Mirelon {

namespace {

// A thread holds at most this many transformations; past it the cache starts afresh. A process
// uses a handful of systems, so the bound is only a guard against unbounded growth.
constexpr size_t kMaxCachedTransforms = 64;

std::vector<std::string> SplitParameters(std::string_view definition) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < definition.size()) {
        while (i < definition.size() && std::isspace(static_cast<unsigned char>(definition[i]))) ++i;
        size_t end = i;
        while (end < definition.size() && !std::isspace(static_cast<unsigned char>(definition[end])))
            ++end;
        std::string_view token = definition.substr(i, end - i);
        while (!token.empty() && token.front() == '+') token.remove_prefix(1);
        if (!token.empty()) tokens.emplace_back(token);
        i = end;
    }
    return tokens;
}

// The text handed to the library: the definition marked as a coordinate system, so that a bare
// projection definition is read as a projected system and not as a conversion.
std::string CrsText(const std::string& definition) {
    const std::vector<std::string> tokens = SplitParameters(definition);
    if (std::find(tokens.begin(), tokens.end(), "type=crs") != tokens.end()) return definition;
    return definition + " +type=crs";
}

// One library context per thread, with the transformations this thread has made.
class ThreadContext {
public:
    ThreadContext() : context_(proj_context_create()) {
        if (context_ == nullptr) return;
        proj_log_level(context_, PJ_LOG_NONE);
        // Definitions come from map projects, which are outside input: the library reaches no
        // network and finds files only in its own data folder, never in a user's or the
        // process's working folder.
        proj_context_set_enable_network(context_, 0);
        const char* const searchPaths[] = {ORTELLE_PROJ_DATA_DIR};
        proj_context_set_search_paths(context_, 1, searchPaths);
    }
    ~ThreadContext() {
        Clear();
        if (context_ != nullptr) proj_context_destroy(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    PJ_CONTEXT* Get() const { return context_; }

    // The transformation from source to target, normalised to longitude/latitude order; null when
    // there is none (remembered as such, so a failing pair is not rebuilt on every call).
    PJ* Transform(const std::string& source, const std::string& target) {
        if (context_ == nullptr) return nullptr;
        auto key = std::make_pair(source, target);
        auto found = transforms_.find(key);
        if (found != transforms_.end()) return found->second;
        if (transforms_.size() >= kMaxCachedTransforms) Clear();
        PJ* raw = proj_create_crs_to_crs(context_, CrsText(source).c_str(),
                                         CrsText(target).c_str(), nullptr);
        PJ* normalised = nullptr;
        if (raw != nullptr) {
            normalised = proj_normalize_for_visualization(context_, raw);
            proj_destroy(raw);
        }
        transforms_.emplace(std::move(key), normalised);
        return normalised;
    }

private:
    void Clear() {
        for (auto& entry : transforms_) {
            if (entry.second != nullptr) proj_destroy(entry.second);
        }
        transforms_.clear();
    }

    PJ_CONTEXT* context_;
    std::map<std::pair<std::string, std::string>, PJ*> transforms_;
};

ThreadContext& CurrentThreadContext() {
    thread_local ThreadContext context;
    return context;
}

bool IsGeographicType(PJ_TYPE type) {
    return type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS;
}

// True for a parameter that names files the library would open: init files, grids, the file of
// a triangulation and the model of a deformation.
bool IsFileParameter(std::string_view key) {
    return key == "init" || key == "file" || key == "model" || key.ends_with("grids") ||
           key.ends_with("_file");
}

// True when the text holds a path separator, so that some file name in it can leave the library's
// data folder (an optional grid is written "@name", so "@/x" is a path too).
bool NamesPath(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

// The words of a definition: the runs of letters, digits and "_". The library reads keys and
// values across more separators than the blanks between "+key=value" parameters (";" separates
// parameters, blanks around "=" and "," are dropped, quotes hold blanks and separators inside a
// value), so the file parameters are looked for by word, wherever they stand.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isWordChar(text[i])) ++i;
        size_t end = i;
        while (end < text.size() && isWordChar(text[end])) ++end;
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

// Only "+key=value" definitions naming a projection are coordinate systems here. The library
// would also read WKT, authority codes and object names, and looks unknown words up in its
// database at length; none of that is a definition of ours. A definition is outside input, so
// none may make the library open a file of the caller's choosing: "+init=" (which reads any file
// named, blocking on a device or a pipe) is refused, and so is one that has a grid, file or model
// parameter and a path separator anywhere in its text: the names of the library's own data files
// have none, and where exactly the library ends such a parameter's value is not ours to guess.
bool IsParameterDefinition(std::string_view definition) {
    const size_t first = definition.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos || definition[first] != '+') return false;
    const bool path = NamesPath(definition);
    for (const std::string_view word : Words(definition)) {
        if (word == "init") return false;
        if (path && IsFileParameter(word)) return false;
    }
    bool named = false;
    for (const std::string& p : SplitParameters(definition)) {
        if (std::string_view(p).substr(0, p.find('=')) == "proj") named = true;
    }
    return named;
}

}  // namespace

std::vector<std::string> UsedParametersOf(std::string_view definition) {
    std::vector<std::string> used = SplitParameters(definition);
    std::erase_if(used, [](const std::string& p) { return p == "no_defs" || p == "type=crs"; });
    std::sort(used.begin(), used.end());
    return used;
}

ProjSystem::ProjSystem(std::string definition, bool geographic,
                       std::vector<std::string> usedParameters)
    : definition_(std::move(definition)),
      geographic_(geographic),
      usedParameters_(std::move(usedParameters)) {}

std::unique_ptr<ProjSystem> ProjSystem::Create(std::string_view definition) {
    PJ_CONTEXT* context = CurrentThreadContext().Get();
    if (context == nullptr || !IsParameterDefinition(definition)) return nullptr;
    std::string text(definition);
    PJ* crs = proj_create(context, CrsText(text).c_str());
    if (crs == nullptr) return nullptr;
    bool accepted = proj_is_crs(crs) != 0;
    bool geographic = false;
    if (accepted) {
        PJ_TYPE type = proj_get_type(crs);
        if (type == PJ_TYPE_BOUND_CRS) {
            // "+towgs84=" wraps the system in a bound system; its kind is that of the base.
            PJ* base = proj_get_source_crs(context, crs);
            type = base != nullptr ? proj_get_type(base) : PJ_TYPE_UNKNOWN;
            if (base != nullptr) proj_destroy(base);
        }
        geographic = IsGeographicType(type);
    }
    proj_destroy(crs);
    if (!accepted) return nullptr;
    std::vector<std::string> used = UsedParametersOf(text);
    return std::unique_ptr<ProjSystem>(new ProjSystem(std::move(text), geographic, std::move(used)));
}

std::string DefinitionFromWkt(std::string_view wkt) {
    PJ_CONTEXT* context = CurrentThreadContext().Get();
    if (context == nullptr) return {};
    const std::string text(wkt);
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST errors = nullptr;
    PJ* crs = proj_create_from_wkt(context, text.c_str(), nullptr, &warnings, &errors);
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
    if (crs == nullptr) return {};
    std::string definition;
    if (proj_is_crs(crs) != 0) {
        if (const char* made = proj_as_proj_string(context, crs, PJ_PROJ_4, nullptr)) definition = made;
    }
    proj_destroy(crs);
    if (definition.empty() || ProjSystem::Create(definition) == nullptr) return {};
    return definition;
}

bool ProjTransform(const ProjSystem& source, const ProjSystem& target, size_t count, double* x,
                   double* y, double* z) {
    PJ* transform = CurrentThreadContext().Transform(source.Definition(), target.Definition());
    if (transform == nullptr) return false;
    if (count == 0) return true;
    if (source.IsGeographic()) {
        for (size_t i = 0; i < count; ++i) {
            x[i] *= kRadiansToDegrees;
            y[i] *= kRadiansToDegrees;
        }
    }
    proj_trans_generic(transform, PJ_FWD, x, sizeof(double), count, y, sizeof(double), count, z,
                       z != nullptr ? sizeof(double) : 0, z != nullptr ? count : 0, nullptr, 0, 0);
    // A point the library cannot place comes back infinite (or, from some projections, NaN);
    // either way the caller sees it failed through HUGE_VAL in x and y.
    const double scale = target.IsGeographic() ? kDegreesToRadians : 1.0;
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
            x[i] = HUGE_VAL;
            y[i] = HUGE_VAL;
        } else {
            x[i] *= scale;
            y[i] *= scale;
        }
    }
    return true;
}

}  // namespace Mirelon
