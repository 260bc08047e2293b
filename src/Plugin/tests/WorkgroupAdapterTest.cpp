#include "Plugin/WorkgroupAdapter.h"

#include "Engine/Testing/FakeWorkgroup.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace Vesk::Engine::Testing;
using Vesk::concurrency::Workgroup;

/// The engine as far as the adapter reaches it.
struct RecordingEngine {
    void setWorkgroup(Workgroup const& workgroup) noexcept
    {
        ++calls;
        kept = workgroup;
    }
    int calls = 0;
    std::optional<Workgroup> kept;
};

TEST(WorkgroupAdapter, EmptyWorkgroupChangesNothingAndAValidOneReachesTheEngine)
{
    RecordingEngine engine;
    EXPECT_FALSE((Vesk::Plugin::audioWorkgroupContextChanged<FakeOsWorkgroup, FakeOsToken>(engine, FakeOsWorkgroup{})));
    EXPECT_EQ(engine.calls, 0);

    auto const state = std::make_shared<FakeWorkgroupState>();
    state->maxThreads = 3;
    EXPECT_TRUE((Vesk::Plugin::audioWorkgroupContextChanged<FakeOsWorkgroup, FakeOsToken>(engine, FakeOsWorkgroup{state.get()})));
    ASSERT_EQ(engine.calls, 1);
    ASSERT_TRUE(engine.kept.has_value());
    Workgroup const& kept = *engine.kept;
    EXPECT_TRUE(static_cast<bool>(kept));
    EXPECT_EQ(kept.getMaxParallelThreadCount(), 3);
    EXPECT_TRUE(kept == fakeWorkgroup(state));

    // A worker joins the engine's copy with a token of its own and leaves with it.
    std::thread worker([&] {
        auto token = kept.makeToken();
        kept.join(token);
        EXPECT_TRUE(static_cast<bool>(token));
        EXPECT_EQ(state->members.load(), 1);
    });
    worker.join();
    EXPECT_EQ(state->members.load(), 0);
    EXPECT_EQ(state->joins.load(), 1);

    // A later empty workgroup keeps the engine's one.
    EXPECT_FALSE((Vesk::Plugin::audioWorkgroupContextChanged<FakeOsWorkgroup, FakeOsToken>(engine, FakeOsWorkgroup{})));
    EXPECT_EQ(engine.calls, 1);
    EXPECT_TRUE(*engine.kept == fakeWorkgroup(state));
}

} // namespace
