#include "db/engine/database.h"

#include "core/path.h"
#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/runtime/error.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/server_interface.h"
#include "platform/file.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <string>

namespace kvd {
namespace {

struct schema_factory_t {
    std::atomic<schema_create_t> create{nullptr};
    std::atomic<schema_destroy_t> destroy{nullptr};
    std::atomic<schema_admit_t> admit{nullptr};
};

schema_factory_t& schema_factory()
{
    static schema_factory_t factory;
    return factory;
}

// Guarded by the engine lock: the open holders of each path, and the Schemas whose holders have
// all closed while connections to them were still open. Each of those Schemas keeps the engine
// use its last holder had, so the engine runs until the last connection closes.
struct open_paths_t {
    std::map<std::u16string, int, std::less<>> holders;
    std::map<std::u16string, Schema*, std::less<>> lingering;
};

open_paths_t& open_paths()
{
    static open_paths_t paths;
    return paths;
}

// Destroys a Schema through the catalogue's hook; the text of a failed last write, else empty.
std::string destroy_schema(Schema* schema)
{
    if (const schema_destroy_t destroy = schema_factory().destroy.load()) {
        try {
            destroy(schema);
        } catch (const char* text) {
            return text;
        }
    }
    return {};
}

// Writes a failure that is not raised (the caller is told another, or nobody is to be told) to
// standard error as "<what>: <text>"; nothing when the text is empty.
void report_failure(const char16_t* what, const std::string& failed)
{
    if (failed.empty())
        return;
    const std::u16string wide(failed.begin(), failed.end());
    print_diagnostic(u"%ls: %ls", what, wide.c_str());
}

// Writes the text of a Schema's failed last write to standard error (nothing when empty).
void report_failed_close(const std::string& failed)
{
    report_failure(u"Database close failed", failed);
}

// The text of the exception being handled; call only in a handler.
std::string current_failure_text()
{
    try {
        throw;
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Runs one step of an undoing or a teardown whose failure nobody is to be told as raised (the
// caller is told another failure, or nothing): a step that fails is reported as "<what>: <text>",
// and the steps after it run all the same; the report itself may run out of memory, which leaves
// nothing to tell.
template <class Step> void run_reporting(const char16_t* what, Step&& step)
{
    try {
        step();
    } catch (...) {
        try {
            report_failure(what, current_failure_text());
        } catch (...) {
        }
    }
}

// A filled "SERVER" instance block of the path, or null when no database is open under it.
// Running out of memory raises: read as "not open", it would have a second Schema made over the
// file the first one has open.
server_instance_t* take_server_instance(const std::u16string& path)
{
    void* block = itf_alloc_instance(server_interface, path);
    if (block == nullptr)
        return nullptr;
    if (itf_get_implementation(server_interface, path, block, server_instance_size) < 1) {
        itf_free_instance(server_interface, path, &block);
        return nullptr;
    }
    return static_cast<server_instance_t*>(block);
}

// True when the file of `path` is open already under another spelling of its path (a link,
// "dir/./x.map"). A second Schema over it would write its own registry and page numbers over the
// first one's, and a hash file takes no lock that would stop it.
bool file_open_elsewhere(const std::u16string& path)
{
    const open_paths_t& paths = open_paths();
    const std::string local = ravel::path_t(path.c_str()).local();
    const auto same = [&](const std::u16string& other) {
        return other != path && platform::same_file(local, ravel::path_t(other.c_str()).local());
    };
    for (const auto& [other, holders] : paths.holders) {
        if (same(other))
            return true;
    }
    for (const auto& [other, schema] : paths.lingering) {
        if (same(other))
            return true;
    }
    return false;
}

}  // namespace

void set_schema_factory(schema_create_t create, schema_destroy_t destroy, schema_admit_t admit)
{
    schema_factory().create.store(create);
    schema_factory().destroy.store(destroy);
    schema_factory().admit.store(admit);
}

database_t::~database_t()
{
    // Nothing may leave a destructor: anything else thrown (running out of memory, also while
    // the diagnostic is written) is dropped and the teardown goes on.
    try {
        try {
            close_if_open();
        } catch (const char*) {
            print_diagnostic(u"Closing a database failed");
        }
    } catch (...) {
    }
}

void database_t::open(const char16_t* path, const std::uint8_t* key, std::int32_t key_length,
                      std::uint32_t base_offset_low, std::uint32_t base_offset_high, std::int32_t page_cache_size)
{
    database_open_params_t params;
    params.path = path;
    params.page_key = key;
    params.page_key_length = key_length;
    params.base_offset = static_cast<std::uint64_t>(base_offset_high) << 32 | base_offset_low;
    params.page_cache_size = page_cache_size;
    open_with(params);
}

void database_t::open_with(const database_open_params_t& params)
{
    if (opened_)
        throw_engine_error("KVD Database is already open");
    engine_start();
    engine_guard_t guard(engine_lock());
    Schema* made = nullptr;
    try {
        if (params.path == nullptr)
            throw_engine_error("KVD Database path is missing");
        path_ = params.path;
        instance_ = take_server_instance(path_);
        if (instance_ == nullptr) {
            if (file_open_elsewhere(path_))
                throw_engine_error("KVD Database is already open under another path");
            const schema_create_t create = schema_factory().create.load();
            if (create == nullptr)
                throw_engine_error("KVD Database catalogue is not available");
            database_open_params_t copy = params;
            made = create(copy);
            instance_ = take_server_instance(path_);
            if (instance_ == nullptr)
                throw_engine_error("KVD Database server is not registered");
            engine_start_clients();
        } else if (const schema_admit_t admit = schema_factory().admit.load()) {
            admit(instance_->schema, params);
        }
        schema_ = instance_->schema;
        ++open_paths().holders[path_];
    } catch (...) {
        // The cleanup below may raise engine errors of its own (the Schema's last write, the
        // teardown), which would write over the text of the open's.
        kept_failure_t failed;
        failed.keep_current();
        if (instance_ != nullptr) {
            void* block = instance_;
            instance_ = nullptr;
            itf_free_instance(server_interface, path_, &block);
        }
        // The caller gets the error that stopped the open and the engine use is undone even
        // when the Schema just made cannot write on its way out: that failure is only reported.
        const char16_t* const undoing = u"Undoing a failed database open failed";
        if (made != nullptr)
            run_reporting(undoing, [made] { report_failed_close(destroy_schema(made)); });
        schema_ = nullptr;
        path_.clear();
        // The caller is told why the open failed: a teardown that fails as well (running out of
        // memory while it stops the logs, a layer's hook) would otherwise put its own error in
        // the open's place. The teardown has stopped the engine all the same.
        run_reporting(undoing, [] { engine_drop_use(); });
        run_reporting(undoing, [] { engine_teardown(); });
        failed.raise();
    }
    opened_ = true;
    // A Schema kept by its connections has a holder again, which brought its own engine use.
    open_paths_t& paths = open_paths();
    if (const auto it = paths.lingering.find(path_); it != paths.lingering.end()) {
        paths.lingering.erase(it);
        engine_stop();
    }
}

bool database_t::close()
{
    // Checked before the engine use is dropped: a holder that is not open holds no use, and
    // dropping one would stop the engine under another open database.
    if (!opened_)
        throw_engine_error("KVD Database has not been opened");
    engine_guard_t guard(engine_lock());
    // The record that keeps the Schema for its connections, should they outlive this holder, is
    // made while a failure still leaves the holder open: made below, running out of memory would
    // lose the Schema and its engine use for good.
    decltype(open_paths_t::lingering) kept;
    kept.emplace(path_, schema_);
    // The holder is closed from here on, whatever fails below: its engine use goes now, and a
    // holder left open would drop another one at its next close or destruction.
    void* block = instance_;
    Schema* const schema = schema_;
    const std::u16string path = std::move(path_);
    instance_ = nullptr;
    schema_ = nullptr;
    opened_ = false;
    path_.clear();
    const int left = itf_free_instance(server_interface, path, &block);
    open_paths_t& paths = open_paths();
    bool last_holder = true;
    if (const auto it = paths.holders.find(path); it != paths.holders.end() && --it->second > 0)
        last_holder = false;
    else if (it != paths.holders.end())
        paths.holders.erase(it);
    // Connections still open keep the Schema and this holder's engine use until the last of
    // them closes: destroying it under them would leave them a freed Schema, and leaving it
    // without an owner would lose what changed since the last checkpoint.
    if (left > 0 && last_holder && schema != nullptr)
        paths.lingering.insert(kept.extract(kept.begin()));
    else
        engine_stop();
    // A last write that fails is raised once the holder is closed and the engine torn down, and
    // so is anything else the Schema's end raises (running out of memory).
    std::string failed;
    std::exception_ptr other;
    if (left == 0 && schema != nullptr) {
        try {
            failed = destroy_schema(schema);
        } catch (...) {
            other = std::current_exception();
        }
    }
    // The caller is told of the Schema's failure first: what changed may not have reached the
    // file. A teardown that fails as well is raised only when nothing else failed.
    try {
        engine_teardown();
    } catch (...) {
        if (!other && failed.empty())
            throw;
    }
    if (other)
        std::rethrow_exception(other);
    if (!failed.empty())
        throw_engine_error(failed.c_str());
    return true;
}

void database_t::close_if_open()
{
    if (opened_)
        close();
}

void release_connection_server(itf_instance_t<server_instance_t>& server, std::u16string_view path)
{
    engine_guard_t guard(engine_lock());
    const int left = server.release();
    open_paths_t& paths = open_paths();
    const auto it = paths.lingering.find(path);
    if (left != 0 || it == paths.lingering.end())
        return;
    Schema* schema = it->second;
    paths.lingering.erase(it);
    // Each step runs whatever the one before it met (the clients' stop or the Schema's end running
    // out of memory): skipped, the Schema would be lost undestroyed, or the engine would run on
    // without a use until the next start. Nothing is raised: the connection letting go (or
    // failing to connect) is not the one to be told, so a failed last write, and any step that
    // fails, is written to standard error rather than lost without a word.
    const char16_t* const closing = u"Closing a connection failed";
    run_reporting(closing, [] { engine_stop(); });
    run_reporting(closing, [schema] { report_failed_close(destroy_schema(schema)); });
    run_reporting(closing, [] { engine_teardown(); });
}

Connection** create_connection(Connection** out)
{
    if (out == nullptr)
        return out;
    // Its parameter map takes memory of its own, and a constructor that cannot have it raises;
    // running out of memory anywhere is told the one way, by a null connection.
    try {
        *out = new (std::nothrow) Connection();
    } catch (...) {
        *out = nullptr;
    }
    return out;
}

}  // namespace kvd
