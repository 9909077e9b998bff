#include "db/compress/raster_entry.h"

#include "db/compress/bit_stream.h"
#include "db/compress/compressor.h"
#include "db/compress/raster_column.h"
#include "db/compress/tests/node_fixture.h"
#include "db/compress/tests/raster_test_support.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/engine/raster_value.h"
#include "db/engine/slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kvd {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::store_and_read;

bytes_t bytes_of(const ravel::blob_t& blob) { return bytes_t(blob.data(), blob.data() + blob.size()); }

// A one-channel raster with a bilevel mask (pixels x + y >= opaque_from are opaque).
raster_t make_raster(std::int32_t width, std::int32_t height, std::int32_t opaque_from) {
    raster_t raster;
    raster.set_width(width);
    raster.set_height(height);
    raster.set_channels(1);
    raster.set_bits_per_pixel(8);
    bytes_t pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13 % 241);
    bytes_t mask(pixels.size());
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            mask[static_cast<std::size_t>(y * width + x)] = x + y >= opaque_from ? 255 : 0;
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    return raster;
}

// A level built into the very raster it is built from (a caller replacing a value by its
// reduced level) must equal the level built aside: the source's words and mask are read
// before the output's are written.
TEST(RasterAudit33, PyramidLevelBuiltIntoItsOwnSourceEqualsOneBuiltAside) {
    struct case_t {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::int32_t opaque_from;
        std::int32_t k;
    };
    const case_t cases[] = {
        {"wavelet pixels, mixed mask, half", 16, 16, 9, 1},
        {"wavelet pixels, all opaque, half", 32, 32, 0, 1},
        {"wavelet pixels, all transparent, full", 16, 16, 1000, 0},
        {"wavelet pixels, mixed mask, full", 16, 16, 5, 0},
        {"raw pixels, mixed mask", 24, 10, 7, 1},
    };
    for (const case_t& c : cases) {
        const raster_t source = store_and_read(make_raster(c.width, c.height, c.opaque_from));
        raster_t aside;
        raster_build_pyramid_level(source, aside, c.k);
        raster_t same = source;
        raster_build_pyramid_level(same, same, c.k);
        EXPECT_EQ(same.width(), aside.width()) << c.name;
        EXPECT_EQ(same.height(), aside.height()) << c.name;
        EXPECT_EQ(same.pixel_coding(), raster_t::raw_pixels) << c.name;
        EXPECT_EQ(bytes_of(same.pixels()), bytes_of(aside.pixels())) << c.name;
        EXPECT_EQ(bytes_of(same.alpha()), bytes_of(aside.alpha())) << c.name;
        // An output sharing the source's buffers (a copy of it) leaves the source as it was.
        const raster_t kept = source;
        const bytes_t kept_pixels = bytes_of(kept.pixels());
        const bytes_t kept_alpha = bytes_of(kept.alpha());
        raster_t sharing = kept;
        raster_build_pyramid_level(kept, sharing, c.k);
        EXPECT_EQ(bytes_of(sharing.pixels()), bytes_of(aside.pixels())) << c.name;
        EXPECT_EQ(bytes_of(sharing.alpha()), bytes_of(aside.alpha())) << c.name;
        EXPECT_EQ(bytes_of(kept.pixels()), kept_pixels) << c.name;
        EXPECT_EQ(bytes_of(kept.alpha()), kept_alpha) << c.name;
        EXPECT_EQ(kept.width(), source.width()) << c.name;
    }
}

// A slot borrowing a raster's own buffers (a shallow view of it) read back into that raster:
// the parts are copied from the very buffers they are copied into, which must keep them.
TEST(RasterAudit33, SlotReadBackIntoTheRasterItBorrowsFromKeepsBothParts) {
    install_compressor_factory();
    raster_t raster = make_raster(12, 5, 4);
    const bytes_t pixels = bytes_of(raster.pixels());
    const bytes_t mask = bytes_of(raster.alpha());
    raster_handle_t slot;
    slot.init();
    slot.assign(raster);
    slot.decode(nullptr, nullptr, raster);
    EXPECT_EQ(bytes_of(raster.pixels()), pixels);
    EXPECT_EQ(bytes_of(raster.alpha()), mask);
    slot.clear();
}

