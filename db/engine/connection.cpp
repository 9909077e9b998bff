#include "db/engine/connection.h"

#include "db/runtime/error.h"
#include "db/engine/log.h"
#include "db/runtime/utf8_coding.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

namespace kvd {
namespace {

// The largest payload a tagged value's header can state (its low 24 bits).
constexpr std::size_t max_request_value_bytes = 0xFFFFFF;

item_t text_item(arena_t& arena, const char16_t* text)
{
    return request_text(arena, text);
}

item_t text_item(arena_t& arena, const ravel::str_t& text)
{
    return request_text(arena, text.c_str());
}

item_t list_item(arena_t& arena, const std::vector<item_t>& items)
{
    return request_list(arena, items.data(), items.size());
}

catalogue_client_factory_t& required_factory()
{
    catalogue_client_factory_t* factory = catalogue_client_factory();
    if (factory == nullptr)
        throw_engine_error("Catalogue client objects are not available");
    return *factory;
}

// The count in front of the descriptions of a catalogue reply; a missing or negative count
// describes nothing.
std::int32_t read_count(cli_request_t& reply)
{
    std::int32_t count = 0;
    if (!reply.read_int(count) || count < 0)
        return 0;
    return count;
}

// A factory object that must exist: the factory raises on a damaged reply, and one that gives
// nothing back is refused the same way.
template <class T>
ref_ptr_t<T> required(T* made)
{
    if (made == nullptr)
        throw_bad_reply();
    return ref_ptr_t<T>(made);
}

template <class T>
using factory_read_t = T* (catalogue_client_factory_t::*)(cli_request_t& reply);

// Every object of an enumeration request (6, 23): count, then the descriptions; each object is
// bound to the connection, and `keep` turns it into the item to append (with one reference).
template <class T, class Keep>
IEnum* fetch_all(Connection& connection, std::int32_t code, const char16_t* text, factory_read_t<T> read, Keep keep)
{
    catalogue_client_factory_t& factory = required_factory();
    ref_ptr_t<IEnum> result(factory.new_enum());
    arena_t arena;
    connection.run(code, {text_item(arena, text)}, arena, [&](cli_request_t& reply) {
        const std::int32_t count = read_count(reply);
        for (std::int32_t i = 0; i < count; ++i) {
            ref_ptr_t<T> made = required((factory.*read)(reply));
            made->set_connection(&connection);
            result->append(keep(std::move(made)));
        }
    });
    return result.detach();
}

// One object by name (7, 24, 26): null when the reply's count is 0; bound to the connection.
template <class T>
T* fetch_named(Connection& connection, std::int32_t code, const char16_t* name, factory_read_t<T> read)
{
    catalogue_client_factory_t& factory = required_factory();
    ref_ptr_t<T> result;
    arena_t arena;
    connection.run(code, {text_item(arena, name)}, arena, [&](cli_request_t& reply) {
        if (read_count(reply) > 0)
            result = required((factory.*read)(reply));
    });
    if (result)
        result->set_connection(&connection);
    return result.detach();
}

}  // namespace

item_t request_text(arena_t& arena, const char16_t* text)
{
    const char16_t* whole = text != nullptr ? text : u"";
    if ((std::char_traits<char16_t>::length(whole) + 1) * sizeof(char16_t) > max_request_value_bytes)
        throw_engine_error("Text too long for a request");
    return request_value(arena.dup_wide_string(whole));
}

item_t request_list(arena_t& arena, const item_t* items, std::size_t count)
{
    if (count * sizeof(item_t) > max_request_value_bytes)
        throw_engine_error("List too long for a request");
    return request_value(arena_list(arena, items, count));
}

item_t request_value(const void* boxed)
{
    if (boxed == nullptr)
        throw_engine_error("out of memory");
    return reinterpret_cast<item_t>(boxed);
}

void throw_bad_reply()
{
    throw_engine_error("Catalogue reply could not be read");
}

void throw_closed_database()
{
    throw_engine_error("Object belongs to a database that was closed");
}

void connection_binding_t::set(Connection* connection)
{
    if (connection != nullptr)
        connection->AddRef();
    // The opening is read after the reference is taken; whoever binds holds the connection open.
    opening_ = connection != nullptr ? connection->opening() : 0;
    connection_.reset(connection);
}

Connection* connection_binding_t::add_ref() const
{
    if (connection_)
        connection_->AddRef();
    return connection_.get();
}

void connection_binding_t::require_current() const
{
    if (connection_ && !current())
        throw_closed_database();
}

Connection::Connection() = default;

Connection::~Connection()
{
    close();
}

std::int32_t Connection::Release()
{
    bool unreachable = false;
    std::int32_t left = 0;
    {
        const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
        left = --references_;
        // Only its cached tables can then hold it (not all of them need: one given to another
        // connection holds that one instead). A probe's own releases come back here and are
        // turned away by the flag.
        if (left > 0 && !checking_ && static_cast<std::size_t>(left) <= tables_.size()) {
            checking_ = true;
            unreachable = held_by_cache_alone(left);
            checking_ = false;
            // Held while it closes: the cached tables give back their references as the cache
            // empties.
            if (unreachable)
                ++references_;
        }
    }
    // Nothing of this object is touched once it may be gone: at 0 it is, and any other count
    // may be dropped to 0 by another thread from here on.
    if (left == 0) {
        delete this;
        return 0;
    }
    if (unreachable) {
        close();
        Release();  // the last reference: this connection goes
    }
    return left;
}

bool Connection::held_by_cache_alone(std::int32_t references)
{
    std::size_t owned = 0;
    for (const auto& [name, table] : tables_) {
        if (table->connection() != this)
            continue;
        // Probing a count takes a reference and gives it back.
        const std::int32_t holders = table->AddRef() - 1;
        table->Release();
        if (holders != 1)
            return false;
        ++owned;
    }
    return static_cast<std::size_t>(references) == owned;
}

std::size_t Connection::cached_table_count() const
{
    const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
    return tables_.size();
}

void Connection::set_param(const char16_t* name, const char16_t* value)
{
    if (name != nullptr)
        parameters_.set(name, value);
}

ravel::str_t Connection::get_param(const char16_t* name) const
{
    const char16_t* value = name != nullptr ? parameters_.find(name) : nullptr;
    return ravel::str_t(value != nullptr ? value : u"");
}

void Connection::clear_params()
{
    parameters_.clear();
}

bool Connection::open(const ravel::str_t& server_name)
{
    const auto held = hold_requests();
    // Opened again without a close: the session ends, and the tables cached from the database
    // that was open must not answer for the new one.
    if (impl_)
        close();
    impl_ = std::make_unique<conn_inproc_t>(&parameters_, server_name);
    impl_->serialise_with(&requests_lock_);
    ++openings_;
    return true;
}

bool Connection::close()
{
    {
        // Not while an object let go on another thread sends through the implementation.
        const auto held = hold_requests();
        // The current transaction ended with the session; its handle may name one of the
        // database opened next.
        current_trx_ = 0;
        impl_.reset();
    }
    release_cached_tables();
    return true;
}

void Connection::release_cached_tables()
{
    // Taken out first: releasing a table releases its reference to this connection, and
    // nothing may find the cache half emptied meanwhile.
    table_cache_t released;
    {
        const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
        released.swap(tables_);
    }
    released.clear();
}

void Connection::forget_cached_table(const char16_t* name)
{
    // Taken out under the lock and let go after it, as on close: the table's release lets go
    // of its reference to this connection.
    ref_ptr_t<ITable> released;
    {
        const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
        // Looked up without a copy of the name: forgetting while an error passes through must
        // not raise a lack of memory in its place.
        const auto cached = tables_.find(std::u16string_view(name != nullptr ? name : u""));
        if (cached == tables_.end())
            return;
        released = std::move(cached->second);
        tables_.erase(cached);
    }
}

ITable* Connection::keep_one_per_name(ref_ptr_t<ITable> fresh)
{
    const ravel::str_t name = fresh->name();
    std::u16string key(name.c_str(), static_cast<std::size_t>(name.length()));
    const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
    const auto cached = tables_.find(key);
    if (cached != tables_.end()) {
        cached->second->AddRef();
        return cached->second.get();  // the fresh duplicate is released with `fresh`
    }
    // The cache takes the fresh table's reference only once its entry is made: when no entry
    // can be had, the table is let go with `fresh` and holds the connection no more.
    ITable* kept = fresh.get();
    tables_.emplace(std::move(key), std::move(fresh));
    kept->AddRef();
    return kept;
}

IEnum* Connection::tables(const char16_t* text)
{
    return fetch_all(*this, request_enum_tables, text, &catalogue_client_factory_t::read_table,
                     [this](ref_ptr_t<ITable> fresh) { return keep_one_per_name(std::move(fresh)); });
}

ITable* Connection::table(const char16_t* name)
{
    const std::u16string key(name != nullptr ? name : u"");
    {
        const std::lock_guard<std::recursive_mutex> guard(cache_lock_);
        const auto cached = tables_.find(key);
        if (cached != tables_.end()) {
            cached->second->AddRef();
            return cached->second.get();
        }
    }
    ref_ptr_t<ITable> fresh(fetch_named(*this, request_table_by_name, name, &catalogue_client_factory_t::read_table));
    return fresh ? keep_one_per_name(std::move(fresh)) : nullptr;
}

IEnum* Connection::locators(const char16_t* text)
{
    return fetch_all(*this, request_enum_locators, text, &catalogue_client_factory_t::read_locator,
                     [](ref_ptr_t<ILocator> made) { return made.detach(); });
}

ILocator* Connection::locator(const char16_t* name)
{
    return fetch_named(*this, request_locator_by_name, name, &catalogue_client_factory_t::read_locator);
}

IView* Connection::view(const char16_t* name)
{
    return fetch_named(*this, request_view_by_name, name, &catalogue_client_factory_t::read_view);
}

IHQuery* Connection::prepare(const char16_t* text, std::int32_t flag)
{
    catalogue_client_factory_t& factory = required_factory();
    ref_ptr_t<IHQuery> result;
    arena_t arena;
    run(request_prepare, {text_item(arena, text), flag != 0 ? 1 : 0}, arena,
        [&](cli_request_t& reply) { result = required(factory.read_prepared(*this, reply)); });
    return result.detach();
}

IHQuery* Connection::prepare_utf8(const char* text, std::int32_t flag)
{
    if (text == nullptr)
        return prepare(nullptr, flag);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    const std::int64_t units = utf8_char_count_z(bytes);
    if (units == utf8_malformed)
        return nullptr;
    const auto capacity = static_cast<std::size_t>(units) + 1;
    std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[capacity]);
    if (!wide)
        return nullptr;
    const std::uint8_t* source = bytes;
    if (utf8_to_utf16(wide.get(), &source, std::char_traits<char>::length(text), capacity * 2) == utf8_malformed)
        return nullptr;
    wide[capacity - 1] = 0;
    return prepare(wide.get(), flag);
}

