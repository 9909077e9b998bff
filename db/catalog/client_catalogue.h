// The client's catalogue objects: what a kvd::Connection hands out for the server's catalogue
// replies. Each is built once from one reply, keeps a copy of what it said and answers from it
// without further requests (a definition changed on the server later is not seen); tables and
// prepared statements also make the queries and record sets that talk to the server again.
//
//   ExtTableDef  (ITable)   table description (requests 6, 7): name, text, column count n;
//                           when n > 0 n x {name, type, text} and xmin, ymin, xmax, ymax of the
//                           shape columns; index count m, m x {kind, first key column type,
//                           index name, table name, first key column name, parameter text}
//   LocatorDef   (ILocator) index description (requests 23, 24): kind, name, parameter text,
//                           key count k, k key types, group count g, g x {table, alias, column
//                           count c, c column names}
//   ExtViewDef   (IView)    view description (request 26): name, query text, meta text, result
//                           count c, c x {name, type}, parameter count p, p x {name, type},
//                           statement handle (raw word)
//   ExtTTMQuery  (IHQuery)  prepare reply (request 22): status; not 0: the error text (raised);
//                           0: statement handle, p x {name, type}, c x {name, type} (each count
//                           first; names kept to 63 units)
//   TablesEnum   (IEnum)    the items of an enumeration reply
//
// A reply that ends early or holds a negative count raises "Catalogue reply could not be read";
// nothing half-built escapes. Counts are never used to reserve memory ahead of the values.
#pragma once

#include "db/catalog/catalog_defs.h"
#include "db/engine/client_interfaces.h"
#include "db/engine/connection.h"
#include "db/engine/ref_ptr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvd {

class ExtTableDef final : public counted_object_t<ITable> {
public:
    // Reads one table description.
    explicit ExtTableDef(cli_request_t& reply);

    // As any counted object's; a table left to its connection's cache alone may leave that
    // connection unreachable, which then closes.
    std::int32_t Release() override;
    ravel::str_t name() const override { return name_; }
    void set_connection(Connection* connection) override { connection_.set(connection); }
    ravel::str_t text() const override { return text_; }
    bool extent(ravel::bbox_t& out) const override;
    std::int32_t column_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t* name, column_info_t& out) const override;
    std::int32_t index_count() const override { return static_cast<std::int32_t>(indexes_.size()); }
    bool index_info(std::int32_t index, index_info_t& out) const override;
    bool index_info_by_name(const char16_t* name, index_info_t& out) const override;
    IQuery* new_insert_query() override;
    IQuery* new_update_query() override;
    IQuery* new_delete_query() override;
    IQuery* new_select_by_ids(const std::int64_t* ids, std::int32_t count) override;
    IQuery* new_spatial_select(const ravel::bbox_t& extent) override;
    IQuery* new_select() override;
    Connection* connection() const override { return connection_.get(); }
    // The connection and the opening of the database the description came from.
    const connection_binding_t& binding() const { return connection_; }

private:
    ~ExtTableDef() override = default;

    ravel::str_t name_;
    ravel::str_t text_;
    ravel::bbox_t extent_;
    std::vector<column_info_t> columns_;
    std::vector<index_info_t> indexes_;
    connection_binding_t connection_;
};

class LocatorDef final : public counted_object_t<ILocator> {
public:
    explicit LocatorDef(cli_request_t& reply);

    void set_connection(Connection* connection) override { connection_.set(connection); }
    ravel::str_t name() const override { return name_; }
    ravel::str_t param_text() const override { return param_text_; }
    std::int32_t kind() const override { return kind_; }
    std::int32_t key_count() const override { return static_cast<std::int32_t>(key_types_.size()); }
    bool key_info(std::int32_t index, column_info_t& out) const override;
    std::int32_t group_count() const override { return static_cast<std::int32_t>(groups_.size()); }
    ravel::str_t group_table(std::int32_t group) const override;
    ravel::str_t group_alias(std::int32_t group) const override;
    std::int32_t group_column_count(std::int32_t group) const override;
    ravel::str_t group_column(std::int32_t group, std::int32_t column) const override;

private:
    ~LocatorDef() override = default;
    const index_group_t* group(std::int32_t index) const;

