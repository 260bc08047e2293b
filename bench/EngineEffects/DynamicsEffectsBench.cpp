// The gain, compressor, filter and parametric EQ processors at 48 kHz stereo
// in 64-frame blocks, at rest and with a change running, beside their
// references in the same run: a plain constant-gain loop, SWH's SC4
// compressor (LV2), two of fomp's four-pole Moog low-passes (LV2), the bare
// DSP blocks, liquid-dsp's second-order-section IIR filter and a plain
// transposed-direct-form-II loop over the EQ's own sections.
#include "Bench/Comparison.h"
#include "Bench/ReferencePlugin.h"

#include "DSP/DynamicRangeCompressor.h"
#include "DSP/FourStageFilter.h"
#include "Engine/Modules/DynamicRangeCompressionModule.h"
#include "Engine/Modules/FilterModule.h"
#include "Engine/Modules/GainModule.h"
#include "Engine/Modules/ParametricEqModule.h"
#include "Engine/Processors/ParametricEqProcessor.h"

#include <benchmark/benchmark.h>
#include <liquid/liquid.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using namespace Vesk::Engine;
using Vesk::Bench::benchBlockFrames;
using Vesk::Bench::benchFramesPerIteration;
using Vesk::DSP::Filter::Steepness;

// 48000 / 64 = 750. The division must come out even, or runProcessor's warm-up and perSecond would
// cover different parts of the noise.
constexpr std::size_t blocksPerIteration = benchFramesPerIteration / benchBlockFrames;

// Runs `block(start)` for each 64-frame block of one second per iteration.
template <typename Block>
void perSecond(benchmark::State& state, Block&& block)
{
    // `block` is called many times, so it must be repeatable; it receives the first frame of the
    // block, 0, 64, 128 and so on. The callers do their set-up before this call to keep it out of
    // the timing.
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < benchFramesPerIteration; start += benchBlockFrames)
            block(start);
        benchmark::ClobberMemory();
    }
    Vesk::Bench::reportPerChannelSample(state);
}

// A processor's pins for 64-frame blocks, fed from one second of stereo noise.
struct Pins
{
    // Creates the buffers and then registers their addresses under pin numbers that equal their
    // positions. Those pointers lead into this object, so a Pins must not be copied, nor may its
    // deques change size after construction.
    explicit Pins(Processor const& p)
        : audioIn(2, AudioBuffer(benchBlockFrames)), audioOut(2, AudioBuffer(benchBlockFrames)),
          parametersIn(p.numParameterInputPins())
    {
        for (std::uint32_t i = 0; i < 2; ++i)
        {
            audioInPins.push_back({i, &audioIn[i]});
            audioOutPins.push_back({i, &audioOut[i]});
        }
        // One event buffer per parameter input of the processor, present even when nothing is sent
        // to it.
        for (std::uint32_t i = 0; i < parametersIn.size(); ++i)
            parameterPins.push_back({i, &parametersIn[i]});
    }

    // Runs one block: copies the input, processes, then empties the events and notifications.
    // `start` plus 64 must not go beyond the one second of noise.
    void run(Processor& processor, std::size_t start)
    {
        for (std::size_t c = 0; c < 2; ++c)
            std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, audioIn[c].begin());
        // The MIDI and parameter output pin lists are left empty, so these processors run without
        // MIDI and without connected parameter outputs. One empty list can therefore serve as both
        // MIDI input and output.
        ProcessingInfo info{.midiInputs = &midiPins, .midiOutputs = &midiPins, .audioInputs = &audioInPins,
                            .audioOutputs = &audioOutPins, .parameterInputs = &parameterPins,
                            .parameterOutputs = &outputPins, .notifications = notifications,
                            .numFrames = benchBlockFrames};
        processor.process(info);
        // A value sent with `send` must reach a single block. Without this it would be delivered
        // again in every later block and the buffers would keep growing.
        for (auto& in : parametersIn)
            in.clear();
        // Nobody reads the notifications here, so they are dropped after each block to keep the
        // queue from filling up.
        notifications.clear();
        benchmark::DoNotOptimize(audioOut[0].data());
    }

    // Sends a value to the parameter at list position `pin` for the next block.
    void send(std::size_t pin, ParameterValue_T value) { parametersIn[pin].push_back(0, value); }

    Vesk::Bench::StereoNoise input;
    // Declared before the pin lists, which hold pointers to these elements.
    std::deque<AudioBuffer> audioIn, audioOut;
    std::deque<ParameterEventBuffer> parametersIn;
    PinBuffers<AudioBuffer const> audioInPins;
    PinBuffers<AudioBuffer> audioOutPins;
    PinBuffers<MidiEventBuffer> midiPins;
    PinBuffers<ParameterEventBuffer> parameterPins, outputPins;
    RealtimeNotificationQueue notifications;
};

