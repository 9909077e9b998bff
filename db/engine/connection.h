// kvd::Connection: the door through which the GIS engine reaches a database. Every call becomes
// a request list handed to the connection implementation (inproc_channel.h), which runs it on
// the server and returns a request object holding the reply.
//
// Every request list starts (code, session handle, current transaction handle); the arguments
// follow: texts as tagged wide strings, numbers as boxed integers, arrays as tagged lists. Each
// operation builds its list in an arena of its own, and frees its request object on every path,
// also when the server raised an engine error, which then reaches the caller.
#pragma once

#include "core/str.h"
#include "db/engine/client_interfaces.h"
#include "db/engine/column_info.h"
#include "db/engine/inproc_channel.h"
#include "db/engine/ref_ptr.h"
#include "db/runtime/wstr_map.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kvd {

class Trx;

// Items of a request list built in an arena. Each raises "out of memory" when the arena has no
// room for its value, and nothing is sent: an item left 0 would read as a null text, an empty
// list or the integer 0, and the server would answer another request than the one meant.
// A null text goes as "". A text too long for a tagged value raises "Text too long for a request".
item_t request_text(arena_t& arena, const char16_t* text);
item_t request_list(arena_t& arena, const item_t* items, std::size_t count);
// The address of a value the arena boxed (box_int64, box_pair) as an item.
item_t request_value(const void* boxed);

class IConnection : public IRefCnt {
public:
    virtual void set_param(const char16_t* name, const char16_t* value) = 0;
    // The value, or "" when not set.
    virtual ravel::str_t get_param(const char16_t* name) const = 0;
    virtual void clear_params() = 0;
    // Binds to the database open under the name and connects a server session.
    virtual bool open(const ravel::str_t& server_name) = 0;
    // Disconnects, releases every cached table and forgets the current transaction; the
    // connection can be opened again. Objects made before (tables, queries, record sets,
    // transactions, views, statements) then raise "Object belongs to a database that was
    // closed" instead of sending a request, and send nothing when let go.
    virtual bool close() = 0;

    // The catalogue operations below need a registered catalogue_client_factory_t; without one
    // they raise "Catalogue client objects are not available" before sending anything. Each
    // returns its object with one reference for the caller.

    // Every table of the database (the text is not read by the server). A table already in the
    // table cache is handed out as that same object; the others enter the cache.
    virtual IEnum* tables(const char16_t* text) = 0;
    // The table of the name, or null. A cached table is returned without a request.
    virtual ITable* table(const char16_t* name) = 0;
    // Every locator of the database (the text is not read by the server).
    virtual IEnum* locators(const char16_t* text) = 0;
    // The locator of the name, or null.
    virtual ILocator* locator(const char16_t* name) = 0;
    // The view of the name, or null; it holds a counted reference to this connection.
    virtual IView* view(const char16_t* name) = 0;

    virtual bool create_view(const char16_t* name, const char16_t* text, const char16_t* meta) = 0;
    virtual bool create_table(const char16_t* name, std::int32_t column_count, const column_info_t* columns,
                              const char16_t* text) = 0;
    // The next three change a table's description: the table leaves the table cache, so the next
    // lookup of it is told the new one.
    virtual bool set_table_text(const char16_t* table_name, const char16_t* text) = 0;
    virtual bool alter_column_meta(const char16_t* table_name, std::int32_t column_index,
                                   const column_info_t& column) = 0;
    virtual bool create_index(const char16_t* table_name, std::int32_t column_count, const char16_t* const* column_names,
                              const char16_t* parameters) = 0;

    // A statement of the relational language prepared on the server (flag sent as 0 or 1).
    // Raises the server's compile error text for a statement that does not compile.
    virtual IHQuery* prepare(const char16_t* text, std::int32_t flag) = 0;
    // As prepare, from UTF-8 text; null when the text is not UTF-8 or no buffer can be had.
    virtual IHQuery* prepare_utf8(const char* text, std::int32_t flag) = 0;

    // A new transaction that becomes the current one. Raises "Connection closed" when closed.
    virtual Trx* begin_transaction() = 0;
    // False, sending nothing, when closed, or the transaction is null or already ended. When
    // the server raises, the transaction keeps its handle and can be ended again. A transaction
    // begun on another connection raises "Transaction of another connection", one begun before
    // the connection was last opened raises throw_closed_database's error; nothing is sent.
    virtual bool commit(Trx* trx) = 0;
    virtual bool rollback(Trx* trx) = 0;
    // The session handle, 0 when closed.
    virtual std::uint32_t session_handle() const = 0;
    // Writes the current transaction handle into the object's transaction word and hands the
    // caller's reference over (the object's Release); returns what Release returned (0 for null).
    virtual std::int32_t attach(transaction_bound_t* object) = 0;
    // With an error text held: copies at most capacity - 1 units, terminates, returns -1;
    // otherwise 0 and the buffer is untouched.
    virtual int last_error(char16_t* buffer, std::int32_t capacity) const = 0;
    virtual bool connected() const = 0;
    virtual void set_current_trx(std::uint32_t handle) = 0;
};

