// The stored B-tree node: golden pages computed by hand from the node layout and the integer
// coders, trees built bottom-up and read back node by node, and the refusal of damaged nodes.
#include "db/catalog/btree_node_format.h"
#include "db/catalog/catalog_node.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/node_reader.h"
#include "db/catalog/tests/blind_text_coder.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/compress/compressor.h"
#include "db/compress/string_compressors.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kvd;
using bytes_t = std::vector<std::uint8_t>;

using catalog_test::raised_text;

bytes_t hex(const char* text)
{
    bytes_t out;
    for (const char* p = text; *p != 0;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Pages in memory, numbered from 7 on.
class memory_sink_t final : public node_page_sink_t {
public:
    explicit memory_sink_t(std::size_t capacity) : capacity_(capacity) {}
    std::size_t node_capacity() const override { return capacity_; }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::uint32_t id = next_++;
        pages[id] = bytes_t(bytes, bytes + length);
        return id;
    }
    std::map<std::uint32_t, bytes_t> pages;

private:
    std::size_t capacity_;
    std::uint32_t next_ = 7;
};

struct node_deleter_t {
    void operator()(catalog_node_t* node) const { node->release(); }
};
using node_ptr = std::unique_ptr<catalog_node_t, node_deleter_t>;

class BTreeNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    // (object id, int) rows: a column tree. Integer columns of every width share the 64-bit slot
    // and the 64-bit compressors; mode 1 picks the class with the 7-bit width field.
    BTreeNode() : layout_(2, types_) { layout_.set_compression_mode(compression_mode_1); }

    void add(node_builder& builder, std::int64_t id, std::int64_t value)
    {
        row_t row(layout_, nullptr);
        layout_.set_int(row, 0, id);
        layout_.set_int(row, 1, value);
        builder.add(row);
        layout_.clear_row(row);
    }

    node_ptr read(const bytes_t& page, std::uint32_t id, std::size_t* consumed = nullptr)
    {
        node_ptr node(new catalog_node_t(layout_));
        const std::size_t n = node_reader::read(*node, page.data(), page.size(), id);
        if (consumed != nullptr)
            *consumed = n;
        return node;
    }

    std::int64_t int_of(const row_t& row, std::uint32_t column)
    {
        std::int64_t* slot = nullptr;
        return layout_.get_int(row, column, &slot) && slot != nullptr ? *slot : -999;
    }

    // Every row below a page in order, checking levels and separators on the way.
    void walk(const memory_sink_t& sink, std::uint32_t page, std::int32_t expected_level,
              std::vector<std::pair<std::int64_t, std::int64_t>>& out, std::int64_t* first_id)
    {
        const node_ptr node = read(sink.pages.at(page), page);
        ASSERT_EQ(node->level(), expected_level);
        ASSERT_GT(node->count(), 0u);
        if (node->leaf()) {
            for (std::uint32_t i = 0; i < node->count(); ++i)
                out.emplace_back(int_of(node->row(i), 0), int_of(node->row(i), 1));
            *first_id = out[out.size() - node->count()].first;
            return;
        }
        for (std::uint32_t i = 0; i < node->count(); ++i) {
            std::int64_t child_first = 0;
            walk(sink, node->entry(i).child, node->level() - 1, out, &child_first);
            if (i == 0) {
                *first_id = child_first;
            } else {
                // The separator is the child's first object id, and only that.
                EXPECT_EQ(node->row(i).present, 1);
                EXPECT_EQ(int_of(node->row(i), 0), child_first);
            }
        }
    }

    static constexpr std::int32_t types_[2] = {column_int64, column_int};
    row_layout_t layout_;
};

// Column 0 as the 64-bit class with the 6-bit width field, the others the layout's choice.
node_builder_options_t forced_options(std::uint32_t max_entries = 4096)
{
    node_builder_options_t options;
    options.separator_columns = 1;
    options.max_entries = max_entries;
    options.forced_indexes = {1, 0, 0};
    return options;
}

TEST_F(BTreeNode, LeafOfThreeRowsHasGoldenBytes)
{
    memory_sink_t sink(4096);
    node_builder builder(layout_, sink, forced_options());
    add(builder, 1, 10);
    add(builder, 2, 20);
    add(builder, 3, 40);
    const std::uint32_t root = builder.finish();
    ASSERT_EQ(root, 7u);
    // 00 00 00 03        count 3, big-endian
    // 00                 level 0: a leaf, no row set
    // column 0, 64-bit integer index 1 (bits least significant first):
    //   01               compressor index
    //   01, 0            presence index, no row absent
    //   0, 1, 2 in 6     no escapes, offsets form, width 2
    //   1 in 64          minimum
    //   0, 1, 2 in 2     offsets of 1, 2, 3
    // column 1, 64-bit integer index 2 (the layout's choice, 7-bit width field):
    //   02; 01, 0; 0, 1, 5 in 7; 10 in 64; 0, 10, 30 in 5 (offsets of 10, 20, 40)
    const bytes_t golden = hex("00000003 00"
                               "01 01 14 02 00 00 00 00 00 00 00 48 81 00 16 14 00 00 00 00 00 00 00 80 f2");
    EXPECT_EQ(sink.pages.at(7), golden);

    std::size_t consumed = 0;
    const node_ptr node = read(golden, 7, &consumed);
    EXPECT_EQ(consumed, golden.size());
    ASSERT_EQ(node->count(), 3u);
    EXPECT_EQ(node->level(), 0);
    const std::int64_t expected[3][2] = {{1, 10}, {2, 20}, {3, 40}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(int_of(node->row(i), 0), expected[i][0]);
        EXPECT_EQ(int_of(node->row(i), 1), expected[i][1]);
        EXPECT_EQ(node->entry(i).child, 0u);
    }
}

