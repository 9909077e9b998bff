// A fixture for tests of the clients: resources, the interface registry and the logs started,
// everything stopped and the configuration freed at the end.
#pragma once

#include "db/engine/config_tree.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/resources.h"

#include <gtest/gtest.h>

namespace engine_test {

class ClientsFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvd::resources_start(), 0);
        ASSERT_EQ(kvd::itf_registry_start(), 0);
        kvd::logs_start();
    }
    void TearDown() override
    {
        kvd::logs_stop();
        kvd::itf_registry_stop();
        kvd::resources_stop();
        kvd::config_free();
    }
};

}  // namespace engine_test
