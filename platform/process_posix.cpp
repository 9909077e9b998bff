#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// The system reads each argument and path only up to a zero byte: one holding a zero byte would
// reach the program cut short.
bool has_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }

// Reaps the child, waiting as long as it takes; false when it cannot be waited for.
bool reap(pid_t child, int& status) {
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Waits for the child until `timeout` has passed: the status, -1 when it cannot be waited for,
// program_timed_out (the child killed and reaped) when it still runs then. The child is looked
// at in growing steps: a short program is seen to end soon, a long one costs few wake-ups.
int wait_for(pid_t child, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // Bounded so that the deadline fits the clock's count of nanoseconds.
    const std::chrono::milliseconds wait = std::clamp<std::chrono::milliseconds>(
        timeout, std::chrono::milliseconds(0), std::chrono::hours(24 * 365 * 10));
    const clock::time_point deadline = clock::now() + wait;
    std::chrono::milliseconds step(1);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR) return -1;
        const clock::time_point now = clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    // Killed and then reaped, so that no zombie is left behind. A child that ended on its own
    // just before the kill answers as it ended.
    kill(child, SIGKILL);
    if (!reap(child, status)) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? program_timed_out : -1;
}

}  // namespace

int run_program(const std::string& path, const std::vector<std::string>& args, const std::string& output_path,
                std::chrono::milliseconds timeout) {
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

    return wait_for(child, timeout);
}

}  // namespace platform
