// The headless backend: no screen, a manual clock, and scripted idle steps in place of a user.
#include "platform/headless.h"
#include "platform/ui_state.h"

#include "platform/png_file.h"

#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Runs the UI core with no display: input is queued by calls, time moves when the manual clock is
// set, and presented pixels are kept in memory to be read back. The functions in namespace
// headless reach the running backend through Headless and change or read its state directly.
// Queued input waits for the next loop round, where PumpInput delivers it. A loop with nothing
// left to do calls Wait, which runs one idle step per call, so steps can act while a modal loop
// blocks its caller.
constexpr std::uint64_t kDefaultIdleGuardMs = 10000;

// The state above the private section belongs to the UI thread and is used directly by the
// headless functions. The wake members are private because Wake may set them from another thread.
class HeadlessBackend final : public detail::UiBackendImpl {
public:
    bool Start() override { return true; }
    void Stop() override {}
    Clock* OwnClock() override { return &clock_; }

    // Time does not pass here: the next scripted step runs, or a wake from another thread is
    // awaited for at most the idle guard's real time.
    void Wait(std::int64_t) override
    {
        // The step leaves the queue before it runs, so it may add further steps or run a nested
        // loop that takes the next one. One step per call lets RunLevel check for the end of the
        // level and do a round in between.
        if (!idleSteps_.empty()) {
            auto step = std::move(idleSteps_.front());
            idleSteps_.pop_front();
            step();
            return;
        }
        std::unique_lock guard(wakeMutex_);
        // The flag, not the signal alone, ends the wait: a Wake that came before this point has
        // already set it, and the wait returns at once.
        const bool woken = wakeSignal_.wait_for(guard, std::chrono::milliseconds(idleGuardMs_),
                                                [&] { return woken_; });
        if (!woken) {
            std::fprintf(stderr,
                         "headless UI: no idle step, timer or wake for %llu ms; loop stack: %s\n",
                         static_cast<unsigned long long>(idleGuardMs_),
                         detail::DescribeLoopStack().c_str());
            // With a clock that stands still, nothing on this thread could end the wait, so a
            // stuck loop ends with its loop stack printed instead of hanging.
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

    bool PumpInput() override
    {
        if (input_.empty())
            return false;
        std::deque<detail::RawInput> batch;
        // Handlers may queue input or run a nested loop while the batch is delivered. New events
        // go to the emptied queue and wait for the next pump.
        batch.swap(input_);
        for (const detail::RawInput& in : batch)
            detail::DeliverInput(in);
        return true;
    }

    bool CreateNative(WindowHandle window, const Rect&, bool, const std::u16string&) override
    {
        // The entry stays null until the first Present, so Presented returns null for a window not
        // yet painted.
        screens_[window.value] = nullptr;
        return true;
    }
    void DestroyNative(WindowHandle window) override { screens_.erase(window.value); }
    void MoveNative(WindowHandle, const Rect&) override {}
    void ShowNative(WindowHandle, bool) override {}
    void SetNativeTitle(WindowHandle, const std::u16string&) override {}

    // The virtual screen keeps a copy of each window's presented pixels.
    void Present(WindowHandle window, const Surface& surface, const Rect& rect) override
    {
        ++presentCount_;
        std::shared_ptr<Surface>& copy = screens_[window.value];
        // A resized window gets a new copy. Otherwise the same surface is written again, and a
        // pointer obtained earlier from Presented shows the new pixels.
        if (!copy || copy->Width() != surface.Width() || copy->Height() != surface.Height()) {
            copy = Surface::Create(surface.Width(), surface.Height(), surface.Format(),
                                   RowOrder::TopDown, SurfaceRole::DibSection);
            if (!copy)
                return;
        }
        for (int y = rect.top; y < rect.bottom; ++y) {
            Argb pixel;
            for (int x = rect.left; x < rect.right; ++x) {
                if (surface.ReadPixel(x, y, &pixel))
                    copy->WritePixel(x, y, pixel);
            }
        }
    }
    void ShowCursor(const CursorShape& cursor) override { cursor_ = cursor; shownCursor_ = true; }
    std::string DriverName() override { return "headless"; }
    Rect ScreenRect() override { return {0, 0, headless::kScreenWidth, headless::kScreenHeight}; }

    ManualClock clock_;
    std::deque<detail::RawInput> input_;  // UI thread only
    Point pointer_;
    std::map<std::uint64_t, std::shared_ptr<Surface>> screens_;
    int presentCount_ = 0;
    CursorShape cursor_;
    bool shownCursor_ = false;

    std::deque<std::function<void()>> idleSteps_;  // UI thread only
    std::uint64_t idleGuardMs_ = kDefaultIdleGuardMs;

private:
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool woken_ = false;  // guarded by wakeMutex_
};

// Both failures abort with the name of the calling function. A null backend also ends here, since
// dynamic_cast of null gives null.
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

// Stops at each timer deadline on the way instead of jumping. With one 30 ms timer started at time
// 0, Advance(100) runs rounds at 30, 60 and 90, then a last one at 100.
void Advance(std::uint64_t ms)
{
    HeadlessBackend& backend = Headless("headless::Advance");
    detail::UiState& s = detail::State();
    const std::uint64_t target = backend.clock_.NowMs() + ms;
    for (;;) {
        std::uint64_t next = target;
        {
            std::lock_guard guard(s.mutex);
            // Read afresh on each pass, because callbacks may have started or stopped timers. The
            // lock is released before the round, which takes it itself.
            for (const auto& [id, entry] : s.timers)
                next = std::min(next, entry.dueMs);
        }
        // A timer due exactly at the target is left to the last round below, which also runs when
        // no timer is due.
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
    // The clock stands still here, so a timer that fires is next due at least 1 ms later and
    // cannot keep the rounds going. Idle steps are not run, as these rounds do not call Wait.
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

namespace {

void Queue(const char* function, detail::RawInput in)
{
    HeadlessBackend& backend = Headless(function);
    // A move sets the pointer, and other events take its last position: after a move to (40, 30),
    // a MouseDown is reported at (40, 30).
    if (in.kind == detail::RawInput::Kind::MouseMove)
        backend.pointer_ = in.screen;
    else
        in.screen = backend.pointer_;
    backend.input_.push_back(std::move(in));
}

using Kind = detail::RawInput::Kind;

detail::RawInput Input(Kind kind, unsigned modifiers = 0)
{
    detail::RawInput in;
    in.kind = kind;
    in.modifiers = modifiers;
    return in;
}

}  // namespace

void MouseMove(Point screen, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::MouseMove, modifiers);
    in.screen = screen;
    Queue("headless::MouseMove", in);
}

void MouseDown(MouseButton button, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::MouseDown, modifiers);
    in.button = button;
    Queue("headless::MouseDown", in);
}

void MouseUp(MouseButton button, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::MouseUp, modifiers);
    in.button = button;
    Queue("headless::MouseUp", in);
}

void Wheel(int notches, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::Wheel, modifiers);
    in.notches = notches;
    Queue("headless::Wheel", in);
}

