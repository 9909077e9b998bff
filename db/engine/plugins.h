// The plug-in loader. A plug-in is a shared library in the plug-in folder that exports
//
//     extern "C" <any> plugin_initialize(void* (*resource_find)(const char16_t* name));
//
// which the engine calls once, with its resource lookup (resources.h); the result is ignored.
// Libraries stay loaded and are never finalised. None is configured by default.
//
// Configuration (section "kvd_srv"): "PluginsFolder" (default: the program's own folder; a
// relative folder is taken below the program's folder), "Plugins.Number", and per plug-in
// "Plugin%d.Name" and "Plugin%d.Source". A source must be a plain file name: the library loaded
// is <folder>/<source>.so, and a source with a path separator, or that is "." or "..", is refused.
// When the program's folder cannot be found (or its file was deleted or replaced since the program
// started) and no absolute folder is set, the folder is unknown and nothing is loaded: each
// plug-in's line says why.
#pragma once

#include <string>
#include <string_view>

namespace kvd {

// File name ending of plug-in libraries.
inline constexpr const char16_t* plugin_suffix = u".so";

// Creates the plug-in map, settles the folder and loads the configured plug-ins. -1 when the
// map exists already.
int plugins_start();
// Loads <folder>/<source>.so and calls its "plugin_initialize". The path is returned through
// out_path (when not null). 0, or -1 (with a diagnostic line) when the source is refused, the
// folder is unknown, the library cannot be loaded or it is not a plug-in.
int plugin_load(std::u16string_view source, std::u16string_view name, std::u16string* out_path = nullptr);
// Forgets every plug-in record; the libraries stay loaded.
void plugins_stop();

// The folder plug-ins are loaded from (settled by plugins_start).
std::u16string plugins_folder();
// Number of plug-in records.
int plugin_count();
// Use count of the record of that library path, -1 when there is none.
int plugin_use_count(std::u16string_view path);

// True for a source that names a file inside the folder: not empty, no '/' or '\\', not "." or "..".
bool is_plain_plugin_source(std::u16string_view source);

}  // namespace kvd
