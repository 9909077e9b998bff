#include "db/catalog/schema.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/builtin_procs.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/client_catalogue.h"

#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/request.h"
#include "db/runtime/byte_stream.h"
#include "db/runtime/error.h"
#include "db/runtime/handle_table.h"
#include "db/runtime/request_items.h"
#include "db/runtime/varint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kvd {
namespace {

bool stub_open_session(server_instance_t& server, std::int32_t number, void** session)
{
    *session = server.schema->open_session(number);
    return *session != nullptr;
}

void stub_close_session(server_instance_t& server, void** session)
{
    auto* s = static_cast<server_session_t*>(*session);
    server.schema->close_session(s);
    *session = s;
}

bool stub_dispatch(server_instance_t& server, cli_request_t& request)
{
    return server.schema->dispatch(request);
}

const itf_gen_server_stub_t& stub_operations()
{
    static const itf_gen_server_stub_t ops{&stub_open_session, &stub_close_session, &stub_dispatch};
    return ops;
}

// A printable narrow form of a section name for error texts (non-ASCII units as '?').
std::string narrow(const std::u16string& text)
{
    std::string out;
    for (const char16_t unit : text)
        out += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
    return out;
}

std::u16string widen_utf8(const std::string& text)
{
    const ravel::str_t wide(text.c_str());
    return wide.c_str() != nullptr ? std::u16string(wide.c_str()) : std::u16string();
}

// Handles of the server objects of every open database, so that no two objects of any kind or
// database share one.
handle_table_t& server_handles()
{
    // Never destroyed: databases kept open until the process ends still give handles back.
    static handle_table_t* const table = new handle_table_t;
    return *table;
}

// The registered objects of one kind keep their handles in a map beside the handle table that
// leads back to them; both change together.
template <class T>
void enter_handle(std::unordered_map<T*, std::uint32_t>& map, T* object)
{
    const std::uint32_t handle = server_handles().insert(object);
    try {
        map.emplace(object, handle);
    } catch (...) {
        server_handles().remove(handle);
        throw;
    }
}

template <class T>
bool leave_handle(std::unordered_map<T*, std::uint32_t>& map, T* object)
{
    const auto found = map.find(object);
    if (found == map.end())
        return false;
    server_handles().remove(found->second);
    map.erase(found);
    return true;
}

// The object of the handle when it is one of the map's under that very handle; else null. The
// table's object is only compared, never read, before the map vouches for it.
template <class T>
T* object_of(const std::unordered_map<T*, std::uint32_t>& map, std::uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    auto* object = static_cast<T*>(server_handles().find(handle));
    const auto found = map.find(object);
    return found != map.end() && found->second == handle ? object : nullptr;
}

template <class T>
std::uint32_t handle_in(const std::unordered_map<T*, std::uint32_t>& map, const T* object)
{
    const auto found = map.find(const_cast<T*>(object));
    return found != map.end() ? found->second : 0;
}

Schema* create_schema(database_open_params_t& params)
{
    return new Schema(params);
}

void destroy_schema(Schema* schema)
{
    // Shut down first, so that a failed last write reaches the caller; the schema goes either way.
    std::unique_ptr<Schema> owned(schema);
    if (owned)
        owned->shutdown();
}

void admit_to_schema(Schema* schema, const database_open_params_t& params)
{
    schema->get_storage()->check_opener_key(params);
}

ravel::ChildAllocator* schema_allocator_of(Schema* schema)
{
    return schema;
}

}  // namespace

Schema::Schema(database_open_params_t& params) : BasicChildAllocator(ravel::GetCRTGeneralAllocator())
{
    try {
        if (params.path == nullptr)
            throw_engine_error("KVD Database path is missing");
        name_ = params.path;
        // The database's trees (and its scratch storage's) are stored B-trees.
        factory_.set_node_codec(&btree_node_codec());
        open_storage(params);
        record_ = server_instance_t{&stub_operations(), server_interface, name_.c_str(), this};
        itf_register_implementation(server_interface, name_, &record_, server_instance_size, nullptr, nullptr);
        itf_enable_implementation(server_interface, name_);
        server_instance_t found{};
        if (itf_get_implementation(server_interface, name_, &found, server_instance_size) < 1 || found.schema != this)
            throw_engine_error("Interfaces startup failed");
        registered_ = true;
    } catch (...) {
        // The caller is told why the open failed. The undoing may fail too (a new file's last
        // write finding the disk full), and any engine error raised on the way reuses the
        // thread's one error text: the open's failure is kept aside, the undoing's is reported.
        kept_failure_t failed;
        failed.keep_current();
        shutdown_reporting_failure();
        failed.raise();
    }
}

