// What restoring a host state block costs when its text is small but what the
// readers build from it is not. Each row loads one validly signed block into a
// core that is playing an instrument, once, and reports the wall time of the
// restore and the peak of resident memory it added (the process's high-water
// mark is reset just before the restore):
//
//   ControlCharactersInMapping: 56 MiB of control characters in a key of the
//                 Multi Sampler's sample mapping that the mapping keeps as it is;
//   ControlCharactersInScript: the same in the text of a MIDI script;
//   ZonesOfOneMissingSample: a mapping of 300,000 zones that all name one
//                 missing sample;
//   MostZonesOfOneMissingSample: the same with as many zones as a mapping
//                 may hold;
//   ZonesOfEightSamplers: eight Multi Samplers of 54,840 zones each, a block
//                 the document size limit admits;
//   MostZonesAndControlCharacters: as many zones as a mapping may hold, with
//                 4 MiB of control characters in the mapping and 5 MiB in the
//                 text of a MIDI script;
//   ValueWritingBackTo57MiB: control characters in the sample mapping whose
//                 text, six bytes for each, is 57 MiB;
//   SixteenSamplersBuiltInTheUi: sixteen Multi Samplers of 5,632 zones (88
//                 keys, 16 layers, 4 round robins) of about 230 bytes each,
//                 given through the UI's property edits, saved to the host
//                 and restored;
//   MostZonesBuiltInTheUi: one Multi Sampler of as many such zones as a
//                 mapping may hold, the same way.
//
// Every row reports what the values of the instrument playing afterwards are
// charged of what one load may hold (charged_MiB); the last two also the time
// of the edits and of the save.
//
// Goal: at most 512 MiB added and 5 s per row; the instrument playing before
// keeps playing (the audio thread renders throughout).

#include "Application/TarnProcessor.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/Sampler/SampleMappingJsonConversion.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Engine/Modules/ScriptModule.h"
#include "Engine/Modules/SignalGeneratorModule.h"
#include "Persistency/Keys.h"
#include "Persistency/PluginChunk.h"

#include "Application/Testing/FolderSettings.h"
#include "Persistency/Testing/FixedSigningKeySource.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <boost/log/core.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;
using namespace Vesk;
using GridChange = Engine::Commands::GridChange;
using Engine::Commands::gridVertex;

constexpr std::size_t blockSize = 256;
std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);

/// Kilobytes of a "Vm…:" line of /proc/self/status.
double statusKiB(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::stod(line.substr(field.size()));
    throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
}

void resetPeakResidentMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// A core over its own folders.
struct Core {
    explicit Core(fs::path const& root)
    {
        core = std::make_unique<TarnProcessor>(
            [](Engine::MidiEventBuffer&) {}, [](Engine::HostParameterEventBuffer&) {},
            [](float const*, std::size_t, std::size_t) {}, [](bool) {}, [] {}, "1.2.3.4", "VST3",
            std::make_shared<Engine::SilentHostAutomation>(), nullptr, std::make_unique<Testing::FolderSettings>(root),
            nullptr);
        core->getCore().reset(48000.0f, blockSize);
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            core->getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
            core->onTimer();
        }
    }
    std::unique_ptr<TarnProcessor> core;
};

struct Setup {
    Setup()
    {
        static constexpr std::string_view ids[] = {Persistency::Keys::pluginChunkKeyId};
        auto deployment = Persistency::Keys::generateKeyDeployment(ids);
        Persistency::Keys::installVerificationKeys(deployment.verificationKeys);
        Persistency::Keys::installSigningKeySource(
            std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment.signingKeySet.view()));
        fs::create_directories(root);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

        // MIDI input -> script -> Multi Sampler -> audio output, saved to the host.
        Core source(root / "source");
        GridChange change;
        change.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                           gridVertex(GridChange::Vertex::Type::NewInstance, "script", Engine::ScriptModule::kindId),
                           gridVertex(GridChange::Vertex::Type::NewInstance, "sampler",
                                      Engine::ScriptableSamplerModule::kindId),
                           gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
        change.edges.midi = {{midiIn, "script", "MO1", "MI1"}, {"script", "sampler", "MO1", "MI1"}};
        change.edges.audio = {{"sampler", audioOut, "AO1", "AI1"}};
        content = saved(source, change, 4);

