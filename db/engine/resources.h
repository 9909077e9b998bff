// The resource registry: named untyped pointers (functions, in practice) that the engine offers
// to plug-ins. A plug-in receives `resource_find` and looks up what it needs by name.
#pragma once

#include <string_view>

namespace kvd {

// The function handed to plug-ins: zero-terminated UTF-16 name in, the resource or null out.
using resource_find_t = void* (*)(const char16_t* name);

// Creates the registry with "RegisterVMSlotResource", "UnregisterVMSlotResource" and
// "add_shcall". -1 when it exists already.
int resources_start();
// Unregisters the first two, frees the registry.
void resources_stop();

// Refused (-1, with a diagnostic) for a name that is registered already or without a registry.
int resource_register(std::u16string_view name, void* value);
// Refused (-1, with a diagnostic) for a name that is not registered.
int resource_unregister(std::u16string_view name);
// The resource, or null. Safe to call from plug-ins on any thread.
void* resource_find(const char16_t* name);

// The resource "RegisterVMSlotResource": registers `value` under a + "$$" + b. Neither of these
// two raises: running out of memory refuses with -1.
int register_slot_resource(const char16_t* a, const char16_t* b, void* value);
// The resource "UnregisterVMSlotResource": unregisters a + "$$" + b.
int unregister_slot_resource(const char16_t* a, const char16_t* b);

// The relational language registers its built-in procedures through this hook; the resource
// "add_shcall" forwards to it (and refuses with -1 while none is set). add_shcall raises
// nothing: what the hook raises is a refusal (-1), an engine error's text also reported on the
// standard error stream ("Built-in procedure refused: <text>").
using builtin_proc_registrar_t = int (*)(const void* procedure);
void set_builtin_proc_registrar(builtin_proc_registrar_t registrar);
int add_shcall(const void* procedure);

// The lock that also guards loading and initialising plug-in libraries.
class resource_lock_guard_t {
public:
    resource_lock_guard_t();
    resource_lock_guard_t(const resource_lock_guard_t&) = delete;
    resource_lock_guard_t& operator=(const resource_lock_guard_t&) = delete;
    ~resource_lock_guard_t();
};

}  // namespace kvd