Schema::~Schema()
{
    // Nothing may leave a destructor: a last write that fails (a full disk) is reported here,
    // and everything is released all the same.
    shutdown_reporting_failure();
}

void Schema::shutdown_reporting_failure() noexcept
{
    try {
        try {
            shutdown();
        } catch (const char* text) {
            const std::u16string wide(text, text + std::strlen(text));
            print_diagnostic(u"Database close failed: %ls", wide.c_str());
        } catch (...) {
            print_diagnostic(u"Database close failed");
        }
    } catch (...) {
        // The report itself ran out of memory: nothing is left to tell.
    }
}

void Schema::open_storage(database_open_params_t& params)
{
    ravel::scoped_lock_t guard(lock_);
    database_open_params_t copy = params;
    if (copy.page_cache_size == 0)
        copy.page_cache_size = 1024;
    if (copy.initial_page_count == 0)
        copy.initial_page_count = 5;
    if (copy.page_size == 0)
        copy.page_size = 8192;
    store_ = new storage(this, copy);
    // The storage hands over only bodies that have bytes. A table or index body holds the
    // object's name at least, so such an entry stored empty is damage like any other: without
    // this the open would succeed with the table or index silently missing.
    for (const section_t* section : store_->sections()) {
        const bool catalogue_kind = section->kind == registry_table || section->kind == registry_index ||
                                    section->kind == registry_index_old;
        if (catalogue_kind && section->info == nullptr)
            throw_engine_error(("Empty body in entry " + narrow(section->name)).c_str());
    }
    params.base_offset = copy.base_offset;
    cache_ = std::make_unique<page_cache_t>(*store_, copy.page_cache_size);
    cache_->set_tree_factory(&factory_);
}

void Schema::shutdown()
{
    ravel::scoped_lock_t guard(lock_);
    // Cursors go first, each leaving its transaction's list as it is destroyed; the table is
    // gone before the transactions close, so none of them closes a cursor twice.
    std::unordered_map<cursor_t*, std::uint32_t> cursors;
    cursors.swap(cursors_);
    cursor_handles_.clear();
    session_cursors_.clear();
    last_cursor_handle_ = 0;
    last_cursor_ = nullptr;
    cursors_gone_ = true;
    for (const auto& [cursor, handle] : cursors) {
        server_handles().remove(handle);
        delete cursor;
    }
    std::vector<server_trx_t*> trxs;
    for (const auto& [trx, handle] : trxs_)
        trxs.push_back(trx);
    for (server_trx_t* trx : trxs)
        server_trx_t::close(trx, *this);
    std::vector<server_session_t*> sessions;
    for (const auto& [session, handle] : sessions_)
        sessions.push_back(session);
    for (server_session_t* session : sessions)
        server_session_t::close(session, *this);
    if (registered_) {
        itf_remove_implementation(server_interface, name_);
        registered_ = false;
    }
    // The cache's pages are written back here, where a failure can be reported: its destructor
    // has to keep quiet about one. Whatever fails, the rest is still released, and the first
    // error is raised at the end.
    std::string failed;
    if (cache_ != nullptr && store_ != nullptr && store_->is_writable()) {
        try {
            cache_->flush_dirty();
        } catch (const char* text) {
            failed = text;
        }
    }
    // The caches destroy their tree handles while the definitions that hold the trees'
    // descriptors still exist; the storages write their registries through them.
    cache_.reset();
    // The storage's close writes what changed since the last checkpoint.
    if (store_ != nullptr) {
        storage* store = store_;
        store_ = nullptr;
        try {
            store->release_or_drop();
        } catch (const char* text) {
            if (failed.empty())
                failed = text;
        }
    }
    release_temp_storage();
    catalogue_.clear();
    lonely_.clear();
    if (!failed.empty())
        throw_engine_error(failed.c_str());
}

