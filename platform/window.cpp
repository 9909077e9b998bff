// The backend-neutral window core: the window table, bounds and show state, paint into retained
// surfaces, input routing, capture, focus and modal sessions.
#include "platform/window.h"

#include "platform/ui_state.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace detail {

namespace {

// One window's state, owned by its table slot. A message handler may destroy the window, so code
// that sends a message keeps the handle and looks the window up again instead of using its old
// pointer.
struct WindowData {
    WindowHandle handle;
    WindowKind kind = WindowKind::TopLevel;
    WindowHandle parent;  // parent of a child, owner of a popup or top-level
    Rect bounds;          // screen for natives, parent client for children
    Rect restoreBounds;   // bounds before Maximise
    bool visible = true;
    bool zoomed = false;
    // Independent of zoomed: a maximised window that is minimised keeps both flags, and Restore
    // undoes them one at a time.
    bool minimised = false;
    std::u16string title;
    WindowProc proc;
    // Painting runs forward through this list and hit testing backward, so the last child is drawn
    // on top and found first.
    std::vector<WindowHandle> children;  // bottom to top
    std::shared_ptr<Surface> surface;   // natives only: the retained picture
    // Set when its destruction starts: a Destroy handler that destroys it (or an ancestor) again
    // would start the same destruction over without end, and a window made on it then would
    // outlive it.
    bool destroying = false;
    // Guarded by the state's mutex (Invalidate comes from any thread).
    Rect invalid;
    // While this is false, invalid holds nothing of use.
    bool hasInvalid = false;
};

// The generation moves on when the slot's window goes, so a handle to the earlier window no longer
// matches once the slot is used again.
struct Slot {
    std::uint32_t generation = 1;
    std::unique_ptr<WindowData> data;  // null while free
};

// The window table. The slot vector and every slot's data pointer change only on the UI thread
// and under the state's mutex, so other threads may look a handle up under the mutex.
struct WindowTable {
    // Growing the vector moves the slots but not the WindowData behind them, so a WindowData
    // pointer outlives a CreateWindow while a Slot reference does not.
    std::vector<Slot> slots;
    std::vector<WindowHandle> natives;  // bottom to top (the headless stacking order)
    WindowHandle capture;
    WindowHandle focus;
    WindowHandle hover;  // the window that gets MouseLeave when the pointer leaves it
    Point cursorPos;
    Cursor cursor;
    // The last press, for double clicks.
    WindowHandle lastPressWindow;
    MouseButton lastPressButton = MouseButton::None;
    Point lastPressPoint;
    std::uint64_t lastPressMs = 0;
    // Makes a third quick press a plain one: four fast presses give down, double, down, double.
    bool lastPressWasDouble = false;
    // Where each key's down went, so that its up goes there too.
    std::vector<std::pair<int, WindowHandle>> keyTargets;
};

WindowTable& Table()
{
    static WindowTable table;
    return table;
}

constexpr std::uint64_t kIndexBits = 32;

// The generation fills the high half and the index plus one the low half, so a handle from the
// first slot is not 0: index 0 with generation 1 gives 0x100000001.
WindowHandle MakeHandle(std::size_t index, std::uint32_t generation)
{
    return {(std::uint64_t(generation) << kIndexBits) | std::uint64_t(index + 1)};
}

// The live window of the handle; null for none or a stale generation. Callers off the UI thread
// hold the state's mutex.
WindowData* Find(WindowHandle handle)
{
    if (!handle)
        return nullptr;
    const std::uint64_t index = (handle.value & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(handle.value >> kIndexBits);
    auto& slots = Table().slots;
    // A low half of 0 belongs to no slot, and index - 1 below would wrap around.
    if (index == 0 || index > slots.size())
        return nullptr;
    Slot& slot = slots[index - 1];
    // The generation alone is not enough, since a free slot has one too but no data.
    if (slot.generation != generation || !slot.data)
        return nullptr;
    return slot.data.get();
}

Message Msg(MessageKind kind, const Rect& rect = {}, WindowHandle other = {})
{
    Message m;
    m.kind = kind;
    m.rect = rect;
    m.other = other;
    return m;
}

Message KeyMessage(MessageKind kind, const RawInput& in)
{
    Message m = Msg(kind);
    m.modifiers = in.modifiers;
    m.key = in.key;
    return m;
}

// Returns the handler's answer, and false when there is no window or no handler, so callers may
// send to an empty handle. Call it without the state's mutex: a handler that calls Invalidate or
// EndModal takes that mutex, and a thread cannot lock it twice.
bool Send(WindowData* w, const Message& message)
{
    if (!w || !w->proc)
        return false;
    // The proc may destroy the window; keep the callable alive through the call.
    const WindowProc proc = w->proc;
    return proc(w->handle, message);
}

// Looks the window up at the moment of sending, so a message to a window that an earlier handler
// destroyed is dropped.
bool Send(WindowHandle handle, const Message& message)
{
    return Send(Find(handle), message);
}

bool IsNative(const WindowData& w)
{
    return w.kind != WindowKind::Child;
}

// The native window a window belongs to (itself for a native).
WindowData* NativeOf(WindowData* w)
{
    // Gives null when the chain of parents breaks before a native, and for a null window.
    while (w && !IsNative(*w))
        w = Find(w->parent);
    return w;
}

// Offset of a window's client origin inside its native window's surface.
Point OffsetInNative(const WindowData* w)
{
    // A child at (10, 20) with its own child at (5, 5) gives (15, 25) for the inner one. The
    // native's position is left out because it is in screen coordinates.
    Point offset;
    while (w && !IsNative(*w)) {
        offset.x += w->bounds.left;
        offset.y += w->bounds.top;
        w = Find(w->parent);
    }
    return offset;
}

// Adds the native's screen position to the offset: a native at (100, 50) and an offset of (15, 25)
// give (115, 75).
Point ScreenOrigin(const WindowData* w)
{
    const Point offset = OffsetInNative(w);
    const WindowData* native = NativeOf(const_cast<WindowData*>(w));
    if (!native)
        return offset;
    return {native->bounds.left + offset.x, native->bounds.top + offset.y};
}

// The part of the window's client area that shows inside its native window, in native surface
// coordinates: cut by every ancestor.
Rect VisibleInNative(const WindowData* w)
{
    const Point offset = OffsetInNative(w);
    Rect visible{offset.x, offset.y, offset.x + w->bounds.Width(), offset.y + w->bounds.Height()};
    // Climbs from the window up to its native. A hidden window on the way, or a missing parent,
    // leaves nothing visible. The native's own visible flag is not looked at, so callers that care
    // test it themselves.
    for (const WindowData* p = w; p && !IsNative(*p);) {
        if (!p->visible)
            return {};
        p = Find(p->parent);
        if (!p)
            return {};
        const Point po = OffsetInNative(p);
        // A child 50 wide at x 80 in a native 100 wide keeps only x 80 to 100.
        visible = Intersect(visible, Rect{po.x, po.y, po.x + p->bounds.Width(),
                                          po.y + p->bounds.Height()});
    }
    return visible;
}

// The smallest rectangle around both. Empty ones are passed over, because the default rectangle at
// the origin would otherwise stretch the result to (0, 0).
Rect Union(const Rect& a, const Rect& b)
{
    if (a.IsEmpty())
        return b;
    if (b.IsEmpty())
        return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

Rect Offset(Rect r, int dx, int dy)
{
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

bool IsWindowCoordinate(int value)
{
    return value >= -MaxWindowCoordinate && value <= MaxWindowCoordinate;
}

// True for a rectangle that is not empty, no wider or taller than a surface can be, and whose
// sides all lie within MaxWindowCoordinate of the origin. The sides are subtracted in a wider
// type: far apart, their difference does not fit an int.
bool IsAcceptableBounds(const Rect& r)
{
    return !r.IsEmpty() && static_cast<long long>(r.right) - r.left <= Surface::kMaxSide &&
           static_cast<long long>(r.bottom) - r.top <= Surface::kMaxSide && IsWindowCoordinate(r.left) &&
           IsWindowCoordinate(r.top) && IsWindowCoordinate(r.right) && IsWindowCoordinate(r.bottom);
}

// The client area is as large as the bounds, moved to the origin.
Rect ClientRectOf(const WindowData& w)
{
    return {0, 0, w.bounds.Width(), w.bounds.Height()};
}

// Records an invalid rectangle. Called under the state's mutex from any thread, so it reads
// nothing the UI thread changes without the mutex (the bounds): the paint cuts the rectangle to
// the client area.
void MarkInvalid(WindowData* w, const Rect* rect)
{
    // Stands in for the client area, which may not be read here: no window can be larger than
    // this.
    const Rect whole{0, 0, Surface::kMaxSide, Surface::kMaxSide};
    const Rect r = rect ? Intersect(*rect, whole) : whole;
    if (r.IsEmpty())
        return;
    // One rectangle is kept for each window, so two small distant ones grow into the box around
    // them: (0, 0, 10, 10) and (90, 90, 100, 100) become (0, 0, 100, 100).
    w->invalid = w->hasInvalid ? Union(w->invalid, r) : r;
    w->hasInvalid = true;
}

// Takes the state's mutex itself, so the caller must not hold it.
void InvalidateLocked(WindowHandle handle, const Rect* rect)
{
    UiState& s = State();
    std::lock_guard guard(s.mutex);
    if (WindowData* w = Find(handle))
        MarkInvalid(w, rect);
}

// Reallocates a native's retained surface to its size; the whole window becomes invalid.
void SizeSurface(WindowData* w)
{
    const int width = std::max(1, w->bounds.Width());
    const int height = std::max(1, w->bounds.Height());
    // A move without a change of size keeps the surface and its picture.
    if (w->surface && w->surface->Width() == width && w->surface->Height() == height)
        return;
    // The old surface lives on while a paint still holds it. Creation can fail and leave null:
    // CreateWindow then gives up, and painting and presenting skip the window.
    w->surface = Surface::Create(width, height, PixelFormat::Bgra32, RowOrder::TopDown,
                                 SurfaceRole::CompatibleBitmap);
    if (w->surface)
        w->surface->Fill(MakeArgb(0xff, 0xff, 0xff, 0xff));
}

// Copies part of the retained picture to the desktop; the rectangle is in the native's surface
// coordinates. Without a running backend, or while the window is hidden or minimised, nothing is
// shown and the picture stays as it is.
void PresentRect(WindowData* native, const Rect& rect)
{
    UiBackendImpl* backend = RunningBackend();
    if (!backend || !native->surface || !native->visible || native->minimised)
        return;
    const Rect r = Intersect(rect, ClientRectOf(*native));
    if (!r.IsEmpty())
        backend->Present(native->handle, *native->surface, r);
}

// Applies new bounds and tells the window; natives follow on the desktop.
void ApplyBounds(WindowData* w, const Rect& bounds)
{
    const Rect old = w->bounds;
    // Also ends the recursion when a Move or Size handler sets the same rectangle again.
    if (old == bounds)
        return;
    // Stored before anything else, because SizeSurface reads the size from here and handlers that
    // ask for the bounds must get the new ones.
    w->bounds = bounds;
    if (IsNative(*w)) {
        SizeSurface(w);
        if (UiBackendImpl* backend = RunningBackend())
            backend->MoveNative(w->handle, bounds);
        // A new surface starts out white, so the whole window has to be painted again.
        InvalidateLocked(w->handle, nullptr);
    } else if (WindowData* parent = Find(w->parent)) {
        // The uncovered part of the parent shows again.
        InvalidateLocked(parent->handle, &old);
        // The child has no surface of its own, so at its new place it must be drawn into the
        // native's.
        InvalidateLocked(w->handle, nullptr);
    }
    // Copied because the Move handler may destroy the window, after which w points nowhere.
    const WindowHandle handle = w->handle;
    if (old.left != bounds.left || old.top != bounds.top)
        Send(handle, Msg(MessageKind::Move, bounds));
    if (Find(handle) && (old.Width() != bounds.Width() || old.Height() != bounds.Height()))
        Send(handle, Msg(MessageKind::Size, bounds));
}

// A window counts as part of its own tree. For a popup or top-level the parent is its owner, so a
// popup that a dialog owns belongs to the dialog's tree and still gets input while the dialog is
// modal.
bool InTreeOf(WindowHandle handle, WindowHandle root)
{
    for (WindowData* w = Find(handle); w; w = Find(w->parent)) {
        if (w->handle == root)
            return true;
    }
    return false;
}

// False when a modal session drops input for the window.
bool AcceptsInput(WindowHandle handle)
{
    const auto& levels = State().levels;
    // The innermost modal session alone decides: with dialog B run from dialog A, input goes to
    // B's tree only. The main loop's level has window 0 and is passed over. Once the modal window
    // is destroyed, no window is in its tree and input is dropped until the level ends.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if ((*it)->modalWindow)
            return InTreeOf(handle, WindowHandle{(*it)->modalWindow});
    }
    return true;
}

// The topmost visible native window under the screen point.
WindowData* NativeAt(Point screen)
{
    // Windows that a modal session shuts out are still found, since they cover what lies below
    // them; DeliverMouse then drops the input instead of passing it through.
    const auto& natives = Table().natives;
    for (auto it = natives.rbegin(); it != natives.rend(); ++it) {
        WindowData* w = Find(*it);
        if (w && w->visible && !w->minimised && w->bounds.Contains(screen.x, screen.y))
            return w;
    }
    return nullptr;
}

// The deepest visible child under the point (client coordinates of w), topmost first.
WindowData* DeepestAt(WindowData* w, Point client)
{
    // The point is turned into each child's coordinates on the way down: (30, 40) over a child at
    // (10, 20) becomes (20, 20). Where no child is hit, w itself is the answer.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        WindowData* c = Find(*it);
        if (c && c->visible && c->bounds.Contains(client.x, client.y))
            return DeepestAt(c, Point{client.x - c->bounds.left, client.y - c->bounds.top});
    }
    return w;
}

// The point moved by the offset (sign 1) or back by it (sign -1), each coordinate held to the int
// range: offsets stay well within an int, but callers' points may lie anywhere in it.
Point Shifted(Point point, Point offset, int sign)
{
    const auto shift = [sign](int value, int by) {
        // The sum is made in 64 bits before it is cut: INT_MIN moved back by 10 stays INT_MIN
        // instead of overflowing.
        return int(std::clamp<int64_t>(int64_t{value} + int64_t{sign} * by, INT_MIN, INT_MAX));
    };
    return {shift(point.x, offset.x), shift(point.y, offset.y)};
}

Point ToClient(const WindowData* w, Point screen)
{
    return Shifted(screen, ScreenOrigin(w), -1);
}

// The new hover is stored before the message goes out, so a MouseLeave handler that changes the
// hover again is not overwritten on return. The window entered gets no message from here.
void SetHover(WindowHandle handle)
{
    WindowTable& t = Table();
    if (t.hover == handle)
        return;
    const WindowHandle left = t.hover;
    t.hover = handle;
    Send(left, Msg(MessageKind::MouseLeave));
}

// The focus changes before either message, so a handler that calls GetFocus sees the new window.
// Each message names the other window, and either side may be empty.
void MoveFocus(WindowHandle to)
{
    WindowTable& t = Table();
    const WindowHandle from = t.focus;
    if (from == to)
        return;
    t.focus = to;
    Send(from, Msg(MessageKind::KillFocus, Rect{}, to));
    Send(to, Msg(MessageKind::SetFocus, Rect{}, from));
}

// Picks the target (the capture holder, else the deepest window under the pointer), drops the
// input if a modal session shuts the target out, then sends the message in the target's client
// coordinates.
void DeliverMouse(const RawInput& in)
{
    WindowTable& t = Table();
    t.cursorPos = in.screen;
    WindowData* target = nullptr;
    if (WindowData* holder = Find(t.capture)) {
        // The holder gets the input wherever the pointer is, so its client coordinates may be
        // negative or beyond its size.
        target = holder;
    } else {
        // The backend may name the native window; without a name the stacking order decides.
        WindowData* native = in.window ? Find(in.window) : NativeAt(in.screen);
        if (native && native->bounds.Contains(in.screen.x, in.screen.y))
            target = DeepestAt(native, ToClient(native, in.screen));
        // Without capture, moving into a window (or off every window) ends the hover of the
        // previous one.
        if (in.kind == RawInput::Kind::MouseMove || !target) {
            const WindowHandle entered = target ? target->handle : WindowHandle{};
            // A window shut out by a modal session does not become the hover, so it gets no
            // MouseLeave later for a visit it was not told of.
            SetHover(target && AcceptsInput(entered) ? entered : WindowHandle{});
            // The left window's MouseLeave handler may have destroyed the entered one.
            target = Find(entered);
        }
    }
    if (!target || !AcceptsInput(target->handle))
        return;
    // Kept because the focus handlers below may destroy the target.
    const WindowHandle handle = target->handle;
    Message m;
    m.point = ToClient(target, in.screen);
    m.button = in.button;
    m.modifiers = in.modifiers;
    switch (in.kind) {
    case RawInput::Kind::MouseMove:
        m.kind = MessageKind::MouseMove;
        break;
    case RawInput::Kind::MouseDown: {
        const std::uint64_t now = GetClock().NowMs();
        // The second press must hit the same window with the same button, soon enough and close
        // enough. Distance is measured on the screen, so a window that moves between the presses
        // does not disturb it.
        const bool isDouble = !t.lastPressWasDouble && t.lastPressWindow == handle &&
                              t.lastPressButton == in.button &&
                              now - t.lastPressMs <= kDoubleClickMs &&
                              std::abs(in.screen.x - t.lastPressPoint.x) <= kDoubleClickDistance &&
                              std::abs(in.screen.y - t.lastPressPoint.y) <= kDoubleClickDistance;
        t.lastPressWindow = handle;
        t.lastPressButton = in.button;
        t.lastPressPoint = in.screen;
        t.lastPressMs = now;
        t.lastPressWasDouble = isDouble;
        // The focus moves first, whichever button was pressed, so the window already has it when
        // the press arrives.
        MoveFocus(handle);
        if (!Find(handle))
            return;
        // The double click replaces the second press: the window sees down, up, double click, up.
        m.kind = isDouble ? MessageKind::MouseDoubleClick : MessageKind::MouseDown;
        break;
    }
    case RawInput::Kind::MouseUp:
        m.kind = MessageKind::MouseUp;
        break;
    default:
        return;
    }
    Send(handle, m);
}

// The wheel goes to the focus window, not to the one under the pointer.
void DeliverWheel(const RawInput& in)
{
    WindowTable& t = Table();
    t.cursorPos = in.screen;
    Message m = Msg(MessageKind::MouseWheel);
    // Screen coordinates, unlike the other mouse messages: the same message is passed up through
    // several windows.
    m.point = in.screen;
    m.modifiers = in.modifiers;
    m.wheelDelta = in.notches * kWheelDelta;
    // The focus window first, then up its chain of parents (never past its native window).
    WindowHandle handle = t.focus;
    while (WindowData* w = Find(handle)) {
        if (!AcceptsInput(handle))
            return;
        // Read before sending, because the handler may destroy the window and w with it.
        const WindowHandle parent = w->parent;
        const bool child = !IsNative(*w);
        // Stops at the first window whose handler returns true, and at the native in any case.
        if (Send(w, m) || !child)
            return;
        handle = parent;
    }
}

// Remembers which window got a key's down and sends the up there, even when the focus has moved in
// between. If the down moves the focus from A to B, A still sees the key released and B gets no up
// without a down.
void DeliverKey(const RawInput& in)
{
    WindowTable& t = Table();
    auto& targets = t.keyTargets;
    if (in.kind == RawInput::Kind::KeyDown) {
        if (!Find(t.focus) || !AcceptsInput(t.focus))
            return;
        const WindowHandle target = t.focus;
        // A key that repeats while held sends several downs; the old entry goes first, so each key
        // has one entry at most.
        std::erase_if(targets, [&](const auto& e) { return e.first == in.key; });
        // Recorded before sending, because the handler may move the focus or destroy the window.
        targets.emplace_back(in.key, target);
        Send(target, KeyMessage(MessageKind::KeyDown, in));
        return;
    }
    // The focus window is only the fallback, for an up whose down was not recorded.
    WindowHandle target = t.focus;
    auto it = std::find_if(targets.begin(), targets.end(),
                           [&](const auto& e) { return e.first == in.key; });
    if (it != targets.end()) {
        target = it->second;
        targets.erase(it);
    }
    // If the window that got the down is gone, the up is dropped and not handed to the focus
    // window. The entry has been erased by then either way.
    if (!Find(target) || !AcceptsInput(target))
        return;
    Send(target, KeyMessage(MessageKind::KeyUp, in));
}

void DeliverText(const RawInput& in)
{
    WindowTable& t = Table();
    // One message goes out for each UTF-16 unit, so a character beyond the first plane arrives as
    // two. The focus is read afresh each time: a handler that moves it sends the rest of the text
    // to the new window.
    for (char16_t unit : in.text) {
        if (!Find(t.focus) || !AcceptsInput(t.focus))
            return;
        Message m = Msg(MessageKind::Char);
        m.character = unit;
        Send(t.focus, m);
    }
}

// Paints the window and its children where invalid (or covered by the parent's painted part,
// which drew over them). `inherited` is in the window's client coordinates. Returns the painted
// part in native surface coordinates.
Rect PaintTree(WindowData* w, Rect inherited, Surface* surface)
{
    Rect region = inherited;
    {
        std::lock_guard guard(State().mutex);
        // The request is taken and cleared before the handler runs, so an Invalidate made during
        // the paint, by the handler or another thread, stays for the next one.
        if (w->hasInvalid) {
            region = Union(region, w->invalid);
            w->hasInvalid = false;
            w->invalid = {};
        }
    }
    const WindowHandle handle = w->handle;
    const Point offset = OffsetInNative(w);
    const Rect visible = VisibleInNative(w);
    Rect painted;
    // MarkInvalid may have recorded far more than the window holds; this brings it down to the
    // real client area.
    region = Intersect(region, ClientRectOf(*w));
    // A hidden window's request has been cleared above without a paint. Nothing is lost, because
    // ShowWindow invalidates the whole window when it shows again.
    if (!region.IsEmpty() && !visible.IsEmpty() && w->visible) {
        const Rect device = Intersect(Offset(region, offset.x, offset.y), visible);
        if (!device.IsEmpty()) {
            // The pointer does not own the surface: its deleter does nothing, and PaintNative
            // keeps the surface alive until the whole tree is painted.
            auto dc = DeviceContext::CreateOver(
                std::shared_ptr<Surface>(surface, [](Surface*) {}));
            if (dc) {
                // Lets the handler draw from (0, 0) of its own client area; the clip, in surface
                // coordinates, keeps it inside the part that shows.
                dc->SetViewportOrigin(offset);
                dc->SetClipRect(device);
                Message m = Msg(MessageKind::Paint, region);
                m.dc = dc.get();
                Send(w, m);
                painted = device;
            }
        }
    }
    // The handler may have destroyed the window; what it painted still counts.
    w = Find(handle);
    if (!w)
        return painted;
    // A copy, because the children's handlers may create or destroy siblings.
    const std::vector<WindowHandle> children = w->children;
    for (WindowHandle ch : children) {
        WindowData* c = Find(ch);
        if (!c)
            continue;
        // The child's share of the painted part, in its own coordinates: a region (0, 0, 100, 100)
        // over a child at (60, 60, 160, 160) gives (0, 0, 40, 40).
        const Rect down = region.IsEmpty()
                              ? Rect{}
                              : Offset(Intersect(region, c->bounds), -c->bounds.left,
                                       -c->bounds.top);
        painted = Union(painted, PaintTree(c, down, surface));
    }
    return painted;
}

// Call it with the state's mutex held. Owned popups are not looked at: they are natives with
// surfaces of their own.
bool HasInvalidInTree(WindowData* w)
{
    if (w->hasInvalid)
        return true;
    for (WindowHandle ch : w->children) {
        if (WindowData* c = Find(ch); c && HasInvalidInTree(c))
            return true;
    }
    return false;
}

void PaintNative(WindowData* native)
{
    bool pending;
    {
        std::lock_guard guard(State().mutex);
        pending = HasInvalidInTree(native);
    }
    // Leaves the requests standing, so a window that cannot be painted now is still invalid later.
    if (!pending || !native->visible || native->minimised || !native->surface)
        return;
    // Keeps the surface alive if the window is destroyed while painting.
    const std::shared_ptr<Surface> surface = native->surface;
    const WindowHandle handle = native->handle;
    // Starts with nothing inherited, so only invalid windows and the children they drew over are
    // painted.
    const Rect painted = PaintTree(native, Rect{}, surface.get());
    // The desktop is updated once, after the whole tree, so half-painted states do not show.
    if (WindowData* again = Find(handle); again && !painted.IsEmpty())
        PresentRect(again, painted);
}

// Destroys a window from the top of its tree down in messages but from the bottom up in data: its
// Destroy handler runs while its children still exist, then children and owned popups go, and its
// own slot is freed last.
void DestroyTree(WindowHandle handle)
{
    WindowData* w = Find(handle);
    if (!w || w->destroying)
        return;
    w->destroying = true;
    Send(w, Msg(MessageKind::Destroy));
    w = Find(handle);
    if (!w)
        return;
    // Children first, then popups owned by this window.
    const std::vector<WindowHandle> children = w->children;
    // Walks a copy, since each child takes itself off its parent's list.
    for (WindowHandle ch : children)
        DestroyTree(ch);
    std::vector<WindowHandle> owned;
    // The handles are gathered first, because a Destroy handler may create a window and so move
    // the slots during the walk.
    for (const Slot& slot : Table().slots) {
        if (slot.data && slot.data->kind != WindowKind::Child && slot.data->parent == handle)
            owned.push_back(slot.data->handle);
    }
    for (WindowHandle o : owned)
        DestroyTree(o);
    w = Find(handle);
    if (!w)
        return;
    WindowTable& t = Table();
    // Capture, focus and hover are dropped without messages, since the window has already had its
    // Destroy.
    if (t.capture == handle)
        t.capture = {};
    if (t.focus == handle)
        t.focus = {};
    if (t.hover == handle)
        t.hover = {};
    if (WindowData* parent = Find(w->parent); parent && !IsNative(*w)) {
        std::erase(parent->children, handle);
        // The area the child covered has to be drawn again by its parent.
        InvalidateLocked(parent->handle, &w->bounds);
    }
    if (IsNative(*w)) {
        std::erase(t.natives, handle);
        if (UiBackendImpl* backend = RunningBackend())
            backend->DestroyNative(handle);
    }
    UiState& s = State();
    // Declared outside the lock so that the window's data is freed after the mutex is released:
    // what the handler captured may run destructors that need the mutex.
    std::unique_ptr<WindowData> dead;
    {
        std::lock_guard guard(s.mutex);
        Slot& slot = t.slots[(handle.value & 0xffffffffu) - 1];
        dead = std::move(slot.data);
        ++slot.generation;
        // Generation 0 is left out when the counter wraps: 0xffffffff is followed by 1.
        if (slot.generation == 0)
            slot.generation = 1;
        // A modal session of the dialog ends with -1.
        for (LoopLevel* level : s.levels) {
            // emplace keeps a code that is already there, so a dialog closed by EndModal with 5
            // and then destroyed still returns 5.
            if (level->modalWindow == handle.value)
                s.endedModals.emplace(handle.value, -1);
        }
    }
}

}  // namespace

bool PaintInvalidWindows()
{
    // A copy, because paint handlers may create or destroy windows.
    const std::vector<WindowHandle> natives = Table().natives;
    bool painted = false;
    for (WindowHandle n : natives) {
        WindowData* w = Find(n);
        if (!w)
            continue;
        bool pending;
        {
            std::lock_guard guard(State().mutex);
            pending = HasInvalidInTree(w);
        }
        // Hidden and minimised windows do not count as painted. Their requests stay, so counting
        // them would report work in every round.
        if (pending && w->visible && !w->minimised) {
            PaintNative(w);
            painted = true;
        }
    }
    return painted;
}

void DestroyAllWindows()
{
    const std::vector<WindowHandle> natives = Table().natives;
    // Topmost first. A window that went along with its owner is no longer found, and DestroyTree
    // skips it.
    for (auto it = natives.rbegin(); it != natives.rend(); ++it)
        DestroyTree(*it);
    WindowTable& t = Table();
    std::lock_guard guard(State().mutex);
    // The slots stay, with their generations, so that no handle of this run comes back later.
    t.natives.clear();
    t.keyTargets.clear();
    t.capture = t.focus = t.hover = t.lastPressWindow = {};
    t.cursor.reset();
}

// Hands each kind of raw input to its delivery function. These run handlers directly, so windows
// may be gone when it returns.
void DeliverInput(const RawInput& input)
{
    switch (input.kind) {
    case RawInput::Kind::MouseMove:
    case RawInput::Kind::MouseDown:
    case RawInput::Kind::MouseUp:
        DeliverMouse(input);
        break;
    case RawInput::Kind::Wheel:
        DeliverWheel(input);
        break;
    case RawInput::Kind::KeyDown:
    case RawInput::Kind::KeyUp:
        DeliverKey(input);
        break;
    case RawInput::Kind::Text:
        DeliverText(input);
        break;
    case RawInput::Kind::PointerLeft:
        // Under capture the holder keeps the pointer and nothing tracks the hover.
        if (!Find(Table().capture))
            SetHover({});
        break;
    case RawInput::Kind::Close:
        if (Find(input.window) && AcceptsInput(input.window))
            Send(input.window, Msg(MessageKind::Close));
        break;
    }
}

}  // namespace detail

