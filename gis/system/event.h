// Event lists: an ordered list of owned delegates (delegate.h) that are called in order when the
// event is emitted.
//
// Events are emitted from worker threads (GPS readers, rendering) while the UI thread
// subscribes and unsubscribes, so every list guards itself with its own lock. The lock is never
// held while a handler runs: an emission copies the list under the lock and calls the copy
// without it, so a handler may take any lock of its own, even one that a thread calling Add,
// Remove or Clear holds, without a deadlock.
//  - a delegate removed (on any thread) before its turn in an emission is not called by it, nor
//    by any later one; a call already running when Remove returns may still be finishing on the
//    emitting thread, so an owner that unsubscribes and is then destroyed must also make sure
//    that no emission of the list is still under way (for example by joining the emitting
//    thread first);
//  - a handler may Add or Remove on the same list during an emission: a delegate removed during
//    an emission is not called later in that emission, and a delegate added during it is first
//    called by the next one. Removed delegates are freed when no emission still holds them.
#pragma once

#include "core/lock.h"
#include "gis/system/delegate.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace Mirelon {

template <class Delegate, class... Args>
class EventList {
public:
    EventList() = default;
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;
    ~EventList() { Clear(); }

    // Appends the delegate at the end of the list; the list owns it. A null delegate is ignored.
    void Add(std::unique_ptr<Delegate> delegate)
    {
        if (!delegate)
            return;
        ravel::scoped_lock_t guard(lock_);
        entries_.push_back(std::make_shared<entry_t>(std::move(delegate)));
    }

    // Takes ownership of a delegate made with new.
    void Add(Delegate* delegate) { Add(std::unique_ptr<Delegate>(delegate)); }

    // Removes (and frees) the first delegate equal to the probe: same owner and same member
    // function. The probe is always freed; a probe that matches nothing changes nothing.
    void Remove(std::unique_ptr<Delegate> probe)
    {
        if (!probe)
            return;
        ravel::scoped_lock_t guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->delegate->equals(*probe)) {
                (*it)->removed.store(true, std::memory_order_release);
                entries_.erase(it);
                return;
            }
        }
    }

    void Remove(Delegate* probe) { Remove(std::unique_ptr<Delegate>(probe)); }

    // Calls every delegate in list order with the same arguments on the calling thread.
    // The handlers run without the list's lock held.
    void Emit(Args... args)
    {
        // Walk a snapshot: handlers and other threads may change the list while it is emitted.
        std::vector<std::shared_ptr<entry_t>> snapshot;
        {
            ravel::scoped_lock_t guard(lock_);
            if (entries_.empty())
                return;
            snapshot = entries_;
        }
        for (const auto& entry : snapshot) {
            if (!entry->removed.load(std::memory_order_acquire))
                entry->delegate->invoke(args...);
        }
    }

    // Frees every delegate and empties the list.
    void Clear()
    {
        ravel::scoped_lock_t guard(lock_);
        for (const auto& entry : entries_)
            entry->removed.store(true, std::memory_order_release);
        entries_.clear();
    }

    bool Empty() const
    {
        ravel::scoped_lock_t guard(lock_);
        return entries_.empty();
    }

    std::size_t Size() const
    {
        ravel::scoped_lock_t guard(lock_);
        return entries_.size();
    }

private:
    struct entry_t {
        explicit entry_t(std::unique_ptr<Delegate> d) : delegate(std::move(d)) {}
        // Set once, and never reset, when the entry leaves the list; emissions read it without
        // the lock. The delegate itself lives as long as the entry, so a snapshot keeps it.
        const std::unique_ptr<Delegate> delegate;
        std::atomic<bool> removed{false};
    };

    mutable ravel::lock_t lock_;
    std::vector<std::shared_ptr<entry_t>> entries_;  // guarded by lock_
};

using Event = EventList<delegate_t>;
template <class A1>
using Event1 = EventList<delegate1_t<A1>, A1>;
template <class A1, class A2>
using Event2 = EventList<delegate2_t<A1, A2>, A1, A2>;
template <class A1, class A2, class A3>
using Event3 = EventList<delegate3_t<A1, A2, A3>, A1, A2, A3>;

}  // namespace Mirelon
