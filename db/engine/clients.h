// The "CLIENT" interface and its one class, the in-process client "client_inproc".
//
// Client record: (operations, "CLIENT", "client_inproc", state). The state, shared by the copies
// of one client's record, keeps the client's "LOG-dflt" instance from init to stop.
#pragma once

#include <cstdint>

namespace kvd {

class wstr_text_map_t;
struct itf_log_stub_t;
struct client_instance_t;

struct client_state_t {
    itf_log_stub_t* log = nullptr;  // an instance block of "LOG-dflt" while the client runs
};

struct itf_client_stub_t {
    // Ends the process when the arguments name no client.
    int (*init)(client_instance_t& client, const wstr_text_map_t* arguments);
    int (*transport)(client_instance_t& client, void* a, void* b, void* c);
    int (*stop)(client_instance_t& client);
};

struct client_instance_t {
    const itf_client_stub_t* ops;
    const char16_t* interface_name;  // "CLIENT"
    const char16_t* class_name;      // "client_inproc"
    client_state_t* state;
};

inline constexpr const char16_t* client_interface = u"CLIENT";
inline constexpr const char16_t* inproc_client_name = u"client_inproc";
inline constexpr std::uint32_t client_instance_size = sizeof(client_instance_t);
// Most clients the configuration may name.
inline constexpr std::int32_t max_clients = 1024;
// Arguments one client may be given in the settings.
inline constexpr std::int32_t max_client_arguments = 1024;

// Declares "CLIENT", registers "client_inproc" and starts it and the configured clients. Raises
// "Incorrect number of clients" for a count outside 0 to 1024.
void clients_start();
// Stops every started client, removes every client and the class, undeclares "CLIENT".
void clients_stop();

}  // namespace kvd
