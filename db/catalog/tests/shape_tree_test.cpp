// Shape column trees in a real paged storage (8 KiB pages): written by the node builder with each
// shape compressor, committed, checkpointed, reopened and walked with the tree handle; every shape
// and its extent come back from the slot within the grid's tolerance, including a polygon too
// large for a node, whose points live in the block's page chain.
#include "query_test_support.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/runtime/column_types.h"
#include "db/storage/bit_string.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"

#include <cstring>
#include <random>
#include <set>
#include <vector>

using namespace kvd;
using namespace catalog_test;
using kvd::testing::make_test_shape;
using kvd::testing::parts_of;
using kvd::testing::test_part_t;
using query_test::ring;

namespace {

constexpr double tolerance = 1e-7;
constexpr std::size_t big_points = 5000;

struct compressor_case_t {
    const char* name;
    std::int32_t mode;    // the layout's compression mode
    std::int32_t forced;  // the builder's forced entry for the shape column (0: the mode's own)
    std::int32_t entry;   // the shape family entry that codes the column
};

const compressor_case_t compressor_cases[] = {
    // Entry 1 writes every block in the form of entry 3, under entry 3's index.
    {"standard", compression_mode_1, 0, 3},
    {"huffman", compression_mode_default, 0, 2},
    {"standard_form_1", compression_mode_default, 3, 3},
};

// One stored row: its object id and shape (absent when empty).
struct input_t {
    std::int64_t id;
    std::int32_t type = 0;
    std::vector<test_part_t> parts;
};

// A few hundred shapes of every kind the columns hold: points, multipoints, lines of one and two
// parts, polygons with a hole, some rows without a value, and one polygon of 5,000 points.
std::vector<input_t> inputs()
{
    std::mt19937 random(2024);
    auto coordinate = [&](double base) { return base + static_cast<double>(random() % 200000) / 1000; };
    std::vector<input_t> out;
    for (std::int64_t i = 0; i < 360; ++i) {
        input_t in;
        in.id = 10 + 3 * i;
        const double x = coordinate(480000), y = coordinate(5400000);
        switch (i % 6) {
        case 0:
            in.type = 1;
            in.parts = {{{x, y}}};
            break;
        case 1:
            in.type = 8;
            in.parts = {{{x, y}, {coordinate(480000), coordinate(5400000)}, {x + 0.5, y - 0.25}}};
            break;
        case 2: {
            in.type = 3;
            test_part_t line;
            for (std::int64_t k = 0; k < 2 + i % 7; ++k)
                line.emplace_back(x + 1.5 * static_cast<double>(k), y + static_cast<double>(random() % 5000) / 1000);
            in.parts = {line};
            if (i % 4 == 0)
                in.parts.push_back({{x - 10, y - 10}, {x - 20, y + 0.125}});
            break;
        }
        case 3:
            in.type = 5;
            in.parts = {ring(x, y, 50, 5 + static_cast<std::size_t>(i % 17))};
            if (i % 2 == 1)
                in.parts.push_back(ring(x, y, 10, 6));
            break;
        case 4:
            if (i % 4 == 0)
                break;  // no value
            in.type = 3;
            in.parts = {{{x, y}, {x, y + 0.001}}};
            break;
        default:
            in.type = 5;
            in.parts = {ring(x, y, 2.5, 4)};
            break;
        }
        if (i == 181) {
            in.type = 5;
            in.parts = {ring(x, y, 3000, big_points)};
        }
        out.push_back(in);
    }
    return out;
}

// `count` polygons of one ring each, ids 1..count, of `least` to `least` + 1,499 points.
std::vector<input_t> large_polygons(std::int64_t count, std::size_t least, unsigned seed)
{
    std::vector<input_t> rows;
    std::mt19937 random(seed);
    for (std::int64_t i = 0; i < count; ++i) {
        const double x = 480000 + static_cast<double>(random() % 100000);
        rows.push_back({i + 1, 5, {ring(x, 5400000, 500, least + static_cast<std::size_t>(random() % 1500))}});
    }
    return rows;
}

class ShapeTree : public CatalogTest, public ::testing::WithParamInterface<compressor_case_t> {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("shapes.kvd");
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }

