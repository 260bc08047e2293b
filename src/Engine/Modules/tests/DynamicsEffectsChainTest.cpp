// The gain, compressor, filter and parametric EQ inside a real engine core,
// between the signal generator and the audio output, driven by UI parameter
// and property messages and measured by direct DFT bins of what the host
// receives.

#include "EngineChain.h"

#include "Engine/Modules/DynamicRangeCompressionModule.h"
#include "Engine/Modules/FilterModule.h"
#include "Engine/Modules/GainModule.h"
#include "Engine/Modules/ParametricEqModule.h"
#include "Engine/Processors/DynamicRangeCompressionProcessor.h"
#include "Engine/Processors/GainProcessor.h"
#include "Engine/Processors/ParametricEqProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace Vesk::Engine {
namespace {

using namespace Testing;

double dB(double ratio) { return 20.0 * std::log10(ratio); }

/// A chain with the effect, the tone on at `volume` dB and `hz`, run until it plays steadily.
void start(Chain& chain, std::string_view kind, float volume, float hz)
{
    chain.build(kind);
    chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
    chain.set(toneId, "Volume", volume);
    chain.set(toneId, "Frequency", hz);
}

/// The left amplitude of `hz` over the last 4800 frames after `blocks` more blocks.
double measure(Chain& chain, double hz, int blocks)
{
    chain.render(blocks);
    chain.core.onTimer();
    return amplitudeAt(chain.last(4800), hz);
}

std::complex<double> z1(double hz) { return std::polar(1.0, -2.0 * std::numbers::pi * hz / sampleRate); }

TEST(DynamicsEffectsChain, GainLevelAndHardLeftPan)
{
    Chain chain;
    start(chain, GainModule::kindId, -6.0f, 440.0f);
    double const generator = measure(chain, 440.0, 40) / panGain(0.5f);
    chain.set(effectId, "G1", -6.0f);
    chain.set(effectId, "PAN1", -1.0f);
    double const left = measure(chain, 440.0, 40);
    EXPECT_NEAR(left / generator, 1.4142136 * decibels(-6.0), 1e-3 * decibels(-6.0));
    auto const right = chain.last(4800, 1);
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float x) { return x == 0.0f; }));
}

// The side chain rectifies the channels' mean, takes out its mean (the 10 Hz
// low cut), rectifies again and follows that: the level it sees is the
// engine's own. A tone seen 24 dB above the threshold settles on the gain
// computer's static curve at the level seen.
TEST(DynamicsEffectsChain, CompressorSettlesOnItsStaticCurve)
{
    Chain chain;
    start(chain, DynamicRangeCompressionModule::kindId, 1.7f, 440.0f);
    chain.set(effectId, "THRS", 12.0f);
    double const uncompressed = measure(chain, 440.0, 100);
    chain.set(effectId, "THRS", -30.0f);
    chain.core.onParameterMessage(std::string(effectId), "KNEE", 0ll);
    chain.set(effectId, "RAT", 4.0f);
    chain.render(180);
    auto const& engine =
        static_cast<DynamicRangeCompressionProcessor const&>(*chain.core.getModuleInstance(effectId)->getProcessor())
            .compressor();
    double seen = 0.0; // the mean level seen over the measured window
    for (int block = 0; block < 20; ++block) {
        chain.render(1);
        seen += engine.sideChainLevel() / 20.0;
    }
    double const compressed = amplitudeAt(chain.last(4800), 440.0);
    EXPECT_NEAR(seen, -6.0, 1.0) << "about 24 dB above the threshold";
    EXPECT_NEAR(dB(compressed / uncompressed), (1.0 / 4.0 - 1.0) * (seen - -30.0), 0.5);
}

/// The one-pole coefficient of a cut-off by the Classic or Modern warp, in double.
double onePole(double f, bool modern)
{
    double w = modern ? (f <= 2800.0 ? 3.6457937e-9 * f * f * f - 3.9712104e-6 * f * f + 1.0055883 * f - 0.032237917
                                     : 3.496297e-8 * f * f * f - 7.3323399e-4 * f * f + 6.806917 * f - 11224.374)
                      : 3.237521e-9 * f * f * f - 6.487685e-5 * f * f + 1.0055867 * f - 0.5050076;
    w = std::clamp(w, 10.0, 22000.0);
    return std::exp(-2.0 * std::numbers::pi * w / sampleRate);
}

/// |H| of `poles` one-pole low-pass stages with coefficient a.
double stages(double a, int poles, double hz) { return std::pow(std::abs((1.0 - a) / (1.0 - a * z1(hz))), poles); }

