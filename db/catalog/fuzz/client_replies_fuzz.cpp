// Coverage-guided fuzzing of the client catalogue objects and record sets: a connection talks
// to a stand-in server (a "SERVER" record of its own) that answers every request after the
// session's opening with the next reply of the input, either raw bytes or a run of tagged
// values (integers, words, 64-bit integers, reals, texts with lone surrogates, nulls, blobs and
// blob streams) so that the fuzzer reaches past the first field. The input also picks what the
// client asks: table and locator enumerations and lookups, views, prepared statements,
// transactions, catalogue changes, and the record sets of a table's queries (select, by ids, by
// extent, insert, update, delete) read row by row, every value and every blob stream to its end.
//
// Every call answers or raises the engine error with a text; nothing crashes, leaks or hangs,
// and every object is released with its connection.
#include "fuzz_support.h"

#include "core/str.h"
#include "db/catalog/catalog_defs.h"
#include "db/engine/blob_stream.h"
#include "db/engine/client_interfaces.h"
#include "db/engine/connection.h"
#include "db/engine/interface_registry.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"
#include "db/engine/variant.h"
#include "db/runtime/column_types.h"

#include <memory>
#include <string>
#include <vector>

using namespace kvd;

namespace {

constexpr const char16_t* server_name = u"fuzz-replies";
// A fixed handle, so that opening a session takes no bytes from the input.
constexpr std::uint32_t session_handle = 41;

// The input of the run in progress (one thread).
FuzzedDataProvider* input = nullptr;

// Writes one reply from the input. A reply may be cut short or empty. If the dispatcher's
// one-in-sixteen draw took the last byte, the draw below gets 0 from the exhausted provider, the
// raw branch is taken with no bytes, and nothing is written.
void write_reply(cli_request_t& request, FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const std::string bytes = in.ConsumeRandomLengthString(512);
        if (!bytes.empty())
            request.write_raw(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return;
    }
    // The bytes left are checked at each step because an exhausted provider answers the low end of
    // every range: without the check, the rest of the run would be the integer -2 over and over.
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40); n > 0 && in.remaining_bytes() > 0; --n) {
        switch (in.ConsumeIntegralInRange<int>(0, 10)) {
        // Small values pass for counts and flags, so the client's loops over them are reached; -2
        // and -1 try negative counts. The next case covers the whole 32-bit range.
        case 0: request.write_int(in.ConsumeIntegralInRange<std::int32_t>(-2, 40)); break;
        case 1: request.write_int(static_cast<std::int32_t>(fuzz::int64(in))); break;
        case 2: request.write_word(in.ConsumeIntegral<std::uint32_t>()); break;
        case 3: request.write_int64(fuzz::int64(in)); break;
        case 4: request.write_double(fuzz::real(in)); break;
        case 5:
        case 6: request.write_string(fuzz::text(in).c_str()); break;
        case 7: request.write_null(); break;
        case 8: {
            const std::string bytes = in.ConsumeRandomLengthString(64);
            request.write_blob(ravel::blob_t(bytes.data(), bytes.size()));
            break;
        }
        case 9: {
            // A stream value as the server writes it: handle, size and the first bytes.
            const std::string bytes = in.ConsumeRandomLengthString(32);
            request.write_raw(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            break;
        }
        // A lone byte with no value behind it, so whatever is written next, or the reply's end, is
        // read in the place of its contents.
        default: {
            const std::uint8_t tag = in.ConsumeIntegral<std::uint8_t>();
            request.write_raw(&tag, 1);
            break;
        }
        }
    }
}

bool stand_in_open(server_instance_t&, std::int32_t, void** session)
{
    *session = nullptr;
    return true;
}
void stand_in_close(server_instance_t&, void**) {}
// Replies are drawn from the same provider as the client's choices, so the bytes are shared out in
// the order the calls and requests happen. An added or removed draw on either side changes what
// every later byte of a saved input means.
bool stand_in_dispatch(server_instance_t&, cli_request_t& request)
{
    // Connecting and disconnecting never touch the input, so no input bytes can spoil the handle
    // or make these two requests raise.
    switch (request.code()) {
    case request_connect: request.write_word(session_handle); break;
    case request_disconnect: break;
    default:
        if (input != nullptr && input->remaining_bytes() > 0) {
            // One request in sixteen raises instead of answering. The error is a plain text
            // pointer, the type that guarded() catches.
            if (input->ConsumeIntegralInRange<int>(0, 15) == 0)
                throw "stand-in server error";
            write_reply(request, *input);
        }
        break;
    }
    // The client reads from the start of what was just written.
    request.rewind();
    return true;
}

