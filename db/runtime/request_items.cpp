#include "db/runtime/request_items.h"

namespace kvd {

std::int32_t request_item_int(const item_t* list, std::size_t i)
{
    if (list == nullptr || i >= tagged_list_count(list))
        return 0;
    const item_t item = list[i];
    if (item >= immediate_int_min && item <= immediate_int_max)
        return static_cast<std::int32_t>(item);
    // Only a boxed integer is read as one: a text or list in its place would otherwise give
    // the first bytes of its payload, which may be shorter than an integer.
    if (tagged_tag(reinterpret_cast<const void*>(item)) != tag_int)
        return 0;
    return unbox_int(item);
}

const char16_t* request_item_text(const item_t* list, std::size_t i)
{
    if (list == nullptr || i >= tagged_list_count(list))
        return nullptr;
    const item_t item = list[i];
    if (item >= immediate_int_min && item <= immediate_int_max)
        return nullptr;
    const void* payload = reinterpret_cast<const void*>(item);
    return tagged_tag(payload) == tag_wide_string ? static_cast<const char16_t*>(payload) : nullptr;
}

}  // namespace kvd