using namespace detail;

WindowHandle CreateWindow(const WindowSpec& spec)
{
    RequireUiThread("CreateWindow");
    WindowData* parent = Find(spec.parent);
    // A child or popup needs a live parent; a top-level may do without. Nothing can be made on a
    // parent whose destruction has started.
    if ((spec.kind != WindowKind::TopLevel && !parent) || (parent && parent->destroying))
        return {};
    if (!IsAcceptableBounds(spec.bounds))
        return {};
    WindowTable& t = Table();
    UiState& s = State();
    WindowHandle handle;
    WindowData* w;
    {
        std::lock_guard guard(s.mutex);
        std::size_t index = 0;
        // The first free slot is used again; its generation has moved on, so older handles to it
        // stay dead.
        while (index < t.slots.size() && t.slots[index].data)
            ++index;
        if (index == t.slots.size())
            t.slots.emplace_back();
        Slot& slot = t.slots[index];
        slot.data = std::make_unique<WindowData>();
        handle = MakeHandle(index, slot.generation);
        w = slot.data.get();
        w->handle = handle;
        w->kind = spec.kind;
        w->parent = spec.parent;
        w->bounds = spec.bounds;
        w->visible = spec.visible;
        w->title = spec.title;
        w->proc = spec.proc;
    }
    if (IsNative(*w)) {
        SizeSurface(w);
        UiBackendImpl* backend = RunningBackend();
        // CreateNative comes after the surface exists and before any message goes out, so a
        // failure can give the slot back without a Destroy message.
        if (!w->surface || !backend ||
            !backend->CreateNative(handle, spec.bounds, spec.kind == WindowKind::Popup,
                                   spec.title)) {
            std::lock_guard guard(s.mutex);
            t.slots[(handle.value & 0xffffffffu) - 1].data.reset();
            ++t.slots[(handle.value & 0xffffffffu) - 1].generation;
            return {};
        }
        t.natives.push_back(handle);
    } else {
        // No handler has run since parent was looked up, so the pointer still holds. The new child
        // goes on top.
        parent->children.push_back(handle);
    }
    // Each message looks the handle up again, so a window destroyed by one handler gets none of
    // the rest and the caller gets an empty handle.
    Send(handle, Msg(MessageKind::Create));
    Send(handle, Msg(MessageKind::Size, spec.bounds));
    Send(handle, Msg(MessageKind::Move, spec.bounds));
    w = Find(handle);
    if (!w)
        return {};
    InvalidateLocked(handle, nullptr);
    // Shown last, once the handlers have set the window up, and by its current flag, which a
    // handler may have changed.
    if (IsNative(*w) && w->visible)
        RunningBackend()->ShowNative(handle, true);
    return handle;
}

