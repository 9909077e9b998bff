/*
 * Builds schemas that answer engine requests from memory, so engine code can run without a real
 * catalogue. install hands factory functions to the engine; a schema built through them registers
 * a server record whose dispatch stub leads back to Schema::dispatch. Dispatch first logs the
 * request, then applies any armed failure, and otherwise writes the reply into the request and
 * rewinds it. Sessions and transactions live in handle tables until they are closed, ended or
 * swept up by the destructor. The live count and the storage switch are shared by all schemas, so
 * install must run before the first schema is built.
 */
#include "schema_double.h"

#include "db/engine/engine.h"
#include "db/runtime/error.h"
#include "db/engine/interface_registry.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace kvd {
namespace {

int live_schemas = 0;
// Kept at file scope because create_schema receives only the open parameters and has no other way
// to learn what install was told.
bool schema_opens_storage = false;

struct trx_t {
    int id = 0;
};

// Sessions are not opened by this route: a client gets one by sending request_connect through
// dispatch.
bool stub_open_session(server_instance_t&, std::int32_t, void**)
{
    return false;
}

void stub_close_session(server_instance_t&, void**) {}

bool stub_dispatch(server_instance_t& server, cli_request_t& request)
{
    return server.schema->dispatch(request);
}

const itf_gen_server_stub_t& stub_operations()
{
    // Static because the record of each schema keeps the address of this table, which therefore
    // has to outlive them all.
    static const itf_gen_server_stub_t ops{&stub_open_session, &stub_close_session, &stub_dispatch};
    return ops;
}

// Joins the items from index `from` on with commas, recursing into nested lists. With from 3, the
// items 7, "a" and a list of 1 and 2 after the first three give "7,a,[1,2]". A list with no items
// at or after `from` gives an empty string.
std::u16string describe(const item_t* list, std::size_t from)
{
    std::u16string out;
    for (std::size_t i = from; i < tagged_list_count(list); ++i) {
        if (i != from)
            out += u",";
        const item_t item = list[i];
        // An item is either a small integer held in the word itself or an address, so the range
        // has to be tested before the word is treated as a pointer.
        const bool immediate = item >= immediate_int_min && item <= immediate_int_max;
        if (!immediate && tagged_tag(reinterpret_cast<const void*>(item)) == tag_wide_string) {
            out += request_item_text(list, i);
        } else if (!immediate && tagged_tag(reinterpret_cast<const void*>(item)) == tag_list) {
            out += u"[" + describe(reinterpret_cast<const item_t*>(item), 0) + u"]";
        } else {
            // Both immediate integers and items of other tags end up here and are read as
            // integers.
            const std::string digits = std::to_string(unbox_int(item));
            out.append(digits.begin(), digits.end());
        }
    }
    return out;
}

// Count and names of the catalogue objects asked for: all of them, or the one named by item 3.
void write_names(cli_request_t& request, const std::vector<std::u16string>& names, bool by_name)
{
    std::vector<std::u16string> answered = names;
    // With tables "a" and "b", asking for "b" answers 1 and "b"; asking for "c", or sending no
    // text, answers just a count of 0.
    if (by_name) {
        const char16_t* asked = request_item_text(request.list(), 3);
        answered.clear();
        if (asked != nullptr && std::find(names.begin(), names.end(), asked) != names.end())
            answered.emplace_back(asked);
    }
    request.write_int(static_cast<std::int32_t>(answered.size()));
    for (const std::u16string& name : answered)
        request.write_string(name.c_str());
}

ravel::ChildAllocator* schema_allocator_of(Schema* schema)
{
    return schema;
}

// Reads the switch at the time of the call, so a later install affects only the schemas built
// after it.
Schema* create_schema(database_open_params_t& params)
{
    return new Schema(params, schema_opens_storage);
}

void destroy_schema(Schema* schema)
{
    delete schema;
}

}  // namespace

