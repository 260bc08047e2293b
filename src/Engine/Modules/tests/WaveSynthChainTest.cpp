// The wave synth inside a real engine core: MIDI input -> wave synth -> audio
// output, built by a grid change and played from the UI's keyboard.

#include "EngineChain.h"

#include "Engine/Modules/WavetableSynthModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using namespace Testing;

constexpr std::string_view synthId = "wave";

struct WaveChain : Chain {
    WaveChain()
    {
        build({{synthId, WavetableSynthModule::kindId}});
        // A sine-only patch: three "Sine" waves, modulation off, the filter wide open.
        for (auto const* wave : {"WAVE_L", "WAVE_C", "WAVE_R"}) {
            choose(wave, 0);
        }
        choose("MOD1_TARGET", 0);
        choose("MOD2_TARGET", 0);
        choose("FILTER_MODE", 3);
        set(synthId, "FILTER_CONTOUR", 0.0f);
        set(synthId, "FILTER_INTERVAL", 36.0f);
        set(synthId, "FILTER_RESO", 0.0f);
        set(synthId, "ENV_SUSTAIN", 1.0f);
        render(2);
    }
    void choose(std::string_view id, long long option)
    {
        core.onParameterMessage(std::string(synthId), std::string(id), option);
    }
    bool allZero(std::vector<float> const& x) const
    {
        return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
    }
};

TEST(EngineChain, TheWaveSynthPlaysASineInTuneAndEndsInExactSilence)
{
    WaveChain chain;
    ASSERT_TRUE(chain.errors->records.empty());
    EXPECT_TRUE(chain.allZero(chain.last(blockSize)));

    chain.core.onMidiMessage({0x90, 69, 127});
    chain.render(40); // past attack, hold and decay
    // 4800 samples are 44 periods of 440 Hz: bin 44.
    auto const left = chain.last(4800);
    auto const right = chain.last(4800, 1);
    auto const spectrum = analyse(left);
    EXPECT_EQ(spectrum.peakBin, 44u);
    // The filter's stages saturate a little (a third harmonic near -27 dB).
    EXPECT_LT(spectrum.restToPeak, 1e-2);
    EXPECT_NEAR(crossingFrequency(left), 440.0, 0.01);
    EXPECT_GT(spectrum.amplitude, 0.1);
    EXPECT_EQ(left, right) << "no spread: both channels at sqrt 1/2";

    chain.core.onMidiMessage({0x80, 69, 0});
    chain.render(20); // the 100 ms release is 4800 samples
    EXPECT_FALSE(chain.allZero(chain.last(20 * blockSize))) << "the release is heard";
    chain.render(4);
    EXPECT_TRUE(chain.allZero(chain.last(2 * blockSize)));
    EXPECT_TRUE(chain.allZero(chain.last(2 * blockSize, 1)));
    EXPECT_TRUE(chain.errors->records.empty());
}

TEST(EngineChain, AWaveChangeWhileNotesSoundIsHeardFromTheNextSixteenFrameBoundary)
{
    WaveChain changed, plain;
    for (auto* chain : {&changed, &plain}) {
        chain->core.onMidiMessage({0x90, 57, 100});
        chain->core.onMidiMessage({0x90, 64, 100});
        chain->render(10);
    }
    ASSERT_EQ(changed.last(blockSize), plain.last(blockSize)) << "two equal engines play the same";
    changed.choose("WAVE_C", 2); // Saw in the centre, where morph 0 reads
    changed.choose("WAVE_L", 2);
    changed.choose("WAVE_R", 2);
    changed.render(1);
    plain.render(1);
    auto const a = changed.last(blockSize);
    auto const b = plain.last(blockSize);
    // The change lands at the block start, a 16-frame boundary of the synth's
    // grid: the first frame of the boundary already reads the new tables.
    std::size_t first = 0;
    while (first < blockSize && a[first] == b[first]) {
        ++first;
    }
    EXPECT_LT(first, 16u);
    EXPECT_NE(a, b);
}

TEST(EngineChain, ASixteenNoteChordIntoEightVoicesStaysFinite)
{
    WaveChain chain;
    chain.core.onPropertyMessage(std::string(synthId), "MaxVoices", PropertyValue{8});
    ASSERT_TRUE(chain.errors->records.empty());
    for (int i = 0; i < 3; ++i) {
        chain.render(1);
        chain.core.onTimer();
    }
    for (std::uint8_t n = 0; n < 16; ++n) {
        chain.core.onMidiMessage({0x90, static_cast<std::uint8_t>(48 + n), 110});
    }
    chain.render(20);
    auto const left = chain.last(20 * blockSize);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_GT(analyse(chain.last(4096)).amplitude, 0.0);
}

} // namespace
} // namespace Vesk::Engine