// A window whose destruction is under way is still found, so the call returns true and does
// nothing more.
bool DestroyWindow(WindowHandle window)
{
    RequireUiThread("DestroyWindow");
    if (!Find(window))
        return false;
    DestroyTree(window);
    return true;
}

// May be called from any thread. Off the UI thread the answer can be out of date as soon as it is
// returned.
bool IsWindow(WindowHandle window)
{
    std::lock_guard guard(State().mutex);
    return Find(window) != nullptr;
}

WindowHandle GetParent(WindowHandle window)
{
    RequireUiThread("GetParent");
    WindowData* w = Find(window);
    return w ? w->parent : WindowHandle{};
}

// Takes a child's bounds in its parent's client coordinates, while GetWindowRect returns screen
// coordinates: a child at (10, 20) in a native at (100, 50) reads back with its corner at (110,
// 70).
bool SetWindowRect(WindowHandle window, const Rect& bounds)
{
    RequireUiThread("SetWindowRect");
    WindowData* w = Find(window);
    if (!w || !IsAcceptableBounds(bounds))
        return false;
    ApplyBounds(w, bounds);
    return true;
}

Rect GetWindowRect(WindowHandle window)
{
    RequireUiThread("GetWindowRect");
    WindowData* w = Find(window);
    if (!w)
        return {};
    const Point origin = ScreenOrigin(w);
    return {origin.x, origin.y, origin.x + w->bounds.Width(), origin.y + w->bounds.Height()};
}

