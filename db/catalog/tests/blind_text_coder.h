// A plain text coder whose running size never grows: only the entry limit and real encodes end a
// node, so a row too large for any node comes in among others without being tried alone.
#pragma once

#include "db/compress/string_compressors.h"

#include <cstdint>

namespace catalog_test {

class blind_plain_t final : public kvd::stdStringCompressor {
public:
    std::int32_t append(std::uint32_t row) override
    {
        stdStringCompressor::append(row);
        return 0;
    }
};

}  // namespace catalog_test
