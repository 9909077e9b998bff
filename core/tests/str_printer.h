// Lets GoogleTest show str_t values as their UTF-8 text.
#pragma once

#include "core/str.h"

#include <ostream>

namespace ravel {

inline void PrintTo(const str_t& text, std::ostream* out) { *out << '"' << text.mb_str() << '"'; }

}  // namespace ravel