void Schema::release_temp_storage()
{
    temp_cache_.reset();
    if (temp_store_ != nullptr) {
        // Forgotten first: the storage is gone even when its close raises.
        std::exchange(temp_store_, nullptr)->release_or_drop();
    }
    if (!temp_folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temp_folder_, ignored);
        temp_folder_.clear();
        temp_path_.clear();
    }
}

storage* Schema::temp_storage()
{
    ravel::scoped_lock_t guard(lock_);
    if (temp_store_ != nullptr)
        return temp_store_;
    const char* base = std::getenv("TMPDIR");
    std::string folder;
    if (base != nullptr && *base != '\0') {
        folder = base;
    } else {
        // The library's own lookup takes an empty TMPDIR for a folder and fails over it; an
        // empty TMPDIR names none, so the system's folder is used as when it is unset.
        std::error_code unusable;
        folder = std::filesystem::temp_directory_path(unusable).string();
        if (unusable || folder.empty())
            folder = "/tmp";
    }
    folder += "/ortelle-kvd-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        throw_engine_error("Can't create the temporary storage folder");
    temp_folder_ = folder;
    temp_path_ = widen_utf8(folder + "/temp.kvd");
    try {
        database_open_params_t params;
        params.path = temp_path_.c_str();
        params.page_size = 8192;
        params.page_cache_size = 128;
        params.new_file_kind = storage_kind_hash;
        temp_store_ = new storage(nullptr, params);
        temp_cache_ = std::make_unique<page_cache_t>(*temp_store_, 128);
        temp_cache_->set_tree_factory(&factory_);
    } catch (...) {
        release_temp_storage();
        throw;
    }
    return temp_store_;
}

page_cache_t* Schema::temp_cache()
{
    temp_storage();
    return temp_cache_.get();
}

std::int32_t Schema::notify(std::int32_t)
{
    ravel::scoped_lock_t guard(lock_);
    if (cache_)
        cache_->drop_node_buffers();
    if (temp_cache_)
        temp_cache_->drop_node_buffers();
    return 0;
}

std::int32_t Schema::cached_size()
{
    ravel::scoped_lock_t guard(lock_);
    std::size_t bytes = 0;
    if (cache_)
        bytes += cache_->node_bytes();
    if (temp_cache_)
        bytes += temp_cache_->node_bytes();
    return static_cast<std::int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
}

// ---- catalogue ----

TableDef* Schema::find_table(const char16_t* name)
{
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr)
        return nullptr;
    const auto found = catalogue_.find(name);
    if (found == catalogue_.end() || found->second->object_kind() != object_table)
        return nullptr;
    return static_cast<TableDef*>(found->second.get());
}

MultiIndexDef* Schema::find_index(const char16_t* name)
{
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr)
        return nullptr;
    const auto found = catalogue_.find(name);
    if (found == catalogue_.end() || found->second->object_kind() != object_index)
        return nullptr;
    return static_cast<MultiIndexDef*>(found->second.get());
}

LonelyIndexDef* Schema::find_lonely(const char16_t* name)
{
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr)
        return nullptr;
    const auto found = lonely_.find(name);
    return found == lonely_.end() ? nullptr : found->second.get();
}

std::vector<SchemaObjDef*> Schema::objects()
{
    ravel::scoped_lock_t guard(lock_);
    std::vector<SchemaObjDef*> list;
    for (auto& [name, object] : catalogue_)
        list.push_back(object.get());
    return list;
}

template <class Definition> void Schema::enter(std::unique_ptr<Definition>& object)
{
    std::unique_ptr<SchemaObjDef>& place = catalogue_[object->object_name()];
    place = std::move(object);
}

