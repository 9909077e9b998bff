// A plug-in for the engine's start tests. On initialisation it adds a built-in procedure through
// the engine's "add_shcall", so a test can have that registration raise while the plug-ins start.
#include <cstdint>

namespace {

using resource_find_t = void* (*)(const char16_t* name);
using add_shcall_t = int (*)(const void* procedure);

int procedure = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_initialize(resource_find_t find)
{
    auto* add_shcall = reinterpret_cast<add_shcall_t>(find(u"add_shcall"));
    return add_shcall != nullptr ? add_shcall(&procedure) : -1;
}
