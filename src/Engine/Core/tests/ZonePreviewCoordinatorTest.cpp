#include "CoreFakes.h"

#include "Engine/ZonePreviewCoordinator.h"

#include <gtest/gtest.h>

namespace Vesk::Engine {
namespace {

TEST(ZonePreviewCoordinator, WithoutZonesEveryStartEndsAtOnce)
{
    auto changes = std::make_shared<Testing::RecordingChanges>();
    bool ready = true;
    std::vector<std::string> lookedUp;
    ZonePreviewCoordinator coordinator(
        [&](std::string const& id) -> Module* {
            lookedUp.push_back(id);
            return nullptr;
        },
        [&] { return ready; }, changes);

    coordinator.start("sampler", "zone-1", "s1", ZonePreviewMode::loop);
    ready = false;
    coordinator.start("sampler", "zone-1", "s2", ZonePreviewMode::zone);
    EXPECT_FALSE(coordinator.isActive());
    coordinator.stop("sampler", "s2");
    coordinator.stopFromHost();
    coordinator.onTimer();

    auto const records = changes->all<ZonePreviewStatusChanged>();
    ASSERT_EQ(records.size(), 2u) << "stop, stopFromHost and the timer push nothing without a session";
    EXPECT_EQ(records[0].sessionId, "s1");
    EXPECT_EQ(records[0].state, "stopped");
    EXPECT_EQ(records[0].mode, "loop");
    EXPECT_EQ(records[0].reason, "zoneInvalid");
    EXPECT_EQ(records[1].mode, "zone");
    EXPECT_EQ(records[1].reason, "engineReset") << "an engine without a preview bus";
    EXPECT_EQ(lookedUp, (std::vector<std::string>{"sampler", "sampler"}));
}

} // namespace
} // namespace Vesk::Engine