// Finds a parameter by address, not by name, and returns its position in the module's list, which
// `Pins::send` uses as the pin. The parameter must belong to this very module: a failed search
// returns the list's size, which is no valid position.
std::size_t pinOf(Module const& module, BaseParameter const* parameter)
{
    auto const& list = module.getParameters();
    return static_cast<std::size_t>(
        std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == parameter; }) - list.begin());
}

DenormalisedValue<float> f(float v) { return DenormalisedValue<float>{v}; }

// A processor of `module` run for two seconds first (start-up glides and
// transitions end), then measured; `change(pins, block)` may send changes
// before each block.
void runProcessor(benchmark::State& state, std::shared_ptr<Processor> processor,
                  std::function<void(Pins&, std::size_t)> const& change = {})
{
    // Takes the number of parameter buffers from the processor itself, so the same code serves all
    // four effects.
    Pins pins(*processor);
    // Runs 1500 blocks over 750 blocks' worth of noise. The remainder wraps the position: block
    // 749 starts at frame 47936 and block 750 at frame 0 again.
    for (std::size_t b = 0; b < 2 * blocksPerIteration; ++b)
        pins.run(*processor, (b % blocksPerIteration) * benchBlockFrames);
    // Counts measured blocks across all iterations and is not reset with each second. Change
    // patterns whose period does not divide 750 therefore go on without a break.
    std::size_t block = 0;
    perSecond(state, [&](std::size_t start) {
        // Changes are sent before the run, so they take effect in the block that is about to be
        // processed. An empty function leaves the processor at rest.
        if (change)
            change(pins, block++);
        pins.run(*processor, start);
    });
}

template <typename M>
std::shared_ptr<Processor> processorOf(M& module)
{
    // The processor is fetched after the configuration is applied, so it belongs to 48 kHz and 64
    // frames. Callers set their parameter values before they come here.
    module.updateProcessorConfiguration({48000.0f, benchBlockFrames});
    return module.getProcessor();
}

// ---- gain ---------------------------------------------------------------------

void PlainGainLoop(benchmark::State& state)
{
    // The block's input is copied in first, as the processors' pins are.
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> in{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    // Copies the vectors, which gives the outputs the same sizes.
    std::array<std::vector<float>, 2> out = in;
    float const gain = 0.5f;
    perSecond(state, [&](std::size_t start) {
        for (std::size_t c = 0; c < 2; ++c)
        {
            std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, in[c].begin());
            // Makes the compiler treat the copied input as visible elsewhere, so it cannot merge
            // the copy and the multiplication into one pass and skip the intermediate buffer.
            benchmark::DoNotOptimize(in[c].data());
            for (std::size_t i = 0; i < benchBlockFrames; ++i)
                out[c][i] = in[c][i] * gain;
        }
        benchmark::DoNotOptimize(out[0].data());
    });
}
BENCHMARK(PlainGainLoop)->Unit(benchmark::kMillisecond);

void GainAtRest(benchmark::State& state)
{
    GainModule module;
    setParameterValue(*module.settings()->level, f(-6.0f));
    runProcessor(state, processorOf(module));
}
BENCHMARK(GainAtRest)->Unit(benchmark::kMillisecond);

// A level ramp running nearly all the time and a pan glide all the time.
void GainLevelRampAndPanGlide(benchmark::State& state)
{
    GainModule module;
    auto const& s = *module.settings();
    // Looked up once before the run; the lambda captures the two indices by value.
    std::size_t const level = pinOf(module, s.level), pan = pinOf(module, s.pan);
    runProcessor(state, processorOf(module), [=](Pins& pins, std::size_t block) {
        // A new level every 8 blocks, which is 512 frames or about 10.7 ms. Block 0 sends -6,
        // block 8 sends -12, block 16 sends -6 again, so each one is a real change.
        if (block % 8 == 0)
            pins.send(level, f(block % 16 == 0 ? -6.0f : -12.0f));
        // A new pan target every 64 blocks, about 85 ms, switching between -0.5 and 0.5. Block 0
        // sends both a level and a pan.
        if (block % 64 == 0)
            pins.send(pan, f(block % 128 == 0 ? -0.5f : 0.5f));
    });
}
BENCHMARK(GainLevelRampAndPanGlide)->Unit(benchmark::kMillisecond);

