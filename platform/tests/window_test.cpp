/*
 * Drives windows on the headless backend and checks which messages reach which window and in what
 * order. The fixture builds a top-level with two children whose procs append a line per message to
 * a shared trace, while paints are only counted. Tests inject input, let the loop run until it is
 * idle and compare the trace; geometry, handles, modal sessions and pictures are checked through
 * return values as well. Tests that count paints have to clear the counts first, since making the
 * windows already paints them.
 */
#include "platform/window.h"

#include "platform/timers.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
namespace hl = platform::headless;

// The names are picked by the enumerator's number, so the array must keep the order of MessageKind
// and grow with it; a kind inserted in the middle would mislabel those after it.
std::string KindName(MessageKind kind)
{
    static const char* const names[] = {
        "Create",    "Size",      "Move",       "Paint",      "Close",        "Destroy",
        "MouseMove", "MouseDown", "MouseUp",    "MouseDouble", "MouseWheel",  "MouseLeave",
        "KeyDown",   "KeyUp",     "Char",       "SetFocus",   "KillFocus",    "CaptureLost"};
    return names[static_cast<int>(kind)];
}

// Windows whose procs write one line per message into a shared trace.
class Windows : public HeadlessUi {
protected:
    void SetUp() override
    {
        HeadlessUi::SetUp();
        // Kept apart from SetUp so that a test can build the set again after restarting the UI or
        // destroying the top-level.
        SetUp0();
    }

    // The window set of every test: a top-level with two children side by side.
    void SetUp0()
    {
        top = Make("top", WindowKind::TopLevel, {}, {100, 100, 500, 400});
        // A child's bounds are relative to its parent's client area: with top at (100, 100), a
        // covers 100 to 200 on both screen axes and b starts at (300, 100).
        a = Make("a", WindowKind::Child, top, {0, 0, 100, 100});
        b = Make("b", WindowKind::Child, top, {200, 0, 300, 100});
        // Works off what creation left to do, so that the trace cleared next stays empty until the
        // test acts.
        hl::RunUntilIdle();
        trace.clear();
    }

    // Bounds that make no window, top-level or child, and leave `a` where it was.
    void ExpectRefused(const Rect& r)
    {
        // Names the rectangle in a failure; otherwise each case of a table would report the same
        // lines.
        SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                     std::to_string(r.bottom));
        const Rect before = GetWindowRect(a);
        EXPECT_FALSE(Make("x", WindowKind::TopLevel, {}, r));
        EXPECT_FALSE(Make("x", WindowKind::Child, top, r));
        EXPECT_FALSE(SetWindowRect(a, r));
        EXPECT_EQ(GetWindowRect(a), before);
    }

    WindowHandle Make(const std::string& name, WindowKind kind, WindowHandle parent, Rect bounds)
    {
        // The proc knows its window by name, not by handle, so it can record messages such as
        // Create that arrive before the handle is returned. It captures the fixture, which
        // therefore has to outlive the windows; TearDown stops the UI before the fixture goes.
        return MakeWithProc(kind, parent, bounds,
                            [this, name](WindowHandle, const Message& m) { return Record(name, m); });
    }

    // For tests that need a proc of their own; its messages reach the trace only where that proc
    // adds them.
    static WindowHandle MakeWithProc(WindowKind kind, WindowHandle parent, Rect bounds, WindowProc proc)
    {
        WindowSpec spec;
        spec.kind = kind;
        spec.parent = parent;
        spec.bounds = bounds;
        spec.proc = std::move(proc);
        return CreateWindow(spec);
    }

    bool Record(const std::string& name, const Message& m)
    {
        // Paints stay out of the trace and are counted by name. The fill is looked up with count
        // first, because fills[name] alone would add an entry and paint windows that were given no
        // colour.
        if (m.kind == MessageKind::Paint) {
            ++paints[name];
            if (m.dc && fills.count(name))
                m.dc->FillRect(m.rect, *CreateSolidBrush(fills[name]));
            return true;
        }
        // Layout messages are noise for most tests, so they are dropped unless the test asks for
        // them.
        if (!traceLayout && (m.kind == MessageKind::Create || m.kind == MessageKind::Size ||
                             m.kind == MessageKind::Move))
            return true;
        std::string line = name + ":" + KindName(m.kind);
        switch (m.kind) {
        case MessageKind::MouseMove:
        case MessageKind::MouseDown:
        case MessageKind::MouseUp:
        case MessageKind::MouseDoubleClick:
            line += "(" + std::to_string(m.point.x) + "," + std::to_string(m.point.y) + ")";
            break;
        case MessageKind::MouseWheel:
            line += "(" + std::to_string(m.wheelDelta) + " at " + std::to_string(m.point.x) +
                    "," + std::to_string(m.point.y) + ")";
            break;
        case MessageKind::KeyDown:
        case MessageKind::KeyUp:
            line += "(" + std::to_string(m.key) + ")";
            break;
        case MessageKind::Char:
            // Characters are written as the number of their UTF-16 unit, so half a surrogate pair
            // is readable in the trace too.
            line += "(" + std::to_string(int(m.character)) + ")";
            break;
        case MessageKind::Size:
        case MessageKind::Move:
            line += "(" + std::to_string(m.rect.left) + "," + std::to_string(m.rect.top) + "," +
                    std::to_string(m.rect.right) + "," + std::to_string(m.rect.bottom) + ")";
            break;
        default:
            break;
        }
        trace.push_back(line);
        // Only the wheel can be reported as handled, and only for a name entered in handles;
        // otherwise false lets it pass on to the parent.
        return handles.count(name) != 0 && m.kind == MessageKind::MouseWheel;
    }

    WindowHandle top, a, b;
    std::vector<std::string> trace;
    std::map<std::string, int> paints;
    std::map<std::string, Rgb> fills;
    // An entry's presence is what counts; its value is not read.
    std::map<std::string, bool> handles;  // windows that handle the wheel
    bool traceLayout = false;
};

