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
//                 mapping may hold, the same way;
//   CompletedZonesInTheUi/N: one Multi Sampler given N short zones as a
//                 mapping import (a bare array of zones) of a user sample
//                 that is there, through the UI's property edit, saved and
//                 restored; the sampler completes each zone to about 260
//                 bytes (held_mapping_KiB);
//   LargestCompletedZonesAccepted: the largest such mapping one sampler's
//                 edit accepts (to within 250 zones), saved and restored;
//   SamplerFromAPreset/N: N Multi Samplers of 60,000 such short zones (of a
//                 missing sample) by property edits, a module preset saved of
//                 the first, and one more sampler added from that preset by
//                 the UI's grid change;
//   AnnotationOfNumbers: one instance annotation of 40 MiB of numbers, as
//                 the UI's "module/updateAnnotation" hands it over;
//   FourAnnotationsOfText: four instance annotations of 55 MiB of text each.
//
// Every row reports what the values of the instrument playing afterwards are
// charged of what one load may hold (charged_MiB), and in its label whether
// the restore loaded the block or what it was refused with. The rows that
// build their instrument through the UI also report the time of the changes
// and of the save, what the edited core's values are charged
// (edited_charged_MiB) and whether each change was accepted or refused with
// the error the UI is shown.
//
// Goal: at most 512 MiB added and 5 s per row; the instrument playing before
// keeps playing (the audio thread renders throughout).

#include "Application/TarnProcessor.h"
#include "communication/Messages.h"
#include "Engine/ItemDescriptors.h"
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
#include "SampleManagement/Testing/SampleFixtures.h"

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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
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
        // The user's keys: host blocks and the module presets a row saves.
        auto deployment = Persistency::Keys::generateKeyDeployment(Persistency::Keys::userKeyIds);
        Persistency::Keys::installVerificationKeys(deployment.verificationKeys);
        Persistency::Keys::installSigningKeySource(
            std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment.signingKeySet.view()));
        fs::create_directories(root);
        // The user's sample that the short zones name, in the library of the
        // core a row builds with and of the core that restores the block.
        for (auto const* folder : {"player", "completed"}) {
            auto const sample = root / folder / "user-lib" / "Recordings" / "Takes" / "f12.wav";
            SampleManagement::testing::wavFile(sample.string(), SF_FORMAT_PCM_16, 1, 48000);
        }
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

/// The error and warning records `core` collected since it was last asked,
/// "; " between them: what the UI is shown, by its message or else by all it
/// names. The samples most rows' zones name are missing on purpose; the
/// records saying so are left out.
std::string errorsOf(TarnProcessor& core)
{
    std::string errors;
    for (auto const& n : TarnProcessorAccess::getNotifications(core).updates.notifications) {
        if ((n.key.domain != "error" && n.key.domain != "warning") || n.key.action == "samples-not-found")
            continue;
        auto const textOf = [](json::value const& v) {
            return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
        };
        std::string text;
        if (auto const message = n.parameters.find("message"); message != n.parameters.end())
            text = textOf(message->second);
        else
            for (auto const& [name, value] : n.parameters)
                if (name != "logfile")
                    text += (text.empty() ? "" : ", ") + name + "=" + textOf(value);
        errors += (errors.empty() ? "" : "; ") + n.key.action + ": " + text;
    }
    return errors;
}

