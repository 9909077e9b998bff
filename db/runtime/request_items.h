// The small vocabulary every layer shares about request lists and tagged words: four-character
// identification words, and reading the items of a request list by position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/runtime/arena.h"

namespace kvd {

// A 32-bit word whose four bytes in memory order are the given characters.
constexpr std::uint32_t four_chars(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

// Item i of a request list as an integer (0 when the list is shorter or the item is not an
// integer).
std::int32_t request_item_int(const item_t* list, std::size_t i);
// Item i of a request list as a wide text (null when it is not one).
const char16_t* request_item_text(const item_t* list, std::size_t i);

}  // namespace kvd
