// A client commit that cannot be written (as on a full disk) raises and leaves the server's
// transaction as it was; the client's transaction object still names it, so releasing it rolls
// the transaction back instead of leaving it open, holding its changed pages, until the
// connection closes.
#include "builtin_procs_test_support.h"
#include "query_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/catalog/schema.h"
#include "db/engine/connection.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kvd;

namespace {

// A schema over a paged file (a hash file refuses every write after a failed one) and a
// connection to it.
class ConnectionCommitAudit36 : public query_test::QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        engine_start_clients();
        install_catalogue_client();
        auto p = params(file_, storage_kind_paged);
        schema_ = std::make_unique<Schema>(p);
        connection_.reset(new Connection());
        connection_->open(ravel::str_t(file_.c_str()));
    }
    void TearDown() override
    {
        connection_->close();
        connection_.reset();
        schema_.reset();
        set_catalogue_client_factory(nullptr);
        QueryTest::TearDown();
    }

    std::unique_ptr<Schema> schema_;
    ref_ptr_t<Connection> connection_;
};

TEST_F(ConnectionCommitAudit36, CommitThatCannotBeWrittenIsRolledBackWhenItsTransactionGoes)
{
    Trx* trx = connection_->begin_transaction();
    // Pages the transaction changed, which its commit must write.
    builtin_test::change_pages_in(*schema_, schema_->trx_of(trx->handle()));
    std::string raised;
    {
        storage_test::file_size_limit_t full(1024);
        raised = catalog_test::raised_text([&] { connection_->commit(trx); });
    }
    EXPECT_EQ(raised, "storage::Can't write page");
    EXPECT_EQ(schema_->trx_count(), 1u) << "the transaction did not end";
    EXPECT_EQ(trx->Release(), 0);
    EXPECT_EQ(schema_->trx_count(), 0u) << "the transaction outlived its last client reference";
}

}  // namespace