void KeyDown(int virtualKey, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::KeyDown, modifiers);
    in.key = virtualKey;
    Queue("headless::KeyDown", in);
}

void KeyUp(int virtualKey, unsigned modifiers)
{
    detail::RawInput in = Input(Kind::KeyUp, modifiers);
    in.key = virtualKey;
    Queue("headless::KeyUp", in);
}

// The whole text travels as one event, with no key events around it.
void TypeText(const std::u16string& text)
{
    detail::RawInput in = Input(Kind::Text);
    in.text = text;
    Queue("headless::TypeText", in);
}

void RequestClose(WindowHandle window)
{
    detail::RawInput in = Input(Kind::Close);
    in.window = window;
    Queue("headless::RequestClose", in);
}

// Null for an unknown window and for one not presented yet.
std::shared_ptr<const Surface> Presented(WindowHandle window)
{
    HeadlessBackend& backend = Headless("headless::Presented");
    auto it = backend.screens_.find(window.value);
    return it == backend.screens_.end() ? nullptr : it->second;
}

bool SnapshotPng(WindowHandle window, const std::string& path)
{
    const std::shared_ptr<const Surface> picture = Presented(window);
    return picture && WritePngFile(*picture, path);
}

int PresentCount()
{
    return Headless("headless::PresentCount").presentCount_;
}

// Null until the core has shown a cursor. The pointer refers to the backend's own copy, which the
// next ShowCursor overwrites.
const CursorShape* ShownCursor()
{
    HeadlessBackend& backend = Headless("headless::ShownCursor");
    return backend.shownCursor_ ? &backend.cursor_ : nullptr;
}

}  // namespace headless

}  // namespace platform
