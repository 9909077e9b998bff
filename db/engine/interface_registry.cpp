/*
 * Keeps a two-level table in memory: interface names lead to declarations, and each declaration
 * holds named implementations whose records are raw bytes of one fixed size. An interface is
 * declared first; implementations are then registered, or instantiated from a class
 * implementation, enabled, and read through itf_get_implementation. Instance blocks are handed out
 * separately and counted, and an implementation with blocks out cannot be removed by name. One
 * lock guards the table, and the find and add helpers expect their caller to hold it. Three
 * operations are also published as resources between start and stop.
 */
#include "db/engine/interface_registry.h"

#include "core/lock.h"
#include "db/engine/log.h"
#include "db/engine/resources.h"
#include "db/runtime/error.h"
#include "db/runtime/wstr_map.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvd {
namespace {

// Written on both sides of each instance block and compared when it is freed, so that a write just
// outside the instance is noticed.
constexpr char leading_guard[itf_guard_size] = {'i', 't', 'f', 'b', 'r', 'a', '[', '\0'};
constexpr char trailing_guard[itf_guard_size] = {']', 'i', 't', 'f', 'k', 'e', 't', '\0'};

// Tested by itf_get_implementation alone; a new entry starts without it.
constexpr std::uint32_t flag_enabled = 1;
// Set on entries made by itf_instantiate, whose record came from a copy function and must be
// released. A directly registered entry keeps its release function only to pass it on to such
// copies.
constexpr std::uint32_t flag_release_on_removal = 2;

struct implementation_t {
    std::u16string name;
    std::uint32_t instance_size = 0;
    std::vector<std::uint8_t> record;  // instance size bytes plus one zero byte
    std::uint32_t flags = 0;
    wstr_text_map_t arguments;
    int use_count = 0;  // instance blocks handed out and not freed
    // Null in entries made by itf_instantiate, so such an entry cannot serve as the class of
    // another.
    itf_copy_t copy = nullptr;
    itf_release_t release = nullptr;
};

struct declaration_t {
    std::u16string name;
    std::uint32_t instance_size = 0;
    // std::less<> lets find and count compare a string view directly, without building a string
    // first.
    std::map<std::u16string, std::unique_ptr<implementation_t>, std::less<>> implementations;
};

using declaration_map_t = std::map<std::u16string, std::unique_ptr<declaration_t>, std::less<>>;

struct registry_t {
    // Changes of the maps happen during engine start and stop and in the schema's constructor
    // and destructor; instance blocks are taken and freed from any thread. One lock covers both.
    ravel::lock_t lock;
    std::unique_ptr<declaration_map_t> declarations;  // guarded by lock; null while stopped
};

registry_t& registry()
{
    // Built at the first call, so its use does not depend on the order in which other static
    // objects are initialised.
    static registry_t state;
    return state;
}

// Null means either a stopped registry or an unknown name; a caller that goes on to use the map
// must tell the two apart, as itf_declare does.
declaration_t* find_declaration(std::u16string_view interface_name)
{
    registry_t& r = registry();
    if (!r.declarations)
        return nullptr;
    const auto it = r.declarations->find(interface_name);
    return it != r.declarations->end() ? it->second.get() : nullptr;
}

// Accepts a null declaration so that the result of find_declaration can be passed straight in.
implementation_t* find_implementation(declaration_t* declaration, std::u16string_view name)
{
    if (declaration == nullptr)
        return nullptr;
    const auto it = declaration->implementations.find(name);
    return it != declaration->implementations.end() ? it->second.get() : nullptr;
}

// The release function gets the record while it is still owned here; the memory goes when the
// parameter ends.
void destroy_implementation(std::unique_ptr<implementation_t> implementation)
{
    if ((implementation->flags & flag_release_on_removal) != 0 && implementation->release != nullptr)
        implementation->release(implementation->record.data());
}

// Leftover implementations are reported and still destroyed, since the whole registry is ending;
// itf_undeclare refuses in the same case.
void free_declaration(std::unique_ptr<declaration_t> declaration)
{
    if (!declaration->implementations.empty())
        print_diagnostic(u"Removing interface declaration which is not empty: %ls", declaration->name.c_str());
    for (auto& [name, implementation] : declaration->implementations)
        destroy_implementation(std::move(implementation));
}

// Copies the record's bytes as they stand, so whatever they point to is shared with the caller's
// record, not duplicated. The caller must have made sure that the record holds the declared
// instance size.
int add_implementation(declaration_t& declaration, std::u16string_view name, const void* record, itf_copy_t copy,
                       itf_release_t release, std::uint32_t flags)
{
    if (declaration.implementations.count(name) != 0)
        return -1;
    auto implementation = std::make_unique<implementation_t>();
    implementation->name = std::u16string(name);
    implementation->instance_size = declaration.instance_size;
    implementation->record.assign(declaration.instance_size + 1, 0);
    std::memcpy(implementation->record.data(), record, declaration.instance_size);
    implementation->flags = flags;
    implementation->copy = copy;
    implementation->release = release;
    // std::move only casts here, and the pair builds its key before it takes the pointer, so the
    // name is still readable.
    declaration.implementations.emplace(implementation->name, std::move(implementation));
    return 0;
}

// The registry's operations as plug-ins reach them through the resource lookup: plain functions
// of zero-terminated wide texts (a plug-in knows nothing of this program's string types), which
// refuse missing names and never let an exception, a failed allocation included, leave into the
// plug-in's code.
int instantiate_interface_resource(const char16_t* interface_name, const char16_t* name, const void* record,
                                   std::uint32_t size, itf_copy_t copy, itf_release_t release)
{
    // Tested before the call, since a string view cannot be built from a null pointer.
    if (interface_name == nullptr || name == nullptr)
        return -1;
    try {
        return itf_register_implementation(interface_name, name, record, size, copy, release);
    } catch (...) {
        return -1;
    }
}

// Serves both the enable and the remove operation, whose signatures match; a null name and an
// exception both come back as -1.
int by_name_resource(int (*operation)(std::u16string_view, std::u16string_view), const char16_t* interface_name,
                     const char16_t* name)
{
    if (interface_name == nullptr || name == nullptr)
        return -1;
    try {
        return operation(interface_name, name);
    } catch (...) {
        return -1;
    }
}

int enable_interface_instance_resource(const char16_t* interface_name, const char16_t* name)
{
    return by_name_resource(&itf_enable_implementation, interface_name, name);
}

int remove_interface_instance_resource(const char16_t* interface_name, const char16_t* name)
{
    return by_name_resource(&itf_remove_implementation, interface_name, name);
}

}  // namespace

