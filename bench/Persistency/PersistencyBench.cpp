// The state archive of a 300-instance instrument: descriptors shaped like the
// landed module kinds (MIDI input, audio output, signal and noise generators)
// and synthetic instances with 50 parameters, 5 properties (one a 20 KB
// sample-map-like JSON property) and 4 observables, wired and mapped.
//
//   decode: text -> document parse -> parseArchive -> unarchiveImpl to typed values
//   encode: typed values -> V1::archive -> writeArchive to text
//
// References in the same run: boost::json::parse and boost::json::serialize of
// the same text and value. The ratios are printed at the end; the goal is
// decode within 2x the plain parse and encode within 2x the plain serialise.

#include "Persistency/StateArchive.h"

#include "Json/Json.h"

#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
namespace json = boost::json;

// Stores the value twice: as given, and as its linear position in the range. Volume at -40 in -90
// to 18 becomes (-40 + 90) / (18 + 90), about 0.463. min and max must differ, or the division has
// no usable result.
E::ParameterDescription floatParameter(std::string id, float value, float min, float max, char const* unit)
{
    auto const text = std::to_string(value);
    // The id is copied, not moved, because the name is built from it in the same argument list and
    // C++ does not fix the order in which arguments are evaluated.
    return E::FloatParameterDescriptor(id, id + " name", E::NormalisedValue((value - min) / (max - min)),
                                       E::DenormalisedValue<float>(value), E::DenormalisedValue<float>(min),
                                       E::DenormalisedValue<float>(max), std::to_string(min), std::to_string(max), unit,
                                       text);
}

E::ParameterDescription boolParameter(std::string id, bool value)
{
    E::BooleanParameterDescriptor d;
    d.parameterID = id;
    d.parameterName = id + " name";
    d.value = value;
    d.displayValue = value ? "true" : "false";
    return d;
}

// value is an index into options, and options must not be empty: the modulo below divides by its
// size.
E::ParameterDescription enumParameter(std::string id, std::uint32_t value, std::vector<std::string> options)
{
    E::EnumParameterDescriptor d;
    d.parameterID = id;
    d.parameterName = id + " name";
    // From here the parameter options is moved from, so the display text has to be looked up in
    // d.options.
    d.options = std::move(options);
    d.value = value;
    d.displayValue = d.options[value % d.options.size()];
    return d;
}

// Only the id and the value differ between calls. The range and the texts are constants, which
// gives each observable a full set of fields to archive.
E::ObservableDescription floatObservable(std::string id, float value)
{
    return E::FloatObservableDescriptor(id, id + " name", E::NormalisedValue(value), E::DenormalisedValue<float>(value),
                                        E::DenormalisedValue<float>(-100.0f), E::DenormalisedValue<float>(18.0f), "-inf",
                                        "+18.0", "dB", "-52.0");
}

// A list of one pin. The ids given here ("MI1", "AO1", "MO1", "AI1") are the ones the edges in
// instrument() name, so change both together.
std::vector<E::ModulePinDescriptor> pins(E::ModulePinType type, char const* name, char const* id)
{
    return {E::ModulePinDescriptor(type, name, id)};
}

/// About 20 KB of zones, like a sampler's mapping.
std::string sampleMap(int seed)
{
    json::array zones;
    // The count of zones ends the loop, so i runs from 0 to 109 and the key numbers stay below the
    // wrap at 128. The seed moves only the file names: seed 3 with i = 5 gives note-8.flac. The
    // cents step by 0.25, which mixes whole and fractional numbers in the text.
    for (int i = 0; zones.size() < 110; ++i) {
        zones.push_back(json::object{{"id", i},
                                     {"uri", "sample://library/piano/note-" + std::to_string(seed + i) + ".flac"},
                                     {"lokey", i % 128},
                                     {"hikey", (i + 2) % 128},
                                     {"lovel", 0},
                                     {"hivel", 127},
                                     {"pitchCents", 0.25 * i},
                                     {"loop", json::object{{"start", 1000 + i}, {"end", 48000 + i}, {"crossfade", 64}}}});
    }
    // The property carries its JSON as text, so the map is serialised here, once per instance,
    // before any timing starts.
    return json::serialize(json::object{{"version", 1}, {"zones", std::move(zones)}});
}

