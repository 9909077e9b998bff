// A select by extent executed again after taking a batch of ids failed on a damaged spatial
// index: it answers what a fresh select over the same index answers, up to the same error.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::raised_text;

namespace {

// The ids a select answers from an execute on until its end or a raise, and the text raised
// ("(nothing raised)" at an end).
using answer_t = std::pair<std::vector<std::int64_t>, std::string>;

answer_t run(RSetSelect& cursor)
{
    arena_t arena;
    inproc_request_t r(arena_list(arena, {request_first_rows, 0, 0, 1, 0, 0}), nullptr, nullptr, nullptr);
    answer_t out;
    out.second = raised_text([&] {
        for (bool first = true; out.first.size() <= 100000; first = false) {
            if (query_test::select_step(cursor, r, first) != 1)
                break;
            kvd_variant_t id;
            read_row_value(r, column_int64_alt, id);
            out.first.push_back(id.Get<std::int64_t>());
        }
    });
    return out;
}

class SelectByExtentAfterAFailure : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // A select of "$OBJECTID$" over the whole grid, as the dispatcher makes it: registered with
    // the schema, which destroys it when it closes.
    RSetSelectExtent& select_all()
    {
        ravel::bbox_t extent;
        extent.state = ravel::bbox_t::finite;
        extent.xmin = extent.ymin = 0;
        extent.xmax = extent.ymax = 1000;
        return *new RSetSelectExtent(*schema_, nullptr, u"points", {u"$OBJECTID$"}, extent);
    }

    std::unique_ptr<Schema> schema_;
};

// The damaged leaf met by the first batch (the search's first step raises) and by the second
// (the first batch was served whole, the second raises partway through its filling).
TEST_F(SelectByExtentAfterAFailure, ExecutedAgainItAnswersWhatAFreshSelectAnswers)
{
    const struct {
        std::size_t leaf;
        std::size_t rows;  // before the error
    } cases[] = {{0, 0}, {39, 32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE("damaged leaf " + std::to_string(c.leaf));
        file_ = path("damaged" + std::to_string(c.leaf) + ".kvd");
        schema_ = open();
        ASSERT_NO_FATAL_FAILURE(query_test::write_points_with_damaged_leaf(*schema_, c.leaf));
        reopen(schema_);
        const answer_t fresh = run(select_all());
        EXPECT_EQ(fresh.first.size(), c.rows);
        EXPECT_EQ(fresh.second.rfind("B-tree node on page ", 0), 0u) << fresh.second;
        RSetSelectExtent& failed = select_all();
        EXPECT_EQ(run(failed), fresh);
        for (int again = 1; again <= 2; ++again) {
            const answer_t next = run(failed);
            EXPECT_EQ(next.second, fresh.second) << "execute " << again;
            EXPECT_TRUE(next.first == fresh.first) << "execute " << again << ": " << next.first.size() << " rows";
        }
        schema_.reset();
    }
}

}  // namespace
