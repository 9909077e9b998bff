#include "platform/ui_state.h"

namespace platform::detail {

bool PaintInvalidWindows()
{
    return false;
}

void DestroyAllWindows()
{
}

}  // namespace platform::detail
