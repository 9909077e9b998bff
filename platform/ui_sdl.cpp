// The native backend over SDL2: borderless windows that the core places and sizes, software
// presentation of the retained surfaces (no GL), and one registered wake event.
#include "platform/ui_state.h"
#include "platform/utf16.h"

#include <SDL.h>

#include <cstring>
#include <map>
#include <vector>

namespace platform {

namespace {

// Connects the UI core to SDL: window calls from the core become SDL calls, and SDL events become
// RawInput for DeliverInput. Events taken by Wait or polled by PumpInput gather in pending_, and
// Translate turns them into input one by one, dropping what the core has no use for. Two maps tie
// the core's window handles to SDL's window ids, one for each direction of traffic. Start must
// succeed before the other calls, and Stop releases the windows and cursors before it shuts SDL
// down. Apart from Wake, the work belongs to the UI thread.
int VirtualKeyOf(SDL_Keycode key)
{
    if (key >= SDLK_a && key <= SDLK_z)
        return 'A' + (key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9)
        return '0' + (key - SDLK_0);
    if (key >= SDLK_F1 && key <= SDLK_F12)
        return VirtualKey::F1 + (key - SDLK_F1);
    switch (key) {
    case SDLK_BACKSPACE: return VirtualKey::Back;
    case SDLK_TAB: return VirtualKey::Tab;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return VirtualKey::Return;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return VirtualKey::Shift;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return VirtualKey::Control;
    case SDLK_LALT:
    case SDLK_RALT: return VirtualKey::Menu;
    case SDLK_ESCAPE: return VirtualKey::Escape;
    case SDLK_SPACE: return VirtualKey::Space;
    case SDLK_PAGEUP: return VirtualKey::Prior;
    case SDLK_PAGEDOWN: return VirtualKey::Next;
    case SDLK_END: return VirtualKey::End;
    case SDLK_HOME: return VirtualKey::Home;
    case SDLK_LEFT: return VirtualKey::Left;
    case SDLK_UP: return VirtualKey::Up;
    case SDLK_RIGHT: return VirtualKey::Right;
    case SDLK_DOWN: return VirtualKey::Down;
    case SDLK_INSERT: return VirtualKey::Insert;
    case SDLK_DELETE: return VirtualKey::Delete;
    case SDLK_KP_PLUS: return VirtualKey::Add;
    case SDLK_KP_MINUS: return VirtualKey::Subtract;
    default: return 0;
    }
}

// Each KMOD mask covers the left and the right key, so either one sets the bit.
unsigned ModifiersOf(Uint16 mod)
{
    unsigned bits = 0;
    if (mod & KMOD_SHIFT)
        bits |= kModShift;
    if (mod & KMOD_CTRL)
        bits |= kModControl;
    if (mod & KMOD_ALT)
        bits |= kModAlt;
    return bits;
}

// Further buttons, such as the side buttons, give None, and Translate then drops the event.
MouseButton ButtonOf(Uint8 button)
{
    switch (button) {
    case SDL_BUTTON_LEFT: return MouseButton::Left;
    case SDL_BUTTON_RIGHT: return MouseButton::Right;
    case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
    default: return MouseButton::None;
    }
}

// UTF-8 text of a text-input event as UTF-16 units; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(const char* text)
{
    // Each lead byte gives its low bits and the number of continuation bytes, which add six bits
    // each. For E2 82 AC the value goes from 2 to 130 to 0x20AC, the euro sign.
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        char32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xe0) == 0xc0) {
            cp = *p & 0x1f;
            extra = 1;
        } else if ((*p & 0xf0) == 0xe0) {
            cp = *p & 0x0f;
            extra = 2;
        } else if ((*p & 0xf8) == 0xf0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            // A continuation byte with no lead, or a byte of 0xF8 and above, costs one replacement
            // character, and reading goes on at the next byte.
            out.push_back(u'\xfffd');
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i, ++p) {
            // The offending byte is not consumed, so the outer loop reads it again as a possible
            // start. The terminating zero fails this test too, which keeps a cut-off sequence from
            // running past the end of the text.
            if ((*p & 0xc0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3f);
        }
        // Three bytes can spell a surrogate and four can spell values above 0x10FFFF. Neither is a
        // character, so the whole sequence becomes one U+FFFD.
        if (!ok || cp > 0x10ffff || IsSurrogate(cp)) {
            out.push_back(u'\xfffd');
            continue;
        }
        AppendCharacter(cp, &out);
    }
    return out;
}

