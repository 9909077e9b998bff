// The program's own file: the executable the process runs from.
//
// The viewer finds its appended map inside this file and the engine looks for plug-ins beside
// it. Tests set an override so that "the program" can be any file they made.
//
// The file a process runs from can be deleted or replaced (an update renames a new file over it)
// while the process still runs. Its contents stay readable through the kernel's link, but its
// old path then names nothing, or another program: no folder is derived from it.
#pragma once

#include <string>

namespace platform {

// The absolute UTF-8 path of the running program's file (the override when one is set); empty
// when it cannot be found, or when the file was deleted or replaced since the program started:
// `error` (when given) then gets the reason.
std::string program_file_path(std::string* error = nullptr);

// A path that opens the running program's own file for reading, also after that file was deleted
// or replaced on disk: the override when one is set, else the kernel's link to it.
std::string program_file_read_path();

// Makes program_file_path answer `path` until cleared with an empty path.
void set_program_file_override(const std::string& path);

// For tests: reads this kernel link (a "/proc/self/fd/N" behaves as the program's own link does)
// in place of the program's until cleared with an empty link.
void set_program_link_for_tests(const std::string& link);

// The folder part of a path: everything before its last '/' (no trailing '/'); "/" for a file in
// the root folder, empty for a path without '/'.
std::string folder_of(const std::string& path);

}  // namespace platform