TEST_F(Windows, CreationDeliversCreateSizeAndMoveBeforeReturning)
{
    traceLayout = true;
    // A popup's bounds are screen coordinates, not offsets from its owner: the rectangle comes
    // back unchanged, while b's is moved by top's (100, 100).
    const WindowHandle w = Make("w", WindowKind::Popup, top, {10, 20, 110, 70});
    EXPECT_EQ(trace, (std::vector<std::string>{"w:Create", "w:Size(10,20,110,70)",
                                                "w:Move(10,20,110,70)"}));
    EXPECT_EQ(GetWindowRect(w), (Rect{10, 20, 110, 70}));
    EXPECT_EQ(GetWindowRect(b), (Rect{300, 100, 400, 200}));
    EXPECT_EQ(GetClientRect(b), (Rect{0, 0, 100, 100}));
    EXPECT_EQ(ClientToScreen(b, {5, 5}), (Point{305, 105}));
}

// A rectangle wider or taller than a surface can be is refused, also when its sides are so far
// apart that their difference does not fit an int (bounds restored from a damaged setting).
TEST_F(Windows, RectanglesTooLargeForASurfaceAreRefused)
{
    constexpr int kMax = Surface::kMaxSide;
    // The last three cases catch a width or height computed in int: from -2 to INT_MAX is INT_MAX
    // + 2, which would wrap to a negative number and slip past a test for too large.
    const Rect cases[] = {
        {0, 0, kMax + 1, 10},
        {0, 0, 10, kMax + 1},
        {INT_MIN, 0, INT_MAX, 10},
        {0, INT_MIN, 10, INT_MAX},
        {-2, 0, INT_MAX, 10},
    };
    for (const Rect& r : cases)
        ExpectRefused(r);
    // Exactly the largest side is still accepted, and the negative left shows that the size counts
    // here, not the right edge.
    EXPECT_TRUE(SetWindowRect(a, {-5, 0, kMax - 5, 10}));
    EXPECT_EQ(GetClientRect(a), (Rect{0, 0, kMax, 10}));
}

// A rectangle of a fair size placed far out (a position restored from a damaged setting) is
// refused too: the screen rectangle of a child there, its position added to its parent's, would
// not fit an int. At the bound, that arithmetic still holds.
TEST_F(Windows, PositionsBeyondTheBoundAreRefused)
{
    constexpr int kFar = MaxWindowCoordinate;
    // The last four cases cross the bound by only 5 or 1, so all four sides have to be tested and
    // not just the top left corner.
    const Rect cases[] = {
        {INT_MAX - 10, 0, INT_MAX, 10},
        {0, INT_MAX - 10, 10, INT_MAX},
        {INT_MIN, 0, INT_MIN + 10, 10},
        {0, INT_MIN, 10, INT_MIN + 10},
        {kFar - 5, 0, kFar + 5, 10},
        {0, kFar - 5, 10, kFar + 5},
        {-kFar - 1, 0, -kFar + 9, 10},
        {0, -kFar - 1, 10, -kFar + 9},
    };
    for (const Rect& r : cases)
        ExpectRefused(r);
    // Parent and child both sit right at the bound. The child's screen left is (kFar - 100) +
    // (kFar - 10) = 2 * kFar - 110, the largest kind of sum the bound has to keep within an int.
    ASSERT_TRUE(SetWindowRect(top, {kFar - 100, -kFar, kFar, -kFar + 100}));
    ASSERT_TRUE(SetWindowRect(a, {kFar - 10, -kFar, kFar, -kFar + 10}));
    EXPECT_EQ(GetWindowRect(a), (Rect{2 * kFar - 110, -2 * kFar, 2 * kFar - 100, -2 * kFar + 10}));
    EXPECT_EQ(ClientToScreen(a, {1, 1}), (Point{2 * kFar - 109, -2 * kFar + 1}));
}

