// The description of a column or parameter as the engine hands it out.
#pragma once

#include <cstdint>

#include "core/str.h"

namespace kvd {

struct column_info_t {
    ravel::str_t name;
    std::int32_t type = 0;   // column type code (column_types.h)
    bool nullable = false;
    ravel::str_t text;       // the column's parameter text: name=value; pairs (param_list.h)

    // Reads one parameter of the text: when the text holds `parameter_name` (exact,
    // case-sensitive), assigns its value to out and returns true; otherwise leaves out as it is
    // and returns false.
    bool get_param(const char16_t* parameter_name, ravel::str_t& out) const;
};

}  // namespace kvd