bool Connection::run_changing(const char16_t* table_name, std::int32_t code, std::initializer_list<item_t> arguments,
                              arena_t& arena)
{
    bool sent = false;
    try {
        sent = run(code, arguments, arena);
    } catch (...) {
        // A request that raises may have changed the table before it failed (an index whose
        // definition could not be taken out again after its fill failed, or whose commit
        // failed); the cached description would hide that change.
        forget_cached_table(table_name);
        throw;
    }
    forget_cached_table(table_name);
    return sent;
}

bool Connection::run(std::int32_t code, std::initializer_list<item_t> arguments, arena_t& arena,
                     const std::function<void(cli_request_t&)>& read)
{
    const auto held = hold_requests();
    if (!impl_)
        return false;
    std::vector<item_t> items{code, arena.box_int(static_cast<std::int32_t>(impl_->session())),
                              arena.box_int(static_cast<std::int32_t>(current_trx_))};
    items.insert(items.end(), arguments.begin(), arguments.end());
    const item_t* list = reinterpret_cast<const item_t*>(list_item(arena, items));

    cli_request_t* made = nullptr;
    impl_->request(list, &made);
    request_guard_t guard(*impl_, made);
    if (made == nullptr)
        return false;
    impl_->execute(made);
    if (read)
        read(*made);
    return guard.free();
}

