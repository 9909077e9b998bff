#include "db/engine/resources.h"

#include "core/lock.h"
#include "core/narrow.h"
#include "db/engine/log.h"
#include "db/runtime/error.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace kvd {
namespace {

struct resource_registry_t {
    ravel::lock_t lock;
    // guarded by lock; null while the registry is stopped
    std::unique_ptr<std::map<std::u16string, void*, std::less<>>> map;
};

resource_registry_t& registry()
{
    static resource_registry_t state;
    return state;
}

std::atomic<builtin_proc_registrar_t>& registrar()
{
    static std::atomic<builtin_proc_registrar_t> hook{nullptr};
    return hook;
}

std::u16string slot_name(const char16_t* a, const char16_t* b)
{
    std::u16string name = a != nullptr ? a : u"";
    name += u"$$";
    name += b != nullptr ? b : u"";
    return name;
}

}  // namespace

int resources_start()
{
    resource_registry_t& r = registry();
    {
        ravel::scoped_lock_t guard(r.lock);
        if (r.map)
            return -1;
        r.map = std::make_unique<std::map<std::u16string, void*, std::less<>>>();
    }
    resource_register(u"RegisterVMSlotResource", reinterpret_cast<void*>(&register_slot_resource));
    resource_register(u"UnregisterVMSlotResource", reinterpret_cast<void*>(&unregister_slot_resource));
    resource_register(u"add_shcall", reinterpret_cast<void*>(&add_shcall));
    return 0;
}

void resources_stop()
{
    resource_unregister(u"UnregisterVMSlotResource");
    resource_unregister(u"RegisterVMSlotResource");
    resource_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    r.map.reset();
}

int resource_register(std::u16string_view name, void* value)
{
    resource_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    const std::u16string key(name);
    if (!r.map)
        return -1;
    if (r.map->count(key) != 0) {
        print_diagnostic(u"Resource is already registered: %ls", key.c_str());
        return -1;
    }
    r.map->emplace(key, value);
    return 0;
}

int resource_unregister(std::u16string_view name)
{
    resource_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    if (!r.map)
        return -1;
    // Found by the name itself: the engine's teardown unregisters while memory may have run out,
    // and a copy of the name failing there would leave the resource, and the registry, behind.
    const auto it = r.map->find(name);
    if (it == r.map->end()) {
        const std::u16string key(name);
        print_diagnostic(u"Resource is not registered: %ls", key.c_str());
        return -1;
    }
    r.map->erase(it);
    return 0;
}

void* resource_find(const char16_t* name)
{
    if (name == nullptr)
        return nullptr;
    resource_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    if (!r.map)
        return nullptr;
    const auto it = r.map->find(std::u16string_view(name));
    return it != r.map->end() ? it->second : nullptr;
}

// Plug-ins call these two through the resource lookup, from code that knows nothing of this
// program's exceptions: nothing may leave into it, and a failed allocation (the name, the map's
// entry, a diagnostic) is a refusal like any other.
int register_slot_resource(const char16_t* a, const char16_t* b, void* value)
{
    try {
        return resource_register(slot_name(a, b), value);
    } catch (...) {
        return -1;
    }
}

int unregister_slot_resource(const char16_t* a, const char16_t* b)
{
    try {
        return resource_unregister(slot_name(a, b));
    } catch (...) {
        return -1;
    }
}

void set_builtin_proc_registrar(builtin_proc_registrar_t hook)
{
    registrar().store(hook);
}

// Called by plug-ins too, from code that knows nothing of this program's exceptions: a
// registrar that raises refuses the procedure (-1) here, at the boundary. An engine error's text
// stays in this thread's error buffer, where the engine keeps it, and is reported on the
// standard error stream, since the plug-in learns no more than the refusal.
int add_shcall(const void* procedure)
{
    const builtin_proc_registrar_t hook = registrar().load();
    if (hook == nullptr)
        return -1;
    try {
        return hook(procedure);
    } catch (const char* text) {
        try {
            char16_t wide[engine_error_max_text + 1] = {};
            if (text != nullptr)
                ravel::utf8_to_utf16(text, utf8_whole_prefix(text), wide);
            print_diagnostic(u"Built-in procedure refused: %ls", static_cast<const char16_t*>(wide));
        } catch (...) {
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

resource_lock_guard_t::resource_lock_guard_t()
{
    registry().lock.lock();
}

resource_lock_guard_t::~resource_lock_guard_t()
{
    registry().lock.unlock();
}

}  // namespace kvd
