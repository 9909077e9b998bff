/*
 * Drives ElapsedTicks and ProgressCheck from a hand-moved clock, so that intervals and the 32-bit
 * wrap can be checked to the exact tick. The fixture installs its clock before a test and takes it
 * out again afterwards, because the platform keeps only a pointer to it. The tests advance the
 * clock and watch the stored reading, the number of callbacks and the answer of Check.
 */
#include "gis/system/progress_check.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

using Mirelon::System::ElapsedTicks;
using Mirelon::System::ProgressCheck;

class ManualTicks : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&clock); }
    void TearDown() override { platform::SetClock(nullptr); }
    platform::ManualClock clock{1000};
};

void Count(void* userData)
{
    ++*static_cast<int*>(userData);
}

using ElapsedTicksTest = ManualTicks;
using ProgressCheckTest = ManualTicks;

TEST_F(ElapsedTicksTest, ReturnsTheDifferenceAndStoresTheReading)
{
    std::uint32_t last = 0;
    EXPECT_EQ(ElapsedTicks(last), 1000u);
    EXPECT_EQ(last, 1000u);
    clock.Advance(250);
    EXPECT_EQ(ElapsedTicks(last), 250u);
    EXPECT_EQ(last, 1250u);
    EXPECT_EQ(ElapsedTicks(last), 0u);
}

TEST_F(ElapsedTicksTest, SurvivesTheWrapOfTheTickCount)
{
    // Six ticks below the wrap: advancing by 10 leaves 4 in the low 32 bits, and 4 - 0xFFFFFFFA in
    // unsigned arithmetic is 10 again.
    clock.Set(0xFFFFFFFAull);
    std::uint32_t last = clock.Ticks32();
    clock.Advance(10);
    EXPECT_EQ(ElapsedTicks(last), 10u);
    EXPECT_EQ(last, 4u);
}

TEST_F(ProgressCheckTest, CallsAtMostOncePerInterval)
{
    struct step_t {
        std::uint64_t advance;
        int calls;  // after the check
    };
    // lastCall starts at 0 and the clock at 1000, so the first check calls.
    const step_t steps[] = {{0, 1}, {0, 1}, {99, 1}, {1, 2}, {50, 2}, {150, 3}};
    int calls = 0;
    ProgressCheck check{1, &calls, &Count, 100, 0};
    // The checks run at 1000, 1000, 1099, 1100, 1150 and 1300. At 1100 the interval is reached
    // exactly, which is enough for a call; at 1300 two intervals have passed since 1100, yet only
    // one call is made.
    for (const step_t& step : steps) {
        clock.Advance(step.advance);
        EXPECT_TRUE(check.Check());
        EXPECT_EQ(calls, step.calls) << "after " << clock.NowMs();
    }
    EXPECT_EQ(check.lastCall, 1300u);
}

TEST_F(ProgressCheckTest, ZeroIntervalCallsOnEveryCheck)
{
    int calls = 0;
    ProgressCheck check{1, &calls, &Count, 0, clock.Ticks32()};
    for (int i = 0; i < 3; ++i)
        check.Check();
    EXPECT_EQ(calls, 3);
}

TEST_F(ProgressCheckTest, WithoutCallbackAnswersGoOn)
{
    ProgressCheck check;
    EXPECT_TRUE(check.Check());
    // With no callback to clear it, goOn alone decides the answer.
    check.goOn = 0;
    EXPECT_FALSE(check.Check());
}

TEST_F(ProgressCheckTest, CallbackStopsTheLoopAndWrapIsHarmless)
{
    clock.Set(0xFFFFFFF0ull);
    ProgressCheck check{1, nullptr, nullptr, 0x20, clock.Ticks32()};
    // The callback gets the check itself as user data, so it can clear goOn from inside Check, and
    // that same Check already answers false.
    check.userData = &check;
    check.callback = [](void* self) { static_cast<ProgressCheck*>(self)->goOn = 0; };
    // 31 of the 32 ticks have passed and the count has already wrapped to 0x0F, so comparing the
    // raw readings instead of their difference would fail here.
    clock.Advance(0x1F);
    EXPECT_TRUE(check.Check());
    clock.Advance(1);  // the tick count wrapped to 0x10
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.lastCall, 0x10u);
}

}  // namespace