TEST(DynamicsEffectsChain, FilterMatchesTheFourPoleResponseInBothStyles)
{
    Chain chain;
    start(chain, FilterModule::kindId, -40.0f, 440.0f);
    // Reference: one stage at 20 kHz; then four stages at 1000 Hz.
    auto ratio = [&](double hz) {
        chain.core.onParameterMessage(std::string(effectId), "T1", 0ll);
        chain.set(effectId, "F1", 20000.0f);
        double const reference = measure(chain, hz, 260); // past the new filter's one-second glide
        chain.core.onParameterMessage(std::string(effectId), "T1", 3ll);
        chain.set(effectId, "F1", 1000.0f);
        return measure(chain, hz, 40) / reference; // the window after the 10 ms glide
    };
    double const referenceStage = onePole(20000.0, false);
    double const at440 = ratio(440.0);
    EXPECT_NEAR(dB(at440), dB(stages(onePole(1000.0, false), 4, 440.0) / stages(referenceStage, 1, 440.0)), 0.2);
    chain.set(toneId, "Frequency", 4000.0f);
    double const at4000 = ratio(4000.0);
    double const reference4000 = stages(referenceStage, 1, 4000.0);
    EXPECT_NEAR(dB(at4000), dB(stages(onePole(1000.0, false), 4, 4000.0) / reference4000), 0.2);

    double const classic = measure(chain, 4000.0, 0);
    chain.setProperty(effectId, "CM", 1u);
    double const modern = measure(chain, 4000.0, 40);
    EXPECT_NEAR(dB(modern / classic), dB(stages(onePole(1000.0, true), 4, 4000.0) / stages(onePole(1000.0, false), 4, 4000.0)), 0.2);
    EXPECT_GT(dB(modern / classic), 0.5) << "the Modern warp opens the filter";
}

/// The EQ's sections at their defaults (cut 12 dB/oct bands), in double.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double at(double hz) const
    {
        auto const z = z1(hz);
        return std::abs((b0 + z * (b1 + z * b2)) / (1.0 + z * (a1 + z * a2)));
    }
};
Biquad cut(double hz, bool lowPass)
{
    double const K = std::tan(std::numbers::pi * hz / sampleRate), k2 = K * K, q = 0.70710677;
    double const n = 1.0 / (1.0 + K / q + k2), b0 = lowPass ? k2 * n : n;
    return {b0, lowPass ? 2 * b0 : -2 * b0, b0, 2 * (k2 - 1) * n, (1 - K / q + k2) * n};
}
Biquad peak(double hz, double db, double q)
{
    double const v = std::pow(10.0, std::fabs(db) / 20.0), K = std::tan(std::numbers::pi * hz / sampleRate), k2 = K * K;
    double const num = db >= 0 ? v : 1.0, den = db >= 0 ? 1.0 : v, n = 1.0 / (1.0 + den * K / q + k2);
    return {(1 + num * K / q + k2) * n, 2 * (k2 - 1) * n, (1 - num * K / q + k2) * n, 2 * (k2 - 1) * n, (1 - den * K / q + k2) * n};
}
double eqResponse(double hz, double gain3, bool lowShelving)
{
    double h = peak(370, 0, 1).at(hz) * peak(740, 0, 1).at(hz) * peak(1000, gain3, 1).at(hz) * peak(4500, 0, 1).at(hz);
    h *= lowShelving ? 1.0 : cut(50, false).at(hz); // a 0 dB shelf is flat
    return h * cut(12000, true).at(hz);
}

ParametricEqProcessor const& eqProcessor(Chain const& chain)
{
    return static_cast<ParametricEqProcessor const&>(*chain.core.getModuleInstance(effectId)->getProcessor());
}

TEST(DynamicsEffectsChain, ParametricEqMatchesTheProductOfItsSections)
{
    Chain chain;
    start(chain, ParametricEqModule::kindId, -20.0f, 1000.0f);
    chain.set(effectId, "FP3", 1000.0f);
    double const flat = measure(chain, 1000.0, 100);
    chain.set(effectId, "GP3", 12.0f);
    double const boosted = measure(chain, 1000.0, 40); // the window after the 1536-frame transition
    EXPECT_NEAR(dB(boosted / flat), dB(eqResponse(1000, 12, false) / eqResponse(1000, 0, false)), 0.05);

    chain.set(toneId, "Frequency", 40.0f);
    double const cutAt40 = measure(chain, 40.0, 40);
    chain.setProperty(effectId, "LowTypeDbOctave", 3u); // "Shelving": a new processor
    EXPECT_TRUE(eqProcessor(chain).equaliser().lowShelving());
    EXPECT_EQ(eqProcessor(chain).processingSettings().blockSize, 256u) << "replaced for the engine's block size";
    double const shelfAt40 = measure(chain, 40.0, 100);
    EXPECT_NEAR(dB(cutAt40 / shelfAt40), dB(eqResponse(40, 12, false) / eqResponse(40, 12, true)), 0.05);
    EXPECT_LT(dB(cutAt40 / shelfAt40), -3.0) << "the cut's response at 40 Hz";
}

TEST(DynamicsEffectsChain, AnEqSlopeChangeAt128FramesPlaysTheProcessorItBuilt)
{
    Chain chain(128);
    start(chain, ParametricEqModule::kindId, -20.0f, 1000.0f);
    auto& module = *chain.core.getModuleInstance(effectId);
    auto const before = module.getProcessor();
    chain.setProperty(effectId, "HighTypeDbOctave", 2u);
    auto const& processor = eqProcessor(chain);
    EXPECT_NE(&processor, before.get());
    EXPECT_EQ(processor.processingSettings().blockSize, 128u);
    EXPECT_EQ(processor.equaliser().highCut().kernel(0).sections, 4u);
    EXPECT_GT(measure(chain, 1000.0, 100), 0.05);
    EXPECT_EQ(&eqProcessor(chain), &processor);
}

} // namespace
} // namespace Vesk::Engine