Rect GetClientRect(WindowHandle window)
{
    RequireUiThread("GetClientRect");
    WindowData* w = Find(window);
    return w ? ClientRectOf(*w) : Rect{};
}

// For a window that does not exist the point comes back unchanged, as it does from ScreenToClient.
Point ClientToScreen(WindowHandle window, Point point)
{
    RequireUiThread("ClientToScreen");
    WindowData* w = Find(window);
    if (!w)
        return point;
    return Shifted(point, ScreenOrigin(w), 1);
}

Point ScreenToClient(WindowHandle window, Point point)
{
    RequireUiThread("ScreenToClient");
    WindowData* w = Find(window);
    return w ? ToClient(w, point) : point;
}

Rect GetScreenRect()
{
    RequireUiThread("GetScreenRect");
    UiBackendImpl* backend = RunningBackend();
    return backend ? backend->ScreenRect() : Rect{};
}

// The result tells whether the command applies, not what the window was before: children can be
// shown and hidden, but the other commands return false for them.
bool ShowWindow(WindowHandle window, ShowCommand command)
{
    RequireUiThread("ShowWindow");
    WindowData* w = Find(window);
    if (!w)
        return false;
    UiBackendImpl* backend = RunningBackend();
    const bool native = IsNative(*w);
    switch (command) {
    case ShowCommand::Hide:
    case ShowCommand::Show: {
        const bool visible = command == ShowCommand::Show;
        if (w->visible == visible)
            return true;
        w->visible = visible;
        if (native) {
            // Showing a minimised window only sets the flag; the backend shows it on Restore.
            backend->ShowNative(window, visible && !w->minimised);
        } else if (WindowData* parent = Find(w->parent)) {
            // The parent draws where the child was or will be; hiding leaves the old picture there
            // until it does.
            InvalidateLocked(parent->handle, &w->bounds);
        }
        if (visible)
            InvalidateLocked(window, nullptr);
        // Comes last, because the CaptureLost handler may destroy the window.
        if (!visible && Table().capture == window)
            ReleaseCapture();
        return true;
    }
    case ShowCommand::Minimise:
        // False for a child, true for a native that is already minimised.
        if (!native || w->minimised)
            return native;
        w->minimised = true;
        backend->ShowNative(window, false);
        return true;
    case ShowCommand::Maximise:
        if (!native)
            return false;
        if (w->minimised) {
            w->minimised = false;
            backend->ShowNative(window, w->visible);
        }
        // A second Maximise must not save again, or the screen rectangle would replace the bounds
        // that Restore needs.
        if (!w->zoomed) {
            w->restoreBounds = w->bounds;
            w->zoomed = true;
            ApplyBounds(w, backend->ScreenRect());
        }
        return true;
    case ShowCommand::Restore:
        if (!native)
            return false;
        // One step at a time: a window minimised while maximised comes back maximised, and a
        // second Restore returns it to its earlier bounds.
        if (w->minimised) {
            w->minimised = false;
            backend->ShowNative(window, w->visible);
            InvalidateLocked(window, nullptr);
        } else if (w->zoomed) {
            // Cleared before the bounds change, so Move and Size handlers that call IsZoomed get
            // the new answer.
            w->zoomed = false;
            ApplyBounds(w, w->restoreBounds);
        }
        return true;
    }
    return false;
}

