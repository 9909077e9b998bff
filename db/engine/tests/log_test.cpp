#include "db/engine/log.h"

#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/resources.h"
#include "db/runtime/wstr_map.h"
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvd;
namespace fs = std::filesystem;

TEST(LogLine, StampNamesTheMonthAndCarriesMilliseconds)
{
    struct case_t {
        int day, month, year, hour, minute, second, ms;
        const char16_t* stamp;
    };
    const case_t cases[] = {
        {3, 1, 2024, 4, 5, 6, 7, u"[03/Jan/2024:04:05:06:007] "},
        {31, 12, 1999, 23, 59, 59, 999, u"[31/Dec/1999:23:59:59:999] "},
        {15, 6, 2026, 12, 0, 0, 50, u"[15/Jun/2026:12:00:00:050] "},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(format_log_stamp(c.day, c.month, c.year, c.hour, c.minute, c.second, c.ms), c.stamp);
}

TEST(LogLine, CurrentStampHasTheStampShape)
{
    const std::u16string stamp = log_time_stamp();
    const std::string narrow(stamp.begin(), stamp.end());
    EXPECT_TRUE(std::regex_match(
        narrow, std::regex(R"(\[\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d\d:\d\d:\d\d:\d{3}\] )")))
        << narrow;
    const int ms = current_milliseconds();
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
}

TEST(LogLine, IsConvertedToUtf8WithSuffixOrNewline)
{
    const std::u16string stamp = u"[01/Feb/2020:00:00:00:000] ";
    // "Grüße, 東京" in UTF-16 becomes its UTF-8 bytes.
    EXPECT_EQ(make_log_line(stamp, false, u"Gr\u00fc\u00dfe, \u6771\u4eac"),
              "[01/Feb/2020:00:00:00:000] Gr\xc3\xbc\xc3\x9f" "e, \xe6\x9d\xb1\xe4\xba\xac\n");
    EXPECT_EQ(make_log_line(stamp, true, u"bad"), "[01/Feb/2020:00:00:00:000] bad: error\n");
}

TEST(LogLine, LongMessageIsCutToTheRoomAfterTheStamp)
{
    const std::u16string stamp = u"[01/Feb/2020:00:00:00:000] ";
    const std::u16string message(5000, u'x');
    const std::string plain = make_log_line(stamp, false, message);
    EXPECT_EQ(plain.size(), static_cast<std::size_t>(log_line_max_units) + 1);
    EXPECT_EQ(plain.back(), '\n');
    const std::string error = make_log_line(stamp, true, message);
    EXPECT_EQ(error.size(), static_cast<std::size_t>(log_line_max_units));
    EXPECT_EQ(error.back(), 'x');  // no room left for the suffix
    // Three units short of full: the suffix is cut to them.
    const std::string nearly = make_log_line(stamp, true, message.substr(0, log_line_max_units - stamp.size() - 3));
    EXPECT_EQ(nearly.substr(nearly.size() - 3), ": e");
}

TEST(LogLine, FormatIsProgramTextAndArgumentsAreNotInterpreted)
{
    // A '%' in an argument stays as it is.
    EXPECT_EQ(log_message(u"Cant dlopen '%ls'", u"%s%n%x"), u"Cant dlopen '%s%n%x'");
    EXPECT_EQ(log_message(u"%d of %d", 3, 4), u"3 of 4");
}

TEST(LogLine, DiagnosticGoesToStandardErrorAsOneStampedLine)
{
    testing::internal::CaptureStderr();
    print_diagnostic(u"No such interface:%ls", u"LOG");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d:\d{3}\] No such interface:LOG\n)")))
        << err;
}

