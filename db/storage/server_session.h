// server_session_t: the server side of one connected client connection. The Schema keeps its
// sessions (and hands out their handles through a handle table); a session keeps the server
// transactions begun in it, each in at most one session.
#pragma once

#include "db/runtime/request_items.h"

#include <cstdint>
#include <vector>

namespace kvd {

class Schema;
class server_session_t;
class server_trx_t;

// What a session needs of the Schema that owns it; the catalogue's Schema implements it, so
// that closing a session needs nothing of the catalogue's own declarations.
class session_owner_t {
public:
    // The object is registered as a session of this owner.
    virtual bool is_session(const server_session_t* session) const = 0;
    // Unregisters it; false when absent.
    virtual bool remove_session(server_session_t* session) = 0;

protected:
    ~session_owner_t() = default;
};

class server_session_t {
public:
    // The identification word: its bytes in memory order are "CONN".
    static constexpr std::uint32_t tag_value = four_chars('C', 'O', 'N', 'N');

    explicit server_session_t(Schema* schema);
    server_session_t(const server_session_t&) = delete;
    server_session_t& operator=(const server_session_t&) = delete;
    // Unlinks every transaction still linked to it.
    ~server_session_t();

    // When the owner knows the object as a session (registered and tagged "CONN"), unregisters
    // and frees it: true. Otherwise false and nothing changes.
    static bool close(server_session_t* session, session_owner_t& owner);

    // Links the transaction at the end; raises "Busy trx in register" when it is linked to a
    // session already.
    void add_transaction(server_trx_t* trx);
    // Unlinks it; false when it is not linked to this session.
    bool remove_transaction(server_trx_t* trx);
    bool has_transaction(const server_trx_t* trx) const;
    const std::vector<server_trx_t*>& transactions() const { return transactions_; }

    bool has_tag() const { return tag_ == tag_value; }
    Schema* schema() const { return schema_; }

private:
    std::uint32_t tag_ = tag_value;
    Schema* schema_;
    std::vector<server_trx_t*> transactions_;
};

}  // namespace kvd