        Core eight(root / "eight");
        for (int i = 0; i < 8; ++i)
            samplerIds.push_back("sampler" + std::to_string(i));
        eightSamplers = saved(eight, samplersGrid(8), 10);
    }

    /// The grid of `count` Multi Samplers fed by the MIDI input; their ids are
    /// "sampler0" and on.
    static GridChange samplersGrid(int count)
    {
        GridChange samplers;
        samplers.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                             gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
        for (int i = 0; i < count; ++i) {
            auto const id = "sampler" + std::to_string(i);
            samplers.vertices.push_back(
                gridVertex(GridChange::Vertex::Type::NewInstance, id, Engine::ScriptableSamplerModule::kindId));
            samplers.edges.midi.push_back({midiIn, id, "MO1", "MI1"});
            samplers.edges.audio.push_back({id, audioOut, "AO1", "AI1"});
        }
        return samplers;
    }
    ~Setup() { fs::remove_all(root); }

    /// What `core` saves to the host once it built `grid` of `modules` instances.
    static Persistency::PluginChunk::Content saved(Core& core, GridChange const& grid, std::size_t modules)
    {
        core.core->onChangeModuleGraph(grid, {});
        core.settle();
        if (core.core->getInstantiatedModules().size() != modules)
            throw std::runtime_error("the instrument was not built");
        std::ostringstream out;
        core.core->projectSaveToHost(out);
        std::istringstream in(std::move(out).str());
        return Persistency::PluginChunk::Reader::read(in);
    }

    /// A value to put in place of a property's value in a saved block.
    struct Edit {
        std::string_view instance;
        std::string_view property;
        json::value value;
    };

    /// The saved block of `saved` with the values of some properties replaced.
    static std::string blockOf(Persistency::PluginChunk::Content saved, std::vector<Edit> const& edits)
    {
        for (auto& element : saved.archive) {
            if (element.domain != "instances")
                continue;
            for (auto& entry : element.state["instances"].as_array())
                for (auto const& edit : edits) {
                    auto const& instance = edit.instance;
                    if (entry.as_object()["instanceID"] != json::string_view(instance.data(), instance.size()))
                        continue;
                    for (auto& item : entry.as_object()["properties"].as_array())
                        if (item.as_object()["propertyID"] ==
                            json::string_view(edit.property.data(), edit.property.size()))
                            item.as_object()["value"] = edit.value;
                }
        }
        std::ostringstream out;
        Persistency::PluginChunk::Writer::write(out, saved);
        return std::move(out).str();
    }

    /// The saved block with the value of one property of one instance replaced.
    std::string blockWith(std::string_view instance, std::string_view property, json::value value) const
    {
        return blockOf(content, {{instance, property, std::move(value)}});
    }

    /// The saved block of eight Multi Samplers fed by the MIDI input, each
    /// sampler's mapping replaced by `mapping`.
    std::string eightSamplersWith(json::value const& mapping) const
    {
        std::vector<Edit> edits;
        for (auto const& id : samplerIds)
            edits.push_back({id, "SampleMappings", mapping});
        return blockOf(eightSamplers, edits);
    }

    fs::path root = fs::temp_directory_path() / fs::unique_path("host-load-cost-bench-%%%%-%%%%");
    Persistency::PluginChunk::Content content;
    std::vector<std::string> samplerIds;
    Persistency::PluginChunk::Content eightSamplers;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

std::string const controlCharacters(std::size_t{56} << 20, '\x01');