TEST(LogLine, LineLongerThanTheStreamsBufferGoesOutInOneWrite)
{
    // A socket of records keeps each write apart, so what one read gets is what one write sent.
    // Through the stream's small buffer the line would go out in pieces, and another process
    // appending to the same log could write between them.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::FILE* out = ::fdopen(ends[0], "w");
    ASSERT_NE(out, nullptr);
    char buffer[64];
    ASSERT_EQ(std::setvbuf(out, buffer, _IOFBF, sizeof buffer), 0);
    std::fputs("held", out);  // bytes the stream holds go first, apart from the line
    const std::u16string message(1000, u'x');
    EXPECT_EQ(write_log_text(out, false, message), log_time_stamp().size() + message.size() + 1);

    std::vector<char> record(4096);
    const auto read_record = [&] {
        const ssize_t n = ::recv(ends[1], record.data(), record.size(), MSG_DONTWAIT);
        return std::string(record.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    EXPECT_EQ(read_record(), "held");
    const std::string line = read_record();
    EXPECT_EQ(line.size(), log_time_stamp().size() + message.size() + 1);
    EXPECT_EQ(line.substr(line.size() - 1001), std::string(1000, 'x') + "\n");
    EXPECT_EQ(read_record(), "");  // nothing more
    std::fclose(out);
    ::close(ends[1]);
}

TEST(LogLine, LineTheLogRefusesIsCountedAsNotWritten)
{
    // A stream open only for reading has a descriptor that refuses every write.
    std::FILE* out = std::fopen("/dev/null", "r");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(write_log_text(out, false, u"lost"), 0u);
    std::fclose(out);
}

TEST(LogLineDeathTest, FatalExitEndsWithCodeOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_exit(u"Can't declare interface"), testing::ExitedWithCode(1), "Can't declare interface");
    EXPECT_EXIT(fatal_exit_to(stderr, u"ERROR: %ls", u"x"), testing::ExitedWithCode(1), "ERROR: x");
    fatal_exit_to(nullptr, u"nothing");  // returns
}

using Logs = log_test::LogTest;

TEST_F(Logs, EmptyConfigurationStartsExactlyTheDefaultLogWritingNowhere)
{
    logs_start();
    EXPECT_TRUE(itf_is_declared(u"LOG"));
    EXPECT_EQ(itf_instance_size(u"LOG"), log_instance_size);
    itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->has_file());
    EXPECT_EQ(log->state->name, u"LOG-dflt");
    EXPECT_EQ(log->message(u"dropped"), 0);
    int count = 0;
    itf_for_each_implementation(u"LOG", [](std::u16string_view, void*, void* n) { ++*static_cast<int*>(n); }, &count);
    EXPECT_EQ(count, 2);  // the class "log_file" and "LOG-dflt"
    log.release();
    logs_stop();
    EXPECT_FALSE(itf_is_declared(u"LOG"));
}

TEST_F(Logs, ConfiguredPathWritesStampedLinesToANewFolder)
{
    const fs::path file = root_ / "deeper" / "dflt.log";
    configure_default_path(file.string());
    const fs::path before = fs::current_path();
    logs_start();
    EXPECT_EQ(fs::current_path(), before);
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        log->message(u"opened %ls", u"\u00e9t\u00e9");
        log->error(u"failed %d", 5);
    }
    logs_stop();
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(std::regex_match(text.str(), std::regex(R"(\[[^\]]+\] opened \xc3\xa9t\xc3\xa9\n\[[^\]]+\] failed 5: error\n)")))
        << text.str();
}

// The engine writes lines from whichever thread runs: threads writing through instances of one
// log at once each get every line into the file whole, in their own order.
TEST_F(Logs, LinesFromSeveralThreadsArriveWholeAndInOrder)
{
    const fs::path file = root_ / "threads.log";
    configure_default_path(file.string());
    logs_start();
    constexpr int threads = 4;
    constexpr int lines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
                if (!log)
                    return;
                // A long message, so that a line split between writers would show.
                const std::u16string filler(200, static_cast<char16_t>(u'a' + t));
                if (i % 3 == 0)
                    log->error(u"thread %d line %d %ls", t, i, filler.c_str());
                else
                    log->message(u"thread %d line %d %ls", t, i, filler.c_str());
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    logs_stop();

    std::ifstream in(file, std::ios::binary);
    const std::regex shape(R"(\[[^\]]+\] thread (\d) line (\d+) ([a-d]{200})(: error)?)");
    std::vector<int> next(threads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << "line " << count << ": " << line;
        const int t = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "line " << count;
        next[static_cast<std::size_t>(t)] = i + 1;
        EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + t))) << "line " << count;
        EXPECT_EQ(m[4].matched, i % 3 == 0) << "line " << count;
    }
    EXPECT_EQ(count, threads * lines);
    EXPECT_EQ(next, std::vector<int>(threads, lines));
}

