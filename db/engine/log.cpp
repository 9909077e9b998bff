#include "db/engine/log.h"

#include "core/narrow.h"
#include "db/engine/config_tree.h"
#include "db/runtime/error.h"
#include "db/engine/interface_registry.h"
#include "db/runtime/wstr_map.h"
#include "platform/file.h"
#include "platform/self_path.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kvd {
namespace {

constexpr const char16_t* month_names[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                             u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

constexpr const char16_t* log_interface = u"LOG";
// Arguments one log may be given, the same bound the clients' count has. Settings are outside
// text: every number up to the count is looked up in turn, so a damaged count must not make
// start-up loop without end.
constexpr int max_log_arguments = 1024;
// Logs one start may make besides the default one, bounded for the same reason.
constexpr int max_logs = 1024;
constexpr const char16_t* log_class = u"log_file";

std::string to_utf8(std::u16string_view text)
{
    std::string out(text.size() * 3, '\0');
    out.resize(ravel::utf16_to_utf8(text.data(), text.size(), out.data()));
    return out;
}

const char16_t* argument(const wstr_text_map_t* arguments, const char16_t* name)
{
    return arguments != nullptr ? arguments->find(name) : nullptr;
}

// ---- the file logger ----

int file_close(itf_log_stub_t& log);

int file_init(itf_log_stub_t& log, const wstr_text_map_t* arguments)
{
    if (log.state == nullptr)  // the class record itself has no state to open a file into
        return -1;
    log_state_t& state = *log.state;
    // Two configured logs of one name share one log: its second init opens the file the later
    // settings name, and the file of the first would stay open, unreachable, until the process
    // ends (once more at every engine start).
    file_close(log);
    const char16_t* name = argument(arguments, u"name");
    if (name == nullptr)
        log.fatal_message(u"ERROR: you should define 'name' argument for file logger");
    state.name = name != nullptr ? name : u"";

    const char16_t* path_argument = argument(arguments, u"path");
    std::u16string path = path_argument != nullptr ? path_argument : u"";
    if (path_argument == nullptr) {
        log.fatal_message(u"ERROR: you should define 'path' argument for file logger '%ls'", state.name.c_str());
        path = u"$null$";
    }
    if (path == u"$stderr$") {
        state.file = stderr;
        return 0;
    }
    if (path == u"$stdout$") {
        state.file = stdout;
        return 0;
    }
    if (path == u"$null$")
        return 0;

    // The file is opened by its path as given; its folder is created when missing. The current
    // directory is never changed.
    std::string local = to_utf8(path);
    for (char& c : local) {
        if (c == '\\')
            c = '/';
    }
    const std::string folder = platform::folder_of(local);
    if (!folder.empty() && !platform::is_directory(folder) && platform::make_folders(folder) != 0) {
        const std::u16string wide_folder(path.substr(0, path.find_last_of(u"/\\")));
        log.fatal_message(u"ERROR: can't create 'path' for logfile '%ls'", wide_folder.c_str());
        // Without a file the fatal message does nothing; the open below fails and ends the process.
    }
    state.file = std::fopen(local.c_str(), "a+b");
    if (state.file == nullptr)
        fatal_exit(u"ERROR: can't open log file '%ls' for file logger '%ls'", path.c_str(), state.name.c_str());
    state.owns_file = true;
    return 0;
}

int file_close(itf_log_stub_t& log)
{
    if (log.state == nullptr)
        return 0;
    log_state_t& state = *log.state;
    int result = 0;
    if (state.file != nullptr && state.owns_file)
        result = std::fclose(state.file);
    state.file = nullptr;
    state.owns_file = false;
    return result;
}

void file_flush(itf_log_stub_t& log)
{
    if (log.has_file())
        std::fflush(log.state->file);
}

void file_put(itf_log_stub_t& log, char16_t unit)
{
    if (log.has_file()) {
        const std::string bytes = to_utf8(std::u16string_view(&unit, 1));
        std::fwrite(bytes.data(), 1, bytes.size(), log.state->file);
    }
}

void file_write(itf_log_stub_t& log, std::u16string_view text)
{
    if (log.has_file()) {
        const std::string bytes = to_utf8(text);
        std::fwrite(bytes.data(), 1, bytes.size(), log.state->file);
    }
}

void file_line(itf_log_stub_t& log, bool error, std::u16string_view message)
{
    if (log.has_file())
        write_log_text(log.state->file, error, message);
}

const log_operations_t& file_operations()
{
    static const log_operations_t ops{&file_init, &file_close, &file_flush, &file_put, &file_write, &file_line};
    return ops;
}

// The class record: no state of its own; every instance gets a fresh one.
itf_log_stub_t& log_file_prototype()
{
    static itf_log_stub_t prototype{&file_operations(), nullptr};
    return prototype;
}

void copy_log_record(void* new_record, const void* class_record)
{
    itf_log_stub_t record = *static_cast<const itf_log_stub_t*>(class_record);
    record.state = new log_state_t();
    *static_cast<itf_log_stub_t*>(new_record) = record;
}

void release_log_record(void* record)
{
    itf_log_stub_t& log = *static_cast<itf_log_stub_t*>(record);
    if (log.state != nullptr) {
        file_close(log);
        delete log.state;
        log.state = nullptr;
    }
}

struct log_lists_t {
    std::vector<std::u16string> declared;
    std::vector<std::u16string> started;
};

log_lists_t& log_lists()
{
    static log_lists_t lists;
    return lists;
}

}  // namespace

std::u16string format_log_stamp(int day, int month, int year, int hour, int minute, int second, int millisecond)
{
    const char16_t* month_name = month >= 1 && month <= 12 ? month_names[month - 1] : u"???";
    char16_t buffer[128];
    ravel::out_str_stream_buf out(buffer, 128);
    ravel::format_to(out, u"[%02d/%ls/%d:%02d:%02d:%02d:%03d] ", day, month_name, year, hour, minute, second,
                     millisecond);
    return std::u16string(buffer, static_cast<std::size_t>(out.count));
}

std::u16string log_time_stamp()
{
    return log_time_stamp(std::chrono::system_clock::now());
}

std::u16string log_time_stamp(std::chrono::system_clock::time_point when)
{
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
    const auto millisecond = std::chrono::duration_cast<std::chrono::milliseconds>(when - whole).count();
    std::tm local{};
    localtime_r(&seconds, &local);
    return format_log_stamp(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                            local.tm_sec, static_cast<int>(millisecond));
}

int current_milliseconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
}

