#include "db/engine/engine.h"

#include "core/allocator.h"
#include "db/runtime/arena.h"

#include "db/engine/clients.h"
#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/plugins.h"
#include "db/engine/resources.h"
#include "db/engine/server_interface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

namespace kvd {
namespace {

struct engine_state_t {
    engine_lock_t lock;
    std::int32_t uses = 0;         // guarded by lock
    bool running = false;          // guarded by lock: started and not torn down
    bool clients_running = false;  // guarded by lock
};

engine_state_t& engine()
{
    static engine_state_t state;
    return state;
}

constinit std::atomic<schema_allocator_t> schema_allocator{nullptr};
constinit std::atomic<engine_teardown_hook_t> teardown_hook{nullptr};
constinit std::atomic<engine_plugins_stop_hook_t> plugins_stop_hook{nullptr};

void collect_general_allocator(std::u16string_view, void* record, void* argument)
{
    const schema_allocator_t accessor = schema_allocator.load();
    Schema* schema = static_cast<server_instance_t*>(record)->schema;
    if (accessor == nullptr || schema == nullptr)
        return;
    ravel::ChildAllocator* child = accessor(schema);
    if (child == nullptr || child->parent() == nullptr)
        return;
    auto& parents = *static_cast<std::vector<ravel::GeneralAllocator*>*>(argument);
    if (std::find(parents.begin(), parents.end(), child->parent()) == parents.end())
        parents.push_back(child->parent());
}

// How deep the calling thread holds the engine lock.
thread_local int engine_lock_depth = 0;

}  // namespace

void engine_lock_t::lock()
{
    lock_.lock();
    ++engine_lock_depth;
}

void engine_lock_t::unlock()
{
    --engine_lock_depth;
    lock_.unlock();
}

bool engine_lock_t::try_lock()
{
    if (!lock_.try_lock())
        return false;
    ++engine_lock_depth;
    return true;
}

bool engine_lock_t::held_by_this_thread()
{
    return engine_lock_depth > 0;
}

engine_lock_t& engine_lock()
{
    return engine().lock;
}

void kept_failure_t::keep_current() noexcept
{
    if (*this)
        return;
    try {
        throw;
    } catch (const char* text) {
        if (text != nullptr)
            std::memcpy(text_, text, utf8_whole_prefix(text));
        engine_error_ = true;
    } catch (...) {
        other_ = std::current_exception();
    }
}

void kept_failure_t::raise() const
{
    if (engine_error_)
        throw_engine_error(text_);
    std::rethrow_exception(other_);
}

bool engine_start()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    if (e.uses++ != 0 || e.running)
        return false;
    // A start that raises (a damaged log setting, say) is taken down again and its use dropped;
    // otherwise the engine would stay half started, never running and never stopped.
    int started = 0;  // parts up and running, in start order
    try {
        resources_start();
        ++started;
        itf_registry_start();
        ++started;
        logs_start();
        ++started;
        plugins_start();
        ++started;
        declare_server_interface();
    } catch (...) {
        // Every part is taken down and the use dropped even when a stop fails as well (a layer's
        // hook running out of memory): a use left counted would keep every later start from
        // starting anything, and no database could open again in this process. The caller is
        // told why the start failed: the failure is kept before the stops run, since an engine
        // error's text lies in this thread's one buffer, which a stop's own error would write over.
        --e.uses;
        kept_failure_t failed;
        failed.keep_current();
        const auto quietly = [](auto&& action) {
            try {
                action();
            } catch (...) {
            }
        };
        if (started >= 3) {
            quietly([] {
                if (const engine_plugins_stop_hook_t hook = plugins_stop_hook.load())
                    hook();
            });
            plugins_stop();
        }
        if (started >= 2)
            quietly([] { logs_stop(); });  // also takes down a log start cut short
        if (started >= 1)
            quietly([] { itf_registry_stop(); });
        quietly([] { resources_stop(); });
        failed.raise();
    }
    set_memory_pressure_handler(&release_cached_memory);
    e.running = true;
    return true;
}

bool engine_stop()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    if (e.uses <= 0)
        return false;
    if (--e.uses != 0)
        return false;
    if (e.clients_running) {
        clients_stop();
        e.clients_running = false;
    }
    return true;
}

void engine_drop_use()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    if (e.uses > 0)
        --e.uses;
    if (e.uses == 0 && e.clients_running) {
        clients_stop();
        e.clients_running = false;
    }
}

void engine_teardown()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    if (e.uses != 0 || !e.running)
        return;
    // Every step runs and the engine counts as stopped even when one of them runs out of memory:
    // left counted as running with its registries half stopped, the next start would skip them
    // and no database could open again in this process. The registries' own stops free what an
    // earlier step left behind; the first failure is raised once all of them have run.
    e.running = false;
    kept_failure_t failed;
    const auto step = [&failed](auto&& action) {
        try {
            action();
        } catch (...) {
            failed.keep_current();
        }
    };
    set_memory_pressure_handler(nullptr);
    step([] { undeclare_server_interface(); });
    step([] {
        if (const engine_plugins_stop_hook_t hook = plugins_stop_hook.load())
            hook();
    });
    step([] { plugins_stop(); });
    step([] {
        if (const engine_teardown_hook_t hook = teardown_hook.load())
            hook();
    });
    step([] { logs_stop(); });
    step([] { itf_registry_stop(); });
    step([] { resources_stop(); });
    step([] { config_free(); });
    if (failed)
        failed.raise();
}

std::int32_t engine_use_count()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    return e.uses;
}

bool engine_running()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    return e.running;
}

void engine_start_clients()
{
    engine_state_t& e = engine();
    engine_guard_t guard(e.lock);
    if (!e.running || e.clients_running)
        return;
    // A start that raises (a damaged client setting) is taken down again: left half started, the
    // clients would count as running while another use keeps the engine, and no later open would
    // start them.
    try {
        clients_start();
    } catch (...) {
        clients_stop();
        throw;
    }
    e.clients_running = true;
}

void set_engine_plugins_stop_hook(engine_plugins_stop_hook_t hook)
{
    plugins_stop_hook.store(hook);
}

void set_engine_teardown_hook(engine_teardown_hook_t hook)
{
    teardown_hook.store(hook);
}

void set_schema_allocator(schema_allocator_t accessor)
{
    schema_allocator.store(accessor);
}

void release_cached_memory()
{
    // On a thread inside engine work the lock would be re-entered, not waited for, and a Schema
    // being built or torn down there would be walked.
    if (engine_lock_t::held_by_this_thread())
        return;
    engine_state_t& e = engine();
    std::unique_lock<engine_lock_t> guard(e.lock, std::try_to_lock);
    if (!guard.owns_lock() || !e.running)
        return;
    // Schemas end only under the engine lock, so the records stay valid while it is held. The
    // walk takes memory of its own, which is short just now: when it cannot have it, nothing is
    // released and the arena's own second try decides. A raise from here would leave through an
    // allocation whose callers are told of running out by a null block.
    try {
        std::vector<ravel::GeneralAllocator*> parents;
        itf_for_each_implementation(server_interface, &collect_general_allocator, &parents);
        for (ravel::GeneralAllocator* parent : parents)
            parent->notify_children();
    } catch (...) {
    }
}

}  // namespace kvd