int itf_registry_start()
{
    registry_t& r = registry();
    {
        ravel::scoped_lock_t guard(r.lock);
        // A second start without a stop is refused here, before the resources would be registered
        // again.
        if (r.declarations)
            return -1;
        r.declarations = std::make_unique<declaration_map_t>();
    }
    // The pointers are stored untyped, so whoever looks one up must cast it back to the exact
    // signature of the function above.
    resource_register(u"InstantiateInterface", reinterpret_cast<void*>(&instantiate_interface_resource));
    resource_register(u"EnableInterfaceInstance", reinterpret_cast<void*>(&enable_interface_instance_resource));
    resource_register(u"RemoveInterfaceInstance", reinterpret_cast<void*>(&remove_interface_instance_resource));
    return 0;
}

void itf_registry_stop()
{
    // The published names go first, before the map behind them is torn down.
    resource_unregister(u"RemoveInterfaceInstance");
    resource_unregister(u"EnableInterfaceInstance");
    resource_unregister(u"InstantiateInterface");
    registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    if (!r.declarations)
        return;
    if (!r.declarations->empty())
        print_diagnostic(u"Interfaces map is not empty\n");
    // Moving out leaves null pointers in the map; the loop does not return to them, and reset then
    // drops the map.
    for (auto& [name, declaration] : *r.declarations)
        free_declaration(std::move(declaration));
    r.declarations.reset();
}

bool itf_is_declared(std::u16string_view interface_name)
{
    ravel::scoped_lock_t guard(registry().lock);
    return find_declaration(interface_name) != nullptr;
}

// Zero stands for an undeclared interface, but also for one declared with size zero.
std::uint32_t itf_instance_size(std::u16string_view interface_name)
{
    ravel::scoped_lock_t guard(registry().lock);
    const declaration_t* declaration = find_declaration(interface_name);
    return declaration != nullptr ? declaration->instance_size : 0;
}

int itf_declare(std::u16string_view interface_name, std::uint32_t instance_size)
{
    registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    // The map is tested on its own because find_declaration answers null for a stopped registry
    // too, and the emplace below would then go through a null pointer.
    if (!r.declarations || find_declaration(interface_name) != nullptr)
        return -1;
    auto declaration = std::make_unique<declaration_t>();
    declaration->name = std::u16string(interface_name);
    declaration->instance_size = instance_size;
    r.declarations->emplace(declaration->name, std::move(declaration));
    return 0;
}

