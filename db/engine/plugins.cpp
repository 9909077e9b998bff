#include "db/engine/plugins.h"

#include "core/lock.h"
#include "core/narrow.h"
#include "db/engine/config_tree.h"
#include "db/engine/log.h"
#include "db/engine/resources.h"
#include "platform/dynamic_library.h"
#include "platform/file.h"
#include "platform/self_path.h"

#include <map>
#include <memory>

namespace kvd {
namespace {

// Plug-ins one configuration may name, the same bound the clients' count has. Every number up to
// the count is tried in turn, so a damaged count must not keep start-up busy without end.
constexpr int max_plugins = 1024;

struct plugin_record_t {
    std::u16string name;
    platform::dynamic_library_t library;  // loaded once; never closed after initialisation
    int use_count = 0;
};

struct plugin_state_t {
    // Taken before the resource lock.
    ravel::lock_t lock;
    std::u16string folder;  // guarded by lock
    // guarded by lock; why the folder is unknown, when it is.
    std::u16string folder_unknown_reason;
    // guarded by lock; null while stopped. Keyed by library path.
    std::unique_ptr<std::map<std::u16string, std::unique_ptr<plugin_record_t>, std::less<>>> map;
};

plugin_state_t& plugin_state()
{
    static plugin_state_t state;
    return state;
}

std::u16string widen(const std::string& text)
{
    std::u16string out(text.size(), u'\0');
    out.resize(ravel::utf8_to_utf16(text.data(), text.size(), out.data()));
    return out;
}

std::string narrow(std::u16string_view text)
{
    std::string out(text.size() * 3, '\0');
    out.resize(ravel::utf16_to_utf8(text.data(), text.size(), out.data()));
    return out;
}

// Only '/' starts a folder that stands on its own here. A drive letter or a leading backslash
// means nothing to this file system, so such a folder would be taken relative to whatever the
// current directory is; it is taken below the program's folder like any relative one.
bool is_absolute(std::u16string_view folder)
{
    return !folder.empty() && folder[0] == u'/';
}

// The program's folder; empty, with `reason` set, when it cannot be known.
std::u16string program_folder(std::u16string& reason)
{
    std::string error;
    const std::string program = platform::program_file_path(&error);
    const std::u16string folder = widen(platform::folder_of(program));
    if (folder.empty())
        reason = widen(!program.empty() ? "the program's path names no folder: " + program
                       : !error.empty() ? error
                                        : std::string("the program's file cannot be found"));
    return folder;
}

}  // namespace

bool is_plain_plugin_source(std::u16string_view source)
{
    if (source.empty() || source == u"." || source == u"..")
        return false;
    return source.find_first_of(u"/\\") == std::u16string_view::npos && source.find(u'\0') == std::u16string_view::npos;
}

int plugins_start()
{
    plugin_state_t& state = plugin_state();
    {
        ravel::scoped_lock_t guard(state.lock);
        if (state.map)
            return -1;
        state.map = std::make_unique<std::map<std::u16string, std::unique_ptr<plugin_record_t>, std::less<>>>();
        std::u16string folder = config_get_string(engine_config_section, u"PluginsFolder");
        // Without the program's folder (no /proc, say) the folder stays unknown and nothing is
        // loaded: joined to an empty folder, every library would be looked for below "/".
        std::u16string reason;
        const std::u16string program = program_folder(reason);
        if (folder.empty())
            folder = program;
        else if (!is_absolute(folder))
            // Kept whole: a path cut to some length names another folder (a parent, or a
            // sibling sharing the cut prefix), whose libraries would then be loaded.
            folder = program.empty() ? u"" : program + u"/" + folder;
        state.folder = folder;
        state.folder_unknown_reason = folder.empty() ? reason : u"";
    }
    const int n = config_get_int(engine_config_section, u"Plugins.Number");
    if (n > max_plugins) {
        print_diagnostic(u"Incorrect number of plug-ins: %d", n);
        return -1;
    }
    for (int i = 1; i <= n; ++i) {
        plugin_load(config_get_string(engine_config_section, config_key(u"Plugin%d.Source", i)),
                    config_get_string(engine_config_section, config_key(u"Plugin%d.Name", i)));
    }
    return 0;
}

int plugin_load(std::u16string_view source, std::u16string_view name, std::u16string* out_path)
{
    plugin_state_t& state = plugin_state();
    ravel::scoped_lock_t guard(state.lock);
    if (!is_plain_plugin_source(source)) {
        const std::u16string text(source);
        print_diagnostic(u"Plug-in source refused (not a file name in the plug-in folder): '%ls'", text.c_str());
        return -1;
    }
    if (!state.map)
        return -1;
    if (state.folder.empty()) {
        const std::u16string text(source);
        print_diagnostic(u"Plug-in folder unknown: '%ls' not loaded (%ls)", text.c_str(),
                         state.folder_unknown_reason.c_str());
        return -1;
    }
    const std::u16string path = state.folder + u"/" + std::u16string(source) + plugin_suffix;
    if (out_path != nullptr)
        *out_path = path;

    auto it = state.map->find(path);
    if (it == state.map->end()) {
        auto record = std::make_unique<plugin_record_t>();
        record->name = std::u16string(name);
        it = state.map->emplace(path, std::move(record)).first;
    } else if (it->second->name.empty()) {
        it->second->name = std::u16string(name);
    }
    plugin_record_t& record = *it->second;

    if (!record.library.is_open()) {
        resource_lock_guard_t resources;
        // Only a regular file is handed to the loader: it would open a named pipe (or a device)
        // in the library's place and wait for a writer, keeping start-up waiting for ever.
        const std::string local = narrow(path);
        platform::file_t probe;
        const bool regular = probe.open(local, platform::file_t::access::read_only);
        probe.close();
        if (!regular || !record.library.open(local))
            print_diagnostic(u"Cant dlopen '%ls'", path.c_str());
        using initialize_t = void (*)(resource_find_t);
        auto* initialize = reinterpret_cast<initialize_t>(record.library.symbol("plugin_initialize"));
        if (initialize == nullptr) {
            print_diagnostic(u"shared library is not plugable: %ls", path.c_str());
            record.library.close();
            state.map->erase(it);
            return -1;
        }
        initialize(&resource_find);
    }
    ++record.use_count;
    return 0;
}

void plugins_stop()
{
    plugin_state_t& state = plugin_state();
    ravel::scoped_lock_t guard(state.lock);
    state.map.reset();
    state.folder.clear();
    state.folder_unknown_reason.clear();
}

std::u16string plugins_folder()
{
    plugin_state_t& state = plugin_state();
    ravel::scoped_lock_t guard(state.lock);
    return state.folder;
}

int plugin_count()
{
    plugin_state_t& state = plugin_state();
    ravel::scoped_lock_t guard(state.lock);
    return state.map ? static_cast<int>(state.map->size()) : 0;
}

int plugin_use_count(std::u16string_view path)
{
    plugin_state_t& state = plugin_state();
    ravel::scoped_lock_t guard(state.lock);
    if (!state.map)
        return -1;
    const auto it = state.map->find(path);
    return it != state.map->end() ? it->second->use_count : -1;
}

}  // namespace kvd
