// Bulk index building: rows written as a tree in one pass, spilled runs in temporary files merged
// (earlier input first on equal rows), the target read back after commit and reopen, and the
// honest answer of finish.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/blind_text_coder.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/compress/compressor.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;
using kvd::testing::engine_error_of;
namespace fs = std::filesystem;

using pair_rows_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::int64_t int_of(const row_layout_t& layout, const row_t& row, std::uint32_t column)
{
    std::int64_t* slot = nullptr;
    return layout.get_int(row, column, &slot) && slot != nullptr ? *slot : -999;
}

// A sorted source of (value, tag) rows that tells the merge test which input a row came from.
class vector_source_t final : public row_source_t {
public:
    vector_source_t(const row_layout_t& layout, const pair_rows_t& rows) : layout_(layout)
    {
        for (const auto& [value, tag] : rows) {
            rows_.push_back(std::make_unique<row_t>(layout, nullptr));
            layout.set_int(*rows_.back(), 0, value);
            layout.set_int(*rows_.back(), 1, tag);
            // Only the value is compared: rows of equal value tie.
            layout.set_count(*rows_.back(), 1);
        }
    }
    ~vector_source_t() override
    {
        for (auto& row : rows_)
            layout_.clear_row(*row);
    }
    const row_t* next() override { return next_ < rows_.size() ? rows_[next_++].get() : nullptr; }

private:
    const row_layout_t& layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::size_t next_ = 0;
};

TEST(RowMerge, EqualRowsComeFromTheEarlierInputFirst)
{
    const std::int32_t types[2] = {column_int64, column_int64};
    row_layout_t layout(2, types);
    vector_source_t a(layout, {{1, 0}, {3, 0}, {3, 0}, {7, 0}});
    vector_source_t b(layout, {{3, 1}, {4, 1}, {7, 1}});
    vector_source_t c(layout, {});
    vector_source_t d(layout, {{0, 3}, {3, 3}, {9, 3}, {10, 3}});
    pair_rows_t seen;
    merge_row_sources({&d, &c, &a, &b}, layout, [&](const row_t& row, std::size_t source) {
        seen.emplace_back(int_of(layout, row, 0), static_cast<std::int64_t>(source));
    });
    // Sources by list position: d 0, c 1, a 2, b 3.
    const pair_rows_t expected = {{0, 0}, {1, 2}, {3, 0}, {3, 2}, {3, 2}, {3, 3},
                                  {4, 3}, {7, 2}, {7, 3}, {9, 0}, {10, 0}};
    EXPECT_EQ(seen, expected);
}

class BulkBuild : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static constexpr std::int32_t types_[2] = {column_int, column_int64};
    static constexpr char16_t target_[] = u"IDX";

    // Rows (k, id) through the maker, in the given order.
    static void feed(index_maker_t& maker, const pair_rows_t& rows)
    {
        for (const auto& [k, id] : rows) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, k);
            maker.source_layout().set_int(row, 1, id);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
    }

    // The rows of the named section's tree as the transaction sees it.
    static pair_rows_t read_target(Schema& schema, server_trx_t* trx)
    {
        page_cache_t& cache = schema.page_cache();
        tree_handle_t* tree = cache.get_spatial_tree(trx, target_, 2, types_, compression_mode_1);
        pair_rows_t out;
        tree_row_source_t scan(*tree, trx);
        while (const row_t* row = scan.next())
            out.emplace_back(int_of(*tree->layout(), *row, 0), int_of(*tree->layout(), *row, 1));
        return out;
    }

    // The schema of a new database file with the target section over rows of `key_types`.
    std::unique_ptr<Schema> open_with_target(const std::string& name, int kind, const std::int32_t* key_types)
    {
        const std::u16string file = path(name);
        auto p = params(file, kind);
        auto schema = std::make_unique<Schema>(p);
        schema->create_lonely_index(target_, 2, key_types);
        return schema;
    }

    // The schema of a new database file with table T of one column and an index over it.
    std::unique_ptr<Schema> open_with_table(const kvd::column_info_t& column, const char16_t* index_text)
    {
        const std::u16string file = path("map.kvd");
        auto p = params(file, 0);
        auto schema = std::make_unique<Schema>(p);
        schema->create_table(nullptr, u"T", 1, &column, nullptr);
        schema->create_index(nullptr, u"T", 1, &column, index_text);
        return schema;
    }

    // A row (shape, id) through the maker (no shape: the column holds an empty one); add's answer.
    static int add_shape(index_maker_t& maker, const ravel::shp_t* shape, std::int64_t id)
    {
        row_t row(maker.source_layout(), nullptr);
        shape_handle_t handle{};
        if (shape != nullptr)
            handle.assign(*shape);
        maker.source_layout().set_shape(row, 0, handle);
        maker.source_layout().set_int(row, 1, id);
        const int added = maker.add(row);
        maker.source_layout().clear_row(row);
        return added;
    }

    // Text that no coder shrinks below a page: pseudo-random units of 15 bits.
    static std::u16string page_sized_text()
    {
        std::u16string huge;
        std::uint32_t seed = 12345;
        for (int i = 0; i < 20000; ++i) {
            seed = seed * 1103515245u + 12345u;
            huge.push_back(static_cast<char16_t>(0x100 + ((seed >> 8) & 0x3FFF)));
        }
        return huge;
    }

    // Rows (text, id) through the maker, the ids counting from 1; each is taken.
    static void add_texts(index_maker_t& maker, std::initializer_list<const char16_t*> texts)
    {
        std::int64_t id = 0;
        for (const char16_t* text : texts) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_string(row, 0, text);
            maker.source_layout().set_int(row, 1, ++id);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
    }

    static std::vector<std::string> temp_files(Schema& schema)
    {
        std::vector<std::string> out;
        if (schema.temp_folder().empty())
            return out;
        for (const auto& entry : fs::directory_iterator(schema.temp_folder()))
            if (entry.path().filename().string().find(".tmp") != std::string::npos)
                out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(BulkBuild, NoRowsMakeNoTargetAndNoFile)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    // No target section exists: opening one would raise.
    index_maker_t maker(schema, trx, nullptr, u"NOT THERE", 2, types_, u"");
    EXPECT_TRUE(maker.finish());
    EXPECT_EQ(maker.target(), nullptr);
    EXPECT_EQ(maker.temp_files(), 0u);
    EXPECT_TRUE(schema.temp_folder().empty()) << "not even the temporary folder was made";
    EXPECT_TRUE(maker.finish()) << "a second call answers the same";
    EXPECT_TRUE(schema.commit_trx(trx));
}

