// Screen format of the headless build: a 32-bit true-colour screen unless a test overrides it.
#include <mutex>

#include "platform/screen.h"

namespace platform {
namespace {

struct OverrideState {
    std::mutex mutex;
    std::optional<ScreenFormat> format;  // guarded by mutex
};

OverrideState& TheOverride() {
    static OverrideState state;
    return state;
}

}  // namespace

ScreenFormat GetScreenFormat() {
    OverrideState& s = TheOverride();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.format) return *s.format;
    return ScreenFormat{32, 0, 0, 0};
}

void SetScreenFormatOverride(std::optional<ScreenFormat> format) {
    OverrideState& s = TheOverride();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.format = format;
}

}  // namespace platform
