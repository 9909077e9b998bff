// What the parameter-list tests read back from a list: its text form and its values.
#pragma once

#include <string>

#include "db/runtime/engine_heap.h"
#include "db/runtime/param_list.h"

namespace param_list_test {

// The list's text form, "<null>" for none.
inline std::u16string text_of(const kvd::param_list_t& list)
{
    char16_t* text = list.to_text();
    if (text == nullptr)
        return u"<null>";
    std::u16string result = text;
    kvd::kvd_free(text);
    return result;
}

// The value of a name, "<null>" when the list lacks it.
inline std::u16string value(const kvd::param_list_t& list, const char16_t* name)
{
    const char16_t* v = list.value_of(name);
    return v != nullptr ? v : u"<null>";
}

}  // namespace param_list_test
