/*
 * Checks that the thread holding a lock can take it again, and that another thread can get it only
 * after as many unlocks as locks.
 */
#include "core/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Lock, ReentersOnTheOwningThread) {
    ravel::lock_t lock;
    ravel::scoped_lock_t outer(lock);
    ravel::scoped_lock_t inner(lock);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(Lock, ExcludesOtherThreadsUntilFullyReleased) {
    ravel::lock_t lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> other_got_it{false};
    // The attempt needs its own thread, because try_lock on the owning thread would succeed; the
    // join completes it before the flag is read.
    auto probe = [&] {
        std::thread t([&] {
            if (lock.try_lock()) {
                other_got_it = true;
                lock.unlock();
            }
        });
        t.join();
    };
    probe();
    EXPECT_FALSE(other_got_it);
    lock.unlock();
    probe();
    EXPECT_FALSE(other_got_it) << "one unlock of two must keep the lock held";
    lock.unlock();
    probe();
    EXPECT_TRUE(other_got_it);
}

}  // namespace
