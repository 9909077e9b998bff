// Finding the font file for a face name and style. Families that are not installed resolve to a
// metric-compatible or default family (Arial to Liberation Sans, for example); the answer says
// whether the file already carries the bold and italic asked for or whether the renderer has to
// imitate them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FontFile {
    std::string path;               // file path, UTF-8
    int faceIndex = 0;              // face within a collection file
    std::string family;             // family name of that face
    bool synthesiseBold = false;    // bold asked for, the face is not bold
    bool synthesiseItalic = false;  // italic asked for, the face is upright
    bool Synthetic() const { return synthesiseBold || synthesiseItalic; }
};

// The file for the face name (empty: the default sans face); nullopt only when the system has no
// usable font at all.
std::optional<FontFile> FindFontFile(std::u16string_view faceName, bool bold, bool italic);

// A file whose face has a glyph for the code point (the fallback for text the chosen face cannot
// show, Chinese for example); nullopt when no installed face has one. Answers are kept for the
// life of the process, except for code points no installed face has, which cost nothing to ask
// again.
std::optional<FontFile> FindFallbackFontFile(char32_t codePoint, bool bold, bool italic);

// For tests: how many answers the lookups keep.
std::size_t CachedFontAnswersForTests();

}  // namespace platform