SDL_SystemCursor SdlCursorOf(SystemCursor shape)
{
    switch (shape) {
    case SystemCursor::Arrow: return SDL_SYSTEM_CURSOR_ARROW;
    case SystemCursor::IBeam: return SDL_SYSTEM_CURSOR_IBEAM;
    case SystemCursor::Wait: return SDL_SYSTEM_CURSOR_WAIT;
    case SystemCursor::Cross: return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case SystemCursor::Hand: return SDL_SYSTEM_CURSOR_HAND;
    case SystemCursor::SizeWE: return SDL_SYSTEM_CURSOR_SIZEWE;
    case SystemCursor::SizeNS: return SDL_SYSTEM_CURSOR_SIZENS;
    case SystemCursor::SizeNWSE: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case SystemCursor::SizeNESW: return SDL_SYSTEM_CURSOR_SIZENESW;
    case SystemCursor::SizeAll: return SDL_SYSTEM_CURSOR_SIZEALL;
    case SystemCursor::No: return SDL_SYSTEM_CURSOR_NO;
    }
    // Reached for a value outside the listed shapes.
    return SDL_SYSTEM_CURSOR_ARROW;
}

// Owns the SDL windows and cursors it creates. The SDL library itself is held from a successful
// Start until Stop.
class SdlBackend final : public detail::UiBackendImpl {
public:
    bool Start() override
    {
        // The program keeps its own signal handling, and closing the last window is the
        // application's decision.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
        SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
        // Window surfaces are the driver's own shared-memory images, never a GL renderer.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
            return false;
        // One event type is reserved for Wake, distinct from SDL's own types. SDL returns all bits
        // set when no type is left.
        wakeEvent_ = SDL_RegisterEvents(1);
        if (wakeEvent_ == static_cast<Uint32>(-1)) {
            // StartUi drops a backend whose Start failed without calling Stop, so SDL has to be
            // shut down here.
            SDL_Quit();
            return false;
        }
        // SDL sends SDL_TEXTINPUT events only while text input is on. They are the source of Text
        // input in Translate.
        SDL_StartTextInput();
        return true;
    }

    // Cursors and windows go before SDL_Quit, which ends the subsystem they belong to. The emptied
    // maps matter when a handler stops the UI in the middle of a batch: later mouse and window
    // events of that batch find no window and are dropped.
    void Stop() override
    {
        for (auto& [id, native] : natives_)
            SDL_DestroyWindow(native.window);
        natives_.clear();
        byHandle_.clear();
        for (auto& [shape, cursor] : systemCursors_)
            SDL_FreeCursor(cursor);
        systemCursors_.clear();
        if (pictureCursor_)
            SDL_FreeCursor(pictureCursor_);
        pictureCursor_ = nullptr;
        SDL_StopTextInput();
        SDL_Quit();
    }

    std::string DriverName() override
    {
        const char* name = SDL_GetCurrentVideoDriver();
        // SDL gives null when no video driver is initialized, and a std::string must not be built
        // from null.
        return name ? name : "";
    }

