// Index creation (request 19) through an in-process kvd::Connection: a client fixture that makes
// indexes through its connection and reopens the database, and what a select by extent (request
// 13) answers once an index is made.
#pragma once

#include "client_test_support.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace client_test {

// The object ids a select by extent of the window answers, through the connection's select
// record set; {-1} for a table the connection does not know.
inline std::vector<std::int64_t> ids_within(kvd::Connection& connection, const char16_t* table, double xmin,
                                            double ymin, double xmax, double ymax)
{
    using namespace kvd;
    ref_ptr_t<ITable> t(connection.table(table));
    if (!t)
        return {-1};
    ref_ptr_t<IQuery> query(t->new_spatial_select(ravel::bbox_t{ravel::bbox_t::finite, xmin, xmax, ymin, ymax}));
    const char16_t* names[] = {u"$OBJECTID$"};
    query->set_columns(1, names);
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    std::vector<std::int64_t> ids;
    for (bool more = rows->execute(false); more; more = rows->next())
        ids.push_back(rows->value(0)->Get<std::int64_t>());
    return ids;
}

class IndexRequestTest : public ClientTest {
protected:
    // Checkpoints and reopens the database, and connects to it.
    void reopen_and_connect()
    {
        if (connection_)
            connection_->close();
        connection_.reset();
        reopen(schema_);
        connect();
    }
    bool create_index(const char16_t* table, std::initializer_list<const char16_t*> columns, const char16_t* parameters)
    {
        std::vector<const char16_t*> list(columns);
        return connection_->create_index(table, static_cast<std::int32_t>(list.size()), list.data(), parameters);
    }
};

}  // namespace client_test
