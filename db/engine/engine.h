// Engine start and stop. The engine runs in-process: the first use starts it (resources,
// interface registry, logs, plug-ins, the "SERVER" interface, in this order), the database's
// first open starts the clients, the last use stops the clients, and teardown with no use left
// shuts the rest down in the reverse order and frees the configuration tree.
//
// The engine lock serialises start, stop, teardown, database open and close; the use count is
// read and changed only under it.
#pragma once

#include "core/lock.h"
#include "db/runtime/error.h"

#include <cstdint>
#include <exception>
#include <mutex>

namespace ravel {
class ChildAllocator;
}

namespace kvd {

class Schema;

// The engine lock: re-entrant, and it knows whether the calling thread holds it. The memory-
// pressure handler runs inside allocations, so it may run on a thread that holds the lock in the
// middle of building or tearing down a Schema; re-entering the lock there would let it walk a
// Schema that is half made. A type of its own (not a ravel::lock_t) so that every guard of it
// keeps the count.
class engine_lock_t {
public:
    engine_lock_t() = default;
    engine_lock_t(const engine_lock_t&) = delete;
    engine_lock_t& operator=(const engine_lock_t&) = delete;

    void lock();
    void unlock();
    bool try_lock();
    // True while the calling thread holds the lock, at any depth.
    static bool held_by_this_thread();

private:
    ravel::lock_t lock_;
};

using engine_guard_t = std::lock_guard<engine_lock_t>;

engine_lock_t& engine_lock();

// Counts one use; true when this use started the engine.
bool engine_start();
// Drops one use; true when it was the last (the clients are then stopped). A stop without a
// use left changes nothing and is false.
bool engine_stop();
// With no use left, shuts a started engine down; otherwise does nothing.
void engine_teardown();
// Drops one use without stopping anything (undoing a start whose purpose failed).
void engine_drop_use();

std::int32_t engine_use_count();
bool engine_running();

// Starts the configured clients once while the engine runs (at the first database open).
void engine_start_clients();

// The first failure of a run of steps that all go on (a teardown, the undoing of a failed open),
// kept to be raised once they are done. An engine error's text is copied: it lives in the raising
// thread's one buffer, which the error of a later step would write over.
class kept_failure_t {
public:
    // Keeps the exception being handled, unless a failure is kept already. Call only in a handler.
    void keep_current() noexcept;
    explicit operator bool() const { return engine_error_ || other_; }
    // Raises what was kept.
    [[noreturn]] void raise() const;

private:
    bool engine_error_ = false;
    char text_[engine_error_max_text + 1] = {};
    std::exception_ptr other_;
};

// How the engine reaches the child allocator that a Schema is; the catalogue sets it.
using schema_allocator_t = ravel::ChildAllocator* (*)(Schema* schema);
void set_schema_allocator(schema_allocator_t accessor);

// What a layer above frees when the engine shuts down (the catalogue: tables statements left
// behind); runs at teardown after the plug-ins stopped. Null removes it.
using engine_teardown_hook_t = void (*)();
void set_engine_teardown_hook(engine_teardown_hook_t hook);

// What a layer above forgets before the plug-ins stop (the catalogue: the procedures plug-ins
// registered, whose code goes with them); runs at teardown. Null removes it.
using engine_plugins_stop_hook_t = void (*)();
void set_engine_plugins_stop_hook(engine_plugins_stop_hook_t hook);

// The memory-pressure handler of the arenas while the engine runs: every general allocator
// that an open database's Schema is registered with notifies its children (each releases what
// it caches), once per allocator. Runs only when the engine lock can be had at once, so that no
// Schema ends meanwhile and an allocation under another thread's engine work never waits for it;
// on a thread that already holds the engine lock it does nothing, since a Schema may be half
// made or half destroyed there.
void release_cached_memory();

}  // namespace kvd
