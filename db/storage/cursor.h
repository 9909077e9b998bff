// kvd::cursor_t: the base of every server-side cursor (record-set cursors, compiled statements,
// blob streams).
//
// A cursor is registered with the catalogue of its database (a cursor_registry_t, which the
// Schema implements) from its construction until cursor_t::close, and is linked into the cursor
// list of the transaction it was opened in, so that the transaction's close can close it. The
// registry decides whether a handle names a live cursor: close does nothing for a cursor the
// registry does not know.
#pragma once

#include <cstdint>

namespace kvd {

class cli_request_t;
class cursor_t;
class server_trx_t;

// What cursors need of the catalogue that keeps them.
class cursor_registry_t {
public:
    virtual void register_cursor(cursor_t* cursor) = 0;
    // Forgets it; false when it is not registered.
    virtual bool remove_cursor(cursor_t* cursor) = 0;
    virtual bool has_cursor(const cursor_t* cursor) const = 0;

protected:
    ~cursor_registry_t() = default;
};

class cursor_t {
public:
    // Registers the cursor with `registry` (when given) and links it into the cursor list of
    // `trx` (when given).
    cursor_t(cursor_registry_t* registry, server_trx_t* trx);
    cursor_t(const cursor_t&) = delete;
    cursor_t& operator=(const cursor_t&) = delete;
    // Leaves its transaction's list; the registry is left by close.
    virtual ~cursor_t();

    // Runs the cursor and writes its first reply.
    virtual int execute(cli_request_t& request) = 0;
    // Writes its next reply.
    virtual int fetch(cli_request_t& request) = 0;

    // When the registry knows the cursor: removes it from the registry, destroys it and
    // returns true. Otherwise false, and the cursor is not touched.
    static bool close(cursor_t* cursor, cursor_registry_t& registry);

    // The transaction the cursor was opened in, or null.
    server_trx_t* trx() const { return trx_; }
    // The transaction whose cursor list holds it, or null.
    server_trx_t* listed_in() const { return listed_in_; }

    // The client's request arena when the client asked for it on an in-process connection
    // (set by the dispatcher before execute), else 0.
    std::uintptr_t client_arena = 0;

private:
    friend class server_trx_t;
    // Links of the cursor list of listed_in_.
    cursor_t* next_ = nullptr;
    cursor_t* previous_ = nullptr;
    server_trx_t* listed_in_ = nullptr;
    server_trx_t* trx_;
};

}  // namespace kvd