/// "accepted", else "refused (what the UI is shown)".
std::string outcomeOf(std::string const& errors) { return errors.empty() ? "accepted" : "refused (" + errors + ")"; }

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Restores `block` into a core playing a tone, once, while another thread
/// renders it; reports the block's size, the peak memory the restore added
/// and whether the audio thread rendered all along. The label says what
/// `built` says (what making the block met, once `makeBlock` ran) and whether
/// the block loaded or what it was refused with.
void restore(benchmark::State& state, std::function<std::string()> const& makeBlock, std::string const& built = {})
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
    errorsOf(*player.core);

    malloc_trim(0);
    double const before = statusKiB("VmRSS:");
    resetPeakResidentMemory();
    std::atomic<bool> loading{true};
    std::atomic<long> blocks{0};
    double longestBlockMs = 0.0;
    double loadSeconds = 0.0;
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
        auto const start = std::chrono::steady_clock::now();
        player.core->projectLoadFromHost(
            {reinterpret_cast<std::uint8_t const*>(block.data()), block.size()});
        loadSeconds = secondsSince(start);
        loading = false;
        audio.join();
    }
    double const peak = statusKiB("VmHWM:");
    state.counters["block_KiB"] = static_cast<double>(block.size()) / 1024.0;
    state.counters["added_MiB"] = (peak - before) / 1024.0;
    state.counters["blocks"] = static_cast<double>(blocks.load());
    state.counters["longest_block_ms"] = longestBlockMs;
    auto const loaded = player.core->projectContext().holdsInstrument();
    state.counters["loaded"] = loaded ? 1 : 0;
    state.counters["modules"] = static_cast<double>(player.core->getInstantiatedModules().size());
    state.counters["charged_MiB"] = static_cast<double>(player.core->getCore().heldByValues()) / (1 << 20);
    state.counters["reload_s"] = loadSeconds;
    auto const errors = errorsOf(*player.core);
    state.SetLabel(built + (built.empty() ? "" : "; ") + "reload " +
                   (loaded ? errors.empty() ? "loads" : "loads (" + errors + ")"
                           : "refused (" + (errors.empty() ? std::string("no error shown") : errors) + ")"));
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

/// The text of the sample mapping `instance` holds, as it is saved.
std::string mappingOf(TarnProcessor& core, std::string_view instance)
{
    auto const descriptor = core.getCore().getModuleInstanceDescriptor(instance);
    for (auto const& description : descriptor ? descriptor->properties : std::vector<Engine::PropertyDescription>{})
        if (auto const* p = std::get_if<Engine::JSONPropertyDescriptor>(&description);
            p != nullptr && p->propertyID == "SampleMappings")
            return p->value;
    return {};
}

/// The UI's changes of an instrument in `source`, made ready before they are
/// timed; what they were told, as the label shows it.
using Changes = std::function<std::string(Core& source)>;

/// Builds the grid in a core of its own, makes the changes `prepare` hands
/// back, saves the instrument to the host and restores the block. Reports the
/// time of the changes and of the save and what the edited core's values are
/// charged; the label says what the changes and the save were told.
void changedSavedAndRestored(benchmark::State& state, std::string const& folder, GridChange const& grid,
                             std::function<Changes()> const& prepare)
{
    double changeSeconds = 0.0;
    double saveSeconds = 0.0;
    double editedCharge = 0.0;
    double heldMappingKiB = 0.0;
    std::string built;
    restore(
        state,
        [&] {
            Core source(setup().root / folder);
            source.core->onChangeModuleGraph(grid, {});
            source.settle();
            errorsOf(*source.core);
            auto const changes = prepare();
            auto const start = std::chrono::steady_clock::now();
            built = changes(source);
            changeSeconds = secondsSince(start);
            editedCharge = static_cast<double>(source.core->getCore().heldByValues()) / (1 << 20);
            heldMappingKiB = static_cast<double>(mappingOf(*source.core, "sampler0").size()) / 1024.0;
            std::ostringstream out;
            auto const saving = std::chrono::steady_clock::now();
            try {
                source.core->projectSaveToHost(out);
                built += "; save ok";
            } catch (std::exception const& e) {
                built += "; save failed (" + std::string(e.what()) + ")";
            }
            saveSeconds = secondsSince(saving);
            return std::move(out).str();
        },
        built);
    state.counters["edit_s"] = changeSeconds;
    state.counters["save_s"] = saveSeconds;
    state.counters["edited_charged_MiB"] = editedCharge;
    state.counters["held_mapping_KiB"] = heldMappingKiB;
}

/// Gives each of the samplers "sampler0" and on its text of `texts` through
/// the UI's property edit; what they were told.
std::string editMappings(TarnProcessor& core, std::vector<std::string>& texts)
{
    for (std::size_t i = 0; i < texts.size(); ++i)
        core.onPropertyMessage("sampler" + std::to_string(i), "SampleMappings",
                               Engine::JSONString{std::move(texts[i])});
    return "edit " + outcomeOf(errorsOf(core));
}

