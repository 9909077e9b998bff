// The one lock type of the project: every object that several threads touch guards its state
// with a ravel::lock_t. It is re-entrant, because engine code re-enters its own locked
// operations (a storage's page-cache calls nest inside its registry calls, for example).
#pragma once

#include <mutex>

namespace ravel {

class lock_t {
public:
    lock_t() = default;
    lock_t(const lock_t&) = delete;
    lock_t& operator=(const lock_t&) = delete;

    // BasicLockable and Lockable, so std::lock_guard, std::unique_lock and std::scoped_lock work.
    void lock();
    void unlock();
    bool try_lock();

private:
    std::recursive_mutex mutex_;
};

using scoped_lock_t = std::lock_guard<lock_t>;

}  // namespace ravel
