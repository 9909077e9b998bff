// Key collections and pair lists: their orders, the entry limit and its refusals, merge probing,
// and the trees written for them in scratch storage (which the spatial probe searches).
#include "db/catalog/key_index.h"
#include "db/catalog/tests/blind_text_coder.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/bulk_build.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;

class KeyIndex : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static void add_int(key_index_t& index, std::int64_t value, std::int64_t extra = 0)
    {
        row_t row(index.layout(), nullptr);
        index.layout().set_int(row, 0, value);
        index.layout().set_int(row, 1, extra);
        EXPECT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }

    static std::int64_t int_of(const row_layout_t& layout, const row_t& row, std::uint32_t column)
    {
        std::int64_t* slot = nullptr;
        return layout.get_int(row, column, &slot) && slot != nullptr ? *slot : -999;
    }

    static std::vector<std::int64_t> read_all(key_index_t& index)
    {
        std::vector<std::int64_t> out;
        EXPECT_TRUE(index.rewind());
        const row_t* key = nullptr;
        while (index.next(key))
            out.push_back(int_of(index.layout(), *key, 0));
        return out;
    }

    static constexpr std::int32_t int_type[1] = {column_int};
};

TEST_F(KeyIndex, KeyColumnsAreNormalisedWithAnExtraIdColumn)
{
    const std::int32_t given[4] = {column_short, column_float, column_shape, column_string};
    key_index_t index(nullptr, u"k", 4, given);
    const std::int32_t expected[5] = {column_int64, column_double, column_rect, column_string, column_int64};
    ASSERT_EQ(index.layout().count(), 5u);
    for (std::uint32_t c = 0; c < 5; ++c)
        EXPECT_EQ(index.layout().column_type(c), expected[c]) << "column " << c;
    EXPECT_EQ(index.temp_name(), u"k.tmp0000");
}

TEST_F(KeyIndex, ReadsKeysInRowOrderOnlyAfterRewind)
{
    key_index_t index(nullptr, u"k", 1, int_type);
    for (std::int64_t v : {5, -3, 9, 0, 5})
        add_int(index, v);
    const row_t* key = nullptr;
    EXPECT_FALSE(index.next(key)) << "a fresh collection is not readable before rewind";
    EXPECT_EQ(read_all(index), (std::vector<std::int64_t>{-3, 0, 5, 5, 9}));
    EXPECT_FALSE(index.next(key)) << "at the end";
    // Keys added after a read are sorted in at the next rewind.
    add_int(index, 1);
    EXPECT_EQ(read_all(index), (std::vector<std::int64_t>{-3, 0, 1, 5, 5, 9}));
}

TEST_F(KeyIndex, LimitRefusesFurtherEntriesAndSaysSo)
{
    struct limit_case_t {
        std::uint32_t limit;
        int adds;
    };
    for (const limit_case_t& c : {limit_case_t{5, 5}, limit_case_t{5, 8}, limit_case_t{1, 3}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", adds " << c.adds);
        key_index_t keys(nullptr, u"k", 1, int_type, c.limit);
        id_pair_list_t pairs(u"p", c.limit);
        std::vector<int> key_answers, pair_answers;
        for (int i = 0; i < c.adds; ++i) {
            row_t row(keys.layout(), nullptr);
            keys.layout().set_int(row, 0, 100 - i);
            key_answers.push_back(keys.add(row));
            keys.layout().clear_row(row);
            pair_answers.push_back(pairs.add(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(100 - i)));
        }
        const int kept = std::min<int>(c.adds, static_cast<int>(c.limit));
        std::vector<int> expected(static_cast<std::size_t>(c.adds), 0);
        std::fill(expected.begin() + kept, expected.end(), -1);
        EXPECT_EQ(key_answers, expected);
        EXPECT_EQ(pair_answers, expected);
        EXPECT_EQ(keys.refused(), static_cast<std::uint64_t>(c.adds - kept));
        EXPECT_EQ(pairs.refused(), static_cast<std::uint64_t>(c.adds - kept));

        // The first entries stay, in order.
        std::vector<std::int64_t> first_keys;
        for (int i = kept - 1; i >= 0; --i)
            first_keys.push_back(100 - i);
        EXPECT_EQ(read_all(keys), first_keys);
        ASSERT_TRUE(pairs.sort());
        word_pair_t pair{};
        std::vector<std::uint32_t> seconds;
        while (pairs.next(pair))
            seconds.push_back(pair.second);
        EXPECT_EQ(seconds.size(), static_cast<std::size_t>(kept));
        EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
    }
}

