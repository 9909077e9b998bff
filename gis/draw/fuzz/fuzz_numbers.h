// What the drawing harnesses read numbers with: most input bytes give small whole values, some
// a signed eighth, the rest raw float or double bits, so that NaN, infinities and huge values
// reach the code as often as ordinary ones.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

namespace draw_fuzz {

// A double, or with wide false a float widened.
inline double Number(FuzzedDataProvider& in, bool wide)
{
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 160)
        return double(int(kind) - 40);
    if (kind < 200)
        return double(in.ConsumeIntegral<int16_t>()) / 8;
    if (wide) {
        uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A float, from the same mix.
inline float Float(FuzzedDataProvider& in) { return float(Number(in, false)); }

}  // namespace draw_fuzz
