/*
 * Stresses the lock between requests and rendering by running both at once without any waiting for
 * each other. One thread renders a fixed number of blocks while the test's own thread writes
 * random requests and polls the published words. Since the interleaving differs from run to run,
 * only properties that hold at every moment are asserted, not particular results.
 */
#include "ZonePreviewFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

// The message thread writes requests and polls what the audio thread
// publishes while the audio thread renders blocks of two processors of
// different mapping generations.
TEST(ZonePreviewThreadsTest, RequestsAndPollsRaceWithRendering)
{
    constexpr std::uint64_t frames = 24000;
    auto const samples = noise(2 * frames, 21);
    auto const registration = registrationOf(samples, {{0, frames}});
    // The zones cover a natural end, an endless loop and a missing sample. A start may also pick
    // index 3, which is beyond the list.
    std::vector<SingleVoiceMapping> const zones{
        zoneOf(0, 0, 4799),
        zoneOf(0, 0, frames - 1, {Vesk::DSP::LoopMode::loop, 1000, 9999, 256, 1.0F}),
        zoneOf(1, 0, 999),
    };
    Preview preview{ProcessingSettings{48000.0F, 128}};
    std::atomic<bool> done{false};

    std::thread audio([&] {
        std::vector<float> left(128), right(128);
        for (int block = 0; block < 4000; ++block) {
            // The generation alternates every 50 blocks, so requests often have to wait for a
            // matching block.
            auto const generation = static_cast<std::uint16_t>(1 + (block / 50) % 2);
            // Every 997th block, beginning with block 0, is not real-time and cuts off whatever is
            // sounding.
            preview.render({generation, &zones, registration.get(), block % 997 == 0, 128, left.data(), right.data()});
        }
        done.store(true);
    });

    std::mt19937 random(5);
    std::uint64_t polls = 0;
    while (!done.load()) {
        auto const generation = static_cast<std::uint16_t>(1 + random() % 2);
        switch (random() % 4) {
        case 0:
            preview.start(generation, random() % 4, random() % 2 == 0 ? ZonePreviewMode::zone : ZonePreviewMode::loop);
            break;
        case 1:
            preview.stop(ZonePreviewEndReason::requested);
            break;
        case 2:
            preview.onMappingCommitted(generation, random() % 3, static_cast<ZonePreviewTransition>(random() % 4),
                                       ZonePreviewEndReason::none);
            break;
        default:
            break;
        }
        auto const status = preview.status();
        auto const inUse = preview.registrationsInUse();
        (void)preview.playheadFrames();
        // Before the first block the word is 0 and names generation 0, which the check below would
        // reject.
        if (status.published == 1) {
            ASSERT_LE(static_cast<unsigned>(status.state), 2U);
            ASSERT_TRUE(status.renderedGeneration == 1 || status.renderedGeneration == 2);
        }
        for (auto const* used : inUse)
            ASSERT_TRUE(used == nullptr || used == registration.get());
        ++polls;
        std::this_thread::yield();
    }
    // After the join the last block's status is visible here, so the final check cannot race.
    audio.join();
    EXPECT_GT(polls, 0U);
    EXPECT_EQ(preview.status().published, 1U);
}

} // namespace