TEST_F(BulkBuild, SpilledRunsMergeIntoTheTargetAndTheirFilesGo)
{
    struct storage_case_t {
        int kind;
        const char* what;
    };
    for (const storage_case_t& c : {storage_case_t{0, "paged"}, storage_case_t{storage_kind_hash, "hash file"}}) {
        SCOPED_TRACE(c.what);
        const std::u16string file = path(std::string("map-") + std::to_string(c.kind) + ".kvd");
        pair_rows_t rows;
        // 125 rows, run limit 5: 25 runs, 20 in the first file and 5 in the second. Every key
        // comes twice, once per id parity, and some rows repeat exactly.
        for (std::int64_t i = 0; i < 125; ++i)
            rows.emplace_back((i * 37) % 60, i % 3 == 0 ? 1000 : i);
        pair_rows_t expected = rows;
        std::sort(expected.begin(), expected.end());
        {
            auto p = params(file, c.kind);
            Schema schema(p);
            schema.create_lonely_index(target_, 2, types_);
            server_trx_t* trx = schema.begin_trx(schema.open_session(0));
            index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 5);
            feed(maker, rows);
            EXPECT_EQ(maker.temp_files(), 2u);
            const std::vector<std::string> paths = maker.temp_paths();
            ASSERT_EQ(paths.size(), 2u);
            EXPECT_EQ(fs::path(paths[0]).filename().string(), "map-" + std::to_string(c.kind) + ".kvd.tmp0000");
            EXPECT_EQ(fs::path(paths[1]).filename().string(), "map-" + std::to_string(c.kind) + ".kvd.tmp0001");
            EXPECT_EQ(temp_files(schema).size(), 2u);

            ASSERT_TRUE(maker.finish());
            EXPECT_EQ(maker.failed_rows(), 0u);
            EXPECT_TRUE(temp_files(schema).empty()) << "the temporary files are gone";
            EXPECT_EQ(read_target(schema, trx), expected) << "the transaction sees its new tree";
            EXPECT_TRUE(read_target(schema, nullptr).empty()) << "others see the old root until commit";
            EXPECT_TRUE(schema.commit_trx(trx));
            EXPECT_TRUE(schema.checkpoint());
        }
        auto p = params(file, c.kind);
        Schema reopened(p);
        EXPECT_EQ(read_target(reopened, nullptr), expected);
    }
}

// A table's key index: rows (key, object id) into the definition's tree. The run limit equals
// the row count, so the last add spills one run into one file and finish merges that one input.
TEST_F(BulkBuild, TableIndexIsBuiltThroughItsDefinition)
{
    const std::u16string file = path("map.kvd");
    const pair_rows_t rows = {{30, 1}, {10, 2}, {20, 3}, {10, 4}, {-5, 5}, {30, 6}};
    pair_rows_t expected = rows;
    std::sort(expected.begin(), expected.end());
    {
        auto p = params(file, storage_kind_hash);
        Schema schema(p);
        const kvd::column_info_t columns[] = {catalog_test::column(u"N", column_int)};
        TableDef* table = schema.create_table(nullptr, u"T", 1, columns, nullptr);
        MultiIndexDef* index = schema.create_index(nullptr, u"T", 1, columns, u"");
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        index_maker_t maker(schema, trx, table, index->object_name(), 2, types_, index->object_name(),
                            static_cast<std::uint32_t>(rows.size()));
        feed(maker, rows);
        EXPECT_EQ(maker.temp_files(), 1u);
        ASSERT_TRUE(maker.finish());
        EXPECT_TRUE(temp_files(schema).empty());
        EXPECT_TRUE(schema.commit_trx(trx));
        EXPECT_TRUE(schema.checkpoint());
    }
    auto p = params(file, storage_kind_hash);
    Schema reopened(p);
    TableDef* table = reopened.find_table(u"T");
    ASSERT_NE(table, nullptr);
    tree_handle_t* tree = table->open_index(0, nullptr, 0);
    ASSERT_NE(tree, nullptr);
    pair_rows_t seen;
    tree_row_source_t scan(*tree, nullptr);
    while (const row_t* row = scan.next())
        seen.emplace_back(int_of(*tree->layout(), *row, 0), int_of(*tree->layout(), *row, 1));
    EXPECT_EQ(seen, expected);
}

