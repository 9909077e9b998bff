// Running another program and waiting for it.
//
// The program is started by its full path with the given arguments as they are: no shell reads
// them, so no argument is ever split, expanded or taken as a command. Failures are reported by
// return value; nothing throws.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// What run_program answers for a program that was still running when its time was up.
inline constexpr int program_timed_out = -2;

// How long run_program waits unless told otherwise: far longer than any program it runs should
// take, yet a program that hangs does not keep its caller waiting for ever.
inline constexpr std::chrono::milliseconds default_program_timeout = std::chrono::minutes(30);

// Runs the program at path with args (not including the program's own name) and waits for it to
// end. Its standard output goes to output_path when that is not empty (the file is created or
// replaced), else to this process's standard output; standard input reads nothing; it shares
// standard error and no other descriptor of this process. Returns the exit status (0 to 255), or
// -1 when the program could not be started (a zero byte in the path, an argument or output_path
// starts nothing) or did not exit normally. A program still running after `timeout` is killed
// (programs it started itself live on) and program_timed_out is answered.
int run_program(const std::string& path, const std::vector<std::string>& args,
                const std::string& output_path = {},
                std::chrono::milliseconds timeout = default_program_timeout);

}  // namespace platform
