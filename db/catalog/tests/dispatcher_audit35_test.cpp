// The request dispatcher through an in-process kvd::Connection: catalogue changes refused by a
// map that cannot be written.
#include "index_request_support.h"

#include "db/catalog/dispatcher.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

class DispatcherAudit35 : public client_test::IndexRequestTest {};

}  // namespace

// A map another program holds open for reading cannot be written: a change of a table's or a
// column's text is refused ("this file is read only") and must leave the definition as it was,
// not take effect in memory and reach the file with the next change that can be written.
TEST_F(DispatcherAudit35, TextChangeRefusedByAMapThatCannotBeWrittenChangesNothing)
{
    struct case_t {
        const char* request;
        std::function<void(Connection&)> change;
    };
    const column_info_t narrowed = column(u"geom", column_shape, u"xmin=0;xmax=5;ymin=0;ymax=5;");
    const case_t cases[] = {
        {"table text", [](Connection& c) { c.set_table_text(u"roads", u"changed=1;"); }},
        {"column text", [&](Connection& c) { c.alter_column_meta(u"roads", 3, narrowed); }},
    };
    connection_.reset();
    schema_.reset();
    file_ += u".paged";  // a paged file: its writer needs the file alone
    database_open_params_t paged = params(file_, storage_kind_paged);
    schema_ = std::make_unique<Schema>(paged);
    query_test::write_roads(*schema_);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.request);
        reopen_and_connect();
        const auto texts = [this] {
            TableDef* roads = schema_->find_table(u"roads");
            return roads->param_text() + u"|" + roads->column(3).text;
        };
        const std::u16string before = texts();
        {
            basic_file_io_t reader;
            ASSERT_TRUE(reader.open(ravel::str_t(file_.c_str()), 8192, 0, false));
            EXPECT_EQ(raised_text([&] { c.change(*connection_); }), "this file is read only");
            EXPECT_EQ(texts(), before);
        }
        // Once the map can be written again, another change stores only itself.
        EXPECT_EQ(raised_text([&] { connection_->set_table_text(u"empty", u"later=1;"); }), nothing_raised);
        reopen_and_connect();
        EXPECT_EQ(texts(), before);
        EXPECT_EQ(schema_->find_table(u"empty")->param_text(), u"later=1;");
    }
}