TEST_F(BTreeNode, InteriorNodeHasLinkEntrySeparatorAndRowSet)
{
    // Two entries per node: leaves 7 = rows 1, 2 and 8 = row 3, root 9 above them.
    memory_sink_t sink(4096);
    node_builder builder(layout_, sink, forced_options(2));
    add(builder, 1, 10);
    add(builder, 2, 20);
    add(builder, 3, 40);
    ASSERT_EQ(builder.finish(), 9u);
    // 00 00 00 02; 01    two entries, level 1
    // column 0 over entry 1 only (entry 0 is the link): 01; 01, 0; 0, 1, width 0 in 6;
    //   3 in 64 (the separator, object id 3); no offsets at width 0
    // column 1: 02; 01, then 1, 1: every row absent (separators keep the object id only)
    // row set, 32-bit index 2 over both entries: 02; 01, 0; 0, 1, width 1 in 6; 7 in 32;
    //   0, 1 in 1 bit (children 7 and 8)
    const bytes_t golden = hex("00000002 01"
                               "01 01 04 06 00 00 00 00 00 00 00 04 02 16 08 60 70 00 00 00 20");
    EXPECT_EQ(sink.pages.at(9), golden);

    const node_ptr root = read(golden, 9);
    ASSERT_EQ(root->count(), 2u);
    EXPECT_EQ(root->level(), 1);
    EXPECT_EQ(root->entry(0).child, 7u);
    EXPECT_EQ(root->entry(1).child, 8u);
    EXPECT_EQ(root->row(1).present, 1);
    EXPECT_EQ(int_of(root->row(1), 0), 3);
}

// The entry after the columns forces the row set's compressor: the interior node's children
// are coded by the numbered-length class (32-bit index 4) in place of the layout's choice, and
// read back as such.
TEST_F(BTreeNode, ForcedRowSetCompressorCodesTheChildren)
{
    memory_sink_t sink(4096);
    node_builder_options_t options = forced_options(2);
    options.forced_indexes.at(2) = 4;
    node_builder builder(layout_, sink, options);
    add(builder, 1, 10);
    add(builder, 2, 20);
    add(builder, 3, 40);
    ASSERT_EQ(builder.finish(), 9u);
    const node_ptr root = read(sink.pages.at(9), 9);
    ASSERT_EQ(root->level(), 1);
    ASSERT_NE(root->compressor(2), nullptr);
    EXPECT_EQ(root->compressor(2)->index(), 4);
    EXPECT_EQ(root->entry(0).child, 7u);
    EXPECT_EQ(root->entry(1).child, 8u);
}

TEST_F(BTreeNode, EmptyTreeRootIsTheFiveByteEmptyNode)
{
    memory_sink_t sink(4096);
    node_builder builder(layout_, sink);
    EXPECT_EQ(builder.finish(), 7u);
    EXPECT_EQ(sink.pages.at(7), hex("00000000 00"));
}

// The root's page is named once: a second finish writes nothing more.
TEST_F(BTreeNode, FinishingTwiceIsRefusedAndWritesNothing)
{
    for (const int rows : {0, 3}) {
        memory_sink_t sink(4096);
        node_builder builder(layout_, sink);
        for (int i = 0; i < rows; ++i)
            add(builder, i + 1, i);
        builder.finish();
        const std::size_t pages = sink.pages.size();
        EXPECT_EQ(raised_text([&] { builder.finish(); }), "node builder already finished") << rows;
        EXPECT_EQ(sink.pages.size(), pages) << rows;
    }
}

struct tree_case_t {
    std::int64_t rows;
    std::size_t capacity;
    std::uint32_t max_entries;
    std::int32_t levels;  // expected height (root level + 1); 0: more than one, set by real sizes
};

TEST_F(BTreeNode, BuiltTreesReadBackInRowOrder)
{
    const tree_case_t cases[] = {
        {1, 4096, 4096, 1},    // a single leaf
        {3000, 4096, 4096, 1}, // one full leaf: constant-width offsets keep it small
        {3000, 4096, 100, 2},  // the entry limit splits leaves
        {3000, 4096, 10, 4},   // three interior levels
        {20000, 60, 4096, 0},  // the page size splits nodes, real encodes decide
        {5, 4096, 4, 2},       // a last interior entry on its own
    };
    for (const tree_case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.capacity << " bytes, " << c.max_entries);
        memory_sink_t sink(c.capacity);
        node_builder_options_t options;
        options.separator_columns = 1;
        options.max_entries = c.max_entries;
        node_builder builder(layout_, sink, options);
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
        std::int64_t id = 1000;
        for (std::int64_t i = 0; i < c.rows; ++i) {
            // Ids rising by uneven gaps (even ones would code separators in zero bits), small values.
            id += 1 + (i * 7919 % 13) % 5;
            const std::int64_t value = (i * 7919) % 11 - 5;
            add(builder, id, value);
            expected.emplace_back(id, value);
        }
        const std::uint32_t root = builder.finish();
        for (const auto& [id, page] : sink.pages)
            EXPECT_LE(page.size(), c.capacity) << "page " << id;
        const node_ptr top = read(sink.pages.at(root), root);
        if (c.levels != 0)
            EXPECT_EQ(top->level() + 1, c.levels);
        else
            EXPECT_GT(top->level(), 1) << sink.pages.size() << " pages, root of " << top->count();
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        std::int64_t first = 0;
        walk(sink, root, top->level(), seen, &first);
        EXPECT_EQ(seen, expected);
    }
}