TableDef* Schema::create_table(server_trx_t*, const char16_t* name, std::int32_t column_count,
                               const column_info_t* columns, const char16_t* table_text)
{
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr || *name == u'\0')
        throw_engine_error("A table needs a name");
    if (find_table(name) != nullptr)
        throw_engine_error("Such a table already exists");
    if (catalogue_.count(name) != 0)
        throw_engine_error("Such a name is taken by an index");
    if (column_count < 0 || (column_count > 0 && columns == nullptr))
        throw_engine_error("Bad column descriptions");
    auto table = std::make_unique<TableDef>(this, name, column_count, columns, table_text);
    if (store_->find_section(table->name()) != nullptr)
        throw_engine_error("Such a table already exists");
    table->bind_table(*store_);
    TableDef* made = table.get();
    try {
        enter(table);
    } catch (...) {
        store_->drop_section(made->entry());
        throw;
    }
    return made;
}

MultiIndexDef* Schema::create_index(server_trx_t* trx, const char16_t* table_name, std::int32_t column_count,
                                    const column_info_t* columns, const char16_t* param_text)
{
    ravel::scoped_lock_t guard(lock_);
    if (find_table(table_name) == nullptr)
        throw_engine_error("Attempt to create an index for unknown table");
    // Written with no key type, the definition would be read back as one key of type 0: the
    // index would change its kind across a reopen.
    if (column_count <= 0 || columns == nullptr)
        throw_engine_error("An index needs at least one column");
    index_descriptor_t descriptor;
    descriptor.param_text = param_text != nullptr ? param_text : u"";
    index_group_t group;
    group.table = table_name;
    for (std::int32_t i = 0; i < column_count; ++i)
        group.columns.emplace_back(columns[i].name.c_str() != nullptr ? columns[i].name.c_str() : u"");
    descriptor.groups.push_back(std::move(group));
    return create_multi_index(trx, descriptor);
}

void Schema::attach_everywhere(MultiIndexDef& index, const char* missing_table_error)
{
    std::vector<TableDef*> tables;
    for (const index_group_t& group : index.groups()) {
        TableDef* table = find_table(group.table.c_str());
        if (table == nullptr)
            throw_engine_error(missing_table_error);
        if (std::find(tables.begin(), tables.end(), table) == tables.end())
            tables.push_back(table);
    }
    // Room for every table before the first attach: a push that ran out of memory after its table
    // took the index would leave that table pointing at an index the caller then frees.
    std::vector<TableDef*> attached;
    attached.reserve(tables.size());
    try {
        for (TableDef* table : tables) {
            table->attach_index(&index);
            attached.push_back(table);
        }
    } catch (...) {
        for (TableDef* table : attached)
            table->detach_index(&index);
        throw;
    }
}

void Schema::detach_everywhere(MultiIndexDef& index)
{
    for (auto& [name, object] : catalogue_) {
        if (object->object_kind() == object_table)
            static_cast<TableDef*>(object.get())->detach_index(&index);
    }
}

MultiIndexDef* Schema::create_multi_index(server_trx_t*, const index_descriptor_t& descriptor)
{
    ravel::scoped_lock_t guard(lock_);
    auto index = std::make_unique<MultiIndexDef>(this, descriptor);
    if (catalogue_.count(index->object_name()) != 0 || store_->find_section(index->name()) != nullptr)
        throw_engine_error("Such an index already exists");
    index->bind_storage(*store_);
    index->adopt_section(*index->entry());
    MultiIndexDef* made = index.get();
    std::vector<std::u16string> sections;
    try {
        bool ok = true;
        if (made->index_kind() == index_fulltext)
            ok = fulltext_create_sections(*this, made->object_name(), sections);
        else if (made->index_kind() == index_routing)
            ok = routing_create_sections(*this, made->object_name(), sections);
        if (!ok)
            throw_engine_error("Can't create the sections of the index");
        attach_everywhere(*made, "inexistent table in multiindex create");
        try {
            enter(index);
        } catch (...) {
            detach_everywhere(*made);
            throw;
        }
    } catch (...) {
        for (const std::u16string& name : sections)
            drop_lonely_index(name.c_str());
        store_->drop_section(made->entry());
        throw;
    }
    return made;
}

