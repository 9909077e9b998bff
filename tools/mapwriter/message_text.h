// Input as the tool's messages quote it. Names, values and paths come from files and command
// lines the tool does not control: printed as they are, control characters would move the
// terminal's cursor, change its colours or begin a line that reads like another message, and a
// whole file quoted would bury the message itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mapwriter {

// Characters of input a message quotes before it cuts the rest.
inline constexpr std::size_t quoted_characters = 64;

// `text` with what no message prints written out: the C0 controls and DEL as \xNN, the C1
// controls, the line and paragraph separators and the bidirectional controls as \u{N}, and
// every byte that is not part of well-formed UTF-8 as \xNN (hexadecimal digits in capitals).
// Nothing is cut.
std::string escaped(std::string_view text);

// escaped(text) of its first quoted_characters characters (a byte that is no UTF-8 counts as
// one), followed by "…" when more were there.
std::string shown(std::string_view text);

}  // namespace mapwriter
