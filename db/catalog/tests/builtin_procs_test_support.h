// Shared helpers of the built-in procedure tests: argument cells, a cursor standing in for the
// running statement, a machine context over a real schema with a session and a transaction, and
// new pages a transaction must write when it commits.
#pragma once

#include "catalog_test_support.h"

#include "core/str.h"
#include "db/catalog/builtin_procs.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage_file.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace builtin_test {

// The cell points at the caller's string, which outlives the call (the machine owns argument
// strings; the test's locals stand in for them).
inline kvd::value_cell_t string_cell(ravel::str_t& text)
{
    kvd::value_cell_t c{};
    c.set_string(&text);
    return c;
}

inline kvd::value_cell_t int_cell(std::int32_t v)
{
    kvd::value_cell_t c{};
    c.set_int(v);
    return c;
}

inline kvd::value_cell_t int64_cell(std::int64_t v)
{
    kvd::value_cell_t c{};
    c.set_int64(v);
    return c;
}

inline kvd::value_cell_t double_cell(double v)
{
    kvd::value_cell_t c{};
    c.set_double(v);
    return c;
}

// A procedure body that answers the int `answer`: callbacks told apart by what they answer.
template <std::int32_t answer>
kvd::value_cell_t* answers(kvd::value_cell_t* result, kvd::builtin_context_t&, kvd::value_cell_t*)
{
    result->clear();
    result->set_int(answer);
    return result;
}

// A cursor standing in for the running statement; counts its destructions.
class statement_double_t final : public kvd::cursor_t {
public:
    statement_double_t(kvd::cursor_registry_t* registry, kvd::server_trx_t* trx, int& deleted)
        : cursor_t(registry, trx), deleted_(deleted)
    {
    }
    ~statement_double_t() override { ++deleted_; }
    int execute(kvd::cli_request_t&) override { return 0; }
    int fetch(kvd::cli_request_t&) override { return 0; }

private:
    int& deleted_;
};

// New pages of `trx`, waiting in the cache: the transaction must write them when it commits.
inline void change_pages_in(kvd::Schema& schema, kvd::server_trx_t* trx)
{
    kvd::page_cache_t& cache = schema.page_cache();
    for (int i = 0; i < 4; ++i) {
        std::uint32_t id = 0;
        kvd::page_copy_t* page = cache.new_page(trx, id);
        ASSERT_NE(page, nullptr);
        std::memset(page->image(), 0, page->size());
        page->set_word(1, 1);
        page->payload()[0] = static_cast<std::uint8_t>(i + 1);
        cache.unpin_page(page, trx, false);
    }
}

// A schema with a session, and a machine context whose current transaction is one of the
// session's. A derived fixture may change how the database is made (adjust).
class ProcedureSchemaTest : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { kvd::install_compressor_factory(); }
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("procs.kvd");
        open_params_ = params(file_, kvd::storage_kind_hash);
        adjust(open_params_);
        schema_ = std::make_unique<kvd::Schema>(open_params_);
        session_ = schema_->open_session(0);
        context_.schema = schema_.get();
        context_.session = session_;
        context_.transaction = schema_->begin_trx(session_);
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    virtual void adjust(kvd::database_open_params_t&) {}

    std::u16string file_;
    kvd::database_open_params_t open_params_;
    std::unique_ptr<kvd::Schema> schema_;
    kvd::server_session_t* session_ = nullptr;
    kvd::builtin_context_t context_;
};

// A database of small pages, so that a file size limit can stop any page past the first.
class SmallPageSchemaTest : public ProcedureSchemaTest {
protected:
    void adjust(kvd::database_open_params_t& p) override
    {
        p.new_file_kind = kvd::storage_kind_paged;
        p.page_size = 1024;
    }
};

}  // namespace builtin_test
