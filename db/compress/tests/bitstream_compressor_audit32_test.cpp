// A third look at the bit streams and the compressor factory: every class of every family as the
// node reader meets it (a stored index, then the class's data), and the reader's limits.
#include "db/compress/bit_stream.h"
#include "db/compress/compressor.h"

#include "db/engine/row_layout.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/runtime/column_types.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

// A compressor as the column compressor set owns it.
struct held_t {
    stdACompressor* object;
    held_t(compressor_family_t family, std::int32_t index, node_view_t* view, std::uint32_t column)
        : object(create_compressor(family, index)) {
        object->set_section(view);
        object->set_column(column);
    }
    ~held_t() {
        object->~stdACompressor();
        kvd_free(object);
    }
    held_t(const held_t&) = delete;
    held_t& operator=(const held_t&) = delete;
};

// Each family with a column its classes code: the column's type (none for the 32-bit family,
// whose classes here code the row set of a layout without columns), and for each entry the entry
// a compressor of that column starts from before a stored column names the entry.
struct family_case_t {
    compressor_family_t family;
    std::int32_t column_type;  // 0: a layout without columns
    std::int32_t index;
    std::int32_t starts_as;
};

const family_case_t every_entry[] = {
    {family_int32, 0, 1, 4}, {family_int32, 0, 2, 1}, {family_int32, 0, 3, 2}, {family_int32, 0, 4, 3},
    {family_int64, column_int64, 1, 3}, {family_int64, column_int64, 2, 1}, {family_int64, column_int64, 3, 2},
    {family_double, column_double, 1, 2}, {family_double, column_double, 2, 1},
    {family_float, column_float, 1, 1},
    {family_string, column_string, 1, 3}, {family_string, column_string, 2, 1}, {family_string, column_string, 3, 2},
    {family_blob, column_blob, 1, 1}, {family_blob, column_raster, 2, 3}, {family_blob, column_raster, 3, 2},
    {family_rect, column_rect, 1, 2}, {family_rect, column_rect, 2, 1},
    {family_shape, column_shape, 1, 3}, {family_shape, column_shape, 2, 1}, {family_shape, column_shape, 3, 2},
};

// A storage and its page cache, for the classes that keep values in pages: they ask for the page
// size even when the node holds nothing.
class CompressorAudit32 : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        install_compressor_factory();
        const std::string name = path("columns.strg");
        wide_.assign(name.begin(), name.end());
        database_open_params_t params;
        params.path = wide_.c_str();
        params.page_size = 8192;
        params.new_file_kind = 0;
        params.page_cache_size = 16;
        store_ = new storage(nullptr, params);
        cache_ = std::make_unique<page_cache_t>(*store_, 16);
    }
    void TearDown() override {
        cache_.reset();
        if (store_ != nullptr) store_->release();
        TempFolderTest::TearDown();
    }

    std::u16string wide_;
    storage* store_ = nullptr;
    std::unique_ptr<page_cache_t> cache_;
    arena_t arena_;
};

// Every class of every family, over a node without rows: it starts empty (8 bits, its index
// alone; a text coder prices the node at what it writes for it, bitmap included), stores its index as the first 8-bit field, and a compressor of another class of the
// family reading that column becomes the stored class in the same object and leaves the stream
// exactly after the column, where whatever follows it is read intact.
TEST_F(CompressorAudit32, EveryClassStoresAnEmptyNodeThatAnotherClassReadsExactly) {
    for (const family_case_t& c : every_entry) {
        SCOPED_TRACE(::testing::Message() << "family " << c.family << ", entry " << c.index);
        const std::int32_t types[1] = {c.column_type};
        row_layout_t layout(c.column_type != 0 ? 1 : 0, types);
        node_view_t view;
        view.layout = &layout;
        view.cache = cache_.get();
        view.arena = &arena_;

        held_t writer(c.family, c.index, &view, 0);
        EXPECT_EQ(writer.object->index(), c.index);
        const std::int32_t fresh = writer.object->last_size_bits();
        const std::int32_t reserved = writer.object->final_size_bits();
        EXPECT_EQ(fresh, c.family == family_string ? reserved : 8);
        bytes_t stream(static_cast<std::size_t>(reserved) / 8 + 64, 0);
        bit_writer_t w(stream.data(), stream.size());
        write_stored(*writer.object, w);
        const std::uint64_t column_bits = w.bit_position();
        EXPECT_LE(column_bits, static_cast<std::uint64_t>(reserved));
        w.put_bits(0x2D, 7);  // the next column's first bits
        stream.resize(w.finish());
        EXPECT_EQ(stream.at(0), c.index);

        held_t reader(c.family, c.starts_as, &view, 0);
        stdACompressor* before = reader.object;
        bit_reader_t r(stream.data(), stream.size());
        read_stored(*reader.object, r);
        EXPECT_EQ(reader.object, before);
        // The old standard shape form is read once: the block then answers the current form's index.
        EXPECT_EQ(reader.object->index(), c.family == family_shape && c.index == 1 ? 3 : c.index);
        EXPECT_EQ(r.bit_position(), column_bits);
        EXPECT_EQ(r.get_bits(7), 0x2Du);
    }
}

