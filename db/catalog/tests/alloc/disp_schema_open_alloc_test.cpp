// The open of a map (its catalogue chains and every definition read back) with each allocation
// failing in turn: the open is refused cleanly, never with a claim of damage, nothing leaks (a
// section name read from the registry was kept when its copy failed), and a later open of the
// same file reads the same catalogue.
#include "disp_alloc_support.h"

#include <string>

using namespace kvd;
using disp_alloc::out_of_memory_text;
using disp_alloc::outcome_t;

namespace {

class DispSchemaOpenAlloc : public disp_alloc::DispAllocTest {};

TEST_F(DispSchemaOpenAlloc, AnOpenThatRunsOutOfMemoryIsRefusedAndTheNextOneReadsAll)
{
    // Two indexes and a changed text, so that every kind of definition is read back.
    const char16_t* n[] = {u"n"};
    const char16_t* geom[] = {u"geom"};
    ASSERT_TRUE(connection_->create_index(u"roads", 1, n, u""));
    ASSERT_TRUE(connection_->create_index(u"roads", 1, geom, u""));
    ASSERT_TRUE(connection_->set_table_text(u"roads", u"kind=road;lanes=2;"));
    reopen_and_connect();
    const std::vector<std::uint8_t> reference = catalogue();
    disconnect();
    schema_.reset();
    const std::int64_t failed = sweep([&] { schema_ = open(); },
                                      [&](const outcome_t& o) {
                                          if (!o.raised.empty()) {
                                              // The storage refuses with its own texts when
                                              // it cannot be made or its file's cache cannot.
                                              EXPECT_TRUE(out_of_memory_text(o.raised) || o.raised == "Can't create storage" ||
                                                          o.raised == "GDBM fatal error")
                                                  << o.raised << " allocation " << o.n;
                                              EXPECT_EQ(schema_, nullptr);
                                              schema_ = open();
                                          }
                                          ASSERT_NE(schema_, nullptr);
                                          connect();
                                          EXPECT_EQ(catalogue(), reference) << "allocation " << o.n;
                                          EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
                                          disconnect();
                                          schema_.reset();
                                      });
    EXPECT_GT(failed, 10);
    schema_ = open();
    connect();
}

}  // namespace
