// Raster values of inline size whose slot does not hold the bytes its sizes claim.
#include "db/compress/raster_column.h"

#include "db/compress/compressor.h"
#include "db/compress/tests/raster_node_fixture.h"
#include "db/engine/slots.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using raster_test::compressor_t;
using raster_test::raster_node_t;

// A value small enough to be stored inside the node is written as its bytes. A slot without
// data whose sizes still claim a pixel part (or an opacity part) has none to give: written
// without them, the reader would take the value's bytes from the values and fields after it.
// The writer refuses such a value instead, and writes a value that holds its bytes beside it.
TEST(RasterColumnFix35, InlineValueWithoutTheBytesItsSizesClaimIsRefusedWhenWritten) {
    install_compressor_factory();
    std::vector<std::uint8_t> held = {1, 2, 3, 4, 5, 6};
    struct case_t {
        const char* name;
        bool with_data;
        std::uint32_t total, pixels;
        const char* error;
    };
    const case_t cases[] = {
        {"pixels claimed, no data", false, 6, 6, "raster value without its bytes"},
        {"pixels and coded opacity claimed, no data", false, 6, 4, "raster value without its bytes"},
        {"no bytes claimed, no data", false, 0, 0, ""},
        {"pixels and coded opacity held", true, 6, 4, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        raster_handle_t slot;
        slot.init();
        slot.header[5] = 1;
        slot.data = c.with_data ? held.data() : nullptr;
        slot.total_size = c.total;
        slot.pixel_size = c.pixels;
        slot.coded_opacity_size = static_cast<std::int32_t>(c.total - c.pixels);
        raster_node_t node(1);
        node.set(0, slot);
        compressor_t compressor(2, node.view());
        compressor.object->append(0);
        std::vector<std::uint8_t> image(4096);
        bit_writer_t writer(image.data(), image.size());
        EXPECT_EQ(engine_error_of([&] { write_stored(*compressor.object, writer); }), c.error);
        if (*c.error != 0) continue;
        image.resize(writer.finish());

        raster_node_t back(1);
        back.scramble();
        compressor_t reader_side(2, back.view());
        bit_reader_t reader(image.data(), image.size());
        EXPECT_EQ(engine_error_of([&] { read_stored(*reader_side.object, reader); }), "");
        const raster_handle_t* read = back.slot(0);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->total_size, c.total);
        EXPECT_EQ(read->pixel_size, c.pixels);
        EXPECT_EQ(std::vector<std::uint8_t>(read->data, read->data + read->total_size),
                  std::vector<std::uint8_t>(held.begin(), held.begin() + c.total));
    }
}

}  // namespace
}  // namespace kvd