std::u16string format_log_message(log_format_t format, std::span<const ravel::format_arg_t> args)
{
    std::vector<char16_t> buffer(log_line_max_units + 1);
    ravel::out_str_stream_buf out(buffer.data(), log_line_max_units + 1);
    ravel::vformat(out, format.text(), args);
    return std::u16string(buffer.data(), static_cast<std::size_t>(out.count));
}

std::string make_log_line(std::u16string_view stamp, bool error, std::u16string_view message)
{
    constexpr std::u16string_view error_suffix = u": error\n";
    std::u16string line(stamp.substr(0, log_line_max_units));
    const std::size_t room = log_line_max_units - line.size();
    line.append(message.substr(0, room));
    if (error)
        line.append(error_suffix.substr(0, log_line_max_units - line.size()));
    else
        line.push_back(u'\n');
    std::string bytes = to_utf8(line);
    if (bytes.size() > static_cast<std::size_t>(log_line_max_bytes))
        bytes.resize(log_line_max_bytes);
    return bytes;
}

std::size_t write_log_text(std::FILE* out, bool error, std::u16string_view message)
{
    if (out == nullptr)
        return 0;
    // One write for the whole line: two processes appending to one log keep their lines whole.
    const std::string line = make_log_line(log_time_stamp(), error, message);
    return platform::write_whole(out, line.data(), line.size());
}

void exit_process_failed()
{
    std::fflush(nullptr);
    std::_Exit(1);
}

