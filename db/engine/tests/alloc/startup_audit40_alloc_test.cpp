// The logs and the clients started and stopped with each allocation failing in turn, as the
// engine does (a start that raises is stopped again, a teardown stops what runs): whatever ran
// out, the stop ends everything its start made, so nothing is left registered and the interface
// is undeclared. Run first in its process (as ctest runs it), the default client's note is the
// client lists' first allocation.
#include "db/engine/clients.h"
#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/tests/log_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using namespace kvd;

class StartupAudit40Alloc : public log_test::LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        config_add_section(nullptr, engine_config_section);
    }

    // Configures `count` entries of a kind ("Log", "Client") of the class, with names longer
    // than a short string's own room, so that copying them takes memory.
    static void configure(const std::u16string& kind, int count, const char16_t* class_name)
    {
        config_set_value(engine_config_section, kind + u".Number", std::u16string(1, u'0' + count));
        for (int i = 1; i <= count; ++i) {
            const std::u16string prefix = kind + std::u16string(1, u'0' + i);
            config_set_value(engine_config_section, prefix + u".Name", u"configured entry number " + prefix);
            config_set_value(engine_config_section, prefix + u".Class", class_name);
        }
    }

    // The sweep: start, then stop (a start that raises is stopped at once), with the n-th
    // allocation failing; `stopped` checks what is left.
    static void sweep(const std::function<void()>& start, const std::function<void()>& stop,
                      const std::function<void(const std::string& where)>& stopped)
    {
        alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
            std::string text;
            const bool ran_out = alloc_sweep::ran_out(n, [&] {
                try {
                    try {
                        start();
                    } catch (...) {
                        stop();
                        throw;
                    }
                    stop();
                } catch (const char* error) {
                    text = error;
                }
            }, used);
            EXPECT_TRUE(text.empty() || text.ends_with("out of memory")) << where << ": " << text;
            stopped(where);
            return ran_out || !text.empty();
        });
    }
};

TEST_F(StartupAudit40Alloc, ALogStopEndsEveryLogWhenMemoryRunsOut)
{
    configure(u"Log", 2, u"log_file");
    sweep(&logs_start, &logs_stop, [](const std::string& where) {
        // "LOG" is undeclared only once none of its implementations is left.
        EXPECT_FALSE(itf_is_declared(u"LOG")) << where;
    });
}

TEST_F(StartupAudit40Alloc, AClientStopEndsEveryClientWhenMemoryRunsOut)
{
    configure(u"Client", 2, inproc_client_name);
    logs_start();
    sweep(&clients_start, &clients_stop, [](const std::string& where) {
        EXPECT_FALSE(itf_is_declared(client_interface)) << where;
        // No client holds an instance of the default log, which could not go otherwise.
        EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 0) << where;
    });
    logs_stop();
    EXPECT_FALSE(itf_is_declared(u"LOG"));
}

}  // namespace

namespace {

using namespace kvd;

// A start cut short by running out of memory is stopped at once, as the engine does; the stop says
// nothing of an interface the start never got to declare (the failure is told to the caller).
class StartupStopAlloc : public log_test::LogTest {
protected:
    static void sweep(void (*start)(), void (*stop)(), const char* never_printed)
    {
        std::int64_t cut_short = 0;
        alloc_test::for_each_round([&](std::int64_t n) {
            const alloc_test::failing_run_t run = alloc_test::run_failing(n, start);
            testing::internal::CaptureStderr();
            stop();
            const std::string printed = testing::internal::GetCapturedStderr();
            cut_short += run.raised();
            EXPECT_EQ(printed.find(never_printed), std::string::npos) << "allocation " << n << ": " << printed;
            return !testing::Test::HasFailure() && run.reached(n);
        });
        EXPECT_GT(cut_short, 0);
    }
};

TEST_F(StartupStopAlloc, ALogStartCutShortIsStoppedWithoutUndeclaringWhatItNeverDeclared)
{
    sweep(&logs_start, &logs_stop, "Attempt to undeclare unexistant interface:LOG");
}

TEST_F(StartupStopAlloc, AClientStartCutShortIsStoppedWithoutUndeclaringWhatItNeverDeclared)
{
    logs_start();
    sweep(&clients_start, &clients_stop, "Attempt to undeclare unexistant interface:CLIENT");
    logs_stop();
}

}  // namespace
