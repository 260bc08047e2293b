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
//                 may hold.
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
        source.core->onChangeModuleGraph(change, {});
        source.settle();
        if (source.core->getInstantiatedModules().size() != 4)
            throw std::runtime_error("the instrument was not built");
        std::ostringstream out;
        source.core->projectSaveToHost(out);
        std::istringstream in(std::move(out).str());
        content = Persistency::PluginChunk::Reader::read(in);
    }
    ~Setup() { fs::remove_all(root); }

    /// The saved block with the value of one property of one instance replaced.
    std::string blockWith(std::string_view instance, std::string_view property, json::value value) const
    {
        auto edited = content;
        for (auto& element : edited.archive) {
            if (element.domain != "instances")
                continue;
            for (auto& entry : element.state["instances"].as_array()) {
                if (entry.as_object()["instanceID"] != json::string_view(instance.data(), instance.size()))
                    continue;
                for (auto& item : entry.as_object()["properties"].as_array())
                    if (item.as_object()["propertyID"] == json::string_view(property.data(), property.size()))
                        item.as_object()["value"] = value;
            }
        }
        std::ostringstream out;
        Persistency::PluginChunk::Writer::write(out, edited);
        return std::move(out).str();
    }

    fs::path root = fs::temp_directory_path() / fs::unique_path("host-load-cost-bench-%%%%-%%%%");
    Persistency::PluginChunk::Content content;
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

std::string blockOfZones(std::size_t count)
{
    json::array zones;
    zones.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        zones.push_back(json::object{{"id", std::to_string(i)}, {"sample", "missing.wav"}});
    return setup().blockWith(
        "sampler", "SampleMappings",
        json::object{{"version", 1}, {"zones", std::move(zones)}, {"velocitycrossfades", json::array()}});
}

void ZonesOfOneMissingSample(benchmark::State& state)
{
    restore(state, [] { return blockOfZones(300000); });
}

void MostZonesOfOneMissingSample(benchmark::State& state)
{
    restore(state, [] { return blockOfZones(Engine::SampleMapping::maxZones); });
}

BENCHMARK(ControlCharactersInMapping)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ControlCharactersInScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
