// The in-process hosts themselves: LADSPA and LV2 plug-ins run on stereo
// noise, each checked to give a finite output that is not silent. The LV2
// reverb needs the options feature and has atom ports; the tape delay is a
// plain LV2 plug-in. The same simple delay line through both hosts shows that
// neither host adds a cost of its own to a reference row.
#include "Bench/Comparison.h"
#include "Bench/ReferencePlugin.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

using Vesk::Bench::benchBlockFrames;
using Vesk::Bench::benchFramesPerIteration;
using Vesk::Bench::ReferencePlugin;

// Runs `plugin` over one second of stereo noise per iteration, in 64-frame
// blocks, with the named inputs and outputs (one name per channel; a mono
// plug-in lists one input and one output and sees the left channel).
void runStereo(benchmark::State& state, ReferencePlugin& plugin, std::vector<const char*> inputs,
               std::vector<const char*> outputs)
{
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> output{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    std::array<std::vector<float>, 2> block{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    for (std::size_t c = 0; c < inputs.size(); ++c)
        plugin.connectAudio(inputs[c], block[c].data());
    for (std::size_t c = 0; c < outputs.size(); ++c)
        plugin.connectAudio(outputs[c], output[c].data());
    plugin.activate();

    double energy = 0.0;
    bool finite = true;
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < benchFramesPerIteration; start += benchBlockFrames)
        {
            for (std::size_t c = 0; c < inputs.size(); ++c)
                std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, block[c].begin());
            plugin.run(static_cast<std::uint32_t>(benchBlockFrames));
            for (std::size_t c = 0; c < outputs.size(); ++c)
                for (float v : output[c])
                {
                    energy += double(v) * v;
                    finite = finite && std::isfinite(v);
                }
        }
        benchmark::ClobberMemory();
    }
    if (!finite || !(energy > 0.0))
        state.SkipWithError((plugin.name() + " gave a silent or non-finite output").c_str());
    Vesk::Bench::reportPerChannelSample(state, outputs.size() * benchFramesPerIteration);
}

void LadspaTapStereoEcho(benchmark::State& state)
{
    Vesk::Bench::LadspaPlugin echo("tap_echo.so", "tap_stereo_echo");
    echo.setControl("L Delay [ms]", 250.0f);
    echo.setControl("R/Haas Delay [ms]", 375.0f);
    echo.setControl("L Feedback [%]", 50.0f);
    echo.setControl("R/Haas Feedback [%]", 50.0f);
    runStereo(state, echo, {"Input Left", "Input Right"}, {"Output Left", "Output Right"});
}
BENCHMARK(LadspaTapStereoEcho)->Unit(benchmark::kMillisecond);

void Lv2SwhTapeDelay(benchmark::State& state)
{
    Vesk::Bench::Lv2Plugin tape("http://plugin.org.uk/swh-plugins/tapeDelay");
    tape.setControl("t1d", 0.1f); // tap 1 at 0 dB, 0.1 inch (0.1 s at 1 inch/s) behind the record head
    runStereo(state, tape, {"input"}, {"output"});
}
BENCHMARK(Lv2SwhTapeDelay)->Unit(benchmark::kMillisecond);

void Lv2DragonflyPlate(benchmark::State& state)
{
    Vesk::Bench::Lv2Plugin plate("urn:dragonfly:plate");
    runStereo(state, plate, {"lv2_audio_in_1", "lv2_audio_in_2"}, {"lv2_audio_out_1", "lv2_audio_out_2"});
}
BENCHMARK(Lv2DragonflyPlate)->Unit(benchmark::kMillisecond);

void LadspaSwhDelayLine(benchmark::State& state)
{
    Vesk::Bench::LadspaPlugin delay("delay_1898.so", "delay_n");
    delay.setControl("Max Delay (s)", 1.0f);
    delay.setControl("Delay Time (s)", 0.01f);
    runStereo(state, delay, {"Input"}, {"Output"});
}
BENCHMARK(LadspaSwhDelayLine)->Unit(benchmark::kMillisecond);

void Lv2SwhDelayLine(benchmark::State& state)
{
    Vesk::Bench::Lv2Plugin delay("http://plugin.org.uk/swh-plugins/delay_n");
    delay.setControl("max_delay", 1.0f);
    delay.setControl("delay_time", 0.01f);
    runStereo(state, delay, {"in"}, {"out"});
}
BENCHMARK(Lv2SwhDelayLine)->Unit(benchmark::kMillisecond);

const Vesk::Bench::Comparison sameDelayLine{"Lv2SwhDelayLine", "LadspaSwhDelayLine", 1.25};

} // namespace
