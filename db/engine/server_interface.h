// The "SERVER" interface: one implementation per open database path, named by the path, whose
// instance record is (operations, "SERVER", path, the database's Schema). The catalogue's Schema
// registers it when it opens a database and removes it when it closes; the request channel and
// the database object find it by path.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvd {

class Schema;
class cli_request_t;
struct server_instance_t;

// The operations of a "SERVER" record.
struct itf_gen_server_stub_t {
    // Opens a server session; true when it exists. The session is the server's own object.
    bool (*open_session)(server_instance_t& server, std::int32_t number, void** session);
    void (*close_session)(server_instance_t& server, void** session);
    // Answers a request by its code: writes the reply through the request, rewinds it, and
    // returns true when the code was handled. May raise the engine error.
    bool (*dispatch)(server_instance_t& server, cli_request_t& request);
};

struct server_instance_t {
    const itf_gen_server_stub_t* ops;
    const char16_t* interface_name;  // "SERVER"
    const char16_t* path;            // kept by the Schema for as long as it is registered
    Schema* schema;
};

inline constexpr const char16_t* server_interface = u"SERVER";
inline constexpr std::uint32_t server_instance_size = sizeof(server_instance_t);

// Declares "SERVER" unless it is declared; ends the process with "Can't declare interface" when
// it still is not. 0.
int declare_server_interface();
int undeclare_server_interface();
// Copies the path's "SERVER" record into the block; the bytes copied, -1 when no database is open
// under the path.
int find_server_instance(std::u16string_view path, server_instance_t* block);

}  // namespace kvd