bool IsWindowVisible(WindowHandle window)
{
    RequireUiThread("IsWindowVisible");
    WindowData* w = Find(window);
    // Parts covered by other windows or off the screen still count as visible. A result of
    // VisibleInNative that is not empty means the chain of parents reaches a native, so NativeOf
    // is not null here.
    return w && w->visible && !VisibleInNative(w).IsEmpty() &&
           !NativeOf(w)->minimised && NativeOf(w)->visible;
}

bool IsZoomed(WindowHandle window)
{
    RequireUiThread("IsZoomed");
    WindowData* w = Find(window);
    return w && w->zoomed;
}

bool IsMinimised(WindowHandle window)
{
    RequireUiThread("IsMinimised");
    WindowData* w = Find(window);
    return w && w->minimised;
}

bool SetWindowTitle(WindowHandle window, const std::u16string& title)
{
    RequireUiThread("SetWindowTitle");
    WindowData* w = Find(window);
    if (!w)
        return false;
    w->title = title;
    // A child's title is only kept in its data.
    if (IsNative(*w))
        RunningBackend()->SetNativeTitle(window, title);
    return true;
}

// May be called from any thread. It only records the area; the paint comes with a later loop round
// or UpdateWindow. A null rectangle means the whole window.
void Invalidate(WindowHandle window, const Rect* rect)
{
    {
        UiState& s = State();
        std::lock_guard guard(s.mutex);
        WindowData* w = Find(window);
        if (!w)
            return;
        MarkInvalid(w, rect);
    }
    // The loop may be waiting while another thread draws attention to a window. The lock above
    // must be gone by now, since WakeLoop takes the same mutex.
    if (!IsUiThread())
        WakeLoop();
}

