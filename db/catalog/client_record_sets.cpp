#include "db/catalog/client_record_sets.h"

#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"

#include <bit>
#include <cstring>

namespace kvd {
namespace {

// One request of a record set: made over the list, then (after the caller wrote what goes
// with it) dispatched, read, and freed when the scope ends, also when the server raised. The
// connection's requests are held throughout: its owner may be using it on another thread.
class record_request_t {
public:
    record_request_t(Connection& connection, const item_t* list)
        : held_(connection.hold_requests()), impl_(connection.implementation())
    {
        if (impl_ != nullptr && (!impl_->request(list, &request_) || request_ == nullptr))
            request_ = nullptr;
    }
    record_request_t(const record_request_t&) = delete;
    record_request_t& operator=(const record_request_t&) = delete;
    ~record_request_t()
    {
        if (impl_ != nullptr)
            impl_->free_request(request_);
    }

    // False when no request could be made (the connection is closed).
    explicit operator bool() const { return request_ != nullptr; }
    cli_request_t& operator*() const { return *request_; }
    void dispatch() { impl_->execute(request_); }

private:
    std::unique_lock<std::recursive_mutex> held_;  // first in, last out: the request is freed under it
    conn_impl_t* impl_;
    cli_request_t* request_ = nullptr;
};

const item_t* list_of(arena_t& arena, const std::vector<item_t>& items)
{
    return reinterpret_cast<const item_t*>(request_list(arena, items.data(), items.size()));
}

item_t text_item(arena_t& arena, const ravel::str_t& text)
{
    return request_text(arena, text.c_str());
}

// Code, session handle and transaction handle: how every request list starts.
std::vector<item_t> request_head(arena_t& arena, std::int32_t code, const Connection& connection, const Trx* trx)
{
    return {code, arena.box_int(static_cast<std::int32_t>(connection.session_handle())),
            arena.box_int(static_cast<std::int32_t>(trx != nullptr ? trx->handle() : 0))};
}

// Sends the close of a cursor from the list its record set keeps (building it would need memory
// the release may not have); nothing may leave a destructor.
void close_cursor(const connection_binding_t& connection, const Trx* trx, std::uint32_t cursor,
                  fixed_request_t& request)
{
    // Of an earlier opening the cursor went with its database; the handle may name one of the
    // database open now.
    if (!connection.current() || cursor == 0)
        return;
    try {
        // The transaction's handle is read and the close sent as one request of the connection.
        const auto held = connection.get()->hold_requests();
        request.set(2, static_cast<std::int32_t>(trx != nullptr ? trx->handle() : 0));
        request.set(3, static_cast<std::int32_t>(cursor));
        connection.get()->send_fixed(request);
    } catch (...) {
        // A cursor the server no longer holds is gone already.
    }
}

// The cursor handle the reply of an open request carries.
std::uint32_t open_cursor(Connection& connection, const item_t* list)
{
    record_request_t request(connection, list);
    if (!request)
        return 0;
    request.dispatch();
    std::uint32_t handle = 0;
    (*request).read_word(handle);
    return handle;
}

[[noreturn]] void bad_column()
{
    throw_engine_error("incorrect resultset column");
}

Trx* add_ref(Trx* trx)
{
    if (trx != nullptr)
        trx->AddRef();
    return trx;
}

ExtTableQuery* add_ref(ExtTableQuery& query)
{
    query.AddRef();
    return &query;
}

}  // namespace

// ---- select ----

ExtSelectRecordSet::ExtSelectRecordSet(Trx* trx, ExtTableQuery& query)
    : trx_(add_ref(trx)), query_(add_ref(query)), connection_(query.binding())
{
    columns_ = query.description().result_columns();
    for (const column_info_t& column : columns_)
        types_.push_back(column.type);
    row_.resize(columns_.size());
    values_ = row_.size();
    if (!connection_)
        return;

    std::int32_t code = request_select;
    if (query.form() == ExtTableQuery::within_extent)
        code = request_select_extent;
    else if (query.form() == ExtTableQuery::of_ids)
        code = request_select_ids;
    std::vector<item_t> items = request_head(arena_, code, *connection_, trx);
    std::vector<item_t> names;
    for (const column_info_t& column : columns_)
        names.push_back(text_item(arena_, column.name));
    items.push_back(text_item(arena_, query.table().name()));
    items.push_back(arena_.box_int(static_cast<std::int32_t>(columns_.size())));
    items.push_back(request_value(list_of(arena_, names)));
    items.insert(items.end(), {0, 0, 0, 0});

    if (query.form() == ExtTableQuery::within_extent) {
        // The server searches the table's first spatial index; its name goes along for the record.
        index_info_t index;
        for (std::int32_t i = 0; i < query.table().index_count(); ++i) {
            if (query.table().index_info(i, index) && index.kind == index_spatial) {
                items[6] = text_item(arena_, index.index_name);
                break;
            }
        }
        const ravel::bbox_t& box = query.extent();
        std::vector<item_t> corners;
        for (const double corner : {box.xmin, box.ymin, box.xmax, box.ymax})
            corners.push_back(request_value(arena_.box_int64(std::bit_cast<std::int64_t>(corner))));
        items[7] = request_value(list_of(arena_, corners));
    } else if (query.form() == ExtTableQuery::of_ids) {
        std::vector<item_t> pairs;
        for (const std::int64_t id : query.ids()) {
            const auto bits = static_cast<std::uint64_t>(id);
            pairs.push_back(request_value(arena_.box_pair(static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32))));
        }
        items[8] = arena_.box_int(static_cast<std::int32_t>(pairs.size()));
        items[9] = request_value(list_of(arena_, pairs));
    }
    open_list_ = list_of(arena_, items);
}