TEST_F(KeyIndex, PairsOrderBySignedSecondThenUnsignedFirst)
{
    id_pair_list_t pairs(u"p");
    word_pair_t pair{};
    EXPECT_FALSE(pairs.next(pair)) << "not readable before sort";
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> given = {
        {5, 1}, {3, 2}, {4, 1}, {0xFFFFFFFFu, 0}, {7, 0xFFFFFFFFu}, {2, 0}};
    for (const auto& [first, second] : given)
        EXPECT_EQ(pairs.add(first, second), 0);
    ASSERT_TRUE(pairs.sort());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    while (pairs.next(pair))
        seen.emplace_back(pair.first, pair.second);
    // (7, -1) first; among the seconds of 0 the first 0xFFFFFFFF is the largest unsigned.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {7, 0xFFFFFFFFu}, {2, 0}, {0xFFFFFFFFu, 0}, {4, 1}, {5, 1}, {3, 2}};
    EXPECT_EQ(seen, expected);

    EXPECT_EQ(pairs.clear(), 1);
    EXPECT_EQ(pairs.size(), 0u);
    EXPECT_FALSE(pairs.next(pair)) << "cleared pairs are gone";
    ASSERT_TRUE(pairs.sort());
    EXPECT_FALSE(pairs.next(pair));
}

TEST_F(KeyIndex, PseudoIndexAnswersTheProbedId)
{
    oid_pseudo_index_t index;
    const std::int32_t id_type[1] = {column_int64};
    row_layout_t probe_layout(1, id_type);
    row_t probe(probe_layout, nullptr);
    probe_layout.set_int(probe, 0, 42);
    const row_t* out = nullptr;
    ASSERT_TRUE(index.find(probe, out));
    EXPECT_EQ(int_of(index.layout(), *out, 0), 42);
    EXPECT_EQ(int_of(index.layout(), *out, 1), 42);
    probe_layout.clear_row(probe);
}

TEST_F(KeyIndex, FindProbesAscendingKeysInOnePass)
{
    search_index_t index(nullptr, u"s", 1, int_type);
    for (std::int64_t v : {10, 20, 30, 40})
        add_int(index, v);
    struct probe_case_t {
        std::int64_t probe;
        bool found;
    };
    // Equal to the first key; then a probe starts after it; a probe between keys finds nothing
    // and leaves the next key for the following probe; keys below a probe are skipped.
    const probe_case_t probes[] = {{10, true}, {10, false}, {15, false}, {20, true}, {40, true}, {40, false}};
    row_t probe(index.layout(), nullptr);
    for (const probe_case_t& c : probes) {
        index.layout().set_int(probe, 0, c.probe);
        index.layout().set_count(probe, 1);
        const row_t* out = nullptr;
        ASSERT_EQ(index.find(probe, out), c.found) << "probe " << c.probe;
        if (c.found) {
            EXPECT_EQ(int_of(index.layout(), *out, 0), c.probe);
        }
    }
    index.layout().clear_row(probe);
}

// Keys in scratch storage: the tree is written on the first read and rewritten after more keys.
TEST_F(KeyIndex, KeysWithStorageAreWrittenIntoTheirTree)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    page_cache_t& cache = *schema.temp_cache();
    const std::int32_t types[2] = {column_int, column_double};
    key_index_t index(&cache, u"k", 2, types);
    std::vector<std::int64_t> expected;
    const auto add = [&](std::int64_t v) {
        row_t row(index.layout(), nullptr);
        index.layout().set_int(row, 0, v);
        index.layout().set_double(row, 1, static_cast<double>(v) / 3);
        index.layout().set_int(row, 2, v * 2);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
        expected.push_back(v);
    };
    // Enough keys for several leaves (a node holds at most 4,096 entries).
    for (std::int64_t v = 0; v < 10000; ++v)
        add((v * 7919) % 10000);
    ASSERT_NE(index.tree(), nullptr) << "the first add makes the tree";
    EXPECT_EQ(index.tree()->visible_root(nullptr), 0u) << "nothing written before a read";

    const auto tree_keys = [&] {
        std::vector<std::int64_t> out;
        const row_layout_t& layout = *index.tree()->layout();
        tree_row_source_t scan(*index.tree(), nullptr);
        while (const row_t* row = scan.next()) {
            out.push_back(int_of(layout, *row, 0));
            EXPECT_EQ(int_of(layout, *row, 2), out.back() * 2);
        }
        return out;
    };
    ASSERT_TRUE(index.ready());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree_keys(), expected);
    EXPECT_EQ(catalog_tree_of(*index.tree()).height(nullptr), 2);

    add(-1);
    EXPECT_EQ(read_all(index).front(), -1);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree_keys(), expected);
}