// Every field of a stored raster column at the ends of its range: header words at both ends of
// 32 bits, a value without bytes, one of a single byte, one of exactly the inline limit, and a
// raw opacity part behind the pixels. Both classes read every value back as it was counted.
TEST(RasterAudit33, ColumnFieldsAtTheEndsOfTheirRangeRoundTrip) {
    constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
    struct row_case_t {
        std::int32_t words[8];  // word 5 is the column's mode: 1 reads back in both classes
        std::uint32_t pixels;
        std::uint32_t opacity;
    };
    const row_case_t rows[] = {
        {{lo, hi, -1, 0, lo, 1, hi, lo}, 1, 0},
        {{hi, lo, 0, -1, hi, 1, lo, hi}, 0, 0},
        {{0, 0, 0, 0, 0, 1, 0, 0}, raster_inline_limit(8192) - 2, 2},
        {{-1, -1, -1, -1, -1, 1, -1, -1}, 3, 0},
    };
    const std::size_t count = std::size(rows);
    std::vector<bytes_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i].resize(rows[i].pixels + rows[i].opacity);
        for (std::size_t b = 0; b < bytes[i].size(); ++b) bytes[i][b] = static_cast<std::uint8_t>(b * 31 + i);
    }
    for (const std::int32_t index : {2, 3}) {
        SCOPED_TRACE("class " + std::to_string(index));
        install_compressor_factory();
        testing::node_fixture_t node(std::vector<std::optional<std::int64_t>>(count + 1), column_raster);
        for (std::size_t i = 0; i < count; ++i) {
            raster_handle_t slot;
            slot.init();
            slot.assign(rows[i].words, rows[i].pixels != 0 ? bytes[i].data() : nullptr, rows[i].pixels,
                        rows[i].opacity != 0 ? bytes[i].data() + rows[i].pixels : nullptr, rows[i].opacity);
            // Row 0 stays absent.
            node.layout().set_present(node.row(i + 1), 0, true);
            node.layout().set_raster(node.row(i + 1), 0, slot);
        }
        stdACompressor* writer = create_compressor(family_blob, index);
        writer->set_section(node.view());
        writer->set_column(0);
        for (std::uint32_t r = 0; r <= count; ++r) writer->append(r);
        bytes_t image(1 << 16);
        bit_writer_t out(image.data(), image.size());
        write_stored(*writer, out);
        image.resize(out.finish());
        writer->~stdACompressor();
        kvd_free(writer);

        testing::node_fixture_t back(std::vector<std::optional<std::int64_t>>(count + 1), column_raster);
        for (std::size_t i = 0; i <= count; ++i) back.layout().set_present(back.row(i), 0, true);
        stdACompressor* reader = create_compressor(family_blob, index);
        reader->set_section(back.view());
        reader->set_column(0);
        bit_reader_t in(image.data(), image.size());
        read_stored(*reader, in);
        EXPECT_EQ(in.finish(), image.size());
        raster_handle_t* none = nullptr;
        EXPECT_FALSE(back.layout().get_raster(back.row(0), 0, &none));
        for (std::size_t i = 0; i < count; ++i) {
            raster_handle_t* s = nullptr;
            ASSERT_TRUE(back.layout().get_raster(back.row(i + 1), 0, &s)) << i;
            EXPECT_EQ(0, std::memcmp(s->header, rows[i].words, sizeof s->header)) << i;
            EXPECT_EQ(s->pixel_size, rows[i].pixels) << i;
            EXPECT_EQ(s->total_size, rows[i].pixels + rows[i].opacity) << i;
            EXPECT_EQ(s->coded_opacity_size, -1) << i;
            EXPECT_EQ(s->raw_opacity_size, rows[i].opacity) << i;
            EXPECT_EQ(s->stored, 0) << i;
            if (!bytes[i].empty()) {
                EXPECT_EQ(bytes_t(s->data, s->data + s->total_size), bytes[i]) << i;
            }
        }
        reader->~stdACompressor();
        kvd_free(reader);
    }
}

}  // namespace
}  // namespace kvd
