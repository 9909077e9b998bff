// Visual order through FriBidi: the one file that sees its interface.
#include "gis/draw/arabic_shaping.h"
#include "platform/utf16.h"

#include <fribidi.h>

#include <algorithm>
#include <vector>

namespace Mirelon::Display {

namespace {

bool IsParagraphSeparator(char32_t c)
{
    return c == 0x0A || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2029;
}

// Reorders one paragraph of code points in place.
void ReorderParagraph(FriBidiChar* text, FriBidiStrIndex length)
{
    if (length <= 0)
        return;
    const size_t n = static_cast<size_t>(length);
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n);
    fribidi_get_bidi_types(text, length, types.data());
    fribidi_get_bracket_types(text, length, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_LTR;
    const FriBidiLevel maxLevel = fribidi_get_par_embedding_levels_ex(
        types.data(), brackets.data(), length, &direction, levels.data());
    // The result is the highest level plus one, 0 on failure: at most 1 leaves nothing to do.
    if (maxLevel <= 1)
        return;
    // On failure the paragraph keeps its logical order rather than a half-done one.
    const std::vector<FriBidiChar> logical(text, text + n);
    fribidi_shape_mirroring(levels.data(), length, text);
    if (fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), length, 0, direction,
                             levels.data(), text, nullptr) == 0)
        std::copy(logical.begin(), logical.end(), text);
}

// Whether a unit may be right-to-left or a directional control: the blocks of the right-to-left
// scripts and their presentation forms, general punctuation (marks and embedding controls), and
// every surrogate (characters beyond the first plane are not looked into here).
bool MayTurnDirection(char16_t c)
{
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0x2000 && c <= 0x206F) ||
           platform::IsSurrogate(c) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF);
}

}  // namespace

std::u16string VisualOrder(std::u16string_view text)
{
    // Without any such unit every paragraph is left-to-right at level 0: nothing moves.
    if (std::none_of(text.begin(), text.end(), MayTurnDirection))
        return std::u16string(text);
    // Code points, surrogate pairs joined (an unpaired surrogate stays a unit of its own).
    std::vector<FriBidiChar> points;
    points.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        points.push_back(platform::NextCharacter(text, &i));
    size_t start = 0;
    for (size_t i = 0; i <= points.size(); ++i) {
        if (i == points.size() || IsParagraphSeparator(points[i])) {
            ReorderParagraph(points.data() + start, FriBidiStrIndex(i - start));
            start = i + 1;
        }
    }
    std::u16string out;
    out.reserve(text.size());
    for (const FriBidiChar c : points)
        platform::AppendCharacter(c, &out);
    return out;
}

}  // namespace Mirelon::Display
