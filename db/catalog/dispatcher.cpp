#include "db/catalog/dispatcher.h"

#include "db/catalog/schema.h"
#include "db/catalog/server_cursor.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/error.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvd {
namespace {

[[noreturn]] void malformed() { throw_engine_error("Malformed request"); }
[[noreturn]] void invalid_cursor() { throw_engine_error("Invalid cursor handle"); }

// The items of a request list, or of a list inside one, read by position with their kind
// checked: anything missing or of another kind raises "Malformed request".
class items_t {
public:
    explicit items_t(const item_t* list) : list_(list), count_(list != nullptr ? tagged_list_count(list) : 0) {}

    std::size_t count() const { return count_; }

    // An immediate or boxed 32-bit integer.
    std::int32_t integer(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item))
            return static_cast<std::int32_t>(item);
        if (tagged_tag(payload(item)) != tag_int)
            malformed();
        return *static_cast<const std::int32_t*>(payload(item));
    }
    // A count of things that follow in a list of `available` items.
    std::size_t count_within(std::size_t i, std::size_t available) const
    {
        const std::int32_t n = integer(i);
        if (n < 0 || static_cast<std::size_t>(n) > available)
            malformed();
        return static_cast<std::size_t>(n);
    }
    std::uint32_t handle(std::size_t i) const { return i < count_ ? static_cast<std::uint32_t>(integer(i)) : 0; }
    // A wide text; the immediate 0 stands for a null text.
    const char16_t* text(std::size_t i) const
    {
        const item_t item = at(i);
        if (item == 0)
            return nullptr;
        if (immediate(item) || tagged_tag(payload(item)) != tag_wide_string)
            malformed();
        return static_cast<const char16_t*>(payload(item));
    }
    items_t list(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item) || tagged_tag(payload(item)) != tag_list)
            malformed();
        return items_t(static_cast<const item_t*>(payload(item)));
    }
    // A double carried as its bit pattern in a 64-bit cell.
    double real(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item) || tagged_tag(payload(item)) != tag_int64)
            malformed();
        return std::bit_cast<double>(*static_cast<const std::int64_t*>(payload(item)));
    }
    // A 64-bit object id: a pair cell (low word, high word) or a 64-bit cell.
    std::int64_t object_id(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item))
            malformed();
        switch (tagged_tag(payload(item))) {
        case tag_pair: {
            const auto* pair = static_cast<const word_pair_t*>(payload(item));
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(pair->second) << 32 | pair->first);
        }
        case tag_int64: return *static_cast<const std::int64_t*>(payload(item));
        default: malformed();
        }
    }
    // The item as the client sent it, never dereferenced (0 when the list is shorter).
    std::uintptr_t opaque(std::size_t i) const { return i < count_ ? static_cast<std::uintptr_t>(list_[i]) : 0; }

private:
    static bool immediate(item_t item) { return item >= immediate_int_min && item <= immediate_int_max; }
    static const void* payload(item_t item) { return reinterpret_cast<const void*>(item); }
    item_t at(std::size_t i) const
    {
        if (i >= count_)
            malformed();
        return list_[i];
    }

    const item_t* list_;
    std::size_t count_;
};

// Item positions of the requests.
constexpr std::size_t item_code = 0;
constexpr std::size_t item_session = 1;
constexpr std::size_t item_trx = 2;
constexpr std::size_t item_first = 3;

// Everything one handler needs: the schema, the request and its items.
struct call_t {
    Schema& schema;
    cli_request_t& request;
    items_t items;

    // The transaction of item 2: null for 0, and for a handle the schema does not hold (a
    // transaction that ended meanwhile: the request then runs outside any transaction).
    server_trx_t* trx() const { return schema.trx_of(items.handle(item_trx)); }
    server_session_t* session() const { return schema.session_of(items.handle(item_session)); }
    // The cursor of item 3; raises "Invalid cursor handle" when the schema does not hold it.
    cursor_t* cursor() const
    {
        cursor_t* found = schema.cursor_of(items.handle(item_first));
        if (found == nullptr || !schema.has_cursor(found))
            invalid_cursor();
        return found;
    }
    void reply_cursor(cursor_t* cursor) { request.write_word(schema.cursor_handle(cursor)); }
};

