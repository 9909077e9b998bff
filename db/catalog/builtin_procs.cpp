#include "db/catalog/builtin_procs.h"

#include "core/case_tables.h"
#include "core/lock.h"
#include "core/str.h"
#include "db/catalog/schema.h"
#include "db/engine/engine.h"
#include "db/engine/page_request.h"
#include "db/engine/request.h"
#include "db/engine/resources.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/runtime/handle_table.h"
#include "db/runtime/hash_table.h"
#include "db/runtime/wstr_map.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>

namespace kvd {

void free_string_cell(value_cell_t& cell)
{
    delete cell.get_string();
    cell.clear();
}

namespace {

// ---- the registry ----

struct registry_t {
    // Shared for lookups, alone for registrations and for freeing.
    std::shared_mutex lock;
    wstr_object_map_t by_name;                           // guarded by lock: upper-cased name to record
    std::vector<std::unique_ptr<builtin_proc_t>> made;   // guarded by lock: every record, replaced ones too
};

registry_t& registry()
{
    static registry_t r;
    return r;
}

std::once_flag& first_fill()
{
    static std::once_flag once;
    return once;
}

void fill_registry();

void ensure_filled()
{
    std::call_once(first_fill(), &fill_registry);
}

std::u16string upper_name(const char16_t* name)
{
    std::u16string upper(name);
    ravel::wcs_upper(upper.data());
    return upper;
}

const builtin_proc_t* store_record(const char16_t* name, std::int32_t kind, std::int32_t result_type,
                                   std::int32_t argument_count, const char16_t* const* argument_names,
                                   const std::int32_t* argument_types, builtin_callback_t callback,
                                   bool from_plugin = false)
{
    const bool arrays_missing = argument_count > 0 && (argument_names == nullptr || argument_types == nullptr);
    if (name == nullptr || name[0] == 0 || callback == nullptr || argument_count < 0 ||
        argument_count > max_builtin_arguments || arrays_missing)
        throw_engine_error("Invalid built-in procedure");
    auto record = std::make_unique<builtin_proc_t>();
    record->callback = callback;
    record->result_type = result_type;
    record->kind = kind;
    record->name = upper_name(name);
    record->argument_count = argument_count;
    record->cell_count = argument_count;
    record->from_plugin = from_plugin;
    for (std::int32_t i = 0; i < argument_count; ++i) {
        record->argument_names.emplace_back(argument_names[i] != nullptr ? argument_names[i] : u"");
        record->argument_types.push_back(argument_types[i]);
        if (argument_types[i] == 0)
            ++record->cell_count;
    }
    registry_t& r = registry();
    std::unique_lock guard(r.lock);
    // The replaced record stays in `made`: statements compiled against it still call it. The
    // record is kept before the lookup names it, so a failed allocation cannot leave the lookup
    // pointing at a freed record.
    builtin_proc_t* stored = record.get();
    r.made.push_back(std::move(record));
    r.by_name.set(stored->name.c_str(), stored);
    return stored;
}

// The "add_shcall" resource: a plug-in's description; 0 when registered, -1 when refused.
int register_described(const void* procedure)
{
    if (procedure == nullptr)
        return -1;
    const auto& d = *static_cast<const builtin_proc_desc_t*>(procedure);
    try {
        store_record(d.name, d.kind, d.result_type, d.argument_count, d.argument_names, d.argument_types,
                     d.callback, true);
    } catch (...) {
        // Nothing may leave into the plug-in: a failed allocation is a refusal too.
        return -1;
    }
    return 0;
}

// ---- what the procedures share ----

value_cell_t* answer_int(value_cell_t* result, std::int32_t value)
{
    result->clear();
    result->set_int(value);
    return result;
}

value_cell_t* answer_int64(value_cell_t* result, std::int64_t value)
{
    result->clear();
    result->set_int64(value);
    return result;
}

value_cell_t* answer_string(value_cell_t* result, const ravel::str_t& text)
{
    result->clear();
    result->set_string(new ravel::str_t(text));
    return result;
}

Schema& schema_of(builtin_context_t& context)
{
    if (context.schema == nullptr)
        throw_engine_error("Procedure needs a database");
    return *context.schema;
}

// The text of a string argument; empty for a null one.
std::u16string_view text_of(const value_cell_t& cell)
{
    const ravel::str_t* text = cell.get_string();
    if (text == nullptr)
        return {};
    return std::u16string_view(text->c_str(), static_cast<std::size_t>(text->length()));
}

// ---- transactions ----

value_cell_t* start_trx(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    Schema& schema = schema_of(context);
    // The previous transaction is left as it is: its owner ends it.
    context.transaction = schema.begin_trx(context.session);
    return answer_int(result, 0);
}

// Ends the current transaction and goes on in a new one. Only a transaction the schema holds
// is touched: a tagged object the schema does not know may be freed memory or another
// database's. The running statement leaves the transaction's cursor list first, so that
// closing the transaction does not close the statement under itself.
void end_current_trx(builtin_context_t& context, bool commit)
{
    Schema& schema = schema_of(context);
    ravel::scoped_lock_t guard(schema.lock());
    server_trx_t* trx = context.transaction;
    if (!schema.is_trx(trx))
        return;
    const bool unlisted = context.statement != nullptr && trx->remove_cursor(context.statement);
    try {
        if (commit)
            schema.commit_trx(trx);
        else
            schema.rollback_trx(trx);
    } catch (...) {
        // A transaction that could not end (a commit that cannot write its pages) stays as it
        // was and the statement goes on in it, listed again, so that its owner's end still
        // closes the statement with the transaction's other cursors.
        if (unlisted && trx != nullptr && schema.is_trx(trx))
            trx->add_cursor(context.statement);
        throw;
    }
    context.transaction = nullptr;
    context.transaction = schema.begin_trx(context.session);
}

value_cell_t* commit_trx(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    end_current_trx(context, true);
    return answer_int(result, 0);
}

value_cell_t* rollback_trx(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    end_current_trx(context, false);
    return answer_int(result, 0);
}

value_cell_t* checkpoint(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    schema_of(context).checkpoint();
    return answer_int(result, 1);
}

value_cell_t* interrupt(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    context.state = builtin_context_t::stop_state;
    return answer_int(result, 0);
}

// ---- test_proc, print, exec ----

// Truncation toward zero into the int range: out-of-range products saturate and NaN gives 0,
// where a plain conversion would be undefined.
std::int32_t truncate_to_int(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

value_cell_t* test_proc(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    // The sum is exact in 64 bits and rounded to double once; only a sum past the 64-bit range
    // is worked in double (rounding each term first can move the product across an integer).
    const std::int64_t a1 = arguments[0].get_int();
    const std::int64_t a2 = arguments[1].get_int64();
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const bool fits = a1 >= 0 ? a2 <= most - a1 : a2 >= least - a1;
    const double sum = fits ? static_cast<double>(a1 + a2) : static_cast<double>(a1) + static_cast<double>(a2);
    return answer_int(result, truncate_to_int(sum * arguments[2].get_double()));
}

value_cell_t* print(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    // The text is data, never a format: "%" in it is printed as it stands.
    if (const ravel::str_t* text = arguments[0].get_string(); text != nullptr)
        std::fputs(text->mb_str(), stdout);
    return answer_int(result, 0);
}

std::atomic<builtin_exec_runner_t>& exec_runner()
{
    static std::atomic<builtin_exec_runner_t> runner{nullptr};
    return runner;
}

// An error text as exec's answer. Only when not even that text gets room does exec raise (the
// out-of-memory error): an empty answer would read as no error at all.
ravel::str_t narrow_answer(const char* text)
{
    ravel::str_t answer(text);
    if (answer.empty() && text != nullptr && *text != '\0')
        throw std::bad_alloc();
    return answer;
}

// Raises nothing but the out-of-memory error: every other failure becomes the answer text.
value_cell_t* exec(value_cell_t* result, builtin_context_t& context, value_cell_t* arguments)
{
    ravel::str_t answer;
    try {
        const builtin_exec_runner_t runner = exec_runner().load();
        if (runner == nullptr) {
            answer = whole_text(u"statement compiler not available");
        } else {
            const ravel::str_t* text = arguments[0].get_string();
            ravel::str_t error;
            answer = runner(context, text != nullptr ? *text : ravel::str_t(), error) ? whole_text(u"OK") : error;
        }
    } catch (const char* text) {
        answer = narrow_answer(text);
    } catch (const std::exception& error) {
        answer = narrow_answer(error.what());
    }
    return answer_string(result, answer);
}

// ---- hti tables ----

// In-memory collections of the query machinery hold at most this many entries.
constexpr std::uint32_t max_hti_entries = 4'000'000;
constexpr std::uint32_t hti_bucket_hint = 101;

struct hti_registry_t {
    // Guards the tables themselves too, so a table cannot be freed while another thread reads it.
    ravel::lock_t lock;
    handle_table_t ids;  // id to int_hash_t*, guarded by lock

    ~hti_registry_t() { free_all(); }

    void free_all()
    {
        ravel::scoped_lock_t guard(lock);
        for (auto& [id, table] : ids.take_all()) {
            auto* t = static_cast<int_hash_t*>(table);
            int_hash_t::destroy(&t);
        }
    }
    // The table of an id argument, or null for an id never given or already freed.
    int_hash_t* find(std::int64_t id) const
    {
        if (id <= 0 || id > std::numeric_limits<std::uint32_t>::max())
            return nullptr;
        return static_cast<int_hash_t*>(ids.find(static_cast<std::uint32_t>(id)));
    }
};

hti_registry_t& hti()
{
    static hti_registry_t r;
    return r;
}

// Keys and values are the low 32 bits of their arguments; a value is answered sign-extended.
std::uint32_t low_word(const value_cell_t& cell)
{
    return static_cast<std::uint32_t>(cell.get_int64());
}

void* as_entry(std::uint32_t value)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

std::int64_t from_entry(const void* entry)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry)));
}

