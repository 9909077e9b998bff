// A plug-in for the loader's tests. On initialisation it registers the slot resource
// "test_plugin$$loaded" through the engine's "RegisterVMSlotResource", so a test can see that
// it was called with a working resource lookup, and "test_plugin$$after_interfaces" when the
// interface registry's resources were already there (the engine starts plug-ins after it).
#include <cstdint>

namespace {

using resource_find_t = void* (*)(const char16_t* name);
using register_slot_t = int (*)(const char16_t* a, const char16_t* b, void* value);

int marker = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_initialize(resource_find_t find)
{
    auto* register_slot = reinterpret_cast<register_slot_t>(find(u"RegisterVMSlotResource"));
    if (register_slot == nullptr)
        return -1;
    ++marker;
    if (find(u"InstantiateInterface") != nullptr)
        register_slot(u"test_plugin", u"after_interfaces", &marker);
    return register_slot(u"test_plugin", u"loaded", &marker);
}