// The names of a select: item 4 their count, item 5 their list.
std::vector<std::u16string> select_names(const items_t& items)
{
    const items_t list = items.list(5);
    const std::size_t n = items.count_within(4, list.count());
    std::vector<std::u16string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t* name = list.text(i);
        names.emplace_back(name != nullptr ? name : u"");
    }
    return names;
}

// Blob streams a select opens are named by their cursor handles.
cursor_t* opened_select(Schema& schema, std::unique_ptr<RSetSelect> made)
{
    made->set_handle_source([&schema](cursor_t* stream) { return schema.cursor_handle(stream); });
    // The schema's cursor table owns it from here (closed by request 17, its transaction or the
    // schema's shutdown).
    return made.release();
}

void open_write_cursor(call_t& call, RSetWrite::kind_t kind)
{
    server_trx_t* trx = call.trx();
    if (trx == nullptr)
        throw_engine_error("A transaction is required");
    const char16_t* table = call.items.text(item_first);
    auto* cursor = new RSetWrite(call.schema, trx, table, kind);
    trx->add_cursor(cursor);
    call.reply_cursor(cursor);
}

void open_select(call_t& call, std::int32_t code)
{
    const items_t& items = call.items;
    const char16_t* table = items.text(item_first);
    std::vector<std::u16string> names = select_names(items);
    server_trx_t* trx = call.trx();
    std::unique_ptr<RSetSelect> made;
    if (code == request_select) {
        made = std::make_unique<RSetSelect>(call.schema, trx, table, names);
    } else if (code == request_select_extent) {
        const items_t box = items.list(7);
        if (box.count() < 4)
            malformed();
        ravel::bbox_t extent;
        extent.xmin = box.real(0);
        extent.ymin = box.real(1);
        extent.xmax = box.real(2);
        extent.ymax = box.real(3);
        made = std::make_unique<RSetSelectExtent>(call.schema, trx, table, names, extent);
    } else {
        const items_t list = items.list(9);
        const std::size_t n = items.count_within(8, list.count());
        std::vector<std::int64_t> ids(n);
        for (std::size_t i = 0; i < n; ++i)
            ids[i] = list.object_id(i);
        made = std::make_unique<RSetSelectIDs>(call.schema, trx, table, names, std::move(ids));
    }
    cursor_t* cursor = opened_select(call.schema, std::move(made));
    if (trx != nullptr)
        trx->add_cursor(cursor);
    call.reply_cursor(cursor);
}

// Request 17: false for a handle the schema does not hold. A cursor closed through a session
// whose transaction list lacks the cursor's transaction still leaves that list: its destructor
// unlinks it.
bool close_cursor(call_t& call)
{
    cursor_t* cursor = call.schema.cursor_of(call.items.handle(item_first));
    if (cursor == nullptr || !call.schema.has_cursor(cursor))
        return false;
    server_trx_t* trx = call.trx();
    server_session_t* session = call.session();
    if (trx != nullptr && session != nullptr && session->has_transaction(trx))
        trx->remove_cursor(cursor);
    cursor_t::close(cursor, call.schema);
    return true;
}

void read_blob(call_t& call)
{
    auto* stream = dynamic_cast<blobio_t*>(call.cursor());
    if (stream == nullptr || !serve_blob_read(call.schema, stream, call.request))
        invalid_cursor();
}