bool Schema::drop_unfilled_index(MultiIndexDef* index, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    if (index == nullptr)
        return false;
    const auto found = catalogue_.find(index->object_name());
    if (found == catalogue_.end() || found->second.get() != index)
        return false;
    // Full-text and routing indexes keep sections beside their own, which this does not take.
    if (index->index_kind() == index_fulltext || index->index_kind() == index_routing)
        return false;
    tree_descriptor_t& tree = index->tree();
    if (tree.root != 0 || tree.new_root != 0 || tree.owner != nullptr || index->entry() == nullptr)
        return false;
    // The handle goes first, while its descriptor is there; with no root it frees no page, and
    // its section goes with it.
    if (tree.handle != nullptr) {
        tree_handle_t* handle = tree.handle;
        cache_->drop_tree(handle, trx);
    } else {
        cache_->drop_section(*index->entry());
    }
    detach_everywhere(*index);
    catalogue_.erase(found);
    return true;
}

LonelyIndexDef* Schema::create_lonely_index(const char16_t* name, std::int32_t key_count, const std::int32_t* key_types)
{
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr || *name == u'\0' || key_count < 0 || (key_count > 0 && key_types == nullptr))
        throw_engine_error("Bad lonely index definition");
    if (section_t* existing = store_->find_section(name)) {
        // Only a lonely section of that name is replaced; anything else keeps its name.
        if (existing->kind != registry_lonely)
            throw_engine_error("Such a name is taken by another section");
        drop_lonely_section(*existing);
    }
    auto index = std::make_unique<LonelyIndexDef>(this, name, key_count, key_types);
    index->bind_storage(*store_);
    LonelyIndexDef* made = index.get();
    try {
        lonely_[name] = std::move(index);
    } catch (...) {
        store_->drop_section(made->entry());
        throw;
    }
    return made;
}

bool Schema::drop_lonely_index(const char16_t* name)
{
    ravel::scoped_lock_t guard(lock_);
    const auto found = lonely_.find(name);
    if (found == lonely_.end())
        return false;
    drop_lonely_section(*found->second->entry());
    return true;
}

void Schema::drop_lonely_section(section_t& section)
{
    // Its pages are freed at once, which must not happen under a transaction that is writing
    // the tree: that one's commit would name them again (and write into the dropped section).
    if (section.owner_trx != nullptr)
        throw_engine_error("tree changed by another transaction");
    store_->make_writable();
    const std::u16string name = section.name;
    if (section.root == 0) {
        // A tree the cache opened without a root still has its handle and descriptor there.
        cache_->drop_section(section);
        lonely_.erase(name);
        return;
    }
    // The tree is read with the columns the index builder writes for the key types.
    std::vector<std::int32_t> types;
    if (const auto found = lonely_.find(name); found != lonely_.end()) {
        types = found->second->key_types();
    } else {
        // A section loaded from the file keeps its definition as body bytes.
        try {
            memses_t body;
            body.write(section.body.data(), section.body.size());
            std::u16string body_name;
            types = read_lonely_body(body, body_name);
        } catch (const char*) {
            // A damaged body does not tell the tree's columns: its pages stay in use rather than
            // be walked with columns that may not be theirs (a misread child is another's page).
            cache_->drop_section(section);
            return;
        }
    }
    for (std::int32_t& type : types)
        type = index_column_type(type);
    tree_handle_t* handle = cache_->get_spatial_tree(nullptr, name.c_str(), static_cast<std::uint32_t>(types.size()),
                                                     types.data());
    catalog_tree_t& tree = catalog_tree_of(*handle);
    std::vector<std::uint32_t> pages;
    try {
        pages = tree.pages_of(nullptr, section.root);
    } catch (const char* text) {
        // Damage keeps the pages out of reach; they stay in use. Running out of memory changes
        // nothing and is the caller's failure.
        if (text != nullptr && std::strcmp(text, "out of memory") == 0)
            throw;
        pages.clear();
    }
    // The tree names no page before any is freed, and goes with its section. What freeing needs
    // is made before the switch, so that no page is left in use for want of memory after it.
    cache_->reserve_entries(pages.size());
    tree.set_root(0, nullptr);
    tree.free_pages(nullptr, pages);
    cache_->drop_tree(handle, nullptr);
    lonely_.erase(name);
}

bool Schema::load_registry_entry(section_t& section, std::uint32_t length, sess_t& stream)
{
    try {
        return load_entry(section, length, stream);
    } catch (...) {
        // The definition that adopted the section is gone again; the section must not name it.
        section.info = nullptr;
        throw;
    }
}

