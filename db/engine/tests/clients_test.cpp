/*
 * Starts and stops the engine's clients under different settings and checks which clients come up,
 * with what arguments, and which settings are refused. The fixture brings up resources, the
 * interface registry and the logs first, and each test then writes its settings before calling
 * clients_start, which reads them. The use count of the default log serves as the measure: each
 * running client holds one instance, so the count gives the number of distinct clients and must
 * fall back to 0 after clients_stop.
 */
#include "db/engine/clients.h"

#include "clients_fixture.h"
#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/runtime/wstr_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvd;

class Clients : public engine_test::ClientsFixture {
protected:
    // The text clients_start raised, or "(nothing raised)".
    static std::string start_error()
    {
        // Errors arrive as thrown C strings; an exception of another type passes through and fails
        // the test.
        try {
            clients_start();
        } catch (const char* text) {
            return text;
        }
        return "(nothing raised)";
    }
    // Settings naming a second client "second" whose argument `number` is "port" = "7".
    static void configure_second_client(const char16_t* count, const char16_t* number)
    {
        config_add_section(nullptr, engine_config_section);
        config_set_value(engine_config_section, u"Client.Number", u"1");
        config_set_value(engine_config_section, u"Client1.Name", u"second");
        config_set_value(engine_config_section, u"Client1.Class", u"client_inproc");
        config_set_value(engine_config_section, u"Client1.Arg.Number", count);
        // `number` becomes part of the key: u"1024" gives "Client1.Arg1024.Name" and
        // "Client1.Arg1024.Value". It is independent of `count`, so a test can place the argument
        // at any position within or beyond the count.
        const std::u16string key = u"Client1.Arg" + std::u16string(number);
        config_set_value(engine_config_section, (key + u".Name").c_str(), u"port");
        config_set_value(engine_config_section, (key + u".Value").c_str(), u"7");
    }
};

TEST_F(Clients, DefaultClientHoldsTheDefaultLogWhileRunning)
{
    clients_start();
    EXPECT_EQ(itf_instance_size(client_interface), client_instance_size);
    itf_instance_t<client_instance_t> client(client_interface, inproc_client_name);
    ASSERT_TRUE(client);
    EXPECT_EQ(std::u16string(client->class_name), u"client_inproc");
    EXPECT_NE(client->state->log, nullptr);
    EXPECT_EQ(client->ops->transport(*client.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 1);
    // Released by hand because the handle would otherwise still be held when clients_stop runs.
    client.release();
    clients_stop();
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0);
    EXPECT_FALSE(itf_is_declared(client_interface));
}

TEST_F(Clients, ConfiguredClientIsAnInstanceOfTheClass)
{
    configure_second_client(u"1", u"1");
    clients_start();
    // One instance is held by the default client, which starts without being configured, and one
    // by "second".
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 2);
    const wstr_text_map_t* arguments = itf_arguments(client_interface, u"second");
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(std::u16string(arguments->find(u"port")), u"7");
    // No Arg entry sets "class"; it comes from the Client1.Class setting and is found among the
    // arguments.
    EXPECT_EQ(std::u16string(arguments->find(u"class")), u"client_inproc");
    clients_stop();
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0);
}

TEST_F(Clients, CountOutsideItsRangeRaises)
{
    config_add_section(nullptr, engine_config_section);
    for (const char16_t* count : {u"-1", u"1025"}) {
        config_set_value(engine_config_section, u"Client.Number", count);
        EXPECT_EQ(start_error(), "Incorrect number of clients");
    }
    // This test never calls clients_stop, so the interface is undeclared by hand before TearDown
    // stops the registry.
    itf_undeclare(client_interface);
}

// A damaged argument count is refused before the client is made, instead of reading settings
// for every number up to it; the largest count allowed still starts.
TEST_F(Clients, ArgumentCountBeyondItsLimitRaises)
{
    // The count of 0 is overwritten before any start. Placing the argument at 1024 means the
    // lookup of "port" at the end succeeds only if the last allowed position is read.
    configure_second_client(u"0", u"1024");
    for (const char16_t* count : {u"1025", u"2147483647"}) {
        config_set_value(engine_config_section, u"Client1.Arg.Number", count);
        EXPECT_EQ(start_error(), "Incorrect number of clients");
        EXPECT_EQ(itf_arguments(client_interface, u"second"), nullptr);
        // Stopping after the refused start lets the next pass begin from a stopped state.
        clients_stop();
    }
    config_set_value(engine_config_section, u"Client1.Arg.Number", u"1024");
    clients_start();
    const wstr_text_map_t* arguments = itf_arguments(client_interface, u"second");
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(std::u16string(arguments->find(u"port")), u"7");
    clients_stop();
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0);
}

// Settings naming one client twice (or the default client again) start it twice: it keeps one
// log instance, and its stop leaves the log free to be removed.
TEST_F(Clients, ClientNamedTwiceHoldsOneLogInstance)
{
    struct case_t {
        std::vector<const char16_t*> names;
        // Includes the default client: "second" named twice gives 2, while naming only the default
        // client gives 1.
        int clients;  // distinct clients, each holding one log instance
    };
    const case_t cases[] = {
        {{u"client_inproc"}, 1},
        {{u"second", u"second"}, 2},
        {{u"second", u"client_inproc", u"second"}, 2},
    };
    for (const case_t& c : cases) {
        config_add_section(nullptr, engine_config_section);
        const std::string count = std::to_string(c.names.size());
        config_set_value(engine_config_section, u"Client.Number", std::u16string(count.begin(), count.end()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            // Settings count clients from 1, so names[0] goes to Client1.Name.
            const int number = static_cast<int>(i) + 1;
            config_set_value(engine_config_section, config_key(u"Client%d.Name", number), c.names[i]);
            config_set_value(engine_config_section, config_key(u"Client%d.Class", number), u"client_inproc");
        }
        clients_start();
        EXPECT_EQ(itf_use_count(u"LOG", default_log_name), c.clients) << c.names.size();
        clients_stop();
        EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0) << c.names.size();
        EXPECT_FALSE(itf_is_declared(client_interface));
        // Drops this case's settings, so the next one starts from an empty section.
        config_free();
    }
}

using ClientsDeathTest = Clients;

TEST_F(ClientsDeathTest, InitWithoutANameEndsTheProcess)
{
    // In this style the child process runs the test again from its beginning, so it performs its
    // own clients_start before reaching init.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    clients_start();
    itf_instance_t<client_instance_t> client(client_interface, inproc_client_name);
    ASSERT_TRUE(client);
    // Null arguments leave init without a name. Only the child exits, so the parent still goes on
    // to release and stop.
    EXPECT_EXIT(client->ops->init(*client.get(), nullptr), testing::ExitedWithCode(1),
                "ERROR: you should define 'name' argument for client");
    client.release();
    clients_stop();
}

}  // namespace
