#include "platform/process.h"

#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <fstream>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// The first of the system's folders that holds the program, or empty.
std::string SystemProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        if (platform::path_exists(folder + name)) return folder + name;
    }
    return {};
}

TEST(RunProgram, AnswersTheExitStatus) {
    const std::string yes = SystemProgram("true");
    const std::string no = SystemProgram("false");
    if (yes.empty() || no.empty()) GTEST_SKIP() << "true or false is not installed";
    EXPECT_EQ(platform::run_program(yes, {}), 0);
    EXPECT_EQ(platform::run_program(no, {}), 1);
    EXPECT_EQ(platform::run_program("/nonexistent/program", {}), -1);
}

TEST(RunProgram, PassesArgumentsAsTheyAreAndCapturesOutput) {
    const std::string printf = SystemProgram("printf");
    if (printf.empty()) GTEST_SKIP() << "printf is not installed";
    std::random_device source;
    const auto path = std::filesystem::temp_directory_path() / ("platform_process_test_" + std::to_string(source()));
    // Characters a shell would act on reach the program unchanged.
    const std::string argument = "a b; $(echo x) `y` * > z";
    ASSERT_EQ(platform::run_program(printf, {"[%s]", argument}, path.string()), 0);
    platform::file_t file;
    ASSERT_TRUE(file.open(path.string(), platform::file_t::access::read_only));
    std::string output(static_cast<size_t>(file.size()), '\0');
    EXPECT_EQ(file.read_at(0, output.data(), output.size()), static_cast<int64_t>(output.size()));
    EXPECT_EQ(output, "[" + argument + "]");
    file.close();
    std::filesystem::remove(path);
}

// The system reads each argument and path only up to a zero byte, so such a string would reach
// the program cut short: the program is not started.
TEST(RunProgram, RefusesAZeroByteInThePathOrAnArgument) {
    const std::string printf = SystemProgram("printf");
    if (printf.empty()) GTEST_SKIP() << "printf is not installed";
    const std::string cut("a\0b", 3);
    std::random_device source;
    const auto path = std::filesystem::temp_directory_path() / ("platform_process_test_" + std::to_string(source()));
    EXPECT_EQ(platform::run_program(printf, {"%s", cut}, path.string()), -1);
    EXPECT_FALSE(platform::path_exists(path.string()));
    EXPECT_EQ(platform::run_program(printf + std::string("\0x", 2), {"a"}, path.string()), -1);
    EXPECT_EQ(platform::run_program(printf, {"a"}, path.string() + std::string("\0x", 2)), -1);
    EXPECT_FALSE(platform::path_exists(path.string()));
}

// Only standard input, output and error reach the program: a descriptor the caller left open
// for its own use (an open map file, whose lock the child would then hold on for as long as it
// runs, or a log) is not the program's to keep.
TEST(RunProgram, PassesNoOtherDescriptorToTheProgram) {
    const std::string ls = SystemProgram("ls");
    if (ls.empty()) GTEST_SKIP() << "ls is not installed";
    const int own = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as fopen opens
    ASSERT_GE(own, 0);
    constexpr int kept = 250;
    ASSERT_EQ(::dup2(own, kept), kept);
    ::close(own);
    std::random_device source;
    const auto path = std::filesystem::temp_directory_path() / ("platform_process_test_" + std::to_string(source()));
    const int status = platform::run_program(ls, {"/proc/self/fd"}, path.string());
    ::close(kept);
    ASSERT_EQ(status, 0);
    std::ifstream listing(path);
    std::vector<int> descriptors;
    for (std::string line; std::getline(listing, line);) descriptors.push_back(std::stoi(line));
    std::filesystem::remove(path);
    EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), 1), descriptors.end());
    EXPECT_EQ(std::find(descriptors.begin(), descriptors.end(), kept), descriptors.end());
}

// A program that does not end in its time is killed, and its caller hears that it timed out
// instead of waiting on; one that ends in time answers its status as ever.
TEST(RunProgram, KillsAProgramThatOutlivesItsTimeout) {
    const std::string sleep = SystemProgram("sleep");
    if (sleep.empty()) GTEST_SKIP() << "sleep is not installed";
    struct case_t {
        const char* seconds;
        std::chrono::milliseconds timeout;
        int status;
    };
    const case_t cases[] = {
        {"3", std::chrono::milliseconds(100), platform::program_timed_out},
        {"3", std::chrono::milliseconds(0), platform::program_timed_out},
        {"0", std::chrono::seconds(60), 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string("sleep ") + c.seconds + ", timeout " + std::to_string(c.timeout.count()) + " ms");
        EXPECT_EQ(platform::run_program(sleep, {c.seconds}, {}, c.timeout), c.status);
    }
    // The killed children were reaped: none is left for this process to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