// A key index on a real number and an id: separators keep the whole row, so interior nodes carry
// both columns and compare on the key first.
TEST_F(BTreeNode, KeyIndexTreeReadsBackWithWholeRowSeparators)
{
    const std::int32_t types[2] = {column_double, column_int64_alt};
    row_layout_t layout(2, types);
    memory_sink_t sink(160);
    node_builder builder(layout, sink);
    std::vector<std::pair<double, std::int64_t>> keys;
    for (int i = 0; i < 3000; ++i)
        keys.emplace_back(-250.0 + (i / 3) * 0.625, (i * 7919) % 1000);  // three rows per key
    for (const auto& [key, id] : keys) {
        row_t row(layout, nullptr);
        layout.set_double(row, 0, key);
        layout.set_int(row, 1, id);
        builder.add(row);
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();

    const auto pair_of = [&](const row_t& row) {
        real_slot_t* real = nullptr;
        std::int64_t* id = nullptr;
        const bool has_real = layout.get_double(row, 0, &real) && real != nullptr;
        const bool has_id = layout.get_int(row, 1, &id) && id != nullptr;
        return std::make_pair(has_real ? real->value : -1e300, has_id ? *id : -1);
    };
    std::vector<std::pair<double, std::int64_t>> seen;
    // Depth first; every separator equals the first row of its child.
    const std::function<std::pair<double, std::int64_t>(std::uint32_t, std::int32_t)> walk_rows =
        [&](std::uint32_t page, std::int32_t level) {
            node_ptr node(new catalog_node_t(layout));
            node_reader::read(*node, sink.pages.at(page).data(), sink.pages.at(page).size(), page);
            EXPECT_TRUE(level < 0 || node->level() == level);
            std::pair<double, std::int64_t> first;
            for (std::uint32_t i = 0; i < node->count(); ++i) {
                if (node->leaf()) {
                    seen.push_back(pair_of(node->row(i)));
                    if (i == 0)
                        first = seen.back();
                    continue;
                }
                const auto child_first = walk_rows(node->entry(i).child, node->level() - 1);
                if (i == 0)
                    first = child_first;
                else
                    EXPECT_EQ(pair_of(node->row(i)), child_first);
            }
            return first;
        };
    node_ptr top(new catalog_node_t(layout));
    node_reader::read(*top, sink.pages.at(root).data(), sink.pages.at(root).size(), root);
    EXPECT_GE(top->level(), 2);
    EXPECT_EQ(raised_text([&] { walk_rows(root, -1); }), "(nothing raised)");
    EXPECT_EQ(seen, keys);
}

// A text column forced to the block-sorting coder: the node writer runs the column's block
// estimate before writing, so repetitive texts are coded as a block, several thousand to a page,
// instead of staying raw (which would take one page per few hundred rows).
// Every leaf row below `page`, in order, each node read from the sink's pages.
void for_each_leaf_row(const memory_sink_t& sink, const row_layout_t& layout, std::uint32_t page,
                       const std::function<void(const row_t&)>& visit)
{
    node_ptr node(new catalog_node_t(layout));
    node_reader::read(*node, sink.pages.at(page).data(), sink.pages.at(page).size(), page);
    for (std::uint32_t i = 0; i < node->count(); ++i) {
        if (node->leaf())
            visit(node->row(i));
        else
            for_each_leaf_row(sink, layout, node->entry(i).child, visit);
    }
}

TEST_F(BTreeNode, TextColumnsWrittenByTheBuilderAreCodedAsBlocks)
{
    const std::int32_t types[2] = {column_int64, column_string};
    row_layout_t layout(2, types);
    memory_sink_t sink(8176);
    node_builder_options_t options;
    options.separator_columns = 1;
    options.forced_indexes = {0, 3};
    node_builder builder(layout, sink, options);
    std::vector<std::string> texts;
    std::size_t raw_bytes = 0;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back("Station road " + std::to_string(i % 40) + ", district of the northern hills");
        raw_bytes += texts.back().size() + 1;
        row_t row(layout, nullptr);
        layout.set_int(row, 0, 100 + i);
        ASSERT_TRUE(layout.set_string_utf8(row, 1, texts.back().c_str(), nullptr));
        builder.add(row);
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();
    std::size_t written = 0;
    for (const auto& [id, page] : sink.pages)
        written += page.size();
    EXPECT_LT(written, raw_bytes / 4) << written << " bytes in " << sink.pages.size() << " pages for " << raw_bytes
                                      << " bytes of text";
    std::vector<std::string> seen;
    EXPECT_EQ(raised_text([&] {
                  for_each_leaf_row(sink, layout, root, [&](const row_t& row) {
                      str_value_t* text = nullptr;
                      ASSERT_TRUE(layout.get_string(row, 1, &text));
                      seen.emplace_back(text->data, text->length);
                  });
              }),
              "(nothing raised)");
    EXPECT_EQ(seen, texts);
}

// Text coders that refuse a row only at a size tests cannot afford (256 MiB), brought down to a
// few bytes: the dictionary coder with its limit on a column's different texts lowered to 64
// bytes (it refuses when the row is counted), and a plain coder whose sizing for writing refuses
// a node holding a text that begins with '!' (it refuses when the node is sized to be written).
class small_dictionary_t final : public huffStringCompressor {
public:
    small_dictionary_t() { limit_texts_for_tests(64); }
};

using catalog_test::refusing_plain_t;

// A row the text column refuses, whether first in its node or after others, is refused alone
// and leaves no trace: the builder goes on as if it never came, writing the very pages a builder
// that never saw it writes, and the tree holds every other row. Column 0 counts the row (its
// key far above the others) before column 1 refuses it; column 2 never sees it. A row refused
// only when its node is written (amid others, or in the last node, which finish writes) is not
// raised for by add but counted in refused(). A row whose key makes the node look full is tried
// alone before the node ends there, and raised for by add.
TEST_F(BTreeNode, RowATextColumnRefusesLeavesNoTrace)
{
    constexpr std::int64_t far_key = std::int64_t{1} << 50;
    struct case_t {
        const char* name;
        compressor_constructor_t coder;
        std::string refused_text;
        std::int64_t refused_at;  // rows added before it
        std::int64_t key;
        bool raised_by_add;
        std::uint32_t max_entries = 0;  // 0: the builder's own limit
    };
    const case_t cases[] = {
        {"dictionary, counted", &construct_compressor<small_dictionary_t>, std::string(100, 'x'), 2, far_key, true},
        {"dictionary, counted first", &construct_compressor<small_dictionary_t>, std::string(100, 'x'), 0, far_key,
         true},
        {"plain, sized alone", &construct_compressor<refusing_plain_t>, "!no", 0, far_key, true},
        {"plain, written with others", &construct_compressor<refusing_plain_t>, "!no", 2, far_key, false},
        {"plain, written by finish", &construct_compressor<refusing_plain_t>, "!no", 1497, 1497, false},
        {"plain, ending its node", &construct_compressor<refusing_plain_t>, "!no", 1497, far_key, true},
        {"plain, written at the entry limit", &construct_compressor<refusing_plain_t>, "!no", 2, 2, false, 100},
    };
    const std::int32_t types[3] = {column_int64, column_string, column_int64};
    row_layout_t layout(3, types);
    constexpr std::int64_t rows = 1500;  // several leaves
    const auto text_of = [](std::int64_t id) { return "r" + std::to_string(id % 7); };
    // 40 bits that look random, so that a leaf holds a few hundred rows.
    const auto spread = [](std::int64_t id) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15u) >> 24);
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.name);
        const catalog_test::plain_text_coder_replaced_t replaced(k.coder);
        node_builder_options_t options;
        // Column 0 by the fixed-width coder, whose clear forgets every value it counted.
        options.forced_indexes = {1, 1, 0, 0};
        if (k.max_entries != 0)
            options.max_entries = k.max_entries;
        memory_sink_t sink(4096), clean_sink(4096);
        node_builder builder(layout, sink, options), clean(layout, clean_sink, options);
        auto add = [&](node_builder& to, std::int64_t key, const std::string& text) {
            row_t row(layout, nullptr);
            layout.set_int(row, 0, key);
            EXPECT_TRUE(layout.set_string_utf8(row, 1, text.c_str(), nullptr));
            layout.set_int(row, 2, spread(key));
            const std::string raised = raised_text([&] { to.add(row); });
            layout.clear_row(row);
            return raised;
        };
        for (std::int64_t id = 1; id <= rows; ++id) {
            if (id == k.refused_at + 1) {
                ASSERT_EQ(add(builder, k.key, k.refused_text),
                          k.raised_by_add ? "string column: texts too long" : "(nothing raised)");
                ASSERT_EQ(builder.rows(), static_cast<std::uint64_t>(k.refused_at + (k.raised_by_add ? 0 : 1)));
            }
            ASSERT_EQ(add(builder, id, text_of(id)), "(nothing raised)") << id;
            ASSERT_EQ(add(clean, id, text_of(id)), "(nothing raised)") << id;
        }
        std::uint32_t root = 0;
        ASSERT_EQ(raised_text([&] { root = builder.finish(); }), "(nothing raised)");
        EXPECT_EQ(builder.refused(), k.raised_by_add ? 0u : 1u);
        EXPECT_EQ(builder.rows(), static_cast<std::uint64_t>(rows));
        EXPECT_EQ(root, clean.finish());
        EXPECT_EQ(sink.pages, clean_sink.pages);
        EXPECT_GE(sink.pages.size(), 3u);  // two leaves and their parent at least
        std::int64_t expected = 1;
        for_each_leaf_row(sink, layout, root, [&](const row_t& row) {
            std::int64_t* id = nullptr;
            std::int64_t* spread_id = nullptr;
            str_value_t* text = nullptr;
            ASSERT_TRUE(layout.get_int(row, 0, &id) && layout.get_int(row, 2, &spread_id) &&
                        layout.get_string(row, 1, &text));
            EXPECT_EQ(*id, expected++);
            EXPECT_EQ(std::string(text->data, text->length), text_of(*id));
            EXPECT_EQ(*spread_id, spread(*id));
        });
        EXPECT_EQ(expected, rows + 1);
    }
}

