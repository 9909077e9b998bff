// An engine start that fails once the plug-ins start, while a stop run to take it down again
// raises as well: the caller is told why the start failed (an engine error's text lies in the
// thread's one buffer, which the stop's error must not have written over), and the engine is
// taken down whole, so it starts again afterwards.
#include "db/engine/config_tree.h"
#include "db/engine/engine.h"
#include "db/engine/resources.h"
#include "db/runtime/error.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kvd;
using engine_test::raised;

class EngineStartFix43 : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        set_engine_plugins_stop_hook(nullptr);
        set_builtin_proc_registrar(nullptr);
        engine_test::EngineTest::TearDown();
    }
};

TEST_F(EngineStartFix43, AFailedStartRaisesItsOwnErrorWhenAStopRaisesToo)
{
    // The plug-in adds a procedure as it starts, which the registrar refuses by raising; the
    // plug-ins' stop hook of the layer above raises another text as the start is taken down.
    const std::string folder = ORTELLE_TEST_PLUGIN_DIR;
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder", std::u16string(folder.begin(), folder.end()));
    config_set_value(engine_config_section, u"Plugins.Number", u"1");
    config_set_value(engine_config_section, u"Plugin1.Source", u"proc_plugin");
    set_builtin_proc_registrar([](const void*) -> int { throw_engine_error("procedure refused"); });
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

}  // namespace