// Storage is opened before anything is registered: if opening throws, no implementation is left
// behind for the path and the live count is unchanged, as the destructor does not run for a
// half-built object.
Schema::Schema(database_open_params_t& params, bool open_storage)
    : BasicChildAllocator(ravel::GetCRTGeneralAllocator()), path_(params.path)
{
    if (open_storage)
        store_ = new storage(nullptr, params);
    // The record borrows the buffer of path_ and the address of this object, so path_ must not
    // change and the schema must not move while it is registered.
    record_ = server_instance_t{&stub_operations(), server_interface, path_.c_str(), this};
    itf_register_implementation(server_interface, path_, &record_, server_instance_size, nullptr, nullptr);
    itf_enable_implementation(server_interface, path_);
    ++live_schemas;
}

Schema::~Schema()
{
    // Sessions and transactions left open by clients end with the database.
    for (const auto& [handle, session] : sessions_.take_all())
        delete static_cast<server_session_t*>(session);
    for (const auto& [handle, trx] : trxs_.take_all())
        delete static_cast<trx_t*>(trx);
    // Taken out of the registry while record_ and path_ still exist; both are destroyed after this
    // body ends.
    itf_remove_implementation(server_interface, path_);
    if (store_ != nullptr)
        store_->release();
    --live_schemas;
}

// Returns whether the code was known. Failures leave as exceptions instead, and then the request
// is not rewound.
bool Schema::dispatch(cli_request_t& request)
{
    const std::int32_t code = request.code();
    // Logged before any failure is raised, so the logs include requests that fail or are
    // unhandled.
    codes_.push_back(code);
    transactions_.push_back(request.transaction());
    last_arguments_ = describe(request.list(), 3);
    // Zero means nothing is armed, so code 0 itself cannot be made to fail. The setting is cleared
    // before the throw, which lets a retry succeed. If both failures are armed for one code, the
    // first request runs out of memory and the second gets the engine error.
    if (out_of_memory_code_ != 0 && code == out_of_memory_code_) {
        out_of_memory_code_ = 0;
        throw std::bad_alloc();
    }
    if (engine_error_code_ != 0 && code == engine_error_code_) {
        engine_error_code_ = 0;
        throw_engine_error("server failure");
    }
    const bool catalogue = code == request_enum_tables || code == request_table_by_name ||
                           code == request_enum_locators || code == request_locator_by_name ||
                           code == request_view_by_name;
    // Unlike the armed failures this stays in force until the count is reset. It returns early and
    // so has to rewind the request itself.
    if (catalogue && damaged_count_) {
        request.write_int(*damaged_count_);
        request.rewind();
        return true;
    }
    bool handled = true;
    switch (code) {
    case request_connect: {
        auto* session = new server_session_t(this);
        const std::uint32_t handle = sessions_.insert(session);
        // The reverse map lets a session be found by its pointer; remove_session must keep it in
        // step with sessions_.
        session_handles_.emplace(session, handle);
        request.write_word(handle);
        break;
    }
    case request_disconnect: {
        void* session = sessions_.find(static_cast<std::uint32_t>(request_item_int(request.list(), 1)));
        // Nothing is erased from the tables here; that happens in remove_session, which works from
        // the session pointer.
        server_session_t::close(static_cast<server_session_t*>(session), *this);
        break;
    }
    case request_begin_trx: {
        const std::uint32_t handle = trxs_.insert(new trx_t());
        // If both damaged replies are armed, the missing handle wins, and this one begin clears
        // both flags.
        if (!begin_without_handle_)
            request.write_word(begin_with_handle_zero_ ? 0 : handle);
        begin_without_handle_ = false;
        begin_with_handle_zero_ = false;
        break;
    }
    case request_commit:
    case request_rollback: {
        const auto handle = static_cast<std::uint32_t>(request_item_int(request.list(), 3));
        // Noted before the handle is looked up, so the log also shows handles that match no open
        // transaction.
        ended_.emplace_back(code, handle);
        delete static_cast<trx_t*>(trxs_.remove(handle));
        break;
    }
    case code_echo_tags: {
        request.write_null();
        request.write_int(-123456789);
        // Equals -1099511627781, which does not fit in 32 bits.
        request.write_int64(-(std::int64_t{1} << 40) - 5);
        request.write_double(-2.5e300);
        request.write_string(u"Gr\u00fc\u00dfe \U0001F30D");
        request.write_string(static_cast<const char16_t*>(nullptr));
        static const std::uint8_t shape_bytes[20] = {1, 0, 0, 0};  // a point, type 1
        request.write_shape(ravel::shp_t(shape_bytes, sizeof shape_bytes));
        request.write_blob(ravel::blob_t("blob-bytes", 10));
        blob_io_t stream;
        stream.bind(nullptr, 0, 77, 1u << 20);
        request.write_blob_stream(stream);
        raster_t raster;
        raster.set_width(3);
        raster.set_height(2);
        request.write_raster(raster);
        break;
    }
    case code_raise:
        // Values are written before the raise so that the request already holds part of a reply
        // when the exception passes through.
        request.write_string(u"partial reply");
        request.write_blob(ravel::blob_t("held by the request", 19));
        throw_engine_error("server failure");
    case request_enum_tables: {
        const char16_t* text = request_item_text(request.list(), 3);
        if (text != nullptr && std::u16string_view(text) == u"raise") {
            // Announces two names but writes one, so the error arrives in the middle of the reply.
            request.write_int(2);
            request.write_string(tables_.empty() ? u"t" : tables_[0].c_str());
            throw_engine_error("server failure");
        }
        write_names(request, tables_, false);
        break;
    }
    case request_table_by_name:
        write_names(request, tables_, true);
        break;
    case request_enum_locators:
        write_names(request, locators_, false);
        break;
    case request_locator_by_name:
        write_names(request, locators_, true);
        break;
    case request_view_by_name:
        write_names(request, views_, true);
        break;
    case request_prepare: {
        const char16_t* text = request_item_text(request.list(), 3);
        // Matches the prefix, so "badly" fails too; a missing text counts as compiled.
        if (text != nullptr && std::u16string_view(text).starts_with(u"bad")) {
            request.write_int(1);
            request.write_string(compile_error);
        } else {
            request.write_int(0);
            request.write_int(4242);
        }
        break;
    }
    case code_local_blob:
        request.write_blob(ravel::blob_t("blob-bytes", 10));
        break;
    case request_read_blob: {
        // One stored blob "xyz" behind every stream handle; item 4 is the length asked for and
        // item 5 the first-read flag.
        static const char blob[] = "xyz";
        if (request_item_int(request.list(), 5) != 0)
            blob_position_ = 0;
        const std::uint32_t asked = static_cast<std::uint32_t>(request_item_int(request.list(), 4));
        // Asking for 2 bytes at a time gives "xy", then "z", then nothing: min(2, 3), min(2, 1),
        // min(2, 0). The position belongs to the schema, so reads through different stream handles
        // advance the same one.
        const std::uint32_t n = std::min<std::uint32_t>(asked, 3 - blob_position_);
        if (n != 0) {
            request.write_integer(static_cast<std::int32_t>(n));
            request.write_raw(blob + blob_position_, n);
            blob_position_ += n;
        }
        // A zero length closes each reply, and is all that is written once the blob is used up.
        request.write_integer(0);
        break;
    }
    default:
        handled = false;
        break;
    }
    request.rewind();
    return handled;
}

