// Font lookup through fontconfig. Answers are cached per request; fontconfig is called under one
// lock.
#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>
#include <tuple>

#include "platform/font_lookup.h"
#include "platform/utf16.h"

namespace platform {
namespace {

struct LookupState {
    std::mutex mutex;
    bool initialised = false;  // guarded by mutex
    std::map<std::tuple<std::string, bool, bool>, std::optional<FontFile>> byName;    // by mutex
    std::map<std::tuple<char32_t, bool, bool>, std::optional<FontFile>> byCodePoint;  // by mutex
    // Every code point some installed face has, built at the first fallback lookup; null when it
    // could not be built. Owned.
    FcCharSet* coverage = nullptr;  // by mutex
    bool coverageBuilt = false;     // by mutex
    ~LookupState() {
        if (coverage) FcCharSetDestroy(coverage);
    }
};

LookupState& TheState() {
    static LookupState state;
    return state;
}

// Builds the request pattern, matches it and reads the answer. charset may be null.
std::optional<FontFile> Match(const std::string& family, bool bold, bool italic,
                              FcCharSet* charset) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return std::nullopt;
    FcPatternAddString(
        pattern, FC_FAMILY,
        reinterpret_cast<const FcChar8*>(family.empty() ? "sans-serif" : family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    if (charset) FcPatternAddCharSet(pattern, FC_CHARSET, charset);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!found) return std::nullopt;

    std::optional<FontFile> answer;
    FcChar8* file = nullptr;
    if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file) {
        FontFile f;
        f.path = reinterpret_cast<const char*>(file);
        int index = 0;
        if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch) f.faceIndex = index;
        FcChar8* name = nullptr;
        if (FcPatternGetString(found, FC_FAMILY, 0, &name) == FcResultMatch && name) {
            f.family = reinterpret_cast<const char*>(name);
        }
        // The configuration may already have marked the answer for imitation (it then also
        // rewrites weight and slant to the asked values): emboldening, or a shear matrix.
        int weight = FC_WEIGHT_REGULAR;
        FcPatternGetInteger(found, FC_WEIGHT, 0, &weight);
        int slant = FC_SLANT_ROMAN;
        FcPatternGetInteger(found, FC_SLANT, 0, &slant);
        FcBool embolden = FcFalse;
        FcPatternGetBool(found, FC_EMBOLDEN, 0, &embolden);
        FcMatrix* matrix = nullptr;
        const bool sheared = FcPatternGetMatrix(found, FC_MATRIX, 0, &matrix) == FcResultMatch &&
                             matrix && matrix->xy != 0;
        f.synthesiseBold = bold && (weight < FC_WEIGHT_DEMIBOLD || embolden == FcTrue);
        f.synthesiseItalic = italic && (slant == FC_SLANT_ROMAN || sheared);
        bool covers = true;
        if (charset) {
            FcCharSet* have = nullptr;
            covers = FcPatternGetCharSet(found, FC_CHARSET, 0, &have) == FcResultMatch && have &&
                     FcCharSetIsSubset(charset, have);
        }
        if (covers) answer = f;
    }
    FcPatternDestroy(found);
    return answer;
}

// The union of the character sets of every face fontconfig knows. A code point outside it has no
// fallback face, whatever a match would be asked: a text of many such code points (from a map)
// then costs no match and no cache entry each.
FcCharSet* BuildCoverage() {
    FcCharSet* all = FcCharSetCreate();
    if (!all) return nullptr;
    for (FcSetName which : {FcSetSystem, FcSetApplication}) {
        const FcFontSet* set = FcConfigGetFonts(nullptr, which);
        for (int i = 0; set && i < set->nfont; ++i) {
            FcCharSet* have = nullptr;
            if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &have) == FcResultMatch && have &&
                !FcCharSetMerge(all, have, nullptr)) {
                FcCharSetDestroy(all);
                return nullptr;
            }
        }
    }
    return all;
}

bool EnsureInitialised(LookupState& s) {
    if (!s.initialised) s.initialised = FcInit() == FcTrue;
    return s.initialised;
}

}  // namespace

std::optional<FontFile> FindFontFile(std::u16string_view faceName, bool bold, bool italic) {
    LookupState& s = TheState();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!EnsureInitialised(s)) return std::nullopt;
    auto key = std::make_tuple(Utf16ToUtf8(faceName), bold, italic);
    auto it = s.byName.find(key);
    if (it != s.byName.end()) return it->second;
    std::optional<FontFile> answer = Match(std::get<0>(key), bold, italic, nullptr);
    s.byName.emplace(std::move(key), answer);
    return answer;
}

std::optional<FontFile> FindFallbackFontFile(char32_t codePoint, bool bold, bool italic) {
    LookupState& s = TheState();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!EnsureInitialised(s)) return std::nullopt;
    if (!s.coverageBuilt) {
        s.coverage = BuildCoverage();
        s.coverageBuilt = true;
    }
    if (s.coverage && !FcCharSetHasChar(s.coverage, FcChar32(codePoint))) return std::nullopt;
    auto key = std::make_tuple(codePoint, bold, italic);
    auto it = s.byCodePoint.find(key);
    if (it != s.byCodePoint.end()) return it->second;
    std::optional<FontFile> answer;
    if (FcCharSet* charset = FcCharSetCreate()) {
        if (FcCharSetAddChar(charset, FcChar32(codePoint))) {
            answer = Match(std::string(), bold, italic, charset);
        }
        FcCharSetDestroy(charset);
    }
    s.byCodePoint.emplace(key, answer);
    return answer;
}

std::size_t CachedFontAnswersForTests() {
    LookupState& s = TheState();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.byName.size() + s.byCodePoint.size();
}

}  // namespace platform

// gcc names the address sanitizer with a macro; clang before version 15 only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORTELLE_FONT_LOOKUP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ORTELLE_FONT_LOOKUP_ASAN)
// fontconfig loses a few hundred bytes while it parses its configuration files at FcInit; that
// loss is the library's own and happens once per process, so the leak checker is told to skip it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