bool Connection::send_fixed(fixed_request_t& request)
{
    const auto held = hold_requests();
    if (!impl_)
        return false;
    request.set(1, static_cast<std::int32_t>(impl_->session()));
    cli_request_t* made = nullptr;
    if (!impl_->request(request.list(), &made) || made == nullptr)
        return false;
    request_guard_t guard(*impl_, made);
    impl_->execute(made);
    return true;
}

cli_request_t* Connection::send_request(const item_t* list)
{
    const auto held = hold_requests();
    if (!impl_)
        return nullptr;
    cli_request_t* made = nullptr;
    if (!impl_->request(list, &made))
        return nullptr;
    return made;
}

void Connection::end_request(cli_request_t* request)
{
    const auto held = hold_requests();
    // Only a request of the implementation open now: one made before a close would reach the
    // server through the instance blocks its own implementation freed.
    if (impl_ && request != nullptr && request->connection() == impl_.get())
        impl_->execute(request);
}

bool Connection::free_request(cli_request_t*& request)
{
    const auto held = hold_requests();
    if (!impl_) {
        // The implementation that made it is gone (the connection was closed meanwhile); the
        // request is a plain object of its own by now.
        const bool had = request != nullptr;
        delete request;
        request = nullptr;
        return had;
    }
    return impl_->free_request(request);
}

