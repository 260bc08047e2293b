// The distortion and the grit inside a real engine core: MIDI input ->
// signal generator -> effect -> audio output.
#include "EngineChain.h"

#include "Engine/Modules/DistortionModule.h"
#include "Engine/Modules/GritModule.h"

namespace Vesk::Engine {
namespace {

using namespace Testing;

/// The amplitude of the sinusoid in bin `k` of a direct DFT of `x` (bin 0: the mean).
double binAmplitude(std::vector<float> const& x, std::size_t k)
{
    std::complex<double> sum;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(x.size()));
    }
    return (k == 0 ? 1.0 : 2.0) * std::abs(sum) / static_cast<double>(x.size());
}

/// The tone at -6 dB through the chain, past every ramp and fade, then 4800
/// samples: 44 periods of 440 Hz.
std::vector<float> playTone(Chain& chain)
{
    chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
    chain.set(toneId, "Volume", -6.0f);
    chain.render(40); // past the gain ramps and the grit's construction fade
    chain.core.onTimer();
    chain.render(19);
    return chain.last(4800);
}

TEST(EngineChain, DistortionOnClassicHardWithPreBoostShowsOddHarmonicsAndNoDcOffset)
{
    Chain chain;
    chain.build(DistortionModule::kindId);
    chain.core.onParameterMessage(std::string(effectId), "SHP", 4LL); // "Classic Hard"
    chain.set(effectId, "GN", 24.0f);
    auto const window = playTone(chain);
    ASSERT_TRUE(chain.errors->records.empty());

    double const fundamental = binAmplitude(window, 44);
    EXPECT_GT(fundamental, 0.01);
    for (std::size_t odd : {132u, 220u}) {
        EXPECT_GT(binAmplitude(window, odd), 0.01 * fundamental) << "harmonic bin " << odd;
    }
    for (std::size_t even : {88u, 176u, 264u}) {
        EXPECT_LT(binAmplitude(window, even), 1e-3 * fundamental) << "harmonic bin " << even;
    }
    EXPECT_LT(binAmplitude(window, 0), 1e-4 * fundamental) << "no DC offset";
}

TEST(EngineChain, GritAtDriveZeroPassesTheTone)
{
    Chain plain;
    plain.build();
    auto const tone = playTone(plain);

    Chain chain;
    chain.build(GritModule::kindId);
    auto const window = playTone(chain);
    ASSERT_TRUE(chain.errors->records.empty());
    EXPECT_EQ(analyse(window).peakBin, 44u);
    EXPECT_EQ(window, tone) << "the same samples as without the effect";
}

} // namespace
} // namespace Vesk::Engine
