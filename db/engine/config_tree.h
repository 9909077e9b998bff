// The engine's configuration tree: a root named ".cnf" with named sections of keys.
//
// Nothing in this system fills it, so every key the engine reads (section "kvd_srv") yields its
// reader's built-in default: "" for texts and 0 for numbers, and the code that reads a key
// applies its own default on top ("LOG-dflt", "client_inproc", the program's folder).
// `config_add_section` is there for embedders and tests that want a configured engine.
//
// Keys read by the engine, in section "kvd_srv":
//   PluginsFolder                                   text     plug-ins (default: the program's folder)
//   Plugins.Number, Plugin%d.Name, Plugin%d.Source  int/text plug-ins
//   Log.Number, Log%d.Name/Source/Class             int/text logs
//   Log%d.Arg.Number, Log%d.Arg%d.Name/Value        int/text log arguments (first %d from 0)
//   Client.Number, Client%d.Name/Source/Class       int/text clients (0 to 1024)
//   Client%d.Arg.Number, Client%d.Arg%d.Name/Value  int/text client arguments
//
// Not locked: it is changed only during engine start and stop, under the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kvd {

// The engine's own section.
inline constexpr const char16_t* engine_config_section = u"kvd_srv";

struct config_tree_t;
struct config_section_t;

// The process tree, created with the root name ".cnf" on first use.
config_tree_t* config_root();
// The root's name.
const std::u16string& config_root_name(const config_tree_t* tree);

// The section of that exact name, or null. A null tree means the process tree.
config_section_t* config_find_section(config_tree_t* tree, std::u16string_view name);
// Adds an empty section (or finds the existing one).
config_section_t* config_add_section(config_tree_t* tree, std::u16string_view name);

// The key's value, "" when the section or the key is missing.
std::u16string config_get_string(std::u16string_view section, std::u16string_view key, config_tree_t* tree = nullptr);
// The key's integer reading, 0 when missing.
std::int32_t config_get_int(std::u16string_view section, std::u16string_view key, config_tree_t* tree = nullptr);
// Sets a key of an existing section; the comment is kept when not null. 0, or -1 when the
// section does not exist.
int config_set_value(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                     const char16_t* comment = nullptr, config_tree_t* tree = nullptr);

// Frees every section and the root; a null tree frees the process tree, which a later
// config_root creates again.
void config_free(config_tree_t* tree = nullptr);

// The integer reading of a value: its leading decimal digits after an optional sign; 0 when
// there are none; saturated at the 32-bit limits.
std::int32_t config_int_reading(std::u16string_view value);

// A key name made from a pattern with "%d" places filled by the numbers in order, as the
// engine forms "Log%d.Arg%d.Name". At most 255 units.
std::u16string config_key(std::u16string_view pattern, int first, int second = 0);

}  // namespace kvd
