/*
 * Looks up fixed-point sines in a table filled on the first call.
 */
#include "gis/draw/sine_table.h"

#include <array>
#include <cmath>
#include <numbers>

namespace Mirelon::Display {

int32_t SineTableEntry(int k)
{
    static const std::array<int32_t, 360> table = [] {
        std::array<int32_t, 360> t{};
        for (int i = 0; i < 360; ++i)
            t[size_t(i)] = int32_t(std::lround(std::sin(i * std::numbers::pi / 180.0) * 10000.0));
        return t;
    }();
    // The remainder keeps its sign: -90 % 360 is -90, and adding 360 gives index 270.
    return table[size_t(((k % 360) + 360) % 360)];
}

int WholeDegrees(double angle)
{
    if (!std::isfinite(angle))
        return 0;
    // Reducing before the cast keeps huge angles within int's range.
    return int(std::trunc(std::fmod(angle, 360.0)));
}

}  // namespace Mirelon::Display
