/*
 * Forwards to a recursive mutex; each successful lock needs one unlock.
 */
#include "core/lock.h"

namespace ravel {

void lock_t::lock() { mutex_.lock(); }
void lock_t::unlock() { mutex_.unlock(); }
bool lock_t::try_lock() { return mutex_.try_lock(); }

}  // namespace ravel