// A key index whose tree cannot be dropped (its cache has a single buffer, too few to walk a
// tree of two levels) still lets the cache close the tree's handle before the descriptor the
// handle refers to goes with the index.
TEST_F(KeyIndex, IndexWhoseTreeCannotBeDroppedStillClosesItsHandle)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const std::u16string scratch = path("scratch.kvd");
    database_open_params_t scratch_params;
    scratch_params.path = scratch.c_str();
    scratch_params.page_size = 8192;
    scratch_params.new_file_kind = storage_kind_hash;
    auto* store = new storage(nullptr, scratch_params);
    auto cache = std::make_unique<page_cache_t>(*store, 1);
    cache->set_tree_factory(&schema.tree_factory());
    {
        const std::int32_t types[1] = {column_int};
        key_index_t index(cache.get(), u"k", 1, types);
        for (std::int64_t v = 0; v < 10000; ++v)
            add_int(index, v);
        ASSERT_TRUE(index.ready());
        ASSERT_NE(index.tree(), nullptr);
        EXPECT_EQ(catalog_tree_of(*index.tree()).height(nullptr), 2);
    }
    EXPECT_EQ(cache->tree_count(), 0u);
    cache.reset();
    store->release();
}

TEST_F(KeyIndex, SpatialProbeFindsTheRectanglesAdded)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const double extent[4] = {0, 0, 100, 100};
    spx_index_t index(schema.temp_cache(), u"j", extent);
    const auto key_row = [&](row_t& row, double x0, double y0, double x1, double y1, std::int64_t id) {
        spatial_key_t key{};
        const double box[4] = {x0, y0, x1, y1};
        index.key_of(box, key);
        index.layout().init_row(row, nullptr);
        index.layout().set_rect(row, 0, key);
        index.layout().set_int(row, 1, id);
        index.layout().set_count(row, 2);
    };
    struct rect_t {
        double x0, y0, x1, y1;
        std::int64_t id;
    };
    const rect_t rects[] = {{10, 10, 20, 20, 1},
                            {50, 50, 60, 60, 2},
                            {15, 15, 55, 55, 3},
                            {90, 0, 100, 5, 0x100000004LL}};
    const auto add = [&](const rect_t& r) {
        row_t row(index.layout(), nullptr);
        key_row(row, r.x0, r.y0, r.x1, r.y1, r.id);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    };
    for (const rect_t& r : rects)
        add(r);
    struct query_t {
        double x0, y0, x1, y1;
        std::vector<std::int64_t> ids;
        bool add_before = false;  // adds a rectangle at (70, 70) first: the tree is rewritten
    };
    const query_t queries[] = {{12, 12, 13, 13, {1}},
                               {18, 18, 52, 52, {1, 2, 3}},
                               {95, 1, 96, 2, {0x100000004LL}},
                               {70, 70, 80, 80, {}},
                               {70, 70, 80, 80, {9}, true},
                               // Grid coordinates are closed: a window whose last cell is the
                               // one before rectangle 1's first (or whose first cell is the one
                               // after its last) meets it, on both axes at once.
                               {5, 5, 9.9999, 9.9999, {1}},
                               {20.0001, 5, 25, 9.9999, {1}},
                               {5, 20.0001, 9.9999, 25, {1}},
                               {0, 0, 100, 100, {1, 2, 3, 9, 0x100000004LL}}};
    for (const query_t& q : queries) {
        if (q.add_before)
            add({71, 71, 75, 75, 9});
        row_t row(index.layout(), nullptr);
        key_row(row, q.x0, q.y0, q.x1, q.y1, 0);
        std::vector<std::int64_t> ids;
        word_pair_t id{};
        for (bool more = index.probe(row, id, true); more; more = index.probe(row, id, false))
            ids.push_back(static_cast<std::int64_t>((std::uint64_t{id.second} << 32) | id.first));
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, q.ids) << "query " << q.x0 << "," << q.y0;
        index.layout().clear_row(row);
    }
}

TEST_F(KeyIndex, SpatialProbeWithoutStorageFindsNothing)
{
    const double extent[4] = {0, 0, 1, 1};
    spx_index_t index(nullptr, u"j", extent);
    row_t row(index.layout(), nullptr);
    index.layout().set_int(row, 1, 7);
    EXPECT_EQ(index.add(row), 0);
    word_pair_t id{};
    EXPECT_FALSE(index.probe(row, id, true));
    index.layout().clear_row(row);
}

}  // namespace

namespace {

using namespace kvd;

class KeyIndexTrees : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }
};