/// Builds `samplers` Multi Samplers of `zones` zones each through the UI's
/// property edits, saves the instrument to the host and restores the block.
void builtInTheUi(benchmark::State& state, int samplers, std::size_t zones)
{
    double mappingKiB = 0.0;
    changedSavedAndRestored(state, "ui" + std::to_string(samplers), Setup::samplersGrid(samplers), [&]() -> Changes {
        auto texts = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < samplers; ++i)
            texts->push_back(mappingOfTheUi(zones, static_cast<std::size_t>(i)));
        mappingKiB = static_cast<double>(texts->front().size()) / 1024.0;
        return [texts](Core& source) { return editMappings(*source.core, *texts); };
    });
    state.counters["mapping_KiB"] = mappingKiB;
}

void SixteenSamplersBuiltInTheUi(benchmark::State& state) { builtInTheUi(state, 16, 5632); }

void MostZonesBuiltInTheUi(benchmark::State& state) { builtInTheUi(state, 1, Engine::SampleMapping::maxZones); }

/// A mapping import of `count` short zones of one user sample, key 60 and
/// velocities 1 to 4, as the UI sends one: a bare array of zones, which the
/// sampler completes with every key a zone has once it read the sample.
std::string importOfShortZones(std::size_t count, std::string_view sample = "user://Recordings/Takes/f12.wav")
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += (i == 0 ? R"({"id":"z)" : R"(,{"id":"z)") + std::to_string(i) + R"(","sample":")" +
                std::string(sample) + R"(","lokey":60,"hikey":60,"pitch_keycenter":60,"lovel":1,"hivel":4})";
    return text + "]";
}

void CompletedZonesInTheUi(benchmark::State& state)
{
    auto const zones = static_cast<std::size_t>(state.range(0));
    double mappingKiB = 0.0;
    changedSavedAndRestored(state, "completed", Setup::samplersGrid(1), [&]() -> Changes {
        auto texts = std::make_shared<std::vector<std::string>>(1, importOfShortZones(zones));
        mappingKiB = static_cast<double>(texts->front().size()) / 1024.0;
        return [texts](Core& source) { return editMappings(*source.core, *texts); };
    });
    state.counters["mapping_KiB"] = mappingKiB;
}

/// The largest mapping import of short zones that one sampler's edit accepts,
/// to within 250 zones: edits of fewer zones after a refused one, of more
/// after an accepted one. The instrument saved holds the last one accepted.
void LargestCompletedZonesAccepted(benchmark::State& state)
{
    double acceptedSeconds = 0.0;
    double largest = 0.0;
    double edits = 0.0;
    changedSavedAndRestored(state, "completed", Setup::samplersGrid(1), [&]() -> Changes {
        return [&](Core& source) {
            std::size_t accepted = 0;
            auto refused = Engine::SampleMapping::maxZones + 1;
            auto zones = Engine::SampleMapping::maxZones;
            std::string told;
            while (refused - accepted > 250) {
                auto text = importOfShortZones(zones);
                auto const start = std::chrono::steady_clock::now();
                source.core->onPropertyMessage("sampler0", "SampleMappings", Engine::JSONString{std::move(text)});
                auto const seconds = secondsSince(start);
                ++edits;
                auto const errors = errorsOf(*source.core);
                if (errors.empty()) {
                    accepted = zones;
                    acceptedSeconds = seconds;
                } else {
                    refused = zones;
                    told = "; " + std::to_string(zones) + " refused (" + errors + ")";
                }
                zones = (accepted + refused) / 2;
            }
            largest = static_cast<double>(accepted);
            return "largest edit accepted " + std::to_string(accepted) + " zones" + told;
        };
    });
    // The last edit accepted alone; the changes are the whole search.
    state.counters["search_s"] = state.counters["edit_s"];
    state.counters["edit_s"] = acceptedSeconds;
    state.counters["zones"] = largest;
    state.counters["edits"] = edits;
}

