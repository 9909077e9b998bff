/*
 * Exercises timers, posted closures, nested loops and quits on the headless backend, where the
 * test moves the clock itself. Timer cases register a callback, step time with headless::Advance,
 * which also fires what falls due, and compare what the callbacks recorded. Loop cases post
 * closures or idle steps and let RunMessageLoop run until a quit, a stop or an exception ends it.
 * Callbacks capture locals by reference, so workers are joined before those locals go out of
 * scope. The last two cases expect the process to abort.
 */
#include "platform/timers.h"
#include "platform/window.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::TimerId;
namespace headless = platform::headless;

using Timers = HeadlessUi;
using MessageLoop = HeadlessUi;

TEST_F(Timers, TickOncePerIntervalOfAdvancedTime)
{
    std::vector<std::uint64_t> ticks;
    platform::SetTimer(100, [&](TimerId) { ticks.push_back(platform::GetClock().NowMs()); });
    headless::Advance(99);
    EXPECT_TRUE(ticks.empty());
    headless::Advance(1);
    headless::Advance(100);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{100, 200}));
    // One long step stops at every deadline on the way.
    headless::Advance(1000);
    // Two ticks from before plus ten for the deadlines 300, 400 and so on up to 1200.
    EXPECT_EQ(ticks.size(), 12u);
    EXPECT_EQ(ticks.back(), 1200u);
}

TEST_F(Timers, LateTimerFiresOnceAndKeepsItsInterval)
{
    int ticks = 0;
    platform::SetTimer(100, [&](TimerId) { ++ticks; });
    // Moves the clock without running the loop, so the deadlines pass unserved until the next
    // round.
    headless::Clock().Advance(750);  // the loop was busy for seven intervals
    EXPECT_TRUE(platform::RunLoopRound());
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(platform::RunLoopRound());
    // The next deadline counts from the late tick: 750 + 100 = 850. This step ends at 849 and must
    // stay silent; on the old grid the timer would already have fired at 800.
    headless::Advance(99);
    EXPECT_EQ(ticks, 1);
    headless::Advance(1);
    EXPECT_EQ(ticks, 2);
}

TEST_F(Timers, IdentifiersAreNeverZeroNorGivenTwice)
{
    std::set<TimerId> seen;
    for (int i = 0; i < 100; ++i) {
        const TimerId id = platform::SetTimer(10, [](TimerId) {});
        EXPECT_NE(id, 0u);
        // The set also holds the identifiers of killed timers, so giving one of those out again
        // fails here.
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_TRUE(platform::KillTimer(id));
        EXPECT_FALSE(platform::KillTimer(id));
    }
}

// A timer without a callback would leave every loop with an exception at each tick: none is
// started.
TEST_F(Timers, TimerWithoutACallbackIsNotStarted)
{
    // Zero is the answer for "no timer", which is why a started timer may never get it as its
    // identifier.
    EXPECT_EQ(platform::SetTimer(10, nullptr), 0u);
    EXPECT_NO_THROW(headless::Advance(30));
}

TEST_F(Timers, CallbacksStopAndStartTimers)
{
    std::vector<std::string> trace;
    TimerId second = 0;
    // Both timers fall due at 10 ms and the expected trace needs this one to run first. It reads
    // second by reference, since that identifier is assigned only after this callback is created.
    TimerId first = platform::SetTimer(10, [&](TimerId self) {
        trace.push_back("first");
        platform::KillTimer(self);  // stopped in its own tick
        platform::KillTimer(second);  // due in the same round: must not fire
        // Started at 10 ms, so due at 15 ms, still inside the same Advance(100). It kills itself,
        // hence a single "third" in the trace.
        platform::SetTimer(5, [&](TimerId id) {
            trace.push_back("third");
            platform::KillTimer(id);
        });
    });
    second = platform::SetTimer(10, [&](TimerId) { trace.push_back("second"); });
    ASSERT_LT(first, second);
    headless::Advance(100);
    EXPECT_EQ(trace, (std::vector<std::string>{"first", "third"}));
}

TEST_F(Timers, TimerStartedByAWorkerTicksOnTheUiThread)
{
    std::atomic<bool> onUi{false};
    std::thread worker([&] {
        platform::SetTimer(50, [&](TimerId) { onUi = platform::IsUiThread(); });
    });
    // Joined before time moves, so the timer is registered when the clock reaches its deadline.
    worker.join();
    headless::Advance(50);
    EXPECT_TRUE(onUi);
}

TEST_F(Timers, DeadlinesSurviveTheWrapOfTheTickCount)
{
    // The clock is 64 bits wide but Ticks32 wraps: from 0xFFFFFF00, the second tick comes at
    // 0x100000000 and reads as 0. Deadlines compared in 32 bits could fire early or not at all
    // here.
    headless::Clock().Set(0xFFFFFF00ull);
    std::vector<std::uint32_t> ticks;
    platform::SetTimer(0x80, [&](TimerId) { ticks.push_back(platform::GetClock().Ticks32()); });
    headless::Advance(0x200);
    EXPECT_EQ(ticks, (std::vector<std::uint32_t>{0xFFFFFF80u, 0x0u, 0x80u, 0x100u}));
}