// Raises the engine error of a reply that lacks what its request must answer (a description,
// a transaction handle, a row value): "Catalogue reply could not be read".
[[noreturn]] void throw_bad_reply();

// Raises the engine error of an object made in an earlier opening of its connection's database
// (closed since; the connection may be open on another database now): "Object belongs to a
// database that was closed".
[[noreturn]] void throw_closed_database();

class Connection final : public IConnection {
public:
    // Closed, count 1.
    Connection();

    std::int32_t AddRef() override { return ++references_; }
    // As any counted object's; a connection that only its own cached tables still hold (they
    // hold it back) closes, which lets it go: every reference left is one of its own cached
    // tables that nothing but the cache holds, so nobody can reach it any more. (A cached table
    // given to another connection holds that one.) References may be dropped on any thread: the
    // count is dropped and the cache looked at under the cache lock, so two threads letting go
    // at once cannot each count the other's reference, and neither reads the cache while the
    // other empties it.
    std::int32_t Release() override;

    void set_param(const char16_t* name, const char16_t* value) override;
    ravel::str_t get_param(const char16_t* name) const override;
    void clear_params() override;
    bool open(const ravel::str_t& server_name) override;
    bool close() override;
    IEnum* tables(const char16_t* text) override;
    ITable* table(const char16_t* name) override;
    IEnum* locators(const char16_t* text) override;
    ILocator* locator(const char16_t* name) override;
    IView* view(const char16_t* name) override;
    bool create_view(const char16_t* name, const char16_t* text, const char16_t* meta) override;
    bool create_table(const char16_t* name, std::int32_t column_count, const column_info_t* columns,
                      const char16_t* text) override;
    bool set_table_text(const char16_t* table_name, const char16_t* text) override;
    bool alter_column_meta(const char16_t* table_name, std::int32_t column_index, const column_info_t& column) override;
    bool create_index(const char16_t* table_name, std::int32_t column_count, const char16_t* const* column_names,
                      const char16_t* parameters) override;
    IHQuery* prepare(const char16_t* text, std::int32_t flag) override;
    IHQuery* prepare_utf8(const char* text, std::int32_t flag) override;
    Trx* begin_transaction() override;
    bool commit(Trx* trx) override;
    bool rollback(Trx* trx) override;
    std::uint32_t session_handle() const override;
    std::int32_t attach(transaction_bound_t* object) override;
    int last_error(char16_t* buffer, std::int32_t capacity) const override;
    bool connected() const override;
    void set_current_trx(std::uint32_t handle) override;
    std::uint32_t current_trx() const { return current_trx_.load(); }
    // Which opening of a database this is: counted up by every open. Descriptions, cursor and
    // statement handles and transactions name things of one opening only; an object that
    // records it can tell when the database it was made in was closed meanwhile.
    std::uint64_t opening() const { return openings_.load(); }

    // One request at a time goes through a connection, from building its list to freeing its
    // reply: objects made on it may be let go (closing a cursor, rolling a transaction back) or
    // used on another thread than its owner's, and one server session answers one request at a
    // time. Every operation below holds this while it sends; a caller that runs the three steps
    // itself (or a record set's request) holds it across them. Recursive: letting go of an object
    // while a reply is read may send that object's own request. Taken before the server's schema
    // lock, never while holding it.
    std::unique_lock<std::recursive_mutex> hold_requests() const
    {
        return std::unique_lock<std::recursive_mutex>(requests_lock_);
    }

    // The three steps of a request, for callers that write values into it after the list: a
    // request object for the list (null when closed or none can be made); dispatching it to the
    // server, which reads those values and writes its reply (engine errors reach the caller,
    // who still frees the request; a request made before the connection was last closed is not
    // dispatched); and freeing it (true when there was one). Each step holds hold_requests for
    // itself only.
    cli_request_t* send_request(const item_t* list);
    void end_request(cli_request_t* request);
    bool free_request(cli_request_t*& request);

    // Runs one request of `code` with the arguments after the three leading items; `read`
    // (may be empty) reads the reply. The result of freeing the request: true when there was one.
    bool run(std::int32_t code, std::initializer_list<item_t> arguments, arena_t& arena,
             const std::function<void(cli_request_t&)>& read = {});

