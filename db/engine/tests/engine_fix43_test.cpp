// An engine start that fails once the plug-ins start, while a stop run to take it down again
// raises as well: the caller is told why the start failed (an engine error's text lies in the
// thread's one buffer, which the stop's error must not have written over), and the engine is
// taken down whole, so it starts again afterwards. And a built-in procedure registrar that raises
// while a plug-in adds its procedure: the refusal reaches the plug-in as add_shcall's -1, never
// as the raised error crossing into its code.
#include "db/engine/config_tree.h"
#include "db/engine/engine.h"
#include "db/engine/resources.h"
#include "db/runtime/error.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using namespace kvd;
using engine_test::raised;

// The engine's start loads the test plug-in that adds a built-in procedure as it starts.
void configure_proc_plugin()
{
    const std::string folder = ORTELLE_TEST_PLUGIN_DIR;
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder", std::u16string(folder.begin(), folder.end()));
    config_set_value(engine_config_section, u"Plugins.Number", u"1");
    config_set_value(engine_config_section, u"Plugin1.Source", u"proc_plugin");
}

class EngineStartFix43 : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        set_engine_plugins_stop_hook(nullptr);
        set_builtin_proc_registrar(nullptr);
        engine_test::EngineTest::TearDown();
    }
};

void raise_refused()
{
    throw_engine_error("procedure refused");
}

// Offers the plug-in a failure that raises the engine's error as the plug-in starts.
int offering_a_failure(const void*)
{
    resource_register(u"proc_plugin.fail", reinterpret_cast<void*>(&raise_refused));
    return 0;
}

TEST_F(EngineStartFix43, AFailedStartRaisesItsOwnErrorWhenAStopRaisesToo)
{
    // The plug-in's start raises the engine's error; the plug-ins' stop hook of the layer above
    // raises another text as the start is taken down.
    configure_proc_plugin();
    set_builtin_proc_registrar(&offering_a_failure);
    set_engine_plugins_stop_hook([] { throw_engine_error("plug-in procedures kept"); });

    EXPECT_EQ(raised([] { engine_start(); }), "procedure refused");
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());

    set_builtin_proc_registrar(nullptr);
    set_engine_plugins_stop_hook(nullptr);
    EXPECT_TRUE(engine_start());
    EXPECT_TRUE(engine_running());
    engine_stop();
    engine_teardown();
}

int plugin_answer = 0;

// Offers the plug-in a place for add_shcall's answer, then refuses the procedure by raising.
int refusing_by_raising(const void*)
{
    resource_register(u"proc_plugin.answer", &plugin_answer);
    throw_engine_error("procedure refused");
}

// A registrar that raises as a plug-in adds its procedure: nothing crosses into the plug-in's
// code, which is told of the refusal by add_shcall's -1; the refusal is reported with the
// registrar's text, and the engine starts.
TEST_F(EngineStartFix43, RegistrarRaisingUnderAPluginRefusesTheProcedureWithMinusOne)
{
    configure_proc_plugin();
    set_builtin_proc_registrar(&refusing_by_raising);
    plugin_answer = 0;

    testing::internal::CaptureStderr();
    const std::string outcome = raised([] { EXPECT_TRUE(engine_start()); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, "(nothing raised)");
    EXPECT_EQ(plugin_answer, -1);
    EXPECT_NE(err.find("Built-in procedure refused: procedure refused"), std::string::npos) << err;
    EXPECT_TRUE(engine_running());
    engine_stop();
    engine_teardown();
}

// Called directly, a raising registrar refuses likewise, whatever it raises.
TEST_F(EngineStartFix43, AddShcallRefusesWhateverTheRegistrarRaises)
{
    set_builtin_proc_registrar([](const void*) -> int { throw_engine_error("procedure refused"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_shcall(&plugin_answer), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Built-in procedure refused: procedure refused"),
              std::string::npos);
    set_builtin_proc_registrar([](const void*) -> int { throw std::bad_alloc(); });
    EXPECT_EQ(add_shcall(&plugin_answer), -1);
    set_builtin_proc_registrar([](const void*) -> int { return 0; });
    EXPECT_EQ(add_shcall(&plugin_answer), 0);
}

}  // namespace
