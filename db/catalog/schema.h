// kvd::Schema: the server side of one open database.
//
// It owns the database's storage and page cache, the catalogue of its tables and indexes (built
// from the storage's section registry while the storage opens), the lonely key sections that
// full-text and routing indexes keep beside them, the tables of open sessions, transactions and
// cursors, an optional temporary storage, and one recursive lock that serialises catalogue
// changes. It registers itself as the path's "SERVER" implementation (server_interface.h) and
// unregisters at shutdown.
//
// Catalogue changes are all or nothing: a definition that fails after its section was made
// drops the section again, and an index is attached to all of its tables or to none.
#pragma once

#include "core/allocator.h"
#include "core/lock.h"
#include "db/catalog/catalog_defs.h"
#include "db/catalog/catalog_trees.h"
#include "db/engine/server_interface.h"
#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_session.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvd {

class cli_request_t;

class Schema final : public ravel::BasicChildAllocator,
                     public storage_owner_t,
                     public session_owner_t,
                     public trx_owner_t {
public:
    // Opens (or creates) the storage of the record, loading the catalogue, and registers the
    // path's "SERVER" implementation. Defaults: cache 1024 pages, 5 pages for a new file, page
    // size 8192. Raises the engine error having released everything it made.
    explicit Schema(database_open_params_t& params);
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;
    // Reports a failed last write on the standard error stream (a destructor raises nothing).
    ~Schema() override;
    // Closes every cursor, transaction and session, unregisters the path and releases the
    // storage, which writes what changed since the last checkpoint. When that write fails,
    // everything is still released and the engine error is raised at the end. Done once.
    void shutdown();

    // ---- child allocator ----
    // Drops the unpinned cached pages of the storages; 0.
    std::int32_t notify(std::int32_t level) override;
    // Bytes held by the page caches' nodes.
    std::int32_t cached_size() override;

    const std::u16string& name() const { return name_; }
    storage* get_storage() const { return store_; }
    page_cache_t& page_cache() { return *cache_; }
    // Makes the catalogue's tree handles; its nodes are stored B-tree nodes (btree_codec.h).
    catalog_tree_factory_t& tree_factory() { return factory_; }
    // The schema's scratch storage (a hash file in a private temporary folder), made on first
    // use and removed at shutdown.
    storage* temp_storage();
    page_cache_t* temp_cache();
    const std::string& temp_folder() const { return temp_folder_; }
    ravel::lock_t& lock() { return lock_; }

    // ---- catalogue ----
    TableDef* find_table(const char16_t* name);
    // A table or (non-lonely) index definition: kind 259 only.
    MultiIndexDef* find_index(const char16_t* name);
    LonelyIndexDef* find_lonely(const char16_t* name);
    // Every table and index in name order.
    std::vector<SchemaObjDef*> objects();

    // Raises "Such a table already exists".
    TableDef* create_table(server_trx_t* trx, const char16_t* name, std::int32_t column_count,
                           const column_info_t* columns, const char16_t* table_text);
    // An index over columns of one table, its name generated. Raises "Attempt to create an index
    // for unknown table", and "An index needs at least one column" for none.
    MultiIndexDef* create_index(server_trx_t* trx, const char16_t* table_name, std::int32_t column_count,
                                const column_info_t* columns, const char16_t* param_text);
    MultiIndexDef* create_multi_index(server_trx_t* trx, const index_descriptor_t& descriptor);
    // Takes a new key or spatial index out of the catalogue again, with its section and the
    // handle the cache opened for its tree, as a request that made it and could not fill it
    // does: a failed index request leaves the catalogue as it found it. Only an index whose tree
    // never had a root, in no transaction (so no page is its), is taken; false, changing
    // nothing, for any other. `trx` is the transaction the fill ran in.
    bool drop_unfilled_index(MultiIndexDef* index, server_trx_t* trx);
    // A lonely key section; replaces a lonely section of that name only, whose tree goes with it
    // (its pages freed). Raises when a table or index section has the name, and "tree changed by
    // another transaction" while a transaction writes the tree it would replace.
    LonelyIndexDef* create_lonely_index(const char16_t* name, std::int32_t key_count, const std::int32_t* key_types);
    // Drops a lonely section, its tree and its definition; false when there is none of that name.
    bool drop_lonely_index(const char16_t* name);

    bool load_registry_entry(section_t& section, std::uint32_t length, sess_t& stream) override;

    // ---- sessions, transactions, cursors ----
    server_session_t* open_session(std::int32_t number);
    // False for null or a handle the schema does not hold; else rolls back the transactions
    // begun in it, closes it and clears the handle.
    bool close_session(server_session_t*& session);
    server_trx_t* begin_trx(server_session_t* session);
    bool commit_trx(server_trx_t*& trx);
    bool rollback_trx(server_trx_t*& trx);

    // A select opened through the session outside any transaction: closed with the session
    // unless it is closed first. Nothing for a null session or an unregistered cursor.
    void keep_with_session(server_session_t* session, cursor_t* cursor);

    bool is_session(const server_session_t* session) const override;
    bool remove_session(server_session_t* session) override;
    bool is_trx(const server_trx_t* trx) const override;
    bool remove_trx(server_trx_t* trx) override;
    void register_cursor(cursor_t* cursor) override;
    bool remove_cursor(cursor_t* cursor) override;
    bool has_cursor(const cursor_t* cursor) const override;
    std::size_t session_count() const;
    std::size_t trx_count() const;
    std::size_t cursor_count() const;

    // The 32-bit handles under which sessions, transactions and cursors cross the request
    // channel (never their addresses). An object has its handle from the moment the schema
    // registers it until it leaves the schema. Handles come from one process-wide table and are
    // not given twice while held, so a stale handle, one of another kind or one of another
    // database finds nothing here (null, and 0 for an object the schema does not hold).
    std::uint32_t session_handle(const server_session_t* session) const;
    server_session_t* session_of(std::uint32_t handle) const;
    std::uint32_t trx_handle(const server_trx_t* trx) const;
    server_trx_t* trx_of(std::uint32_t handle) const;
    std::uint32_t cursor_handle(const cursor_t* cursor) const;
    cursor_t* cursor_of(std::uint32_t handle) const;
    // The same for a caller that holds lock() through `held` (a request handler): the lock is
    // not taken again. A guard of another lock, or one that does not own it, takes it.
    cursor_t* cursor_of(std::uint32_t handle, const std::unique_lock<ravel::lock_t>& held) const;

    // Writes the storage's changes, its registry included; true.
    bool checkpoint();

    // ---- replies ----
    void describe_tables(cli_request_t& reply);
    // int 1 and the description, or int 0.
    void describe_table(const char16_t* name, cli_request_t& reply);
    void describe_indexes(cli_request_t& reply);
    void describe_index(const char16_t* name, cli_request_t& reply);
    static void describe_table_of(TableDef& table, cli_request_t& reply);
    static void describe_index_of(const MultiIndexDef& index, cli_request_t& reply);
    // Answers a request of the request channel (dispatcher.h); false for an unknown code.
    bool dispatch(cli_request_t& request);

private:
    void open_storage(database_open_params_t& params);
    // shutdown(), with a failure written to standard error ("Database close failed: <text>")
    // instead of raised.
    void shutdown_reporting_failure() noexcept;
    bool load_entry(section_t& section, std::uint32_t length, sess_t& stream);
    bool end_trx(server_trx_t*& trx, bool commit);
    // cursor_of with lock_ held.
    cursor_t* held_cursor(std::uint32_t handle) const;
    // Makes the definition's place in the catalogue, then hands it over: when making the place
    // fails, the caller still owns it.
    template <class Definition> void enter(std::unique_ptr<Definition>& object);
    // Attaches to every table its groups name (each once), or to none.
    void attach_everywhere(MultiIndexDef& index, const char* missing_table_error);
    void detach_everywhere(MultiIndexDef& index);
    void release_temp_storage();
    // Drops a lonely section, the tree it keeps (its pages freed) and its definition. Raises,
    // changing nothing, when a transaction is writing the tree, when the file cannot be written
    // or when the tree cannot be read for want of memory.
    void drop_lonely_section(section_t& section);

    mutable ravel::lock_t lock_;
    std::u16string name_;
    std::map<std::u16string, std::unique_ptr<SchemaObjDef>> catalogue_;
    std::map<std::u16string, std::unique_ptr<LonelyIndexDef>> lonely_;
    storage* store_ = nullptr;
    catalog_tree_factory_t factory_;
    std::unique_ptr<page_cache_t> cache_;
    std::string temp_folder_;
    std::u16string temp_path_;
    storage* temp_store_ = nullptr;
    std::unique_ptr<page_cache_t> temp_cache_;
    // Each registered object with its handle (the process-wide table leads back).
    std::unordered_map<server_session_t*, std::uint32_t> sessions_;
    std::unordered_map<server_trx_t*, std::uint32_t> trxs_;
    std::unordered_map<cursor_t*, std::uint32_t> cursors_;
    // The same cursors by handle, changed with cursors_: one lookup per row request (ordered:
    // a few comparisons, where a hash map's bucket index costs a division).
    std::map<std::uint32_t, cursor_t*> cursor_handles_;
    // Cursors outside any transaction by handle, with the session they were opened through
    // (keep_with_session); a cursor leaves when it leaves the table.
    std::unordered_map<std::uint32_t, server_session_t*> session_cursors_;
    // The cursor held_cursor found last and its handle (0: none), which the row requests of a
    // record set ask for again and again; forgotten when that cursor leaves the table. Guarded
    // by lock_, as the maps are.
    mutable std::uint32_t last_cursor_handle_ = 0;
    mutable cursor_t* last_cursor_ = nullptr;
    bool cursors_gone_ = false;
    server_instance_t record_{};
    bool registered_ = false;
};

// The section creators of full-text and routing indexes: the lonely key sections named after
// the index ("_DATA", "_DICT", "_STAT", "_TRIPLES"; "_CONJ", "_APEX", "_CORD", "_FRWD", "_BACK").
// False as soon as one cannot be made; the names made are appended to `made`.
bool fulltext_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made);
bool routing_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made);
// The names of the side sections an index of the kind and name keeps beside its own section, in
// the order they are made (none for key and spatial indexes).
std::vector<std::u16string> index_side_names(std::int32_t kind, const std::u16string& index_name);

// Makes database_t build this Schema for every database it opens (and the engine reach its
// allocator). Idempotent.
void install_catalogue();

}  // namespace kvd