// Paints at once instead of in the next round, and not just this window: every invalid window in
// the same native is painted.
void UpdateWindow(WindowHandle window)
{
    RequireUiThread("UpdateWindow");
    if (WindowData* native = NativeOf(Find(window)))
        PaintNative(native);
}

WindowDc::WindowDc(WindowHandle window, std::unique_ptr<DeviceContext> dc)
    : window_(window), dc_(std::move(dc))
{
}

// Drawing went into the retained surface; this brings it to the desktop. What was drawn is not
// tracked, so the whole visible part is presented. The window is looked up by handle because it
// may have been destroyed meanwhile.
WindowDc::~WindowDc()
{
    dc_.reset();
    WindowData* w = Find(window_);
    if (!w)
        return;
    const Rect visible = VisibleInNative(w);
    if (WindowData* native = NativeOf(w); native && !visible.IsEmpty())
        PresentRect(native, visible);
}

std::unique_ptr<WindowDc> GetWindowDc(WindowHandle window)
{
    RequireUiThread("GetWindowDc");
    WindowData* w = Find(window);
    WindowData* native = NativeOf(w);
    if (!native || !native->surface)
        return nullptr;
    // Drawing goes to the surface of this moment. A resize gives the native another one, so a new
    // context is needed after it.
    auto dc = DeviceContext::CreateOver(native->surface);
    if (!dc)
        return nullptr;
    const Point offset = OffsetInNative(w);
    dc->SetViewportOrigin(offset);
    Rect visible = VisibleInNative(w);
    // With nothing showing, the clip is an empty rectangle at the window's own origin.
    if (visible.IsEmpty())
        visible = Rect{offset.x, offset.y, offset.x, offset.y};
    dc->SetClipRect(visible);
    return std::unique_ptr<WindowDc>(new WindowDc(window, std::move(dc)));
}