    void Wait(std::int64_t timeoutMs) override
    {
        SDL_Event event;
        // The cap of 2^30 ms, about 12 days, keeps a long timeout within an int. Returning that
        // early does no harm, as RunLevel works out the time again and waits once more.
        const int timeout =
            timeoutMs < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeoutMs, 1 << 30));
        // SDL's own timer thread would not follow a manual clock, so the wait carries the timeout.
        if (timeout < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout))
            pending_.push_back(event);
    }

    // SDL_PushEvent may be called from any thread and copies the event, so a local one will do.
    // Translate reports the wake as no input; its purpose is to make Wait return.
    void Wake() override
    {
        SDL_Event event;
        std::memset(&event, 0, sizeof event);
        event.type = wakeEvent_;
        SDL_PushEvent(&event);
    }

    bool PumpInput() override
    {
        SDL_Event event;
        // Polled events go behind the one Wait may have taken, which keeps them in the order SDL
        // gave them.
        while (SDL_PollEvent(&event))
            pending_.push_back(event);
        if (pending_.empty())
            return false;
        std::vector<SDL_Event> batch;
        // A handler may run a modal loop, whose Wait and PumpInput add to pending_. Iterating over
        // a separate batch keeps that from invalidating this loop.
        batch.swap(pending_);
        bool any = false;
        // The result is true only if some event counted as input. A round that saw nothing but a
        // wake can thus report no work and let the loop sleep.
        for (const SDL_Event& e : batch)
            any |= Translate(e);
        return any;
    }

    bool CreateNative(WindowHandle window, const Rect& bounds, bool popup,
                      const std::u16string& title) override
    {
        // Created hidden; ShowNative makes the window visible and applies its position again.
        Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN;
        if (popup)
            flags |= SDL_WINDOW_SKIP_TASKBAR;
        SDL_Window* w = SDL_CreateWindow(Utf16ToUtf8(title).c_str(), bounds.left, bounds.top,
                                         bounds.Width(), bounds.Height(), flags);
        if (!w)
            return false;
        // SDL events name their window by this id, so it is the key under which Translate finds
        // the core's handle.
        const Uint32 id = SDL_GetWindowID(w);
        natives_[id] = {w, window, bounds};
        byHandle_[window.value] = id;
        return true;
    }

    void DestroyNative(WindowHandle window) override
    {
        if (Native* n = Find(window)) {
            SDL_DestroyWindow(n->window);
            // The id is read before the handle's entry goes, since it is needed to erase the other
            // one. The pointer n is dead after that. Events still queued for the window no longer
            // find it and are dropped.
            const Uint32 id = byHandle_[window.value];
            byHandle_.erase(window.value);
            natives_.erase(id);
        }
    }

    void MoveNative(WindowHandle window, const Rect& bounds) override
    {
        if (Native* n = Find(window)) {
            // The stored bounds are more than a record: Translate adds their origin to mouse
            // positions, and ShowNative places the window by them.
            n->bounds = bounds;
            SDL_SetWindowPosition(n->window, bounds.left, bounds.top);
            SDL_SetWindowSize(n->window, bounds.Width(), bounds.Height());
        }
    }

    void ShowNative(WindowHandle window, bool visible) override
    {
        if (Native* n = Find(window)) {
            if (visible) {
                SDL_ShowWindow(n->window);
                // A window manager may place a new window itself; the core's bounds hold.
                SDL_SetWindowPosition(n->window, n->bounds.left, n->bounds.top);
            } else {
                SDL_HideWindow(n->window);
            }
        }
    }

    void SetNativeTitle(WindowHandle window, const std::u16string& title) override
    {
        if (Native* n = Find(window))
            SDL_SetWindowTitle(n->window, Utf16ToUtf8(title).c_str());
    }

    void Present(WindowHandle window, const Surface& surface, const Rect& rect) override
    {
        Native* n = Find(window);
        if (!n)
            return;
        // Fetched anew for each call, because SDL invalidates the window's surface when the window
        // is resized.
        SDL_Surface* target = SDL_GetWindowSurface(n->window);
        if (!target)
            return;
        // The retained surface and the SDL surface can differ in size around a resize, so the
        // rectangle is cut to what both have.
        const Rect r = Intersect(rect, Rect{0, 0, std::min(surface.Width(), target->w),
                                            std::min(surface.Height(), target->h)});
        if (r.IsEmpty())
            return;
        // Source pixels take 4 bytes, while the target's size depends on the display format. For a
        // rectangle at left 10, top 5, reading starts 40 bytes into source row 5; with a 2-byte
        // target, writing starts 20 bytes into target row 5.
        const int bytesPerPixel = target->format->BytesPerPixel;
        if (SDL_MUSTLOCK(target))
            SDL_LockSurface(target);
        // Bgra32 memory is SDL's ARGB8888 on a little-endian machine.
        SDL_ConvertPixels(r.Width(), r.Height(), SDL_PIXELFORMAT_ARGB8888,
                          surface.Row(r.top) + std::size_t(r.left) * 4, surface.Stride(),
                          target->format->format,
                          static_cast<Uint8*>(target->pixels) + std::size_t(r.top) * target->pitch +
                              std::size_t(r.left) * bytesPerPixel,
                          target->pitch);
        if (SDL_MUSTLOCK(target))
            SDL_UnlockSurface(target);
        // Only the changed rectangle is sent to the screen; the rest of the window keeps its
        // pixels.
        const SDL_Rect area{r.left, r.top, r.Width(), r.Height()};
        SDL_UpdateWindowSurfaceRects(n->window, &area, 1);
    }

    void ShowCursor(const CursorShape& cursor) override
    {
        SDL_Cursor* shown = nullptr;
        if (cursor.picture) {
            const Surface& p = *cursor.picture;
            // This SDL surface borrows the picture's pixels without copying them. The color cursor
            // made from it has its own image, so the wrapper can be freed right after.
            SDL_Surface* image = SDL_CreateRGBSurfaceWithFormatFrom(
                const_cast<std::uint8_t*>(p.Row(0)), p.Width(), p.Height(), 32, p.Stride(),
                SDL_PIXELFORMAT_ARGB8888);
            if (!image)
                return;
            shown = SDL_CreateColorCursor(image, cursor.hotSpot.x, cursor.hotSpot.y);
            SDL_FreeSurface(image);
            if (!shown)
                return;
            // The new cursor is set before the old one is freed, because SDL falls back to its
            // default cursor when the active one is freed. If creation fails above, the present
            // cursor stays.
            SDL_SetCursor(shown);
            if (pictureCursor_)
                SDL_FreeCursor(pictureCursor_);
            pictureCursor_ = shown;
            return;
        }
        // A reference to the map slot, so a cursor created below is cached for later calls. After
        // a failed creation the slot stays null, and the next call tries again.
        SDL_Cursor*& cached = systemCursors_[int(cursor.system)];
        if (!cached)
            cached = SDL_CreateSystemCursor(SdlCursorOf(cursor.system));
        if (cached)
            SDL_SetCursor(cached);
    }

    Rect ScreenRect() override
    {
        SDL_Rect r;
        if (SDL_GetDisplayBounds(0, &r) != 0)
            return {};
        // SDL gives position and size, while Rect holds edges: a display at (1920, 0) of 1280 by
        // 1024 has its right edge at 3200.
        return {r.x, r.y, r.x + r.w, r.y + r.h};
    }