/// `samplers` Multi Samplers of 60,000 short zones by property edits, a
/// module preset of the first saved, and one more sampler added from it by
/// the UI's grid change with the preset's path. The zones name a sample that
/// is missing, so that they stay short and two such samplers fit.
void SamplerFromAPreset(benchmark::State& state)
{
    auto const samplers = static_cast<int>(state.range(0));
    double editSeconds = 0.0;
    double presetSeconds = 0.0;
    double addSeconds = 0.0;
    double presetKiB = 0.0;
    changedSavedAndRestored(state, "preset", Setup::samplersGrid(samplers), [&]() -> Changes {
        auto texts = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < samplers; ++i)
            texts->push_back(importOfShortZones(60000, "user://Recordings/Takes/f13.wav"));
        return [=, &editSeconds, &presetSeconds, &addSeconds, &presetKiB](Core& source) {
            auto& core = *source.core;
            auto const editing = std::chrono::steady_clock::now();
            auto told = editMappings(core, *texts);
            editSeconds = secondsSince(editing);
            auto const saving = std::chrono::steady_clock::now();
            core.onSaveModulePreset("sampler0", {"large", "Large", "maker", "uid-1"});
            presetSeconds = secondsSince(saving);
            auto const preset =
                setup().root / "preset" / "presets" / "Instrument" / "ScriptableSampler" / "large.mvpst";
            if (!fs::exists(preset))
                return told + "; preset not saved (" + errorsOf(core) + ")";
            presetKiB = static_cast<double>(fs::file_size(preset)) / 1024.0;
            errorsOf(core);

            auto grid = Setup::samplersGrid(samplers + 1);
            for (int i = 0; i < samplers; ++i)
                grid.vertices[static_cast<std::size_t>(2 + i)] =
                    gridVertex(GridChange::Vertex::Type::Instance, "sampler" + std::to_string(i));
            grid.vertices.back() = gridVertex(GridChange::Vertex::Type::NewInstance,
                                              "sampler" + std::to_string(samplers), std::nullopt, preset.string());
            auto const adding = std::chrono::steady_clock::now();
            core.onChangeModuleGraph(grid, [&core](fs::path const& path) { return core.loadPreset(path); });
            source.settle();
            addSeconds = secondsSince(adding);
            auto const errors = errorsOf(core);
            auto const added = core.getInstantiatedModules().size() == static_cast<std::size_t>(samplers) + 3;
            return told + "; from preset " +
                   (added || !errors.empty() ? outcomeOf(errors) : std::string("not added (no error shown)"));
        };
    });
    // The mapping edits alone; the changes also saved the preset and added from it.
    state.counters["edit_s"] = editSeconds;
    state.counters["preset_save_s"] = presetSeconds;
    state.counters["preset_KiB"] = presetKiB;
    state.counters["from_preset_s"] = addSeconds;
}

/// Hands each of `count` samplers "sampler0" and on an annotation that
/// `make` reads as the UI's "module/updateAnnotation" hands it over.
void annotated(benchmark::State& state, int count, std::function<json::value()> const& make)
{
    double annotationMiB = 0.0;
    changedSavedAndRestored(state, "annotated", Setup::samplersGrid(count), [&]() -> Changes {
        auto annotations = std::make_shared<std::vector<json::value>>();
        for (int i = 0; i < count; ++i)
            annotations->push_back(make());
        annotationMiB = static_cast<double>(json::serialize(annotations->front()).size()) / (1 << 20);
        return [annotations](Core& source) {
            for (std::size_t i = 0; i < annotations->size(); ++i)
                source.core->onUpdateInstanceAnnotation("sampler" + std::to_string(i),
                                                        Engine::Annotation(std::move((*annotations)[i])));
            return "annotation " + outcomeOf(errorsOf(*source.core));
        };
    });
    state.counters["annotation_MiB"] = annotationMiB;
}

void AnnotationOfNumbers(benchmark::State& state)
{
    annotated(state, 1, [] {
        // 40 MiB of one-digit numbers, read as the UI's message is: "[0,1,…,9,0,…]".
        std::string text((std::size_t{40} << 20) + 1, ',');
        text.front() = '[';
        for (std::size_t i = 1; i + 1 < text.size(); i += 2)
            text[i] = static_cast<char>('0' + i / 2 % 10);
        text.back() = ']';
        return json::parse(text);
    });
}

void FourAnnotationsOfText(benchmark::State& state)
{
    annotated(state, 4, [] { return json::value(json::string(std::string(std::size_t{55} << 20, 'a'))); });
}

BENCHMARK(ControlCharactersInMapping)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ControlCharactersInScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesOfOneMissingSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZonesOfEightSamplers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesAndControlCharacters)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ValueWritingBackTo57MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SixteenSamplersBuiltInTheUi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MostZonesBuiltInTheUi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompletedZonesInTheUi)
    ->Arg(86000)
    ->Arg(90000)
    ->Arg(93000)
    ->Arg(Engine::SampleMapping::maxZones)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(LargestCompletedZonesAccepted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SamplerFromAPreset)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AnnotationOfNumbers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FourAnnotationsOfText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
