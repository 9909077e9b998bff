#include "db/storage/cursor.h"

#include "db/storage/server_trx.h"

namespace kvd {

cursor_t::cursor_t(cursor_registry_t* registry, server_trx_t* trx) : trx_(trx)
{
    if (registry)
        registry->register_cursor(this);
    if (trx)
        trx->add_cursor(this);
}

cursor_t::~cursor_t()
{
    // A cursor deleted by its owner's shutdown must not stay in a list that is walked later.
    if (listed_in_)
        listed_in_->unlink_cursor(this);
}

bool cursor_t::close(cursor_t* cursor, cursor_registry_t& registry)
{
    if (!cursor || !registry.has_cursor(cursor))
        return false;
    registry.remove_cursor(cursor);
    delete cursor;
    return true;
}

}  // namespace kvd