// The reader at the last bits of its buffer: a read that fits exactly succeeds, one bit more
// raises "bit stream overrun" and leaves the reader where it was, so that what does fit can
// still be read. The buffer is a vector's whole storage (a load past it would also be caught by
// the address sanitizer); its bytes are 11 22 33 ..., so the stream read as one little-endian
// number is 0x..33_2211 and a field of n bits at bit p is that number >> p, cut to n bits.
TEST(BitStreamAudit32, ReadsUpToTheLastBitAndAFailedReadMovesNothing) {
    enum kind_t { bits, bits64, u64, bytes, aligned };
    struct op_t {
        kind_t kind;
        std::int32_t n;          // bits, or bytes for the byte reads
        std::uint64_t expected;  // the value, or the bytes read as a little-endian number
        bool fails;
    };
    struct case_t {
        const char* name;
        std::size_t length;
        std::vector<op_t> ops;
    };
    const case_t cases[] = {
        {"a word that ends the stream", 4, {{bits, 32, 0x44332211, false}, {bits, 1, 0, true}}},
        // 0x5544332211: bits 3 to 34 are A8866442, bits 35 to 39 are 0x55 >> 3.
        {"a word across the last bytes", 5,
         {{bits, 3, 0x1, false}, {bits, 32, 0xA8866442, false}, {bits, 6, 0, true}, {bits, 5, 0x0A, false},
          {bits, 1, 0, true}}},
        {"64 bits from bit 0 of 8 bytes", 8, {{bits64, 64, 0x8877665544332211ull, false}, {bits, 1, 0, true}}},
        {"64 bits from bit 1 of 8 bytes", 8,
         {{bits, 1, 1, false}, {bits64, 64, 0, true}, {u64, 64, 0, true}, {bits64, 63, 0x443BB32AA2199108ull, false},
          {bits, 1, 0, true}}},
        // 0x998877665544332211 >> 4, then the top nibble of 0x99.
        {"64 bits from bit 4 of 9 bytes", 9,
         {{bits, 4, 0x1, false}, {bits64, 64, 0x9887766554433221ull, false}, {bits, 5, 0, true}, {bits, 4, 0x9, false}}},
        // Bytes at bits 4 to 19 of 0x332211: 21 32; then 4 bits, too few for a byte.
        {"bytes after 4 bits", 3,
         {{bits, 4, 0x1, false}, {bytes, 2, 0x3221, false}, {bytes, 1, 0, true}, {bits, 4, 0x3, false}}},
        // The aligned form skips to bit 8 first: 22 33; nothing is left but an empty run.
        {"aligned bytes to the end", 3,
         {{bits, 4, 0x1, false}, {aligned, 2, 0x3322, false}, {aligned, 0, 0, false}, {aligned, 1, 0, true},
          {bits, 1, 0, true}}},
    };
    for (const case_t& c : cases) {
        std::vector<std::uint8_t> buffer(c.length);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        bit_reader_t r(buffer.data(), buffer.size());
        for (std::size_t k = 0; k < c.ops.size(); ++k) {
            const op_t& op = c.ops[k];
            SCOPED_TRACE(::testing::Message() << c.name << ", step " << k);
            const std::uint64_t before = r.bit_position();
            std::uint64_t got = 0;
            const std::string error = engine_error_of([&] {
                switch (op.kind) {
                case bits: got = r.get_bits(op.n); break;
                case bits64: got = r.get_bits64(op.n); break;
                case u64: got = r.get_u64(); break;
                case bytes:
                case aligned: {
                    std::uint8_t out[8] = {};
                    if (op.kind == bytes)
                        r.get_bytes(out, static_cast<std::size_t>(op.n));
                    else
                        r.get_aligned_bytes(out, static_cast<std::size_t>(op.n));
                    for (int i = 7; i >= 0; --i) got = got << 8 | out[i];
                    break;
                }
                }
            });
            if (op.fails) {
                EXPECT_EQ(error, "bit stream overrun");
                EXPECT_EQ(r.bit_position(), before);
            } else {
                EXPECT_EQ(error, "");
                EXPECT_EQ(got, op.expected);
            }
        }
    }
}

// The writer at the end of its room: what fits exactly is written and finished, one bit more
// raises "bit stream overflow" (when the word, the byte run or the last partial byte is stored)
// and the byte after the room is never written.
TEST(BitStreamAudit32, WritesUpToTheLastByteOfItsRoomAndNeverPastIt) {
    struct case_t {
        const char* name;
        std::size_t capacity;
        std::function<void(bit_writer_t&)> fill;
        std::size_t length;  // of the finished stream; 0 when it overflows
    };
    const case_t cases[] = {
        {"two whole bytes", 2, [](bit_writer_t& w) { w.put_bits(0xFFFF, 16); }, 2},
        {"four bits past two bytes", 2, [](bit_writer_t& w) { w.put_bits(0xFFFFF, 20); }, 0},
        {"a word, then one bit", 4, [](bit_writer_t& w) { w.put_word(0xFFFFFFFF); w.put_one(); }, 0},
        {"a word that fills the room", 4, [](bit_writer_t& w) { w.put_word(0xFFFFFFFF); }, 4},
        {"bytes after a bit, filling all but 7 bits", 3, [](bit_writer_t& w) { w.put_one(); w.put_bytes("ab", 2); }, 3},
        {"bytes after a bit, one bit past", 3, [](bit_writer_t& w) { w.put_one(); w.put_bytes("abc", 3); }, 0},
        {"aligned bytes after the padding", 4, [](bit_writer_t& w) { w.put_bits(5, 3); w.put_aligned_bytes("xyz", 3); }, 4},
        {"aligned bytes one byte past", 4, [](bit_writer_t& w) { w.put_bits(5, 3); w.put_aligned_bytes("wxyz", 4); }, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(c.capacity + 1, 0xEE);
        bit_writer_t w(buffer.data(), c.capacity);
        std::size_t length = 0;
        const std::string error = engine_error_of([&] {
            c.fill(w);
            length = w.finish();
        });
        if (c.length == 0) {
            EXPECT_EQ(error, "bit stream overflow");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(length, c.length);
        }
        EXPECT_EQ(buffer[c.capacity], 0xEE);
    }
}

}  // namespace
}  // namespace kvd