// Points from callers may lie anywhere an int reaches: moved between client and screen
// coordinates, they stop at the ends of the int range instead of wrapping over.
TEST_F(Windows, PointsNearTheIntLimitsStopThere)
{
    constexpr int kFar = MaxWindowCoordinate;
    const WindowHandle low = Make("low", WindowKind::TopLevel, {}, {-kFar, -kFar, -kFar + 100, -kFar + 100});
    ASSERT_TRUE(low);
    struct Case {
        WindowHandle window;  // b's client origin is (300, 100) on the screen, low's (-kFar, -kFar)
        bool toScreen;
        Point in, out;
    };
    // The cases come as near misses: for b, INT_MAX - 300 plus 300 lands exactly on INT_MAX, while
    // INT_MAX - 299 would be one too far and stops there. Each axis stops on its own, so in the
    // first case x is held and y still moves by 100.
    const Case cases[] = {
        {b, true, {INT_MAX, INT_MIN}, {INT_MAX, INT_MIN + 100}},
        {b, true, {INT_MAX - 300, INT_MAX - 100}, {INT_MAX, INT_MAX}},
        {b, true, {INT_MAX - 299, INT_MAX - 99}, {INT_MAX, INT_MAX}},
        {b, false, {INT_MIN, INT_MAX}, {INT_MIN, INT_MAX - 100}},
        {b, false, {INT_MIN + 300, INT_MIN + 100}, {INT_MIN, INT_MIN}},
        {b, false, {INT_MIN + 299, INT_MIN + 99}, {INT_MIN, INT_MIN}},
        {low, true, {INT_MIN, INT_MAX}, {INT_MIN, INT_MAX - kFar}},
        {low, true, {INT_MIN + kFar - 1, 0}, {INT_MIN, -kFar}},
        {low, false, {INT_MAX, INT_MIN}, {INT_MAX, INT_MIN + kFar}},
        {low, false, {INT_MAX - kFar + 1, 0}, {INT_MAX, kFar}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.x) + "," + std::to_string(c.in.y) + (c.toScreen ? " to screen" : " to client"));
        EXPECT_EQ(c.toScreen ? ClientToScreen(c.window, c.in) : ScreenToClient(c.window, c.in), c.out);
    }
}

TEST_F(Windows, StaleHandlesDoNothing)
{
    // The copy keeps the old value for the calls after the window is gone.
    const WindowHandle stale = a;
    EXPECT_TRUE(DestroyWindow(a));
    EXPECT_EQ(trace, (std::vector<std::string>{"a:Destroy"}));
    // A new window made right after the destruction may take over the old one's place inside the
    // platform, so the handle must differ even then.
    const WindowHandle reused = Make("c", WindowKind::Child, top, {0, 0, 10, 10});
    EXPECT_NE(reused, stale);
    EXPECT_FALSE(IsWindow(stale));
    EXPECT_FALSE(DestroyWindow(stale));
    EXPECT_FALSE(SetWindowRect(stale, {0, 0, 5, 5}));
    EXPECT_EQ(GetWindowRect(stale), Rect{});
    // This call returns nothing; it passes by doing no harm.
    Invalidate(stale);
    EXPECT_EQ(GetWindowDc(stale), nullptr);
    EXPECT_EQ(SetCapture(stale), WindowHandle{});
    // None of the calls through the old handle may have hit the newer window.
    EXPECT_TRUE(IsWindow(reused));
}

TEST_F(Windows, HandlesStayDeadAcrossARestartOfTheUi)
{
    const std::vector<WindowHandle> old = {top, a, b};
    // Ends the fixture's first session; TearDown stops the one started next.
    StopUi();
    ASSERT_TRUE(StartUi(UiBackend::Headless));
    SetUp0();
    // Each old handle is held against each new one, since a session that numbered its windows from
    // the start again would bring the old values back to life.
    for (WindowHandle h : old) {
        EXPECT_FALSE(IsWindow(h));
        EXPECT_NE(h, top);
        EXPECT_NE(h, a);
        EXPECT_NE(h, b);
    }
}

