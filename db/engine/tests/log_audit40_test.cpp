// The logs' stop closes every started log's file, also for a log whose implementation cannot
// go yet (a holder still has an instance of it): what it writes afterwards goes nowhere.
#include "db/engine/log.h"

#include "db/engine/interface_registry.h"
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace kvd;

using LogAudit40 = log_test::LogTest;

TEST_F(LogAudit40, AStopClosesTheFileOfALogStillHeld)
{
    std::filesystem::create_directories(root_);
    const std::filesystem::path file = root_ / "default.log";
    configure_default_path(file.string());
    logs_start();
    {
        itf_instance_t<itf_log_stub_t> held(u"LOG", default_log_name);
        ASSERT_TRUE(held);
        held->message(u"before the stop");
        logs_stop();
        EXPECT_FALSE(held->has_file());
        held->message(u"after the stop");
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("before the stop"), std::string::npos);
    EXPECT_EQ(text.find("after the stop"), std::string::npos);
    // The log held through the stop goes now that nothing holds it.
    EXPECT_EQ(itf_remove_implementation(u"LOG", default_log_name), 0);
    EXPECT_EQ(itf_undeclare(u"LOG"), 0);
}

}  // namespace