bool Connection::create_view(const char16_t* name, const char16_t* text, const char16_t* meta)
{
    arena_t arena;
    return run(request_create_view, {text_item(arena, name), text_item(arena, text), text_item(arena, meta)}, arena);
}

bool Connection::create_table(const char16_t* name, std::int32_t column_count, const column_info_t* columns,
                              const char16_t* text)
{
    arena_t arena;
    std::vector<item_t> column_items;
    for (std::int32_t i = 0; columns != nullptr && i < column_count; ++i) {
        // The nullable flag is not sent: the column text carries what the server needs.
        column_items.push_back(list_item(arena, {text_item(arena, columns[i].name), arena.box_int(columns[i].type),
                                                 text_item(arena, columns[i].text)}));
    }
    return run(request_create_table,
               {text_item(arena, name), text_item(arena, text), arena.box_int(column_count),
                list_item(arena, column_items)},
               arena);
}

bool Connection::set_table_text(const char16_t* table_name, const char16_t* text)
{
    arena_t arena;
    return run_changing(table_name, request_set_table_text, {text_item(arena, table_name), text_item(arena, text)},
                        arena);
}

bool Connection::alter_column_meta(const char16_t* table_name, std::int32_t column_index, const column_info_t& column)
{
    arena_t arena;
    return run_changing(table_name, request_alter_column_meta,
                        {text_item(arena, table_name), text_item(arena, column.name), arena.box_int(column_index),
                         text_item(arena, column.text)},
                        arena);
}

bool Connection::create_index(const char16_t* table_name, std::int32_t column_count,
                              const char16_t* const* column_names, const char16_t* parameters)
{
    arena_t arena;
    std::vector<item_t> names;
    for (std::int32_t i = 0; column_names != nullptr && i < column_count; ++i)
        names.push_back(text_item(arena, column_names[i]));
    return run_changing(table_name, request_create_index,
                        {text_item(arena, table_name), arena.box_int(column_count), list_item(arena, names),
                         text_item(arena, parameters)},
                        arena);
}