    void open()
    {
        schema_.reset();
        auto p = params(file_, 2);
        p.page_size = 8192;
        schema_ = std::make_unique<Schema>(p);
        if (schema_->find_table(u"parcels") == nullptr) {
            const column_info_t columns[] = {column(u"geom", column_shape)};
            schema_->create_table(nullptr, u"parcels", 1, columns, nullptr);
        }
    }

    catalog_tree_t& handle(server_trx_t* trx = nullptr)
    {
        static constexpr std::int32_t types[2] = {column_int64_alt, column_shape};
        auto* tree = dynamic_cast<catalog_tree_t*>(schema_->page_cache().get_tree(
            trx, schema_->find_table(u"parcels")->getroot(0), 2, types, GetParam().mode));
        EXPECT_NE(tree, nullptr);
        return *tree;
    }

    // Builds the column tree of the rows in a transaction, its large values in pages of the same
    // transaction, and commits it.
    // A node takes at most `max_entries` rows (0: the builder's own limit).
    void build(const std::vector<input_t>& rows, std::uint32_t max_entries = 0)
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        catalog_tree_t& tree = handle(trx);
        const row_layout_t& layout = *tree.layout();
        cache_page_sink_t sink(schema_->page_cache(), trx);
        node_builder_options_t options;
        options.separator_columns = 1;
        options.forced_indexes = {0, GetParam().forced};
        options.cache = &schema_->page_cache();
        options.trx = trx;
        if (max_entries != 0)
            options.max_entries = max_entries;
        node_builder builder(layout, sink, options);
        for (const input_t& in : rows) {
            row_t row(layout, nullptr);
            layout.set_int(row, 0, in.id);
            const ravel::shp_t shape = in.type != 0 ? make_test_shape(in.type, in.parts) : ravel::shp_t();
            if (in.type != 0) {
                shape_handle_t slot{};
                slot.assign(shape);  // borrows the shape, which outlives the add
                layout.set_shape(row, 1, slot);
            } else {
                layout.set_present(row, 1, false);
            }
            builder.add(row);
            layout.clear_row(row);
        }
        const std::uint32_t root = builder.finish();
        nodes_written_ = sink.pages();
        chain_pages_ = builder.chain_pages();
        tree.set_root(root, trx);
        ASSERT_TRUE(schema_->commit_trx(trx));
    }

    // Pages of the storage in use: every number handed out that is not free.
    std::uint64_t pages_in_use()
    {
        const BitString& free = schema_->get_storage()->free_map();
        std::uint64_t free_count = 0;
        for (std::int64_t i = free.find_first(true); i >= 0; i = free.find_next(i, true))
            ++free_count;
        return free.size() - free_count;
    }

    // Reads the tree of the last build back (opened again first by the caller).
    void expect_shapes(const std::vector<input_t>& rows);

    std::unique_ptr<Schema> schema_;
    std::u16string file_;
    std::uint64_t nodes_written_ = 0;
    std::uint64_t chain_pages_ = 0;
};

void expect_same_parts(const std::vector<test_part_t>& got, const std::vector<test_part_t>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(got[p].size(), want[p].size()) << "part " << p;
        for (std::size_t i = 0; i < want[p].size(); ++i) {
            ASSERT_NEAR(got[p][i].first, want[p][i].first, tolerance) << "part " << p << " point " << i;
            ASSERT_NEAR(got[p][i].second, want[p][i].second, tolerance) << "part " << p << " point " << i;
        }
    }
}

// The tree holds the rows' shapes in order, each read back from its slot, and nothing more.
void ShapeTree::expect_shapes(const std::vector<input_t>& rows)
{
    catalog_tree_t& tree = handle();
    const row_layout_t& layout = *tree.layout();
    tree_path_t* path = nullptr;
    const row_t* row = nullptr;
    std::size_t n = 0;
    for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false), ++n) {
        shape_handle_t* slot = nullptr;
        ASSERT_TRUE(n < rows.size() && layout.get_shape(*row, 1, &slot));
        ravel::shp_t shape;
        ASSERT_TRUE(slot->get_shape(shape, nullptr)) << "row " << n;
        expect_same_parts(parts_of(shape), rows[n].parts);
    }
    tree.release_path(nullptr, path);
    EXPECT_EQ(n, rows.size());
}

