// A sink that counts the units a format writes, for formats of some 2^31 units. The library's
// counting stream is sanitizer-checked at each unit, which made such a format take most of a
// minute; this one is left unchecked (it only adds), so what is checked is the formatter itself.
#pragma once

#include "core/format.h"

#include <cstdint>

namespace ravel::testing {

class unit_counter_t final : public out_str_stream {
public:
    __attribute__((no_sanitize("address,undefined"))) void put(const char16_t* text) override {
        for (; text && *text; ++text)
            ++count;
    }
    __attribute__((no_sanitize("address,undefined"))) void put(char16_t) override { ++count; }

    std::int64_t count = 0;
};

}  // namespace ravel::testing