Trx* Connection::begin_transaction()
{
    // Held throughout: the current transaction is 0 while the begin is sent, and a rollback of
    // a transaction let go on another thread meanwhile must not name that 0.
    const auto held = hold_requests();
    if (!impl_)
        throw_engine_error("Connection closed");
    // The transaction object is made before the server begins one, so running out of memory
    // cannot leave a server transaction nothing on this side can end. Until the reply names its
    // handle it holds 0, and letting it go sends nothing.
    Trx* trx = new Trx(0, this);
    arena_t arena;
    std::uint32_t handle = 0;
    // Item 2 of a begin request is 0 whatever transaction is current.
    const std::uint32_t saved = current_trx_;
    current_trx_ = 0;
    try {
        run(request_begin_trx, {}, arena, [&](cli_request_t& reply) {
            // Handle 0 names no transaction: taken as one, its changes would be written at once.
            if (!reply.read_word(handle) || handle == 0)
                throw_bad_reply();
        });
        if (handle == 0)  // no request could be made
            throw_bad_reply();
    } catch (...) {
        current_trx_ = saved;
        trx->Release();
        throw;
    }
    current_trx_ = handle;
    trx->set_handle(handle);
    return trx;
}

bool Connection::commit(Trx* trx)
{
    return end_trx(trx, request_commit);
}

bool Connection::rollback(Trx* trx)
{
    return end_trx(trx, request_rollback);
}

bool Connection::end_trx(Trx* trx, std::int32_t code)
{
    const auto held = hold_requests();
    if (!impl_ || trx == nullptr || trx->handle() == 0)
        return false;
    // A handle names a transaction only on the database it was begun on: sent here, it would end
    // another transaction of this connection's database, or none while the server answered it as
    // ended, and the caller would take the transaction for ended.
    if (!trx->begun_on(this))
        throw_engine_error("Transaction of another connection");
    // Begun on a database this connection has closed since: its handle may name a transaction
    // of the database open now.
    if (!trx->current())
        throw_closed_database();
    const std::uint32_t handle = trx->handle();
    trx->set_handle(0);
    arena_t arena;
    try {
        return run(code, {arena.box_int(static_cast<std::int32_t>(handle))}, arena);
    } catch (...) {
        // The server raised before it ended the transaction (a commit that cannot be written
        // leaves it as it was): the caller can still end it, and its release rolls it back.
        // Cleared, nothing would end it before the session does, and this connection's later
        // requests, which still name it, would go into it.
        trx->set_handle(handle);
        throw;
    }
}

void Connection::set_current_trx(std::uint32_t handle)
{
    const auto held = hold_requests();
    current_trx_ = handle;
}

std::uint32_t Connection::session_handle() const
{
    const auto held = hold_requests();
    return impl_ ? impl_->session() : 0;
}

std::int32_t Connection::attach(transaction_bound_t* object)
{
    if (object == nullptr)
        return 0;
    object->transaction_word = current_trx_;
    return object->Release();
}

int Connection::last_error(char16_t* buffer, std::int32_t capacity) const
{
    if (error_.empty() || buffer == nullptr || capacity < 1)
        return 0;
    const std::int32_t n = std::min(error_.length(), capacity - 1);
    for (std::int32_t i = 0; i < n; ++i)
        buffer[i] = error_.c_str()[i];
    buffer[n] = 0;
    return -1;
}

bool Connection::connected() const
{
    const auto held = hold_requests();
    return impl_ && impl_->connected();
}

Trx::Trx(std::uint32_t handle, Connection* connection) : handle_(handle), connection_(connection) {}

Trx::~Trx()
{
    // A transaction of a database closed since ended with its session; its handle may name
    // one of the database open now, which the rollback would end.
    if (handle_ != 0 && connection_.current()) {
        // The rollback is sent from the list kept in this object, so a release needs no memory
        // to build it. Nothing may leave a destructor: anything else thrown (running out of
        // memory, also while the diagnostic is written) is dropped and the release goes on.
        try {
            try {
                // The current transaction is read and the rollback sent as one request of the
                // connection, which its owner may be using on another thread.
                const auto held = connection_.get()->hold_requests();
                rollback_.set(2, static_cast<std::int32_t>(connection_.get()->current_trx()));
                rollback_.set(3, static_cast<std::int32_t>(handle_));
                connection_.get()->send_fixed(rollback_);
            } catch (const char*) {
                print_diagnostic(u"Rollback of a released transaction failed");
            }
        } catch (...) {
        }
    }
}

}  // namespace kvd