TEST_F(BTreeNode, ConstantColumnsStopAtTheEntryLimit)
{
    // Evenly spaced ids and one value code in zero bits per row: only the entry limit ends a node.
    memory_sink_t sink(4096);
    node_builder builder(layout_, sink, forced_options());
    for (std::int64_t i = 0; i < 5000; ++i)
        add(builder, 10 + i, 5);
    const std::uint32_t root = builder.finish();
    const node_ptr top = read(sink.pages.at(root), root);
    ASSERT_EQ(top->level(), 1);
    ASSERT_EQ(top->count(), 2u);
    EXPECT_EQ(read(sink.pages.at(top->entry(0).child), top->entry(0).child)->count(), 4096u);
    EXPECT_EQ(read(sink.pages.at(top->entry(1).child), top->entry(1).child)->count(), 904u);
    EXPECT_EQ(int_of(top->row(1), 0), 10 + 4096);
}

TEST_F(BTreeNode, RowNoNodeCanHoldIsRefused)
{
    memory_sink_t sink(12);
    node_builder builder(layout_, sink);
    row_t row(layout_, nullptr);
    layout_.set_int(row, 0, 1);
    layout_.set_int(row, 1, 2);
    EXPECT_EQ(raised_text([&] { builder.add(row); }), "row too large for a node");
    EXPECT_EQ(builder.rows(), 0u);
}