// Odd indexes give signal generators and even ones noise generators; both kinds have the same
// parameters and pins. The index also goes into the instance ID, which must stay unique because
// edges and mappings refer to instances by it.
E::ModuleInstanceDescriptor generator(int index)
{
    E::ModuleInstanceDescriptor d;
    d.moduleID = index % 2 ? "Instrument/SignalGenerator" : "Instrument/NoiseGenerator";
    d.instanceID = "gen-" + std::to_string(index);
    d.moduleName = index % 2 ? "Signal Generator" : "Noise Generator";
    d.moduleVersion = 1;
    // The first entry is the one instrument() maps to a controller, and "Volume" is named by its
    // host mapping, so order and ids matter. With indexes 0 to 147 the numbers stay in range:
    // Volume runs from -40 to -31, Frequency from 440 to 587 and Detune from 0 to 14.7.
    d.parameters = {boolParameter("OnOff", true), boolParameter("OutOfPhase", false),
                    floatParameter("Volume", -40.0f + index % 10, -90.0f, 18.0f, "dB"),
                    enumParameter("WaveForm", index % 8, {"Sine", "Triangle", "Saw", "Shark", "Square", "Pulse 70%",
                                                          "Pulse 85%", "Random Doublets"}),
                    floatParameter("Frequency", 440.0f + index, 1.0f, 22000.0f, "Hz"),
                    floatParameter("Detune", 0.1f * index, -100.0f, 100.0f, "cents")};
    d.inputs = pins(E::ModulePinType::Midi, "MIDI Input 1", "MI1");
    d.outputs = pins(E::ModulePinType::Audio, "Audio Output 1", "AO1");
    // boost::any remembers the exact type it was given. The explicit json::value makes it hold a
    // value, where the bare object would be stored as another type that a cast to json::value does
    // not match.
    d.annotation = boost::any(json::value(json::object{{"x", index * 10}, {"y", 40}, {"collapsed", false}}));
    return d;
}

// The heavy instance, which makes up most of the text through its 50 parameters and its sample
// map. Instances differ only in their ID and in the file names of the map.
E::ModuleInstanceDescriptor synthetic(int index)
{
    E::ModuleInstanceDescriptor d;
    d.moduleID = "Instrument/ScriptableSampler";
    d.instanceID = "sampler-" + std::to_string(index);
    d.moduleName = "Multi Sampler";
    d.moduleVersion = 4;
    // Ids P0 to P29 are floats, P30 to P39 integers, P40 to P44 enums and P45 to P49 booleans. The
    // largest float is 0.37 * 29 = 10.73, well inside -10 to 100; P40 selects 40 % 3 = 1, "Up". P0
    // and P1 must exist, as instrument() connects the control signal to them.
    for (int p = 0; p < 50; ++p) {
        auto const id = "P" + std::to_string(p);
        if (p < 30) {
            d.parameters.push_back(floatParameter(id, 0.37f * p, -10.0f, 100.0f, "ms"));
        } else if (p < 40) {
            d.parameters.push_back(E::IntegerParameterDescriptor(id, id + " name", p, 0, 127, "0", "127", "", std::to_string(p)));
        } else if (p < 45) {
            d.parameters.push_back(enumParameter(id, p % 3, {"Off", "Up", "Down"}));
        } else {
            d.parameters.push_back(boolParameter(id, p % 2 == 0));
        }
    }
    d.properties = {E::JSONPropertyDescriptor{"SampleMappings", "Sample Mappings", sampleMap(index)},
                    E::StringPropertyDescriptor{"Script", "Script", "function onNote(e) return e end"},
                    E::RangePropertyDescriptor<float>{"Glide", "Glide", "s", 0.0f, 5.0f, 0.125f},
                    E::RangePropertyDescriptor<int>{"Voices", "Voices", "", 1, 256, 64},
                    E::BooleanPropertyDescriptor{"Legato", "Legato", true}};
    d.observables = {floatObservable("LVL", 0.5f),
                     E::IntegerObservableDescriptor("VOICES", "Voices", 3, 0, 256, "0", "256", "", "3"),
                     E::BooleanObservableDescriptor("ACTIVE", "Active", true, "on"),
                     E::MidiStateObservableDescriptor("NOTES", "Notes", {{60, 100}, {64, 90}}, "C4 E4")};
    // instrument() uses this id, "LFO1", as the source of its control connections.
    d.parameterControlSignals = {{"LFO1", "LFO 1", E::ParameterType::Continuous}};
    d.inputs = pins(E::ModulePinType::Midi, "MIDI Input 1", "MI1");
    d.outputs = pins(E::ModulePinType::Audio, "Audio Output 1", "AO1");
    return d;
}

// The five parts that encode() hands to the archive. They refer to each other by instance ID and
// parameter ID, not by pointer, so copying the struct keeps it consistent.
struct Instrument {
    P::SavedGridState grid;
    std::vector<E::ModuleInstanceDescriptor> instances;
    P::CcMap cc;
    E::ParameterControlConnectionsDescriptor connections;
    E::HostAutomationMappingDescriptor host;
};

