// A stand-in for the catalogue's kvd::Schema, written from the contract the engine relies on:
// it opens the database's storage, registers the path's "SERVER" implementation with the record
// (operations, "SERVER", path, this), answers requests through its dispatch, and removes the
// implementation when destroyed. It answers the session and transaction codes (1 to 5), a blob
// read (29) answering "xyz", the catalogue codes (6, 7, 22, 23, 24, 26) from a small catalogue of
// names, and a few test codes of its own; everything else is unhandled. Like the catalogue's
// Schema it is a child allocator, and counts the notifications it receives.
//
// Catalogue replies of the double: a count (integer value), then per object its name (string
// value). A prepare reply is a status integer: 0 and a statement handle (integer value), or 1
// and the compile error text. Enumerating tables with the text "raise" writes one table and
// then raises "server failure"; preparing a text that starts with "bad" fails to compile.
#pragma once

#include "core/allocator.h"
#include "db/engine/database.h"
#include "db/runtime/handle_table.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"
#include "db/storage/server_session.h"
#include "db/storage/storage.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvd {

class Schema final : public ravel::BasicChildAllocator, public session_owner_t {
public:
    // Test codes.
    static constexpr std::int32_t code_echo_tags = 100;  // writes one value of every reply tag
    static constexpr std::int32_t code_raise = 101;      // writes a value, then raises
    static constexpr std::int32_t code_local_blob = 102; // one blob value

    // With `open_storage` the real storage of the record is opened (raising its errors).
    Schema(database_open_params_t& params, bool open_storage);
    ~Schema() override;

    // Counts the request to give cached memory back.
    std::int32_t notify(std::int32_t level) override;
    int notified() const { return notified_; }

    // Sessions are server_session_t objects, closed through server_session_t::close.
    bool is_session(const server_session_t* session) const override;
    bool remove_session(server_session_t* session) override;

    // The catalogue the double answers from.
    void set_catalogue(std::vector<std::u16string> tables, std::vector<std::u16string> locators,
                       std::vector<std::u16string> views);
    // The compile error text of a statement that does not compile.
    static constexpr const char16_t* compile_error = u"syntax error near 'bad'";

    const std::u16string& path() const { return path_; }
    storage* store() const { return store_; }
    std::size_t session_count() const { return sessions_.size(); }
    std::size_t trx_count() const { return trxs_.size(); }
    // (code, transaction handle) of every commit and rollback answered.
    const std::vector<std::pair<std::int32_t, std::uint32_t>>& ended() const { return ended_; }
    // The items of the last request from item 3 on: texts as they are, numbers in decimal,
    // lists as "[a,b]".
    const std::u16string& last_arguments() const { return last_arguments_; }
    // Codes of every request dispatched.
    const std::vector<std::int32_t>& codes() const { return codes_; }
    // The transaction handle (item 2) of every request dispatched.
    const std::vector<std::uint32_t>& transactions() const { return transactions_; }

    bool dispatch(cli_request_t& request);
    // The next request of this code raises std::bad_alloc before it is handled, as a server
    // that runs out of memory would.
    void fail_with_out_of_memory(std::int32_t code) { out_of_memory_code_ = code; }
    // The next request of this code raises the engine error "server failure" before it is handled.
    void fail_with_engine_error(std::int32_t code) { engine_error_code_ = code; }
    // Catalogue replies carry this count and no descriptions (a damaged reply), while set.
    void set_damaged_count(std::optional<std::int32_t> count) { damaged_count_ = count; }
    // The next begin is answered without its transaction handle (a damaged reply); the server's
    // transaction is still made.
    void reply_begin_without_handle() { begin_without_handle_ = true; }
    // The next begin is answered with handle 0 (a damaged reply); the server's transaction is
    // still made.
    void reply_begin_with_handle_zero() { begin_with_handle_zero_ = true; }

    // Makes database_t build this double (with or without a real storage).
    static void install(bool open_storage);
    static void uninstall();
    // Schemas alive now.
    static int live();

private:
    std::u16string path_;
    storage* store_ = nullptr;  // one use of the real storage, when opened
    server_instance_t record_{};
    handle_table_t sessions_;
    std::unordered_map<const server_session_t*, std::uint32_t> session_handles_;
    handle_table_t trxs_;
    std::vector<std::pair<std::int32_t, std::uint32_t>> ended_;
    std::vector<std::int32_t> codes_;
    std::vector<std::uint32_t> transactions_;
    std::u16string last_arguments_;
    std::uint32_t blob_position_ = 0;
    std::vector<std::u16string> tables_;
    std::vector<std::u16string> locators_;
    std::vector<std::u16string> views_;
    int notified_ = 0;
    std::int32_t out_of_memory_code_ = 0;
    std::int32_t engine_error_code_ = 0;
    std::optional<std::int32_t> damaged_count_;
    bool begin_without_handle_ = false;
    bool begin_with_handle_zero_ = false;
};

}  // namespace kvd
