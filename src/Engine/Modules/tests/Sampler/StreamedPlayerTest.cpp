/*
 * Runs the stereo player on the streaming reader, from the requests a voice makes to the data that
 * comes back. Each block follows one cycle: deliver waiting data, render, then let the request
 * step look at the voices' new positions and ask for what they will need. One test lets the real
 * registry serve those requests and checks the mix against the file. The other leaves them
 * unanswered and follows the dry voices into the notification queue.
 */
#include "RegistryStreaming.h"

#include "Engine/Processors/Sampler/StereoSamplePlayer.h"
#include "Engine/Processors/Sampler/ZonePreview.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Vesk::Engine {
namespace {

using Player = StereoSamplePlayer<StreamReaderPredictor>;
static_assert(PreviewStreamReader<StreamReaderPredictor>, "the zone preview plays from the streamed reader too");

// Everything else keeps its default, so the voice has no loop. As elsewhere the play end is the
// last frame itself, hence the frames - 1 of the callers.
SampleVoiceSetup plainSetup(std::uint64_t playStart, std::uint64_t playEnd)
{
    SampleVoiceSetup setup;
    setup.playStart = playStart;
    setup.playEnd = playEnd;
    return setup;
}

// Two voices of the player stream one stereo file from the real registry,
// each started from the zone's preloads, the requests of each block served
// after it: the mix is the sum of the file from both start frames, delayed
// by 3 frames, and no voice runs dry.
TEST(StreamedPlayer, TwoVoicesStreamTheirSampleThroughThePlayer)
{
    constexpr std::uint64_t frames = 96000;
    constexpr std::uint64_t second = 48000;
    constexpr std::size_t block = 256;
    // Each voice's start frame gets a preload of its own; the second voice starts in the middle of
    // the file and could not begin from the data at frame 0.
    Testing::RegistryStreaming stream(
        2, frames, {SampleManagement::PreloadStartWithRate{0, 1.0F}, SampleManagement::PreloadStartWithRate{second, 1.0F}});
    // The preloads must be in the registration before the voices start: a voice copies the
    // sample's cache when it starts, and preloads that come later do not reach that copy.
    stream.handle->afterProcess(true);
    stream.drain();

    Player player(4);
    player.reset(48000.0F, block);
    for (std::uint64_t start : {std::uint64_t{0}, second}) {
        auto voice = startVoiceStream(*stream.registration, 0);
        ASSERT_TRUE(voice);
        player.triggerVoice(0, plainSetup(start, frames - 1), std::move(voice->reader), voice->streamKey);
    }
    StreamRequestStep const step(stream.registration, &stream.owner, 48000.0F, block);
    std::vector<float> left(block), right(block), mixedLeft, mixedRight;
    float* const channels[2]{left.data(), right.data()};
    std::size_t dry = 0;
    // Draining before each block takes the timing of the loader threads out of the test: what the
    // last step asked for has been served when the player reads again.
    while (!player.voices().empty()) {
        stream.drain();
        player.blockFillStereo(channels, block, dry);
        mixedLeft.insert(mixedLeft.end(), left.begin(), left.end());
        mixedRight.insert(mixedRight.end(), right.begin(), right.end());
        // Runs after the fill, so the windows start at the positions the voices have just reached.
        step.runForVoices(player);
        stream.handle->afterProcess(true);
    }
    EXPECT_EQ(dry, 0u);
    // The loop ends when both voices have left. The last file frame comes out 3 frames late, so
    // anything shorter means a voice stopped early.
    ASSERT_GE(mixedLeft.size(), frames + 3);
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        float expectedLeft = stream.file[2 * i];
        float expectedRight = stream.file[2 * i + 1];
        // The second voice runs out of file halfway: at i = 47999 it adds frame 95999, and from i
        // = 48000 the first voice plays alone.
        if (i + second < frames) {
            expectedLeft += stream.file[2 * (i + second)];
            expectedRight += stream.file[2 * (i + second) + 1];
        }
        // Counts the wrong frames instead of asserting on each, so a fault gives one number and
        // not thousands of messages.
        off += std::abs(mixedLeft[i + 3] - expectedLeft) > 1e-6F || std::abs(mixedRight[i + 3] - expectedRight) > 1e-6F;
    }
    EXPECT_EQ(off, 0u);
}

