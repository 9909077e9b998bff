// Text made ready for renderers that draw code units one after another from left to right:
// Arabic letters take their contextual presentation forms (lam-alef as one ligature), and every
// paragraph is put into visual order by the Unicode bidirectional algorithm with a left-to-right
// paragraph direction, mirrored brackets included. Numbers inside right-to-left text keep their
// digit order.
#pragma once

#include "core/str.h"

#include <string_view>

namespace Mirelon::Display {

// The contextual forms only, in logical order; as long as the text less one unit per lam-alef
// ligature.
std::u16string ShapeArabicLetters(std::u16string_view text);

// Each paragraph (cut at U+000A, U+000D, U+001C-U+001E, U+0085, U+2029, which stay in place)
// reordered from logical to visual order, left-to-right paragraph direction; characters at
// right-to-left levels are replaced by their mirrored forms.
std::u16string VisualOrder(std::u16string_view text);

// ShapeArabicLetters, then VisualOrder.
std::u16string ShapeArabicText(std::u16string_view text);

}  // namespace Mirelon::Display
