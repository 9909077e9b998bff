// Registration of every numeric column compressor (integers, rectangles, reals) in the factory.
#pragma once

#include "db/compress/int_compressors.h"
#include "db/compress/numlen_int_compressors.h"
#include "db/compress/real_compressors.h"
#include "db/compress/rect_compressors.h"

namespace kvd {

inline void register_numeric_compressors() {
    register_integer_compressors();
    register_numlen_integer_compressors();
    register_rect_compressors();
    register_real_compressors();
}

}  // namespace kvd
