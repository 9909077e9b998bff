// The extent a client table object reports for the four numbers of its description.
#include "client_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

using namespace kvd;

namespace {

// All four numbers 0 is how the server says "no shape has an extent", so only that is no box.
// Shapes lying on an axis, reaching the origin from one side, give a box with three zeros: any
// one number not 0 makes it an ordinary extent, whichever of the four it is.
TEST(TableExtent, OneNumberNotZeroIsAnExtent)
{
    struct case_t {
        double xmin, ymin, xmax, ymax;
    };
    const case_t cases[] = {
        {-3, 0, 0, 0},
        {0, -3, 0, 0},
        {0, 0, 3, 0},
        {0, 0, 0, 3},
    };
    for (const case_t& c : cases) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_table_by_name, 0, 0}), nullptr, nullptr, nullptr);
        reply.write_string(u"axis");
        reply.write_string(u"");
        reply.write_int(1);
        reply.write_string(u"GEOM");
        reply.write_int(column_shape);
        reply.write_string(u"");
        for (const double number : {c.xmin, c.ymin, c.xmax, c.ymax})
            reply.write_double(number);
        reply.write_int(0);
        reply.rewind();
        ref_ptr_t<ITable> table(catalogue_client().read_table(reply));
        ravel::bbox_t box;
        ASSERT_TRUE(table->extent(box));
        EXPECT_EQ(box.state, ravel::bbox_t::finite) << c.xmin << " " << c.ymin << " " << c.xmax << " " << c.ymax;
        EXPECT_EQ(box.xmin, c.xmin);
        EXPECT_EQ(box.ymin, c.ymin);
        EXPECT_EQ(box.xmax, c.xmax);
        EXPECT_EQ(box.ymax, c.ymax);
    }
}

}  // namespace
