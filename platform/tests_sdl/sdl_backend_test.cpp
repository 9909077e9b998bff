// The native backend under a virtual X server: the driver must be x11 (a fallback to an
// off-screen driver would pass everything without a window), presented pixels are read back
// from the X server, SDL events give the same trace as the headless backend, and xdotool drives
// a real pointer.
#include "platform/device_context.h"
#include "platform/draw_objects.h"
#include "platform/headless.h"
#include "platform/message_loop.h"
#include "platform/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace platform;

// Starts a fresh native backend for each test. A fatal assertion in SetUp makes GoogleTest skip
// the test body, so no test here runs on another driver.
class SdlBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A virtual X server on a loaded machine can refuse a connection for a moment.
        bool started = false;
        // At most three attempts, with a 300 ms pause after each failure, so a server that stays
        // unreachable fails the test after about a second.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            started = StartUi(UiBackend::Native);
            if (!started)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_TRUE(started) << SDL_GetError();
        ASSERT_EQ(UiDriverName(), "x11");
    }
    void TearDown() override { StopUi(); }
};

// Rounds of the loop until `done` or the time is up (real time).
bool RunUntil(const std::function<bool()>& done, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // `done` is tested before the clock, so a condition that already holds succeeds whatever
        // the limit. A predicate that is never true turns this function into "pump messages for
        // `ms`".
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!RunLoopRound())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Drawn both into the window and into the reference surface. Four different quadrant colours
// expose flips and swapped channels, and the diagonal exposes shifts of a single pixel. At 200 x
// 150 the quadrants meet at (100, 75), the diagonal ends at (149, 149), and its pixel 10 is (10,
// 245, 128).
void DrawPattern(DeviceContext& dc, int width, int height)
{
    dc.FillRect({0, 0, width / 2, height / 2}, *CreateSolidBrush(MakeRgb(200, 30, 40)));
    dc.FillRect({width / 2, 0, width, height / 2}, *CreateSolidBrush(MakeRgb(20, 180, 60)));
    dc.FillRect({0, height / 2, width / 2, height}, *CreateSolidBrush(MakeRgb(10, 20, 230)));
    dc.FillRect({width / 2, height / 2, width, height}, *CreateSolidBrush(MakeRgb(250, 250, 5)));
    for (int i = 0; i < std::min(width, height); ++i)
        dc.SetPixel(i, i, MakeRgb(std::uint8_t(i), std::uint8_t(255 - i), 128));
}

TEST_F(SdlBackend, PresentedPixelsReadBackFromTheXServer)
{
    constexpr int kWidth = 200, kHeight = 150;
    const Rect bounds{50, 60, 50 + kWidth, 60 + kHeight};
    int paints = 0;
    WindowSpec spec;
    spec.bounds = bounds;
    spec.proc = [&](WindowHandle, const Message& m) {
        if (m.kind == MessageKind::Paint) {
            DrawPattern(*m.dc, kWidth, kHeight);
            ++paints;
        }
        return true;
    };
    const WindowHandle w = CreateWindow(spec);
    ASSERT_TRUE(w);
    // A paint only proves that the window procedure ran, not that the server shows the result.
    // That is why the pixels are polled further down.
    ASSERT_TRUE(RunUntil([&] { return paints > 0; }));

    // The reference goes through the same drawing code as the window, so a mismatch points to
    // presenting or placement rather than to the drawing itself.
    auto expected = Surface::Create(kWidth, kHeight, PixelFormat::Bgra32, RowOrder::TopDown,
                                    SurfaceRole::DibSection);
    auto dc = DeviceContext::CreateOver(expected);
    DrawPattern(*dc, kWidth, kHeight);

    // A second connection, separate from the backend's own, so the pixels come from the server and
    // not from the backend's buffers.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Stays -1 if no image could ever be read, which fails the final check just as wrong pixels
    // do.
    int mismatches = -1;
    // The server may still be mapping the window: read until it shows the picture.
    RunUntil([&] {
        // Reads the root window at the bounds in screen coordinates, so a window in the wrong
        // place mismatches too.
        XImage* image = XGetImage(display, DefaultRootWindow(display), bounds.left, bounds.top,
                                  kWidth, kHeight, AllPlanes, ZPixmap);
        if (!image)
            return false;
        // Counted afresh on each read, so that an early picture taken before the window appeared
        // does not spoil a later good one.
        mismatches = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                Argb want = 0;
                expected->ReadPixel(x, y, &want);
                // The mask leaves the top byte out, since alpha has no counterpart in the screen's
                // pixel.
                if ((XGetPixel(image, x, y) & 0xffffff) != (want & 0xffffff))
                    ++mismatches;
            }
        }
        XDestroyImage(image);
        return mismatches == 0;
    });
    XCloseDisplay(display);
    EXPECT_EQ(mismatches, 0);
}

