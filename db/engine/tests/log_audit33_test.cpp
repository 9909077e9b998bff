// Logs whose settings name no log that can be made.
#include "db/engine/log.h"

#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kvd;

// Starts the logs with "Log.Number" = 2, where "Log1" is named "first" with the class given and
// "Log2" has no settings at all; for the death test below.
void start_logs_with_first_class(const char16_t* class_name)
{
    resources_start();
    itf_registry_start();
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Log.Number", u"2");
    config_set_value(engine_config_section, u"Log1.Name", u"first");
    config_set_value(engine_config_section, u"Log1.Class", class_name);
    logs_start();
}

// A log whose instance cannot be taken ends the process with code 1 and names the log: one of a
// class nobody registered, and one the count asks for beyond the logs configured (a damaged
// count thus ends the start at the first missing log instead of going through every number).
TEST(LogStartDeathTest, LogThatCannotBeMadeEndsTheProcessNamingIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char16_t* class_name;
        const char* said;
    } cases[] = {
        {u"no_such_class", "] Interfaces startup failed:first[[:space:]]"},
        {u"log_file", "] Interfaces startup failed:[[:space:]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EXIT(start_logs_with_first_class(c.class_name), testing::ExitedWithCode(1), c.said);
    }
}

}  // namespace
