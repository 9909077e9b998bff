// Paths of the engine's entry points that a caller or a setting reaches and no other test ran:
// an open record without a path, and the default log's "path" argument naming the standard
// output, a folder written with backslashes, or a folder that cannot be made.
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/log.h"
#include "engine_test_support.h"
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace kvd;
using engine_test::raised;
namespace fs = std::filesystem;

using DatabaseCov39 = engine_test::EngineTest;

// An open record without a path is refused before anything is opened, and the engine use the
// open took is given back: a later open works.
TEST_F(DatabaseCov39, OpenRecordWithoutAPathRaisesAndHoldsNothing)
{
    database_t db;
    database_open_params_t params;
    params.path = nullptr;
    EXPECT_EQ(raised([&] { db.open_with(params); }), "KVD Database path is missing");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    db.open(u"/virtual/a.map", nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(db.is_open());
    db.close();
}

// The default log's file as its "path" argument names it.
class LogPathCov39 : public log_test::LogTest {
protected:
    static std::string contents(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// The standard output, like the standard error stream, is written to and never closed.
TEST_F(LogPathCov39, StandardOutputIsWrittenAndNeverClosed)
{
    configure_default_path("$stdout$");
    logs_start();
    testing::internal::CaptureStdout();
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->state->file, stdout);
        log->message(u"to the output %d", 7);
        log->flush();
        EXPECT_EQ(log->close(), 0);
        EXPECT_FALSE(log->has_file());
    }
    logs_stop();
    std::printf("still open\n");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] to the output 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("still open"), std::string::npos) << out;
}

// A path written with backslashes names the same folders as with slashes; missing ones are made.
TEST_F(LogPathCov39, BackslashesSeparateFoldersAndMissingOnesAreMade)
{
    const std::string root = root_.string();
    configure_default_path(root + "\\logs\\day\\engine.log");
    logs_start();
    {
        itf_instance_t<itf_log_stub_t> log(u"LOG", default_log_name);
        ASSERT_TRUE(log);
        log->message(u"kept");
        log->flush();
    }
    logs_stop();
    EXPECT_NE(contents(root_ / "logs" / "day" / "engine.log").find("] kept\n"), std::string::npos);
}

// A folder that cannot be made (a file stands in its way) ends the process with the open error,
// naming the path and the log.
TEST_F(LogPathCov39, FolderThatCannotBeMadeEndsTheProcess)
{
    fs::create_directories(root_);
    std::ofstream(root_ / "plain").put('x');
    const std::string path = (root_ / "plain" / "sub" / "x.log").string();
    configure_default_path(path);
    EXPECT_EXIT(logs_start(), testing::ExitedWithCode(1),
                "ERROR: can't open log file '" + path + "' for file logger 'LOG-dflt'");
}

}  // namespace