// A top-level with two children side by side, tracing input messages.
struct TracedWindows {
    std::vector<std::string> trace;
    WindowHandle top, a, b;

    WindowHandle Make(const std::string& name, WindowKind kind, WindowHandle parent, Rect r)
    {
        WindowSpec spec;
        spec.kind = kind;
        spec.parent = parent;
        spec.bounds = r;
        // `name` is copied because the argument ends with this call, while `this` is kept as a
        // pointer: the object must stay where it is as long as its windows receive messages.
        spec.proc = [this, name](WindowHandle, const Message& m) {
            std::string line = name;
            line += ':';
            switch (m.kind) {
            case MessageKind::MouseDown: line += "down"; break;
            case MessageKind::MouseUp: line += "up"; break;
            case MessageKind::MouseDoubleClick: line += "double"; break;
            case MessageKind::MouseMove: line += "move"; break;
            case MessageKind::MouseWheel: line += "wheel" + std::to_string(m.wheelDelta); break;
            case MessageKind::KeyDown: line += "keydown" + std::to_string(m.key); break;
            case MessageKind::KeyUp: line += "keyup" + std::to_string(m.key); break;
            case MessageKind::Char: line += "char" + std::to_string(int(m.character)); break;
            case MessageKind::SetFocus: line += "focus"; break;
            case MessageKind::KillFocus: line += "unfocus"; break;
            case MessageKind::MouseLeave: line += "leave"; break;
            // Other messages, such as Paint, leave no trace and return true; the traced ones
            // return false.
            default: return true;
            }
            if (m.kind == MessageKind::MouseDown || m.kind == MessageKind::MouseMove ||
                m.kind == MessageKind::MouseDoubleClick || m.kind == MessageKind::MouseUp)
                line.append("(")
                    .append(std::to_string(m.point.x))
                    .append(",")
                    .append(std::to_string(m.point.y))
                    .append(")");
            trace.push_back(line);
            return false;
        };
        return CreateWindow(spec);
    }

    void Create()
    {
        // The parent comes first because the children need its handle. In top's client area, x
        // from 100 to 200 belongs to neither child.
        top = Make("top", WindowKind::TopLevel, {}, {100, 100, 500, 400});
        a = Make("a", WindowKind::Child, top, {0, 0, 100, 100});
        b = Make("b", WindowKind::Child, top, {200, 0, 300, 100});
    }
};