void register_stand_in()
{
    // Both records are static because addresses are handed on: the record holds the address of the
    // operations, and the registration gets the address of the record.
    static const itf_gen_server_stub_t ops{&stand_in_open, &stand_in_close, &stand_in_dispatch};
    static const server_instance_t record{&ops, server_interface, server_name, nullptr};
    fuzz::start_engine();
    itf_register_implementation(server_interface, server_name, &record, server_instance_size, nullptr, nullptr);
    itf_enable_implementation(server_interface, server_name);
}

// ---- the client's side ----

// Runs a call that may raise the engine error; anything else thrown is a finding.
template <class F>
void guarded(F&& call)
{
    // Only text pointers are caught. Another exception type passes through, leaves the entry point
    // and stops the fuzzer. Guards nest, so an error caught by an inner one ends that step alone
    // and the steps after it still run.
    try {
        call();
    } catch (const char* text) {
        if (text == nullptr || *text == '\0')
            fuzz::finding("an engine error without a text");
    }
}

// Copies all length() units, not just those up to the first zero, so a wrong length or a released
// buffer is touched here, where a memory checker can see it. Callers drop the result, as the
// reading is the purpose.
std::u16string owned(const ravel::str_t& text)
{
    return text.c_str() != nullptr ? std::u16string(text.c_str(), static_cast<std::size_t>(text.length())) : u"";
}

// Only a blob stream has more to read; for other values the type is enough.
void read_value(const kvd_variant_t& value)
{
    if (value.type() != kvd_blob_stream)
        return;
    blob_io_t stream = value.Get<blob_io_t>();
    // With 64 reads of at most 4096 bytes, one stream gives up to 262144 bytes, whatever size the
    // reply claimed.
    std::vector<std::uint8_t> buffer(4096);
    // The size comes from the reply: a bounded number of reads, each ending or giving bytes.
    for (int reads = 0; reads < 64; ++reads) {
        // The count is kept signed and 64 bits wide so that a negative answer shows up as one.
        // Valid counts are 0 to 4096, and 0 is the end.
        const std::int64_t got = stream.read(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (got < 0 || got > static_cast<std::int64_t>(buffer.size()))
            fuzz::finding("a blob stream read answered a count outside its buffer");
        if (got == 0)
            break;
    }
}

void read_rows(IRecordSet& rows, FuzzedDataProvider& in)
{
    const std::int32_t n = rows.column_count();
    column_info_t info;
    // Goes one index beyond each end: with three columns it asks for -1, 0, 1, 2 and 3. The
    // description loops further down do the same.
    for (std::int32_t i = -1; i <= n; ++i)
        rows.column_info(i, info);
    // Parameters are filled through the slot references before execute below. The two steps have
    // separate guards, so a failure here still lets the rows be read.
    guarded([&] {
        for (std::int32_t i = 0; i < rows.param_count() && i < 16; ++i) {
            kvd_variant_t& slot = rows.param_value(i);
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: slot = kvd_variant_t(static_cast<std::int32_t>(fuzz::int64(in))); break;
            case 1: slot = kvd_variant_t(fuzz::int64(in)); break;
            case 2: slot = kvd_variant_t(fuzz::real(in)); break;
            default: slot = kvd_variant_t(ravel::str_t(fuzz::text(in).c_str())); break;
            }
        }
    });
    guarded([&] {
        // The query's execute has sent the open request already.
        bool more = rows.execute(in.ConsumeBool());
        for (int row = 0; more && row < 32; ++row) {
            for (std::int32_t i = 0; i < n; ++i) {
                if (const kvd_variant_t* value = rows.value(i); value != nullptr)
                    read_value(*value);
            }
            kvd_variant_t copy;
            // The range includes n, one past the last column.
            rows.get_value(in.ConsumeIntegralInRange<std::int32_t>(0, n), copy);
            more = rows.next();
        }
    });
    // Asks for a column past the end once the rows have ended or failed.
    guarded([&] { rows.value(n); });
    rows.column_info_by_name(fuzz::text(in).c_str(), info);
    guarded([&] { rows.param_type(in.ConsumeIntegralInRange<std::int32_t>(-1, 4)); });
}

