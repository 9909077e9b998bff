// kvd::database_t: one holder of an open database. The GIS engine opens one per map database by
// path (with an optional page key) and creates connections on it. Every holder of the same path
// shares one Schema, the catalogue object that owns the storage; the path's "SERVER"
// implementation counts the holders and the connections, and the last of them to close destroys
// the Schema. The first open starts the engine, the last close stops it. A database whose last
// holder closes while connections to it are still open stays open until the last of them
// closes, so that what they change still reaches the file and the path can be opened again.
#pragma once

#include "db/engine/interface_registry.h"
#include "db/storage/storage.h"

#include <cstdint>
#include <string>

namespace kvd {

class Schema;
class Connection;
struct server_instance_t;

// The catalogue builds its Schema through these hooks. `create` opens the storage named by the
// record and registers the path's "SERVER" implementation, or raises the engine error having
// released what it made; `destroy` closes the Schema and removes that implementation; `admit`
// raises the engine error when the record may not share the Schema already open for its path
// (a wrong page key).
using schema_create_t = Schema* (*)(database_open_params_t& params);
using schema_destroy_t = void (*)(Schema* schema);
using schema_admit_t = void (*)(Schema* schema, const database_open_params_t& params);
void set_schema_factory(schema_create_t create, schema_destroy_t destroy, schema_admit_t admit = nullptr);

class database_t {
public:
    database_t() = default;
    database_t(const database_t&) = delete;
    database_t& operator=(const database_t&) = delete;
    // Closes the database when it is still open.
    ~database_t();

    bool is_open() const { return opened_; }

    // Opens the database of a path with an optional page key; the storage's base offset (two
    // 32-bit halves; for an existing file the storage scan finds it) and the page cache size
    // (0: the default). Raises "KVD Database is already open", or the error of the storage.
    void open(const char16_t* path, const std::uint8_t* key, std::int32_t key_length, std::uint32_t base_offset_low,
              std::uint32_t base_offset_high, std::int32_t page_cache_size);
    // Opens from a complete open record (which is not changed).
    void open_with(const database_open_params_t& params);
    // Raises "KVD Database has not been opened" when it is not open; otherwise closes and
    // returns true.
    bool close();
    void close_if_open();

    Schema* schema() const { return schema_; }

private:
    bool opened_ = false;
    Schema* schema_ = nullptr;               // shared by every holder of the path
    server_instance_t* instance_ = nullptr;  // this holder's "SERVER" instance block
    std::u16string path_;
};

// Frees a connection's "SERVER" instance block of `path`. When it was the last use of a Schema
// whose holders have all closed, the Schema is destroyed (a failed last write is reported on
// standard error) and the engine use its last holder left to it is dropped. Each of those
// steps runs whatever the one before it met, and what they meet is not raised.
void release_connection_server(itf_instance_t<server_instance_t>& server, std::u16string_view path);

// A new closed connection with one reference in *out (null when no memory); returns out.
Connection** create_connection(Connection** out);

}  // namespace kvd