// Returns the previous holder. A window that does not exist changes nothing, and one that already
// holds the capture gets no message.
WindowHandle SetCapture(WindowHandle window)
{
    RequireUiThread("SetCapture");
    WindowTable& t = Table();
    const WindowHandle previous = Find(t.capture) ? t.capture : WindowHandle{};
    if (!Find(window) || previous == window)
        return previous;
    // Stored before CaptureLost goes out, so the old holder's handler sees the new one; the
    // message names it too.
    t.capture = window;
    // Under capture nothing tracks the hover.
    t.hover = {};
    Send(previous, Msg(MessageKind::CaptureLost, Rect{}, window));
    return previous;
}

void ReleaseCapture()
{
    RequireUiThread("ReleaseCapture");
    WindowTable& t = Table();
    const WindowHandle previous = t.capture;
    // Cleared before the message, so a CaptureLost handler that calls ReleaseCapture again finds
    // no holder and the calls end.
    t.capture = {};
    Send(previous, Msg(MessageKind::CaptureLost));
}

WindowHandle GetCapture()
{
    RequireUiThread("GetCapture");
    return Find(Table().capture) ? Table().capture : WindowHandle{};
}

WindowHandle SetFocus(WindowHandle window)
{
    RequireUiThread("SetFocus");
    const WindowHandle previous = Find(Table().focus) ? Table().focus : WindowHandle{};
    // An empty handle is allowed and takes the focus from every window; a handle to a destroyed
    // window is refused.
    if (window && !Find(window))
        return previous;
    MoveFocus(window);
    return previous;
}