TEST_F(Windows, InvalidRectanglesAreCutToTheWindowWhenPainted)
{
    struct case_t {
        Rect invalid;
        int paints;
    };
    // a is 100 by 100. The first rectangle overlaps its last 10 pixels each way; the second begins
    // at its exclusive right edge and the third ends at its origin, so neither covers a pixel.
    const case_t cases[] = {{{90, 90, 500, 500}, 1}, {{100, 0, 200, 50}, 0}, {{-50, -50, 0, 0}, 0}};
    for (const case_t& c : cases) {
        paints.clear();
        // Invalidating is allowed from any thread. The join makes sure the request is in before
        // the loop runs.
        std::thread([&] { Invalidate(a, &c.invalid); }).join();
        hl::RunUntilIdle();
        EXPECT_EQ(paints["a"], c.paints) << c.invalid.left << "," << c.invalid.top;
    }
}

TEST_F(Windows, DestroyingATopLevelDestroysItsChildrenAndOwnedPopups)
{
    Make("p", WindowKind::Popup, top, {0, 0, 50, 50});
    DestroyWindow(top);
    // The parent hears it first, then the children in the order they were made, then the popup.
    EXPECT_EQ(trace, (std::vector<std::string>{"top:Destroy", "a:Destroy", "b:Destroy",
                                                "p:Destroy"}));
    EXPECT_FALSE(IsWindow(a));
}

// A Destroy handler that destroys its own window or an ancestor whose destruction is under way
// (a dialog closing itself, a child tearing down its frame) adds nothing to the destruction
// already running: each window hears Destroy once and all of them go.
TEST_F(Windows, DestroyFromADestroyHandlerDestroysEachWindowOnce)
{
    const WindowHandle c = Make("c", WindowKind::Child, a, {0, 0, 10, 10});
    WindowHandle self;
    // The proc captures self by reference because the handle exists only once creation has
    // returned; by the time Destroy comes it is set.
    self = MakeWithProc(WindowKind::Child, a, {10, 10, 20, 20}, [&](WindowHandle, const Message& m) {
        if (m.kind == MessageKind::Destroy) {
            trace.push_back("d:Destroy");
            // Both calls report success although the windows are already going.
            EXPECT_TRUE(DestroyWindow(top));
            EXPECT_TRUE(DestroyWindow(self));
        }
        return true;
    });
    ASSERT_TRUE(IsWindow(self));
    DestroyWindow(top);
    // Destruction goes down before it goes across: a's own children come before its sibling b. A
    // single line for d shows that the nested calls did not start over.
    EXPECT_EQ(trace, (std::vector<std::string>{"top:Destroy", "a:Destroy", "c:Destroy", "d:Destroy",
                                                "b:Destroy"}));
    for (WindowHandle w : {top, a, b, c, self})
        EXPECT_FALSE(IsWindow(w));
}

// A window being destroyed takes no new children or popups: made from a Destroy handler, they
// would outlive it with a parent that is gone.
TEST_F(Windows, WindowBeingDestroyedTakesNoNewWindows)
{
    std::vector<WindowHandle> made;
    ASSERT_TRUE(MakeWithProc(WindowKind::Child, top, {0, 0, 10, 10}, [&](WindowHandle, const Message& m) {
        if (m.kind == MessageKind::Destroy) {
            for (WindowKind kind : {WindowKind::Child, WindowKind::Popup})
                made.push_back(MakeWithProc(kind, top, {0, 0, 5, 5}, {}));
        }
        return true;
    }));
    DestroyWindow(top);
    // One entry for each kind: the handler ran once, and both attempts gave an empty handle.
    ASSERT_EQ(made.size(), 2u);
    for (WindowHandle w : made) {
        EXPECT_FALSE(w);
        EXPECT_FALSE(IsWindow(w));
    }
    // Gives the loop a chance to trip over anything still queued for windows that are gone.
    hl::RunUntilIdle();
}

// The steps receive the handles as arguments because each case gets a fresh window set after the
// table is built; a handle captured in the table would be dead by then.
struct ScriptCase {
    const char* name;
    std::vector<std::function<void(WindowHandle top, WindowHandle a, WindowHandle b)>> steps;
    std::vector<std::string> trace;
};

using Step = std::function<void(WindowHandle, WindowHandle, WindowHandle)>;

Step Move(int x, int y)
{
    return [=](WindowHandle, WindowHandle, WindowHandle) { hl::MouseMove({x, y}); };
}
Step Down()
{
    return [](WindowHandle, WindowHandle, WindowHandle) { hl::MouseDown(MouseButton::Left); };
}
Step Up()
{
    return [](WindowHandle, WindowHandle, WindowHandle) { hl::MouseUp(MouseButton::Left); };
}
Step Wait(std::uint64_t ms)
{
    return [=](WindowHandle, WindowHandle, WindowHandle) {
        // Delivers the waiting input before the clock moves, so that the time passes after it and
        // not before.
        hl::RunUntilIdle();
        hl::Advance(ms);
    };
}
Step Do(std::function<void()> f)
{
    return [=](WindowHandle, WindowHandle, WindowHandle) { f(); };
}