    // run for a request that changes the table's description, which then leaves the table cache
    // (forget_cached_table).
    bool run_changing(const char16_t* table_name, std::int32_t code, std::initializer_list<item_t> arguments,
                      arena_t& arena);

    conn_impl_t* implementation() const { return impl_.get(); }
    // Sends a request an object makes when it is let go (item 1 is set to the session), taking
    // no memory on this side; false, sending nothing, when the connection is closed or no
    // request object can be had. What the server raises reaches the caller.
    bool send_fixed(fixed_request_t& request);
    // Tables held by the table cache.
    std::size_t cached_table_count() const;

private:
    ~Connection() override;

    // True when the connection's `references` are all held by cached tables of its own that
    // nothing but the cache holds. Under the cache lock.
    bool held_by_cache_alone(std::int32_t references);

    // The cached table of the table's own name, with one reference added for the caller, when
    // there is one (the fresh table is then released); otherwise the fresh table, entered in the
    // cache with a reference of its own.
    ITable* keep_one_per_name(ref_ptr_t<ITable> fresh);
    // Releases every cached table once and empties the cache.
    void release_cached_tables();
    // Drops the cached table of the name, if any, after its text, a column's text or its indexes
    // were changed through this connection: the next lookup asks the server and is told the new
    // description. Objects already handed out keep the description they were built from.
    void forget_cached_table(const char16_t* name);
    // Commit (code 4) or rollback (code 5) of the transaction; the transaction keeps its handle
    // when the server raises.
    bool end_trx(Trx* trx, std::int32_t code);

    wstr_text_map_t parameters_;
    // Changed under requests_lock_ (a request names it); read also by objects let go on any thread.
    std::atomic<std::uint32_t> current_trx_{0};
    ravel::str_t error_;  // never set by this class
    // Serialises requests (hold_requests); guards impl_ while a request is sent and replaced by
    // open and close.
    mutable std::recursive_mutex requests_lock_;
    std::unique_ptr<conn_impl_t> impl_;
    std::atomic<std::uint64_t> openings_{0};  // read by objects let go on any thread
    std::atomic<std::int32_t> references_{1};
    // Guards tables_ and checking_. Recursive: probing a cached table's count releases it again,
    // and that release lets go of the reference it held on this connection meanwhile.
    mutable std::recursive_mutex cache_lock_;
    // Table name -> table, one reference per entry. Cached tables hold a counted reference to
    // this connection; once nothing else holds either, Release ends the cycle. Looked up by any
    // string view of a name, without making a string of it.
    using table_cache_t = std::map<std::u16string, ref_ptr_t<ITable>, std::less<>>;
    table_cache_t tables_;
    bool checking_ = false;  // Release is probing the cached tables' counts
};

// A connection an object belongs to, held with one reference, and the opening (Connection::
// opening) it was bound in. What the object describes or names (columns, a cursor, a statement)
// belongs to that opening's database: it may talk to the server only while that one is open.
class connection_binding_t {
public:
    connection_binding_t() = default;
    // Binds to the connection's opening now (null: bound to nothing).
    explicit connection_binding_t(Connection* connection) { set(connection); }

    void set(Connection* connection);
    Connection* get() const { return connection_.get(); }
    explicit operator bool() const { return static_cast<bool>(connection_); }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }
    // The connection with one more reference, or null.
    Connection* add_ref() const;
    // True when there is a connection and it was not opened again since the binding.
    bool current() const { return connection_ && connection_->opening() == opening_; }
    // Raises throw_closed_database when there is a connection that was opened again since.
    void require_current() const;

private:
    ref_ptr_t<Connection> connection_;  // counted
    std::uint64_t opening_ = 0;
};

// The client's handle of a server transaction. Releasing the last reference of a transaction
// that was neither committed nor rolled back rolls it back.
class Trx final : public counted_object_t<IRefCnt> {
public:
    Trx(std::uint32_t handle, Connection* connection);

    std::uint32_t handle() const { return handle_.load(); }
    // True when the transaction was begun on this connection.
    bool begun_on(const Connection* connection) const { return connection_.get() == connection; }
    // False when its connection was opened again since it began: the handle names nothing of
    // the database open now. True for a transaction of no connection.
    bool current() const { return !connection_.get() || connection_.current(); }
    // 0 once the transaction was ended.
    void set_handle(std::uint32_t handle) { handle_ = handle; }

private:
    ~Trx() override;

    // Changed under its connection's requests lock; read by the record sets of the transaction,
    // which may be let go on another thread.
    std::atomic<std::uint32_t> handle_;
    connection_binding_t connection_;
    fixed_request_t rollback_{request_rollback, 0, 0, 0};  // sent on release, item 3 the handle
};

}  // namespace kvd
