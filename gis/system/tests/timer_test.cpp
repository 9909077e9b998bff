/*
 * Drives Timer on the headless platform, where time moves when a test calls Advance, so tick times
 * can be compared exactly. Delegates added to Tick note the clock time or the thread they run on,
 * and the tests compare those notes after advancing. Other tests cover repeated Start and Stop,
 * late ticks for identifiers no longer in use, nested message loops, and starting or destroying a
 * timer on a worker thread.
 */
#include "gis/system/timer.h"

#include "platform/headless.h"
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Mirelon::MakeDelegate;
using Mirelon::System::Timer;
namespace headless = platform::headless;

class TimerTest : public ::testing::Test {
protected:
    // The recorded times are absolute, such as "a@40", so the tests count on a freshly started UI
    // having its clock at 0.
    void SetUp() override { ASSERT_TRUE(platform::StartUi(platform::UiBackend::Headless)); }
    void TearDown() override { platform::StopUi(); }
};

// Recorders may share one trace, which then shows the order of calls between delegates as well as
// the time of each call.
struct Recorder {
    std::vector<std::string>* trace;
    std::string name;
    Timer* stopOnTick = nullptr;

    void OnTick(Timer* timer)
    {
        trace->push_back(name + "@" + std::to_string(platform::GetClock().NowMs()));
        if (stopOnTick == timer)
            timer->Stop();
    }
};

TEST_F(TimerTest, TicksEveryIntervalWithTheTimer)
{
    std::vector<std::string> trace;
    Recorder a{&trace, "a"};
    Timer timer;
    timer.interval = 40;
    timer.Tick.Add(MakeDelegate(&a, &Recorder::OnTick));
    timer.Start();
    EXPECT_NE(timer.timerId, 0u);
    // Ticks fall due at 40 and 80; the next, at 120, lies beyond the 100 ms advanced.
    headless::Advance(100);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@40", "a@80"}));
}

TEST_F(TimerTest, StopOfAStoppedTimerReturnsZero)
{
    Timer timer;
    timer.interval = 10;
    EXPECT_EQ(timer.Stop(), 0u);
    timer.Start();
    const platform::TimerId id = timer.timerId;
    EXPECT_EQ(timer.Stop(), id);
    EXPECT_EQ(timer.timerId, 0u);
    EXPECT_EQ(timer.Stop(), 0u);
}

TEST_F(TimerTest, StartOfARunningTimerChangesNothing)
{
    std::vector<std::string> trace;
    Recorder a{&trace, "a"};
    Timer timer;
    timer.interval = 50;
    timer.Tick.Add(MakeDelegate(&a, &Recorder::OnTick));
    timer.Start();
    const platform::TimerId id = timer.timerId;
    headless::Advance(25);
    // A restart at 25 would move the first tick to 75, and a second platform timer would add a
    // tick at 75 to those at 50 and 100. The trace rules out both.
    timer.Start();
    EXPECT_EQ(timer.timerId, id);
    headless::Advance(75);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@50", "a@100"}));  // one platform timer
    timer.Stop();
    headless::Advance(200);
    EXPECT_EQ(trace.size(), 2u);  // nothing left behind
}

TEST_F(TimerTest, TickOfAnIdentifierNotInTheTableCallsNothing)
{
    std::vector<std::string> trace;
    Recorder a{&trace, "a"};
    Timer timer;
    timer.interval = 10;
    timer.Tick.Add(MakeDelegate(&a, &Recorder::OnTick));
    timer.Start();
    // Taken before Stop, which sets timerId back to 0.
    const platform::TimerId id = timer.timerId;
    timer.Stop();
    Timer::TimerProc(id);  // a tick that was due before the timer stopped
    Timer::TimerProc(id + 1000);
    EXPECT_TRUE(trace.empty());
}

TEST_F(TimerTest, DelegateStoppingItsTimerDoesNotKeepTheOthersFromTheTick)
{
    std::vector<std::string> trace;
    Timer timer;
    Recorder a{&trace, "a", &timer};
    Recorder b{&trace, "b"};
    timer.interval = 30;
    timer.Tick.Add(MakeDelegate(&a, &Recorder::OnTick));
    timer.Tick.Add(MakeDelegate(&b, &Recorder::OnTick));
    timer.Start();
    // Long enough for ticks at 60 and 90 as well. Their absence shows that the stop took effect,
    // while b still got the tick at 30 during which a stopped the timer.
    headless::Advance(100);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@30", "b@30"}));
    EXPECT_EQ(timer.timerId, 0u);
}

TEST_F(TimerTest, TicksInsideANestedLoopLevel)
{
    std::vector<std::string> trace;
    Recorder a{&trace, "a"};
    Timer timer;
    timer.interval = 100;
    timer.Tick.Add(MakeDelegate(&a, &Recorder::OnTick));
    timer.Start();
    // The posted function runs inside the outer loop and starts a second one. The first idle step
    // lets three ticks fall due there; the next asks to quit, the one request that has to end both
    // loops.
    platform::PostToUi([] {
        headless::AddIdleStep([] { headless::Advance(300); });
        headless::AddIdleStep([] { platform::QuitApplication(0); });
        platform::RunMessageLoop();
    });
    platform::RunMessageLoop();
    EXPECT_EQ(trace, (std::vector<std::string>{"a@100", "a@200", "a@300"}));
}

TEST_F(TimerTest, TimerStartedOnAWorkerTicksOnTheUiThread)
{
    struct Probe {
        std::atomic<bool> onUi{false};
        void OnTick(Timer*) { onUi = platform::IsUiThread(); }
    } probe;
    Timer timer;
    timer.interval = 20;
    timer.Tick.Add(MakeDelegate(&probe, &Probe::OnTick));
    std::thread worker([&] { timer.Start(); });
    // Joining first makes sure the timer is running before the clock moves, otherwise the tick at
    // 20 could be missed.
    worker.join();
    headless::Advance(20);
    EXPECT_TRUE(probe.onUi);
}

TEST_F(TimerTest, DestroyingOnAWorkerWaitsForARunningTick)
{
    struct Slow {
        std::atomic<int> stage{0};
        void OnTick(Timer*)
        {
            stage = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stage = 2;
        }
    } slow;
    auto timer = std::make_unique<Timer>();
    timer->interval = 10;
    timer->Tick.Add(MakeDelegate(&slow, &Slow::OnTick));
    timer->Start();
    std::thread worker([&] {
        // Waits until the tick is under way, so that the timer is destroyed in the middle of
        // OnTick and not before it.
        while (slow.stage == 0)
            std::this_thread::yield();
        timer.reset();
        // Stage 2 is set as the last act of OnTick. Seeing 1 here would mean the destructor
        // returned while the delegate was still running.
        EXPECT_EQ(slow.stage.load(), 2);
    });
    headless::Advance(10);
    worker.join();
}

}  // namespace
