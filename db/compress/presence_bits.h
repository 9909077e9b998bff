// Presence bit compressors: which rows of a node have a value in a column.
//
// Stored form, after put_varint(index), over the node's data rows in order (the leading link
// entry excluded):
//     no row absent (also an empty node)   0
//     every row absent                     1 1          (no values follow for the column)
//     otherwise                            1 0, then one bit per row: 1 present, 0 absent
//
// Size in bits, index included: index_bits + 1 when no row is absent, index_bits + 2 when none is
// present, index_bits + 2 + count otherwise; 0 after reset.
//
// kvd::stdBitCompressor (index 1) tells presence by the row's present-column count;
// kvd::maskCompresedBitCompressor (index 2), used inside the raster compressors, by whether the
// row's raster slot has a coded opacity size of 1 or more.
#pragma once

#include "db/compress/bit_stream.h"
#include "db/engine/compressor_set.h"

#include <cstdint>

namespace kvd {

class row_layout_t;
struct row_t;

class bitCompressor {
public:
    bitCompressor() = default;
    bitCompressor(const bitCompressor&) = delete;
    bitCompressor& operator=(const bitCompressor&) = delete;
    virtual ~bitCompressor() = default;

    // Counts one more / one fewer row; returns the new size in bits.
    virtual std::int32_t add_bit(bool present);
    virtual std::int32_t remove_bit(bool present);
    virtual std::int32_t index() const = 0;
    virtual void set_presence(const row_layout_t& layout, row_t& row, bool present) = 0;
    virtual bool is_present(const row_layout_t& layout, const row_t& row) const = 0;
    // Reads the bitmap into the node's rows; false when every row is absent.
    virtual bool decode(bit_reader_t& reader);
    // Writes the bitmap from the node's rows; false when every row is absent (the owner then
    // writes no values).
    virtual bool encode(bit_writer_t& writer);
    virtual void clear() { reset(); }
    virtual void reset();
    virtual void set_section(node_view_t* section) { section_ = section; }
    virtual std::int32_t index_bits() const { return index_bits_; }

    std::uint32_t column = 0;
    std::int32_t absent() const { return absent_; }
    std::int32_t count() const { return count_; }
    bool no_present() const { return no_present_ != 0; }
    std::int32_t size_bits() const { return size_bits_; }
    node_view_t* section() const { return section_; }

protected:
    void init_counts();
    // set_presence for every data row of the section (a bitmap that says "all" or "none").
    virtual void set_presence_rows(const node_view_t& view, bool present);

    std::int32_t absent_ = 0;
    std::int32_t count_ = 0;
    std::uint8_t no_present_ = 1;
    std::int32_t size_bits_ = 0;
    node_view_t* section_ = nullptr;
    std::int32_t index_bits_ = 0;
};

class stdBitCompressor : public bitCompressor {
public:
    stdBitCompressor() { init_counts(); }
    std::int32_t index() const override { return 1; }
    void set_presence(const row_layout_t& layout, row_t& row, bool present) override;
    bool is_present(const row_layout_t& layout, const row_t& row) const override;

protected:
    // The same without a virtual call per row: a node's decode runs it for every row.
    void set_presence_rows(const node_view_t& view, bool present) override;
};

class maskCompresedBitCompressor : public bitCompressor {
public:
    maskCompresedBitCompressor() { init_counts(); }
    std::int32_t index() const override { return 2; }
    // Present: coded opacity size 0; absent: -1 (a row whose raster column is beyond its present
    // columns is left alone).
    void set_presence(const row_layout_t& layout, row_t& row, bool present) override;
    // The raster slot has a coded opacity size of 1 or more.
    bool is_present(const row_layout_t& layout, const row_t& row) const override;
};

// The presence compressor inside a column compressor: one object of either class, rebuilt in
// place when a stored column names the other one.
class presence_bits_t {
public:
    explicit presence_bits_t(std::int32_t index = 1);
    presence_bits_t(const presence_bits_t&) = delete;
    presence_bits_t& operator=(const presence_bits_t&) = delete;
    ~presence_bits_t();

    bitCompressor* operator->() { return get(); }
    const bitCompressor* operator->() const { return get(); }
    bitCompressor* get() { return object_; }
    const bitCompressor* get() const { return object_; }

    // reset; the stored index (only 1 or 2, else "illegal presence compressor index"), a change
    // of class when it differs (section and column kept), then decode and its result. Index 2
    // is accepted only for a raster column of the section's layout: the mask variant writes
    // into raster slots, which a slot of another type is too small to hold.
    bool read_with_index(bit_reader_t& reader);
    // The same for a column whose bitmap is always the plain one (real and string columns): a
    // stored index 2 is read as the plain bitmap of index 1, which it equals bit for bit.
    bool read_plain_with_index(bit_reader_t& reader);
    // put_varint(index), then encode and its result.
    bool write_with_index(bit_writer_t& writer);
    // Rebuilds as class 1 or 2, keeping section and column.
    void rebuild(std::int32_t index);

private:
    static constexpr std::size_t room =
        sizeof(stdBitCompressor) > sizeof(maskCompresedBitCompressor) ? sizeof(stdBitCompressor)
                                                                      : sizeof(maskCompresedBitCompressor);
    alignas(std::max_align_t) unsigned char storage_[room];
    bitCompressor* object_;
};

}  // namespace kvd