void Schema::install(bool open_storage)
{
    schema_opens_storage = open_storage;
    set_schema_factory(&create_schema, &destroy_schema);
    set_schema_allocator(&schema_allocator_of);
}

void Schema::uninstall()
{
    set_schema_factory(nullptr, nullptr);
    set_schema_allocator(nullptr);
}

// Compares the address alone and never reads through it, so a pointer to a session already gone
// can be asked about.
bool Schema::is_session(const server_session_t* session) const
{
    return session_handles_.count(session) != 0;
}

// Forgets the session in both tables without deleting it. The handle is read from the map entry
// before that entry is erased.
bool Schema::remove_session(server_session_t* session)
{
    const auto found = session_handles_.find(session);
    if (found == session_handles_.end())
        return false;
    sessions_.remove(found->second);
    session_handles_.erase(found);
    return true;
}

// Ignores the level and frees nothing.
std::int32_t Schema::notify(std::int32_t)
{
    ++notified_;
    return 0;
}

void Schema::set_catalogue(std::vector<std::u16string> tables, std::vector<std::u16string> locators,
                           std::vector<std::u16string> views)
{
    tables_ = std::move(tables);
    locators_ = std::move(locators);
    views_ = std::move(views);
}

int Schema::live()
{
    return live_schemas;
}

}  // namespace kvd