    std::int32_t kind_ = 0;
    ravel::str_t name_;
    ravel::str_t param_text_;
    std::vector<std::int32_t> key_types_;
    std::vector<index_group_t> groups_;
    connection_binding_t connection_;
};

// The columns and parameters of a prepared statement or a view, as {name, type}.
class statement_shape_t {
public:
    std::vector<column_info_t> columns;
    std::vector<column_info_t> params;
    std::uint32_t handle = 0;

    bool column_info(std::int32_t index, column_info_t& out) const;
};

class ExtViewDef final : public counted_object_t<IView> {
public:
    explicit ExtViewDef(cli_request_t& reply);

    void set_connection(Connection* connection) override { connection_.set(connection); }
    std::int32_t column_count() const override { return static_cast<std::int32_t>(shape_.columns.size()); }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t* name, column_info_t& out) const override;
    bool set_columns(std::int32_t, const char16_t* const*) override { return false; }
    std::int32_t param_count() const override { return static_cast<std::int32_t>(shape_.params.size()); }
    void check_param_type(std::int32_t, std::int32_t) const override {}
    // 0 past the end.
    std::int32_t param_type(std::int32_t index) const override;
    // None (an empty text without representation) past the end.
    ravel::str_t param_name(std::int32_t index) const override;
    std::int32_t kind() const override { return query_view; }
    // Statement record sets are not available yet: raises.
    IRecordSet* execute(Trx* trx) override;
    Connection* connection() const override;
    std::int32_t handle() const override { return static_cast<std::int32_t>(shape_.handle); }
    ravel::str_t name() const override { return name_; }
    ravel::str_t meta() const override { return meta_; }
    const ravel::str_t& query_text() const { return query_; }

private:
    ~ExtViewDef() override = default;

    ravel::str_t name_;
    ravel::str_t query_;
    ravel::str_t meta_;
    statement_shape_t shape_;
    connection_binding_t connection_;
};

class ExtTTMQuery final : public counted_object_t<IHQuery> {
public:
    // Longest parameter or column name kept, in UTF-16 units.
    static constexpr std::int32_t max_name_length = 63;
    // Longest compile error text read, in UTF-16 units.
    static constexpr std::int32_t max_error_length = 255;

    // Reads a prepare reply; raises the server's compile error text when the reply carries one.
    ExtTTMQuery(Connection& connection, cli_request_t& reply);

    std::int32_t column_count() const override { return static_cast<std::int32_t>(shape_.columns.size()); }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t*, column_info_t&) const override { return false; }
    bool set_columns(std::int32_t, const char16_t* const*) override { return false; }
    std::int32_t param_count() const override { return static_cast<std::int32_t>(shape_.params.size()); }
    void check_param_type(std::int32_t, std::int32_t) const override {}
    // Both raise "Unknown parameter" past the end.
    std::int32_t param_type(std::int32_t index) const override;
    ravel::str_t param_name(std::int32_t index) const override;
    std::int32_t kind() const override { return query_statement; }
    // Statement record sets are not available yet: raises.
    IRecordSet* execute(Trx* trx) override;
    Connection* connection() const override;
    std::int32_t handle() const override { return static_cast<std::int32_t>(shape_.handle); }

private:
    ~ExtTTMQuery() override = default;
    const column_info_t& param(std::int32_t index) const;

    statement_shape_t shape_;
    connection_binding_t connection_;
};

// An enumeration. Its items sit in list nodes of its own, so one object (a cached table) can be
// an item of several enumerations at once.
class TablesEnum final : public counted_object_t<IEnum> {
public:
    void reset() override { cursor_ = items_.empty() ? no_item : 0; }
    bool next(IRefCnt*& item) override;
    void append(IRefCnt* item) override;
    std::size_t size() const { return items_.size(); }

private:
    ~TablesEnum() override;

    // The cursor names the next item to hand out. Before the first reset, and once it has run
    // past the last item, it names none: items appended then wait for the next reset.
    static constexpr std::size_t no_item = static_cast<std::size_t>(-1);
    std::vector<IRefCnt*> items_;  // one reference each
    std::size_t cursor_ = no_item;
};

// The factory a connection builds these objects through.
catalogue_client_factory_t& catalogue_client();

// Registers catalogue_client() with the engine.
void install_catalogue_client();

}  // namespace kvd