TEST_F(Timers, KillTimerOnAWorkerWaitsForTheRunningCallback)
{
    std::atomic<int> stage{0};
    std::atomic<bool> returned{false};
    const TimerId id = platform::SetTimer(10, [&](TimerId) {
        stage = 1;
        // Long enough for the worker to reach KillTimer and block there.
        for (int i = 0; i < 50 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Last act of the callback. KillTimer returning on the worker while stage is still 1 means
        // that it did not wait.
        stage = 2;
    });
    std::thread worker([&] {
        // Holds the worker back until the callback has begun; an earlier KillTimer would simply
        // remove the timer and prove nothing about waiting.
        while (stage == 0)
            std::this_thread::yield();
        platform::KillTimer(id);
        EXPECT_EQ(stage.load(), 2);
        returned = true;
    });
    headless::Advance(10);
    worker.join();
    EXPECT_TRUE(returned);
}

// A callback that runs a loop of its own (a modal dialog opened from a tick) is still running
// while that loop fires other timers: a worker's KillTimer still waits for it to return.
TEST_F(Timers, KillTimerOnAWorkerWaitsForACallbackRunningANestedLoop)
{
    std::atomic<bool> returned{false};
    // A plain bool is enough, as only the UI thread touches it; the worker writes the atomic
    // returned instead.
    bool returnedWhileRunning = false;
    bool innerFired = false;
    std::thread worker;
    platform::SetTimer(15, [&](TimerId) { innerFired = true; });
    bool nested = false;
    platform::SetTimer(10, [&](TimerId self) {
        // Later or re-entrant ticks leave here. A second pass would assign to a std::thread that
        // is still joinable, which ends the process.
        if (nested)
            return;
        nested = true;
        headless::Advance(5);  // the other timer fires and returns inside this tick
        // Started only after the nested Advance has returned: by then the inner callback has
        // finished while this one still runs, and KillTimer must not mistake the one for the
        // other.
        worker = std::thread([&returned, self] {
            platform::KillTimer(self);
            returned = true;
        });
        for (int i = 0; i < 50 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        returnedWhileRunning = returned;
    });
    headless::Advance(10);
    worker.join();
    EXPECT_TRUE(innerFired);
    EXPECT_FALSE(returnedWhileRunning);
    EXPECT_TRUE(returned);
}

TEST_F(Timers, KillTimerOnAWorkerReturnsAfterAThrowingCallback)
{
    const TimerId id = platform::SetTimer(10, [](TimerId) { throw std::runtime_error("tick failed"); });
    // The callback's exception reaches the loop's caller.
    EXPECT_THROW(headless::Advance(10), std::runtime_error);
    // A std::thread cannot be joined with a time limit, so the result travels through a future. A
    // KillTimer that hangs then becomes a reported failure after five seconds instead of a stuck
    // test.
    std::promise<bool> result;
    std::future<bool> killed = result.get_future();
    std::thread worker([&] { result.set_value(platform::KillTimer(id)); });
    if (killed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "KillTimer waits for a callback that has already thrown";
        // Another tick ends the wait, so that the worker can be joined.
        platform::SetTimer(10, [](TimerId) {});
        headless::Advance(10);
    }
    worker.join();
    // True means the timer was still registered: an exception from its callback does not remove
    // it.
    EXPECT_TRUE(killed.get());
}

TEST_F(MessageLoop, LoopLeftByAnExceptionRunsAgainAfterwards)
{
    platform::PostToUi([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(platform::RunMessageLoop(), std::runtime_error);
    // A level left behind would keep the quit of the first loop below from being cleared, and
    // the second would return before running its closure.
    for (int code : {1, 2}) {
        bool ran = false;
        platform::PostToUi([&ran, code] {
            ran = true;
            platform::QuitApplication(code);
        });
        EXPECT_EQ(platform::RunMessageLoop(), code);
        EXPECT_TRUE(ran) << code;
    }
    EXPECT_EQ(headless::LoopStack(), "no loop");
}

TEST_F(MessageLoop, ClosuresAfterAThrowingOneRunInTheNextRound)
{
    std::vector<int> order;
    platform::PostToUi([] { throw std::runtime_error("task failed"); });
    platform::PostToUi([&] { order.push_back(1); });
    EXPECT_THROW(platform::RunLoopRound(), std::runtime_error);
    // Posted after the failed round, so it queues behind the closure that round left over; the
    // next round runs both, giving 1 then 2.
    platform::PostToUi([&] { order.push_back(2); });
    EXPECT_TRUE(platform::RunLoopRound());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(MessageLoop, PostsRunInOrderOnTheUiThread)
{
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            platform::PostToUi([&order, i] {
                EXPECT_TRUE(platform::IsUiThread());
                order.push_back(i);
            });
        // Posted last by the same thread, so the loop ends only after the three numbered closures,
        // whether the worker posts before or after the loop starts.
        platform::PostToUi([] { platform::QuitApplication(7); });
    });
    EXPECT_EQ(platform::RunMessageLoop(), 7);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(MessageLoop, QuitBeforeRunReturnsAtOnce)
{
    // The quit is remembered until a loop consumes it, so no closure is needed to end the first
    // run.
    platform::QuitApplication(3);
    EXPECT_EQ(platform::RunMessageLoop(), 3);
    // Once unwound, a later loop runs again.
    platform::PostToUi([] { platform::QuitApplication(4); });
    EXPECT_EQ(platform::RunMessageLoop(), 4);
}

TEST_F(MessageLoop, QuitUnwindsNestedLevels)
{
    std::vector<std::string> trace;
    platform::PostToUi([&] {
        trace.push_back("inner " + headless::LoopStack());
        // Has to be posted before the nested loop starts, because this closure does not continue
        // until that loop returns. The single quit then gives 9 at both levels.
        platform::PostToUi([] { platform::QuitApplication(9); });
        trace.push_back("inner returned " + std::to_string(platform::RunMessageLoop()));
    });
    const int code = platform::RunMessageLoop();
    trace.push_back("outer returned " + std::to_string(code));
    EXPECT_EQ(trace, (std::vector<std::string>{"inner main", "inner returned 9",
                                                "outer returned 9"}));
}

// The UI stopped from inside a loop (by a closure, a timer, an idle step or a window's handler)
// ends every loop level, as a quit does: the loops never reach for the stopped backend again.
TEST_F(MessageLoop, StopFromInsideTheLoopEndsEveryLevel)
{
    struct case_t {
        const char* name;
        std::function<void()> arm;
    };
    const auto stop = [] { platform::StopUi(); };
    const case_t cases[] = {
        {"closure", [&] { platform::PostToUi(stop); }},
        {"timer",
         [&] {
             // The timer fires from within the loop: the idle step moves the clock by 20 ms, past
             // the 10 ms deadline.
             platform::SetTimer(10, [&](TimerId) { stop(); });
             headless::AddIdleStep([] { headless::Advance(20); });
         }},
        {"idle step", [&] { headless::AddIdleStep(stop); }},
        {"window",
         [&] {
             // The window covers the point (5, 5) used by the idle step below, so the button press
             // reaches its handler and stops the UI from there.
             platform::WindowSpec spec;
             spec.bounds = {0, 0, 100, 100};
             spec.proc = [&](platform::WindowHandle, const platform::Message& m) {
                 if (m.kind == platform::MessageKind::MouseDown)
                     stop();
                 return true;
             };
             ASSERT_TRUE(platform::CreateWindow(spec));
             headless::AddIdleStep([] {
                 headless::MouseMove({5, 5});
                 headless::MouseDown(platform::MouseButton::Left);
                 headless::MouseUp(platform::MouseButton::Left);
             });
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with the UI stopped, so the next one has to start it again.
        if (!platform::UiRunning()) {
            ASSERT_TRUE(platform::StartUi(platform::UiBackend::Headless));
        }
        std::vector<std::string> trace;
        // Arming inside a posted closure, just before a second RunMessageLoop, puts the stop two
        // levels deep. Both levels must return 0, as no quit code was given.
        platform::PostToUi([&] {
            c.arm();
            trace.push_back("inner returned " + std::to_string(platform::RunMessageLoop()));
        });
        trace.push_back("outer returned " + std::to_string(platform::RunMessageLoop()));
        EXPECT_EQ(trace, (std::vector<std::string>{"inner returned 0", "outer returned 0"}));
        EXPECT_FALSE(platform::UiRunning());
    }
}

TEST_F(MessageLoop, IdleStepsDriveARunningLoop)
{
    int ticks = 0;
    platform::SetTimer(100, [&](TimerId) { ++ticks; });
    // 250 ms of time contain the deadlines 100 and 200, hence two ticks; the next idle step then
    // ends the loop.
    headless::AddIdleStep([] { headless::Advance(250); });
    headless::AddIdleStep([] { platform::QuitApplication(0); });
    platform::RunMessageLoop();
    EXPECT_EQ(ticks, 2);
}

TEST_F(MessageLoop, WakeFromAWorkerEndsTheWait)
{
    // The loop has no closure, timer or idle step of its own, so only the quit from the worker can
    // end its wait.
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        platform::QuitApplication(5);
    });
    EXPECT_EQ(platform::RunMessageLoop(), 5);
    worker.join();
}

using MessageLoopDeathTest = HeadlessUi;

TEST_F(MessageLoopDeathTest, IdleGuardReportsTheLoopStack)
{
    // The threadsafe style runs the statement in a freshly started process instead of a bare fork,
    // which matters in a program whose other cases start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            headless::SetIdleGuardMs(50);
            platform::RunMessageLoop();
        },
        "no idle step, timer or wake for 50 ms; loop stack: main");
}

TEST_F(MessageLoopDeathTest, UiCallsOffTheUiThreadAbortWithTheirName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The worker calls into the loop without being the UI thread, and the abort takes down the
    // whole child process. The expected text starts with the called function's name, so the
    // message points to the offending call.
    EXPECT_DEATH(
        {
            std::thread worker([] { platform::RunLoopRound(); });
            worker.join();
        },
        "RunLoopRound: called off the UI thread");
}

}  // namespace