// The names must match the registered benchmarks letter for letter, as they are looked at as text
// and not as functions.
const Vesk::Bench::Comparison gainAtRest{"GainAtRest", "PlainGainLoop", 1.3};

// ---- compressor ---------------------------------------------------------------

void CompressorAtRest(benchmark::State& state)
{
    DynamicRangeCompressionModule module; // threshold -30 dB, ratio 4, attack 10 ms, release 100 ms, peak
    runProcessor(state, processorOf(module));
}
BENCHMARK(CompressorAtRest)->Unit(benchmark::kMillisecond);

void BareDynamicRangeCompressor(benchmark::State& state)
{
    // The input is read straight from the noise, while the processor's row also includes the copy
    // into its pins.
    const Vesk::Bench::StereoNoise input;
    Vesk::DSP::DynamicRangeCompressor compressor(48000.0f, 15.95f);
    // Attack, release, ratio and threshold repeat the values listed in CompressorAtRest. If the
    // module's defaults change, these must change too, or the comparison no longer covers the same
    // work.
    compressor.setAttack(10.0f);
    compressor.setRelease(100.0f);
    compressor.setRatio(4.0f);
    compressor.setThreshold(-30.0f);
    compressor.setKneeBySet(0);
    std::array<std::vector<float>, 2> out{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    perSecond(state, [&](std::size_t start) {
        compressor.processStereoBlock(input.channel[0].data() + start, input.channel[1].data() + start, out[0].data(),
                                      out[1].data(), benchBlockFrames);
        benchmark::DoNotOptimize(out[0].data());
    });
}
BENCHMARK(BareDynamicRangeCompressor)->Unit(benchmark::kMillisecond);

// Runs an LV2 plug-in over one second of stereo noise in 64-frame blocks.
void runReference(benchmark::State& state, std::vector<Vesk::Bench::ReferencePlugin*> const& plugins,
                  std::vector<std::pair<char const*, char const*>> const& channelPorts)
{
    // Serves one stereo plug-in or two mono ones. `plugins` must not be empty, because its size
    // minus one would wrap around, and `channelPorts` needs an entry for each of the two channels.
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> in{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    std::array<std::vector<float>, 2> out = in;
    for (std::size_t c = 0; c < 2; ++c)
    {
        // Picks the plug-in for a channel. With one plug-in, min(1, 0) = 0 sends both channels to
        // it; with two, channel 1 gets the second.
        auto* plugin = plugins[std::min(c, plugins.size() - 1)];
        auto const& [inPort, outPort] = channelPorts[c];
        // The ports keep these addresses, so the vectors stay at their size and are only refilled
        // from here on.
        plugin->connectAudio(inPort, in[c].data());
        plugin->connectAudio(outPort, out[c].data());
    }
    // Activation waits until all ports of all plug-ins are connected.
    for (auto* plugin : plugins)
        plugin->activate();
    perSecond(state, [&](std::size_t start) {
        // Both channels are copied before any plug-in runs. A stereo plug-in reads both in one
        // call and would otherwise get a stale right channel.
        for (std::size_t c = 0; c < 2; ++c)
            std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, in[c].begin());
        for (auto* plugin : plugins)
            plugin->run(static_cast<std::uint32_t>(benchBlockFrames));
        benchmark::DoNotOptimize(out[0].data());
    });
}

void Lv2SwhSc4(benchmark::State& state)
{
    Vesk::Bench::Lv2Plugin sc4("http://plugin.org.uk/swh-plugins/sc4");
    // The controls mirror the compressor module's values, so that both do the same job. They are
    // set before runReference activates the plug-in.
    sc4.setControl("rms_peak", 1.0f); // peak
    sc4.setControl("attack", 10.0f);
    sc4.setControl("release", 100.0f);
    sc4.setControl("threshold", -30.0f);
    sc4.setControl("ratio", 4.0f);
    sc4.setControl("knee", 1.0f); // its hardest knee
    runReference(state, {&sc4}, {{"left_in", "left_out"}, {"right_in", "right_out"}});
}
BENCHMARK(Lv2SwhSc4)->Unit(benchmark::kMillisecond);

const Vesk::Bench::Comparison compressorVsSc4{"CompressorAtRest", "Lv2SwhSc4", 1.5};
const Vesk::Bench::Comparison compressorVsBare{"CompressorAtRest", "BareDynamicRangeCompressor", 1.05};

// ---- filter -------------------------------------------------------------------

void setFilter(FilterModuleSettings const& s)
{
    // Used for both filter benchmarks. The references express the same resonance as 0.5, so a
    // change to these values has to be repeated there in their own units.
    setParameterValue(*s.type, 3u); // "Low Pass 24dB"
    setParameterValue(*s.frequency, f(1000.0f));
    setParameterValue(*s.resonance, f(50.0f));
}

void FilterAtRest(benchmark::State& state)
{
    FilterModule module;
    setFilter(*module.settings());
    runProcessor(state, processorOf(module));
}
BENCHMARK(FilterAtRest)->Unit(benchmark::kMillisecond);

// A cut-off ramp (10 ms) running all the time.
void FilterCutoffRamp(benchmark::State& state)
{
    FilterModule module;
    setFilter(*module.settings());
    // The position of the cut-off in the parameter list is the pin on which the ramp targets are
    // sent.
    std::size_t const frequency = pinOf(module, module.settings()->frequency);
    runProcessor(state, processorOf(module), [=](Pins& pins, std::size_t block) {
        // Seven blocks are 448 frames or about 9.3 ms, a little less than the 10 ms ramp, so the
        // next target arrives before the last ramp ends. Block 0 sends 800, block 7 sends 1200 and
        // block 14 sends 800 again.
        if (block % 7 == 0)
            pins.send(frequency, f(block % 14 == 0 ? 800.0f : 1200.0f));
    });
}
BENCHMARK(FilterCutoffRamp)->Unit(benchmark::kMillisecond);

void TwoBareFourStageFilters(benchmark::State& state)
{
    const Vesk::Bench::StereoNoise input;
    // One filter per channel, each with its own state; sharing one would mix the two signals.
    std::array<Vesk::DSP::FourStageFilter, 2> filters{Vesk::DSP::FourStageFilter(48000.0f),
                                                      Vesk::DSP::FourStageFilter(48000.0f)};
    for (auto& filter : filters)
    {
        // The same type index 3, 1000 Hz cut-off and half resonance as setFilter, so that the
        // difference to FilterAtRest is the processor around the filters.
        filter.setFilterCharacter(3);
        filter.setSmoothingTime(0.0f);
        filter.setCutoffFrequency(1000.0f);
        filter.setResonance(0.5f);
    }
    std::array<std::vector<float>, 2> out{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    perSecond(state, [&](std::size_t start) {
        // Reads directly from the noise, so the processor's input copy does not appear in this
        // row.
        for (std::size_t c = 0; c < 2; ++c)
            filters[c].processBlock(input.channel[c].data() + start, out[c].data(), benchBlockFrames);
        benchmark::DoNotOptimize(out[0].data());
    });
}
BENCHMARK(TwoBareFourStageFilters)->Unit(benchmark::kMillisecond);

void Lv2FompMoogLowPassPair(benchmark::State& state)
{
    // Two instances of the mono plug-in; both channels therefore use the same port names, each on
    // its own instance.
    Vesk::Bench::Lv2Plugin left("http://drobilla.net/plugins/fomp/mvclpf4");
    Vesk::Bench::Lv2Plugin right("http://drobilla.net/plugins/fomp/mvclpf4");
    for (auto* moog : {&left, &right})
    {
        moog->setControl("freq", 1000.0f);
        moog->setControl("res", 0.5f);
        moog->setControl("poles", 3.0f); // 24 dB/oct
    }
    runReference(state, {&left, &right}, {{"in", "out"}, {"in", "out"}});
}
BENCHMARK(Lv2FompMoogLowPassPair)->Unit(benchmark::kMillisecond);

const Vesk::Bench::Comparison filterVsFomp{"FilterAtRest", "Lv2FompMoogLowPassPair", 1.0};
const Vesk::Bench::Comparison filterVsBare{"FilterAtRest", "TwoBareFourStageFilters", 1.05};

// ---- parametric EQ --------------------------------------------------------------

void setEq(ParametricEqParameters const& s)
{
    // Four non-zero gains of both signs, so no band is flat and each has an effect on the signal.
    // The peak frequencies keep their defaults.
    std::array<float, 4> const gains{3.0f, -4.0f, 5.0f, -2.0f};
    for (std::size_t b = 0; b < 4; ++b)
        setParameterValue(*s.peakGain[b], f(gains[b]));
    // The low and high gains matter where the ends work as shelves; the two frequencies below
    // place the ends in both variants.
    setParameterValue(*s.gainLow, f(4.0f));
    setParameterValue(*s.gainHigh, f(-3.0f));
    setParameterValue(*s.frequencyLow, f(100.0f));
    setParameterValue(*s.frequencyHigh, f(8000.0f));
}

std::shared_ptr<ParametricEqProcessor> eqProcessor(ParametricEqModule const& module, bool cuts)
{
    // `cuts` decides both ends at once. False asks for shelves, where the 12 dB steepness is just
    // a value to pass; true turns the shelves off and uses 48 dB cuts. The processor is
    // constructed directly here, so this choice does not depend on the module.
    Steepness const steepness = cuts ? Steepness::Cut48dB : Steepness::Cut12dB;
    return std::make_shared<ParametricEqProcessor>(module.settings(), ProcessingSettings{48000.0f, benchBlockFrames},
                                                   !cuts, steepness, !cuts, steepness);
}

// The equaliser's active sections, in signal order, as (b0, b1, b2, a1, a2).
std::vector<std::array<float, 5>> sectionsOf(ParametricEqProcessor const& processor)
{
    // Reads each part's active coefficient set, so the processor must have settled first; during a
    // transition the result would not describe the final sound. The list holds copies and does not
    // depend on the processor afterwards.
    auto const& eq = processor.equaliser();
    std::vector<std::array<float, 5>> list;
    for (std::size_t b = 0; b < 4; ++b)
    {
        auto const& k = eq.peak(b).kernel(eq.peak(b).activeSet());
        // b1 appears twice on purpose: in a peaking section normalised to a0 = 1 the middle
        // coefficients of numerator and denominator are equal, so the kernel's b1 also serves as
        // a1.
        list.push_back({k.b0, k.b1, k.b2, k.b1, k.a2});
    }
    // A cut is one kernel applied several times, so the same five numbers are added once for each
    // of its sections. Its numerator is symmetric, which is why b0 also stands in for b2.
    auto cascade = [&](auto const& renderer) {
        auto const& k = renderer.kernel(renderer.activeSet());
        for (std::size_t s = 0; s < k.sections; ++s)
            list.push_back({k.b0, k.b1(), k.b0, k.a1, k.a2});
    };
    // A shelf is a single section with five separate coefficients.
    auto shelf = [&](auto const& renderer) {
        auto const& k = renderer.kernel(renderer.activeSet());
        list.push_back({k.b0, k.b1, k.b2, k.a1, k.a2});
    };
    // Each end adds either its shelf or its cut, never both. The order is peaks, low end, high
    // end, and the references process the list in that order.
    eq.lowShelving() ? shelf(eq.lowShelf()) : cascade(eq.lowCut());
    eq.highShelving() ? shelf(eq.highShelf()) : cascade(eq.highCut());
    return list;
}

// The processor settled at its values, for its sections.
std::shared_ptr<ParametricEqProcessor> settledEq(bool cuts)
{
    // Static, so the module lives on after the return, as the processor handed back was built from
    // its settings. Later calls reuse it and set the same values again.
    static ParametricEqModule module;
    setEq(*module.settings());
    auto processor = eqProcessor(module, cuts);
    Pins pins(*processor);
    // One second of audio lets start-up transitions finish, so that sectionsOf reads the final
    // coefficients.
    for (std::size_t b = 0; b < blocksPerIteration; ++b)
        pins.run(*processor, b * benchBlockFrames);
    return processor;
}

void EqAtRest(benchmark::State& state, bool cuts)
{
    ParametricEqModule module;
    setEq(*module.settings());
    runProcessor(state, eqProcessor(module, cuts));
}
// The capture name becomes part of the benchmark's name, here EqAtRest/Shelves. The comparisons at
// the end refer to it in that form.
BENCHMARK_CAPTURE(EqAtRest, Shelves, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EqAtRest, Cut48, true)->Unit(benchmark::kMillisecond);

// One peak's transition (512 frames of warm-up, 1024 of cross-fade) running all the time.
void EqTransition(benchmark::State& state, bool cuts)
{
    ParametricEqModule module;
    setEq(*module.settings());
    // Only the second peak's frequency changes; the other bands stay at rest.
    std::size_t const frequency = pinOf(module, module.settings()->peakFrequency[1]);
    runProcessor(state, eqProcessor(module, cuts), [=](Pins& pins, std::size_t block) {
        // 24 blocks are 1536 frames, exactly 512 + 1024, so a new change arrives just as the
        // previous transition ends. Block 0 sends 700, block 24 sends 800 and block 48 sends 700
        // again.
        if (block % 24 == 0)
            pins.send(frequency, f(block % 48 == 0 ? 700.0f : 800.0f));
    });
}
BENCHMARK_CAPTURE(EqTransition, Shelves, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EqTransition, Cut48, true)->Unit(benchmark::kMillisecond);

void LiquidIirSos(benchmark::State& state, bool cuts)
{
    // The temporary processor lives until the end of this statement, which is long enough because
    // sectionsOf returns its coefficients by value.
    auto const sections = sectionsOf(*settledEq(cuts));
    std::vector<float> b, a;
    for (auto const& s : sections)
    {
        // liquid wants three numerator and three denominator values per section in two flat
        // arrays, so section s starts at index 3 * s. The leading 1.0 is a0, which the five stored
        // coefficients leave out as they are already divided by it.
        b.insert(b.end(), {s[0], s[1], s[2]});
        a.insert(a.end(), {1.0f, s[3], s[4]});
    }
    auto const n = static_cast<unsigned>(sections.size());
    // Two filters from the same coefficients, since each channel needs its own history.
    std::array<iirfilt_rrrf, 2> filters{iirfilt_rrrf_create_sos(b.data(), a.data(), n),
                                        iirfilt_rrrf_create_sos(b.data(), a.data(), n)};
    // Not const, unlike in the other benchmarks, because liquid's block call takes a non-const
    // input pointer.
    Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> out{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    perSecond(state, [&](std::size_t start) {
        for (std::size_t c = 0; c < 2; ++c)
            iirfilt_rrrf_execute_block(filters[c], input.channel[c].data() + start, benchBlockFrames, out[c].data());
        benchmark::DoNotOptimize(out[0].data());
    });
    // The filters are plain C handles without a destructor, so they must be released by hand once
    // the loop is done.
    for (auto filter : filters)
        iirfilt_rrrf_destroy(filter);
    // Shows in the report how many sections the run covered, which differs between shelves and
    // cuts.
    state.SetLabel(std::to_string(n) + " sections");
}
BENCHMARK_CAPTURE(LiquidIirSos, Shelves, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LiquidIirSos, Cut48, true)->Unit(benchmark::kMillisecond);

void PlainTdf2Sos(benchmark::State& state, bool cuts)
{
    auto const sections = sectionsOf(*settledEq(cuts));
    // Two values for each section and channel, at index 2 * s + c: section 3 on the right channel
    // uses entry 7. They start at zero and persist over blocks and iterations, as a continuous
    // signal requires.
    std::vector<std::array<float, 2>> states(2 * sections.size(), {0.0f, 0.0f});
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> out{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    perSecond(state, [&](std::size_t start) {
        for (std::size_t c = 0; c < 2; ++c)
        {
            // The filter works in place, so the noise is copied to the output first and stays
            // intact for the next iteration.
            std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, out[c].begin());
            // The whole block passes through one section before the next begins. Each section
            // depends only on its own input and history, so the result equals running all sections
            // sample by sample.
            for (std::size_t s = 0; s < sections.size(); ++s)
            {
                auto const& k = sections[s];
                auto& st = states[2 * s + c];
                for (float& x : out[c])
                {
                    // The order matters: y needs the old st[0], and st[0] needs the old st[1]
                    // before that is replaced. For an impulse of 1 from a zero state, y is k[0],
                    // and the next output is k[1] - k[3] * k[0].
                    float const y = k[0] * x + st[0];
                    st[0] = k[1] * x - k[3] * y + st[1];
                    st[1] = k[2] * x - k[4] * y;
                    x = y;
                }
            }
        }
        benchmark::DoNotOptimize(out[0].data());
    });
}
BENCHMARK_CAPTURE(PlainTdf2Sos, Shelves, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainTdf2Sos, Cut48, true)->Unit(benchmark::kMillisecond);

// The part after the slash must match the capture name, so shelves are set against shelves and
// cuts against cuts. The transition rows use the same references as the rows at rest, with twice
// the factor.
const Vesk::Bench::Comparison eqAtRestShelves{"EqAtRest/Shelves", "LiquidIirSos/Shelves", 1.0};
const Vesk::Bench::Comparison eqAtRestCuts{"EqAtRest/Cut48", "LiquidIirSos/Cut48", 1.0};
const Vesk::Bench::Comparison eqTransitionShelves{"EqTransition/Shelves", "LiquidIirSos/Shelves", 2.0};
const Vesk::Bench::Comparison eqTransitionCuts{"EqTransition/Cut48", "LiquidIirSos/Cut48", 2.0};

} // namespace