// A row too large for any node that came in among others is refused once it is first in its
// node and tried alone (as later rows or finish write the nodes before it): alone, counted once,
// every other row stored in order, nothing raised. Before, it stayed first in its node: the rows
// re-added with it after the earlier node were lost, and every later add and finish raised.
TEST_F(BTreeNode, RowFoundTooLargeAmongOthersIsRefusedAlone)
{
    const catalog_test::plain_text_coder_replaced_t replaced(&construct_compressor<catalog_test::blind_plain_t>);
    const std::int32_t types[2] = {column_int64, column_string};
    row_layout_t layout(2, types);
    constexpr std::int64_t huge_id = 3;
    const auto text_of = [](std::int64_t id) { return id == huge_id ? std::string(5000, 'x') : "r" + std::to_string(id); };
    const struct {
        const char* name;
        std::int64_t rows;
    } cases[] = {{"refused while adding", 20}, {"refused while finishing", 5}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        memory_sink_t sink(4096);
        node_builder_options_t options;
        options.max_entries = 6;
        options.forced_indexes = {1, 1, 0};
        node_builder builder(layout, sink, options);
        for (std::int64_t id = 1; id <= k.rows; ++id) {
            const std::string text = text_of(id);
            row_t row(layout, nullptr);
            layout.set_int(row, 0, id);
            EXPECT_TRUE(layout.set_string_utf8(row, 1, text.c_str(), nullptr));
            EXPECT_EQ(raised_text([&] { builder.add(row); }), "(nothing raised)") << id;
            layout.clear_row(row);
        }
        std::uint32_t root = 0;
        ASSERT_EQ(raised_text([&] { root = builder.finish(); }), "(nothing raised)");
        EXPECT_EQ(builder.refused(), 1u);
        EXPECT_EQ(builder.rows(), static_cast<std::uint64_t>(k.rows - 1));
        std::vector<std::int64_t> ids, expected;
        for (std::int64_t id = 1; id <= k.rows; ++id)
            if (id != huge_id)
                expected.push_back(id);
        for_each_leaf_row(sink, layout, root, [&](const row_t& row) {
            std::int64_t* id = nullptr;
            str_value_t* text = nullptr;
            ASSERT_TRUE(layout.get_int(row, 0, &id) && layout.get_string(row, 1, &text));
            ids.push_back(*id);
            EXPECT_EQ(std::string(text->data, text->length), text_of(*id));
        });
        EXPECT_EQ(ids, expected);
    }
}

// Pages in memory, the n-th write (from 1) failing as a full disk would.
class failing_sink_t final : public node_page_sink_t {
public:
    failing_sink_t(std::size_t capacity, std::uint32_t failing) : pages(capacity), failing_(failing) {}
    std::size_t node_capacity() const override { return pages.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        if (++writes_ == failing_)
            throw_engine_error("page write failed");
        return pages.write_node(bytes, length);
    }
    memory_sink_t pages;

private:
    std::uint32_t failing_;
    std::uint32_t writes_ = 0;
};

// A leaf written whose parent then cannot be written is named nowhere, its rows lost: the build
// fails as a whole from there on, instead of finishing a tree without them. Nodes of two entries:
// the fourth write is the first parent, while the third leaf (rows 5 and 6) hands up its
// separator.
TEST_F(BTreeNode, FailureAfterANodeIsWrittenFailsTheWholeBuild)
{
    failing_sink_t sink(4096, 4);
    node_builder builder(layout_, sink, forced_options(2));
    std::vector<std::string> raised;
    for (std::int64_t id = 1; id <= 10; ++id)
        raised.push_back(raised_text([&] { add(builder, id, id); }));
    std::vector<std::string> expected(6, "(nothing raised)");
    expected.push_back("page write failed");
    expected.resize(10, "B-tree build failed part way");
    EXPECT_EQ(raised, expected);
    EXPECT_EQ(raised_text([&] { builder.finish(); }), "B-tree build failed part way");
}

