/*
 * Both functions scan inwards from one end to the first unit outside the set and assign the string
 * only when something was cut. Units are compared singly, so a surrogate pair in the set counts as
 * two separate units.
 */
#include "db/runtime/text_trim.h"

namespace kvd {
namespace {

bool in_set(char16_t unit, const char16_t* set)
{
    for (; *set != 0; ++set) {
        if (*set == unit)
            return true;
    }
    return false;
}

}  // namespace

void trim_left_chars(ravel::str_t& string, const char16_t* set)
{
    if (set == nullptr || string.empty())
        return;
    const char16_t* text = string.c_str();
    const int length = string.length();
    int start = 0;
    while (start < length && in_set(text[start], set))
        ++start;
    if (start != 0)
        string = string.mid(start);
}

void trim_right_chars(ravel::str_t& string, const char16_t* set)
{
    if (set == nullptr || string.empty())
        return;
    const char16_t* text = string.c_str();
    int end = string.length();
    // With "ab" and two blanks, end goes 4, 3, 2.
    while (end > 0 && in_set(text[end - 1], set))
        --end;
    if (end != string.length())
        string = string.left(end);
}

}  // namespace kvd
