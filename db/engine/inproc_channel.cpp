#include "db/engine/inproc_channel.h"

#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/runtime/error.h"

namespace kvd {

blob_request_t* conn_impl_t::send_blob_request(std::uint32_t trx, std::uint32_t stream, std::uint32_t length,
                                               bool first)
{
    if (blob_requests_ == 0)
        blob_arena_.free_all();
    const item_t* list = arena_list(blob_arena_, {request_read_blob, blob_arena_.box_int(static_cast<std::int32_t>(session())),
                                                  blob_arena_.box_int(static_cast<std::int32_t>(trx)),
                                                  blob_arena_.box_int(static_cast<std::int32_t>(stream)),
                                                  blob_arena_.box_int(static_cast<std::int32_t>(length)), first ? 1 : 0});
    // A list the arena could not hold would go as no list at all, which the server answers with
    // nothing: the read would look like the blob's end.
    if (list == nullptr)
        throw_engine_error("out of memory");
    cli_request_t* made = nullptr;
    if (!request(list, &made) || made == nullptr)
        return nullptr;
    try {
        execute(made);
    } catch (...) {
        free_request(made);
        throw;
    }
    ++blob_requests_;
    return made;  // the stream frees it through free_request(blob_request_t*)
}

void conn_impl_t::free_request(blob_request_t* request)
{
    if (request == nullptr)
        return;
    cli_request_t* cli = static_cast<cli_request_t*>(request);
    if (free_request(cli))
        --blob_requests_;
}

}  // namespace kvd

namespace kvd {

conn_inproc_t::conn_inproc_t(const wstr_text_map_t*, const ravel::str_t& server_name)
    : server_name_(server_name), server_key_(server_name.c_str(), static_cast<std::size_t>(server_name.length()))
{
    {
        // Taken under the engine lock, so that the database cannot close between finding its
        // Schema and counting this use of it.
        engine_guard_t guard(engine_lock());
        if (!server_.obtain(server_interface, server_key_))
            throw_engine_error("Impossible to get server in inproc connection");
    }
    try {
        if (!client_.obtain(client_interface, inproc_client_name))
            throw_engine_error("Impossible to get client in inproc connection");
        if (!log_.obtain(u"LOG", default_log_name))
            throw_engine_error("Impossible to get log in inproc connection");

        fixed_request_t list{request_connect, 0, 0};
        cli_request_t* made = nullptr;
        if (!request(list.list(), &made))
            throw_engine_error("Impossible to connect in inproc connection");
        request_guard_t guard(*this, made);
        execute(made);
        std::uint32_t handle = 0;
        // A server that answers without a session leaves nothing to talk to.
        if (!made->read_raw(&handle, 4) || handle == 0)
            throw_engine_error("Impossible to connect in inproc connection");
        session_ = handle;
    } catch (...) {
        // The caller is told why the connection failed. Letting go of the server may end a
        // database closed under it, and an engine error met there (reported, not raised) reuses
        // the thread's one error text: the first failure is kept aside and raised afterwards.
        kept_failure_t failed;
        failed.keep_current();
        release_instances();
        failed.raise();
    }
}

conn_inproc_t::~conn_inproc_t()
{
    // Nothing may leave a destructor: anything else thrown (running out of memory, also while
    // the diagnostic is written) is dropped and the teardown goes on.
    try {
        try {
            disconnect();
        } catch (const char* text) {
            print_diagnostic(u"inproc disconnect failed");
        }
    } catch (...) {
    }
    try {
        release_instances();
    } catch (...) {
    }
}

void conn_inproc_t::release_instances()
{
    // The server's block goes last: it may be the last use of a database closed under this
    // connection, whose Schema and engine then end with it.
    spare_.reset();
    log_.release();
    client_.release();
    release_connection_server(server_, server_key_);
}

void conn_inproc_t::disconnect()
{
    if (session_ == 0)
        return;
    // The list needs no memory: a close while memory runs out still ends the session, which
    // nothing could end later.
    fixed_request_t list{request_disconnect, static_cast<std::int32_t>(session_), 0};
    session_ = 0;
    cli_request_t* made = nullptr;
    if (!request(list.list(), &made))
        return;
    request_guard_t guard(*this, made);
    execute(made);
}

bool conn_inproc_t::request(const item_t* list, cli_request_t** out)
{
    if (out == nullptr)
        return false;
    std::unique_ptr<inproc_request_t> made;
    if (list != nullptr && spare_) {
        made = std::move(spare_);
        made->reuse_emptied(list);  // free_request emptied it
    } else {
        made = make_inproc_request(list, client_.get(), server_.get(), log_.get());
    }
    if (!made) {
        *out = nullptr;
        return false;
    }
    made->set_origin(session_, this);
    *out = made.release();
    return true;
}

bool conn_inproc_t::execute(cli_request_t* request)
{
    if (request == nullptr)
        return false;
    request->dispatch();
    while (request->next_input() >= 0) {
    }
    return true;
}

bool conn_inproc_t::free_request(cli_request_t*& request)
{
    if (request == nullptr)
        return false;
    std::unique_ptr<cli_request_t> owned(request);
    request = nullptr;
    // Only objects this connection made are kept (they share its instance blocks).
    if (!spare_ && owned->kind() == inproc_request_t::inproc_kind && owned->connection() == this) {
        auto* kept = static_cast<inproc_request_t*>(owned.release());
        spare_.reset(kept);
        kept->reuse(nullptr);
    }
    return true;
}

}  // namespace kvd
