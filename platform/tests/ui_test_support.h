// A fixture that runs the headless UI for one test.
#pragma once

#include "platform/headless.h"
#include "platform/message_loop.h"

#include <gtest/gtest.h>

class HeadlessUi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::StartUi(platform::UiBackend::Headless)); }
    void TearDown() override { platform::StopUi(); }
};