private:
    // Lives in natives_, whose elements keep their address until erased, so pointers from Find and
    // FindId hold until the window is destroyed.
    struct Native {
        SDL_Window* window = nullptr;
        WindowHandle handle;
        Rect bounds;  // as the core placed it, screen coordinates
    };

    // Goes from handle to id to entry. Callers treat null as nothing to do, so a call for a window
    // that has no native one is ignored.
    Native* Find(WindowHandle window)
    {
        auto it = byHandle_.find(window.value);
        if (it == byHandle_.end())
            return nullptr;
        auto n = natives_.find(it->second);
        return n == natives_.end() ? nullptr : &n->second;
    }

    // Null for events that belong to none of the backend's windows, including those already
    // destroyed.
    Native* FindId(Uint32 id)
    {
        auto it = natives_.find(id);
        return it == natives_.end() ? nullptr : &it->second;
    }

    // One SDL event as core input; false for events that are not input.
    bool Translate(const SDL_Event& e)
    {
        detail::RawInput in;
        switch (e.type) {
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const bool motion = e.type == SDL_MOUSEMOTION;
            Native* n = FindId(motion ? e.motion.windowID : e.button.windowID);
            if (!n)
                return false;
            const int x = motion ? e.motion.x : e.button.x;
            const int y = motion ? e.motion.y : e.button.y;
            in.kind = motion ? detail::RawInput::Kind::MouseMove
                             : e.type == SDL_MOUSEBUTTONDOWN ? detail::RawInput::Kind::MouseDown
                                                             : detail::RawInput::Kind::MouseUp;
            in.window = n->handle;
            // SDL reports positions relative to the window. With the window at (200, 100), an
            // event at (15, 8) becomes (215, 108) on the screen.
            in.screen = {n->bounds.left + x, n->bounds.top + y};
            if (!motion) {
                in.button = ButtonOf(e.button.button);
                if (in.button == MouseButton::None)
                    return false;
            }
            // SDL's mouse events carry no modifier state, so the current keyboard state is asked
            // for.
            in.modifiers = ModifiersOf(SDL_GetModState());
            break;
        }
        case SDL_MOUSEWHEEL: {
            // A purely horizontal scroll has no notches to report.
            if (e.wheel.y == 0)
                return false;
            in.kind = detail::RawInput::Kind::Wheel;
            // With flipped scrolling SDL reverses the sign of the values. Multiplying by -1
            // restores it, so a flipped -1 counts as 1 notch away from the user.
            const int direction = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            in.notches = e.wheel.y * direction;
            // The window is left unset, so the core looks for it under this point, which therefore
            // has to be in screen coordinates.
            SDL_GetGlobalMouseState(&in.screen.x, &in.screen.y);
            in.modifiers = ModifiersOf(SDL_GetModState());
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            in.kind = e.type == SDL_KEYDOWN ? detail::RawInput::Kind::KeyDown
                                            : detail::RawInput::Kind::KeyUp;
            // A key with no virtual key code is dropped here, but a character it types still
            // arrives through SDL_TEXTINPUT.
            in.key = VirtualKeyOf(e.key.keysym.sym);
            if (in.key == 0)
                return false;
            in.modifiers = ModifiersOf(e.key.keysym.mod);
            break;
        case SDL_TEXTINPUT:
            in.kind = detail::RawInput::Kind::Text;
            in.text = Utf8ToUtf16(e.text.text);
            break;
        case SDL_WINDOWEVENT: {
            Native* n = FindId(e.window.windowID);
            if (!n)
                return false;
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                // Only the request is passed on. The native window stays until the core calls
                // DestroyNative.
                in.kind = detail::RawInput::Kind::Close;
                in.window = n->handle;
                break;
            }
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                in.kind = detail::RawInput::Kind::PointerLeft;
                break;
            }
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                // The window surface is new or damaged: the retained picture goes out again.
                platform::Invalidate(n->handle);
                // Counts as activity although no input was delivered. The paint step of RunRound
                // comes after PumpInput, so the window can be repainted in the same round.
                return true;
            }
            return false;
        }
        // The wake event ends here, as does SDL_QUIT.
        default:
            return false;
        }
        detail::DeliverInput(in);
        return true;
    }

    Uint32 wakeEvent_ = 0;
    std::map<Uint32, Native> natives_;           // by SDL window id
    std::map<std::uint64_t, Uint32> byHandle_;   // window handle -> SDL window id
    std::vector<SDL_Event> pending_;             // taken by Wait, delivered by PumpInput
    // Keyed by the SystemCursor value; filled on first use and freed in Stop.
    std::map<int, SDL_Cursor*> systemCursors_;
    // The last cursor made from a picture. It is kept while a system cursor shows, until the next
    // picture cursor replaces it or Stop frees it.
    SDL_Cursor* pictureCursor_ = nullptr;
};

}  // namespace

namespace detail {

std::unique_ptr<UiBackendImpl> MakeNativeBackend()
{
    return std::make_unique<SdlBackend>();
}

}  // namespace detail

}  // namespace platform
