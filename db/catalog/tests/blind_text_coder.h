// Text coders that stand in for the plain one in the catalogue's tests: a plain text coder whose
// running size never grows, one that refuses marked texts when written, and what puts such a
// coder in place while it lives.
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/string_compressors.h"
#include "db/engine/slots.h"
#include "db/runtime/error.h"

#include <cstdint>

namespace catalog_test {

// Only the entry limit and real encodes end a node under this coder, so a row too large for any
// node comes in among others without being tried alone.
class blind_plain_t final : public kvd::stdStringCompressor {
public:
    std::int32_t append(std::uint32_t row) override
    {
        stdStringCompressor::append(row);
        return 0;
    }
};

// A plain text coder whose sizing for writing refuses a node holding a text that begins with
// '!', as a real coder refuses texts only at a size tests cannot afford.
class refusing_plain_t final : public kvd::stdStringCompressor {
public:
    std::int32_t final_size_bits() override
    {
        for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
            if (const kvd::str_value_t* s = slot_of(r); s != nullptr && s->length != 0 && s->data[0] == '!')
                kvd::throw_engine_error("string column: texts too long");
        return stdStringCompressor::final_size_bits();
    }
};

// Builds the plain text coder's columns (string entry 1) with `construct` while it lives; the
// standard coders are registered again after.
class plain_text_coder_replaced_t {
public:
    explicit plain_text_coder_replaced_t(kvd::compressor_constructor_t construct)
    {
        kvd::register_compressor_entry(kvd::family_string, 1, construct);
    }
    ~plain_text_coder_replaced_t() { kvd::register_string_compressors(); }
    plain_text_coder_replaced_t(const plain_text_coder_replaced_t&) = delete;
    plain_text_coder_replaced_t& operator=(const plain_text_coder_replaced_t&) = delete;
};

}  // namespace catalog_test
