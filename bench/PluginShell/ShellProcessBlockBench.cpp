// The shell's cost around the engine: the processor's `processBlock` playing
// the demo instrument at 48 kHz (no conversion) and at 44.1 kHz (rate
// conversion included), against `EngineCore::process` of the same instrument
// in a bare core at 48 kHz with the same events handed straight to the
// engine, at 64 and 512 frames with 0 and 128 MIDI events per block.

#include "DemoInstrument.h"

#include "Bench/Comparison.h"
#include "Bench/ReferencePlugin.h"
#include "Engine/Midi.h"
#include "Engine/HostAutomation.h"
#include "Plugin/EngineBlockIo.h"
#include "Plugin/MessageThread.h"
#include "Plugin/SamplerAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace Vesk;
namespace fs = boost::filesystem;

/// The processors' data folder, a temporary folder removed at exit.
struct DataFolder {
    fs::path folder = fs::temp_directory_path() / fs::unique_path("morvel-bench-%%%%-%%%%");
    DataFolder()
    {
        fs::create_directories(folder);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    ~DataFolder()
    {
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

/// The framework, on the benchmarks' thread (their message thread), and the
/// data folder. The framework stays up until the process ends: shut down
/// among the static destructors, it would delete objects already gone.
void framework()
{
    static DataFolder folder;
    static auto* const juce = new juce::ScopedJuceInitialiser_GUI();
    (void)juce;
}

/// Note-ons and note-offs across the block, alternating, on keys 48 … 79.
void fillMidi(juce::MidiBuffer& midi, int events, int frames)
{
    midi.clear();
    for (int k = 0; k < events; ++k) {
        auto const note = 48 + k % 32;
        auto const message =
            k % 2 == 0 ? juce::MidiMessage::noteOn(1, note, 0.7f) : juce::MidiMessage::noteOff(1, note - 1);
        midi.addEvent(message, k * frames / std::max(events, 1));
    }
}

void BM_ShellProcessBlock(benchmark::State& state)
{
    framework();
    auto const rate = static_cast<double>(state.range(0));
    auto const frames = static_cast<int>(state.range(1));
    auto const events = static_cast<int>(state.range(2));
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    Plugin::Demo::buildDemoInstrument(processor->core());
    processor->prepareToPlay(rate, frames);
    juce::AudioBuffer<float> buffer(2, frames);
    // Filled once, as for the bare core below: the shell only reads it.
    juce::MidiBuffer midi;
    fillMidi(midi, events, frames);
    for (auto _ : state) {
        processor->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    Bench::reportPerChannelSample(state, 2 * static_cast<std::size_t>(frames));
}

/// The same instrument in a bare core, its events handed to the engine
/// as the shell hands them (already in the engine's form).
void BM_EngineCoreProcess(benchmark::State& state)
{
    framework();
    auto const frames = static_cast<std::size_t>(state.range(0));
    auto const events = static_cast<int>(state.range(1));
    Engine::EngineBlockIo io;
    io.outputs = Engine::EngineBlockIo::makeOutputs(frames);
    TarnProcessor core([&io](Engine::MidiEventBuffer& buffer) { io.readMidiInput(buffer); },
                       [&io](Engine::HostParameterEventBuffer& buffer) { io.readHostParameterEvents(buffer); },
                       [&io](float const* samples, std::size_t count, std::size_t channel) {
                           io.writeAudioOutput(samples, count, channel);
                       },
                       [](bool) {}, [] {}, SamplerAudioProcessor::versionText, "LV2",
                       std::make_shared<Engine::SilentHostAutomation>(), nullptr, nullptr, nullptr, Plugin::makeMessageThreadRunner());
    Plugin::Demo::buildDemoInstrument(core);
    core.getCore().reset(Engine::ResampleProcessor::engineRate, frames);
    juce::MidiBuffer midi;
    fillMidi(midi, events, static_cast<int>(frames));
    Engine::Transport::PlayheadInfo const playhead;
    for (auto _ : state) {
        for (auto const meta : midi) {
            auto const message = meta.getMessage();
            io.midi.push_back(static_cast<std::uint64_t>(meta.samplePosition),
                              Engine::MIDI::ump::fromMidi1ChannelVoice(message.getRawData()[0], message.getRawData()[1],
                                                                       message.getRawData()[2], 0));
        }
        core.getCore().process(frames, playhead, false);
        core.afterBlockProcessing(false);
        benchmark::DoNotOptimize(io.outputs[0].data());
    }
    Bench::reportPerChannelSample(state, 2 * frames);
}

void shellRows(benchmark::internal::Benchmark* b)
{
    for (long rate : {48000L, 44100L}) {
        for (long frames : {64L, 512L}) {
            for (long events : {0L, 128L}) {
                b->Args({rate, frames, events});
            }
        }
    }
}
BENCHMARK(BM_ShellProcessBlock)->Apply(shellRows);
BENCHMARK(BM_EngineCoreProcess)->ArgsProduct({{64, 512}, {0, 128}});

// The shell adds at most 5 %. The 44.1 kHz rows also hold the conversion
// (measured against libsamplerate above) and the engine's 48/44.1 frames per
// host frame; with no events the demo instrument is idle, so those rows show
// the shell's fixed cost per block against an engine that renders silence.
Bench::Comparison const shellComparisons[] = {
    {"BM_ShellProcessBlock/48000/64/0", "BM_EngineCoreProcess/64/0", 1.05},
    {"BM_ShellProcessBlock/48000/64/128", "BM_EngineCoreProcess/64/128", 1.05},
    {"BM_ShellProcessBlock/48000/512/0", "BM_EngineCoreProcess/512/0", 1.05},
    {"BM_ShellProcessBlock/48000/512/128", "BM_EngineCoreProcess/512/128", 1.05},
    {"BM_ShellProcessBlock/44100/64/0", "BM_EngineCoreProcess/64/0", 1.05},
    {"BM_ShellProcessBlock/44100/64/128", "BM_EngineCoreProcess/64/128", 1.05},
    {"BM_ShellProcessBlock/44100/512/0", "BM_EngineCoreProcess/512/0", 1.05},
    {"BM_ShellProcessBlock/44100/512/128", "BM_EngineCoreProcess/512/128", 1.05},
};

} // namespace

// What an idle instance costs the host's audio thread: the CPU time of the
// calling thread per 128-frame block at 48 kHz, at a host's pace (one block
// every 2.67 ms, so a worker has gone to sleep between blocks as it does in a
// host) and with the caches disturbed between blocks as the host's other work
// disturbs them (8 MiB written, line by line, before each block: more than
// the L2 caches and a quarter of a typical last-level cache), for the
// processor with the empty instrument (0) and the demo instrument (1),
// against `EngineCore::process` of the null graph in a bare core and against
// Ardour's Reasonable Synth (an LV2 instrument) measured the same way.

namespace {

constexpr int idleFrames = 128;
constexpr char const* referenceInstrumentUri = "https://community.ardour.org/node/7596"; // Reasonable Synth
constexpr auto idlePeriod = std::chrono::microseconds(2667);
constexpr std::size_t disturbedBytes = std::size_t{8} << 20;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

/// Writes one byte of every cache line of a buffer larger than the private
/// caches, so that the next block finds little of its own data there.
void disturbCaches()
{
    static std::vector<unsigned char> buffer(disturbedBytes);
    for (std::size_t i = 0; i < buffer.size(); i += 64) {
        buffer[i] = static_cast<unsigned char>(buffer[i] + 1);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
}

/// Runs `block` once per iteration at the host's pace, after the caches were
/// disturbed, and reports the calling thread's CPU time of each run as the
/// iteration's time.
template <typename Block>
void paced(benchmark::State& state, Block&& block)
{
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        disturbCaches();
        next += idlePeriod;
        std::this_thread::sleep_until(next);
        double const start = threadCpuSeconds();
        block();
        state.SetIterationTime(threadCpuSeconds() - start);
    }
    Bench::reportPerChannelSample(state, 2 * static_cast<std::size_t>(idleFrames));
}

void BM_IdleBlockThreadCpu(benchmark::State& state)
{
    framework();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<SamplerAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    if (state.range(0) == 1) {
        Plugin::Demo::buildDemoInstrument(processor->core());
    }
    processor->prepareToPlay(Engine::ResampleProcessor::engineRate, idleFrames);
    juce::AudioBuffer<float> buffer(2, idleFrames);
    juce::MidiBuffer midi;
    paced(state, [&] {
        processor->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    });
}

void BM_NullGraphThreadCpu(benchmark::State& state)
{
    framework();
    Engine::EngineBlockIo io;
    io.outputs = Engine::EngineBlockIo::makeOutputs(idleFrames);
    TarnProcessor core([&io](Engine::MidiEventBuffer& buffer) { io.readMidiInput(buffer); },
                       [&io](Engine::HostParameterEventBuffer& buffer) { io.readHostParameterEvents(buffer); },
                       [&io](float const* samples, std::size_t count, std::size_t channel) {
                           io.writeAudioOutput(samples, count, channel);
                       },
                       [](bool) {}, [] {}, SamplerAudioProcessor::versionText, "LV2",
                       std::make_shared<Engine::SilentHostAutomation>(), nullptr, nullptr, nullptr,
                       Plugin::makeMessageThreadRunner());
    core.getCore().reset(Engine::ResampleProcessor::engineRate, idleFrames);
    Engine::Transport::PlayheadInfo const playhead;
    paced(state, [&] {
        core.getCore().process(idleFrames, playhead, false);
        benchmark::DoNotOptimize(io.outputs[0].data());
    });
}

/// An LV2 instrument with no notes, its MIDI input an empty sequence.
void BM_ReferenceInstrumentThreadCpu(benchmark::State& state)
{
    std::unique_ptr<Bench::Lv2Plugin> synth;
    try {
        synth = std::make_unique<Bench::Lv2Plugin>(referenceInstrumentUri);
    } catch (std::exception const& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<float> left(idleFrames), right(idleFrames);
    synth->connectAudio("outL", left.data());
    synth->connectAudio("outR", right.data());
    synth->activate();
    paced(state, [&] {
        synth->run(idleFrames);
        benchmark::DoNotOptimize(left.data());
    });
}

// Idle at host pace, each beside the reference instrument's idle block.
Bench::Comparison const idleComparisons[] = {
    {"BM_IdleBlockThreadCpu/0/iterations:3000/manual_time", "BM_ReferenceInstrumentThreadCpu/iterations:3000/manual_time",
     1.5},
    {"BM_IdleBlockThreadCpu/1/iterations:3000/manual_time", "BM_ReferenceInstrumentThreadCpu/iterations:3000/manual_time",
     1.5},
    {"BM_NullGraphThreadCpu/iterations:3000/manual_time", "BM_ReferenceInstrumentThreadCpu/iterations:3000/manual_time",
     1.5},
};

} // namespace

BENCHMARK(BM_IdleBlockThreadCpu)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NullGraphThreadCpu)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceInstrumentThreadCpu)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
