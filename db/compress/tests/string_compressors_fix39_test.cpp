// The size a text coder announces for its column is the size it writes, also for a node of no
// rows: a node's sizes decide what fits in it, and an empty column priced at its bare index
// (8 bits) disagreed with the 17 its index, bitmap index and "none absent" bit take when written
// (25 with the block coder's byte count).
#include "db/compress/tests/string_node_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using string_test::string_node_t;
using string_test::texts_t;

// The bits the coder writes for its column, index included.
std::uint64_t bits_written(kvd::stdACompressor& c) {
    std::vector<std::uint8_t> image(4096);
    kvd::bit_writer_t writer(image.data(), image.size());
    kvd::write_stored(c, writer);
    return writer.bit_position();
}

class TextCoderPrice : public testing::TestWithParam<std::int32_t> {};

// A node of no rows, priced while the coder is fresh, after its statistics were reset or cleared,
// and after an empty column was read: each time the price is what the coder then writes.
TEST_P(TextCoderPrice, AnEmptyNodeIsPricedAtWhatItWrites) {
    const std::int32_t index = GetParam();
    const std::uint64_t empty_bits = index == 3 ? 25 : 17;
    struct state_t {
        const char* name;
        std::function<void(kvd::stdACompressor&)> make;
    };
    const state_t states[] = {
        {"fresh", [](kvd::stdACompressor&) {}},
        {"statistics reset", [](kvd::stdACompressor& c) { c.reset_statistics(); }},
        {"cleared", [](kvd::stdACompressor& c) { c.clear(); }},
        {"empty column read", [&](kvd::stdACompressor& c) {
             const std::vector<std::uint8_t> image = index == 3 ? std::vector<std::uint8_t>{0x03, 0x01, 0x00, 0x00}
                                                                 : std::vector<std::uint8_t>{
                                                                       static_cast<std::uint8_t>(index), 0x01, 0x00};
             kvd::bit_reader_t reader(image.data(), image.size());
             kvd::read_stored(c, reader);
         }},
    };
    for (const state_t& s : states) {
        SCOPED_TRACE(s.name);
        string_node_t node({});
        auto c = string_test::make_coder(index, node.view());
        s.make(*c);
        const std::int32_t price = c->size_bits();
        EXPECT_EQ(price, static_cast<std::int32_t>(empty_bits));
        EXPECT_EQ(bits_written(*c), empty_bits);
        EXPECT_EQ(c->size_bits(), static_cast<std::int32_t>(empty_bits));  // writing leaves the price
    }
}

// Nodes with rows, counted one row at a time and priced after each, keep the same agreement;
// clearing the statistics of a node whose rows all left prices it empty again.
TEST_P(TextCoderPrice, RowsCountedOneAtATimeArePricedAtWhatTheyWrite) {
    const std::int32_t index = GetParam();
    const texts_t cases[] = {
        {std::nullopt},
        {"", ""},
        {"Rue de la Paix", std::nullopt, "Rue de la Paix", "Paix"},
        {std::string(300, 'a') + " b", "x", std::string(300, 'a') + " b"},
    };
    for (const texts_t& texts : cases) {
        SCOPED_TRACE(testing::Message() << texts.size() << " rows");
        string_node_t node(texts);
        auto c = string_test::make_coder(index, node.view());
        std::uint32_t rows = 0;
        for (; rows < texts.size(); ++rows) {
            node.view()->row_count = rows + 1;  // the node grows by the row appended
            c->append(rows);
            const std::int32_t price = c->size_bits();  // priced first: the block coder's price makes its block
            EXPECT_EQ(bits_written(*c), static_cast<std::uint64_t>(price)) << "after row " << rows;
        }
        node.view()->row_count = 0;
        c->clear();
        const std::int32_t price = c->size_bits();
        EXPECT_EQ(bits_written(*c), static_cast<std::uint64_t>(price)) << "emptied";
        node.view()->row_count = rows;
    }
}

INSTANTIATE_TEST_SUITE_P(Coders, TextCoderPrice, testing::Values(1, 2, 3),
                         [](const testing::TestParamInfo<std::int32_t>& info) {
                             return std::string(info.param == 1 ? "dictionary" : info.param == 2 ? "plain" : "block");
                         });

}  // namespace