bool Schema::load_entry(section_t& section, std::uint32_t length, sess_t& stream)
{
    const auto damaged = [&section](const char* reason) {
        const std::string text = std::string(reason) + " in entry " + narrow(section.name);
        throw_engine_error(text.c_str());
    };
    switch (section.kind) {
    case registry_table: {
        std::unique_ptr<TableDef> table;
        try {
            table = std::make_unique<TableDef>(this, section, stream);
        } catch (const char* reason) {
            damaged(reason);
        }
        if (catalogue_.count(table->object_name()) != 0)
            damaged("Catalogue name repeats");
        enter(table);
        return true;
    }
    case registry_index_old:
    case registry_index: {
        std::unique_ptr<MultiIndexDef> index;
        try {
            index = std::make_unique<MultiIndexDef>(this, section, stream);
        } catch (const char* reason) {
            damaged(reason);
        }
        if (catalogue_.count(index->object_name()) != 0)
            damaged("Catalogue name repeats");
        attach_everywhere(*index, "Attempt to create an index for unknown table");
        MultiIndexDef* made = index.get();
        try {
            enter(index);
        } catch (...) {
            detach_everywhere(*made);
            throw;
        }
        return true;
    }
    default:
        // Lonely sections and the storage's own: the bytes are kept and written back as read.
        section.body.resize(length);
        if (length != 0)
            read_exact(stream, section.body.data(), length);
        return true;
    }
}

// ---- sessions, transactions, cursors ----

server_session_t* Schema::open_session(std::int32_t)
{
    ravel::scoped_lock_t guard(lock_);
    auto session = std::make_unique<server_session_t>(this);
    enter_handle(sessions_, session.get());
    return session.release();
}

bool Schema::close_session(server_session_t*& session)
{
    ravel::scoped_lock_t guard(lock_);
    // A stale or foreign handle is never read: only a session of the table is looked at.
    if (session == nullptr || sessions_.count(session) == 0 || !session->has_tag())
        return false;
    // The transactions begun in the session end with it, rolled back with their cursors: the
    // client that began them is gone (a connection closed with a transaction still open), and
    // left alone they would keep their page versions until the database closes.
    const std::vector<server_trx_t*> begun = session->transactions();
    for (server_trx_t* trx : begun)
        end_trx(trx, false);
    // So do the selects opened through it outside a transaction, which only their handles name.
    std::vector<std::uint32_t> kept;
    for (const auto& [handle, owner] : session_cursors_) {
        if (owner == session)
            kept.push_back(handle);
    }
    for (const std::uint32_t handle : kept) {
        if (cursor_t* cursor = held_cursor(handle))
            cursor_t::close(cursor, *this);
        session_cursors_.erase(handle);
    }
    server_session_t::close(session, *this);
    session = nullptr;
    return true;
}

server_trx_t* Schema::begin_trx(server_session_t* session)
{
    ravel::scoped_lock_t guard(lock_);
    if (session != nullptr && !is_session(session))
        throw_engine_error("Unknown session");
    auto trx = std::make_unique<server_trx_t>(*this, *cache_, session);
    enter_handle(trxs_, trx.get());
    return trx.release();
}

bool Schema::commit_trx(server_trx_t*& trx)
{
    return end_trx(trx, true);
}

bool Schema::rollback_trx(server_trx_t*& trx)
{
    return end_trx(trx, false);
}

bool Schema::end_trx(server_trx_t*& trx, bool commit)
{
    ravel::scoped_lock_t guard(lock_);
    // A stale or foreign handle is never read: only a transaction of the table is looked at.
    if (!is_trx(trx))
        return false;
    if (commit)
        server_trx_t::commit(trx);
    else
        server_trx_t::rollback(trx);
    server_trx_t::close(trx, *this);
    trx = nullptr;
    return true;
}

bool Schema::is_session(const server_session_t* session) const
{
    ravel::scoped_lock_t guard(lock_);
    return session != nullptr && sessions_.count(const_cast<server_session_t*>(session)) != 0 && session->has_tag();
}

