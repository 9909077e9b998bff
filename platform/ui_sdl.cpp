// The native backend (not built yet): the UI layer does not start natively.
#include "platform/ui_state.h"

namespace platform::detail {

std::unique_ptr<UiBackendImpl> MakeNativeBackend()
{
    return nullptr;
}

}  // namespace platform::detail