WindowHandle GetFocus()
{
    RequireUiThread("GetFocus");
    return Find(Table().focus) ? Table().focus : WindowHandle{};
}

Point GetCursorPos()
{
    RequireUiThread("GetCursorPos");
    return Table().cursorPos;
}

Cursor GetSystemCursor(SystemCursor shape)
{
    auto cursor = std::make_shared<CursorShape>();
    cursor->system = shape;
    return cursor;
}

Cursor CreateCursor(std::shared_ptr<const Surface> picture, Point hotSpot)
{
    // The hot spot must lie on the picture: with a width of 32, x may be 0 to 31.
    if (!picture || picture->Format() != PixelFormat::Bgra32 || hotSpot.x < 0 || hotSpot.y < 0 ||
        hotSpot.x >= picture->Width() || hotSpot.y >= picture->Height())
        return nullptr;
    auto cursor = std::make_shared<CursorShape>();
    cursor->picture = std::move(picture);
    cursor->hotSpot = hotSpot;
    return cursor;
}

Cursor SetCursor(Cursor cursor)
{
    RequireUiThread("SetCursor");
    Cursor previous = Table().cursor;
    Table().cursor = cursor;
    // A null cursor is stored, but the backend is not told of it.
    if (cursor && RunningBackend())
        RunningBackend()->ShowCursor(*cursor);
    return previous;
}

// Runs a nested loop until the dialog's session ends and returns its code. While the level runs,
// AcceptsInput drops input outside the dialog's tree. The result is -1 when there is no such
// window, when the application quits, or when the dialog is destroyed without a code.
int RunModal(WindowHandle dialog)
{
    RequireUiThread("RunModal");
    if (!Find(dialog))
        return -1;
    UiState& s = State();
    LoopLevel level;
    level.modalWindow = dialog.value;
    RunLevel(level);
    // Locked only after the loop has returned: the rounds inside it take the same mutex.
    std::lock_guard guard(s.mutex);
    auto it = s.endedModals.find(dialog.value);
    if (it == s.endedModals.end())
        return -1;  // the application quits
    const int code = it->second;
    // Removed so that a later session of the same dialog does not find this code.
    s.endedModals.erase(it);
    return code;
}

// May be called from any thread. It records the code and wakes the loop; the window itself is
// neither hidden nor destroyed.
void EndModal(WindowHandle dialog, int code)
{
    {
        UiState& s = State();
        std::lock_guard guard(s.mutex);
        if (!Find(dialog))
            return;
        // The first code stays: a second call before RunModal has collected it changes nothing.
        s.endedModals.emplace(dialog.value, code);
    }
    WakeLoop();
}

}  // namespace platform