TEST_F(BulkBuild, UnspilledRowsGoStraightToTheTargetAfterWhatItHeld)
{
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    pair_rows_t expected;
    for (int round = 0; round < 2; ++round) {
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        pair_rows_t rows;
        for (std::int64_t i = 0; i < 3000; ++i)
            rows.emplace_back((i * 7919 + round) % 1000, i);
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"");
        feed(maker, rows);
        ASSERT_TRUE(maker.finish());
        EXPECT_EQ(maker.temp_files(), 0u);
        EXPECT_TRUE(temp_files(schema).empty());
        EXPECT_TRUE(schema.commit_trx(trx));
        // A second build keeps the rows the target held.
        expected.insert(expected.end(), rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(read_target(schema, nullptr), expected) << "round " << round;
    }
}

// A build into a target that held rows writes a new tree of old and new rows: the old tree's
// pages, its root and every node below it, are given back with the transaction.
TEST_F(BulkBuild, RebuiltTargetGivesTheOldTreesPagesBack)
{
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    const auto pages_in_use = [&] {
        const BitString& free = schema.get_storage()->free_map();
        std::set<std::int64_t> used;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            used.insert(i);
        return used;
    };
    std::vector<std::set<std::int64_t>> used = {pages_in_use()};
    std::vector<std::uint32_t> roots;
    for (int round = 0; round < 2; ++round) {
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        pair_rows_t rows;
        for (std::int64_t i = 0; i < 20000; ++i)
            rows.emplace_back((i * 7919 + round) % 100003, i * 104729 % 1000003);
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"");
        feed(maker, rows);
        ASSERT_TRUE(maker.finish());
        EXPECT_TRUE(schema.commit_trx(trx));
        EXPECT_TRUE(schema.checkpoint());
        used.push_back(pages_in_use());
        roots.push_back(
            schema.page_cache().get_spatial_tree(nullptr, target_, 2, types_, compression_mode_1)->visible_root(nullptr));
    }
    std::vector<std::int64_t> first_tree, still_used;
    std::set_difference(used[1].begin(), used[1].end(), used[0].begin(), used[0].end(),
                        std::back_inserter(first_tree));
    for (const std::int64_t page : first_tree)
        if (used[2].count(page) != 0)
            still_used.push_back(page);
    ASSERT_GE(first_tree.size(), 5u) << "the first tree has several nodes";
    ASSERT_EQ(std::count(first_tree.begin(), first_tree.end(), roots[0]), 1);
    EXPECT_NE(roots[1], roots[0]);
    EXPECT_EQ(still_used, std::vector<std::int64_t>{}) << "of " << first_tree.size() << " pages; old root " << roots[0];
}

TEST_F(BulkBuild, TakenTemporaryNamesAreSkippedAndKept)
{
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    schema.temp_storage();
    const fs::path folder(schema.temp_folder());
    { std::ofstream(folder / "map.kvd.tmp0000") << "someone else's"; }
    fs::create_symlink(folder / "nowhere", folder / "map.kvd.tmp0001");
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    {
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 4);
        feed(maker, {{3, 1}, {2, 1}, {1, 1}, {0, 1}, {9, 9}});
        ASSERT_EQ(maker.temp_paths().size(), 1u);
        EXPECT_EQ(fs::path(maker.temp_paths()[0]).filename().string(), "map.kvd.tmp0002");
        EXPECT_TRUE(maker.finish());
    }
    EXPECT_EQ(temp_files(schema), (std::vector<std::string>{"map.kvd.tmp0000", "map.kvd.tmp0001"}));
    std::ifstream kept(folder / "map.kvd.tmp0000");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "someone else's");
    EXPECT_TRUE(fs::is_symlink(folder / "map.kvd.tmp0001"));
    EXPECT_EQ(read_target(schema, trx), (pair_rows_t{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {9, 9}}));
    EXPECT_TRUE(schema.commit_trx(trx));
}

