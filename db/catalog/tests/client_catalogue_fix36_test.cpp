// A cached table released on another thread while the connection's owner fills its table cache:
// the release probes the cache under the connection's lock. The race itself is shown by a
// thread sanitizer build (the address sanitizer sees no fault in it); here the cache and the
// connection's closing when nothing else holds it must come out right.
#include "client_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

class ClientCatalogueRace : public client_test::ClientTest {};

std::u16string table_name(int i)
{
    const std::string digits = std::to_string(i);
    return u"t" + std::u16string(digits.begin(), digits.end());
}

TEST_F(ClientCatalogueRace, TableReleasedOnAnotherThreadWhileTheCacheFills)
{
    constexpr int tables = 150;
    const column_info_t columns[] = {column(u"v", column_int)};
    for (int i = 0; i < tables; ++i)
        schema_->create_table(nullptr, table_name(i).c_str(), 1, columns, nullptr);
    auto* c = new Connection();
    ASSERT_EQ(raised_text([&] { c->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
    // Held by the cache alone: each release on the other thread brings it back to the cache's
    // one reference and has the connection probe whether anything else holds it.
    ITable* first = c->table(u"t0");
    ASSERT_NE(first, nullptr);
    first->Release();
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            first->AddRef();
            first->Release();
        }
    });
    std::string raised = raised_text([&] {
        for (int i = 1; i < tables; ++i) {
            ITable* t = c->table(table_name(i).c_str());
            if (t != nullptr)
                t->Release();
        }
    });
    done = true;
    other.join();
    EXPECT_EQ(raised, "(nothing raised)");
    EXPECT_EQ(c->cached_table_count(), static_cast<std::size_t>(tables));
    EXPECT_EQ(schema_->session_count(), 1u);
    // Held by its cached tables alone, the connection closes.
    c->Release();
    EXPECT_EQ(schema_->session_count(), 0u);
}

}  // namespace
