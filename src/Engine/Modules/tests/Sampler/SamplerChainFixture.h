#pragma once

// A real engine core over the real sample registry, its resource URIs
// resolved against a temporary user root holding two sine files that
// libsndfile writes: a looping one and a short one.

#include "../EngineChain.h"

#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "SampleManagement/SampleDataRegistry.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

inline constexpr float kAmplitude = 0.5F;
inline constexpr int kLoopStart = 48000;
inline constexpr int kLoopFrames = 1200; // 11 whole periods of 440 Hz

/// A 48 kHz stereo float WAV of a 440 Hz sine of `frames` frames, with a
/// "smpl" loop [kLoopStart, kLoopStart + kLoopFrames) when `looped`.
inline void writeSine(std::filesystem::path const& path, int frames, bool looped)
{
    auto const write = [&](int endOffset) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::vector<float> samples(2 * static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        if (looped) {
            SF_INSTRUMENT instrument{};
            instrument.basenote = 69;
            instrument.loop_count = 1;
            instrument.loops[0] = {SF_LOOP_FORWARD, kLoopStart, static_cast<unsigned>(kLoopStart + endOffset), 0};
            sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
        }
        sf_writef_float(file, samples.data(), frames);
        ASSERT_EQ(sf_close(file), 0);
    };
    write(kLoopFrames - 1);
    if (!looped)
        return;
    // The chunk stores the last frame of the loop; whatever libsndfile makes
    // of its end field, write it so that the bytes say kLoopStart + 1199.
    auto const loops = SampleManagement::testing::smplLoopsInBytes(Codecs::testing::readFile(path));
    ASSERT_EQ(loops.size(), 1u);
    auto const stored = static_cast<int>(loops[0].second) - kLoopStart;
    if (stored != kLoopFrames - 1)
        write(2 * (kLoopFrames - 1) - stored);
    ASSERT_EQ(SampleManagement::testing::smplLoopsInBytes(Codecs::testing::readFile(path)).at(0),
              (std::pair<std::uint64_t, std::uint64_t>{kLoopStart, kLoopStart + kLoopFrames - 1}));
}

inline UniversalMidiPacket note(std::uint32_t status, std::uint32_t key)
{
    return {(4u << 28) | (status << 20) | (key << 8), 0xFFFF0000u};
}

/// Three zones: "low" (keys 57–69 on the sine, root 69, −6 dB), "high"
/// (70–81, root 81, +50 cents) and "short" (key 90 on the short file).
inline std::string const samplerMapping =
    R"({"version":1,"zones":[)"
    R"({"id":"low","sample":"user://sine.wav","lokey":57,"hikey":69,"pitch_keycenter":69,"gainDb":-6},)"
    R"({"id":"high","sample":"user://sine.wav","lokey":70,"hikey":81,"pitch_keycenter":81,"pitchCents":50},)"
    R"({"id":"short","sample":"user://short.wav","lokey":90,"hikey":90,"pitch_keycenter":90}],)"
    R"("velocitycrossfades":[]})";

/// The files, the registry with this process as its instance, the path
/// wrapper over the user root and a chain over it.
struct SamplerChainRig {
    static constexpr std::string_view sampler = "sampler";

    SamplerChainRig()
    {
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(factory);
        writeSine(user / "sine.wav", 4 * 48000, true);
        writeSine(user / "short.wav", 24000, false);
    }

    Morvel::Testing::TemporaryDirectory top;
    std::filesystem::path user = top / "user";
    std::filesystem::path factory = top / "factory";
    std::shared_ptr<SampleManagement::SampleDataRegistry> registry =
        std::make_shared<SampleManagement::SampleDataRegistry>();
    std::unique_ptr<SampleManagement::AbstractInstanceHandle> handle = registry->registerInstance("chain");
    SampleManagement::SampleRegistryPathWrapper samples{
        registry, [this] { return boost::filesystem::path(factory.string()); },
        [this] { return boost::filesystem::path(user.string()); },
        [this] { return boost::filesystem::path(user.string()); }};
    Chain chain{256,
                [this](std::string_view uri) { return Uri::resolveResourceUri(uri, user.string(), factory.string(), {}); },
                &samples};
};

} // namespace Vesk::Engine::Testing