void create_table(call_t& call)
{
    const items_t& items = call.items;
    const char16_t* name = items.text(item_first);
    const char16_t* text = items.text(4);
    const items_t cells = items.list(6);
    const std::size_t n = items.count_within(5, cells.count());
    std::vector<column_info_t> columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        const items_t cell = cells.list(i);
        const char16_t* column_name = cell.text(0);
        columns[i].name = ravel::str_t(column_name != nullptr ? column_name : u"");
        columns[i].type = cell.integer(1);
        const char16_t* column_text = cell.text(2);
        columns[i].text = ravel::str_t(column_text != nullptr ? column_text : u"");
        columns[i].nullable = true;
    }
    call.schema.create_table(call.trx(), name, static_cast<std::int32_t>(n), columns.data(), text);
}

void begin_trx(call_t& call)
{
    const std::uint32_t handle = call.items.handle(item_session);
    server_session_t* session = call.session();
    if (handle != 0 && session == nullptr)
        throw_engine_error("Unknown session");
    server_trx_t* trx = call.schema.begin_trx(session);
    call.request.write_word(call.schema.trx_handle(trx));
}

// Commit and rollback name their transaction in item 3 (the client's current transaction, item
// 2, may be another one); a list without item 3 ends the transaction of item 2.
void end_trx(call_t& call, bool commit)
{
    const items_t& items = call.items;
    server_trx_t* trx = call.schema.trx_of(items.handle(items.count() > item_first ? item_first : item_trx));
    if (trx == nullptr)
        return;
    if (commit)
        call.schema.commit_trx(trx);
    else
        call.schema.rollback_trx(trx);
}

bool is_locked(std::int32_t code)
{
    return (code >= request_insert && code <= request_close_cursor) ||
           (code >= request_create_index && code <= request_set_table_text) || code == request_read_blob;
}

bool handle(call_t& call, std::int32_t code)
{
    Schema& schema = call.schema;
    const items_t& items = call.items;
    switch (code) {
    case request_connect:
        call.request.write_word(schema.session_handle(schema.open_session(0)));
        return true;
    case request_disconnect: {
        server_session_t* session = call.session();
        if (session != nullptr)
            schema.close_session(session);
        return true;
    }
    case request_begin_trx: begin_trx(call); return true;
    case request_commit: end_trx(call, true); return true;
    case request_rollback: end_trx(call, false); return true;
    case request_enum_tables: schema.describe_tables(call.request); return true;
    case request_table_by_name: schema.describe_table(items.text(item_first), call.request); return true;
    case request_create_table: create_table(call); return true;
    case request_insert: open_write_cursor(call, RSetWrite::insert); return true;
    case request_update: open_write_cursor(call, RSetWrite::update); return true;
    case request_delete: open_write_cursor(call, RSetWrite::remove); return true;
    case request_select:
    case request_select_extent:
    case request_select_ids: open_select(call, code); return true;
    case request_first_rows: {
        cursor_t* cursor = call.cursor();
        cursor->client_arena = items.opaque(5);
        cursor->execute(call.request);
        return true;
    }
    case request_next_rows: call.cursor()->fetch(call.request); return true;
    case request_close_cursor: return close_cursor(call);
    case request_enum_locators: schema.describe_indexes(call.request); return true;
    case request_locator_by_name: schema.describe_index(items.text(item_first), call.request); return true;
    case request_read_blob: read_blob(call); return true;
    default: return false;
    }
}

// Rewinds the reply for reading when the handler ends, also when it raised.
class rewind_guard_t {
public:
    explicit rewind_guard_t(cli_request_t& request) : request_(request) {}
    rewind_guard_t(const rewind_guard_t&) = delete;
    rewind_guard_t& operator=(const rewind_guard_t&) = delete;
    ~rewind_guard_t() { request_.rewind(); }

private:
    cli_request_t& request_;
};

}  // namespace

bool dispatch_request(Schema& schema, cli_request_t& request)
{
    rewind_guard_t rewind(request);
    call_t call{schema, request, items_t(request.list())};
    const std::int32_t code = call.items.integer(item_code);
    if (!is_locked(code))
        return handle(call, code);
    ravel::scoped_lock_t guard(schema.lock());
    return handle(call, code);
}

bool Schema::dispatch(cli_request_t& request)
{
    return dispatch_request(*this, request);
}

}  // namespace kvd
