// The logs started and stopped with each allocation failing in turn, as the engine's start does
// (a start that raises is stopped again) and its teardown: whatever ran out, the stop ends every
// log, so no log is left registered and "LOG" is no longer declared.
#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/resources.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;

// Names longer than a short string's own room, so that copying them takes memory.
constexpr const char16_t* first_log = u"first configured log";
constexpr const char16_t* second_log = u"second configured log";

class LogAudit40Alloc : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(resources_start(), 0);
        ASSERT_EQ(itf_registry_start(), 0);
        config_add_section(nullptr, engine_config_section);
        config_set_value(engine_config_section, u"Log.Number", u"2");
        config_set_value(engine_config_section, u"Log1.Name", first_log);
        config_set_value(engine_config_section, u"Log1.Class", u"log_file");
        config_set_value(engine_config_section, u"Log1.Arg.Number", u"1");
        config_set_value(engine_config_section, u"Log1.Arg1.Name", u"path");
        config_set_value(engine_config_section, u"Log1.Arg1.Value", u"$null$");
        config_set_value(engine_config_section, u"Log2.Name", second_log);
        config_set_value(engine_config_section, u"Log2.Class", u"log_file");
    }
    void TearDown() override
    {
        itf_registry_stop();
        resources_stop();
        config_free();
    }
};

TEST_F(LogAudit40Alloc, AStopEndsEveryLogWhenMemoryRunsOut)
{
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        std::string text;
        const bool ran_out = alloc_sweep::ran_out(n, [&] {
            try {
                try {
                    logs_start();
                } catch (...) {
                    logs_stop();
                    throw;
                }
                logs_stop();
            } catch (const char* error) {
                text = error;
            }
        }, used);
        EXPECT_TRUE(text.empty() || text.ends_with("out of memory")) << where << ": " << text;
        // "LOG" is undeclared only once none of its implementations is left.
        EXPECT_FALSE(itf_is_declared(u"LOG")) << where;
        // Nothing is left behind to refuse the next start.
        logs_start();
        EXPECT_EQ(itf_use_count(u"LOG", second_log), 0) << where;
        logs_stop();
        EXPECT_FALSE(itf_is_declared(u"LOG")) << where;
        return ran_out || !text.empty();
    });
}

}  // namespace