void use_query(IQuery& query, Trx* trx, FuzzedDataProvider& in)
{
    column_info_t info;
    const std::int32_t n = query.column_count();
    // The cap keeps a huge column count from stalling the run: with a count of 2000000000 the loop
    // stops after 65 calls, -1 to 63.
    for (std::int32_t i = -1; i <= n && i < 64; ++i)
        query.column_info(i, info);
    query.column_info_by_name(fuzz::text(in).c_str(), info);
    guarded([&] {
        for (std::int32_t i = 0; i <= query.param_count() && i < 64; ++i) {
            query.param_type(i);
            owned(query.param_name(i));
        }
    });
    if (in.ConsumeBool()) {
        // The texts are named locals because the array below holds pointers into them. The count
        // passed on is at most 2, the array's length.
        const std::u16string a = fuzz::text(in), b = fuzz::text(in);
        const char16_t* names[] = {a.c_str(), b.c_str()};
        guarded([&] { query.set_columns(in.ConsumeIntegralInRange<std::int32_t>(0, 2), names); });
    }
    guarded([&] {
        // The holder releases the record set when the step ends, also when reading its rows
        // raises.
        ref_ptr_t<IRecordSet> rows(query.execute(trx));
        if (rows)
            read_rows(*rows, in);
    });
}

void use_table(ITable& table, Trx* trx, FuzzedDataProvider& in)
{
    owned(table.name());
    owned(table.text());
    ravel::bbox_t box;
    table.extent(box);
    column_info_t info;
    for (std::int32_t i = -1; i <= table.column_count(); ++i)
        table.column_info(i, info);
    table.column_info_by_name(fuzz::text(in).c_str(), info);
    index_info_t index;
    for (std::int32_t i = -1; i <= table.index_count(); ++i)
        table.index_info(i, index);
    table.index_info_by_name(fuzz::text(in).c_str(), index);
    for (int q = in.ConsumeIntegralInRange<int>(0, 2); q > 0; --q) {
        // Each query has its own guard, so an error in the first does not keep the second from
        // running.
        guarded([&] {
            ref_ptr_t<IQuery> query;
            switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: query.reset(table.new_select()); break;
            case 1: {
                // The list may be empty; data() can then be null, with a count of 0.
                std::vector<std::int64_t> ids;
                for (std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 5); k > 0; --k)
                    ids.push_back(fuzz::int64(in));
                query.reset(table.new_select_by_ids(ids.data(), static_cast<std::int32_t>(ids.size())));
                break;
            }
            case 2: {
                // The corners are not put in order, so xmin may lie above xmax.
                ravel::bbox_t extent;
                extent.state = ravel::bbox_t::finite;
                extent.xmin = fuzz::real(in);
                extent.ymin = fuzz::real(in);
                extent.xmax = fuzz::real(in);
                extent.ymax = fuzz::real(in);
                query.reset(table.new_spatial_select(extent));
                break;
            }
            case 3: query.reset(table.new_insert_query()); break;
            case 4: query.reset(table.new_update_query()); break;
            default: query.reset(table.new_delete_query()); break;
            }
            if (query)
                use_query(*query, trx, in);
        });
    }
}

void use_locator(ILocator& locator)
{
    owned(locator.name());
    owned(locator.param_text());
    locator.kind();
    column_info_t info;
    for (std::int32_t i = -1; i <= locator.key_count() && i < 64; ++i)
        locator.key_info(i, info);
    // The inner loop also runs for the group indexes -1 and count, so columns are asked of groups
    // that do not exist. The caps hold the column reads to 65 times 65, which is 4225.
    for (std::int32_t g = -1; g <= locator.group_count() && g < 64; ++g) {
        owned(locator.group_table(g));
        owned(locator.group_alias(g));
        for (std::int32_t c = -1; c <= locator.group_column_count(g) && c < 64; ++c)
            owned(locator.group_column(g, c));
    }
}

// The flag must match how the enumeration was made, since the casts below are unchecked. The same
// pointer goes back into next() each time and only the final one is released here, so this relies
// on next() to let go of the item before it.
void use_enum(IEnum& items, bool tables, Trx* trx, FuzzedDataProvider& in)
{
    items.reset();
    IRefCnt* item = nullptr;
    for (int k = 0; k < 64 && items.next(item); ++k) {
        if (tables)
            use_table(*static_cast<ITable*>(item), trx, in);
        else
            use_locator(*static_cast<ILocator*>(item));
    }
    // Reached with an item still held when the loop stops at its limit of 64.
    if (item != nullptr)
        item->Release();
}