TEST_F(Logs, StandardStreamsAreNeverClosed)
{
    configure_default_path("$stderr$");
    logs_start();
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->state->file, stderr);
        EXPECT_EQ(log->close(), 0);
        EXPECT_FALSE(log->has_file());
    }
    logs_stop();
    testing::internal::CaptureStderr();
    print_diagnostic(u"still open");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("still open"), std::string::npos);
}

TEST_F(Logs, CountsOutsideTheirRangeRaise)
{
    // A count far beyond any real setting would otherwise keep start-up looping for hours, or
    // end the process making logs its settings do not name; a negative count of logs would
    // start not even the default log every client takes, and the first open would end the
    // process.
    for (const char16_t* key : {u"Log0.Arg.Number", u"Log.Number"}) {
        for (const std::string count : {"-1", "-2147483648", "1025", "2147483647", "99999999999"}) {
            SCOPED_TRACE(std::string(key, key + std::char_traits<char16_t>::length(key)) + " " + count);
            config_add_section(nullptr, engine_config_section);
            config_set_value(engine_config_section, key, std::u16string(count.begin(), count.end()));
            try {
                logs_start();
                ADD_FAILURE() << "no error";
            } catch (const char* text) {
                EXPECT_STREQ(text, "Incorrect number of logs");
            }
            logs_stop();
            EXPECT_FALSE(itf_is_declared(u"LOG"));
            config_free();
        }
    }
}

TEST_F(Logs, LargestArgumentCountIsAccepted)
{
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Log0.Arg.Number", u"1024");
    config_set_value(engine_config_section, u"Log0.Arg1024.Name", u"last");
    config_set_value(engine_config_section, u"Log0.Arg1024.Value", u"seen");
    logs_start();
    const wstr_text_map_t* arguments = itf_arguments(u"LOG", default_log_name);
    ASSERT_NE(arguments, nullptr);
    ASSERT_NE(arguments->find(u"last"), nullptr);
    EXPECT_EQ(std::u16string(arguments->find(u"last")), u"seen");
    logs_stop();
}


TEST_F(Logs, PathHoldingAZeroUnitOpensNoOtherFile)
{
    // Kept as a zero-terminated text, the path would be cut at the zero and the log would write
    // to the file its first part names. Refused, the log has no path and writes nowhere.
    fs::create_directories(root_);
    const std::string cut = (root_ / "dflt.log").string();
    std::u16string wide(cut.begin(), cut.end());
    wide.push_back(u'\0');
    wide += u".d/other.log";
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Log0.Arg.Number", u"1");
    config_set_value(engine_config_section, u"Log0.Arg1.Name", u"path");
    config_set_value(engine_config_section, u"Log0.Arg1.Value", wide);
    testing::internal::CaptureStderr();
    logs_start();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Log argument holding a zero unit refused: path"),
              std::string::npos);
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        EXPECT_FALSE(log->has_file());
    }
    const wstr_text_map_t* arguments = itf_arguments(u"LOG", default_log_name);
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(arguments->find(u"path"), nullptr);
    logs_stop();
    EXPECT_FALSE(fs::exists(cut));
}

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(Logs, TwoConfiguredLogsOfOneNameLeaveNoFileOpen)
{
    // The second log takes over the first: its file is written, and the first one's is closed.
    fs::create_directories(root_);
    const fs::path first = root_ / "first.log";
    const fs::path second = root_ / "second.log";
    configure_default_path(first.string());
    config_set_value(engine_config_section, u"Log.Number", u"1");
    config_set_value(engine_config_section, u"Log1.Name", u"LOG-dflt");
    config_set_value(engine_config_section, u"Log1.Class", u"log_file");
    config_set_value(engine_config_section, u"Log1.Arg.Number", u"1");
    config_set_value(engine_config_section, u"Log1.Arg1.Name", u"path");
    const std::string text = second.string();
    config_set_value(engine_config_section, u"Log1.Arg1.Value", std::u16string(text.begin(), text.end()));
    const int before = open_descriptors();
    for (int round = 0; round < 3; ++round) {
        logs_start();
        {
            itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
            ASSERT_TRUE(log);
            log->message(u"round %d", round);
        }
        logs_stop();
        EXPECT_EQ(open_descriptors(), before) << "round " << round;
    }
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(fs::file_size(first), 0u);
    EXPECT_GT(fs::file_size(second), 0u);
}

}  // namespace
