// Number-length integer compressors: integer columns coded with the length-class Huffman coder
// (numlen_coder.h) instead of fixed-width fields, for values spread unevenly.
//
// Stored column, after the compressor index:
//     presence bitmap with its own index     (every row absent: the column ends here)
//     first                                   the first present value, put_svarint64
//     coder block header                      (numlen_coder.h)
//     per later present row, in node order    its difference: v - base (absolute mode) or
//                                             v - previous (previous starting at first)
//
//     class                                 family, index   coded number       coder width
//     generalNumlenCompressor<intValGet>    int32, 3        low 32 bits        32
//     generalNumlenCompressor<addrValGet>   int32, 4        child page word    32
//     generalNumlenCompressor<int64ValGet>  int64, 3        64-bit slot        64
//
// Row operations keep running estimates; encoding and final_size_bits plan the block from what
// the rows hold (first from the first present row, the codes built from the rows in order), so
// the column written is always the rows' and never larger than final_size_bits.
#pragma once

#include "db/compress/int_compressors.h"
#include "db/compress/numlen_coder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvd {

template <typename G>
class generalNumlenCompressor : public stdCompressor {
public:
    static constexpr std::int32_t coder_width = G::family == family_int64 ? 64 : 32;

    generalNumlenCompressor();

    std::int32_t index() const override { return G::numlen_index; }
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override { return append(row); }
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    // Forgets every row counted, the codes built from them too, as reset_statistics does: the
    // rows counted next are priced as by a new column.
    void clear() override;
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    void copy_statistics(const stdACompressor& other) override;
    std::int32_t final_size_bits() override { return fullReCalc(); }
    // The exact size of the column as encode would write it (coder block included).
    std::int32_t fullReCalc() override;

    const NumlenCompressor& coder() const { return coder_; }
    std::int64_t first() const { return first_; }

private:
    void* slot(std::uint32_t row) const { return G::slot(*section_, row, column_); }
    // reset_statistics without the coder's.
    void reset_own();
    // The present values in node order; counts the rows into the bitmap.
    std::vector<std::int64_t> gather();
    std::int32_t estimate(std::int32_t coder_bits) const { return index_bits() + first_bits_ + coder_bits; }

    NumlenCompressor coder_;
    presence_bits_t presence_;
    std::int64_t first_ = 0;
    std::int32_t first_bits_ = 0;  // 0 while there is no first value
    // Decoding scratch, kept from node to node.
    std::unique_ptr<void*[]> decode_slots_;  // room for decode_room_ slot addresses, not zeroed
    std::size_t decode_room_ = 0;
    std::vector<std::int64_t> decoded_;
};

extern template class generalNumlenCompressor<intValGet>;
extern template class generalNumlenCompressor<addrValGet>;
extern template class generalNumlenCompressor<int64ValGet>;

// Registers the three classes in the factory.
void register_numlen_integer_compressors();

}  // namespace kvd