value_cell_t* hti_alloc(value_cell_t* result, builtin_context_t&, value_cell_t*)
{
    int_hash_t* table = int_hash_t::create(hti_bucket_hint, nullptr);
    if (table == nullptr)
        throw_engine_error("out of memory");
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    std::uint32_t id = 0;
    try {
        id = r.ids.insert(table);
    } catch (const std::bad_alloc&) {
        // No id to reach the table by: it goes now, and the statement gets the engine's error.
        int_hash_t::destroy(&table);
        throw_engine_error("out of memory");
    }
    return answer_int64(result, id);
}

value_cell_t* hti_free(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    if (int_hash_t* table = r.find(arguments[0].get_int64()); table != nullptr) {
        r.ids.remove(static_cast<std::uint32_t>(arguments[0].get_int64()));
        int_hash_t::destroy(&table);
    }
    return answer_int64(result, 1);
}

value_cell_t* hti_get(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    const int_hash_t* table = r.find(arguments[0].get_int64());
    return answer_int64(result, table != nullptr ? from_entry(table->find(low_word(arguments[1]))) : 0);
}

// Answers 0, or -1 when a new key would take the table past the collection limit.
value_cell_t* hti_set(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    int_hash_t* table = r.find(arguments[0].get_int64());
    if (table == nullptr)
        return answer_int64(result, 0);
    const std::uint32_t key = low_word(arguments[1]);
    if (void** slot = table->find_slot(key); slot != nullptr) {
        *slot = as_entry(low_word(arguments[2]));
    } else {
        if (table->count() >= max_hti_entries)
            return answer_int64(result, -1);
        // The table says nothing when an entry cannot be had; its count tells.
        const std::uint32_t before = table->count();
        table->set(key, as_entry(low_word(arguments[2])));
        if (table->count() == before)
            throw_engine_error("out of memory");
    }
    return answer_int64(result, 0);
}

