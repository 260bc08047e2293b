// ns per MIDI event through a script processor's process, at 1, 16 and 128
// events per 128-frame block, beside the Lua host's bare handler call and a
// C++ pass-through processor; each script's ratio to the bare call is printed
// at the end.

#include "Engine/Modules/ScriptModule.h"
#include "Engine/Processors/ScriptProcessor.h"

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <deque>
#include <map>
#include <memory>
#include <string>

using namespace Vesk::Engine;
using namespace Vesk::ScriptEngine;

namespace {

// Measures what a script processor costs per MIDI event by pushing whole blocks through process
// and dividing by the events in them. perEvent wraps a processor in a Block, which refills the
// input and empties the outputs before each process call, and reports the events as processed
// items. RatioReporter turns the item rate back into nanoseconds, kept by benchmark name. main
// looks the rows up by those names once the benchmarks have run, and needs the bare handler's row
// as the divisor.
constexpr std::uint64_t kFrames = 128;

char const* const kV2PassThrough =
    "outputs.add('MIDI Output 1', 'MO1')\n"
    "function onNoteOn(n, v) midi.sendNoteOn(1, n, v) end\nfunction onNoteOff(n, v) midi.sendNoteOff(1, n, v) end\n"
    "function onMidiCC(c, v) midi.sendMidiCC(1, c, v) end\nfunction onPitchbend(v) midi.sendPitchbend(1, v) end";
// One note-on becomes sixteen sends, so 128 events in a block make 2048. The modulo keeps the note
// in 0 to 127: an input note of 120 gives 120 to 127 and then 0 to 7.
char const* const kV3SixteenNotes =
    "outputs.add('MIDI Output 1', 'MO1')\n"
    "midi.onNoteOn(function(n, v, c, t, d)\n"
    "  for i = 0, 15 do midi.sendNoteOn(outputs.all, (n + i) % 128, v, t, d, c) end\nend)";

/// A processor's block: one input of `events` note-ons, refilled each block.
struct Block {
    // The pin lists hold the addresses of this object's own buffers, so out gets its final size
    // before any address is taken, and a Block must stay where it was built: a copy would still
    // point at the first one's buffers.
    explicit Block(Processor& processor) : processor(processor), out(processor.numMidiOutputPins())
    {
        for (std::uint32_t i = 0; i < out.size(); ++i) {
            outPins.push_back({i, &out[i]});
        }
    }
    void run(std::size_t events)
    {
        in.clear();
        for (std::size_t i = 0; i < events; ++i) {
            // The first argument spreads the events over the block's frames in rising order: 128
            // events take frames 0 to 127, one each. More than 128 would start again at frame 0
            // and break that order.
            in.push_back(i % kFrames, MIDI::ump::fromMidi1ChannelVoice(0x90, static_cast<std::uint8_t>(i % 128), 100, 0));
        }
        for (auto& o : out) {
            // PassThrough appends to its output, so events left from the block before would pile
            // up with each iteration.
            o.clear();
        }
        notifications.clear();
        ProcessingInfo info{.midiInputs = &inPins,
                            .midiOutputs = &outPins,
                            .parameterInputs = &noParameters,
                            .parameterOutputs = &noParameters,
                            .notifications = notifications,
                            .numFrames = kFrames};
        processor.process(info);
    }
    Processor& processor;
    MidiEventBuffer in;
    std::deque<MidiEventBuffer> out;
    PinBuffers<MidiEventBuffer> inPins{{0, &in}};
    PinBuffers<MidiEventBuffer> outPins;
    PinBuffers<ParameterEventBuffer> noParameters;
    RealtimeNotificationQueue notifications;
};

std::unique_ptr<ScriptProcessor> scriptProcessor(std::string const& script, unsigned char api)
{
    ScriptModule const module;
    std::vector<ModulePin> const outputs{ModulePin(ModulePinType::Midi, "MIDI Output 1", "MO1")};
    return std::make_unique<ScriptProcessor>(script, api, EnvironmentVariables(), std::make_shared<Parameters const>(),
                                             std::make_shared<Observables const>(),
                                             std::make_shared<ParameterControlSignals const>(), outputs,
                                             ProcessingSettings{48000.0f, kFrames}, nullptr, false);
}

void perEvent(benchmark::State& state, Processor& processor)
{
    // The timed loop includes Block's refilling and clearing, for the C++ reference as much as for
    // the scripts.
    Block block(processor);
    auto const events = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        block.run(events);
        benchmark::DoNotOptimize(block.out[0].size());
    }
    // Counts events and not blocks, which makes rows with different loads comparable: 16 events in
    // a block of 3200 ns come out as 200 ns each.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void v2PassThrough(benchmark::State& state)
{
    auto processor = scriptProcessor(kV2PassThrough, 2);
    perEvent(state, *processor);
}
void defaultV3Script(benchmark::State& state)
{
    auto processor = scriptProcessor(std::string(defaultUserScript), 3);
    perEvent(state, *processor);
}
void v3SixteenNotesPerEvent(benchmark::State& state)
{
    auto processor = scriptProcessor(kV3SixteenNotes, 3);
    perEvent(state, *processor);
}

/// The reference: every input event copied to the output, in C++.
class PassThrough final : public Processor {
public:
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::string name() const override { return "PassThrough"; }
    void process(ProcessingInfo const& info) noexcept override
    {
        auto& in = *info.midiInputs->front().buffer;
        auto& out = *info.midiOutputs->front().buffer;
        for (auto const& e : in) {
            out.push_back(e);
        }
        in.clear();
    }
};
void cppPassThrough(benchmark::State& state)
{
    PassThrough processor;
    perEvent(state, processor);
}

/// The Lua host's bare handler call, as its own benchmark measures it.
void luaHandlerPerMidiEvent(benchmark::State& state)
{
    Parameters const parameters;
    Observables const observables;
    // The binding callback is empty and the handler only counts, so little more than the protected
    // call itself is timed.
    ScriptableProcessor sandbox(nullptr, 2, parameters, observables, EnvironmentVariables(), [](StateView, Table&) {},
                                48000.0f, ScriptProcessor::kLuaHeapBytes);
    CallResult loaded = sandbox.loadUserScript("count = 0 function onNoteOn(channel, note, velocity) count = count + 1 end");
    ProtectedFunction handler = sandbox.engine.state().makeProtected(sandbox.environment.get("onNoteOn"));
    for (auto _ : state) {
        CallResult r = handler(std::int64_t(0), std::int64_t(60), std::int64_t(100));
        benchmark::DoNotOptimize(r.status());
    }
    // One call counts as one event. Without this the run has no items_per_second counter, and main
    // would find no divisor and print no ratios.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(luaHandlerPerMidiEvent);
BENCHMARK(cppPassThrough)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(v2PassThrough)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(defaultV3Script)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(v3SixteenNotesPerEvent)->Arg(1)->Arg(16)->Arg(128);

/// Collects ns per event of every run for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            auto const items = run.counters.find("items_per_second");
            if (items != run.counters.end() && items->second.value > 0) {
                // The rate is turned over into a time: 5,000,000 events per second are 200 ns
                // each. With repetitions the aggregates arrive here too, under names with an
                // ending such as _median.
                nsPerEvent[run.benchmark_name()] = 1e9 / items->second.value;
            }
        }
    }
    std::map<std::string, double> nsPerEvent;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Per event of a benchmark: with repetitions, the median.
    auto perEventNs = [&](std::string const& name) -> double {
        // With repetitions the plain name holds just the last run reported, or nothing if only
        // aggregates are shown, so the median is tried first.
        for (auto const& key : {name + "_median", name}) {
            if (auto const found = reporter.nsPerEvent.find(key); found != reporter.nsPerEvent.end()) {
                return found->second;
            }
        }
        return 0;
    };
    double const bareNs = perEventNs("luaHandlerPerMidiEvent");
    if (bareNs <= 0) {
        return 0;
    }
    std::printf("\nns per event, and the ratio to the bare handler call (%.1f ns):\n", bareNs);
    for (auto const& [name, ns] : reporter.nsPerEvent) {
        std::printf("  %-32s %9.1f ns  %6.2fx\n", name.c_str(), ns, ns / bareNs);
    }
    // The goals, each against the bare handler call of the same run.
    auto goal = [&](char const* row, std::initializer_list<char const*> names, double limit) {
        double worst = 0;
        for (char const* name : names) {
            // A row that did not run counts as 0 and cannot raise the worst ratio; if none ran, no
            // line is printed. Ratios of 8.0, 9.5 and 7.0 give 9.5, which meets a limit of 10.0.
            worst = std::max(worst, perEventNs(name) / bareNs);
        }
        if (worst > 0) {
            std::printf("%s / bare handler: %.2f (goal <= %.1f)  %s\n", row, worst, limit,
                        worst <= limit ? "met" : "MISSED");
        }
    };
    goal("V3 script, 16 notes per event, worst of 1/16/128 events",
         {"v3SixteenNotesPerEvent/1", "v3SixteenNotesPerEvent/16", "v3SixteenNotesPerEvent/128"}, 10.0);
    goal("default V3 script, 1 event", {"defaultV3Script/1"}, 2.5);
    // 128 events of the default script against the duration of a 128-frame block at 48 kHz.
    auto const full = reporter.nsPerEvent.find("defaultV3Script/128");
    if (full != reporter.nsPerEvent.end()) {
        // At 200 ns per event, 128 events take 25,600 ns of the block's 2,666,667 ns, which prints
        // as 0.96 %.
        std::printf("default script, 128 events: %.2f %% of the block's %.0f us\n",
                    100.0 * full->second * 128 / (kFrames / 48000.0 * 1e9), kFrames / 48000.0 * 1e6);
    }
    return 0;
}
