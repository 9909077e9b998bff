// Stamped text lines of the engine: diagnostics of its framework on the standard error stream,
// and the "LOG" interface whose file logger writes the same lines to a file.
//
// A line is   [dd/Mon/yyyy:hh:mm:ss:mmm] message[: error]\n
// with the local time, at most `log_line_max_units` UTF-16 units of stamp and message (a longer
// message is cut), converted to UTF-8 and written with one write call.
//
// Formats are program text. `log_format_t` converts only from a string literal, so a text that
// came from outside (a path, a name read from a file) can be an argument but never a format.
#pragma once

#include "core/format.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace kvd {

class wstr_text_map_t;

// Units of stamp plus message in one line (the newline and suffix come within the same room,
// except for the plain newline, which is always written).
inline constexpr int log_line_max_units = 4096;
// Bytes of one line after conversion to UTF-8.
inline constexpr int log_line_max_bytes = 24576;

class log_format_t {
public:
    template <std::size_t N>
    consteval log_format_t(const char16_t (&text)[N]) : text_(text) {}
    const char16_t* text() const { return text_; }

private:
    const char16_t* text_;
};

// "[%02d/%ls/%d:%02d:%02d:%02d:%03d] " for the given local time; month is 1 to 12.
std::u16string format_log_stamp(int day, int month, int year, int hour, int minute, int second,
                                int millisecond);
// The stamp of the current local time.
std::u16string log_time_stamp();
// The stamp of the moment `when`, in local time: seconds and milliseconds from the same clock
// reading, so a line written across a second boundary is never stamped a second early.
std::u16string log_time_stamp(std::chrono::system_clock::time_point when);
// The millisecond part (0 to 999) of the current time.
int current_milliseconds();

// The UTF-8 bytes of one line: stamp, message cut to the room the stamp leaves, then ": error\n"
// (cut to the room left, so a full line has none of it) or a newline.
std::string make_log_line(std::u16string_view stamp, bool error, std::u16string_view message);
// Formats a message into at most `log_line_max_units` units.
std::u16string format_log_message(log_format_t format, std::span<const ravel::format_arg_t> args);

// Writes a stamped line to `out` in one write; a null stream writes nothing. The count written.
std::size_t write_log_text(std::FILE* out, bool error, std::u16string_view message);

template <class... A>
std::u16string log_message(log_format_t format, const A&... args)
{
    const ravel::format_arg_t list[sizeof...(A) + 1] = {ravel::format_arg_t(args)..., ravel::format_arg_t(0)};
    return format_log_message(format, std::span<const ravel::format_arg_t>(list, sizeof...(A)));
}

template <class... A>
std::size_t write_log_line(std::FILE* out, bool error, log_format_t format, const A&... args)
{
    return write_log_text(out, error, log_message(format, args...));
}

// A stamped line on the standard error stream.
template <class... A>
void print_diagnostic(log_format_t format, const A&... args)
{
    write_log_text(stderr, false, log_message(format, args...));
}

// Ends the process with exit code 1.
[[noreturn]] void exit_process_failed();

// A stamped line on the standard error stream, then the process ends with exit code 1.
template <class... A>
[[noreturn]] void fatal_exit(log_format_t format, const A&... args)
{
    write_log_text(stderr, false, log_message(format, args...));
    exit_process_failed();
}

// The same on a given stream; a null stream returns without doing anything.
template <class... A>
void fatal_exit_to(std::FILE* out, log_format_t format, const A&... args)
{
    if (out == nullptr)
        return;
    write_log_text(out, false, log_message(format, args...));
    exit_process_failed();
}

// ---- the "LOG" interface ----

// State shared by every copy of one log's instance record.
struct log_state_t {
    std::FILE* file = nullptr;  // null: the log writes nothing
    bool owns_file = false;     // false for the standard output and error streams
    std::u16string name;
};

struct itf_log_stub_t;

// The operations of a log class.
struct log_operations_t {
    int (*init)(itf_log_stub_t& log, const wstr_text_map_t* arguments);
    int (*close)(itf_log_stub_t& log);
    void (*flush)(itf_log_stub_t& log);
    void (*put)(itf_log_stub_t& log, char16_t unit);
    // Plain text, no stamp and no newline.
    void (*write)(itf_log_stub_t& log, std::u16string_view text);
    // A stamped line, with the error suffix when `error`.
    void (*line)(itf_log_stub_t& log, bool error, std::u16string_view message);
};

// The instance record of "LOG": operations and shared state. Trivially copyable, as every
// instance record is: the registry copies it byte for byte into instance blocks.
struct itf_log_stub_t {
    const log_operations_t* ops;
    log_state_t* state;

    int init(const wstr_text_map_t* arguments) { return ops->init(*this, arguments); }
    int close() { return ops->close(*this); }
    void flush() { ops->flush(*this); }
    void put(char16_t unit) { ops->put(*this, unit); }

    template <class... A>
    int write(log_format_t format, const A&... args)
    {
        ops->write(*this, log_message(format, args...));
        return 0;
    }
    template <class... A>
    int message(log_format_t format, const A&... args)
    {
        ops->line(*this, false, log_message(format, args...));
        return 0;
    }
    template <class... A>
    int error(log_format_t format, const A&... args)
    {
        ops->line(*this, true, log_message(format, args...));
        return 0;
    }
    // Fatal lines end the process only when the log has a file; without one they do nothing.
    template <class... A>
    void fatal_message(log_format_t format, const A&... args)
    {
        if (has_file()) {
            ops->line(*this, false, log_message(format, args...));
            exit_process_failed();
        }
    }
    template <class... A>
    void fatal_error(log_format_t format, const A&... args)
    {
        if (has_file()) {
            ops->line(*this, true, log_message(format, args...));
            exit_process_failed();
        }
    }
    bool has_file() const { return state != nullptr && state->file != nullptr; }
};

// Instance size of "LOG".
inline constexpr std::uint32_t log_instance_size = sizeof(itf_log_stub_t);

// The name of the default log every connection and client takes.
inline constexpr const char16_t* default_log_name = u"LOG-dflt";

// Registers the class implementation "log_file" of "LOG". The registry's result.
int register_log_file_class();

// Declares "LOG", registers "log_file" and starts the configured logs: "LOG-dflt" and
// "Log1".."Log<Log.Number>". Raises "Incorrect number of logs" for a negative or too large
// count of logs or of one log's arguments.
void logs_start();
// Closes every started log, removes every log and the class, undeclares "LOG".
void logs_stop();

}  // namespace kvd