bool Schema::remove_session(server_session_t* session)
{
    ravel::scoped_lock_t guard(lock_);
    return leave_handle(sessions_, session);
}

bool Schema::is_trx(const server_trx_t* trx) const
{
    ravel::scoped_lock_t guard(lock_);
    return trx != nullptr && trxs_.count(const_cast<server_trx_t*>(trx)) != 0 && trx->has_tag();
}

bool Schema::remove_trx(server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    return leave_handle(trxs_, trx);
}

void Schema::register_cursor(cursor_t* cursor)
{
    ravel::scoped_lock_t guard(lock_);
    if (cursors_gone_ || cursors_.count(cursor) != 0)
        return;
    enter_handle(cursors_, cursor);
    try {
        cursor_handles_.emplace(cursors_.at(cursor), cursor);
    } catch (...) {
        leave_handle(cursors_, cursor);
        throw;
    }
}

void Schema::keep_with_session(server_session_t* session, cursor_t* cursor)
{
    ravel::scoped_lock_t guard(lock_);
    const std::uint32_t handle = handle_in(cursors_, cursor);
    if (session != nullptr && handle != 0)
        session_cursors_.emplace(handle, session);
}

bool Schema::remove_cursor(cursor_t* cursor)
{
    ravel::scoped_lock_t guard(lock_);
    const auto found = cursors_.find(cursor);
    if (found != cursors_.end()) {
        cursor_handles_.erase(found->second);
        if (!session_cursors_.empty())
            session_cursors_.erase(found->second);
        if (found->second == last_cursor_handle_) {
            last_cursor_handle_ = 0;
            last_cursor_ = nullptr;
        }
    }
    return leave_handle(cursors_, cursor);
}

bool Schema::has_cursor(const cursor_t* cursor) const
{
    ravel::scoped_lock_t guard(lock_);
    return !cursors_gone_ && cursors_.count(const_cast<cursor_t*>(cursor)) != 0;
}

std::size_t Schema::session_count() const
{
    ravel::scoped_lock_t guard(lock_);
    return sessions_.size();
}

std::size_t Schema::trx_count() const
{
    ravel::scoped_lock_t guard(lock_);
    return trxs_.size();
}

std::size_t Schema::cursor_count() const
{
    ravel::scoped_lock_t guard(lock_);
    return cursors_.size();
}

std::uint32_t Schema::session_handle(const server_session_t* session) const
{
    ravel::scoped_lock_t guard(lock_);
    return handle_in(sessions_, session);
}

server_session_t* Schema::session_of(std::uint32_t handle) const
{
    ravel::scoped_lock_t guard(lock_);
    return object_of(sessions_, handle);
}

std::uint32_t Schema::trx_handle(const server_trx_t* trx) const
{
    ravel::scoped_lock_t guard(lock_);
    return handle_in(trxs_, trx);
}

server_trx_t* Schema::trx_of(std::uint32_t handle) const
{
    ravel::scoped_lock_t guard(lock_);
    return object_of(trxs_, handle);
}

std::uint32_t Schema::cursor_handle(const cursor_t* cursor) const
{
    ravel::scoped_lock_t guard(lock_);
    return handle_in(cursors_, cursor);
}

cursor_t* Schema::cursor_of(std::uint32_t handle) const
{
    ravel::scoped_lock_t guard(lock_);
    return held_cursor(handle);
}

cursor_t* Schema::cursor_of(std::uint32_t handle, const std::unique_lock<ravel::lock_t>& held) const
{
    if (held.mutex() != &lock_ || !held.owns_lock())
        return cursor_of(handle);
    return held_cursor(handle);
}

cursor_t* Schema::held_cursor(std::uint32_t handle) const
{
    // The schema's own handle map: a handle of another kind, of another database or already
    // dropped is not in it.
    if (cursors_gone_ || handle == 0)
        return nullptr;
    if (handle == last_cursor_handle_)
        return last_cursor_;
    const auto found = cursor_handles_.find(handle);
    if (found == cursor_handles_.end())
        return nullptr;
    last_cursor_handle_ = handle;
    last_cursor_ = found->second;
    return last_cursor_;
}