// Temporary names run from .tmp0000 to .tmp9999: with every other name taken the last one is
// still used, and with that one taken too the spill is refused with its own error.
TEST_F(BulkBuild, TheLastTemporaryNameIsUsedAndNoneLeftIsAnError)
{
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    schema.temp_storage();
    const fs::path folder(schema.temp_folder());
    for (int i = 0; i < 9999; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "map.kvd.tmp%04d", i);
        std::ofstream{folder / name};
    }
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    {
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 2);
        feed(maker, {{2, 1}, {1, 1}, {0, 1}});
        ASSERT_EQ(maker.temp_paths().size(), 1u);
        EXPECT_EQ(fs::path(maker.temp_paths()[0]).filename().string(), "map.kvd.tmp9999");
        EXPECT_TRUE(maker.finish());
    }
    EXPECT_EQ(read_target(schema, trx), (pair_rows_t{{0, 1}, {1, 1}, {2, 1}}));
    std::ofstream{folder / "map.kvd.tmp9999"};
    {
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 2);
        row_t row(maker.source_layout(), nullptr);
        maker.source_layout().set_int(row, 0, 5);
        maker.source_layout().set_int(row, 1, 5);
        EXPECT_EQ(maker.add(row), 0);
        EXPECT_EQ(engine_error_of([&] { maker.add(row); }), "no free temporary file name");
        maker.source_layout().clear_row(row);
        EXPECT_EQ(maker.temp_files(), 0u);
    }
    EXPECT_EQ(temp_files(schema).size(), 10000u) << "no name taken by someone else was touched";
    EXPECT_TRUE(schema.commit_trx(trx));
}

TEST_F(BulkBuild, RowTooLargeForANodeMakesFinishFalse)
{
    const std::int32_t types[2] = {column_string, column_int64};
    const auto owned = open_with_target("map.kvd", 0, types);
    Schema& schema = *owned;
    for (const std::uint32_t run_limit : {0u, 2u}) {
        SCOPED_TRACE(run_limit == 0 ? "in memory" : "spilled");
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        index_maker_t maker(schema, trx, nullptr, target_, 2, types, u"", run_limit);
        const std::u16string huge = page_sized_text();
        add_texts(maker, {u"a", huge.c_str(), u"b"});
        EXPECT_FALSE(maker.finish());
        EXPECT_EQ(maker.failed_rows(), 1u);
        EXPECT_EQ(maker.error(), "row too large for a node");
        EXPECT_TRUE(temp_files(schema).empty());
        EXPECT_TRUE(schema.rollback_trx(trx));
    }
}

// A row a text column refuses is counted as failed with the column's own refusal, not as a row
// too large for a node, and the build goes on, in memory and in a spilled run: when its node is
// written amid others, and when it is alone in its node, where add is refused at once.
TEST_F(BulkBuild, RowATextColumnRefusesIsCountedWithItsReason)
{
    const catalog_test::plain_text_coder_replaced_t replaced(&construct_compressor<catalog_test::refusing_plain_t>);
    const std::int32_t types[2] = {column_string, column_int64};
    const auto owned = open_with_target("map.kvd", 0, types);
    Schema& schema = *owned;
    const struct {
        const char* name;
        std::initializer_list<const char16_t*> texts;  // "!no" is refused; ' ' sorts before '!'
    } cases[] = {{"written amid others", {u" a", u"!no", u"b"}}, {"alone", {u"!no", u"b"}}};
    for (const auto& k : cases)
        for (const std::uint32_t run_limit : {0u, 2u}) {
            SCOPED_TRACE(std::string(k.name) + (run_limit == 0 ? ", in memory" : ", spilled"));
            server_trx_t* trx = schema.begin_trx(schema.open_session(0));
            index_maker_t maker(schema, trx, nullptr, target_, 2, types, u"", run_limit);
            add_texts(maker, k.texts);
            EXPECT_FALSE(maker.finish());
            EXPECT_EQ(maker.failed_rows(), 1u);
            EXPECT_EQ(maker.error(), "string column: texts too long");
            EXPECT_TRUE(temp_files(schema).empty());
            EXPECT_TRUE(schema.rollback_trx(trx));
        }
}

