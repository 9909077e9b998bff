// The client catalogue interfaces a kvd::Connection hands out, and the factory through which the
// catalogue builds their objects from server replies.
//
// The interfaces belong to the engine because the connection returns them; their objects
// (tables, enumerations, locators, views, prepared statements) are the catalogue's, which sits
// above this library and registers a catalogue_client_factory_t at start-up. Each interface here
// carries the operations the connection itself calls; the catalogue adds the operations its
// users need after them. Every object starts with one reference, held by whoever built it.
#pragma once

#include "core/str.h"
#include "db/engine/ref_ptr.h"

#include <cstdint>

namespace kvd {

class Connection;
class cli_request_t;

// An enumeration of counted objects (tables or locators).
class IEnum : public IRefCnt {
public:
    // Puts the cursor on the first item.
    virtual void reset() = 0;
    // False at the end or before the first reset (the caller's item is then left as it is);
    // otherwise releases the caller's item when set, hands out the next one with one more
    // reference and advances.
    virtual bool next(IRefCnt*& item) = 0;
    // Links the item at the end; the caller's reference passes to the enumeration.
    virtual void append(IRefCnt* item) = 0;
};

// A table of the database as the client sees it.
class ITable : public IRefCnt {
public:
    virtual ravel::str_t name() const = 0;
    // Makes the connection the table's owner: releases the previous one, adds a reference to
    // the new one.
    virtual void set_connection(Connection* connection) = 0;
};

// An index of the database seen as a locator.
class ILocator : public IRefCnt {
public:
    // As ITable::set_connection.
    virtual void set_connection(Connection* connection) = 0;
};

// A query the client can run; the catalogue gives it its operations.
class IQuery : public IRefCnt {};

// A query prepared on the server under a statement handle.
class IHQuery : public IQuery {};

// A stored view: a prepared query with a name.
class IView : public IHQuery {
public:
    // As ITable::set_connection.
    virtual void set_connection(Connection* connection) = 0;
};

// A client object that runs in its connection's current transaction (Connection::attach).
class transaction_bound_t : public IRefCnt {
public:
    std::uint32_t transaction_word = 0;
};

// Builds the catalogue's client objects. Each read operation reads one description from the
// reply at its current position and returns a new object with one reference; on a damaged
// reply it raises the engine error, having freed what it built.
class catalogue_client_factory_t {
public:
    // A new empty enumeration.
    virtual IEnum* new_enum() = 0;
    virtual ITable* read_table(cli_request_t& reply) = 0;
    virtual ILocator* read_locator(cli_request_t& reply) = 0;
    virtual IView* read_view(cli_request_t& reply) = 0;
    // Reads the reply of a prepare request; raises the server's compile error text as the
    // engine error when the reply carries one. The statement holds a counted reference to the
    // connection from its construction on.
    virtual IHQuery* read_prepared(Connection& connection, cli_request_t& reply) = 0;

protected:
    ~catalogue_client_factory_t() = default;
};

// The catalogue registers its factory (null removes it); the object must outlive its use.
void set_catalogue_client_factory(catalogue_client_factory_t* factory);
// The registered factory, or null.
catalogue_client_factory_t* catalogue_client_factory();

}  // namespace kvd
