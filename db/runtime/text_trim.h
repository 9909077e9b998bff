// Trimming a set of characters off a wide string (the relational language's trim functions).
#pragma once

#include "core/str.h"

namespace kvd {

// Removes the leading units of the string that occur in the zero-terminated set. Nothing happens
// for an empty string or a null set.
void trim_left_chars(ravel::str_t& string, const char16_t* set);
// Removes the trailing units that occur in the set; a string made only of them becomes empty.
void trim_right_chars(ravel::str_t& string, const char16_t* set);

}  // namespace kvd