// Built on the first call and kept until the program ends, so callers may hold the reference.
// main() calls it before the benchmarks run, which keeps the building out of the measured times.
Instrument const& instrument()
{
    static Instrument const built = [] {
        Instrument i;
        std::string const midiIn = "3be9c44c-51f2-47d9-bf4d-c0128b00b435";
        std::string const audioOut = "c703b38d-314c-4915-a4a3-2b97b41a8371";
        E::ModuleInstanceDescriptor in;
        in.moduleID = "Io/MidiIn";
        in.instanceID = midiIn;
        in.moduleName = "MIDI input";
        in.moduleVersion = 1;
        in.observables = {E::MidiStateObservableDescriptor("MIDI_IN_NOTES", "Held Notes", {}, ""),
                          floatObservable("MIDI_IN_PITCH_BEND", 0.5f), floatObservable("MIDI_IN_MOD_WHEEL", 0.0f)};
        in.outputs = pins(E::ModulePinType::Midi, "MIDI Output 1", "MO1");
        E::ModuleInstanceDescriptor out;
        out.moduleID = "Io/AudioOut";
        out.instanceID = audioOut;
        out.moduleName = "Audio Output";
        out.moduleVersion = 1;
        out.parameters = {floatParameter("MAIN_VOLUME", 0.0f, -72.0f, 18.0f, "dB"), boolParameter("MUTE", false)};
        out.observables = {floatObservable("LVL_0", 0.2f), floatObservable("LVL_1", 0.2f)};
        out.inputs = pins(E::ModulePinType::Audio, "Audio Input 1", "AI1");
        // The order is relied on below: the MIDI input is at 0, the audio output at 1, generators
        // at 2 to 149 and samplers at 150 to 299.
        i.instances = {in, out};
        for (int n = 0; n < 148; ++n)
            i.instances.push_back(generator(n));
        for (int n = 0; n < 150; ++n)
            i.instances.push_back(synthetic(n));
        for (auto const& instance : i.instances) {
            i.grid.vertices.push_back({instance.instanceID, instance.annotation});
            // Leaves out the two Io modules, which would otherwise be wired to themselves. It also
            // guards front() below: the MIDI input has no parameters, and front() of an empty
            // vector is undefined.
            if (instance.moduleID.starts_with("Instrument/")) {
                // Every instrument module hangs between the same two ends: MIDI goes from the
                // input's MO1 to its MI1, audio from its AO1 to the output's AI1. That makes 298
                // edges of each kind.
                i.grid.edges.midi.emplace_back(midiIn, instance.instanceID, "MO1", "MI1");
                i.grid.edges.audio.emplace_back(instance.instanceID, audioOut, "AO1", "AI1");
                auto const& first = E::parameterIdFromDescriptor(instance.parameters.front());
                // The key joins instance and parameter, so the 298 entries stay distinct although
                // all have the value 7. The parameter is "OnOff" for a generator and "P0" for a
                // sampler.
                i.cc.emplace(E::ParameterMappingKey(instance.instanceID, first), 7);
            }
            if (instance.moduleID == "Instrument/ScriptableSampler") {
                i.connections[E::ParameterControlSignalMappingKey(instance.instanceID, "LFO1")] = {
                    E::ParameterMappingKey(instance.instanceID, "P0"), E::ParameterMappingKey(instance.instanceID, "P1")};
            }
        }
        // The offset of 2 steps over the MIDI input and the audio output, so h = 0 names gen-0.
        // The last index is 2 + 199 = 201, inside the 300 instances.
        for (std::uint16_t h = 0; h < 200; ++h)
            i.host[h] = {E::ParameterMappingKey(i.instances[2 + h].instanceID, "Volume"), "Host " + std::to_string(h)};
        return i;
    }();
    return built;
}

/// The archive is only written out, so its payloads live on one monotonic
/// resource that is dropped at once.
std::string encode(Instrument const& i)
{
    std::ostringstream out;
    P::Writer::writeArchive(out, P::V1::archive(i.grid, i.instances, i.cc, i.connections, i.host, {"1.0.0", "bench"},
                                                json::make_shared_resource<json::monotonic_resource>()));
    // Calling str() on the moved stream takes its buffer instead of copying it, so the time of
    // Encode holds no extra copy of the whole text.
    return std::move(out).str();
}

// Encoded once and then shared. Decode and PlainParse read this very text and PlainSerialise
// writes the value parsed from it, so both ratios compare work on the same content.
std::string const& archiveText()
{
    static std::string const text = encode(instrument());
    return text;
}