// Not a fixture test, because it starts and stops both backends itself, one after the other.
TEST(SdlEvents, PushedEventsGiveTheHeadlessTrace)
{
    // The same user actions through both backends: (x, y) are client points of the top-level.
    struct action_t {
        enum { Move, Down, Up, Key, Text } kind;
        int x = 0, y = 0;
        int key = 0;
    };
    // The repeated press at one point exercises double-click detection; the move to (210, 20) then
    // lands in `b` at (10, 20).
    const action_t actions[] = {
        {action_t::Move, 10, 10}, {action_t::Down, 10, 10}, {action_t::Up, 10, 10},
        {action_t::Down, 10, 10}, {action_t::Up, 10, 10},   {action_t::Move, 210, 20},
        {action_t::Down, 210, 20}, {action_t::Key, 0, 0, VirtualKey::Return},
        {action_t::Text},
    };

    ASSERT_TRUE(StartUi(UiBackend::Headless));
    TracedWindows headless;
    headless.Create();
    for (const action_t& act : actions) {
        switch (act.kind) {
        // The headless call takes screen points, so top's origin is added: (210, 20) becomes (310,
        // 120).
        case action_t::Move: headless::MouseMove({100 + act.x, 100 + act.y}); break;
        case action_t::Down: headless::MouseDown(MouseButton::Left); break;
        case action_t::Up: headless::MouseUp(MouseButton::Left); break;
        case action_t::Key:
            headless::KeyDown(act.key);
            headless::KeyUp(act.key);
            break;
        case action_t::Text: headless::TypeText(u"\u00e9"); break;
        }
    }
    headless::RunUntilIdle();
    StopUi();

    ASSERT_TRUE(StartUi(UiBackend::Native));
    ASSERT_EQ(UiDriverName(), "x11");
    TracedWindows native;
    native.Create();
    RunUntil([] { return false; }, 200);  // let the window appear; no pointer is over it
    // Drops whatever appearing on screen traced, so only the pushed actions are compared.
    native.trace.clear();
    Uint32 id = 0;
    // The SDL id is found by probing from 1 upwards; 0 is never a valid id and serves as "not
    // found".
    for (Uint32 candidate = 1; candidate < 16 && !id; ++candidate) {
        if (SDL_GetWindowFromID(candidate))
            id = candidate;
    }
    ASSERT_NE(id, 0u);
    for (const action_t& act : actions) {
        SDL_Event e;
        // Unset fields are zero, including the button event's click count, so a double click
        // cannot come from SDL's count.
        std::memset(&e, 0, sizeof e);
        switch (act.kind) {
        case action_t::Move:
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = id;
            e.motion.x = act.x;
            e.motion.y = act.y;
            break;
        case action_t::Down:
        case action_t::Up:
            e.type = act.kind == action_t::Down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.windowID = id;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.x = act.x;
            e.button.y = act.y;
            break;
        case action_t::Key:
            e.type = SDL_KEYDOWN;
            e.key.windowID = id;
            e.key.keysym.sym = SDLK_RETURN;
            // Key down is pushed here; the same event, changed to key up, goes out through the
            // push after the switch.
            SDL_PushEvent(&e);
            e.type = SDL_KEYUP;
            break;
        case action_t::Text:
            e.type = SDL_TEXTINPUT;
            e.text.windowID = id;
            // The UTF-8 bytes of U+00E9, the character typed in the headless run.
            std::strcpy(e.text.text, "\xc3\xa9");
            break;
        }
        SDL_PushEvent(&e);
    }
    // The result is ignored: if entries are missing, the comparison below fails and shows both
    // traces.
    RunUntil([&] { return native.trace.size() >= headless.trace.size(); }, 2000);
    StopUi();
    // Two empty traces would compare equal and prove nothing.
    EXPECT_FALSE(headless.trace.empty());
    EXPECT_EQ(native.trace, headless.trace);
}

TEST_F(SdlBackend, XdotoolClickDoubleClickWheelAndLeave)
{
    TracedWindows windows;
    windows.Create();
    RunUntil([] { return false; }, 200);
    std::atomic<int> status{-1};
    // The command blocks until xdotool ends, so it runs on its own thread while this one keeps
    // pumping messages. The 0.7 s pause keeps the first click apart from the pair that follows 60
    // ms apart; button 5 is wheel down, and (900, 900) lies outside top.
    std::thread user([&] {
        status = std::system(
            "xdotool mousemove 150 150 sleep 0.1 click 1 sleep 0.7 click --repeat 2 --delay 60 1 "
            "sleep 0.1 click 5 sleep 0.1 mousemove 900 900");
    });
    const bool seen = RunUntil(
        [&] {
            for (const std::string& line : windows.trace)
                if (line == "top:leave")
                    return true;
            return false;
        },
        5000);
    // Joined before any assertion can return, because destroying a joinable thread ends the
    // process.
    user.join();
    ASSERT_EQ(status.load(), 0);
    EXPECT_TRUE(seen);
    std::vector<std::string> clicks;
    // Moves are left out because their number depends on timing.
    for (const std::string& line : windows.trace)
        if (line.find(":move") == std::string::npos)
            clicks.push_back(line);
    // Screen (150, 150) less top's origin (100, 100) is (50, 50) in `a`. The second press of the
    // pair arrives as a double click instead of a down, the wheel reaches `a` and then top, and
    // the child is left before its parent.
    EXPECT_EQ(clicks, (std::vector<std::string>{"a:focus", "a:down(50,50)", "a:up(50,50)",
                                                 "a:down(50,50)", "a:up(50,50)",
                                                 "a:double(50,50)", "a:up(50,50)",
                                                 "a:wheel-120", "top:wheel-120", "a:leave",
                                                 "top:leave"}));
}

}  // namespace