// A row too large for a node that reaches the builder among others (the text coder's running
// size never ends a node, so the row is only found out once it is first in its node) is refused
// alone, whether in a spilled run or in the final build: one failed row each, and the index holds
// every other row. Before, the rows after it in its node were lost and every later row counted as
// failed, and the spilled run's builder raised out of add.
TEST_F(BulkBuild, RowFoundTooLargeAmongOthersCountsOnceAndTheRestIsBuilt)
{
    const catalog_test::plain_text_coder_replaced_t replaced(&construct_compressor<catalog_test::blind_plain_t>);
    const std::int32_t types[2] = {column_string, column_int64};
    const auto owned = open_with_target("map.kvd", 0, types);
    Schema& schema = *owned;
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    // Rows 1 to 4,100 are spilled as a run, the rest built with it: both pass the 4,096 entries
    // that end a node. Two rows longer than a page (8,192 bytes) sort early in their builds: row
    // 4 just after row 3 in the run, row 4,150 just after row 5 in the final build.
    constexpr std::int64_t rows = 4200, run_limit = 4100;
    const std::map<std::int64_t, int> huge = {{4, 3}, {4150, 5}};
    const auto text_of = [&](std::int64_t id) {
        char key[16];
        const auto it = huge.find(id);
        std::snprintf(key, sizeof key, "k%05d", it != huge.end() ? it->second : static_cast<int>(id));
        return it != huge.end() ? std::string(key) + std::string(9000, 'x') : std::string(key);
    };
    {
        index_maker_t maker(schema, trx, nullptr, target_, 2, types, u"", run_limit);
        for (std::int64_t id = 1; id <= rows; ++id) {
            const std::string text = text_of(id);
            row_t row(maker.source_layout(), nullptr);
            ASSERT_TRUE(maker.source_layout().set_string_utf8(row, 0, text.c_str(), nullptr));
            maker.source_layout().set_int(row, 1, id);
            EXPECT_EQ(engine_error_of([&] { EXPECT_EQ(maker.add(row), 0); }), "") << id;
            maker.source_layout().clear_row(row);
        }
        EXPECT_EQ(maker.temp_files(), 1u);
        EXPECT_FALSE(maker.finish());
        EXPECT_EQ(maker.failed_rows(), 2u);
        EXPECT_EQ(maker.error(), "row too large for a node");
    }
    tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, target_, 2, types, compression_mode_1);
    std::vector<std::int64_t> ids, expected;
    tree_row_source_t scan(*tree, trx);
    while (const row_t* row = scan.next())
        ids.push_back(int_of(*tree->layout(), *row, 1));
    for (std::int64_t id = 1; id <= rows; ++id)
        if (huge.count(id) == 0)
            expected.push_back(id);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(temp_files(schema).empty());
    EXPECT_TRUE(schema.rollback_trx(trx));
}

// Key rows with an empty blob column (a blob contributes nothing to a key index) are built in
// memory and through spilled runs: the blob needs no pages, and every row arrives by its id.
TEST_F(BulkBuild, EmptyBlobKeyColumnIsBuiltInMemoryAndSpilled)
{
    const std::int32_t types[2] = {column_blob, column_int64};
    const auto owned = open_with_target("map.kvd", 0, types);
    Schema& schema = *owned;
    static constexpr std::uint8_t no_bytes = 0;
    for (const std::uint32_t run_limit : {0u, 2u}) {
        SCOPED_TRACE(run_limit == 0 ? "in memory" : "spilled");
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        index_maker_t maker(schema, trx, nullptr, target_, 2, types, u"", run_limit);
        for (const std::int64_t id : {5, 3, 1, 4, 2}) {
            row_t row(maker.source_layout(), nullptr);
            blob_handle_t empty{};
            empty.assign(&no_bytes, 0, nullptr, false);
            maker.source_layout().set_blob(row, 0, empty);
            maker.source_layout().set_int(row, 1, id);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
        ASSERT_TRUE(maker.finish()) << maker.error();
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, target_, 2, types, compression_mode_1);
        std::vector<std::int64_t> ids;
        tree_row_source_t scan(*tree, trx);
        while (const row_t* row = scan.next())
            ids.push_back(int_of(*tree->layout(), *row, 1));
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(schema.rollback_trx(trx));
    }
}

// Spill files are read back as untrusted: a run whose pages were overwritten between spilling
// and merging makes finish false (a clear error inside, no crash), the target unchanged and the
// files gone.
TEST_F(BulkBuild, DamagedSpillFileMakesFinishFalse)
{
    struct damage_t {
        const char* what;
        bool noise;         // pseudo-random bytes, else `fill`
        std::uint8_t fill;
    };
    for (const damage_t& d : {damage_t{"zeros", false, 0x00}, damage_t{"ones", false, 0xFF},
                              damage_t{"noise", true, 0}}) {
        SCOPED_TRACE(d.what);
        const auto owned = open_with_target(std::string("map-") + d.what + ".kvd", 0, types_);
        Schema& schema = *owned;
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 50);
        pair_rows_t rows;
        for (std::int64_t i = 0; i < 120; ++i)
            rows.emplace_back(i % 17, i);
        feed(maker, rows);
        ASSERT_EQ(maker.temp_paths().size(), 1u);
        const std::string spill = maker.temp_paths()[0];
        const auto size = fs::file_size(spill);
        ASSERT_GT(size, 8192u);
        {
            std::fstream file(spill, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(8192);
            std::uint32_t seed = 99;
            for (std::uintmax_t i = 8192; i < size; ++i) {
                seed = seed * 1103515245u + 12345u;
                file.put(static_cast<char>(d.noise ? seed >> 24 : d.fill));
            }
        }
        EXPECT_FALSE(maker.finish());
        EXPECT_FALSE(maker.error().empty());
        EXPECT_TRUE(temp_files(schema).empty());
        EXPECT_TRUE(read_target(schema, trx).empty()) << "the target keeps its old (empty) tree";
        EXPECT_TRUE(schema.rollback_trx(trx));
    }
}