value_cell_t* hti_test(value_cell_t* result, builtin_context_t&, value_cell_t* arguments)
{
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    int_hash_t* table = r.find(arguments[0].get_int64());
    return answer_int64(result, table != nullptr && table->find_slot(low_word(arguments[1])) != nullptr ? 1 : 0);
}

// ---- pages ----

value_cell_t* http_bra(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    if (context.arena == nullptr)
        throw_engine_error("Page needs the statement's arena");
    context.page = http_request_t::create(*context.arena);
    return answer_int(result, 0);
}

value_cell_t* http_ket(value_cell_t* result, builtin_context_t& context, value_cell_t*)
{
    if (context.page != nullptr && context.reply != nullptr) {
        context.reply->write_int(1);
        context.reply->write_string(context.page->collected());
        context.reply->write_int(0);
    }
    // The request's memory is the arena's; forgetting it is all its end needs.
    context.page = nullptr;
    return answer_int(result, 0);
}

value_cell_t* http_puts(value_cell_t* result, builtin_context_t& context, value_cell_t* arguments)
{
    if (context.page != nullptr)
        context.page->write(text_of(arguments[0]));
    return answer_int(result, 0);
}

// Markup shown as text: the special characters escaped, and every tag on a line of its own,
// indented by one "&nbsp;" per tag still open. The escaping works on characters, so text
// outside ASCII reaches the page unchanged.
void write_escaped_markup(std::u16string_view text, http_request_t& page)
{
    int depth = 0;
    const auto indent = [&page, &depth] {
        for (int i = 0; i < depth; ++i)
            page.write(u"&nbsp;");
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
        const char16_t previous = i > 0 ? text[i - 1] : u'\0';
        switch (unit) {
        case u' ':
            page.write(u"&nbsp;");
            break;
        case u'"':
            page.write(u"&quot;");
            break;
        case u'&':
            page.write(u"&amp;");
            break;
        case u'<':
            page.write(u'\n');
            if (next == u'/') {  // a closing tag sits at its opening tag's depth
                --depth;
                indent();
            } else {
                indent();
                ++depth;
            }
            page.write(u"&lt;");
            break;
        case u'/':
            page.write(unit);
            if (next == u'>')  // an empty element closes itself
                --depth;
            break;
        case u'>':
            page.write(u"&gt;");
            if (previous == u']')  // the end of a "<![CDATA[" section
                --depth;
            break;
        default:
            page.write(unit);
        }
    }
}

