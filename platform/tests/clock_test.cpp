/*
 * Checks that the system clock sleeps long enough, that ManualClock moves only forward, and that
 * SetClock replaces what GetClock returns.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, SystemClockNeverGoesBackAndSleepsAtLeastTheTime)
{
    platform::Clock& clock = platform::GetClock();
    const std::uint64_t before = clock.NowMs();
    clock.Sleep(20);
    const std::uint64_t after = clock.NowMs();
    EXPECT_GE(after, before + 20);
}

TEST(Clock, ManualClockMovesOnlyWhenTold)
{
    platform::ManualClock clock(1000);
    EXPECT_EQ(clock.NowMs(), 1000u);
    clock.Advance(5);
    EXPECT_EQ(clock.NowMs(), 1005u);
    clock.Sleep(10);  // the sleeper's own time passes
    EXPECT_EQ(clock.NowMs(), 1015u);
    clock.Set(900);  // never back
    EXPECT_EQ(clock.NowMs(), 1015u);
    clock.Set(2000);
    EXPECT_EQ(clock.NowMs(), 2000u);
}

TEST(Clock, Ticks32WrapsAndDifferencesStayRight)
{
    platform::ManualClock clock(0xFFFFFFF0ull);
    const std::uint32_t before = clock.Ticks32();
    EXPECT_EQ(before, 0xFFFFFFF0u);
    // Crosses 2^32: 0xFFFFFFF0 + 0x20 is 0x100000010, whose low 32 bits are 0x10.
    clock.Advance(0x20);
    EXPECT_EQ(clock.Ticks32(), 0x10u);
    // Unsigned subtraction works modulo 2^32, so 0x10 - 0xFFFFFFF0 still gives 0x20.
    EXPECT_EQ(static_cast<std::uint32_t>(clock.Ticks32() - before), 0x20u);
}

TEST(Clock, OverrideAnswersUntilCleared)
{
    platform::ManualClock manual(42);
    platform::SetClock(&manual);
    EXPECT_EQ(platform::GetClock().NowMs(), 42u);
    manual.Advance(1);
    EXPECT_EQ(platform::GetClock().Ticks32(), 43u);
    // The override points at a local object, so it must be cleared before that object goes out of
    // scope.
    platform::SetClock(nullptr);
    EXPECT_NE(&platform::GetClock(), &manual);
}

}  // namespace
