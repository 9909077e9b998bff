/*
 * Looks up one name=value parameter of a column by parsing the column's whole text again on every
 * call.
 */
#include "db/engine/column_info.h"

#include "db/runtime/param_list.h"

namespace kvd {

bool column_info_t::get_param(const char16_t* parameter_name, ravel::str_t& out) const
{
    const param_list_t parameters(text.c_str());
    const char16_t* value = parameters.value_of(parameter_name);
    if (value == nullptr)
        return false;
    out = value;
    return true;
}

}  // namespace kvd