int register_log_file_class()
{
    return itf_register_implementation(log_interface, log_class, &log_file_prototype(), log_instance_size,
                                       &copy_log_record, &release_log_record);
}

void logs_start()
{
    if (!itf_is_declared(log_interface))
        itf_declare(log_interface, log_instance_size);
    if (!itf_is_declared(log_interface))
        fatal_exit(u"Can't declare interface");
    register_log_file_class();

    log_lists_t& lists = log_lists();
    lists.declared.clear();
    lists.started.clear();

    // A negative count would start not even the default log, which every client takes when it
    // starts, so the first open would end the process: such a count is refused like a damaged
    // one, before any log is made.
    const int n = config_get_int(engine_config_section, u"Log.Number");
    if (n < 0 || n > max_logs)
        throw_engine_error("Incorrect number of logs");
    for (int i = 0; i <= n; ++i) {
        std::u16string name = default_log_name;
        std::u16string source = u"log/dflt.log";
        std::u16string class_name = log_class;
        if (i >= 1) {
            name = config_get_string(engine_config_section, config_key(u"Log%d.Name", i));
            source = config_get_string(engine_config_section, config_key(u"Log%d.Source", i));
            class_name = config_get_string(engine_config_section, config_key(u"Log%d.Class", i));
        }
        if (source.empty())
            itf_enable_implementation(log_interface, class_name);
        // Noted before it is made: made first, a note that runs out of memory would leave the
        // log registered where the stop cannot find it, and "LOG" could not be undeclared.
        lists.declared.push_back(name);
        itf_instantiate(log_interface, class_name, name);
        itf_enable_implementation(log_interface, name);
        itf_set_argument(log_interface, name, u"name", name);
        itf_set_argument(log_interface, name, u"class", class_name);
        itf_set_argument(log_interface, name, u"source", source);
        const int m = config_get_int(engine_config_section, config_key(u"Log%d.Arg.Number", i));
        if (m < 0 || m > max_log_arguments)
            throw_engine_error("Incorrect number of logs");
        for (int j = 1; j <= m; ++j) {
            const std::u16string arg_name =
                config_get_string(engine_config_section, config_key(u"Log%d.Arg%d.Name", i, j));
            const std::u16string arg_value =
                config_get_string(engine_config_section, config_key(u"Log%d.Arg%d.Value", i, j));
            // Arguments are kept as zero-terminated texts: one holding a zero unit would be kept
            // cut there, and a cut path names another file.
            if (arg_name.find(u'\0') != std::u16string::npos || arg_value.find(u'\0') != std::u16string::npos) {
                const std::u16string shown = arg_name.substr(0, arg_name.find(u'\0'));
                print_diagnostic(u"Log argument holding a zero unit refused: %ls", shown.c_str());
                continue;
            }
            itf_set_argument(log_interface, name, arg_name, arg_value);
        }
        itf_instance_t<itf_log_stub_t> log(log_interface, name);
        if (!log)
            fatal_exit(u"Interfaces startup failed:%ls", name.c_str());
        log->init(itf_arguments(log_interface, name));
        lists.started.push_back(name);
    }
}

void logs_stop()
{
    log_lists_t& lists = log_lists();
    for (const std::u16string& name : lists.started) {
        // Closed through a copy of its record, which takes no memory: a stop that ran out of
        // memory here would leave the later logs open and "LOG" declared, with every log still
        // registered, and the engine's teardown would go on without them.
        itf_log_stub_t log{};
        if (itf_get_implementation(log_interface, name, &log, log_instance_size) > 0)
            log.close();
    }
    lists.started.clear();
    for (const std::u16string& name : lists.declared)
        itf_remove_implementation(log_interface, name);
    lists.declared.clear();
    itf_remove_implementation(log_interface, log_class);
    // A start that ran out before it declared "LOG" is stopped too, and has nothing to undeclare.
    if (itf_is_declared(log_interface))
        itf_undeclare(log_interface);
}

}  // namespace kvd