// Looping voices whose loop data never comes run dry; a block in which the
// player retires two of them reports one missed deadline.
TEST(StreamedPlayer, LoopingVoicesThatRunDryGiveOneMissedDeadlinePerBlock)
{
    auto registration = std::make_shared<SampleManagement::SampleMapRegistration>();
    registration->sampleMap.samples.resize(1);
    auto& cache = registration->sampleMap.samples[0].fragmentCache.emplace(Audio::DynamicChannelsTag{1}, 100000);
    SampleManagement::SampleBuffer buffer(600, Audio::DynamicChannelsTag{1});
    std::fill(buffer.data().get(), buffer.data().get() + 600, 0.25F);
    // Only frames 0 to 599 of 100000 ever exist. The flag marks them as a preload, which eviction
    // leaves in place.
    cache.addFragment(0, SampleManagement::SampleFragment(Audio::makeSharedSampleBuffer(std::move(buffer)), true));

    Player player(4);
    player.reset(48000.0F, 128);
    auto looping = plainSetup(0, 99999);
    looping.loop = {DSP::LoopMode::loop, 200, 5000, 0, 1.0F};
    auto once = plainSetup(0, 99999);
    // Three voices in a player of four, so none is stolen. The two looping ones have the same
    // setup and start together, and therefore run dry in the same block.
    for (auto const& setup : {looping, looping, once}) {
        auto voice = startVoiceStream(*registration, 0);
        player.triggerVoice(0, setup, std::move(voice->reader), voice->streamKey);
    }
    // Only the address matters: it tells the registration's users apart.
    int owner = 0;
    StreamRequestStep const step(registration, &owner, 48000.0F, 128);
    std::vector<float> left(128), right(128);
    float* const channels[2]{left.data(), right.data()};
    std::vector<std::size_t> dryPerBlock;
    std::vector<std::size_t> reports;
    // Reserved up front because the vectors are filled inside the guarded loop, where a growing
    // vector would count as an allocation of the audio path.
    dryPerBlock.reserve(12);
    reports.reserve(12);
    RealtimeNotificationQueue queue;
    {
        Morvel::Testing::NoAllocationGuard guard;
        for (int k = 0; k < 12 && !player.voices().empty(); ++k) {
            // Starts at 0 for each block because the player adds to it; carried over, the count
            // would report the same voices again.
            std::size_t dry = 0;
            player.blockFillStereo(channels, 128, dry);
            step.runForVoices(player); // requests go out, nothing serves them
            reportDryVoices(queue, dry);
            dryPerBlock.push_back(dry);
            // Nothing empties the queue, so its size is the running total of reports.
            reports.push_back(queue.size());
        }
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_TRUE(player.voices().empty());
    std::size_t total = 0;
    for (auto d : dryPerBlock)
        total += d;
    EXPECT_EQ(total, 2u) << "the voice without loop ends without counting";
    auto const block = std::find(dryPerBlock.begin(), dryPerBlock.end(), 2u);
    ASSERT_NE(block, dryPerBlock.end()) << "both looping voices leave in one block";
    auto const at = static_cast<std::size_t>(block - dryPerBlock.begin());
    // The difference to the block before gives the reports of this block alone: two voices
    // retired, one report. The first block has no predecessor, so its total counts as it is.
    EXPECT_EQ(reports[at] - (at == 0 ? 0 : reports[at - 1]), 1u);
    EXPECT_EQ(reports.back(), 1u) << "blocks without dry voices report nothing";
}

} // namespace
} // namespace Vesk::Engine