TEST_P(ShapeTree, ShapesComeBackAfterCommitCheckpointAndReopen)
{
    const std::vector<input_t> rows = inputs();
    open();
    // At most 200 rows a node: the walk crosses leaves whichever family codes the column (the
    // Huffman family's references alone would fit one).
    ASSERT_EQ(raised_text([&] { build(rows, 200); }), "(nothing raised)");
    if (HasFatalFailure())
        return;
    schema_->checkpoint();
    open();
    ASSERT_EQ(schema_->get_storage()->page_size(), 8192);

    catalog_tree_t& tree = handle();
    EXPECT_GE(tree.height(nullptr), 2) << "the shapes fill more than one leaf";
    const row_layout_t& layout = *tree.layout();
    tree_path_t* path = nullptr;
    const row_t* row = nullptr;
    std::size_t n = 0;
    std::set<std::int32_t> entries;
    for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false), ++n) {
        ASSERT_LT(n, rows.size());
        const input_t& want = rows[n];
        SCOPED_TRACE(want.id);
        std::int64_t* id = nullptr;
        ASSERT_TRUE(layout.get_int(*row, 0, &id));
        EXPECT_EQ(*id, want.id);
        if (want.type == 0) {
            EXPECT_FALSE(layout.is_present(*row, 1));
            continue;
        }
        ASSERT_TRUE(layout.is_present(*row, 1));
        shape_handle_t* slot = nullptr;
        ASSERT_TRUE(layout.get_shape(*row, 1, &slot));
        if (slot->codec != nullptr)
            if (auto* compressor = dynamic_cast<stdCompressor*>(slot->codec))
                entries.insert(compressor->index());
        ravel::shp_t shape;
        ASSERT_TRUE(slot->get_shape(shape, nullptr));
        EXPECT_EQ(shape.type(), want.type);
        expect_same_parts(parts_of(shape), want.parts);

        ravel::bbox_t box{};
        ASSERT_TRUE(slot->get_extent(box));
        const ravel::bbox_t input_box = make_test_shape(want.type, want.parts).extent();
        EXPECT_NEAR(box.xmin, input_box.xmin, tolerance);
        EXPECT_NEAR(box.ymin, input_box.ymin, tolerance);
        EXPECT_NEAR(box.xmax, input_box.xmax, tolerance);
        EXPECT_NEAR(box.ymax, input_box.ymax, tolerance);
    }
    tree.release_path(nullptr, path);
    EXPECT_EQ(n, rows.size());
    // Every coded value the walk met came from the case's compressor.
    EXPECT_EQ(entries, std::set<std::int32_t>{GetParam().entry});
}

INSTANTIATE_TEST_SUITE_P(Compressors, ShapeTree, ::testing::ValuesIn(compressor_cases),
                         [](const ::testing::TestParamInfo<compressor_case_t>& info) { return info.param.name; });

}  // namespace

// The builder tries a node's encoding before it writes it (a row alone in a new node, probes,
// the search for how many entries fit), and each try moves the large values to pages of its own.
// Only the written nodes' pages may stay in use: a build of many large polygons leaves exactly
// the nodes and the chains they name, nothing the tree does not reach.
TEST_P(ShapeTree, BuildLeavesOnlyThePagesItsNodesName)
{
    const std::vector<input_t> rows = large_polygons(48, 1500, 7);
    open();
    const std::uint64_t before = pages_in_use();
    ASSERT_EQ(raised_text([&] { build(rows); }), "(nothing raised)");
    schema_->checkpoint();
    const std::uint64_t added = pages_in_use() - before;
    EXPECT_GE(added, nodes_written_);
    if (GetParam().entry == 2) {
        // The Huffman family writes a node's chain while encoding it: only the written node's
        // chains stay. The catalogue's own pages change too when the root is recorded.
        EXPECT_GT(chain_pages_, 0u) << "the polygons live in page chains";
        EXPECT_GE(added, nodes_written_ + chain_pages_);
        EXPECT_LE(added, nodes_written_ + chain_pages_ + 4);
    }

    // Every free page is taken and overwritten: a page given back while the tree still names it
    // would spoil a shape below.
    open();
    const std::uint64_t free_pages = schema_->get_storage()->free_map().size() - pages_in_use();
    server_trx_t* trx = schema_->begin_trx(nullptr);
    for (std::uint64_t i = 0; i < free_pages + 2; ++i) {
        std::uint32_t id = 0;
        page_copy_t* page = schema_->page_cache().new_page(trx, id);
        std::memset(page->payload(), 0xAB, page->size() - 16);
        page->set_word(1, static_cast<std::uint32_t>(page->size() - 16));
        schema_->page_cache().unpin_page(page, trx, false);
    }
    ASSERT_TRUE(schema_->commit_trx(trx));
    schema_->checkpoint();

    open();
    expect_shapes(rows);
}

