// Connection opens that fail after the database was found: without the in-process client or the
// default log, or with a server that answers the connect without a session. Each raises its own text, leaves
// the connection closed and keeps no use of what the open had taken. And the largest number of
// configured clients, which all start.
#include "db/engine/connection.h"

#include "clients_fixture.h"
#include "connection_fixture.h"
#include "db/engine/clients.h"
#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"
#include "db/runtime/wstr_map.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/connection_audit32.map";
constexpr const char16_t* fake_path = u"/virtual/connection_audit32_fake.map";

// A "SERVER" of its own that answers a connect with a zero session handle.
bool answer_zero_session(server_instance_t&, cli_request_t& request)
{
    if (request.code() == request_connect)
        request.write_word(0);
    request.rewind();
    return true;
}

// One that answers a connect with nothing at all.
bool answer_nothing(server_instance_t&, cli_request_t& request)
{
    request.rewind();
    return true;
}

const itf_gen_server_stub_t zero_session_server{nullptr, nullptr, &answer_zero_session};
const itf_gen_server_stub_t silent_server{nullptr, nullptr, &answer_nothing};

// Stops the logs (the default client first lets its log go), and starts them again.
void stop_logs()
{
    itf_instance_t<client_instance_t> client(client_interface, inproc_client_name);
    ASSERT_TRUE(client);
    client->ops->stop(*client.get());
    logs_stop();
}

void start_logs()
{
    logs_start();
    itf_instance_t<client_instance_t> client(client_interface, inproc_client_name);
    ASSERT_TRUE(client);
    client->ops->init(*client.get(), itf_arguments(client_interface, inproc_client_name));
}

class ConnectionAudit32 : public engine_test::ConnectionFixture {
protected:
    ConnectionAudit32() : ConnectionFixture(db_path) {}

    // Registers a server under fake_path whose operations are `ops`.
    static void register_fake_server(const itf_gen_server_stub_t& ops)
    {
        const server_instance_t record{&ops, server_interface, fake_path, nullptr};
        ASSERT_EQ(itf_register_implementation(server_interface, fake_path, &record, server_instance_size, nullptr,
                                              nullptr),
                  0);
        itf_enable_implementation(server_interface, fake_path);
    }
};

TEST_F(ConnectionAudit32, FailedConnectRaisesItsTextLeavesTheConnectionClosedAndHoldsNothing)
{
    struct case_t {
        const char* what;
        const char16_t* path;
        std::function<void()> prepare;
        std::function<void()> restore;
        const char* error;
    };
    const case_t cases[] = {
        {"no in-process client", db_path, [] { clients_stop(); }, [] { clients_start(); },
         "Impossible to get client in inproc connection"},
        {"no log", db_path, &stop_logs, &start_logs, "Impossible to get log in inproc connection"},
        {"connect answered with session 0", fake_path, [] { register_fake_server(zero_session_server); },
         [] { itf_remove_implementation(server_interface, fake_path); }, "Impossible to connect in inproc connection"},
        {"connect answered with nothing", fake_path, [] { register_fake_server(silent_server); },
         [] { itf_remove_implementation(server_interface, fake_path); }, "Impossible to connect in inproc connection"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const int server_uses = itf_use_count(server_interface, c.path);
        const int client_uses = itf_use_count(client_interface, inproc_client_name);
        const int log_uses = itf_use_count(u"LOG", default_log_name);
        EXPECT_EQ(raised([&] { connection_->open(ravel::str_t(c.path)); }), c.error);
        EXPECT_FALSE(connection_->connected());
        EXPECT_EQ(connection_->session_handle(), 0u);
        EXPECT_EQ(connection_->implementation(), nullptr);
        EXPECT_EQ(itf_use_count(server_interface, c.path), server_uses) << "the server's block was kept";
        EXPECT_EQ(itf_use_count(client_interface, inproc_client_name), client_uses) << "the client's block was kept";
        EXPECT_EQ(itf_use_count(u"LOG", default_log_name), log_uses) << "the log's block was kept";
        EXPECT_EQ(raised([&] { connection_->begin_transaction(); }), "Connection closed");
        c.restore();
    }
    // The connection opens on the database once the client is back, and the database still
    // closes at once when the connection is done.
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    EXPECT_EQ(schema_->session_count(), 1u);
    ASSERT_TRUE(connection_->close());
    database_.close();
    EXPECT_EQ(Schema::live(), 0) << "a failed open still holds the database";
}

using ClientsAudit32 = engine_test::ClientsFixture;

// "Client.Number" may name up to 1024 clients besides the default one: at the limit every one
// of them starts (each holding its own log instance) and stops again.
TEST_F(ClientsAudit32, LargestNumberOfClientsStartsEveryOne)
{
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Client.Number", u"1024");
    for (int i = 1; i <= max_clients; ++i) {
        config_set_value(engine_config_section, config_key(u"Client%d.Name", i), config_key(u"client%d", i));
        config_set_value(engine_config_section, config_key(u"Client%d.Class", i), u"client_inproc");
    }
    clients_start();
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), max_clients + 1);
    const wstr_text_map_t* last = itf_arguments(client_interface, u"client1024");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::u16string(last->find(u"name")), u"client1024");
    clients_stop();
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0);
    EXPECT_EQ(itf_arguments(client_interface, u"client1024"), nullptr);
}

}  // namespace
