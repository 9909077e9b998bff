#include "db/storage/server_session.h"

#include "core/lock.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <unordered_set>

namespace kvd {
namespace {

// Transactions linked to some session; a transaction is in at most one.
struct linked_set_t {
    ravel::lock_t lock;
    std::unordered_set<const server_trx_t*> linked;  // guarded by lock
};

linked_set_t& linked_transactions()
{
    static linked_set_t set;
    return set;
}

}  // namespace

server_session_t::server_session_t(Schema* schema) : schema_(schema) {}

server_session_t::~server_session_t()
{
    linked_set_t& set = linked_transactions();
    ravel::scoped_lock_t guard(set.lock);
    for (const server_trx_t* trx : transactions_)
        set.linked.erase(trx);
}

bool server_session_t::close(server_session_t* session, session_owner_t& owner)
{
    if (session == nullptr || !owner.is_session(session) || !session->has_tag())
        return false;
    owner.remove_session(session);
    delete session;
    return true;
}

void server_session_t::add_transaction(server_trx_t* trx)
{
    // The list's room is had first: running out of memory once the transaction is in the shared
    // set would leave it there, and a later transaction made at its address would read as busy.
    transactions_.reserve(transactions_.size() + 1);
    linked_set_t& set = linked_transactions();
    ravel::scoped_lock_t guard(set.lock);
    if (!set.linked.insert(trx).second)
        throw_engine_error("Busy trx in register");
    transactions_.push_back(trx);
}

bool server_session_t::remove_transaction(server_trx_t* trx)
{
    const auto it = std::find(transactions_.begin(), transactions_.end(), trx);
    if (it == transactions_.end())
        return false;
    transactions_.erase(it);
    linked_set_t& set = linked_transactions();
    ravel::scoped_lock_t guard(set.lock);
    set.linked.erase(trx);
    return true;
}

bool server_session_t::has_transaction(const server_trx_t* trx) const
{
    return std::find(transactions_.begin(), transactions_.end(), trx) != transactions_.end();
}

}  // namespace kvd