int itf_undeclare(std::u16string_view interface_name)
{
    registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    // Copied because the diagnostics need a zero-terminated text, which a string view does not
    // promise.
    const std::u16string name(interface_name);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr) {
        print_diagnostic(u"Attempt to undeclare unexistant interface:%ls", name.c_str());
        return -1;
    }
    // Implementations must leave through itf_remove_implementation first, so that their release
    // functions run and busy ones are noticed.
    if (!declaration->implementations.empty()) {
        print_diagnostic(u"Removing interface declaration which is not empty:%ls", name.c_str());
        return -1;
    }
    // The entry is looked up first because erasing by a string view is not available before C++23.
    r.declarations->erase(r.declarations->find(interface_name));
    return 0;
}

// The new entry starts with flags 0: it must be enabled before its record can be read, and its
// removal does not call release.
int itf_register_implementation(std::u16string_view interface_name, std::u16string_view name, const void* record,
                                std::uint32_t size, itf_copy_t copy, itf_release_t release)
{
    ravel::scoped_lock_t guard(registry().lock);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr || record == nullptr)
        return -1;
    // The match must be exact: with a declared size of 24, both 16 and 32 are refused, as
    // add_implementation copies 24 bytes whatever was passed.
    if (size != declaration->instance_size) {
        print_diagnostic(u"Incorrect interface instance size\n");
        return -1;
    }
    return add_implementation(*declaration, name, record, copy, release, 0);
}

// The class entry's copy function fills a zeroed buffer, whose bytes then become the record of a
// new, still disabled entry.
int itf_instantiate(std::u16string_view interface_name, std::u16string_view class_name, std::u16string_view new_name)
{
    ravel::scoped_lock_t guard(registry().lock);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr)
        return -1;
    const implementation_t* class_implementation = find_implementation(declaration, class_name);
    if (class_implementation == nullptr || class_implementation->copy == nullptr) {
        print_diagnostic(u"Incorrect interface instance\n");
        return -1;
    }
    // Must come before the copy: add_implementation answers a taken name with -1, not an
    // exception, so the handler below would not release the copy's state.
    if (declaration->implementations.count(new_name) != 0)
        return -1;
    std::vector<std::uint8_t> record(declaration->instance_size + 1, 0);
    class_implementation->copy(record.data(), class_implementation->record.data());
    // The copy may hold state of its own (a log's): released when the registry cannot take it.
    try {
        // On success the buffer ends without a release, because the stored bytes now stand for
        // whatever state the copy holds, and the flag has it released at removal.
        return add_implementation(*declaration, new_name, record.data(), nullptr, class_implementation->release,
                                  flag_release_on_removal);
    } catch (...) {
        if (class_implementation->release != nullptr)
            class_implementation->release(record.data());
        throw;
    }
}

// Gives 0 whenever the interface is declared, even if the name is unknown; -1 tells only of a
// missing interface.
int itf_enable_implementation(std::u16string_view interface_name, std::u16string_view name)
{
    ravel::scoped_lock_t guard(registry().lock);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr)
        return -1;
    if (implementation_t* implementation = find_implementation(declaration, name))
        implementation->flags |= flag_enabled;
    return 0;
}

int itf_set_argument(std::u16string_view interface_name, std::u16string_view name, std::u16string_view arg_name,
                     std::u16string_view arg_value)
{
    ravel::scoped_lock_t guard(registry().lock);
    implementation_t* implementation = find_implementation(find_declaration(interface_name), name);
    if (implementation == nullptr)
        return -1;
    // The argument map takes zero-terminated texts, so both views are copied into strings first.
    const std::u16string key(arg_name);
    const std::u16string value(arg_value);
    implementation->arguments.set(key.c_str(), value.c_str());
    return 0;
}

// The pointer leads into the registry's own entry and is used after the lock is gone, so it holds
// only until that entry is removed or the registry stops.
const wstr_text_map_t* itf_arguments(std::u16string_view interface_name, std::u16string_view name)
{
    ravel::scoped_lock_t guard(registry().lock);
    const implementation_t* implementation = find_implementation(find_declaration(interface_name), name);
    return implementation != nullptr ? &implementation->arguments : nullptr;
}

// Returns the number of bytes copied. With an instance size of 24, a 32-byte buffer receives 24
// bytes and the result is 24; a 16-byte buffer gives -1 and stays untouched.
int itf_get_implementation(std::u16string_view interface_name, std::u16string_view name, void* buffer,
                           std::uint32_t buffer_size)
{
    ravel::scoped_lock_t guard(registry().lock);
    const implementation_t* implementation = find_implementation(find_declaration(interface_name), name);
    if (implementation == nullptr || buffer == nullptr)
        return -1;
    if (buffer_size < implementation->instance_size) {
        print_diagnostic(u"Incorrect interface instance size\n");
        return -1;
    }
    // Only this read depends on the flag; itf_alloc_instance gives out blocks of a disabled entry
    // too.
    if ((implementation->flags & flag_enabled) == 0) {
        print_diagnostic(u"Attempt to use disabled interface implementation:%ls", implementation->name.c_str());
        return -1;
    }
    std::memcpy(buffer, implementation->record.data(), implementation->instance_size);
    return static_cast<int>(implementation->instance_size);
}

