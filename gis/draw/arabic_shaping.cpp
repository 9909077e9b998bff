/*
 * Replaces Arabic letters with the presentation form that fits their neighbours, so that a
 * renderer without shaping of its own can draw them joined. A sorted table gives the forms of each
 * letter, and two predicates derived from it tell whether a letter connects to the one after or
 * before it. ShapeArabicLetters walks the text once in logical order, looking past marks to find
 * those neighbours and merging lam with a following alef. ShapeArabicText then passes the result
 * to VisualOrder; shaping has to come first, because it takes the previous and next letters from
 * logical order.
 */
#include "gis/draw/arabic_shaping.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace Mirelon::Display {

namespace {

// Presentation forms (Arabic Presentation Forms-B) of the letters U+0621-U+063A, U+0640 and
// U+0641-U+064A: isolated, initial, medial, final; 0 where the form does not exist.
struct LetterForms {
    char16_t letter;
    char16_t isolated;
    char16_t initial;
    char16_t medial;
    char16_t final;
};

// Rows must stay in ascending order of letter, since FormsOf searches them by bisection. Each row
// needs a nonzero isolated form, the last fallback when a form is chosen.
constexpr LetterForms kForms[] = {
    {0x0621, 0xFE80, 0, 0, 0},           {0x0622, 0xFE81, 0, 0, 0xFE82},
    {0x0623, 0xFE83, 0, 0, 0xFE84},      {0x0624, 0xFE85, 0, 0, 0xFE86},
    {0x0625, 0xFE87, 0, 0, 0xFE88},      {0x0626, 0xFE89, 0xFE8B, 0xFE8C, 0xFE8A},
    {0x0627, 0xFE8D, 0, 0, 0xFE8E},      {0x0628, 0xFE8F, 0xFE91, 0xFE92, 0xFE90},
    {0x0629, 0xFE93, 0, 0, 0xFE94},      {0x062A, 0xFE95, 0xFE97, 0xFE98, 0xFE96},
    {0x062B, 0xFE99, 0xFE9B, 0xFE9C, 0xFE9A}, {0x062C, 0xFE9D, 0xFE9F, 0xFEA0, 0xFE9E},
    {0x062D, 0xFEA1, 0xFEA3, 0xFEA4, 0xFEA2}, {0x062E, 0xFEA5, 0xFEA7, 0xFEA8, 0xFEA6},
    {0x062F, 0xFEA9, 0, 0, 0xFEAA},      {0x0630, 0xFEAB, 0, 0, 0xFEAC},
    {0x0631, 0xFEAD, 0, 0, 0xFEAE},      {0x0632, 0xFEAF, 0, 0, 0xFEB0},
    {0x0633, 0xFEB1, 0xFEB3, 0xFEB4, 0xFEB2}, {0x0634, 0xFEB5, 0xFEB7, 0xFEB8, 0xFEB6},
    {0x0635, 0xFEB9, 0xFEBB, 0xFEBC, 0xFEBA}, {0x0636, 0xFEBD, 0xFEBF, 0xFEC0, 0xFEBE},
    {0x0637, 0xFEC1, 0xFEC3, 0xFEC4, 0xFEC2}, {0x0638, 0xFEC5, 0xFEC7, 0xFEC8, 0xFEC6},
    {0x0639, 0xFEC9, 0xFECB, 0xFECC, 0xFECA}, {0x063A, 0xFECD, 0xFECF, 0xFED0, 0xFECE},
    {0x0640, 0x0640, 0, 0, 0},           {0x0641, 0xFED1, 0xFED3, 0xFED4, 0xFED2},
    {0x0642, 0xFED5, 0xFED7, 0xFED8, 0xFED6}, {0x0643, 0xFED9, 0xFEDB, 0xFEDC, 0xFEDA},
    {0x0644, 0xFEDD, 0xFEDF, 0xFEE0, 0xFEDE}, {0x0645, 0xFEE1, 0xFEE3, 0xFEE4, 0xFEE2},
    {0x0646, 0xFEE5, 0xFEE7, 0xFEE8, 0xFEE6}, {0x0647, 0xFEE9, 0xFEEB, 0xFEEC, 0xFEEA},
    {0x0648, 0xFEED, 0, 0, 0xFEEE},      {0x0649, 0xFEEF, 0, 0, 0xFEF0},
    {0x064A, 0xFEF1, 0xFEF3, 0xFEF4, 0xFEF2},
};

constexpr char16_t kLam = 0x0644;
constexpr char16_t kTatweel = 0x0640;

// Lam followed by one of these alefs becomes the ligature: isolated, final.
struct LamAlef {
    char16_t alef;
    char16_t isolated;
    char16_t final;
};
constexpr LamAlef kLamAlef[] = {
    {0x0622, 0xFEF5, 0xFEF6},  // alef with madda above
    {0x0623, 0xFEF7, 0xFEF8},  // alef with hamza above
    {0x0625, 0xFEF9, 0xFEFA},  // alef with hamza below
    {0x0627, 0xFEFB, 0xFEFC},  // alef
};

const LetterForms* FormsOf(char16_t c)
{
    const auto it = std::lower_bound(std::begin(kForms), std::end(kForms), c,
                                     [](const LetterForms& f, char16_t v) { return f.letter < v; });
    // lower_bound gives the first row not below c, so a character in a gap, such as U+063B, lands
    // on U+0640 and must be rejected by the equality test.
    return it != std::end(kForms) && it->letter == c ? &*it : nullptr;
}

// Marks that do not break joining: neighbours are looked for past them.
bool IsTransparent(char16_t c)
{
    return c == 0x0610 || (c >= 0x0612 && c <= 0x0615) || (c >= 0x064B && c <= 0x0658) ||
           c == 0x0670 || (c >= 0x06D6 && c <= 0x06DC) || (c >= 0x06DF && c <= 0x06E4) ||
           c == 0x06E7 || c == 0x06E8 || (c >= 0x06EA && c <= 0x06ED);
}

bool JoinsForward(char16_t c)
{
    const LetterForms* f = FormsOf(c);
    // A letter with only isolated and final forms, such as alef, ends the joined run: the letter
    // after it starts afresh.
    return f && (f->initial || f->medial);
}

bool JoinsBackward(char16_t c)
{
    const LetterForms* f = FormsOf(c);
    // Tatweel needs its own test because its row has neither a medial nor a final form.
    return c == kTatweel || (f && (f->medial || f->final));
}

}  // namespace