// A disk that fills up once runs were spilled (here no file may grow past its first page): the
// build fails and the temporary file's last write as it closes fails too. finish answers false
// with the reason, the target keeps its old tree, and the maker then goes without touching the
// closed storage again. The case runs in a process of its own, which limits its file size.
TEST_F(BulkBuild, DiskFullAfterSpillingIsAnsweredNotRaised)
{
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            const auto owned = open_with_target("map.kvd", 0, types_);
            Schema& schema = *owned;
            server_trx_t* trx = schema.begin_trx(schema.open_session(0));
            {
                index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 50);
                pair_rows_t rows;
                for (std::int64_t i = 0; i < 120; ++i)
                    rows.emplace_back(i % 17, i);
                feed(maker, rows);
                if (maker.temp_paths().size() != 1)
                    std::_Exit(2);
                // Above what this process writes to its captured standard error.
                rlimit limit{};
                getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = 4096;
                setrlimit(RLIMIT_FSIZE, &limit);
                try {
                    const bool built = maker.finish();
                    std::fprintf(stderr, "finished: %d (%s), target %s\n", built ? 1 : 0, maker.error().c_str(),
                                 read_target(schema, trx).empty() ? "unchanged" : "changed");
                } catch (const char* text) {
                    std::fprintf(stderr, "raised: %s\n", text);
                }
            }
            std::fprintf(stderr, "maker gone\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "finished: 0 \\(storage::[^)]+\\), target unchanged\nmaker gone");
}

TEST_F(BulkBuild, ShapeColumnIsCollectedAsItsRectKey)
{
    const std::int32_t given[2] = {column_shape, column_int};
    const std::int32_t keys[2] = {column_rect, column_int64};
    const auto owned = open_with_target("map.kvd", 0, keys);
    Schema& schema = *owned;
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    index_maker_t maker(schema, trx, nullptr, target_, 2, given, u"");
    EXPECT_EQ(maker.layout().column_type(0), column_rect);
    EXPECT_EQ(maker.layout().column_type(1), column_int64);
    const double full[4] = {0, 0, 1000, 1000};
    maker.set_key_grid(full, 1000);

    const ravel::shp_t line = kvd::testing::make_test_shape(3, {{{10, 20}, {30, 5}, {12, 40}}});
    const ravel::shp_t point = kvd::testing::make_test_shape(1, {{{500, 600}}});
    std::int64_t id = 0;
    for (const ravel::shp_t* shape : {&line, &point})
        EXPECT_EQ(add_shape(maker, shape, ++id), 0);
    ASSERT_TRUE(maker.finish());

    // The keys of the extents (10, 5, 30, 40) and (500, 600, 500, 600) on the grid.
    std::vector<std::pair<spatial_key_t, std::int64_t>> expected;
    const double boxes[2][4] = {{10, 5, 30, 40}, {500, 600, 500, 600}};
    for (int i = 0; i < 2; ++i) {
        spatial_key_t key{};
        key.from_extent(boxes[i], full, 1000);
        expected.emplace_back(key, i + 1);
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return spatial_key_t::compare(a.first, b.first) < 0; });
    page_cache_t& cache = schema.page_cache();
    tree_handle_t* tree = cache.get_spatial_tree(trx, target_, 2, keys, compression_mode_1);
    tree_row_source_t scan(*tree, trx);
    std::size_t n = 0;
    while (const row_t* row = scan.next()) {
        ASSERT_LT(n, expected.size());
        spatial_key_t* key = nullptr;
        ASSERT_TRUE(tree->layout()->get_rect(*row, 0, &key));
        EXPECT_EQ(key->x_min, expected[n].first.x_min);
        EXPECT_EQ(key->x_max, expected[n].first.x_max);
        EXPECT_EQ(key->y_min, expected[n].first.y_min);
        EXPECT_EQ(key->y_max, expected[n].first.y_max);
        EXPECT_EQ(int_of(*tree->layout(), *row, 1), expected[n].second);
        ++n;
    }
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(schema.commit_trx(trx));
}

