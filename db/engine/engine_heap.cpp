/*
 * Hands out calloc blocks, answering size zero itself because calloc's result varies there.
 */
#include "db/engine/engine_heap.h"

#include <cstdlib>

namespace kvd {

void* kvd_alloc(std::size_t n)
{
    if (n == 0)
        return nullptr;
    return std::calloc(1, n);
}

void kvd_free(void* block)
{
    std::free(block);
}

}  // namespace kvd
