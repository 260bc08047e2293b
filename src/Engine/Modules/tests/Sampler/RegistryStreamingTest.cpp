/*
 * Plays a 10 s noise file through one voice that reads from the streaming registry, and compares
 * the output with the file sample by sample. For each block the loop drains deliveries, renders,
 * queues requests through the step and then lets the registry serve them, so data asked for in one
 * block can reach the voice in the next.
 */
#include "RegistryStreaming.h"

#include "DSP/Sampler/SampleVoice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Vesk::Engine {
namespace {

// One voice plays a 10 s stereo file that the registry holds only its
// preload of, the requests of every block served after the block (the
// registry's offline transfer), as a processor's blocks do it.
TEST(RegistryStreaming, AVoiceStreamsA10SecondFileFromItsPreloads)
{
    constexpr std::uint64_t frames = 480000;
    constexpr std::size_t block = 512;
    Testing::RegistryStreaming stream(2, frames, {SampleManagement::PreloadStartWithRate{0, 1.0F}});
    stream.handle->afterProcess(true); // one served block delivers the preloads
    stream.drain();
    auto const& preloaded = *stream.registration->sampleMap.samples[0].fragmentCache;
    ASSERT_EQ(preloaded.size(), 1u);
    EXPECT_EQ(preloaded.begin()->first, 4800u) << "0.1 s at speed 1";

    auto start = startVoiceStream(*stream.registration, 0);
    ASSERT_TRUE(start);
    StreamReaderPredictor& reader = start->reader;
    auto const cell = std::make_shared<SampleManagement::GenerationCounter>(1);
    using Voice = DSP::SampleVoice<StreamReaderPredictor, StreamReaderPredictor>;
    Voice voice(reader, reader, 2, 48000.0F, Voice::Setup{0, frames - 1, 1.0F, {}, {}});
    StreamRequestStep const step(stream.registration, &stream.owner, 48000.0F, block);

    std::vector<float> out;
    std::vector<float> rendered(2 * block);
    std::uint64_t mostHeld = 0;
    while (voice.active()) {
        stream.drain();
        float const gain = voice.renderInPlaceDeferredGain({block, rendered.data()});
        // The gain is returned, not applied, so it is multiplied in here.
        for (float s : rendered)
            out.push_back(s * gain);
        ASSERT_FALSE(voice.sourceFailed());
        step.run(reader, 0, 1, cell);
        std::uint64_t held = 0;
        // The cache is keyed by a fragment's end frame; an entry without a buffer holds no audio
        // and counts as 0.
        for (auto const& [end, entry] : reader.cache)
            held += entry.payload.buffer() != nullptr ? end - entry.start : 0;
        mostHeld = std::max(mostHeld, held);
        stream.handle->afterProcess(true);
    }
    ASSERT_GE(out.size(), 2 * (frames + 3));
    std::uint64_t mismatches = 0;
    // The samples are interleaved stereo, so the delay of 3 frames is an offset of 6.
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        mismatches += out[i + 6] != stream.file[i] ? 1 : 0;
    EXPECT_EQ(mismatches, 0u) << "the file, delayed by 3 frames";
    EXPECT_EQ(std::count(out.begin(), out.begin() + 6, 0.0F), 6);
    EXPECT_LT(mostHeld, 32768u) << "the voice holds its windows, not the file";
}

} // namespace
} // namespace Vesk::Engine