TEST_F(Windows, DeliveryRules)
{
    // The screen point (110, 110) is (10, 10) in a. In the slow case 501 ms separate the first two
    // presses, and the third follows at once but 3 pixels to the right, so neither makes a double
    // click.
    const ScriptCase cases[] = {
        {"double click: down, up, double, up",
         {Move(110, 110), Down(), Up(), Down(), Up()},
         {"a:MouseMove(10,10)", "a:SetFocus", "a:MouseDown(10,10)", "a:MouseUp(10,10)",
          "a:MouseDouble(10,10)", "a:MouseUp(10,10)"}},
        {"a third press is a press again",
         {Move(110, 110), Down(), Up(), Down(), Up(), Down()},
         {"a:MouseMove(10,10)", "a:SetFocus", "a:MouseDown(10,10)", "a:MouseUp(10,10)",
          "a:MouseDouble(10,10)", "a:MouseUp(10,10)", "a:MouseDown(10,10)"}},
        {"too slow or too far is no double",
         {Move(110, 110), Down(), Up(), Wait(501), Down(), Up(), Move(113, 110), Down()},
         {"a:MouseMove(10,10)", "a:SetFocus", "a:MouseDown(10,10)", "a:MouseUp(10,10)",
          "a:MouseDown(10,10)", "a:MouseUp(10,10)", "a:MouseMove(13,10)",
          "a:MouseDown(13,10)"}},
        {"focus loss comes before the press, leave when the pointer goes",
         {Move(110, 110), Down(), Up(), Move(310, 110), Down()},
         {"a:MouseMove(10,10)", "a:SetFocus", "a:MouseDown(10,10)", "a:MouseUp(10,10)",
          "a:MouseLeave", "b:MouseMove(10,10)", "a:KillFocus", "b:SetFocus",
          "b:MouseDown(10,10)"}},
        {"a key-up goes where its key-down went; text as UTF-16 units",
         {Do([] {}),
          [](WindowHandle, WindowHandle a, WindowHandle) {
              // Return goes down while a has the focus, and its release must find a again after
              // the focus has moved to b. The typed U+1D11E lies beyond the first plane and
              // arrives as two Char messages, 55348 and 56606.
              SetFocus(a);
              hl::KeyDown(VirtualKey::Return);
              hl::TypeText(u"\u00e9\U0001D11E");
          },
          [](WindowHandle, WindowHandle, WindowHandle b) {
              // Lets a receive the key and the text before the focus moves; otherwise they could
              // still be waiting when b takes over.
              hl::RunUntilIdle();
              SetFocus(b);
              hl::KeyUp(VirtualKey::Return);
              hl::KeyDown(VirtualKey::Delete);
              hl::KeyUp(VirtualKey::Delete);
          }},
         {"a:SetFocus", "a:KeyDown(13)", "a:Char(233)", "a:Char(55348)", "a:Char(56606)",
          "a:KillFocus", "b:SetFocus", "a:KeyUp(13)", "b:KeyDown(46)", "b:KeyUp(46)"}},
        {"the wheel goes to the focus, then up, with the screen point",
         {[](WindowHandle, WindowHandle a, WindowHandle) { SetFocus(a); }, Move(150, 150),
          Do([] {
              // A notch is 120 units, so -2 gives -240. The point stays in screen coordinates,
              // (150, 150), where the mouse move before it carried a's client point (50, 50).
              hl::Wheel(-2);
              hl::Wheel(1);
          })},
         {"a:SetFocus", "a:MouseMove(50,50)", "a:MouseWheel(-240 at 150,150)",
          "top:MouseWheel(-240 at 150,150)", "a:MouseWheel(120 at 150,150)",
          "top:MouseWheel(120 at 150,150)"}},
        {"leave is sent once, and the pointer off every window ends the hover",
         {Move(110, 110), Move(120, 110), Move(250, 110), Move(260, 110), Move(20, 20)},
         {"a:MouseMove(10,10)", "a:MouseMove(20,10)", "a:MouseLeave", "top:MouseMove(150,10)",
          "top:MouseMove(160,10)", "top:MouseLeave"}},
    };
    for (const ScriptCase& c : cases) {
        // Each case starts from a fresh window set and a double-click memory far in the past.
        DestroyWindow(top);
        // Also clears the trace, which holds the Destroy lines of the old set.
        SetUp0();
        hl::Advance(1000);
        for (const auto& step : c.steps)
            step(top, a, b);
        hl::RunUntilIdle();
        EXPECT_EQ(trace, c.trace) << c.name;
    }
}

