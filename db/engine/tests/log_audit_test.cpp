// The "LOG" interface seen from its settings: logs beyond the default one, the plain write, and
// the start that cannot open its file.
#include "db/engine/log.h"

#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/resources.h"
#include "db/runtime/wstr_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace kvd;
namespace fs = std::filesystem;

std::u16string wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::string file_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives log number `log` (0 is the default log) the one argument "path" = `path`.
void set_path_argument(int log, const std::string& path)
{
    config_set_value(engine_config_section, config_key(u"Log%d.Arg.Number", log), u"1");
    config_set_value(engine_config_section, config_key(u"Log%d.Arg1.Name", log), u"path");
    config_set_value(engine_config_section, config_key(u"Log%d.Arg1.Value", log), wide(path));
}

class LogSettings : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("kvd_log_audit_" + std::to_string(source()));
        fs::create_directories(root_);
        ASSERT_EQ(resources_start(), 0);
        ASSERT_EQ(itf_registry_start(), 0);
        config_add_section(nullptr, engine_config_section);
    }
    void TearDown() override
    {
        itf_registry_stop();
        resources_stop();
        config_free();
        fs::remove_all(root_);
    }

    fs::path root_;
};

// "Log.Number" n starts n + 1 logs: "Log1" takes its name, class and arguments from its own keys
// and writes to its own file, beside the default log.
TEST_F(LogSettings, NumberedLogWritesToItsOwnFile)
{
    const fs::path file = root_ / "audit.log";
    config_set_value(engine_config_section, u"Log.Number", u"1");
    config_set_value(engine_config_section, u"Log1.Name", u"audit");
    config_set_value(engine_config_section, u"Log1.Class", u"log_file");
    config_set_value(engine_config_section, u"Log1.Source", u"");
    set_path_argument(1, file.string());
    logs_start();
    {
        itf_instance_t<itf_log_stub_t> dflt(u"LOG", default_log_name);
        ASSERT_TRUE(dflt);
        EXPECT_FALSE(dflt->has_file());  // the default log still has no path

        itf_instance_t<itf_log_stub_t> log(u"LOG", u"audit");
        ASSERT_TRUE(log);
        EXPECT_EQ(log->state->name, u"audit");
        const wstr_text_map_t* arguments = itf_arguments(u"LOG", u"audit");
        ASSERT_NE(arguments, nullptr);
        ASSERT_NE(arguments->find(u"class"), nullptr);
        EXPECT_EQ(std::u16string(arguments->find(u"class")), u"log_file");
        // write: the formatted text alone, no stamp and no newline; put: one unit.
        EXPECT_EQ(log->write(u"plain %d", 7), 0);
        log->put(u'|');
        log->put(u'\u00e9');
        EXPECT_EQ(log->message(u"then a line"), 0);
    }
    logs_stop();
    EXPECT_TRUE(std::regex_match(file_text(file), std::regex(R"(plain 7\|\xc3\xa9\[[^\]]+\] then a line\n)")))
        << file_text(file);
}

// A numbered log without a source enables the class implementation itself, so that the class
// record can be taken like any log; logs with a source leave it disabled.
TEST_F(LogSettings, LogWithoutSourceEnablesTheClass)
{
    for (const bool with_source : {false, true}) {
        SCOPED_TRACE(with_source);
        config_set_value(engine_config_section, u"Log.Number", u"1");
        config_set_value(engine_config_section, u"Log1.Name", u"second");
        config_set_value(engine_config_section, u"Log1.Class", u"log_file");
        config_set_value(engine_config_section, u"Log1.Source", with_source ? u"log/second.log" : u"");
        logs_start();
        itf_log_stub_t record{};
        testing::internal::CaptureStderr();
        const int copied = itf_get_implementation(u"LOG", u"log_file", &record, sizeof record);
        const std::string said = testing::internal::GetCapturedStderr();
        if (with_source) {
            EXPECT_EQ(copied, -1);
            EXPECT_NE(said.find("Attempt to use disabled interface implementation:log_file"), std::string::npos);
        } else {
            EXPECT_EQ(copied, static_cast<int>(sizeof record));
            EXPECT_EQ(said, "");
        }
        logs_stop();
    }
}

// After close a log has no file, and every operation up to the fatal ones does nothing; the
// fatal ones do not end the process.
TEST_F(LogSettings, ClosedLogWritesNothingAndEndsNothing)
{
    const fs::path file = root_ / "closed.log";
    set_path_argument(0, file.string());
    logs_start();
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        log->message(u"kept");
        EXPECT_EQ(log->close(), 0);
        EXPECT_FALSE(log->has_file());
        EXPECT_EQ(log->close(), 0);  // a second close has nothing to close
        EXPECT_EQ(log->write(u"w"), 0);
        EXPECT_EQ(log->message(u"m"), 0);
        EXPECT_EQ(log->error(u"e"), 0);
        log->put(u'p');
        log->flush();
        log->fatal_message(u"fm");
        log->fatal_error(u"fe");
    }
    logs_stop();
    EXPECT_TRUE(std::regex_match(file_text(file), std::regex(R"(\[[^\]]+\] kept\n)"))) << file_text(file);
}

// Starts the logs with the default log's "path" set to `path`; for the death tests below.
void start_logs_with_path(const std::string& path)
{
    resources_start();
    itf_registry_start();
    config_add_section(nullptr, engine_config_section);
    set_path_argument(0, path);
    logs_start();
}

// A log file that cannot be opened ends the process with code 1 and says which file and log.
TEST(LogSettingsDeathTest, FileThatCannotBeOpenedEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed name: the death test runs this body again in a new process, and the expected
    // text must name the same paths there.
    const fs::path root = fs::temp_directory_path() / "kvd_log_audit_death";
    fs::create_directories(root / "folder");
    std::ofstream(root / "plain").put('x');
    const std::string cases[] = {
        (root / "folder").string(),             // a folder, not a file
        (root / "plain" / "under.log").string(),  // a folder that cannot be made: a file is in the way
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(start_logs_with_path(path), testing::ExitedWithCode(1),
                    "ERROR: can't open log file '" + path + "' for file logger 'LOG-dflt'");
    }
    fs::remove_all(root);
}

}  // namespace
