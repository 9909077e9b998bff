/*
 * Keeps one process-wide table from class id to creator function; registration changes it and
 * object creation looks ids up, both under the same lock.
 */
#include "gis/system/class_registry.h"

#include "core/lock.h"

#include <map>

namespace Mirelon::System {

namespace {

struct class_registry_t {
    ravel::lock_t lock;
    std::map<int32_t, ClassCreator> creators;  // guarded by lock
};

// Built on first use (thread-safe) and destroyed at exit.
class_registry_t& registry()
{
    static class_registry_t instance;
    return instance;
}

}  // namespace

std::unique_ptr<StreamSerialize> CreateObjectByClassId(int32_t id)
{
    class_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    const auto it = r.creators.find(id);
    if (it == r.creators.end())
        return nullptr;
    return it->second();
}

void RegisterClassCreator(int32_t id, ClassCreator creator)
{
    class_registry_t& r = registry();
    ravel::scoped_lock_t guard(r.lock);
    // A null creator is erased, not stored, so an entry found by CreateObjectByClassId can be
    // called without a check.
    if (creator)
        r.creators[id] = creator;
    else
        r.creators.erase(id);
}

}  // namespace Mirelon::System