// Emptying a tree gives back the chains its nodes keep large values in with the nodes: after the
// emptying is committed, the storage uses no more pages than before the tree was built but the
// empty root (and the catalogue's own few).
TEST_P(ShapeTree, EmptyingATreeFreesItsChains)
{
    // Values larger than a page for the Huffman family (whose chains use more of the page), so
    // that pages lie inside one value, named by its chain alone.
    const std::vector<input_t> rows =
        GetParam().entry == 2 ? large_polygons(8, 7000, 7) : large_polygons(48, 1500, 7);
    open();
    const std::uint64_t before = pages_in_use();
    ASSERT_EQ(raised_text([&] { build(rows); }), "(nothing raised)");
    schema_->checkpoint();
    open();
    const std::uint64_t built = pages_in_use();
    ASSERT_GT(built, before + nodes_written_ + 6) << "the polygons live in page chains";

    server_trx_t* trx = schema_->begin_trx(nullptr);
    EXPECT_TRUE(handle(trx).clear(trx));
    ASSERT_TRUE(schema_->commit_trx(trx));
    schema_->checkpoint();
    open();
    EXPECT_LE(pages_in_use(), before + 4) << built - before << " pages in use after the build";
    EXPECT_EQ(handle().height(nullptr), 1);
}

// The running sizes count a value as kept in the node, but the Huffman family moves large values
// to the node's page chain and keeps only their references. Such a column's nodes are sized by
// real encodes: many large polygons share one leaf, and its chain is packed full, every page but
// the last holding a page's worth of the values' bytes.
// Only the Huffman family keeps every value of a block in its chain.
class HuffmanShapeTree : public ShapeTree {};

INSTANTIATE_TEST_SUITE_P(Compressors, HuffmanShapeTree, ::testing::Values(compressor_cases[1]),
                         [](const ::testing::TestParamInfo<compressor_case_t>& info) { return info.param.name; });

TEST_P(HuffmanShapeTree, PagedShapesShareOneLeafAndAFullChain)
{
    ASSERT_EQ(GetParam().entry, 2);
    const std::vector<input_t> rows = large_polygons(60, 800, 11);
    open();
    ASSERT_EQ(raised_text([&] { build(rows); }), "(nothing raised)");
    schema_->checkpoint();
    open();
    catalog_tree_t& tree = handle();
    EXPECT_EQ(tree.height(nullptr), 1) << "the references of 60 values fit one leaf";
    EXPECT_EQ(nodes_written_, 1u);
    const row_layout_t& layout = *tree.layout();
    tree_path_t* path = nullptr;
    const row_t* row = nullptr;
    std::uint64_t stream_bytes = 0;
    std::size_t n = 0;
    for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false), ++n) {
        shape_handle_t* slot = nullptr;
        ASSERT_TRUE(layout.get_shape(*row, 1, &slot));
        ASSERT_TRUE(slot->stored) << "row " << n;
        stream_bytes += slot->size;
        ravel::shp_t shape;
        ASSERT_TRUE(slot->get_shape(shape, nullptr)) << "row " << n;
        expect_same_parts(parts_of(shape), rows[n].parts);
    }
    tree.release_path(nullptr, path);
    EXPECT_EQ(n, rows.size());
    const std::uint64_t page_bytes = 8192 - 16;
    EXPECT_GT(stream_bytes, 4 * page_bytes) << "the values span several pages";
    EXPECT_EQ(chain_pages_, (stream_bytes + page_bytes - 1) / page_bytes);
}

// Large polygons far apart under the standard shape family: the grid a node picks from its first
// values does not hold a later one, which the node's encode refuses. That row ends the node and starts the next, on a grid of
// its own: the build goes on, nothing refused, every polygon comes back.
TEST_P(ShapeTree, PolygonOffItsNodesGridStartsTheNextNode)
{
    if (GetParam().entry != 3)
        GTEST_SKIP() << "only the standard shape family's grid refuses these polygons";
    const std::vector<input_t> rows = large_polygons(3, 7000, 7);
    open();
    ASSERT_EQ(raised_text([&] { build(rows); }), "(nothing raised)");
    open();
    expect_shapes(rows);
}