TEST_F(BTreeNode, EmptyNodesConsumeTheirHeaderOnlyAndKeepTheirLevel)
{
    const struct {
        const char* page;
        std::int32_t level;
    } cases[] = {{"00000000 00", 0}, {"80000000 00 ff", 0}, {"fffffffe 03 01 02", 3}, {"00000000 1f", 31}};
    for (const auto& c : cases) {
        std::size_t consumed = 0;
        const node_ptr node = read(hex(c.page), 3, &consumed);
        EXPECT_EQ(consumed, 5u) << c.page;
        EXPECT_EQ(node->count(), 0u) << c.page;
        EXPECT_EQ(node->level(), c.level) << c.page;
    }
}

struct damaged_case_t {
    const char* what;
    bytes_t page;
    const char* text;
};

TEST_F(BTreeNode, DamagedNodesRaiseNamingThePage)
{
    const bytes_t leaf = hex("00000003 00 01 01 14 02 00 00 00 00 00 00 00 48 81 00 16 14 00 00 00 00 00 00 00 80 f2");
    const bytes_t interior = hex("00000002 01 01 01 04 06 00 00 00 00 00 00 00 04 02 16 08 60 70 00 00 00 20");
    bytes_t too_many = leaf;
    too_many[1] = 0x01;  // 65,537 entries
    too_many[3] = 0x01;
    bytes_t deep = leaf;
    deep[4] = 32;
    bytes_t negative_level = leaf;
    negative_level[4] = 0xff;
    const bytes_t cut(leaf.begin(), leaf.end() - 3);
    const bytes_t row_set_cut(interior.begin(), interior.end() - 4);
    // The row set's index (stream bits 107 to 114) changed from 02 to 01 or 03: classes that code
    // column 0's slots, so the node would read with a changed separator and every child page 0.
    bytes_t row_set_as_column = interior;
    row_set_as_column[5 + 13] = 0x0e;
    bytes_t row_set_as_length_column = interior;
    row_set_as_length_column[5 + 13] = 0x1e;
    const damaged_case_t cases[] = {
        {"count", too_many, "B-tree node on page 12: entry count above 65536"},
        {"level", deep, "B-tree node on page 12: level outside 0 to 31"},
        {"negative level", negative_level, "B-tree node on page 12: level outside 0 to 31"},
        {"short header", hex("000000"), "B-tree node on page 12: shorter than its header"},
        {"column cut", cut, "B-tree node on page 12: bit stream overrun"},
        {"row set cut", row_set_cut, "B-tree node on page 12: bit stream overrun"},
        {"row set as a column", row_set_as_column, "B-tree node on page 12: illegal compressor index"},
        {"row set as a length-class column", row_set_as_length_column,
         "B-tree node on page 12: illegal compressor index"},
    };
    for (const damaged_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        node_ptr node(new catalog_node_t(layout_));
        EXPECT_EQ(raised_text([&] { node_reader::read(*node, c.page.data(), c.page.size(), 12); }), c.text);
        EXPECT_EQ(node->count(), 0u);
    }
}

struct raised_row_case_t {
    const char* what;
    const char* page;
    std::size_t bytes;
};

TEST_F(BTreeNode, ColumnWithNoRowAbsentRaisesRowsAnEarlierColumnMarkedAbsent)
{
    // Two rows; column 0 marks row 1 absent, column 1 says no row is absent. Row 1 then holds
    // both columns again (present is a count), column 0's slot left zero, column 1 its value.
    //   column 0: 01; 01, 1, 0, bits 1 0 (row 1 absent); 0, 1, width 0 in 6; 5 in 64 (the one value)
    const raised_row_case_t cases[] = {
        // column 1, fixed width: 02; 01, 0; 0, 1, 2 in 7; 7 in 64; offsets 0, 2 in 2 bits
        {"fixed-width column", "00000002 00 01 01 25 50 00 00 00 00 00 00 00 20 10 40 c1 01 00 00 00 00 00 00 00 02",
         29},
        // column 1, length classes: 03; 01, 0; first 7 (svarint 0e); block: delta, one symbol,
        // present, symbol 2 in 7 (differences of two bits); the difference 2 as its raw bit 0
        {"length-class column", "00000002 00 01 01 25 50 00 00 00 00 00 00 00 30 10 c0 c1 02", 21},
    };
    for (const raised_row_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t consumed = 0;
        const node_ptr node = read(hex(c.page), 4, &consumed);
        EXPECT_EQ(consumed, c.bytes);
        ASSERT_EQ(node->count(), 2u);
        EXPECT_EQ(node->row(0).present, 2);
        EXPECT_EQ(int_of(node->row(0), 0), 5);
        EXPECT_EQ(int_of(node->row(0), 1), 7);
        EXPECT_EQ(node->row(1).present, 2);
        EXPECT_EQ(int_of(node->row(1), 0), 0);
        EXPECT_EQ(int_of(node->row(1), 1), 9);
    }
}

