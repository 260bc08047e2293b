#pragma once

// One Xvfb server for a whole GoogleTest suite.

#include "Frontend/Testing/XvfbServer.h"

#include <gtest/gtest.h>

namespace Vesk::Frontend::Testing
{
class Xvfb final : public ::testing::Environment
{
public:
    static inline bool running = false;

    void SetUp() override { running = server_.start(); }
    void TearDown() override { server_.stop(); }

private:
    XvfbServer server_;
};
} // namespace Vesk::Frontend::Testing
