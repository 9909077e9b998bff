#include "db/engine/database.h"

#include "db/engine/connection.h"
#include "db/engine/engine.h"
#include "db/runtime/error.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/server_interface.h"

#include <atomic>
#include <new>
#include <string>

namespace kvd {
namespace {

struct schema_factory_t {
    std::atomic<schema_create_t> create{nullptr};
    std::atomic<schema_destroy_t> destroy{nullptr};
};

schema_factory_t& schema_factory()
{
    static schema_factory_t factory;
    return factory;
}

// A filled "SERVER" instance block of the path, or null when no database is open under it.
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

}  // namespace

void set_schema_factory(schema_create_t create, schema_destroy_t destroy)
{
    schema_factory().create.store(create);
    schema_factory().destroy.store(destroy);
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
            const schema_create_t create = schema_factory().create.load();
            if (create == nullptr)
                throw_engine_error("KVD Database catalogue is not available");
            database_open_params_t copy = params;
            made = create(copy);
            instance_ = take_server_instance(path_);
            if (instance_ == nullptr)
                throw_engine_error("KVD Database server is not registered");
            engine_start_clients();
        }
        schema_ = instance_->schema;
    } catch (...) {
        if (instance_ != nullptr) {
            void* block = instance_;
            instance_ = nullptr;
            itf_free_instance(server_interface, path_, &block);
        }
        if (made != nullptr) {
            if (const schema_destroy_t destroy = schema_factory().destroy.load())
                destroy(made);
        }
        schema_ = nullptr;
        path_.clear();
        engine_drop_use();
        engine_teardown();
        throw;
    }
    opened_ = true;
}

bool database_t::close()
{
    // Checked before the engine use is dropped: a holder that is not open holds no use, and
    // dropping one would stop the engine under another open database.
    if (!opened_)
        throw_engine_error("KVD Database has not been opened");
    engine_stop();
    engine_guard_t guard(engine_lock());
    void* block = instance_;
    instance_ = nullptr;
    const int left = itf_free_instance(server_interface, path_, &block);
    // A last write that fails is raised once the holder is closed and the engine torn down.
    std::string failed;
    if (left == 0 && schema_ != nullptr) {
        if (const schema_destroy_t destroy = schema_factory().destroy.load()) {
            try {
                destroy(schema_);
            } catch (const char* text) {
                failed = text;
            }
        }
    }
    schema_ = nullptr;
    opened_ = false;
    path_.clear();
    engine_teardown();
    if (!failed.empty())
        throw_engine_error(failed.c_str());
    return true;
}

void database_t::close_if_open()
{
    if (opened_)
        close();
}

Connection** create_connection(Connection** out)
{
    if (out != nullptr)
        *out = new (std::nothrow) Connection();
    return out;
}

}  // namespace kvd
