// A fixture of the log tests: the resource and interface registries running, a folder of its own
// (made by the tests that need it) removed at the end, and the settings freed.
#pragma once

#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace log_test {

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = std::filesystem::temp_directory_path() / ("kvd_log_test_" + std::to_string(source()));
        ASSERT_EQ(kvd::resources_start(), 0);
        ASSERT_EQ(kvd::itf_registry_start(), 0);
    }
    void TearDown() override
    {
        kvd::itf_registry_stop();
        kvd::resources_stop();
        kvd::config_free();
        std::filesystem::remove_all(root_);
    }

    // Configures "LOG-dflt" with a "path" argument.
    void configure_default_path(const std::string& path)
    {
        kvd::config_add_section(nullptr, kvd::engine_config_section);
        kvd::config_set_value(kvd::engine_config_section, u"Log0.Arg.Number", u"1");
        kvd::config_set_value(kvd::engine_config_section, u"Log0.Arg1.Name", u"path");
        const std::u16string wide(path.begin(), path.end());
        kvd::config_set_value(kvd::engine_config_section, u"Log0.Arg1.Value", wide);
    }

    std::filesystem::path root_;
};

}  // namespace log_test
