// The program's own file: the executable the process runs from.
//
// The viewer finds its appended map inside this file and the engine looks for plug-ins beside
// it. Tests set an override so that "the program" can be any file they made.
#pragma once

#include <string>

namespace platform {

// The absolute UTF-8 path of the running program's file (the override when one is set); empty
// when it cannot be found.
std::string program_file_path();

// Makes program_file_path answer `path` until cleared with an empty path.
void set_program_file_override(const std::string& path);

// The folder part of a path: everything before its last '/' (no trailing '/'); "/" for a file in
// the root folder, empty for a path without '/'.
std::string folder_of(const std::string& path);

}  // namespace platform
