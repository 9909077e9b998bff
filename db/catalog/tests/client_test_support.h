// Shared pieces of the client tests: a schema over a fresh file with the catalogue's client
// factory registered, and a connection to it.
#pragma once

#include "query_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/engine/connection.h"
#include "db/engine/interface_registry.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"

#include <memory>
#include <string>

namespace client_test {

inline std::u16string text_of(const ravel::str_t& text)
{
    return std::u16string(text.c_str(), static_cast<std::size_t>(text.length()));
}

// The client's table object built from the schema's own description of the table (no
// connection: its queries describe themselves but reach no server). Null for an unknown table.
inline kvd::ITable* described_table(kvd::Schema& schema, const char16_t* name)
{
    kvd::arena_t arena;
    kvd::inproc_request_t reply(kvd::arena_list(arena, {kvd::request_table_by_name, 0, 0}), nullptr, nullptr, nullptr);
    schema.describe_table(name, reply);
    reply.rewind();
    std::int32_t found = 0;
    if (!reply.read_int(found) || found == 0)
        return nullptr;
    return kvd::catalogue_client().read_table(reply);
}

// The first table the connection's enumeration of tables lists; null when it lists none.
inline kvd::ref_ptr_t<kvd::ITable> first_listed_table(kvd::Connection& connection)
{
    kvd::ref_ptr_t<kvd::IEnum> all(connection.tables(u""));
    all->reset();
    kvd::IRefCnt* item = nullptr;
    if (!all->next(item))
        return {};
    return kvd::ref_ptr_t<kvd::ITable>(static_cast<kvd::ITable*>(item));
}

class ClientTest : public query_test::QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        kvd::engine_start_clients();
        kvd::install_catalogue_client();
        schema_ = open();
    }
    void TearDown() override
    {
        if (connection_)
            connection_->close();
        connection_.reset();
        schema_.reset();
        kvd::set_catalogue_client_factory(nullptr);
        QueryTest::TearDown();
    }
    // A connection to the schema's database.
    void connect()
    {
        connection_.reset(new kvd::Connection());
        ASSERT_EQ(catalog_test::raised_text([&] { connection_->open(ravel::str_t(file_.c_str())); }),
                  "(nothing raised)");
    }

    std::unique_ptr<kvd::Schema> schema_;
    kvd::ref_ptr_t<kvd::Connection> connection_;
};

// The open and close of a stand-in server that keeps no state of its own.
inline bool stand_in_open(kvd::server_instance_t&, std::int32_t, void** opened)
{
    *opened = nullptr;
    return true;
}
inline void stand_in_close(kvd::server_instance_t&, void**) {}

// A client fixture whose connections may open a stand-in server: a SERVER implementation of the
// test's own three operations, registered under its name until the test ends.
class StandInServerTest : public ClientTest {
protected:
    // Registers the stand-in of the three operations under `name`, a literal (the registry keeps
    // the record, which lives as long as the process).
    template <auto Open, auto Close, auto Dispatch>
    void register_server(const char16_t* name)
    {
        static const kvd::itf_gen_server_stub_t ops{Open, Close, Dispatch};
        static const kvd::server_instance_t record{&ops, kvd::server_interface, name, nullptr};
        ASSERT_EQ(kvd::itf_register_implementation(kvd::server_interface, name, &record, kvd::server_instance_size,
                                                   nullptr, nullptr),
                  0);
        ASSERT_EQ(kvd::itf_enable_implementation(kvd::server_interface, name), 0);
        server_name_ = name;
    }
    // A stand-in whose open and close keep no state.
    template <auto Dispatch>
    void register_server(const char16_t* name)
    {
        register_server<&stand_in_open, &stand_in_close, Dispatch>(name);
    }
    void TearDown() override
    {
        if (server_name_ != nullptr)
            kvd::itf_remove_implementation(kvd::server_interface, server_name_);
        ClientTest::TearDown();
    }

private:
    const char16_t* server_name_ = nullptr;
};

}  // namespace client_test