TEST_F(Windows, CaptureMovesAndTellsTheLoserWithNegativePoints)
{
    traceLayout = false;
    // SetCapture returns the window that held the capture before, which is none at first.
    EXPECT_EQ(SetCapture(a), WindowHandle{});
    EXPECT_EQ(SetCapture(b), a);
    // Client points are taken from the capturing window's origin even outside it: b starts at
    // (300, 100), so (250, 90) becomes (-50, -10).
    hl::MouseMove({250, 90});  // left of and above b
    hl::RunUntilIdle();
    EXPECT_EQ(SetCapture(a), b);
    hl::MouseMove({90, 80});  // left of and above a
    hl::RunUntilIdle();
    // Letting go tells the holder just as losing the capture to another window does.
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), WindowHandle{});
    EXPECT_EQ(trace, (std::vector<std::string>{"a:CaptureLost", "b:MouseMove(-50,-10)",
                                                "b:CaptureLost", "a:MouseMove(-10,-20)",
                                                "a:CaptureLost"}));
}

TEST_F(Windows, NoLeaveUnderCapture)
{
    hl::MouseMove({110, 110});
    hl::RunUntilIdle();
    SetCapture(a);
    // This point lies over top and the next over no window, yet both moves go to a and no
    // MouseLeave is sent while it holds the capture.
    hl::MouseMove({350, 350});
    hl::MouseMove({20, 20});  // off every window
    hl::RunUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"a:MouseMove(10,10)", "a:MouseMove(250,250)",
                                                "a:MouseMove(-80,-80)"}));
}

// The window the pointer leaves may destroy the one it moves into (a tip over its owner goes
// when the pointer leaves the owner): the move then reaches no window.
TEST_F(Windows, LeaveHandlerThatDestroysTheNextWindowEndsTheMove)
{
    // The extra child fills the gap between a and b, from 200 to 300 on the screen, so the second
    // move goes straight from it into b. Its proc records only the leave.
    ASSERT_TRUE(MakeWithProc(WindowKind::Child, top, {100, 0, 200, 100}, [&](WindowHandle, const Message& m) {
        if (m.kind == MessageKind::MouseLeave) {
            trace.push_back("c:MouseLeave");
            DestroyWindow(b);
        }
        return true;
    }));
    hl::MouseMove({250, 150});
    hl::RunUntilIdle();
    hl::MouseMove({350, 150});
    hl::RunUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"c:MouseLeave", "b:Destroy"}));
    EXPECT_FALSE(IsWindow(b));
}

TEST_F(Windows, EachInvalidWindowPaintsOncePerRound)
{
    paints.clear();
    Invalidate(a);
    // A null rectangle means the whole window; together with the call before it, it still makes
    // one paint.
    Invalidate(a, nullptr);
    const Rect part{1, 1, 5, 5};
    Invalidate(b, &part);
    // The result tells whether the round had anything to do, so the second call must return false.
    EXPECT_TRUE(RunLoopRound());
    EXPECT_EQ(paints["a"], 1);
    EXPECT_EQ(paints["b"], 1);
    EXPECT_EQ(paints["top"], 0);
    EXPECT_FALSE(RunLoopRound());
    // A parent's paint covers its children where it painted, so they paint again there.
    Invalidate(top);
    RunLoopRound();
    EXPECT_EQ(paints["top"], 1);
    // The counts were not cleared, so 2 is the first paint plus the one that top's paint brought
    // about.
    EXPECT_EQ(paints["a"], 2);
}

TEST_F(Windows, ChildrenPaintIntoTheirTopLevelAndReachTheScreen)
{
    fills = {{"top", MakeRgb(0, 0, 255)}, {"a", MakeRgb(255, 0, 0)}, {"b", MakeRgb(0, 255, 0)}};
    Invalidate(top);
    hl::RunUntilIdle();
    const auto picture = hl::Presented(top);
    ASSERT_NE(picture, nullptr);
    struct probe_t {
        int x, y;
        Argb pixel;
    };
    // The points are in top's client area, and each lies in a known window: (99, 99) is the last
    // pixel of a, (100, 5) the first beside it, and (250, 150) lies below b and shows top's own
    // fill.
    const probe_t probes[] = {{5, 5, 0xffff0000}, {99, 99, 0xffff0000}, {100, 5, 0xff0000ff},
                              {250, 50, 0xff00ff00}, {250, 150, 0xff0000ff}};
    for (const probe_t& p : probes) {
        Argb pixel = 0;
        ASSERT_TRUE(picture->ReadPixel(p.x, p.y, &pixel));
        EXPECT_EQ(pixel, p.pixel) << p.x << "," << p.y;
    }
}