TEST_F(BTreeNode, ColumnMarkingTheFirstRowAbsentLeavesItsSlotZero)
{
    // The page above with column 0's presence bits swapped (1 0 to 0 1): row 0 lacks column 0
    // and row 1 holds its one value. The node first holds a row whose column 0 is 5, so a slot
    // left as it was would show through.
    const bytes_t earlier = hex("00000002 00 01 01 25 50 00 00 00 00 00 00 00 20 10 40 c1 01 00 00 00 00 00 00 00 02");
    const bytes_t page = hex("00000002 00 01 01 29 50 00 00 00 00 00 00 00 20 10 40 c1 01 00 00 00 00 00 00 00 02");
    node_ptr node(new catalog_node_t(layout_));
    node_reader::read(*node, earlier.data(), earlier.size(), 4);
    ASSERT_EQ(int_of(node->row(0), 0), 5);
    EXPECT_EQ(node_reader::read(*node, page.data(), page.size(), 4), 29u);
    ASSERT_EQ(node->count(), 2u);
    EXPECT_EQ(node->row(0).present, 2);
    EXPECT_EQ(int_of(node->row(0), 0), 0);
    EXPECT_EQ(int_of(node->row(0), 1), 7);
    EXPECT_EQ(int_of(node->row(1), 0), 5);
    EXPECT_EQ(int_of(node->row(1), 1), 9);
}

// A cached node is read again and again: each read gives back the memory of the rows before.
TEST_F(BTreeNode, ReadingANodeAgainGivesBackItsFormerRows)
{
    const bytes_t page = hex("00000002 00 01 01 25 50 00 00 00 00 00 00 00 20 10 40 c1 01 00 00 00 00 00 00 00 02");
    node_ptr node(new catalog_node_t(layout_));
    node_reader::read(*node, page.data(), page.size(), 4);
    const std::size_t once = node->view().arena->total();
    ASSERT_GT(once, 0u);
    for (int i = 0; i < 3; ++i)
        node_reader::read(*node, page.data(), page.size(), 4);
    EXPECT_EQ(node->view().arena->total(), once);
}

// Rows of (object id, int, real, 64-bit integer, text) under the default compressors (length
// classes for the integers and reals, the dictionary coder for texts), with some rows holding
// fewer columns.
class NumberColumns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }
    NumberColumns() : layout_(5, types_) {}

    struct row_values_t {
        std::uint32_t present;
        std::int64_t id;
        std::int64_t n;
        double x;
        std::int64_t big;
        std::string name;
        bool operator==(const row_values_t&) const = default;
    };

    static std::vector<row_values_t> rows(std::int64_t count, std::uint32_t short_every, std::uint32_t short_to)
    {
        std::vector<row_values_t> out;
        for (std::int64_t i = 0; i < count; ++i) {
            row_values_t r{5, 100 + 3 * i, (i * 7919) % 1000 - 500, static_cast<double>(i) * 0.25 + (i % 3 == 0 ? 0.1 : 0),
                           i * 1000003, (i % 4 == 0 ? "road " : "river ") + std::to_string(i)};
            if (short_every != 0 && i % short_every == 1) {
                r.present = short_to;
                if (short_to < 2) r.n = 0;
                if (short_to < 3) r.x = 0;
                if (short_to < 4) r.big = 0;
                if (short_to < 5) r.name.clear();
            }
            out.push_back(r);
        }
        return out;
    }

    // Builds the rows into pages and returns the root.
    std::uint32_t build(memory_sink_t& sink, const std::vector<row_values_t>& values, std::uint32_t max_entries)
    {
        node_builder_options_t options;
        options.separator_columns = 1;
        options.max_entries = max_entries;
        node_builder builder(layout_, sink, options);
        for (const row_values_t& v : values) {
            row_t row(layout_, nullptr);
            layout_.set_int(row, 0, v.id);
            layout_.set_int(row, 1, v.n);
            layout_.set_double(row, 2, v.x);
            layout_.set_int(row, 3, v.big);
            layout_.set_string_utf8(row, 4, v.name.c_str(), nullptr);
            layout_.set_count(row, v.present);
            builder.add(row);
            layout_.clear_row(row);
        }
        return builder.finish();
    }

    row_values_t values_of(const row_t& row) const
    {
        row_values_t v{row.present, 0, 0, 0, 0, {}};
        std::int64_t* i = nullptr;
        real_slot_t* d = nullptr;
        if (layout_.get_int(row, 0, &i)) v.id = *i;
        if (layout_.get_int(row, 1, &i)) v.n = *i;
        if (layout_.get_double(row, 2, &d)) v.x = d->value;
        if (layout_.get_int(row, 3, &i)) v.big = *i;
        str_value_t* text = nullptr;
        if (layout_.get_string(row, 4, &text)) v.name.assign(text->data, text->length);
        return v;
    }

    void walk(const memory_sink_t& sink, std::uint32_t page, std::vector<row_values_t>& out) const
    {
        const bytes_t& bytes = sink.pages.at(page);
        node_ptr node(new catalog_node_t(layout_));
        ASSERT_EQ(node_reader::read(*node, bytes.data(), bytes.size(), page), bytes.size());
        for (std::uint32_t i = 0; i < node->count(); ++i) {
            if (node->leaf())
                out.push_back(values_of(node->row(i)));
            else
                walk(sink, node->entry(i).child, out);
        }
    }

    static constexpr std::int32_t types_[5] = {column_int64, column_int, column_double, column_int64, column_string};
    row_layout_t layout_;
};

