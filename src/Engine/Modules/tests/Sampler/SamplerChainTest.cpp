// The Multi Sampler inside a real engine core with the real sample
// registry: MIDI input -> Multi Sampler -> audio output, its mapping set by
// the UI's property message over files that libsndfile writes into a user
// root, every load and stream request served between blocks.

#include "../EngineChain.h"

#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "SampleManagement/SampleDataRegistry.h"

#include "SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using Testing::Chain;

constexpr float kAmplitude = 0.5F;
constexpr int kLoopStart = 48000;
constexpr int kLoopFrames = 1200; // 11 whole periods of 440 Hz

/// A 48 kHz stereo float WAV of a 440 Hz sine of `frames` frames, with a
/// "smpl" loop [kLoopStart, kLoopStart + kLoopFrames) when `looped`.
void writeSine(std::filesystem::path const& path, int frames, bool looped)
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

UniversalMidiPacket note(std::uint32_t status, std::uint32_t key)
{
    return {(4u << 28) | (status << 20) | (key << 8), 0xFFFF0000u};
}

/// Peak level from the RMS of a stretch of sine.
double level(std::vector<float> const& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(2.0 * sum / static_cast<double>(x.size()));
}

double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

struct SamplerChain : ::testing::Test {
    static constexpr std::string_view sampler = "sampler";

    SamplerChain()
    {
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(factory);
        writeSine(user / "sine.wav", 4 * 48000, true);
        writeSine(user / "short.wav", 24000, false);
    }

    /// `blocks` blocks, none allocating, each followed by the registry
    /// serving what it asked (offline, so before the next block).
    void play(int blocks, bool timer = false)
    {
        for (int i = 0; i < blocks; ++i) {
            {
                Morvel::Testing::NoAllocationGuard guard;
                chain.core.process(chain.block, Transport::PlayheadInfo{}, false);
                EXPECT_EQ(guard.allocations(), 0u);
                EXPECT_EQ(guard.deallocations(), 0u);
            }
            handle->afterProcess(true);
            if (timer)
                chain.core.onTimer();
        }
    }

    std::size_t deadlinesMissed() const
    {
        std::size_t count = 0;
        for (auto const& record : chain.changes->records)
            if (auto const* m = record.getIf<GenericMessage>(); m != nullptr && m->message == "DFD deadline missed")
                ++count;
        return count;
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

TEST_F(SamplerChain, NotesPlayTheMappedSamplesInTuneAndAnAuditionRunsToItsEnd)
{
    chain.build({{sampler, ScriptableSamplerModule::kindId}});
    std::string const mapping =
        R"({"version":1,"zones":[)"
        R"({"id":"low","sample":"user://sine.wav","lokey":57,"hikey":69,"pitch_keycenter":69,"gainDb":-6},)"
        R"({"id":"high","sample":"user://sine.wav","lokey":70,"hikey":81,"pitch_keycenter":81,"pitchCents":50},)"
        R"({"id":"short","sample":"user://short.wav","lokey":90,"hikey":90,"pitch_keycenter":90}],)"
        R"("velocitycrossfades":[]})";
    chain.core.onPropertyMessage(std::string(sampler), "SampleMappings", PropertyValue{JSONString{mapping}});
    ASSERT_TRUE(chain.errors->records.empty());
    chain.set(sampler, "mainVolume", -3.0F);
    play(1, true); // the preloads arrive

    struct Row {
        std::uint32_t key;
        double frequency;
        double gainDb;
    };
    for (auto const& row : {Row{69, 440.0, -9.0}, Row{57, 220.0, -9.0}, Row{81, 440.0 * std::pow(2.0, 50.0 / 1200.0), -3.0}}) {
        SCOPED_TRACE(row.key);
        chain.hostMidi.push_back({0, note(9, row.key)});
        play(150); // 0.8 s: into the loop of the low notes
        auto const left = chain.last(9600, 0);
        auto const right = chain.last(9600, 1);
        EXPECT_EQ(left, right);
        double const cents = 1200.0 * std::log2(Testing::crossingFrequency(left) / row.frequency);
        EXPECT_NEAR(cents, 0.0, 0.1);
        EXPECT_NEAR(dB(level(left) / kAmplitude), row.gainDb, 0.1);

        chain.hostMidi.push_back({0, note(8, row.key)});
        play(2); // the release takes 0.01 s = 480 frames of these 512
        auto const release = chain.last(512, 0);
        EXPECT_NE(release[470], 0.0F) << "a fade, not a cut";
        EXPECT_TRUE(std::all_of(release.begin() + 480, release.end(), [](float v) { return v == 0.0F; }));
    }
    chain.core.onTimer();
    EXPECT_EQ(deadlinesMissed(), 0u);

    chain.changes->records.clear();
    chain.core.onZonePreviewStart(std::string(sampler), "short", "s1", false);
    play(120, true); // 0.64 s: past the 0.5 s file
    std::vector<std::string> states;
    std::vector<double> positions;
    for (auto const& record : chain.changes->records) {
        if (auto const* s = record.getIf<ZonePreviewStatusChanged>())
            states.push_back(s->state + "/" + s->reason);
        else if (auto const* p = record.getIf<ZonePreviewPositionChanged>())
            positions.push_back(p->position);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"playing/requested", "stopped/naturalEnd"}));
    ASSERT_GE(positions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_LT(positions.front(), positions.back());
    // The audition's middle, on the preview bus mixed into the output.
    std::vector<float> const audition(chain.recording[0].begin() + static_cast<std::ptrdiff_t>(chain.recorded[0] - 120 * 256 + 4800),
                                      chain.recording[0].begin() + static_cast<std::ptrdiff_t>(chain.recorded[0] - 120 * 256 + 4800 + 9600));
    EXPECT_NEAR(1200.0 * std::log2(Testing::crossingFrequency(audition) / 440.0), 0.0, 0.1);
    EXPECT_EQ(deadlinesMissed(), 0u);
}

} // namespace
} // namespace Vesk::Engine
