// The engine's start with each allocation failing in turn while the plug-ins' stop hook of a layer
// above runs out of memory too: a start that fails takes its parts down and drops its use
// whatever the stops raise, so the engine starts again afterwards.
#include "db/engine/config_tree.h"
#include "db/engine/engine.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace {

using namespace kvd;

bool hook_fails = false;

void failing_plugins_stop_hook()
{
    if (hook_fails)
        throw std::bad_alloc();
}

class EngineAudit40Alloc : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine_use_count(), 0);
        set_engine_plugins_stop_hook(&failing_plugins_stop_hook);
    }
    void TearDown() override
    {
        hook_fails = false;
        set_engine_plugins_stop_hook(nullptr);
        config_free();
    }
};

TEST_F(EngineAudit40Alloc, AFailedStartDropsItsUseWhenAStopHookFailsToo)
{
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        bool started = false;
        std::string text;
        hook_fails = true;
        const bool ran_out = alloc_sweep::ran_out(n, [&] {
            try {
                started = engine_start();
            } catch (const char* error) {
                text = error;
            }
        }, used);
        hook_fails = false;
        EXPECT_TRUE(text.empty() || text.ends_with("out of memory")) << where << ": " << text;
        if (started) {
            engine_stop();
            engine_teardown();
        }
        EXPECT_EQ(engine_use_count(), 0) << where;
        EXPECT_FALSE(engine_running()) << where;
        // Nothing is left behind to keep the next start from starting the engine.
        EXPECT_TRUE(engine_start()) << where;
        EXPECT_TRUE(engine_running()) << where;
        engine_stop();
        engine_teardown();
        return ran_out || !text.empty();
    });
}

}  // namespace