struct number_case_t {
    const char* what;
    std::int64_t rows;
    std::uint32_t short_every;  // every this many rows (from row 1) one holds fewer columns; 0: none
    std::uint32_t short_to;
    std::uint32_t max_entries;
};

TEST_F(NumberColumns, ReadBackWithAndWithoutRowsHoldingFewerColumns)
{
    const number_case_t cases[] = {
        {"every row whole", 500, 0, 0, 4096},
        {"every row whole, interior nodes", 500, 0, 0, 40},
        {"some rows with the id only", 500, 7, 1, 4096},
        {"some rows without the last three", 500, 5, 2, 4096},
        {"some rows without the text", 500, 6, 4, 4096},
        {"every other row with the id only, interior nodes", 300, 2, 1, 25},
        {"one row", 1, 0, 0, 4096},
    };
    for (const number_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        memory_sink_t sink(8176);
        const std::vector<row_values_t> expected = rows(c.rows, c.short_every, c.short_to);
        const std::uint32_t root = build(sink, expected, c.max_entries);
        std::vector<row_values_t> seen;
        walk(sink, root, seen);
        EXPECT_TRUE(seen == expected) << seen.size() << " rows read";
    }
}

TEST_F(NumberColumns, NodeCutAnywhereRaisesNamingThePage)
{
    // One leaf: length-class ids, spread integers, reals, a steady 64-bit step, texts.
    for (const std::uint32_t short_every : {0u, 3u}) {
        SCOPED_TRACE(short_every);
        memory_sink_t sink(8176);
        ASSERT_EQ(build(sink, rows(60, short_every, 2), 4096), 7u);
        const bytes_t& page = sink.pages.at(7);
        for (std::size_t length = btree_format::header_bytes; length < page.size(); ++length) {
            node_ptr node(new catalog_node_t(layout_));
            const std::string text = raised_text([&] { node_reader::read(*node, page.data(), length, 9); });
            EXPECT_EQ(text.rfind("B-tree node on page 9: ", 0), 0u) << length << " bytes: " << text;
            EXPECT_EQ(node->count(), 0u);
        }
    }
}

TEST_F(BTreeNode, ReleasedNodeFreesTheTextsItsRowsOwn)
{
    // A text set on a decoded row is a heap copy the slot owns: releasing the node frees it (the
    // leak checker sees it otherwise), and arena texts beside it are left to the arena.
    const std::int32_t types[2] = {column_int64, column_string};
    row_layout_t layout(2, types);
    memory_sink_t sink(8176);
    node_builder builder(layout, sink);
    for (int i = 0; i < 20; ++i) {
        row_t row(layout, nullptr);
        layout.set_int(row, 0, 10 + i);
        layout.set_string(row, 1, u"kept in the node");
        builder.add(row);
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();
    node_ptr node(new catalog_node_t(layout));
    node_reader::read(*node, sink.pages.at(root).data(), sink.pages.at(root).size(), root);
    ASSERT_EQ(node->count(), 20u);
    for (std::uint32_t i = 0; i < 20; i += 3)
        ASSERT_TRUE(layout.set_string(node->row(i), 1, u"a text the slot owns"));
    str_value_t* text = nullptr;
    ASSERT_TRUE(layout.get_string(node->row(3), 1, &text));
    EXPECT_EQ(std::string(text->data, text->length), "a text the slot owns");
    EXPECT_EQ(text->owned, 1);
    node.reset();
}

TEST_F(BTreeNode, IntegerRowsReadBackWhateverColumnsTheyHold)
{
    // Rows of integers only are decoded into bytes nobody zeroed first: every slot a row holds
    // must come from the page (the slots a row does not hold are zeroed; the hand-made node above
    // shows one read back). Some rows hold the id only, some the first two columns; small nodes
    // give interior levels too.
    const std::int32_t types[3] = {column_int64, column_int, column_int64};
    row_layout_t layout(3, types);
    for (const std::uint32_t max_entries : {4096u, 30u}) {
        SCOPED_TRACE(max_entries);
        memory_sink_t sink(8176);
        node_builder_options_t options;
        options.separator_columns = 1;
        options.max_entries = max_entries;
        node_builder builder(layout, sink, options);
        std::vector<std::vector<std::int64_t>> expected;  // the values a row holds
        for (std::int64_t i = 0; i < 400; ++i) {
            std::vector<std::int64_t> values{500 + 2 * i, (i * 7919) % 701 - 350, i * 1000003};
            values.resize(i % 5 == 1 ? 1 : i % 7 == 3 ? 2 : 3);
            row_t row(layout, nullptr);
            for (std::uint32_t c = 0; c < 3; ++c)
                layout.set_int(row, c, c < values.size() ? values[c] : 0);
            layout.set_count(row, static_cast<std::uint32_t>(values.size()));
            builder.add(row);
            layout.clear_row(row);
            expected.push_back(values);
        }
        std::vector<std::vector<std::int64_t>> seen;
        for_each_leaf_row(sink, layout, builder.finish(), [&](const row_t& row) {
            std::vector<std::int64_t> values;
            std::int64_t* slot = nullptr;
            for (std::uint32_t c = 0; layout.get_int(row, c, &slot); ++c)
                values.push_back(*slot);
            seen.push_back(values);
        });
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
