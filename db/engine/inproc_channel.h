// The connection implementation: what binds a kvd::Connection to a server. kvd::conn_impl_t is
// the abstract form; kvd::conn_inproc_t runs every request in-process through the "SERVER"
// record of a database path, within one server session.
#pragma once

#include "core/str.h"
#include "db/runtime/arena.h"
#include "db/engine/blob_stream.h"
#include "db/engine/clients.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"

#include <cstdint>
#include <memory>

namespace kvd {

class wstr_text_map_t;

class conn_impl_t : public blob_channel_t {
public:
    // A request object over the request list (which must outlive it), or null.
    virtual bool request(const item_t* list, cli_request_t** out) = 0;
    // Lets the server answer the request; false for a null request.
    virtual bool execute(cli_request_t* request) = 0;
    // Deletes the request and nulls the pointer; false when it was null.
    virtual bool free_request(cli_request_t*& request) = 0;
    virtual std::uint32_t session() const = 0;
    virtual bool connected() const = 0;

    // Blob streams read through this connection fetch their chunks here (request code 29).
    blob_request_t* send_blob_request(std::uint32_t trx, std::uint32_t stream, std::uint32_t length,
                                      bool first) override;
    void free_request(blob_request_t* request) override;

    // The lock of the connection this implementation serves (Connection::hold_requests), which
    // outlives it; a blob stream holds it across each fetch, as the connection's own requests do.
    void serialise_with(std::recursive_mutex* lock) { requests_lock_ = lock; }
    std::unique_lock<std::recursive_mutex> hold_requests() override
    {
        return requests_lock_ != nullptr ? std::unique_lock<std::recursive_mutex>(*requests_lock_)
                                         : std::unique_lock<std::recursive_mutex>();
    }

private:
    std::recursive_mutex* requests_lock_ = nullptr;
    arena_t blob_arena_;  // request lists of blob fetches; reset when no fetch is outstanding
    int blob_requests_ = 0;
};

// Frees a request through its connection implementation when the scope ends, also when the
// server raised while answering it.
class request_guard_t {
public:
    request_guard_t(conn_impl_t& connection, cli_request_t* request) : connection_(connection), request_(request) {}
    request_guard_t(const request_guard_t&) = delete;
    request_guard_t& operator=(const request_guard_t&) = delete;
    ~request_guard_t() { connection_.free_request(request_); }

    cli_request_t* get() const { return request_; }
    cli_request_t* operator->() const { return request_; }
    // True when there was a request to free.
    bool free() { return connection_.free_request(request_); }

private:
    conn_impl_t& connection_;
    cli_request_t* request_;
};

class conn_inproc_t final : public conn_impl_t {
public:
    // Binds to the database open under `server_name` and connects a server session. Raises
    // "Impossible to get server in inproc connection" (no database open under the name), "...
    // client ..." and "... log ..." when those instances are missing, and "Impossible to connect
    // in inproc connection" when no session can be had. The parameters are not read.
    conn_inproc_t(const wstr_text_map_t* parameters, const ravel::str_t& server_name);
    // Disconnects the session and frees the instance blocks.
    ~conn_inproc_t() override;

    bool request(const item_t* list, cli_request_t** out) override;
    bool execute(cli_request_t* request) override;
    bool free_request(cli_request_t*& request) override;
    using conn_impl_t::free_request;
    std::uint32_t session() const override { return session_; }
    bool connected() const override { return true; }

    const ravel::str_t& server_name() const { return server_name_; }

private:
    void disconnect();
    // Frees the instance blocks, the server's last (see release_connection_server).
    void release_instances();

    ravel::str_t server_name_;
    std::u16string server_key_;  // the name as the registry's key
    itf_instance_t<server_instance_t> server_;
    itf_instance_t<client_instance_t> client_;
    itf_instance_t<itf_log_stub_t> log_;
    std::uint32_t session_ = 0;
    // A freed request object kept for the next request (a record set sends one per row); its
    // reply and held values are dropped when it is freed.
    std::unique_ptr<inproc_request_t> spare_;
};

}  // namespace kvd
