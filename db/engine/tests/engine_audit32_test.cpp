// Engine start and stop, database open and close, and the start-up framework under failures
// met midway: what a failed close or a failed client start leaves behind, and whether the
// engine and the other open databases can go on afterwards.
#include "db/engine/database.h"

#include "db/engine/clients.h"
#include "db/engine/config_tree.h"
#include "db/engine/connection.h"
#include "db/engine/interface_registry.h"
#include "db/engine/plugins.h"
#include "db/engine/resources.h"
#include "db/engine/server_interface.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

using namespace kvd;
using engine_test::connection_opens;
using engine_test::raised;

constexpr const char16_t* path_a = u"/virtual/audit32_a.map";
constexpr const char16_t* path_b = u"/virtual/audit32_b.map";

using EngineAudit32 = engine_test::EngineTest;

// A catalogue whose Schema of path_b runs out of memory on its way out, after it is gone.
void install_failing_destroy_of_b()
{
    set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                       [](Schema* schema) {
                           const bool fail = schema->path() == path_b;
                           delete schema;
                           if (fail)
                               throw std::bad_alloc();
                       });
}

// A close that runs out of memory while its Schema goes still closes the holder: it dropped its
// engine use already, so a holder left open would drop a second one at its next close (or at
// its destruction) and stop the engine under the other open database.
TEST_F(EngineAudit32, CloseRunningOutOfMemoryLeavesTheHolderClosed)
{
    install_failing_destroy_of_b();
    database_t open;
    open.open(path_a, nullptr, 0, 0, 0, 0);
    {
        database_t failing;
        failing.open(path_b, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(engine_use_count(), 2);
        EXPECT_THROW(failing.close(), std::bad_alloc);
        EXPECT_FALSE(failing.is_open());
        EXPECT_EQ(failing.schema(), nullptr);
        EXPECT_EQ(Schema::live(), 1);
        EXPECT_EQ(engine_use_count(), 1);
        failing.close_if_open();  // nothing left to close
        EXPECT_EQ(raised([&] { failing.close(); }), "KVD Database has not been opened");
    }
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_TRUE(engine_running());
    EXPECT_TRUE(itf_is_declared(client_interface));
    EXPECT_TRUE(connection_opens(path_a));
    // The holder opens again, and its next close goes through.
    database_t again;
    again.open(path_b, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(engine_use_count(), 2);
    EXPECT_THROW(again.close(), std::bad_alloc);
    EXPECT_EQ(engine_use_count(), 1);
    open.close();
    EXPECT_EQ(Schema::live(), 0);
}

// The last holder's close that runs out of memory still tears the engine down.
TEST_F(EngineAudit32, LastCloseRunningOutOfMemoryStillTearsTheEngineDown)
{
    install_failing_destroy_of_b();
    database_t failing;
    failing.open(path_b, nullptr, 0, 0, 0, 0);
    EXPECT_THROW(failing.close(), std::bad_alloc);
    EXPECT_FALSE(failing.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    EXPECT_FALSE(itf_is_declared(server_interface));
}

// A client start that raises (a damaged client count) at an open while the engine has another
// use (a caller that started it) is taken down again: the next open, once the setting is mended,
// starts the clients, and its connections open.
TEST_F(EngineAudit32, ClientStartThatRaisedIsTriedAgainAtTheNextOpen)
{
    ASSERT_TRUE(engine_start());
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Client.Number", u"-1");
    {
        database_t db;
        EXPECT_EQ(raised([&] { db.open(path_a, nullptr, 0, 0, 0, 0); }), "Incorrect number of clients");
        EXPECT_FALSE(db.is_open());
        EXPECT_EQ(engine_use_count(), 1);
        EXPECT_FALSE(itf_is_declared(client_interface));

        config_set_value(engine_config_section, u"Client.Number", u"0");
        db.open(path_a, nullptr, 0, 0, 0, 0);
        EXPECT_TRUE(itf_is_declared(client_interface));
        EXPECT_TRUE(connection_opens(path_a));
        db.close();
    }
    EXPECT_TRUE(engine_stop());
    EXPECT_FALSE(itf_is_declared(client_interface));
    engine_teardown();
}

// The largest plug-in count a configuration may give is still read in full: every number up to
// it is tried, and the plug-in the last one names is loaded.
TEST(EngineAudit32Plugins, CountAtTheLimitReachesItsLastNumber)
{
    ASSERT_EQ(resources_start(), 0);
    const std::string folder = ORTELLE_TEST_PLUGIN_DIR;
    const std::u16string wide_folder(folder.begin(), folder.end());
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder", wide_folder);
    config_set_value(engine_config_section, u"Plugins.Number", u"1024");
    config_set_value(engine_config_section, u"Plugin1024.Source", u"test_plugin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugins_start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Incorrect number of plug-ins"), std::string::npos);
    EXPECT_EQ(plugin_count(), 1);
    EXPECT_EQ(plugin_use_count(wide_folder + u"/test_plugin.so"), 1);
    unregister_slot_resource(u"test_plugin", u"loaded");
    plugins_stop();
    resources_stop();
    config_free();
}

// A key set again takes the new value and its reading; readings stop at the 32-bit limits on
// both sides.
TEST(EngineAudit32Config, ValuesAndTheirIntegerReadings)
{
    config_add_section(nullptr, engine_config_section);
    struct case_t {
        const char16_t* value;
        std::int32_t reading;
    };
    const case_t cases[] = {{u"5", 5},
                            {u"x", 0},
                            {u"2147483647", INT32_MAX},
                            {u"2147483648", INT32_MAX},
                            {u"-2147483648", INT32_MIN},
                            {u"-2147483649", INT32_MIN},
                            {u"-99999999999999999999", INT32_MIN},
                            {u"-3", -3}};
    for (const case_t& c : cases) {
        ASSERT_EQ(config_set_value(engine_config_section, u"Log.Number", c.value), 0);
        EXPECT_EQ(config_get_string(engine_config_section, u"Log.Number"), c.value);
        EXPECT_EQ(config_get_int(engine_config_section, u"Log.Number"), c.reading) << c.reading;
    }
    config_free();
}

// A copy callback may give the new record state of its own (the in-process client's does), so a
// name that is taken is refused before the class is copied: the refused copy would be lost. The
// clients' start instantiates the default client under its class's own name at every start.
TEST(EngineAudit32Registry, InstantiatingATakenNameMakesNoCopy)
{
    ASSERT_EQ(resources_start(), 0);
    ASSERT_EQ(itf_registry_start(), 0);
    static int copies = 0;
    copies = 0;
    struct record_t {
        const void* ops;
        int value;
    };
    const auto copy = [](void* new_record, const void* class_record) {
        ++copies;
        std::memcpy(new_record, class_record, sizeof(record_t));
    };
    ASSERT_EQ(itf_declare(u"TEST", sizeof(record_t)), 0);
    const record_t record{nullptr, 1};
    ASSERT_EQ(itf_register_implementation(u"TEST", u"cls", &record, sizeof(record_t), copy, nullptr), 0);
    EXPECT_EQ(itf_instantiate(u"TEST", u"cls", u"inst"), 0);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(itf_instantiate(u"TEST", u"cls", u"inst"), -1);
    EXPECT_EQ(itf_instantiate(u"TEST", u"cls", u"cls"), -1);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"inst"), 0);
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"cls"), 0);
    EXPECT_EQ(itf_undeclare(u"TEST"), 0);
    itf_registry_stop();
    resources_stop();
}

// The "SERVER" declaration that cannot be made (no interface registry) ends the process.
TEST(EngineAudit32DeathTest, ServerInterfaceThatCannotBeDeclaredEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(itf_is_declared(server_interface));
    EXPECT_EXIT(declare_server_interface(), testing::ExitedWithCode(1), "Can't declare interface");
}

}  // namespace