TEST_F(Windows, WindowDcReachesTheScreenWhenReleased)
{
    hl::RunUntilIdle();
    const int before = hl::PresentCount();
    {
        auto dc = GetWindowDc(b);
        ASSERT_NE(dc, nullptr);
        // Drawing alone presents nothing; the picture goes out when the window's context is
        // released at the end of this block.
        dc->Dc().SetPixel(3, 4, MakeRgb(10, 20, 30));
        EXPECT_EQ(hl::PresentCount(), before);
    }
    EXPECT_EQ(hl::PresentCount(), before + 1);
    Argb pixel = 0;
    // b starts at x 200 in top, so its pixel 3 is column 203 of the presented picture.
    ASSERT_TRUE(hl::Presented(top)->ReadPixel(203, 4, &pixel));
    EXPECT_EQ(pixel, 0xff0a141eu);
}

TEST_F(Windows, ManyThreadsInvalidatingGiveOnePaint)
{
    paints.clear();
    std::vector<std::thread> workers;
    // All 8000 requests are in before the loop runs, so they have to merge into one paint.
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([this] {
            for (int i = 0; i < 1000; ++i)
                Invalidate(a);
        });
    for (auto& w : workers)
        w.join();
    hl::RunUntilIdle();
    EXPECT_EQ(paints["a"], 1);
}

TEST_F(Windows, InvalidatesFromThreadsNeverLoseAWake)
{
    // The loop sleeps between rounds; a lost wake would leave the last invalidate unpainted and
    // the idle guard would end the test.
    hl::SetIdleGuardMs(5000);
    std::atomic<int> done{0};
    std::atomic<int> paintsAfterDone{0};
    WindowSpec spec;
    spec.kind = WindowKind::Child;
    spec.parent = top;
    // This spot is covered by neither a nor b, so their paints do not mix with this window's.
    spec.bounds = {0, 200, 10, 210};
    spec.proc = [&](WindowHandle, const Message& m) {
        // Only a paint seen after all eight workers have finished counts, and the first of these
        // ends the loop.
        if (m.kind == MessageKind::Paint && done == 8 && ++paintsAfterDone == 1)
            QuitApplication(0);
        return true;
    };
    const WindowHandle c = CreateWindow(spec);
    hl::RunUntilIdle();
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                Invalidate(c);
            // The order matters: the last worker raises done to 8 and then invalidates, so a paint
            // that sees 8 is sure to follow. The other way round, the last paint could see 7 and
            // the loop would sleep on.
            ++done;
            Invalidate(c);
        });
    RunMessageLoop();
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(paintsAfterDone.load(), 1);
}

TEST_F(Windows, ModalOwnerIsPaintedButDeaf)
{
    int ticks = 0;
    const WindowHandle dialog = Make("dialog", WindowKind::Popup, top, {600, 100, 700, 200});
    SetTimer(50, [&](TimerId) { ++ticks; });
    // RunModal returns only when the session ends, so the script is handed over beforehand as
    // steps for the loop to run when it is idle.
    hl::AddIdleStep([&] {
        paints.clear();
        // This input is aimed at the owner's child and must vanish, while the paint and the posted
        // call of the same step still arrive.
        hl::MouseMove({110, 110});
        hl::MouseDown(MouseButton::Left);
        hl::KeyDown(VirtualKey::Escape);
        Invalidate(a);
        PostToUi([&] { trace.push_back("posted"); });
    });
    hl::AddIdleStep([&] {
        // With a 50 ms timer, 100 ms make the two ticks expected below. The point (610, 110) is
        // (10, 10) in the dialog.
        hl::Advance(100);
        hl::MouseMove({610, 110});
        hl::MouseDown(MouseButton::Left);
    });
    hl::AddIdleStep([&] {
        std::thread([dialog] { EndModal(dialog, 42); }).join();
    });
    EXPECT_EQ(headless::LoopStack(), "no loop");
    EXPECT_EQ(RunModal(dialog), 42);
    EXPECT_EQ(paints["a"], 1);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(trace, (std::vector<std::string>{"posted", "dialog:MouseMove(10,10)",
                                                "dialog:SetFocus", "dialog:MouseDown(10,10)"}));
}

TEST_F(Windows, EndModalBeforeRunAndFromAThread)
{
    const WindowHandle dialog = Make("dialog", WindowKind::Popup, top, {600, 100, 700, 200});
    // A result given before the session starts is kept, so RunModal returns it at once; the second
    // round shows that it is then used up.
    EndModal(dialog, 7);
    EXPECT_EQ(RunModal(dialog), 7);
    std::thread worker([dialog] {
        // The pause makes it likely that RunModal is already waiting and has to be woken; the
        // result is 8 in either order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EndModal(dialog, 8);
    });
    EXPECT_EQ(RunModal(dialog), 8);
    worker.join();
}

