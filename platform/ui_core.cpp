// The backend-neutral part of the message loop: posts, timers, loop levels and quitting.
#include "platform/headless.h"
#include "platform/ui_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

namespace platform {

namespace detail {

UiState& State()
{
    static UiState state;
    return state;
}

void RequireUiThread(const char* function)
{
    if (State().uiThread.load() != std::this_thread::get_id()) {
        std::fprintf(stderr, "%s: called off the UI thread\n", function);
        std::abort();
    }
}

UiBackendImpl* RunningBackend()
{
    return State().backend.get();
}

void WakeLoop()
{
    UiState& s = State();
    std::lock_guard guard(s.mutex);
    if (s.wakePending || !s.backend)
        return;
    s.wakePending = true;
    s.backend->Wake();
}

std::string DescribeLoopStack()
{
    std::string text;
    const auto& levels = State().levels;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if (!text.empty())
            text += " < ";
        text += (*it)->modalWindow ? "modal(window " + std::to_string((*it)->modalWindow) + ")"
                                   : std::string("main");
    }
    return text.empty() ? "no loop" : text;
}

namespace {

// Runs an action when the scope ends, by return or by an exception on its way to the loop's
// caller, so that the loop's bookkeeping stays true for the next loop.
template <typename Action>
class OnScopeExit {
public:
    explicit OnScopeExit(Action action) : action_(std::move(action)) {}
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;
    ~OnScopeExit() { action_(); }

private:
    Action action_;
};

bool RunPosts()
{
    UiState& s = State();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(s.mutex);
        batch.swap(s.posts);
    }
    std::size_t done = 0;
    // A closure that throws leaves the round: those after it stay queued, ahead of any posted
    // since, and run in the next round.
    const OnScopeExit requeue([&] {
        if (done == batch.size())
            return;
        std::lock_guard guard(s.mutex);
        s.posts.insert(s.posts.begin(), std::make_move_iterator(batch.begin() + std::ptrdiff_t(done)),
                       std::make_move_iterator(batch.end()));
    });
    while (done < batch.size()) {
        auto task = std::move(batch[done]);
        ++done;
        task();
    }
    return !batch.empty();
}

// Fires every timer due now, earliest deadline first. A callback is taken out under the lock
// and called without it, so that it may start and stop timers.
bool FireDueTimers()
{
    UiState& s = State();
    const std::uint64_t now = GetClock().NowMs();
    std::vector<std::pair<std::uint64_t, TimerId>> due;
    {
        std::lock_guard guard(s.mutex);
        for (const auto& [id, entry] : s.timers) {
            if (entry.dueMs <= now)
                due.emplace_back(entry.dueMs, id);
        }
    }
    std::sort(due.begin(), due.end());
    bool fired = false;
    for (const auto& [dueMs, id] : due) {
        std::shared_ptr<TimerCallback> callback;
        {
            std::lock_guard guard(s.mutex);
            auto it = s.timers.find(id);
            // Stopped (or restarted later) by an earlier callback of this round.
            if (it == s.timers.end() || it->second.dueMs > now)
                continue;
            // Late by several intervals: one tick, the next one interval from now.
            it->second.dueMs = now + it->second.intervalMs;
            callback = it->second.callback;
            s.firingTimers.push_back(id);
        }
        // Also when the callback throws: a worker in KillTimer waits for the timer to leave the
        // firing ones, and would otherwise wait forever. Callbacks nest (one may run a loop), so
        // this one is the last that started.
        const OnScopeExit doneFiring([&s] {
            {
                std::lock_guard guard(s.mutex);
                s.firingTimers.pop_back();
            }
            s.timerDone.notify_all();
        });
        (*callback)(id);
        fired = true;
    }
    return fired;
}

// Milliseconds to the earliest timer deadline; -1 when no timer runs.
std::int64_t MsToNextTimer()
{
    UiState& s = State();
    std::lock_guard guard(s.mutex);
    if (s.timers.empty())
        return -1;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, entry] : s.timers)
        earliest = std::min(earliest, entry.dueMs);
    const std::uint64_t now = GetClock().NowMs();
    return earliest <= now ? 0 : static_cast<std::int64_t>(earliest - now);
}

}  // namespace

bool RunRound()
{
    UiState& s = State();
    if (!s.backend)
        return false;
    ++s.backendDepth;
    const OnScopeExit leave([&s] { --s.backendDepth; });
    {
        // Cleared before the work is taken, so that anything posted from now on wakes again.
        std::lock_guard guard(s.mutex);
        s.wakePending = false;
    }
    // Any step may stop the UI (StopUi from a closure, a handler or a timer): the round ends
    // there.
    bool did = RunPosts();
    if (s.backend)
        did |= s.backend->PumpInput();
    if (s.backend)
        did |= PaintInvalidWindows();
    if (s.backend)
        did |= FireDueTimers();
    return did;
}