// A key no node can hold (a text longer than a page) cannot go into the scratch tree; the keys
// are still all in memory, so the collection reads them as it would without a tree.
TEST_F(KeyIndexTrees, KeyTooLargeForANodeLeavesTheKeysReadable)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const std::int32_t types[1] = {column_string};
    search_index_t index(schema.temp_cache(), u"k", 1, types);
    const std::u16string long_text(100000, u'x');
    for (const std::u16string& text : {std::u16string(u"b"), long_text, std::u16string(u"a")}) {
        row_t row(index.layout(), nullptr);
        index.layout().set_string(row, 0, text.c_str());
        index.layout().set_int(row, 1, 0);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bool rewound = false;
        ASSERT_NO_THROW(rewound = index.rewind());
        ASSERT_TRUE(rewound);
        std::vector<std::size_t> lengths;
        const row_t* key = nullptr;
        while (index.next(key)) {
            str_value_t* text = nullptr;
            ASSERT_TRUE(index.layout().get_string(*key, 0, &text));
            lengths.push_back(text->length);
        }
        EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 1, long_text.size()}));
    }
    EXPECT_EQ(index.tree(), nullptr) << "the tree is given up, not left behind the keys";
    EXPECT_EQ(schema.temp_cache()->tree_count(), 0u);
}

// The same for a long key that reaches the node builder among others (the text coder's running
// size never ends a node) and is refused only once tried alone: the tree would lack it, so it is
// given up too, and the keys are read from memory.
TEST_F(KeyIndexTrees, KeyFoundTooLargeAmongOthersGivesUpTheTree)
{
    const catalog_test::plain_text_coder_replaced_t replaced(&construct_compressor<catalog_test::blind_plain_t>);
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const std::int32_t types[1] = {column_string};
    search_index_t index(schema.temp_cache(), u"k", 1, types);
    // Past the 4,096 entries that end a node; the long key (longer than a page of 8,192 bytes)
    // sorts fourth.
    constexpr int keys = 4200, long_key = 4;
    for (int i = 1; i <= keys; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "k%05d", i == long_key ? 3 : i);
        const std::string key = i == long_key ? text + std::string(9000, 'x') : std::string(text);
        row_t row(index.layout(), nullptr);
        ASSERT_TRUE(index.layout().set_string_utf8(row, 0, key.c_str(), nullptr));
        index.layout().set_int(row, 1, 0);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }
    bool rewound = false;
    ASSERT_NO_THROW(rewound = index.rewind());
    ASSERT_TRUE(rewound);
    int read = 0;
    for (const row_t* key = nullptr; index.next(key);)
        ++read;
    EXPECT_EQ(read, keys);
    EXPECT_EQ(index.tree(), nullptr) << "a tree without the long key is not kept";
}

// A probe's scan walks the pages of the tree it started on; a read that rewrites the tree in
// between (keys were added) must not leave the scan on pages given back.
TEST_F(KeyIndexTrees, SpatialProbeGoesOnSoundlyAfterAnotherReadRewroteTheTree)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const double extent[4] = {0, 0, 100, 100};
    spx_index_t index(schema.temp_cache(), u"j", extent);
    const auto key_row = [&](row_t& row, double x, std::int64_t id) {
        spatial_key_t key{};
        const double box[4] = {x, x, x + 0.001, x + 0.001};
        index.key_of(box, key);
        index.layout().set_rect(row, 0, key);
        index.layout().set_int(row, 1, id);
    };
    // Enough keys for a tree of two levels, all inside the query.
    for (std::int64_t id = 1; id <= 6000; ++id) {
        row_t row(index.layout(), nullptr);
        key_row(row, 10 + static_cast<double>(id % 1000) / 100, id);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }
    row_t query(index.layout(), nullptr);
    spatial_key_t all{};
    const double box[4] = {0, 0, 100, 100};
    index.key_of(box, all);
    index.layout().set_rect(query, 0, all);
    word_pair_t id{};
    ASSERT_TRUE(index.probe(query, id, true));
    {
        row_t row(index.layout(), nullptr);
        key_row(row, 50, 7000);
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }
    ASSERT_TRUE(index.rewind());
    std::size_t more = 0;
    while (index.probe(query, id, false))
        ASSERT_LT(++more, 10000u);
    // A probe started afresh sees every key, the one added too.
    std::size_t seen = 0;
    for (bool found = index.probe(query, id, true); found; found = index.probe(query, id, false))
        ++seen;
    EXPECT_EQ(seen, 6001u);
    index.layout().clear_row(query);
}

}  // namespace