TEST_F(Windows, QuitUnwindsAModalSession)
{
    const WindowHandle dialog = Make("dialog", WindowKind::Popup, top, {600, 100, 700, 200});
    std::vector<std::string> log;
    // Posted so that the modal loop starts inside the main loop and the two are nested.
    PostToUi([&] {
        hl::AddIdleStep([&] {
            log.push_back(hl::LoopStack());
            // One quit ends both loops from the inside out: the modal session returns -1, and only
            // then does the main loop return 3.
            QuitApplication(3);
        });
        log.push_back("modal " + std::to_string(RunModal(dialog)));
    });
    log.push_back("main " + std::to_string(RunMessageLoop()));
    EXPECT_EQ(log, (std::vector<std::string>{"modal(window " + std::to_string(dialog.value) +
                                                 ") < main",
                                             "modal -1", "main 3"}));
}

TEST_F(Windows, ShowStateIsKeptByTheCore)
{
    traceLayout = true;
    EXPECT_TRUE(ShowWindow(top, ShowCommand::Maximise));
    EXPECT_TRUE(IsZoomed(top));
    EXPECT_EQ(GetWindowRect(top), (Rect{0, 0, hl::kScreenWidth, hl::kScreenHeight}));
    EXPECT_TRUE(ShowWindow(top, ShowCommand::Restore));
    EXPECT_FALSE(IsZoomed(top));
    EXPECT_EQ(GetWindowRect(top), (Rect{100, 100, 500, 400}));
    // Minimising hides the child without touching its own state, so it is visible again after the
    // restore. Neither step adds a line to the trace.
    EXPECT_TRUE(ShowWindow(top, ShowCommand::Minimise));
    EXPECT_TRUE(IsMinimised(top));
    EXPECT_FALSE(IsWindowVisible(a));
    ShowWindow(top, ShowCommand::Restore);
    EXPECT_FALSE(IsMinimised(top));
    EXPECT_TRUE(IsWindowVisible(a));
    // Here Move comes before Size, unlike at creation. The screen size is written out in these
    // lines, so they have to follow kScreenWidth and kScreenHeight.
    EXPECT_EQ(trace, (std::vector<std::string>{"top:Move(0,0,1920,1080)",
                                                "top:Size(0,0,1920,1080)",
                                                "top:Move(100,100,500,400)",
                                                "top:Size(100,100,500,400)"}));
}

TEST_F(Windows, CursorsFromTheSystemAndFromAPicture)
{
    auto picture = Surface::Create(16, 16, PixelFormat::Bgra32, RowOrder::TopDown,
                                   SurfaceRole::DibSection);
    // The hot spot has to lie inside the picture: in one 16 pixels wide, column 15 is the last, so
    // 16 is refused.
    EXPECT_EQ(CreateCursor(picture, {16, 0}), nullptr);
    const Cursor own = CreateCursor(picture, {3, 4});
    ASSERT_NE(own, nullptr);
    const Cursor hand = GetSystemCursor(SystemCursor::Hand);
    // SetCursor returns the cursor shown before, which is none the first time.
    EXPECT_EQ(SetCursor(hand), nullptr);
    EXPECT_EQ(SetCursor(own), hand);
    ASSERT_NE(hl::ShownCursor(), nullptr);
    EXPECT_EQ(hl::ShownCursor()->picture, picture);
    EXPECT_EQ(hl::ShownCursor()->hotSpot, (Point{3, 4}));
}

TEST_F(Windows, SnapshotWritesThePresentedPicture)
{
    fills = {{"top", MakeRgb(1, 2, 3)}};
    Invalidate(top);
    hl::RunUntilIdle();
    const std::string path = ::testing::TempDir() + "window_snapshot.png";
    EXPECT_TRUE(hl::SnapshotPng(top, path));
    EXPECT_FALSE(hl::SnapshotPng(a, path));  // a child has no picture of its own
}

using WindowsDeathTest = Windows;

TEST_F(WindowsDeathTest, WindowCallsOffTheUiThreadAbort)
{
    // The threadsafe style runs the test binary anew for the death check instead of only forking,
    // because a fork of a process with several threads can hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call has to come from a second thread, since the test itself runs on the UI thread. The
    // text is matched against what the dying process writes to stderr.
    EXPECT_DEATH(std::thread([this] { SetWindowRect(a, {0, 0, 5, 5}); }).join(),
                 "SetWindowRect: called off the UI thread");
}

}  // namespace