std::u16string ShapeArabicLetters(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        // Neighbours are read from the input, not from out, whose presentation forms have no rows
        // in the table.
        const LetterForms* forms = FormsOf(c);
        if (!forms) {
            out.push_back(c);
            continue;
        }
        size_t p = i;
        while (p > 0 && IsTransparent(text[p - 1]))
            --p;
        const bool previous = p > 0 && JoinsForward(text[p - 1]);
        size_t q = i + 1;
        while (q < n && IsTransparent(text[q]))
            ++q;
        const bool nextExists = q < n;
        if (c == kLam && nextExists) {
            const auto lig = std::find_if(std::begin(kLamAlef), std::end(kLamAlef),
                                          [&](const LamAlef& l) { return l.alef == text[q]; });
            if (lig != std::end(kLamAlef)) {
                // Only the lam's connection to the previous letter matters here, as alef never
                // joins forward: beh, lam, alef (0628 0644 0627) gives FE91 FEFC.
                out.push_back(previous ? lig->final : lig->isolated);
                i = q;  // the alef and the marks before it are consumed
                continue;
            }
        }
        const bool next = nextExists && JoinsBackward(text[q]);
        char16_t form = 0;
        // The order handles letters lacking a form: alef between two behs has no medial, so it
        // takes its final form FE8E. Beh, fatha, beh (0628 064E 0628) gives FE91 064E FE90.
        if (previous && next && forms->medial)
            form = forms->medial;
        else if (previous && forms->final)
            form = forms->final;
        else if (next && forms->initial)
            form = forms->initial;
        else
            form = forms->isolated;
        out.push_back(form);
    }
    return out;
}

std::u16string ShapeArabicText(std::u16string_view text)
{
    return VisualOrder(ShapeArabicLetters(text));
}

}  // namespace Mirelon::Display
