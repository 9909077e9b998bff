// A further look at the select cursors: select lists that name a column or "$OBJECTID$" more
// than once, and selects by ids whose ids repeat, go backwards or lie at the ends of the id range.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/dispatcher.h"
#include "db/engine/request.h"
#include "db/runtime/request_items.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;

namespace {

using names_t = std::vector<std::u16string>;

class RecordSetAudit31 : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // "pairs" (a int, b int): a = 3 * id, b = -id, for ids 1, 2, 4, 5, 9; reopened.
    void build_pairs()
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int)};
        TableDef* t = schema_->create_table(nullptr, u"pairs", 2, columns, nullptr);
        std::vector<query_test::value_t> a, b;
        for (const std::int64_t id : ids_) {
            a.push_back(query_test::integer(3 * id));
            b.push_back(query_test::integer(-id));
        }
        query_test::write_column(*schema_, *t, 0, ids_, a);
        query_test::write_column(*schema_, *t, 1, ids_, b);
        reopen(schema_);
    }

    // "shared" (a int, b string) as a damaged catalogue leaves it: both root records name the
    // tree of "a", which holds 7 for every id; reopened.
    void build_shared()
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_string)};
        TableDef* t = schema_->create_table(nullptr, u"shared", 2, columns, nullptr);
        query_test::write_column(*schema_, *t, 0, ids_,
                                 std::vector<query_test::value_t>(ids_.size(), query_test::integer(7)));
        t->getroot(1).root = t->getroot(0).root;
        reopen(schema_);
    }

    // A cursor as the dispatcher makes it: on the heap, registered with the schema, which
    // destroys it when it closes.
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }

    // Every row from execute on, each value as a number (an int column's widened).
    static std::vector<std::vector<std::int64_t>> rows(RSetSelect& cursor, const std::vector<std::int32_t>& types)
    {
        std::vector<std::vector<std::int64_t>> out;
        for (const auto& row : query_test::select_rows(cursor, types)) {
            std::vector<std::int64_t> numbers;
            for (const kvd_variant_t& v : row)
                numbers.push_back(v.type() == kvd_int ? v.Get<std::int32_t>() : v.Get<std::int64_t>());
            out.push_back(numbers);
        }
        return out;
    }

    const std::vector<std::int64_t> ids_ = {1, 2, 4, 5, 9};
    std::unique_ptr<Schema> schema_;
};

// A column named twice is walked by two scans of one tree, "$OBJECTID$" twice is the id twice:
// every row carries each value as often as it is named, and the select ends with the table.
TEST_F(RecordSetAudit31, SelectListNamingAColumnTwiceGivesItTwicePerRow)
{
    build_pairs();
    auto& cursor = make<RSetSelect>(u"pairs", names_t{u"b", u"$OBJECTID$", u"a", u"b", u"$OBJECTID$"});
    const auto got = rows(cursor, {column_int, column_int64_alt, column_int, column_int, column_int64_alt});
    std::vector<std::vector<std::int64_t>> expected;
    for (const std::int64_t id : ids_)
        expected.push_back({-id, id, 3 * id, -id, id});
    EXPECT_EQ(got, expected);
}

// A select by ids answers each id the table holds, in the order asked and as often as asked
// (backwards too); ids it does not hold, the ends of the id range among them, give no row.
TEST_F(RecordSetAudit31, SelectByIdsAnswersRepeatedAndBackwardIdsAndSkipsTheRangesEnds)
{
    build_pairs();
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::int64_t> asked = {9, 9, 5, lowest, 1, highest, -1, 0, 4, 10, 2, 2};
    auto& cursor = make<RSetSelectIDs>(u"pairs", names_t{u"$OBJECTID$", u"a"}, asked);
    const auto got = rows(cursor, {column_int64_alt, column_int});
    std::vector<std::vector<std::int64_t>> expected;
    for (const std::int64_t id : {9, 9, 5, 1, 4, 2, 2})
        expected.push_back({id, 3 * id});
    EXPECT_EQ(got, expected);

    // "$OBJECTID$" alone walks the first column's tree for the ids as well.
    auto& ids_only = make<RSetSelectIDs>(u"pairs", names_t{u"$OBJECTID$"}, asked);
    std::vector<std::vector<std::int64_t>> ids_expected;
    for (const std::int64_t id : {9, 9, 5, 1, 4, 2, 2})
        ids_expected.push_back({id});
    EXPECT_EQ(rows(ids_only, {column_int64_alt}), ids_expected);
}

// A damaged catalogue whose root records give two columns of different types one tree: the page
// cache keeps one tree per root, opened with the layout of the column that asked first, so the
// other column would read its values from slots of another type (a string read from an integer's
// slot). Opening the select refuses it, whichever column comes first; a column of the tree's own
// type alone still reads.
TEST_F(RecordSetAudit31, ColumnsNamingOneTreeOfAnotherTypeAreRefused)
{
    build_shared();
    for (const names_t& names : {names_t{u"a", u"b"}, names_t{u"b", u"a"}}) {
        reopen(schema_);
        EXPECT_EQ(catalog_test::raised_text([&] { make<RSetSelect>(u"shared", names); }),
                  "damaged table: column tree of another type");
    }
    reopen(schema_);
    auto& a = make<RSetSelect>(u"shared", names_t{u"$OBJECTID$", u"a"});
    std::vector<std::vector<std::int64_t>> expected;
    for (const std::int64_t id : ids_)
        expected.push_back({id, 7});
    EXPECT_EQ(rows(a, {column_int64_alt, column_int}), expected);
}

// The same damage met by an index fill (request 19): the column is refused as a select refuses
// it, rather than its key copied from slots of another type; the fill fails as over any damaged
// table, and the definition is not kept.
TEST_F(RecordSetAudit31, IndexFillOverAColumnNamingATreeOfAnotherTypeIsRefused)
{
    build_shared();
    // A select of "a" opens the shared tree with its integer rows.
    auto& a = make<RSetSelect>(u"shared", names_t{u"a"});
    EXPECT_EQ(rows(a, {column_int}).size(), ids_.size());

    arena_t arena;
    const auto text = [&](const char16_t* value) { return reinterpret_cast<item_t>(arena.dup_wide_string(value)); };
    const item_t* names = arena_list(arena, {text(u"b")});
    inproc_request_t r(arena_list(arena, {request_create_index, 0, 0, text(u"shared"), 1, reinterpret_cast<item_t>(names), text(u"")}),
                       nullptr, nullptr, nullptr);
    EXPECT_EQ(catalog_test::raised_text([&] { dispatch_request(*schema_, r); }), "damaged table: column tree of another type");
    TableDef* t = schema_->find_table(u"shared");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->index_count(), 0);
}

}  // namespace
