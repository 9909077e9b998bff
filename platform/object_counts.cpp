/*
 * Keeps two atomic tallies per object kind: creation raises both, deletion lowers only the live
 * one, so created never falls.
 */
#include "platform/object_counts.h"

#include <atomic>

namespace platform {
namespace {

// Counts on DeviceContext being the last kind (5 + 1 = 6); one added after it would index past the
// arrays.
constexpr int kKindCount = int(ObjectKind::DeviceContext) + 1;

struct Counters {
    std::atomic<long> live[kKindCount] = {};
    std::atomic<long> created[kKindCount] = {};
};

Counters& TheCounters() {
    static Counters counters;
    return counters;
}

}  // namespace

ObjectCounts GetObjectCounts(ObjectKind kind) {
    Counters& c = TheCounters();
    return ObjectCounts{c.live[int(kind)].load(), c.created[int(kind)].load()};
}

namespace detail {

void CountCreated(ObjectKind kind) {
    Counters& c = TheCounters();
    c.live[int(kind)].fetch_add(1);
    c.created[int(kind)].fetch_add(1);
}

void CountDeleted(ObjectKind kind) { TheCounters().live[int(kind)].fetch_sub(1); }

}  // namespace detail
}  // namespace platform
