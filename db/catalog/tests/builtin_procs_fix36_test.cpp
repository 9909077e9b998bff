// The registry's first fill by an explicit registration, raced by a lookup on another thread:
// the lookup waits for the fill instead of finding the registry marked filled and still empty.
// The first fill happens once per process, so each race runs in a fresh process: this test
// program again, running only the racing test.
#include "db/catalog/builtin_procs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

using namespace kvd;

namespace {

constexpr const char* child_variable = "ORTELLE_FIRST_FILL_RACE";

// Runs this program with only the racing test, marked by the variable; its exit status.
int run_race_in_a_fresh_process()
{
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.push_back(std::string(child_variable) + "=1");
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe", filter = "--gtest_filter=BuiltinProcsFirstFill.Race";
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(BuiltinProcsFirstFill, Race)
{
    if (std::getenv(child_variable) == nullptr)
        GTEST_SKIP() << "run in a fresh process by ALookupDuringTheFirstExplicitFillWaitsForIt";
    // The reader looks up the last procedure the fill registers from the moment the filler is
    // about to register, until the registration has returned.
    std::atomic<bool> starting{false}, done{false};
    std::atomic<int> lookups{0}, misses{0};
    std::thread filler([&] {
        starting = true;
        register_builtin_procs();
        done = true;
    });
    std::thread reader([&] {
        while (!starting) {
        }
        do {
            ++lookups;
            if (find_builtin_proc(u"rx_is_exact_route") == nullptr)
                ++misses;
        } while (!done);
    });
    filler.join();
    reader.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(misses.load(), 0);
}

TEST(BuiltinProcsFirstFill, ALookupDuringTheFirstExplicitFillWaitsForIt)
{
    if (std::getenv(child_variable) != nullptr)
        GTEST_SKIP();
    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(run_race_in_a_fresh_process(), 0) << "run " << run;
}

}  // namespace
