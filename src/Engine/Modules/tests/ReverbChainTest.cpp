// The reverb inside a real engine core: MIDI input -> noise generator ->
// reverb -> audio output, driven by the UI's parameter messages.

#include "EngineChain.h"

#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Modules/ReverbModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace Vesk::Engine {
namespace {

using namespace Testing;

constexpr std::string_view noiseId = "noise";
constexpr std::string_view reverbId = "reverb";

double energy(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        sum += double(x[i]) * x[i];
    }
    return sum;
}

TEST(EngineChain, NoiseThroughTheReverbLeavesATailThatEndsInExactZeros)
{
    Chain chain;
    chain.build({{noiseId, NoiseGeneratorModule::kindId}, {reverbId, ReverbModule::kindId}});
    auto const& left = chain.recording[0];

    // 200 ms of noise.
    chain.core.onParameterMessage(std::string(noiseId), "OnOff", true);
    chain.set(noiseId, "Volume", -6.0f);
    chain.render(38);
    chain.core.onParameterMessage(std::string(noiseId), "OnOff", false);
    chain.render(1);
    std::size_t const stopped = chain.recorded[0];
    ASSERT_GT(energy(left, stopped - 9600, stopped), 0.0);

    // The tail sounds on and decays.
    chain.render(40);
    std::size_t const mid = chain.recorded[0];
    double const early = energy(left, stopped, stopped + 4800);
    double const later = energy(left, mid - 4800, mid);
    EXPECT_GT(later, 0.0);
    EXPECT_LT(later, early);

    // A room change mid-tail: finite, still sounding.
    chain.core.onParameterMessage(std::string(reverbId), "TPS1", 0LL);
    chain.render(20);
    std::size_t const switched = chain.recorded[0];
    EXPECT_TRUE(std::all_of(left.begin() + mid, left.begin() + switched, [](float v) { return std::isfinite(v); }));
    EXPECT_GT(energy(left, mid, switched), 0.0);

    // Long after, the output is exact zeros: the tail died, 48000 silent input samples passed.
    while (chain.recorded[0] + blockSize <= left.size()) {
        chain.render(1);
    }
    std::size_t const end = chain.recorded[0];
    auto const lastSound = std::find_if(left.rbegin() + static_cast<std::ptrdiff_t>(left.size() - end), left.rend(),
                                        [](float v) { return v != 0.0f; });
    auto const zerosFrom = static_cast<std::size_t>(left.rend() - lastSound);
    EXPECT_GT(zerosFrom, switched);
    EXPECT_GE(zerosFrom, stopped + 48000);
    EXPECT_LT(std::fabs(left[zerosFrom - 1]), 1e-5f) << "the tail had died away";
    EXPECT_GE(end - zerosFrom, std::size_t{48000}) << "the zeros last";
    EXPECT_TRUE(std::all_of(chain.recording[1].begin() + static_cast<std::ptrdiff_t>(zerosFrom + blockSize),
                            chain.recording[1].begin() + static_cast<std::ptrdiff_t>(end),
                            [](float v) { return v == 0.0f; }));
}

} // namespace
} // namespace Vesk::Engine