// Hands out zeroed memory, not a copy of the record, and the pointer returned lies just past the
// leading guard.
void* itf_alloc_instance(std::u16string_view interface_name, std::u16string_view name)
{
    ravel::scoped_lock_t guard(registry().lock);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr) {
        const std::u16string text(interface_name);
        print_diagnostic(u"No such interface:%ls", text.c_str());
        return nullptr;
    }
    implementation_t* implementation = find_implementation(declaration, name);
    if (implementation == nullptr)
        return nullptr;
    const std::uint32_t size = implementation->instance_size;
    // For a 24-byte instance this asks for 24 bytes plus two guards; the trailing guard then
    // starts 24 bytes after the pointer the caller gets.
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, size + 2 * itf_guard_size));
    // Raised, not answered by null: callers read null as "no such implementation" (a database
    // not open under the path, a start-up whose setting is missing), which is not what happened.
    if (block == nullptr)
        throw_engine_error("out of memory");
    std::memcpy(block, leading_guard, itf_guard_size);
    std::memcpy(block + itf_guard_size + size, trailing_guard, itf_guard_size);
    // Counted last, so a failed allocation leaves the count as it was.
    ++implementation->use_count;
    return block + itf_guard_size;
}

// The interface and name must be those the block was taken under: they select the size that
// locates the trailing guard and the count that is lowered.
int itf_free_instance(std::u16string_view interface_name, std::u16string_view name, void** instance)
{
    ravel::scoped_lock_t guard(registry().lock);
    implementation_t* implementation = find_implementation(find_declaration(interface_name), name);
    if (implementation == nullptr || instance == nullptr || *instance == nullptr)
        return -1;
    // Steps back to the address calloc returned, the only one that free accepts.
    auto* block = static_cast<std::uint8_t*>(*instance) - itf_guard_size;
    if (std::memcmp(block, leading_guard, itf_guard_size) != 0 ||
        std::memcmp(block + itf_guard_size + implementation->instance_size, trailing_guard, itf_guard_size) != 0)
        fatal_exit(u"Corrupted interface chunk");
    std::free(block);
    *instance = nullptr;
    // With two blocks out, the first call returns 1 and the second 0, after which
    // itf_remove_implementation accepts the entry.
    return --implementation->use_count;
}

int itf_remove_implementation(std::u16string_view interface_name, std::u16string_view name)
{
    ravel::scoped_lock_t guard(registry().lock);
    declaration_t* declaration = find_declaration(interface_name);
    if (declaration == nullptr)
        return -1;
    const auto it = declaration->implementations.find(name);
    if (it == declaration->implementations.end())
        return -1;
    // Refused while blocks are out, because itf_free_instance needs the entry to check and count
    // them.
    if (it->second->use_count != 0) {
        print_diagnostic(u"Attempt to remove busy interface instance:%ls", it->second->name.c_str());
        return -1;
    }
    // Ownership leaves the map before the erase, which would otherwise destroy the entry without
    // calling its release function.
    std::unique_ptr<implementation_t> implementation = std::move(it->second);
    declaration->implementations.erase(it);
    destroy_implementation(std::move(implementation));
    return 0;
}

// -1 marks a missing entry, as distinct from 0 for one with no blocks out.
int itf_use_count(std::u16string_view interface_name, std::u16string_view name)
{
    ravel::scoped_lock_t guard(registry().lock);
    const implementation_t* implementation = find_implementation(find_declaration(interface_name), name);
    return implementation != nullptr ? implementation->use_count : -1;
}

// Visits enabled and disabled entries alike, in the order of their names. An interface without
// implementations gives 0 and no calls; an undeclared one gives -1.
int itf_for_each_implementation(std::u16string_view interface_name,
                                void (*fn)(std::u16string_view name, void* record, void* argument), void* argument)
{
    // The records are copied first, so fn may call back into the registry.
    std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> copies;
    {
        ravel::scoped_lock_t guard(registry().lock);
        declaration_t* declaration = find_declaration(interface_name);
        if (declaration == nullptr)
            return -1;
        for (const auto& [name, implementation] : declaration->implementations)
            copies.emplace_back(name, implementation->record);
    }
    // Changes fn makes to the bytes do not reach the registry, though pointers inside them still
    // lead to the original's state. An entry that an earlier call removed is still visited.
    for (auto& [name, record] : copies)
        fn(name, record.data(), argument);
    return 0;
}

}  // namespace kvd