ExtSelectRecordSet::~ExtSelectRecordSet()
{
    close_cursor(connection_, trx_.get(), cursor_, close_);
}

std::int32_t ExtSelectRecordSet::open()
{
    connection_.require_current();
    if (!connection_ || open_list_ == nullptr || connection_->implementation() == nullptr)
        return -1;
    cursor_ = open_cursor(*connection_, open_list_);
    open_list_ = nullptr;
    // The row requests never change: both lists are made once, in the arena, and kept.
    const item_t cursor = arena_.box_int(static_cast<std::int32_t>(cursor_));
    for (const std::int32_t code : {request_first_rows, request_next_rows}) {
        std::vector<item_t> items = request_head(arena_, code, *connection_, trx_.get());
        items.insert(items.end(), {cursor, 0, 0});
        row_lists_[code == request_first_rows ? 0 : 1] = list_of(arena_, items);
    }
    return 0;
}

bool ExtSelectRecordSet::column_info(std::int32_t index, column_info_t& out) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= columns_.size())
        return false;
    out = columns_[static_cast<std::size_t>(index)];
    return true;
}

bool ExtSelectRecordSet::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    return query_->column_info_by_name(name, out);
}

kvd_variant_t& ExtSelectRecordSet::param_value(std::int32_t)
{
    throw_engine_error("Unknown parameter");
}

bool ExtSelectRecordSet::read_reply(const item_t* list)
{
    connection_.require_current();
    if (!connection_ || cursor_ == 0 || list == nullptr)
        return false;
    record_request_t request(*connection_, list);
    if (!request)
        return false;
    request.dispatch();
    std::int32_t status = 0;
    if (!(*request).read_int(status) || status <= 0)
        return false;
    read_row(*request, types_.data(), row_.data(), types_.size());
    return true;
}

bool ExtSelectRecordSet::execute(bool)
{
    return read_reply(row_lists_[0]);
}

bool ExtSelectRecordSet::next()
{
    return read_reply(row_lists_[1]);
}

const kvd_variant_t* ExtSelectRecordSet::value(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= values_)
        bad_column();
    return &row_[static_cast<std::size_t>(index)];
}

bool ExtSelectRecordSet::get_value(std::int32_t index, kvd_variant_t& out) const
{
    out = *value(index);
    return false;
}

// ---- insert, update, delete ----

ExtWriteRecordSet::ExtWriteRecordSet(Trx* trx, ExtTableQuery& query)
    : trx_(add_ref(trx)), query_(add_ref(query)), connection_(query.binding())
{
    if (query.kind() == query_delete) {
        types_ = {column_int64};  // the object id to delete
    } else {
        for (std::int32_t i = 0; i < query.param_count(); ++i)
            types_.push_back(query.param_type(i));
    }
    params_.resize(types_.size());
    if (!connection_ || connection_->implementation() == nullptr)
        return;
    std::int32_t code = request_insert;
    if (query.kind() == query_update)
        code = request_update;
    else if (query.kind() == query_delete)
        code = request_delete;
    arena_t arena;
    std::vector<item_t> items = request_head(arena, code, *connection_, trx);
    items.push_back(text_item(arena, query.table().name()));
    cursor_ = open_cursor(*connection_, list_of(arena, items));
}

ExtWriteRecordSet::~ExtWriteRecordSet()
{
    close_cursor(connection_, trx_.get(), cursor_, close_);
}

bool ExtWriteRecordSet::column_info(std::int32_t index, column_info_t& out) const
{
    if (index != 0)
        return false;
    out.name = objectid_column_name();
    out.type = column_int64;
    out.nullable = false;
    out.text = ravel::str_t();
    return true;
}

bool ExtWriteRecordSet::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    if (name == nullptr || std::u16string_view(name) != objectid_column_name())
        return false;
    return column_info(0, out);
}

std::int32_t ExtWriteRecordSet::param_type(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= types_.size())
        throw_engine_error("Unknown parameter");
    return query_->kind() == query_delete ? column_int64_alt : types_[static_cast<std::size_t>(index)];
}

kvd_variant_t& ExtWriteRecordSet::param_value(std::int32_t index)
{
    return query_->description().param_value(params_, index);
}

bool ExtWriteRecordSet::execute(bool)
{
    has_id_ = false;
    error_.clear();
    connection_.require_current();
    if (!connection_ || cursor_ == 0)
        return false;
    arena_t arena;
    std::vector<item_t> items = request_head(arena, request_first_rows, *connection_, trx_.get());
    items.insert(items.end(), {arena.box_int(static_cast<std::int32_t>(cursor_)),
                               arena.box_int(static_cast<std::int32_t>(params_.size())), 0});
    record_request_t request(*connection_, list_of(arena, items));
    if (!request)
        return false;
    // Refuses a wrong-typed parameter before anything goes to the server.
    write_params(*request, types_.data(), params_.data(), params_.size());
    try {
        request.dispatch();
    } catch (const char* text) {
        error_ = text != nullptr ? text : "";
        return false;
    }
    if (!(*request).read_int64(id_))
        return false;
    has_id_ = true;
    return true;
}

bool ExtWriteRecordSet::get_value(std::int32_t index, kvd_variant_t& out) const
{
    if (index != 0)
        bad_column();
    if (has_id_)
        out = id_;
    else
        out.clear();
    return false;
}

}  // namespace kvd
