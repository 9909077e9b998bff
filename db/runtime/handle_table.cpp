/*
 * Hands out 32-bit numbers for object pointers and resolves them again, holding one lock for the
 * length of each method. The table does not own the objects: remove and take_all only forget them
 * and hand the pointers back to the caller.
 */
#include "db/runtime/handle_table.h"

namespace kvd {

std::uint32_t handle_table_t::insert(void* object)
{
    ravel::scoped_lock_t guard(lock_);
    // After a wrap-around the next free value is taken; 0 is never a handle.
    do {
        ++last_;
    } while (last_ == 0 || objects_.count(last_) != 0);
    objects_.emplace(last_, object);
    return last_;
}

void* handle_table_t::find(std::uint32_t handle) const
{
    ravel::scoped_lock_t guard(lock_);
    const auto it = objects_.find(handle);
    return it != objects_.end() ? it->second : nullptr;
}

void* handle_table_t::remove(std::uint32_t handle)
{
    ravel::scoped_lock_t guard(lock_);
    const auto it = objects_.find(handle);
    if (it == objects_.end())
        return nullptr;
    // Read before the erase, which invalidates the iterator.
    void* object = it->second;
    objects_.erase(it);
    return object;
}

std::size_t handle_table_t::size() const
{
    ravel::scoped_lock_t guard(lock_);
    return objects_.size();
}

std::vector<std::pair<std::uint32_t, void*>> handle_table_t::take_all()
{
    ravel::scoped_lock_t guard(lock_);
    // Copied before the clear, so if the vector cannot be allocated the table still holds
    // everything.
    std::vector<std::pair<std::uint32_t, void*>> all(objects_.begin(), objects_.end());
    objects_.clear();
    return all;
}

}  // namespace kvd