// Makes one client call. The transaction is passed by reference because cases 6 to 8 replace, end
// or drop it for later calls; it is null until case 6 has run. Errors not caught inside go to the
// caller's guard.
void one_call(Connection& connection, ref_ptr_t<Trx>& trx, FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0:
    case 1: {
        ref_ptr_t<ITable> table(connection.table(fuzz::text(in).c_str()));
        if (table)
            use_table(*table, trx.get(), in);
        break;
    }
    case 2: {
        const bool tables = in.ConsumeBool();
        ref_ptr_t<IEnum> items(tables ? connection.tables(fuzz::text(in).c_str()) : connection.locators(fuzz::text(in).c_str()));
        if (items)
            use_enum(*items, tables, trx.get(), in);
        break;
    }
    case 3: {
        ref_ptr_t<ILocator> locator(connection.locator(fuzz::text(in).c_str()));
        if (locator)
            use_locator(*locator);
        break;
    }
    // A view is itself run as a query once its name and meta text are read.
    case 4: {
        ref_ptr_t<IView> view(connection.view(fuzz::text(in).c_str()));
        if (view) {
            owned(view->name());
            owned(view->meta());
            view->handle();
            use_query(*view, trx.get(), in);
        }
        break;
    }
    case 5: {
        ref_ptr_t<IHQuery> query(in.ConsumeBool() ? connection.prepare(fuzz::text(in).c_str(), in.ConsumeIntegralInRange<int>(0, 1))
                                                  : connection.prepare_utf8(in.ConsumeRandomLengthString(40).c_str(), 0));
        if (query) {
            query->handle();
            use_query(*query, trx.get(), in);
        }
        break;
    }
    // The new transaction begins before reset() lets go of the one held so far, so the two can
    // overlap.
    case 6: trx.reset(connection.begin_transaction()); break;
    // The ended transaction stays held, so later calls may run queries in it or end it a second
    // time. Case 8 drops the reference without a commit or rollback call.
    case 7:
        if (trx)
            in.ConsumeBool() ? connection.commit(trx.get()) : connection.rollback(trx.get());
        break;
    case 8: trx.reset(); break;
    case 9: {
        const std::u16string name = fuzz::text(in), text = fuzz::text(in);
        column_info_t column;
        column.name = name.c_str();
        column.type = in.ConsumeIntegralInRange<std::int32_t>(-1, 20);
        column.text = text.c_str();
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: connection.create_table(name.c_str(), 1, &column, text.c_str()); break;
        case 1: connection.set_table_text(name.c_str(), text.c_str()); break;
        // The position is any 32-bit value, so negative ones and ones far past the last column are
        // sent too.
        case 2: connection.alter_column_meta(name.c_str(), in.ConsumeIntegral<std::int32_t>(), column); break;
        case 3: {
            const char16_t* names[] = {name.c_str()};
            connection.create_index(text.c_str(), 1, names, u"");
            break;
        }
        default: connection.create_view(name.c_str(), text.c_str(), u""); break;
        }
        break;
    }
    default: {
        column_info_t info;
        guarded([&] {
            ref_ptr_t<IEnum> items(connection.tables(u""));
            if (items)
                use_enum(*items, true, trx.get(), in);
        });
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool registered = (register_stand_in(), true);
    (void)registered;
    FuzzedDataProvider in(data, size);
    input = &in;
    {
        ref_ptr_t<Connection> connection(new Connection());
        // The outcome is not checked: if opening raises, the calls below run on a connection that
        // did not open.
        guarded([&] { connection->open(ravel::str_t(server_name)); });
        ref_ptr_t<Trx> trx;
        for (int calls = 0; calls < 12 && in.remaining_bytes() > 0; ++calls)
            guarded([&] { one_call(*connection, trx, in); });
        // The transaction goes before its connection closes, and under a guard of its own because
        // letting go of it may raise.
        guarded([&] { trx.reset(); });
        // Closing is not guarded, so an error raised here stops the fuzzer.
        connection->close();
    }
    input = nullptr;
    return 0;
}