bool Schema::checkpoint()
{
    // Under the schema lock, as every request that opens trees: the storage writes each table's
    // definition under the storage lock and then the table's lock, while opening an index takes
    // them the other way round, so the two must never run side by side.
    ravel::scoped_lock_t guard(lock_);
    if (store_ != nullptr)
        store_->checkpoint();
    return true;
}

// ---- replies ----

void Schema::describe_table_of(TableDef& table, cli_request_t& reply)
{
    ravel::scoped_lock_t guard(table.lock());
    reply.write_string(table.object_name().c_str());
    reply.write_string(table.param_text().c_str());
    const std::int32_t n = table.column_count();
    reply.write_int(n);
    if (n > 0) {
        ravel::bbox_t box;
        for (std::int32_t i = 0; i < n; ++i) {
            const column_def_t& column = table.column(i);
            reply.write_string(column.name.c_str());
            reply.write_int(column.type);
            reply.write_string(column.text.c_str());
            ravel::bbox_t extent;
            if (table.get_extent(i, extent))
                box.merge(extent);
        }
        reply.write_double(box.xmin);
        reply.write_double(box.ymin);
        reply.write_double(box.xmax);
        reply.write_double(box.ymax);
    }
    reply.write_int(table.index_count());
    for (std::int32_t p = 0; p < table.index_count(); ++p) {
        index_info_t info;
        table.index_info(p, info);
        reply.write_int(info.kind);
        reply.write_int(info.column_type);
        reply.write_string(info.index_name);
        reply.write_string(info.table_name);
        reply.write_string(info.column_name);
        reply.write_string(info.param_text);
    }
}

void Schema::describe_index_of(const MultiIndexDef& index, cli_request_t& reply)
{
    reply.write_int(index.index_kind());
    reply.write_string(index.object_name().c_str());
    reply.write_string(index.param_text().c_str());
    reply.write_int(index.key_count());
    for (std::int32_t i = 0; i < index.key_count(); ++i)
        reply.write_int(index.key_types()[static_cast<std::size_t>(i)]);
    reply.write_int(index.group_count());
    for (const index_group_t& group : index.groups()) {
        reply.write_string(group.table.c_str());
        reply.write_string(group.alias.c_str());
        reply.write_int(static_cast<std::int32_t>(group.columns.size()));
        for (const std::u16string& column : group.columns)
            reply.write_string(column.c_str());
    }
}

void Schema::describe_tables(cli_request_t& reply)
{
    ravel::scoped_lock_t guard(lock_);
    std::vector<TableDef*> tables;
    for (auto& [name, object] : catalogue_) {
        if (object->object_kind() == object_table)
            tables.push_back(static_cast<TableDef*>(object.get()));
    }
    reply.write_int(static_cast<std::int32_t>(tables.size()));
    for (TableDef* table : tables)
        describe_table_of(*table, reply);
}

void Schema::describe_table(const char16_t* name, cli_request_t& reply)
{
    ravel::scoped_lock_t guard(lock_);
    TableDef* table = find_table(name);
    reply.write_int(table != nullptr ? 1 : 0);
    if (table != nullptr)
        describe_table_of(*table, reply);
}

void Schema::describe_indexes(cli_request_t& reply)
{
    ravel::scoped_lock_t guard(lock_);
    std::vector<const MultiIndexDef*> indexes;
    for (auto& [name, object] : catalogue_) {
        if (object->object_kind() == object_index)
            indexes.push_back(static_cast<const MultiIndexDef*>(object.get()));
    }
    reply.write_int(static_cast<std::int32_t>(indexes.size()));
    for (const MultiIndexDef* index : indexes)
        describe_index_of(*index, reply);
}

void Schema::describe_index(const char16_t* name, cli_request_t& reply)
{
    ravel::scoped_lock_t guard(lock_);
    const MultiIndexDef* index = find_index(name);
    reply.write_int(index != nullptr ? 1 : 0);
    if (index != nullptr)
        describe_index_of(*index, reply);
}

void install_catalogue()
{
    set_schema_factory(&create_schema, &destroy_schema, &admit_to_schema);
    set_schema_allocator(&schema_allocator_of);
    install_builtin_procs();
    install_catalogue_client();
}

}  // namespace kvd
