// Adapter over libdivsufsort, whose suffix order is the block coder's: unsigned bytes, a prefix
// before the longer suffixes it starts.
#include "db/compress/suffix_sort.h"

#include "db/runtime/error.h"

#include <divsufsort.h>

namespace kvd {

std::vector<std::int32_t> sort_suffixes(const std::uint8_t* bytes, std::int32_t n) {
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    if (n == 0) return order;
    static_assert(sizeof(saidx_t) == sizeof(std::int32_t), "suffix positions are 32-bit");
    if (divsufsort(bytes, reinterpret_cast<saidx_t*>(order.data()), n) != 0) throw_engine_error("suffix sort failed");
    return order;
}

}  // namespace kvd