namespace {

bool LevelDone(const LoopLevel& level)
{
    UiState& s = State();
    std::lock_guard guard(s.mutex);
    // Stopped from inside the loop: every level ends, as for a quit.
    if (s.quitting || !s.backend)
        return true;
    if (level.modalWindow) {
        auto it = s.endedModals.find(level.modalWindow);
        if (it != s.endedModals.end())
            return true;
    }
    return false;
}

}  // namespace

void RunLevel(LoopLevel& level)
{
    UiState& s = State();
    s.levels.push_back(&level);
    // A closure, handler or timer that throws leaves through here to the loop's caller: the
    // level lives on that caller's stack and must not stay in the list.
    const OnScopeExit leave([&s] { s.levels.pop_back(); });
    while (!LevelDone(level)) {
        if (RunRound())
            continue;
        if (LevelDone(level))
            break;
        ++s.backendDepth;
        const OnScopeExit leave([&s] { --s.backendDepth; });
        s.backend->Wait(MsToNextTimer());
    }
}

}  // namespace detail

using detail::State;

bool StartUi(UiBackend backend)
{
    detail::UiState& s = State();
    if (s.backend)
        return false;
    if (s.backendDepth == 0)
        s.retired.clear();
    auto impl = backend == UiBackend::Headless ? detail::MakeHeadlessBackend()
                                               : detail::MakeNativeBackend();
    if (!impl || !impl->Start())
        return false;
    if (Clock* clock = impl->OwnClock())
        SetClock(clock);
    s.uiThread.store(std::this_thread::get_id());
    std::lock_guard guard(s.mutex);
    s.backend = std::move(impl);
    s.quitting = false;
    s.quitCode = 0;
    s.wakePending = false;
    return true;
}

void StopUi()
{
    detail::UiState& s = State();
    if (!s.backend)
        return;
    detail::RequireUiThread("StopUi");
    detail::DestroyAllWindows();
    std::unique_ptr<detail::UiBackendImpl> impl;
    {
        std::lock_guard guard(s.mutex);
        s.posts.clear();
        s.timers.clear();
        s.endedModals.clear();
        impl = std::move(s.backend);
    }
    impl->Stop();
    if (impl->OwnClock())
        SetClock(nullptr);
    s.uiThread.store(std::thread::id());
    if (s.backendDepth > 0)
        s.retired.push_back(std::move(impl));
}

bool UiRunning()
{
    std::lock_guard guard(State().mutex);
    return State().backend != nullptr;
}

std::string UiDriverName()
{
    detail::RequireUiThread("UiDriverName");
    detail::UiBackendImpl* backend = detail::RunningBackend();
    return backend ? backend->DriverName() : std::string();
}

bool IsUiThread()
{
    return State().uiThread.load() == std::this_thread::get_id();
}

void PostToUi(std::function<void()> task)
{
    if (!task)
        return;
    {
        std::lock_guard guard(State().mutex);
        State().posts.push_back(std::move(task));
    }
    detail::WakeLoop();
}

int RunMessageLoop()
{
    detail::RequireUiThread("RunMessageLoop");
    detail::UiState& s = State();
    detail::LoopLevel level;
    detail::RunLevel(level);
    std::lock_guard guard(s.mutex);
    const int code = s.quitCode;
    if (s.levels.empty())
        s.quitting = false;  // the outermost level has unwound: a later loop runs again
    return code;
}

void QuitApplication(int code)
{
    {
        std::lock_guard guard(State().mutex);
        State().quitting = true;
        State().quitCode = code;
    }
    detail::WakeLoop();
}

bool RunLoopRound()
{
    detail::RequireUiThread("RunLoopRound");
    return detail::RunRound();
}

TimerId SetTimer(std::uint32_t intervalMs, TimerCallback callback)
{
    if (!callback)
        return 0;
    detail::UiState& s = State();
    const std::uint32_t interval = std::max(intervalMs, kMinTimerIntervalMs);
    TimerId id;
    {
        std::lock_guard guard(s.mutex);
        id = s.nextTimerId++;
        s.timers[id] = {GetClock().NowMs() + interval, interval,
                        std::make_shared<TimerCallback>(std::move(callback))};
    }
    // The loop may sleep until a later deadline than this one.
    if (!IsUiThread())
        detail::WakeLoop();
    return id;
}

bool KillTimer(TimerId id)
{
    detail::UiState& s = State();
    std::unique_lock guard(s.mutex);
    const bool found = s.timers.erase(id) != 0;
    if (!IsUiThread())
        s.timerDone.wait(guard, [&] {
            return std::find(s.firingTimers.begin(), s.firingTimers.end(), id) == s.firingTimers.end();
        });
    return found;
}

}  // namespace platform
