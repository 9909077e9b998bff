// The client catalogue interfaces a kvd::Connection hands out, and the factory through which the
// catalogue builds their objects from server replies.
//
// The interfaces belong to the engine because the connection returns them; their objects
// (tables, enumerations, locators, views, prepared statements) are the catalogue's, which sits
// above this library and registers a catalogue_client_factory_t at start-up. Each interface here
// carries the operations the connection itself calls; the catalogue adds the operations its
// users need after them. Every object starts with one reference, held by whoever built it.
#pragma once

#include "core/bbox.h"
#include "core/str.h"
#include "db/engine/column_info.h"
#include "db/engine/ref_ptr.h"
#include "db/engine/variant.h"

#include <cstdint>

namespace kvd {

class Connection;
class IQuery;
class IRecordSet;
class Trx;
class cli_request_t;
struct index_info_t;  // the catalogue's index description (catalog_defs.h)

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

// A table of the database as the client sees it: a snapshot of its description, and the
// factory of the queries on it. The operations after set_connection answer "nothing" (empty
// texts, 0, false, null) unless the implementation gives them a body.
class ITable : public IRefCnt {
public:
    virtual ravel::str_t name() const = 0;
    // Makes the connection the table's owner: releases the previous one, adds a reference to
    // the new one.
    virtual void set_connection(Connection* connection) = 0;

    virtual ravel::str_t text() const;
    // Copies the extent of the table's shape columns; true.
    virtual bool extent(ravel::bbox_t& out) const;
    virtual std::int32_t column_count() const;
    // False past the end.
    virtual bool column_info(std::int32_t index, column_info_t& out) const;
    // The first column whose name equals exactly; false when none.
    virtual bool column_info_by_name(const char16_t* name, column_info_t& out) const;
    virtual std::int32_t index_count() const;
    virtual bool index_info(std::int32_t index, index_info_t& out) const;
    virtual bool index_info_by_name(const char16_t* name, index_info_t& out) const;
    // New queries on this table, each with one reference for the caller.
    virtual IQuery* new_insert_query();
    virtual IQuery* new_update_query();
    virtual IQuery* new_delete_query();
    virtual IQuery* new_select_by_ids(const std::int64_t* ids, std::int32_t count);
    virtual IQuery* new_spatial_select(const ravel::bbox_t& extent);
    virtual IQuery* new_select();
    // The owning connection, borrowed (null when none).
    virtual Connection* connection() const;
};

// An index of the database seen as a locator. The operations after set_connection answer
// "nothing" unless the implementation gives them a body.
class ILocator : public IRefCnt {
public:
    // As ITable::set_connection.
    virtual void set_connection(Connection* connection) = 0;

    virtual ravel::str_t name() const;
    virtual ravel::str_t param_text() const;
    virtual std::int32_t kind() const;
    virtual std::int32_t key_count() const;
    // Key column i as {"COL_N<i>", its type}; false past the end.
    virtual bool key_info(std::int32_t index, column_info_t& out) const;
    virtual std::int32_t group_count() const;
    // Past either end: "" (and 0 columns).
    virtual ravel::str_t group_table(std::int32_t group) const;
    virtual ravel::str_t group_alias(std::int32_t group) const;
    virtual std::int32_t group_column_count(std::int32_t group) const;
    virtual ravel::str_t group_column(std::int32_t group, std::int32_t column) const;
};

// Query kinds (IQuery::kind).
enum query_kind_t : std::int32_t {
    query_select = 1,
    query_insert = 2,
    query_update = 3,
    query_delete = 4,
    query_statement = 5,
    query_view = 6,
};

// A query the client can run: its result columns, its parameters, and the record set it gives.
// The operations answer "nothing" unless the implementation gives them a body.
class IQuery : public IRefCnt {
public:
    virtual std::int32_t column_count() const;
    virtual bool column_info(std::int32_t index, column_info_t& out) const;
    virtual bool column_info_by_name(const char16_t* name, column_info_t& out) const;
    // Sets the select list (names are copied); what it answers depends on the kind.
    virtual bool set_columns(std::int32_t count, const char16_t* const* names);
    virtual std::int32_t param_count() const;
    virtual void check_param_type(std::int32_t index, std::int32_t type) const;
    virtual std::int32_t param_type(std::int32_t index) const;
    virtual ravel::str_t param_name(std::int32_t index) const;
    virtual std::int32_t kind() const;
    // A new record set of this query in the transaction (may be null for reads), with one
    // reference for the caller.
    virtual IRecordSet* execute(Trx* trx);
    // The owning connection with one reference added for the caller, or null.
    virtual Connection* connection() const;
};

// A query prepared on the server under a statement handle.
class IHQuery : public IQuery {
public:
    // The server statement handle (a 32-bit word, as the prepare reply carried it).
    virtual std::int32_t handle() const;
};

// A stored view: a prepared query with a name.
class IView : public IHQuery {
public:
    // As ITable::set_connection.
    virtual void set_connection(Connection* connection) = 0;

    virtual ravel::str_t name() const;
    // The view's meta text.
    virtual ravel::str_t meta() const;
};

// The rows of an executed query, or the outcome of a write: one current row of variants.
class IRecordSet : public IRefCnt {
public:
    virtual std::int32_t column_count() const = 0;
    // False past the end.
    virtual bool column_info(std::int32_t index, column_info_t& out) const = 0;
    virtual bool column_info_by_name(const char16_t* name, column_info_t& out) const = 0;
    virtual std::int32_t param_count() const = 0;
    virtual std::int32_t param_type(std::int32_t index) const = 0;
    // The parameter slot to fill before execute; raises "Unknown parameter" past the end (a
    // record set without parameters has none).
    virtual kvd_variant_t& param_value(std::int32_t index) = 0;
    // Runs the query; a select answers its first row (false when none).
    virtual bool execute(bool flag) = 0;
    // The next row; false at the end (the last row's values stay).
    virtual bool next() = 0;
    // The current row's value; raises "incorrect resultset column" past the end. Null for a
    // record set without rows.
    virtual const kvd_variant_t* value(std::int32_t index) const = 0;
    // Copies value `index` into out; raises "incorrect resultset column" past the end. False.
    virtual bool get_value(std::int32_t index, kvd_variant_t& out) const = 0;
    // Selects: sends the prepared open request; 0, or -1 when it could not be sent. Others: 0.
    virtual std::int32_t open() { return 0; }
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