/// Restores `block` into a core playing a tone, once, while another thread
/// renders it; reports the block's size, the peak memory the restore added
/// and whether the audio thread rendered all along.
void restore(benchmark::State& state, std::function<std::string()> const& makeBlock)
{
    auto const block = makeBlock();
    Core player(setup().root / "player");
    GridChange tone;
    tone.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     gridVertex(GridChange::Vertex::Type::NewInstance, "tone", Engine::SignalGeneratorModule::kindId),
                     gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    tone.edges.midi = {{midiIn, "tone", "MO1", "MI1"}};
    tone.edges.audio = {{"tone", audioOut, "AO1", "AI1"}};
    player.core->onChangeModuleGraph(tone, {});
    player.settle();

    malloc_trim(0);
    double const before = statusKiB("VmRSS:");
    resetPeakResidentMemory();
    std::atomic<bool> loading{true};
    std::atomic<long> blocks{0};
    double longestBlockMs = 0.0;
    for (auto _ : state) {
        std::thread audio([&] {
            auto last = std::chrono::steady_clock::now();
            while (loading.load()) {
                player.core->getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
                ++blocks;
                auto const now = std::chrono::steady_clock::now();
                longestBlockMs = std::max(longestBlockMs, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        player.core->projectLoadFromHost(
            {reinterpret_cast<std::uint8_t const*>(block.data()), block.size()});
        loading = false;
        audio.join();
    }
    double const peak = statusKiB("VmHWM:");
    state.counters["block_KiB"] = static_cast<double>(block.size()) / 1024.0;
    state.counters["added_MiB"] = (peak - before) / 1024.0;
    state.counters["blocks"] = static_cast<double>(blocks.load());
    state.counters["longest_block_ms"] = longestBlockMs;
    state.counters["loaded"] = player.core->projectContext().holdsInstrument() ? 1 : 0;
    state.counters["modules"] = static_cast<double>(player.core->getInstantiatedModules().size());
    state.counters["charged_MiB"] = static_cast<double>(player.core->getCore().heldByValues()) / (1 << 20);
}

void ControlCharactersInMapping(benchmark::State& state)
{
    restore(state, [] {
        return setup().blockWith("sampler", "SampleMappings",
                                 json::object{{"version", 1},
                                              {"zones", json::array()},
                                              {"velocitycrossfades", json::array()},
                                              {"notes", json::string(controlCharacters)}});
    });
}

void ControlCharactersInScript(benchmark::State& state)
{
    restore(state, [] {
        return setup().blockWith("script", "ScriptContent",
                                 json::object{{"script", json::string(controlCharacters)},
                                              {"version", 3},
                                              {"scriptApiVersion", 3},
                                              {"environmentVariables", json::object()}});
    });
}

/// A mapping of `count` zones that all name one missing sample, with a key
/// "notes" of `notes` control characters when that is not 0.
json::value mappingOfZones(std::size_t count, std::size_t notes = 0)
{
    json::array zones;
    zones.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        zones.push_back(json::object{{"id", std::to_string(i)}, {"sample", "missing.wav"}});
    json::object mapping{{"version", 1}, {"zones", std::move(zones)}, {"velocitycrossfades", json::array()}};
    if (notes != 0)
        mapping["notes"] = json::string(std::string(notes, '\x01'));
    return mapping;
}

std::string blockOfZones(std::size_t count)
{
    return setup().blockWith("sampler", "SampleMappings", mappingOfZones(count));
}

void ZonesOfOneMissingSample(benchmark::State& state)
{
    restore(state, [] { return blockOfZones(300000); });
}

void MostZonesOfOneMissingSample(benchmark::State& state)
{
    restore(state, [] { return blockOfZones(Engine::SampleMapping::maxZones); });
}

void ZonesOfEightSamplers(benchmark::State& state)
{
    restore(state, [] { return setup().eightSamplersWith(mappingOfZones(54840)); });
}

void MostZonesAndControlCharacters(benchmark::State& state)
{
    restore(state, [] {
        return Setup::blockOf(
            setup().content,
            {{"sampler", "SampleMappings", mappingOfZones(Engine::SampleMapping::maxZones, std::size_t{4} << 20)},
             {"script", "ScriptContent",
              json::object{{"script", json::string(std::string(std::size_t{5} << 20, '\x01'))},
                           {"version", 3},
                           {"scriptApiVersion", 3},
                           {"environmentVariables", json::object()}}}});
    });
}

void ValueWritingBackTo57MiB(benchmark::State& state)
{
    // The mapping's other keys and the quotes take a few dozen bytes more.
    restore(state, [] {
        return setup().blockWith("sampler", "SampleMappings", mappingOfZones(0, (std::size_t{57} << 20) / 6));
    });
}

/// A zone as the UI writes one: an id, a library path, key and velocity
/// ranges, gain and pan, about 230 bytes of text; its sample is missing
/// (what samples preload is bounded by the sample registry, not by a load).
json::object zoneOfTheUi(std::size_t index, std::size_t copy)
{
    auto const key = static_cast<int>(21 + index / 64 % 88);
    auto const layer = static_cast<int>(index / 4 % 16);
    auto const roundRobin = static_cast<int>(index % 4);
    // Past 88 keys of 16 layers of 4 round robins, the next set of them.
    auto const name = "k" + std::to_string(key) + "-l" + std::to_string(layer) + "-r" + std::to_string(roundRobin) +
                      "-c" + std::to_string(copy) + "-" + std::to_string(index / 5632);
    return json::object{{"id", name},
                        {"sample", "library://Factory/Concert Grand/Sustain/Layer " + std::to_string(layer) +
                                       "/Concert Grand " + name + " Sustain.wav"},
                        {"lokey", key},
                        {"hikey", key},
                        {"pitch_keycenter", key},
                        {"lovel", 1 + layer * 8},
                        {"hivel", 8 + layer * 8 - (layer == 15 ? 1 : 0)},
                        {"gainDb", -1.5},
                        {"pan", 0.25},
                        {"loopmode", "inactive"}};
}

/// The text of a mapping of `count` zones of the UI, the `copy`th of its kind.
std::string mappingOfTheUi(std::size_t count, std::size_t copy)
{
    json::array zones;
    zones.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        zones.push_back(zoneOfTheUi(i, copy));
    return json::serialize(
        json::object{{"version", 1}, {"zones", std::move(zones)}, {"velocitycrossfades", json::array()}});
}

/// Builds `samplers` Multi Samplers of `zones` zones each through the UI's
/// property edits, saves the instrument to the host and restores the block.
void builtInTheUi(benchmark::State& state, int samplers, std::size_t zones)
{
    double editSeconds = 0.0;
    double saveSeconds = 0.0;
    double mappingKiB = 0.0;
    restore(state, [&] {
        Core source(setup().root / ("ui" + std::to_string(samplers)));
        source.core->onChangeModuleGraph(Setup::samplersGrid(samplers), {});
        source.settle();
        std::vector<std::string> texts;
        for (int i = 0; i < samplers; ++i)
            texts.push_back(mappingOfTheUi(zones, static_cast<std::size_t>(i)));
        mappingKiB = static_cast<double>(texts.front().size()) / 1024.0;
        auto const start = std::chrono::steady_clock::now();
        for (int i = 0; i < samplers; ++i)
            source.core->onPropertyMessage("sampler" + std::to_string(i), "SampleMappings",
                                           Engine::JSONString{std::move(texts[static_cast<std::size_t>(i)])});
        auto const edited = std::chrono::steady_clock::now();
        std::ostringstream out;
        source.core->projectSaveToHost(out);
        auto const saved = std::chrono::steady_clock::now();
        editSeconds = std::chrono::duration<double>(edited - start).count();
        saveSeconds = std::chrono::duration<double>(saved - edited).count();
        return std::move(out).str();
    });
    state.counters["edit_s"] = editSeconds;
    state.counters["save_s"] = saveSeconds;
    state.counters["mapping_KiB"] = mappingKiB;
}

void SixteenSamplersBuiltInTheUi(benchmark::State& state) { builtInTheUi(state, 16, 5632); }

void MostZonesBuiltInTheUi(benchmark::State& state) { builtInTheUi(state, 1, Engine::SampleMapping::maxZones); }

BENCHMARK(ControlCharactersInMapping)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ControlCharactersInScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZonesOfEightSamplers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesAndControlCharacters)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ValueWritingBackTo57MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SixteenSamplersBuiltInTheUi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesBuiltInTheUi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(false);
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