// A shape row that cannot be keyed is refused at add (-1), counted, named in the error, and
// makes finish false: no grid was given, the shape has no extent, or its extent lies off the
// grid. A good row beside it still reaches the target.
TEST_F(BulkBuild, ShapeRowThatCannotBeKeyedMakesFinishFalse)
{
    struct case_t {
        const char* what;
        std::int32_t cells;  // 0: no grid set
        bool has_shape;
        double x;            // where the refused shape lies
        const char* error;
    };
    const case_t cases[] = {
        {"no grid", 0, true, 10, "no grid for shape keys"},
        {"no extent", 1000, false, 10, "shape without an extent"},
        {"off the grid", 1000, true, -500, "Illegal extent (minX)"},
    };
    const std::int32_t given[2] = {column_shape, column_int};
    const std::int32_t keys[2] = {column_rect, column_int64};
    const auto owned = open_with_target("map.kvd", 0, keys);
    Schema& schema = *owned;
    const double full[4] = {0, 0, 1000, 1000};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        index_maker_t maker(schema, trx, nullptr, target_, 2, given, u"");
        if (c.cells != 0)
            maker.set_key_grid(full, c.cells);
        const ravel::shp_t refused = kvd::testing::make_test_shape(1, {{{c.x, 20}}});
        const ravel::shp_t good = kvd::testing::make_test_shape(1, {{{500, 600}}});
        EXPECT_EQ(add_shape(maker, c.has_shape ? &refused : nullptr, 1), -1);
        if (c.cells != 0) {
            EXPECT_EQ(add_shape(maker, &good, 2), 0);
        }
        EXPECT_EQ(maker.failed_rows(), 1u);
        EXPECT_FALSE(maker.finish());
        EXPECT_EQ(maker.error(), c.error);
        if (c.cells != 0) {
            tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, target_, 2, keys, compression_mode_1);
            std::vector<std::int64_t> ids;
            tree_row_source_t scan(*tree, trx);
            while (const row_t* row = scan.next())
                ids.push_back(int_of(*tree->layout(), *row, 1));
            EXPECT_EQ(ids, (std::vector<std::int64_t>{2}));
        }
        EXPECT_TRUE(schema.rollback_trx(trx));
    }
}

// Set to build whole or nothing, a maker that meets a row it cannot store (refused as it is
// added, or found too large by the builder) answers false and leaves the target as it was: no
// root, in its transaction or any, and no page of the rows that fitted stays taken once the
// transaction commits. An abandoned maker builds nothing either, and its temporary files go at
// once.
TEST_F(BulkBuild, WholeOrNothingLeavesTheTargetAsItWas)
{
    const std::int32_t shape_rows[2] = {column_shape, column_int};
    const std::int32_t shape_keys[2] = {column_rect, column_int64};
    const std::int32_t text_rows[2] = {column_string, column_int64};
    const std::u16string huge = page_sized_text();
    enum way_t { refused_at_add, too_large, abandoned };
    struct case_t {
        const char* what;
        way_t way;
        const char* error;
    };
    const case_t cases[] = {
        {"a shape off the grid beside a good one", refused_at_add, "Illegal extent (minX)"},
        {"a text too large beside small ones", too_large, "row too large for a node"},
        {"abandoned after a spilled run", abandoned, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t* keys = c.way == refused_at_add ? shape_keys : text_rows;
        const auto owned = open_with_target(std::string("whole_") + std::to_string(&c - cases) + ".kvd", 0, keys);
        Schema& schema = *owned;
        schema.checkpoint();
        const std::set<std::int64_t> pages = catalog_test::pages_in_use(schema);
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        {
            index_maker_t maker(schema, trx, nullptr, target_, 2, c.way == refused_at_add ? shape_rows : text_rows, u"",
                                c.way == abandoned ? 2u : 0u);
            maker.set_whole_or_nothing();
            if (c.way == refused_at_add) {
                const double full[4] = {0, 0, 1000, 1000};
                maker.set_key_grid(full, 1000);
                const ravel::shp_t off = kvd::testing::make_test_shape(1, {{{-500, 20}}});
                const ravel::shp_t good = kvd::testing::make_test_shape(1, {{{500, 600}}});
                EXPECT_EQ(add_shape(maker, &good, 1), 0);
                EXPECT_EQ(add_shape(maker, &off, 2), -1);
            } else if (c.way == too_large) {
                add_texts(maker, {u"a", huge.c_str(), u"b"});
            } else {
                add_texts(maker, {u"a", u"b", u"c"});
                ASSERT_EQ(maker.temp_files(), 1u);
                maker.abandon();
                EXPECT_TRUE(temp_files(schema).empty());
            }
            EXPECT_FALSE(maker.finish());
            EXPECT_EQ(maker.error(), c.error);
            EXPECT_EQ(maker.target(), nullptr);
        }
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, target_, 2, keys, compression_mode_1);
        const tree_descriptor_t& root = tree->descriptor();
        EXPECT_EQ(root.root, 0u);
        EXPECT_EQ(root.new_root, 0u);
        EXPECT_EQ(root.owner, nullptr);
        EXPECT_TRUE(temp_files(schema).empty());
        EXPECT_TRUE(schema.commit_trx(trx));
        schema.checkpoint();
        EXPECT_EQ(catalog_test::pages_in_use(schema), pages);
    }
}

