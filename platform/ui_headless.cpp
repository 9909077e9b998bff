// The headless backend: no screen, a manual clock, and scripted idle steps in place of a user.
#include "platform/headless.h"
#include "platform/ui_state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

constexpr std::uint64_t kDefaultIdleGuardMs = 10000;

class HeadlessBackend final : public detail::UiBackendImpl {
public:
    bool Start() override { return true; }
    void Stop() override {}
    Clock* OwnClock() override { return &clock_; }

    // Time does not pass here: the next scripted step runs, or a wake from another thread is
    // awaited for at most the idle guard's real time.
    void Wait(std::int64_t) override
    {
        if (!idleSteps_.empty()) {
            auto step = std::move(idleSteps_.front());
            idleSteps_.pop_front();
            step();
            return;
        }
        std::unique_lock guard(wakeMutex_);
        const bool woken = wakeSignal_.wait_for(guard, std::chrono::milliseconds(idleGuardMs_),
                                                [&] { return woken_; });
        if (!woken) {
            std::fprintf(stderr,
                         "headless UI: no idle step, timer or wake for %llu ms; loop stack: %s\n",
                         static_cast<unsigned long long>(idleGuardMs_),
                         detail::DescribeLoopStack().c_str());
            std::abort();
        }
        woken_ = false;
    }

    void Wake() override
    {
        {
            std::lock_guard guard(wakeMutex_);
            woken_ = true;
        }
        wakeSignal_.notify_one();
    }

    bool PumpInput() override { return false; }

    ManualClock clock_;
    std::deque<std::function<void()>> idleSteps_;  // UI thread only
    std::uint64_t idleGuardMs_ = kDefaultIdleGuardMs;

private:
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool woken_ = false;  // guarded by wakeMutex_
};

HeadlessBackend& Headless(const char* function)
{
    detail::RequireUiThread(function);
    auto* backend = dynamic_cast<HeadlessBackend*>(detail::RunningBackend());
    if (!backend) {
        std::fprintf(stderr, "%s: the headless backend does not run\n", function);
        std::abort();
    }
    return *backend;
}

}  // namespace

namespace detail {

std::unique_ptr<UiBackendImpl> MakeHeadlessBackend()
{
    return std::make_unique<HeadlessBackend>();
}

}  // namespace detail

namespace headless {

ManualClock& Clock()
{
    return Headless("headless::Clock").clock_;
}

void Advance(std::uint64_t ms)
{
    HeadlessBackend& backend = Headless("headless::Advance");
    detail::UiState& s = detail::State();
    const std::uint64_t target = backend.clock_.NowMs() + ms;
    for (;;) {
        std::uint64_t next = target;
        {
            std::lock_guard guard(s.mutex);
            for (const auto& [id, entry] : s.timers)
                next = std::min(next, entry.dueMs);
        }
        if (next >= target)
            break;
        backend.clock_.Set(next);
        detail::RunRound();
    }
    backend.clock_.Set(target);
    detail::RunRound();
}

void RunUntilIdle()
{
    Headless("headless::RunUntilIdle");
    while (detail::RunRound()) {
    }
}

void AddIdleStep(std::function<void()> step)
{
    Headless("headless::AddIdleStep").idleSteps_.push_back(std::move(step));
}

std::string LoopStack()
{
    return detail::DescribeLoopStack();
}

void SetIdleGuardMs(std::uint64_t ms)
{
    Headless("headless::SetIdleGuardMs").idleGuardMs_ = ms;
}

}  // namespace headless

}  // namespace platform
