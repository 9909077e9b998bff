// The built-in procedure registry: the named routines that statements of the relational
// language call (the engine's own procedures below, the function library, and row procedures
// that clients register at run time), in one process-wide map from upper-cased name to record.
// The compiler resolves a call through find_builtin_proc; the restrict stream looks up the index
// predicates (kind 3) to answer them with an index instead of calling them.
//
// Threads: lookups take the registry's lock shared, registrations alone, so drawing threads may
// register their row procedures while other threads compile. A record is never freed while the
// process runs (a replaced one included: compiled statements keep calling it), only by
// free_builtin_procs at exit; a record's fields never change.
//
// The built-in procedures run on the statement's thread, under the schema's lock, and use only
// the parts of the running machine that builtin_context_t names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ravel {
class str_t;
}

namespace kvd {

class Schema;
class cli_request_t;
class cursor_t;
class arena_t;
class http_request_t;
class server_session_t;
class server_trx_t;

// One argument or the result of a built-in procedure: a 16-byte value cell of the machine.
//     +0  payload, 8 bytes: a 32-bit integer in its first four bytes (the other four zero),
//         a 64-bit integer, a double, or the address of an owned object (a string is a heap
//         ravel::str_t)
//     +8  null flag, 1 byte (non-zero: null)
//     +9  unused, 7 bytes
// The payload is read and written through memcpy, so no accessor depends on which member was
// written last.
struct value_cell_t {
    alignas(8) std::uint8_t payload[8];
    std::uint8_t null;
    std::uint8_t unused[7];

    void clear() { std::memset(this, 0, sizeof *this); }

    std::int32_t get_int() const { return read<std::int32_t>(); }
    std::int64_t get_int64() const { return read<std::int64_t>(); }
    double get_double() const { return read<double>(); }
    ravel::str_t* get_string() const { return read<ravel::str_t*>(); }

    void set_int(std::int32_t value) { write(std::int64_t{0}); write(value); }
    void set_int64(std::int64_t value) { write(value); }
    void set_double(double value) { write(value); }
    // The cell owns the string from now on.
    void set_string(ravel::str_t* text) { write(std::int64_t{0}); write(text); }

private:
    template <class T>
    T read() const
    {
        T value;
        std::memcpy(&value, payload, sizeof value);
        return value;
    }
    template <class T>
    void write(T value)
    {
        std::memcpy(payload, &value, sizeof value);
    }
};
static_assert(sizeof(value_cell_t) == 16);

// Frees the string a cell owns (if any) and clears the cell: what the machine does with a
// popped string cell.
void free_string_cell(value_cell_t& cell);

// What a built-in procedure may use of the machine that runs its statement. The virtual machine
// provides it (as a base of its own); the procedures change only the members their descriptions
// name.
struct builtin_context_t {
    // The state that makes the machine stop before its next instruction.
    static constexpr std::int32_t stop_state = 2;

    Schema* schema = nullptr;               // the statement's database
    std::int32_t state = 0;                 // the machine's state word
    server_trx_t* transaction = nullptr;    // the current transaction of every storage access
    server_session_t* session = nullptr;    // the session the statement runs for, or null
    cursor_t* statement = nullptr;          // the running statement (a cursor of the schema)
    cli_request_t* reply = nullptr;         // where the rows of the current fetch go, or null
    arena_t* arena = nullptr;               // the statement's arena (an open page lives there)
    http_request_t* page = nullptr;         // the open page, or null outside one
};

// A routine: fills `result` (which it clears first) from the argument cells (argument i is
// arguments[i]) and returns `result`. May raise the engine error.
using builtin_callback_t = value_cell_t* (*)(value_cell_t* result, builtin_context_t& context,
                                             value_cell_t* arguments);

// Record kinds: the engine's routines; other registrants (the function library) add their own.
enum builtin_kind_t : std::int32_t {
    builtin_routine = 1,
    // Always true where it is called; the restrict stream answers it with an index of the table.
    builtin_index_predicate = 3,
};

// Most arguments a procedure may declare (each takes one or two cells of the machine's stack).
inline constexpr std::int32_t max_builtin_arguments = 256;

struct builtin_proc_t {
    builtin_callback_t callback;
    std::int32_t result_type;    // column type code of the result (column_types.h)
    std::int32_t kind;           // builtin_kind_t or a registrant's own
    std::u16string name;         // upper-cased
    std::int32_t argument_count;
    // Cells the arguments take: an argument of declared type 0 (any) takes a second cell with
    // its actual type code.
    std::int32_t cell_count;
    std::vector<std::u16string> argument_names;
    std::vector<std::int32_t> argument_types;
    // Registered by a plug-in through "add_shcall": its callback is the plug-in's code.
    bool from_plugin = false;
};

// Registers a copy of the description under the upper-cased name, replacing (not freeing) a
// record of that name; returns the new record. Raises "Invalid built-in procedure" for a null or
// empty name, a null callback, an argument count below 0 or above max_builtin_arguments, or
// missing names or types for a non-zero count.
const builtin_proc_t* register_builtin_proc(const char16_t* name, std::int32_t kind, std::int32_t result_type,
                                            std::int32_t argument_count, const char16_t* const* argument_names,
                                            const std::int32_t* argument_types, builtin_callback_t callback);
// The record of the name in any case, or null.
const builtin_proc_t* find_builtin_proc(const char16_t* name);
// Registers the engine's procedures (again, replacing earlier records of their names) and makes
// the engine's "add_shcall" resource register through this registry. The first lookup or
// registration in the process does this by itself.
void register_builtin_procs();
// Fills the registry when nothing has yet (later calls change nothing), so that plug-ins can
// register through "add_shcall" from the engine's start on, has the engine forget the plug-ins'
// procedures before it stops its plug-ins, and free the hti procedures' tables when it shuts
// down. The catalogue's installation calls it.
void install_builtin_procs();
// Takes the procedures plug-ins registered out of the lookup: a name a plug-in took over finds
// the last record registered otherwise under it again, a name only plug-ins registered finds
// nothing. The records stay allocated, as replaced ones do, until free_builtin_procs.
void forget_plugin_procs();
// Frees every record (replaced ones included); lookups then find nothing until the next
// register_builtin_procs. Also frees the tables of the hti procedures. Only when no statement
// runs: at exit.
void free_builtin_procs();

// The description a plug-in hands to "add_shcall": the arguments of register_builtin_proc.
struct builtin_proc_desc_t {
    const char16_t* name;
    std::int32_t kind;
    std::int32_t result_type;
    std::int32_t argument_count;
    const char16_t* const* argument_names;
    const std::int32_t* argument_types;
    builtin_callback_t callback;
};

// How "exec" runs a statement inside a statement; the relational language installs it. It
// compiles the text for the context's schema with the page flag set, prepares it in the
// context's current transaction, refuses a statement with parameters ("Internal exec statement
// may not have parameters"), runs it sharing the context's page, and discards it. True when it
// ran; false with `error` set; it may also raise the engine error. Null: none installed, and
// "exec" answers "statement compiler not available".
using builtin_exec_runner_t = bool (*)(builtin_context_t& context, const ravel::str_t& text, ravel::str_t& error);
void set_builtin_exec_runner(builtin_exec_runner_t runner);

// The hti procedures' tables are named by ids of a locked handle table, never by addresses.
// Frees every table still held (the engine's stop and free_builtin_procs call it).
void free_hti_tables();
// Tables currently held.
std::size_t hti_table_count();

}  // namespace kvd