// A table's spatial index keys its shapes on the grid its stored text gives; the caller sets
// none.
TEST_F(BulkBuild, TableShapeIndexIsKeyedOnItsStoredGrid)
{
    const auto owned =
        open_with_table(catalog_test::column(u"geom", column_shape), u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=64;");
    Schema& schema = *owned;
    TableDef* table = schema.find_table(u"T");
    MultiIndexDef* index = table->index(0);
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    const std::int32_t given[2] = {column_shape, column_int64};
    index_maker_t maker(schema, trx, table, index->object_name(), 2, given, index->object_name());
    const ravel::shp_t line = kvd::testing::make_test_shape(3, {{{10, 20}, {300, 5}, {120, 400}}});
    EXPECT_EQ(add_shape(maker, &line, 7), 0);
    ASSERT_TRUE(maker.finish()) << maker.error();
    ASSERT_NE(maker.target(), nullptr);
    const double box[4] = {10, 5, 300, 400};
    const double full[4] = {0, 0, 1000, 1000};
    spatial_key_t expected{};
    expected.from_extent(box, full, 64);
    const row_layout_t& layout = *maker.target()->layout();
    tree_row_source_t scan(*maker.target(), trx);
    const row_t* row = scan.next();
    ASSERT_NE(row, nullptr);
    spatial_key_t* key = nullptr;
    ASSERT_TRUE(layout.get_rect(*row, 0, &key));
    EXPECT_EQ(key->x_min, expected.x_min);
    EXPECT_EQ(key->x_max, expected.x_max);
    EXPECT_EQ(key->y_min, expected.y_min);
    EXPECT_EQ(key->y_max, expected.y_max);
    EXPECT_EQ(int_of(layout, *row, 1), 7);
    EXPECT_EQ(scan.next(), nullptr);
    EXPECT_TRUE(schema.rollback_trx(trx));
}

// Temporary files take runs up to their limit, the next run opening a new file; every run of
// every file is merged.
TEST_F(BulkBuild, RunsFillEachTemporaryFileUpToItsLimit)
{
    class two_runs_per_file_t final : public index_maker_t {
    public:
        using index_maker_t::index_maker_t;
        std::uint32_t runs_per_file() const override { return 2; }
    };
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    two_runs_per_file_t maker(schema, trx, nullptr, target_, 2, types_, u"", 1);
    feed(maker, {{5, 1}, {4, 2}, {3, 3}, {2, 4}});
    EXPECT_EQ(maker.temp_files(), 2u);
    feed(maker, {{1, 5}});
    EXPECT_EQ(maker.temp_files(), 3u);
    ASSERT_TRUE(maker.finish()) << maker.error();
    EXPECT_TRUE(temp_files(schema).empty());
    EXPECT_EQ(read_target(schema, trx), (pair_rows_t{{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}}));
    EXPECT_TRUE(schema.rollback_trx(trx));
}

// A table index the table does not define: finish answers false with the reason.
TEST_F(BulkBuild, TableIndexNotDefinedMakesFinishFalse)
{
    const auto owned = open_with_table(catalog_test::column(u"N", column_int), u"");
    Schema& schema = *owned;
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    index_maker_t maker(schema, trx, schema.find_table(u"T"), u"NOT THERE", 2, types_, u"NOT THERE");
    feed(maker, {{1, 1}});
    EXPECT_FALSE(maker.finish());
    EXPECT_EQ(maker.error(), "index to build not found");
    EXPECT_EQ(maker.target(), nullptr);
    EXPECT_TRUE(schema.rollback_trx(trx));
}

// A tree handle of another kind than the catalogue's is refused, not read as one.
TEST(CatalogTreeOf, HandleOfAnotherKindIsRefused)
{
    class foreign_tree_t final : public tree_handle_t {
    public:
        explicit foreign_tree_t(tree_descriptor_t& descriptor) : tree_handle_t(descriptor, nullptr) {}
        btree_node_t* create_node(server_trx_t*) override { return nullptr; }
        std::size_t decode_node(btree_node_t&, const std::uint8_t*, std::size_t) override { return 0; }
        std::vector<std::uint32_t> pages_below(server_trx_t*, std::uint32_t) override { return {}; }
    };
    tree_descriptor_t descriptor;
    foreign_tree_t foreign(descriptor);
    std::string raised;
    try {
        tree_row_source_t scan(foreign, nullptr);
    } catch (const char* text) {
        raised = text;
    }
    EXPECT_EQ(raised, "not a catalogue B-tree");
}

// A temporary file that cannot be removed (its name now holds a folder with something in it)
// makes finish false with the reason, though the target was built.
TEST_F(BulkBuild, TemporaryFileNotRemovedMakesFinishFalse)
{
    const auto owned = open_with_target("map.kvd", 0, types_);
    Schema& schema = *owned;
    server_trx_t* trx = schema.begin_trx(schema.open_session(0));
    index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", 2);
    feed(maker, {{3, 1}, {2, 2}, {1, 3}});
    ASSERT_EQ(maker.temp_paths().size(), 1u);
    const fs::path spill(maker.temp_paths()[0]);
    // The storage keeps its open file under another name.
    fs::rename(spill, spill.string() + ".moved");
    fs::create_directory(spill);
    { std::ofstream(spill / "inside") << "x"; }
    EXPECT_FALSE(maker.finish());
    EXPECT_EQ(maker.error(), "temporary file not removed");
    EXPECT_EQ(read_target(schema, trx), (pair_rows_t{{1, 3}, {2, 2}, {3, 1}}));
    EXPECT_TRUE(schema.rollback_trx(trx));
}

}  // namespace
