// The distortion and the grit against two mono "C* Saturate" instances
// (caps, 8 times oversampled static curves): the distortion on "Classic Hard"
// with pre-boost, the grit steady and with a change every block, which keeps
// both of its engines running through back-to-back cross-fades.
#include "EffectBlocks.h"

#include "Bench/Comparison.h"
#include "Bench/ReferencePlugin.h"

#include "Engine/Modules/DistortionModule.h"
#include "Engine/Modules/GritModule.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

using namespace Vesk;

namespace {

void CapsSaturateStereo(benchmark::State& state)
{
    std::array<std::unique_ptr<Bench::LadspaPlugin>, 2> saturate;
    Bench::StereoNoise const input;
    // Both pairs start empty and get their size in the loop below, before their addresses go to
    // the plug-ins. After that they must not be resized, because the ports keep pointing at that
    // memory.
    std::array<std::vector<float>, 2> in, out;
    for (std::size_t c = 0; c < 2; ++c) {
        saturate[c] = std::make_unique<Bench::LadspaPlugin>("caps.so", "Saturate");
        // The same 12 dB that the Distortion benchmark sets as its pre-boost.
        saturate[c]->setControl("gain (dB)", 12.0f);
        in[c].assign(Bench::benchBlockFrames, 0.0f);
        out[c].assign(Bench::benchBlockFrames, 0.0f);
        saturate[c]->connectAudio("in", in[c].data());
        saturate[c]->connectAudio("out", out[c].data());
        saturate[c]->activate();
    }
    for (auto _ : state) {
        for (std::size_t start = 0; start < Bench::benchFramesPerIteration; start += Bench::benchBlockFrames) {
            for (std::size_t c = 0; c < 2; ++c) {
                // Refills the connected buffer in place, so no port has to be connected again
                // between blocks.
                std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), Bench::benchBlockFrames,
                            in[c].begin());
                saturate[c]->run(static_cast<std::uint32_t>(Bench::benchBlockFrames));
            }
            // Makes the output count as used, since no energy is summed here.
            benchmark::DoNotOptimize(out[0].data());
        }
    }
    Bench::reportPerChannelSample(state);
}
BENCHMARK(CapsSaturateStereo)->Unit(benchmark::kMillisecond);

void Distortion(benchmark::State& state)
{
    // The module is configured before EffectBlocks takes it, and the settings then stay fixed for
    // all iterations.
    Engine::DistortionModule module;
    auto const& s = *module.settings();
    Engine::setParameterValue(*s.shape, 4u); // "Classic Hard"
    Engine::setParameterValue(*s.preBoost, Engine::DenormalisedValue<float>{12.0f});
    Engine::setParameterValue(*s.dcBias, Engine::DenormalisedValue<float>{20.0f});
    Bench::EffectBlocks blocks(module);
    Bench::StereoNoise const input;
    for (auto _ : state) {
        blocks.second(input);
    }
    Bench::reportPerChannelSample(state);
}
BENCHMARK(Distortion)->Unit(benchmark::kMillisecond);

// Common to both grit benchmarks, so the changes sent during the run are what sets them apart. The
// drive of 60 lies midway between the 55 and 65 that GritCrossfading sends.
void gritSettings(Engine::GritModule& module)
{
    auto const& s = *module.settings();
    Engine::setParameterValue(*s.drive, Engine::DenormalisedValue<float>{60.0f});
    Engine::setParameterValue(*s.tone, Engine::DenormalisedValue<float>{30.0f});
    Engine::setParameterValue(*s.type, 2u); // "Tube"
}

void GritSteady(benchmark::State& state)
{
    Engine::GritModule module;
    gritSettings(module);
    Bench::EffectBlocks blocks(module);
    Bench::StereoNoise const input;
    blocks.second(input); // past the construction fade
    for (auto _ : state) {
        blocks.second(input);
    }
    Bench::reportPerChannelSample(state);
}
BENCHMARK(GritSteady)->Unit(benchmark::kMillisecond);

void GritCrossfading(benchmark::State& state)
{
    Engine::GritModule module;
    gritSettings(module);
    Bench::EffectBlocks blocks(module);
    Bench::StereoNoise const input;
    for (auto _ : state) {
        // The callback gets the block index and sends a drive value that differs from the one
        // before: 55 on even blocks, 65 on odd ones. One second has 48000 / 64 = 750 blocks, an
        // even count, so the alternation also holds from one iteration to the next.
        blocks.second(input, [&](std::size_t b) {
            blocks.send(0, 0, Engine::DenormalisedValue<float>{b % 2 == 0 ? 55.0f : 65.0f}); // Drive
        });
    }
    Bench::reportPerChannelSample(state);
}
BENCHMARK(GritCrossfading)->Unit(benchmark::kMillisecond);

// The strings have to match the registered function names exactly. All three rows share one
// reference, and the factor for the cross-fading grit is twice that for the steady one.
const Bench::Comparison distortion{"Distortion", "CapsSaturateStereo", 0.4};
const Bench::Comparison gritSteady{"GritSteady", "CapsSaturateStereo", 0.3};
const Bench::Comparison gritCrossfading{"GritCrossfading", "CapsSaturateStereo", 0.6};

} // namespace