value_cell_t* http_encode(value_cell_t* result, builtin_context_t& context, value_cell_t* arguments)
{
    if (context.page != nullptr)
        write_escaped_markup(text_of(arguments[0]), *context.page);
    return answer_int(result, 0);
}

value_cell_t* http_get_param(value_cell_t* result, builtin_context_t& context, value_cell_t* arguments)
{
    const ravel::str_t* name = arguments[0].get_string();
    const char16_t* value =
        context.page != nullptr && name != nullptr ? context.page->parameter(name->c_str()) : nullptr;
    return answer_string(result, whole_text(value != nullptr ? value : u""));
}

// ---- index predicates ----

// Called only where the restrict stream could not use an index; the condition then holds.
value_cell_t* index_predicate(value_cell_t* result, builtin_context_t&, value_cell_t*)
{
    return answer_int(result, 1);
}

// ---- the table of the engine's procedures ----

struct builtin_entry_t {
    const char16_t* name;
    std::int32_t kind;
    std::int32_t result_type;
    builtin_callback_t callback;
    std::int32_t argument_count;
    std::array<const char16_t*, 5> argument_names;
    std::array<std::int32_t, 5> argument_types;
};

constexpr std::int32_t routine = builtin_routine;
constexpr std::int32_t predicate = builtin_index_predicate;
constexpr std::int32_t t_int = column_int;
constexpr std::int32_t t_int64 = column_int64;
constexpr std::int32_t t_double = column_double;
constexpr std::int32_t t_string = column_string;
constexpr std::int32_t t_shape = column_shape;

// In registration order.
const builtin_entry_t builtin_entries[] = {
    {u"__start_trx", routine, t_int, &start_trx, 0, {}, {}},
    {u"__commit_trx", routine, t_int, &commit_trx, 0, {}, {}},
    {u"__rollback_trx", routine, t_int, &rollback_trx, 0, {}, {}},
    {u"__checkpoint", routine, t_int, &checkpoint, 0, {}, {}},
    {u"__interrupt", routine, t_int, &interrupt, 0, {}, {}},
    {u"test_proc", routine, t_int, &test_proc, 4, {u"a1", u"a2", u"a3", u"a4"}, {t_int, t_int64, t_double, t_string}},
    {u"print", routine, t_int, &print, 1, {u"str"}, {t_string}},
    {u"exec", routine, t_string, &exec, 1, {u"stmt"}, {t_string}},
    {u"hti_alloc", routine, t_int64, &hti_alloc, 1, {u"attr"}, {t_int64}},
    {u"hti_free", routine, t_int64, &hti_free, 1, {u"attr"}, {t_int64}},
    {u"hti_get", routine, t_int64, &hti_get, 2, {u"HT", u"ID"}, {t_int64, t_int64}},
    {u"hti_set", routine, t_int64, &hti_set, 3, {u"HT", u"ID", u"val"}, {t_int64, t_int64, t_int64}},
    {u"hti_test", routine, t_int64, &hti_test, 2, {u"HT", u"ID"}, {t_int64, t_int64}},
    {u"http_bra", routine, t_int, &http_bra, 0, {}, {}},
    {u"http_ket", routine, t_int, &http_ket, 0, {}, {}},
    {u"http_puts", routine, t_int, &http_puts, 1, {u"str"}, {t_string}},
    {u"http_encode", routine, t_int, &http_encode, 1, {u"str"}, {t_string}},
    {u"http_get_param", routine, t_string, &http_get_param, 1, {u"name"}, {t_string}},
    // The argument order of the spatial predicate is the one the geodatabase's query text
    // builder writes: shape, x min, y min, x max, y max.
    {u"sp_overlap", predicate, t_int, &index_predicate, 5,
     {u"Shape", u"BottomLeftX", u"BottomLeftY", u"TopRightX", u"TopRightY"},
     {t_shape, t_double, t_double, t_double, t_double}},
    {u"sp_overlap_feature", predicate, t_int, &index_predicate, 2, {u"Shape", u"Template"}, {t_shape, t_shape}},
    {u"ft_contains", predicate, t_int, &index_predicate, 2, {u"String", u"Pattern"}, {t_string, t_string}},
    {u"rx_is_route", predicate, t_int, &index_predicate, 4, {u"FromX", u"FromY", u"ToX", u"ToY"},
     {t_double, t_double, t_double, t_double}},
    {u"rx_is_exact_route", predicate, t_int, &index_predicate, 4, {u"FromOID", u"FromPC", u"ToOID", u"ToPC"},
     {t_int64, t_double, t_int64, t_double}},
};