// Receives each decoded part, with one overload per type, and adds up sizes so that the results
// are used. It holds a pointer because the callbacks object keeps its own Touch: the total still
// reaches the caller's variable, which must outlive the callbacks.
struct Touch {
    std::size_t* sum;
    void operator()(E::Commands::GridState const& v) const { *sum += v.vertices.size(); }
    void operator()(std::vector<E::ModuleInstanceDescriptor> const& v) const { *sum += v.size(); }
    void operator()(P::CcMap const& v) const { *sum += v.size(); }
    void operator()(E::ParameterControlConnectionsDescriptor const& v) const { *sum += v.size(); }
    void operator()(E::HostAutomationMappingDescriptor const& v) const { *sum += v.size(); }
};

// Call it after the timing loop, when the iteration count is final. Encode counts the same size,
// as its output is this text again.
void bytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archiveText().size()));
}

void Decode(benchmark::State& state)
{
    // Fetched ahead of the loop, so a first call that still has to build the text is not timed.
    auto const& text = archiveText();
    for (auto _ : state) {
        std::size_t sum = 0;
        P::V1::detail::UnarchiveCallbacksModel<Touch> callbacks{Touch{&sum}};
        // The document is scaffolding: one monotonic resource builds it and drops it at once.
        auto document = Vesk::Json::parseDocument(text, json::make_shared_resource<json::monotonic_resource>());
        // The document is given away, not copied, and must not be read afterwards. What is left of
        // it is destroyed at the end of the loop body, so the time includes the clean-up.
        P::V1::detail::unarchiveImpl(P::Reader::parseArchive(std::move(document)), callbacks);
        benchmark::DoNotOptimize(sum);
    }
    bytes(state);
}

// The yardstick for Decode. It uses the default memory resource, not a monotonic one, and freeing
// the value at the end of each pass is part of its time.
void PlainParse(benchmark::State& state)
{
    auto const& text = archiveText();
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    bytes(state);
}

void Encode(benchmark::State& state)
{
    auto const& i = instrument();
    for (auto _ : state) {
        auto text = encode(i);
        benchmark::DoNotOptimize(text);
    }
    bytes(state);
}

void PlainSerialise(benchmark::State& state)
{
    // Parsed once outside the loop, so that only the serialising is measured.
    auto const value = json::parse(archiveText());
    for (auto _ : state) {
        auto text = json::serialize(value);
        benchmark::DoNotOptimize(text);
    }
    bytes(state);
}

// Three repetitions each: the ratios take the fastest, the least disturbed by
// other work on the machine.
BENCHMARK(Decode)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(PlainParse)->Unit(benchmark::kMillisecond)->Repetitions(3);
// The function names become the benchmark names that main() looks up. After a rename the matching
// ratio would simply no longer be printed.
BENCHMARK(Encode)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(PlainSerialise)->Unit(benchmark::kMillisecond)->Repetitions(3);

/// Keeps each benchmark's fastest time per iteration, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            // Repetitions also produce aggregate rows such as mean and standard deviation. A
            // standard deviation is usually far below any real time and would win the minimum, so
            // only measured runs count.
            if (run.run_type != Run::RT_Iteration)
                continue;
            auto const name = run.benchmark_name();
            // Run names carry a suffix, as in "Decode/repeats:3"; cutting at the first slash
            // leaves "Decode", and a name without a slash stays whole. emplace keeps an existing
            // entry, so times of 12, 10 and 11 ms store 12, then lower it to 10, and leave it
            // there.
            auto const [entry, fresh] = times.emplace(name.substr(0, name.find('/')), run.GetAdjustedRealTime());
            if (!fresh)
                entry->second = std::min(entry->second, run.GetAdjustedRealTime());
        }
        // The base class still prints the usual table; without this call the console would show no
        // results.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(false);
    benchmark::Initialize(&argc, argv);
    // Besides reporting the size, this line builds the instrument and its text before the first
    // benchmark starts. The size is in units of a million bytes.
    std::printf("archive: %zu instances, %.2f MB of text\n", instrument().instances.size(),
                static_cast<double>(archiveText().size()) / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const& t = reporter.times;
    // A command-line filter can leave either benchmark out, and at() would throw for a missing
    // name. Both times are in milliseconds, so 30 against 20 prints 1.50. A missed goal shows only
    // in the output: the exit code stays 0.
    if (t.count("Decode") && t.count("PlainParse"))
        std::printf("decode / plain parse:     %.2f (goal <= 2)\n", t.at("Decode") / t.at("PlainParse"));
    if (t.count("Encode") && t.count("PlainSerialise"))
        std::printf("encode / plain serialise: %.2f (goal <= 2)\n", t.at("Encode") / t.at("PlainSerialise"));
    benchmark::Shutdown();
    return 0;
}
