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
#include "db/engine/column_info.h"
#include "db/engine/inproc_channel.h"
#include "db/engine/ref_ptr.h"
#include "db/engine/wstr_map.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

namespace kvd {

class Trx;

class IConnection : public IRefCnt {
public:
    virtual void set_parameter(const char16_t* name, const char16_t* value) = 0;
    // The value, or "" when not set.
    virtual ravel::str_t get_parameter(const char16_t* name) const = 0;
    virtual void clear_parameters() = 0;
    // Binds to the database open under the name and connects a server session.
    virtual bool open(const ravel::str_t& server_name) = 0;
    // Disconnects; the connection can be opened again.
    virtual bool close() = 0;
    virtual bool create_view(const char16_t* name, const char16_t* text, const char16_t* meta) = 0;
    virtual bool create_table(const char16_t* name, std::int32_t column_count, const column_info_t* columns,
                              const char16_t* text) = 0;
    virtual bool set_table_text(const char16_t* table_name, const char16_t* text) = 0;
    virtual bool alter_column_meta(const char16_t* table_name, std::int32_t column_index,
                                   const column_info_t& column) = 0;
    virtual bool create_index(const char16_t* table_name, std::int32_t column_count, const char16_t* const* column_names,
                              const char16_t* parameters) = 0;
    // A new transaction that becomes the current one. Raises "Connection closed" when closed.
    virtual Trx* begin_transaction() = 0;
    // False, sending nothing, when closed, or the transaction is null or already ended.
    virtual bool commit(Trx* trx) = 0;
    virtual bool rollback(Trx* trx) = 0;
    // The session handle, 0 when closed.
    virtual std::uint32_t session_handle() const = 0;
    // With an error text held: copies at most capacity - 1 units, terminates, returns -1;
    // otherwise 0 and the buffer is untouched.
    virtual int last_error(char16_t* buffer, std::int32_t capacity) const = 0;
    virtual bool connected() const = 0;
    virtual void set_current_trx(std::uint32_t handle) = 0;
};

class Connection final : public IConnection {
public:
    // Closed, count 1.
    Connection();

    std::int32_t AddRef() override;
    std::int32_t Release() override;

    void set_parameter(const char16_t* name, const char16_t* value) override;
    ravel::str_t get_parameter(const char16_t* name) const override;
    void clear_parameters() override;
    bool open(const ravel::str_t& server_name) override;
    bool close() override;
    bool create_view(const char16_t* name, const char16_t* text, const char16_t* meta) override;
    bool create_table(const char16_t* name, std::int32_t column_count, const column_info_t* columns,
                      const char16_t* text) override;
    bool set_table_text(const char16_t* table_name, const char16_t* text) override;
    bool alter_column_meta(const char16_t* table_name, std::int32_t column_index, const column_info_t& column) override;
    bool create_index(const char16_t* table_name, std::int32_t column_count, const char16_t* const* column_names,
                      const char16_t* parameters) override;
    Trx* begin_transaction() override;
    bool commit(Trx* trx) override;
    bool rollback(Trx* trx) override;
    std::uint32_t session_handle() const override;
    int last_error(char16_t* buffer, std::int32_t capacity) const override;
    bool connected() const override;
    void set_current_trx(std::uint32_t handle) override { current_trx_ = handle; }
    std::uint32_t current_trx() const { return current_trx_; }

    // The three steps of a request, for record sets that read their replies over several calls:
    // a request object for the list (null when closed or none can be made), executed; the end
    // of its use; and freeing it.
    cli_request_t* send_request(const item_t* list);
    void end_request(cli_request_t* request);
    bool free_request(cli_request_t*& request);

    // Runs one request of `code` with the arguments after the three leading items; `read`
    // (may be empty) reads the reply. The result of freeing the request: true when there was one.
    bool run(std::int32_t code, std::initializer_list<item_t> arguments, arena_t& arena,
             const std::function<void(cli_request_t&)>& read = {});

    conn_impl_t* implementation() const { return impl_.get(); }

private:
    ~Connection() override;

    std::atomic<std::int32_t> references_{1};
    wstr_text_map_t parameters_;
    std::uint32_t current_trx_ = 0;
    ravel::str_t error_;  // never set by this class
    std::unique_ptr<conn_impl_t> impl_;
};

// The client's handle of a server transaction. Releasing the last reference of a transaction
// that was neither committed nor rolled back rolls it back.
class Trx final : public IRefCnt {
public:
    Trx(std::uint32_t handle, Connection* connection);

    std::int32_t AddRef() override;
    std::int32_t Release() override;

    std::uint32_t handle() const { return handle_; }
    void clear_handle() { handle_ = 0; }

private:
    ~Trx() override;

    std::atomic<std::int32_t> references_{1};
    std::uint32_t handle_;
    ref_ptr_t<Connection> connection_;  // counted
};

}  // namespace kvd