void fill_registry()
{
    for (const builtin_entry_t& e : builtin_entries)
        store_record(e.name, e.kind, e.result_type, e.argument_count, e.argument_names.data(),
                     e.argument_types.data(), e.callback);
    set_builtin_proc_registrar(&register_described);
}

}  // namespace

const builtin_proc_t* register_builtin_proc(const char16_t* name, std::int32_t kind, std::int32_t result_type,
                                            std::int32_t argument_count, const char16_t* const* argument_names,
                                            const std::int32_t* argument_types, builtin_callback_t callback)
{
    ensure_filled();
    return store_record(name, kind, result_type, argument_count, argument_names, argument_types, callback);
}

const builtin_proc_t* find_builtin_proc(const char16_t* name)
{
    if (name == nullptr)
        return nullptr;
    ensure_filled();
    const std::u16string upper = upper_name(name);
    registry_t& r = registry();
    std::shared_lock guard(r.lock);
    return static_cast<const builtin_proc_t*>(r.by_name.find(upper.c_str()));
}

void register_builtin_procs()
{
    // An explicit first fill is the first one: a lookup on another thread meanwhile waits for it
    // to end rather than find the registry marked filled while it is still empty.
    bool filled = false;
    std::call_once(first_fill(), [&filled] {
        fill_registry();
        filled = true;
    });
    if (!filled)
        fill_registry();
}

void install_builtin_procs()
{
    ensure_filled();
    set_engine_plugins_stop_hook(&forget_plugin_procs);
    set_engine_teardown_hook(&free_hti_tables);
}

void forget_plugin_procs()
{
    registry_t& r = registry();
    std::unique_lock guard(r.lock);
    std::vector<const std::u16string*> names;
    for (const auto& record : r.made) {
        if (record->from_plugin)
            names.push_back(&record->name);
    }
    for (const std::u16string* name : names) {
        const auto* current = static_cast<const builtin_proc_t*>(r.by_name.find(name->c_str()));
        if (current == nullptr || !current->from_plugin)
            continue;
        builtin_proc_t* earlier = nullptr;
        for (auto it = r.made.rbegin(); it != r.made.rend() && earlier == nullptr; ++it) {
            if (!(*it)->from_plugin && (*it)->name == *name)
                earlier = it->get();
        }
        if (earlier != nullptr)
            r.by_name.set(name->c_str(), earlier);
        else
            r.by_name.remove(name->c_str());
    }
}

void free_builtin_procs()
{
    set_builtin_proc_registrar(nullptr);
    {
        registry_t& r = registry();
        std::unique_lock guard(r.lock);
        r.by_name.clear();
        r.made.clear();
    }
    free_hti_tables();
}

void set_builtin_exec_runner(builtin_exec_runner_t runner)
{
    exec_runner().store(runner);
}

void free_hti_tables()
{
    hti().free_all();
}

std::size_t hti_table_count()
{
    hti_registry_t& r = hti();
    ravel::scoped_lock_t guard(r.lock);
    return r.ids.size();
}

}  // namespace kvd
