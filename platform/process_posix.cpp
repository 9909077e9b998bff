#include "platform/process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

namespace {

// The system reads each argument and path only up to a zero byte: one holding a zero byte would
// reach the program cut short.
bool has_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

int run_program(const std::string& path, const std::vector<std::string>& args, const std::string& output_path) {
    if (has_zero_byte(path) || has_zero_byte(output_path)) return -1;
    for (const std::string& arg : args) {
        if (has_zero_byte(arg)) return -1;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (ready && !output_path.empty())
        ready = posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0666) == 0;
    // Descriptors the caller opened without close-on-exec (C streams, other libraries' files)
    // would live on in the program: a file's lock held for as long as it runs, a pipe whose
    // reader never sees its end.
    if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t child = -1;
    const bool started = ready && posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return -1;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
