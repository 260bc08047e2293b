// The host's state block: a chunk saved by one core restores the same
// instrument in another, every refused chunk is kept and handed back byte
// for byte, and host-thread calls are carried out on the message thread.

#include "Application/Testing/CoreHarness.h"

#include "Persistency/Testing/KeyFixture.h"

#include "Engine/InstrumentLimits.h"
#include "Engine/Modules/Sampler/SampleMappingLoading.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Engine/Modules/ScriptModule.h"

#include "Engine/Testing/LogCapture.h"
#include "Persistency/Keys.h"
#include "Json/Json.h"
#include "Persistency/PluginChunk.h"
#include "Persistency/Riff.h"
#include "Persistency/SignedContent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace Vesk {
namespace {

namespace fs = boost::filesystem;
using namespace Vesk::Testing;

using Chunks = std::vector<std::pair<Persistency::RIFF::FourCC, std::string>>;

/// The block's chunks but its signature, changed by `edit` and signed anew
/// with the installed key.
Bytes resigned(Bytes const& block, std::function<void(Chunks&)> const& edit)
{
    namespace Ids = Persistency::Keys::PluginChunk;
    namespace RIFF = Persistency::RIFF;
    Chunks chunks;
    std::istringstream in(std::string(block.begin(), block.end()));
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&](RIFF::ChunkReader const& chunk) {
        std::string payload(chunk.size, '\0');
        chunk.stream.read(payload.data(), chunk.size);
        if (chunk.id != RIFF::SignatureChunkId) {
            chunks.emplace_back(chunk.id, std::move(payload));
        }
        return RIFF::ParseResult::Continue;
    });
    edit(chunks);
    auto const keySet = Persistency::Keys::signingKeySource()->readKeySet();
    auto const key = Persistency::SignedContent::extractKey(keySet.view(), Persistency::Keys::pluginChunkKeyId);
    std::ostringstream out;
    RIFF::SignedRiffWriter writer(out, Ids::ChunkFormatIdentifier, Ids::ContentType, key.view());
    for (auto const& [id, payload] : chunks) {
        writer.addChunk(id, payload.data(), static_cast<std::uint32_t>(payload.size()));
    }
    writer.finalize();
    auto const text = std::move(out).str();
    return Bytes(text.begin(), text.end());
}

/// The block with a few kilobytes more that would parse into more than the
/// instrument's document limit: a property "notes" of the instance "tone"
/// whose value is a long array of zeros.
Bytes withOversizedInstrument(Bytes const& block)
{
    namespace PC = Persistency::PluginChunk;
    return resigned(block, [](Chunks& chunks) {
        for (auto& [id, payload] : chunks) {
            if (id != Persistency::Keys::PluginChunk::InstrumentChunkId) {
                continue;
            }
            auto text = PC::detail::decompressChunk(payload);
            std::string notes = R"({"propertyID":"notes","propertyName":"Notes","type":"json","value":[0)";
            for (std::size_t i = 0; i < Engine::InstrumentLimits::documentBytes / sizeof(boost::json::value); ++i) {
                notes += ",0";
            }
            notes += "]}";
            std::string_view const properties = R"("properties":[)";
            auto const at = text.find(properties, text.find(R"("instanceID":"tone","moduleName")"));
            ASSERT_NE(at, std::string::npos);
            auto const inside = at + properties.size();
            text.insert(inside, text[inside] == ']' ? notes : notes + ",");
            payload = PC::detail::compressChunk(text);
        }
    });
}

class HostState : public PersistencyTesting::SuiteWithTestKeys {
protected:
    static Bytes save(TarnProcessor& core) { return saveToHost(core); }
    static void prepare(Harness& h) { prepareSavedInstrument(h); }
};

TEST_F(HostState, AChunkRestoresTheSameInstrumentInAnotherCore)
{
    Harness first;
    prepare(first);
    auto const chunk = save(first.core);

    Harness second;
    second.build();
    std::vector<fs::path> roots;
    auto connection = second.core.connectOnInstrumentRootChanged([&](fs::path const& r) { roots.push_back(r); });
    second.core.projectLoadFromHost(chunk);
    auto const& context = second.core.projectContext().asInstrument();
    auto const& original = first.core.projectContext().asInstrument();
    EXPECT_EQ(context.id, original.id);
    EXPECT_EQ(context.root, second.core.instrumentsDir() / *original.id);
    EXPECT_EQ(context.name, "Lead");
    EXPECT_EQ(context.patch, original.patch);
    EXPECT_EQ(context.performanceUI, original.performanceUI);
    EXPECT_EQ(roots, std::vector<fs::path>{*context.root});
    EXPECT_EQ(second.core.uiState(), (boost::json::object{{"width", 800}}));
    EXPECT_EQ(second.core.getMidiCCMapping(), first.core.getMidiCCMapping());
    EXPECT_EQ(second.core.getHostAutomationMap(), first.core.getHostAutomationMap());
    EXPECT_EQ(second.core.getHostAutomationNaming(), first.core.getHostAutomationNaming());
    ASSERT_EQ(second.core.getInstantiatedModules().size(), first.core.getInstantiatedModules().size());
    EXPECT_TRUE(second.notified.empty()) << "the host restored it; nothing to tell it";

    // Both render the tone at the same level.
    for (int i = 0; i < 3; ++i) {
        second.render(1);
        second.core.onTimer();
    }
    first.render(40);
    second.render(40);
    EXPECT_GT(first.rmsOfLast(4800), 0.001);
    EXPECT_NEAR(second.rmsOfLast(4800), first.rmsOfLast(4800), 1e-4);

    // The saved metadata carries the running version, whatever was loaded.
    std::istringstream in(std::string(chunk.begin(), chunk.end()));
    auto const content = Persistency::PluginChunk::Reader::read(in);
    ASSERT_TRUE(content.metadata);
    EXPECT_EQ(content.metadata->minRequiredAppVersion, "1.2.3.4");
    ASSERT_TRUE(content.patchContext);
    EXPECT_EQ(content.patchContext->patchName, "Soft");
}

/// MIDI input -> Multi Samplers "sampler0", "sampler1", … -> audio output.
GridChange samplersGraph(int count)
{
    GridChange grid;
    grid.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    for (int i = 0; i < count; ++i) {
        auto const id = "sampler" + std::to_string(i);
        grid.vertices.push_back(
            gridVertex(GridChange::Vertex::Type::NewInstance, id, Engine::ScriptableSamplerModule::kindId));
        grid.edges.midi.push_back({midiIn, id, "MO1", "MI1"});
        grid.edges.audio.push_back({id, audioOut, "AO1", "AI1"});
    }
    return grid;
}

/// A mapping as the UI writes one, of `count` zones of one missing sample,
/// each with `members` beside its id.
std::string mappingOfZones(std::size_t count,
                           std::string_view members = R"("sample":"missing.wav","lokey":60,"hikey":72,"lovel":1,)"
                                                      R"("hivel":127,"gainDb":-1.5,"pan":0.25)")
{
    std::string zones;
    for (std::size_t i = 0; i < count; ++i) {
        zones += (i == 0 ? R"({"id":"z)" : R"(,{"id":"z)") + std::to_string(i) + R"(",)" + std::string(members) + "}";
    }
    return R"({"version":1,"zones":[)" + zones + R"(],"velocitycrossfades":[]})";
}

/// The text of the instance's sample mapping.
std::string mappingOf(TarnProcessor& core, std::string const& instance)
{
    auto const descriptor = core.getCore().getModuleInstanceDescriptor(instance);
    for (auto const& description : descriptor ? descriptor->properties : std::vector<Engine::PropertyDescription>{}) {
        if (auto const* p = std::get_if<Engine::JSONPropertyDescriptor>(&description);
            p != nullptr && p->propertyID == "SampleMappings") {
            return p->value;
        }
    }
    return {};
}

/// The messages of the error records of `domain` and `action` the core collected since the last drain.
std::vector<std::string> errorMessages(TarnProcessor& core, std::string_view action)
{
    std::vector<std::string> messages;
    for (auto const& n : drain(core)) {
        if (n.key.domain == "error" && n.key.action == action) {
            messages.push_back(text(n.parameters.at("message")));
        }
    }
    return messages;
}

/// Lets the core install its engine, then renders the 40 blocks whose end rmsOfLast measures.
void settle(Harness& h)
{
    for (int i = 0; i < 3; ++i) {
        h.render(1);
        h.core.onTimer();
    }
    h.render(40);
}

// An instrument is held to one limit where it is edited and where it is
// loaded: the edits that would take it past the limit are refused, naming the
// value and the limit, and leave it as it was; all that they accepted the host
// saves and another core loads again. (A small limit stands in for the real
// one, which takes far more zones.)
TEST_F(HostState, WhatTheEditsOfAnInstrumentAcceptTheHostSavesAndReloads)
{
    Harness h;
    h.core.onChangeModuleGraph(samplersGraph(4), {});
    for (int i = 0; i < 3; ++i) {
        h.render(1);
        h.core.onTimer();
    }
    // What one more sampler of this mapping takes, measured between two.
    auto const mapping = mappingOfZones(300);
    h.core.onPropertyMessage("sampler0", "SampleMappings", Engine::JSONString{mapping});
    auto const first = h.core.getCore().heldByValues();
    h.core.onPropertyMessage("sampler1", "SampleMappings", Engine::JSONString{mapping});
    auto const two = h.core.getCore().heldByValues();
    auto const one = two - first;
    ASSERT_GT(one, 300 * Engine::SampleMapping::zoneBuildBytes + 2 * mapping.size());
    // Room for a third such sampler and not for a fourth, beside the modules' reserve.
    auto const limit = 6 * Engine::InstrumentLimits::moduleReserveBytes + two + one + one / 2;
    h.core.getCore().setLoadLimit(limit);
    for (int i = 2; i < 4; ++i) {
        auto const id = "sampler" + std::to_string(i);
        auto const before = mappingOf(h.core, id);
        drain(h.core);
        Engine::Testing::LogCapture log;
        h.core.onPropertyMessage(id, "SampleMappings", Engine::JSONString{mapping});
        auto const refusals = errorMessages(h.core, "graph");
        if (i < 3) {
            EXPECT_TRUE(refusals.empty()) << id;
            EXPECT_NE(mappingOf(h.core, id), before) << id;
            continue;
        }
        std::string const refusal = "Value of property 'SampleMappings' of module 'sampler3' "
                                    "(Instrument/ScriptableSampler) is too large to load: its 300 zones would pass "
                                    "the " + std::to_string(limit) + " bytes one load may build";
        EXPECT_EQ(refusals, std::vector<std::string>{refusal});
        EXPECT_NE(log.text().find("ERROR: Edit refused: " + refusal), std::string::npos) << log.text();
        EXPECT_EQ(mappingOf(h.core, id), before) << "the refused sampler keeps its mapping";
        EXPECT_EQ(h.core.getCore().heldByValues(), two + one) << "the refused edit takes nothing";
    }

    // What was accepted loads again within the same limit.
    auto const chunk = save(h.core);
    Harness second;
    second.build();
    second.core.getCore().setLoadLimit(limit);
    drain(second.core);
    second.core.projectLoadFromHost(chunk);
    ASSERT_TRUE(second.core.projectContext().holdsInstrument());
    EXPECT_TRUE(errorMessages(second.core, "graph").empty());
    ASSERT_EQ(second.core.getInstantiatedModules().size(), 6u);
    for (int i = 0; i < 4; ++i) {
        auto const id = "sampler" + std::to_string(i);
        EXPECT_EQ(mappingOf(second.core, id), mappingOf(h.core, id)) << id;
    }
}

/// A mapping as a mapping import hands it: `count` zones of the short form
/// that the sampler completes, of one sample in the user library.
std::string importedZones(std::size_t count)
{
    std::string zones;
    for (std::size_t i = 0; i < count; ++i) {
        zones += (i == 0 ? R"({"id":"z)" : R"(,{"id":"z)") + std::to_string(i) +
                 R"(","sample":"user://lib/f12.wav","lokey":60,"hikey":60,"pitch_keycenter":60,"lovel":1,"hivel":4})";
    }
    return R"({"version":1,"zones":[)" + zones + R"(],"velocitycrossfades":[]})";
}

/// The modules of `grid` kept, and one more sampler, `id`, made from the
/// module preset at `preset`.
GridChange withSamplerFromPreset(GridChange grid, std::string const& id, fs::path const& preset)
{
    for (auto& vertex : grid.vertices) {
        if (vertex.type == GridChange::Vertex::Type::NewInstance) {
            vertex.type = GridChange::Vertex::Type::Instance;
        }
    }
    grid.vertices.push_back(gridVertex(GridChange::Vertex::Type::NewInstance, id, std::nullopt, preset.string()));
    grid.edges.midi.push_back({midiIn, id, "MO1", "MI1"});
    grid.edges.audio.push_back({id, audioOut, "AO1", "AI1"});
    return grid;
}

/// A Lua script property of `bytes` bytes that does not compile.
std::string scriptWithError(std::size_t bytes)
{
    std::string script = "x = = 1\n";
    script.resize(bytes, '-');
    return boost::json::serialize(boost::json::object{
        {"script", script}, {"version", 3}, {"scriptApiVersion", 3}, {"environmentVariables", boost::json::object{}}});
}

// Every change of the UI that can grow an instrument is admitted by what a
// load of it is charged: a mapping the sampler completes, a module added from
// a preset, an annotation, a script kept despite its error. After each change
// accepted, the host's save loads in another core, which charges no more for
// it than the edited core counts; a change refused names what was too large
// and leaves the instrument as it was, the completed mapping included. Past
// the limit, a change that does not grow the instrument always passes. (Small
// limits, set above what the instrument holds, stand in for the real one.)
TEST_F(HostState, EveryChangeThatGrowsAnInstrumentIsAdmittedByWhatItsLoadCharges)
{
    Harness h;
    fs::create_directories(h.settings->root / "user-lib" / "lib");
    writeWav(h.settings->root / "user-lib" / "lib" / "f12.wav", 1, std::vector<std::int16_t>(4800, 1000));
    auto const instrument = [](int samplers) {
        auto grid = samplersGraph(samplers);
        grid.vertices.push_back(
            gridVertex(GridChange::Vertex::Type::NewInstance, "script0", Engine::ScriptModule::kindId));
        return grid;
    };
    h.core.onChangeModuleGraph(instrument(2), {});
    for (int i = 0; i < 3; ++i) {
        h.render(1);
        h.core.onTimer();
    }
    auto& core = h.core.getCore();
    auto const instances = [&] { return core.getInstantiatedModules().size(); };
    auto const annotationOf = [&](std::string const& id) {
        auto const descriptor = core.getModuleInstanceDescriptor(id);
        return descriptor && descriptor->annotation ? text(boost::any_cast<boost::json::value>(*descriptor->annotation))
                                                    : std::string("<none>");
    };
    // The block the host saves loads in a fresh core within `limit`, which
    // charges it no more than the edited core counts.
    auto const reloads = [&](std::size_t limit, std::string const& step) {
        auto const chunk = save(h.core);
        Harness second("VST3", {}, h.settings->root);
        second.build();
        second.core.getCore().setLoadLimit(limit);
        drain(second.core);
        second.core.projectLoadFromHost(chunk);
        EXPECT_TRUE(errorMessages(second.core, "graph").empty()) << step;
        ASSERT_EQ(second.core.getInstantiatedModules().size(), instances()) << step;
        EXPECT_GE(core.instrumentCharge(), second.core.getCore().lastLoadCharge()) << step;
        for (auto const& id : {"sampler0", "sampler1"}) {
            EXPECT_EQ(mappingOf(second.core, id), mappingOf(h.core, id)) << step << " " << id;
        }
    };
    // Sets `limit` to `room` above what the instrument is charged now.
    std::size_t limit = 0;
    auto const roomOf = [&](std::size_t room) {
        limit = core.instrumentCharge() + room;
        core.setLoadLimit(limit);
    };
    auto const refusalOf = [&](std::string const& subject, std::string const& what) {
        return subject + " is too large to load: " + what + " would pass the " + std::to_string(limit) +
               " bytes one load may build";
    };
    using Engine::InstrumentLimits::moduleReserveBytes;

    // What one sampler of 200 zones in the import's form is charged.
    auto const base = core.instrumentCharge();
    h.core.onPropertyMessage("sampler0", "SampleMappings", Engine::JSONString{importedZones(200)});
    auto const one = core.instrumentCharge() - base;
    ASSERT_GT(one, 200 * Engine::SampleMapping::zoneBuildBytes);
    ASSERT_GT(mappingOf(h.core, "sampler0").size(), importedZones(200).size() * 3 / 2) << "the sampler completes them";
    reloads(core.instrumentCharge(), "one sampler at its own charge");

    // Zones the sampler completes, more at each edit: each mapping accepted
    // loads again; the first refused leaves the completed mapping in place.
    roomOf(one + one / 2);
    for (std::size_t zones = 20;; zones += 20) {
        auto const before = mappingOf(h.core, "sampler1");
        auto const charge = core.instrumentCharge();
        drain(h.core);
        Engine::Testing::LogCapture log;
        h.core.onPropertyMessage("sampler1", "SampleMappings", Engine::JSONString{importedZones(zones)});
        auto const refusals = errorMessages(h.core, "graph");
        if (refusals.empty()) {
            reloads(limit, std::to_string(zones) + " zones");
            continue;
        }
        ASSERT_GT(zones, 200u) << "room for one sampler and a half";
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].rfind("Value of property 'SampleMappings' of module 'sampler1' "
                                    "(Instrument/ScriptableSampler) is too large to load: ", 0), 0u) << refusals[0];
        EXPECT_NE(log.text().find("ERROR: Edit refused: " + refusals[0]), std::string::npos) << log.text();
        EXPECT_EQ(mappingOf(h.core, "sampler1"), before) << "the completed mapping stays";
        EXPECT_EQ(core.instrumentCharge(), charge);
        break;
    }

    // Samplers added from a preset of sampler0: the first fits, the second not.
    h.core.onSaveModulePreset("sampler0", {"zones", "Zones", "maker", "uid-1"});
    auto const preset = h.settings->root / "presets" / "Instrument" / "ScriptableSampler" / "zones.mvpst";
    ASSERT_TRUE(fs::exists(preset));
    auto const loader = [&h](fs::path const& path) { return h.core.loadPreset(path); };
    roomOf(one + moduleReserveBytes + one / 2);
    h.core.onChangeModuleGraph(withSamplerFromPreset(instrument(2), "sampler2", preset), loader);
    EXPECT_TRUE(errorMessages(h.core, "graph").empty());
    ASSERT_EQ(mappingOf(h.core, "sampler2"), mappingOf(h.core, "sampler0"));
    reloads(limit, "a sampler from a preset");
    {
        auto const charge = core.instrumentCharge();
        auto const modules = instances();
        Engine::Testing::LogCapture log;
        h.core.onChangeModuleGraph(withSamplerFromPreset(instrument(3), "sampler3", preset), loader);
        auto const refusals = errorMessages(h.core, "graph");
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_NE(refusals[0].find("of module 'sampler3' (Instrument/ScriptableSampler) is too large to load: "),
                  std::string::npos) << refusals[0];
        EXPECT_NE(log.text().find("ERROR: Edit refused: " + refusals[0]), std::string::npos) << log.text();
        EXPECT_EQ(instances(), modules);
        EXPECT_EQ(core.instrumentCharge(), charge);
    }

    // Annotations: one of 20,000 numbers fits, one of 60,000 not.
    auto const numbers = [](std::size_t count) {
        return Engine::Annotation(boost::any(boost::json::value(boost::json::array(count, 1))));
    };
    roomOf(2 * 40'000 * sizeof(boost::json::value));
    h.core.onUpdateInstanceAnnotation("sampler0", numbers(20'000));
    EXPECT_TRUE(errorMessages(h.core, "graph").empty());
    auto const kept = annotationOf("sampler0");
    ASSERT_NE(kept, "<none>");
    reloads(limit, "an annotation");
    {
        auto const charge = core.instrumentCharge();
        h.core.onUpdateInstanceAnnotation("sampler0", numbers(60'000));
        auto const document = Json::documentSize(boost::json::value(boost::json::array(60'000, 1)));
        EXPECT_EQ(errorMessages(h.core, "graph"),
                  std::vector<std::string>{refusalOf("Annotation of module 'sampler0' (Instrument/ScriptableSampler)",
                                                     "its document of " + std::to_string(document) + " bytes")});
        EXPECT_EQ(annotationOf("sampler0"), kept);
        EXPECT_EQ(core.instrumentCharge(), charge);
    }

    // A script kept despite its error holds what a load of it is charged.
    auto const script = scriptWithError(200'000);
    roomOf(8 * script.size());
    h.core.onPropertyMessage("script0", "ScriptContent", Engine::JSONString{script});
    EXPECT_GT(core.instrumentCharge() + 8 * script.size(), limit + 2 * script.size()) << "the script is counted";
    reloads(limit, "a script with an error");

    // Past the limit, what does not grow the instrument passes; what grows it not.
    auto const built = limit;
    core.setLoadLimit(core.instrumentCharge() / 2);
    limit = core.instrumentCharge() / 2;
    auto const charge = core.instrumentCharge();
    h.core.onPropertyMessage("sampler1", "MaxVoices", 32);
    h.core.onPropertyMessage("sampler1", "SampleMappings", Engine::JSONString{importedZones(0)});
    EXPECT_TRUE(errorMessages(h.core, "graph").empty());
    EXPECT_LT(core.instrumentCharge(), charge);
    EXPECT_EQ(mappingOf(h.core, "sampler1").find("\"z0\""), std::string::npos);
    reloads(built, "an emptied mapping");
    h.core.onPropertyMessage("sampler1", "SampleMappings", Engine::JSONString{importedZones(20)});
    EXPECT_EQ(errorMessages(h.core, "graph").size(), 1u) << "an edit that grows it";
}

// The editor's state and the performance view's, which the host's block
// holds beside the instrument, take no change that would make their chunk
// pass what its reader accepts: the block always loads again.
TEST_F(HostState, TheStatesOfTheEditorAndThePerformanceViewStayWithinWhatTheirChunksHold)
{
    Harness h;
    h.build();
    ASSERT_TRUE(h.core.projectContext().holdsInstrument());
    drain(h.core);
    std::string const large(std::size_t{40} << 20, 'x');
    auto const state = [&](char const* key) { return boost::json::object{{key, large}}; };
    auto const refusal = [&](std::string const& what) {
        return what + " of " + std::to_string(Json::documentSize(boost::json::value(boost::json::object{
                                   {"a", large}, {"b", large}}))) +
               " bytes would pass the 64 MiB one document may hold";
    };
    struct Row {
        std::string what;
        std::function<void(boost::json::object const&)> update;
    };
    std::vector<Row> const rows = {
        {"The editor's state", [&](boost::json::object const& o) { h.core.onUpdateUiState(o); }},
        {"The performance view's state", [&](boost::json::object const& o) { h.core.onUpdatePerformUiProperties(o); }},
    };
    for (auto const& row : rows) {
        row.update(state("a"));
        EXPECT_TRUE(errorMessages(h.core, "graph").empty()) << row.what;
        Engine::Testing::LogCapture log;
        row.update(state("b"));
        EXPECT_EQ(errorMessages(h.core, "graph"), std::vector<std::string>{refusal(row.what)});
        EXPECT_NE(log.text().find("ERROR: Edit refused: " + refusal(row.what)), std::string::npos) << log.text();
        row.update(state("a"));
        EXPECT_TRUE(errorMessages(h.core, "graph").empty()) << row.what << ": a change that does not grow it";
    }
    auto const chunk = save(h.core);
    Harness second;
    second.build();
    drain(second.core);
    second.core.projectLoadFromHost(chunk);
    EXPECT_TRUE(errorMessages(second.core, "deserialisation").empty());
    ASSERT_TRUE(second.core.projectContext().holdsInstrument());
    EXPECT_EQ(second.core.projectContext().asInstrument().performanceUI, state("a"));
}

// A load with a patch is charged what it holds while its modules build: not
// the values of the instrument that the patch replaces. An instrument saved
// near the limit with long sample paths, then a patch of edits the core
// accepted with short ones, more zones in the room the short paths leave: the
// patch loads over that base as over one of short paths, and a patch whose
// edits passed the limit is refused, the instrument that played playing on.
TEST_F(HostState, APatchOfAcceptedEditsLoadsOverTheValuesItReplaces)
{
    Harness h("Standalone");
    fs::create_directories(h.settings->root / "factory");
    fs::create_directories(h.core.instrumentsDir());
    auto grid = samplersGraph(1);
    grid.vertices.push_back(
        gridVertex(GridChange::Vertex::Type::NewInstance, tone, Engine::SignalGeneratorModule::kindId));
    grid.edges.midi.push_back({midiIn, tone, "MO1", "MI1"});
    grid.edges.audio.push_back({tone, audioOut, "AO1", "AI1"});
    h.core.onChangeModuleGraph(grid, {});
    h.core.onParameterMessage(tone, "OnOff", true);

    // What each mapping holds, measured without a limit.
    std::string longPath = "library";
    for (char c = 'a'; c < 'u'; ++c) {
        longPath += "/" + std::string(140, c);
    }
    auto const ofZones = [](std::size_t count, std::string const& sample) {
        return mappingOfZones(count, R"("sample":")" + sample + R"(/missing.wav")");
    };
    constexpr std::size_t zones = 1000;
    auto const longMapping = ofZones(zones, longPath);
    auto const shortMapping = ofZones(zones, "s");
    auto const held = [&](std::string const& mapping) {
        h.core.onPropertyMessage("sampler0", "SampleMappings", Engine::JSONString{mapping});
        return h.core.getCore().heldByValues();
    };
    auto const heldLong = held(longMapping);
    auto const more = zones * heldLong / held(shortMapping);
    auto const patchMapping = ofZones(more, "s");
    auto const heldPatch = held(patchMapping);
    auto const grownMapping = ofZones(more + more / 4, "s");
    auto const heldGrown = held(grownMapping);
    auto const reserve = 4 * Engine::InstrumentLimits::moduleReserveBytes;
    auto const limit = reserve + std::max(heldLong, heldPatch) + 4096;
    ASSERT_GT(heldGrown + reserve, limit);

    // The grown patch is saved at a larger limit; at the small one every edit is accepted.
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const id = *h.core.projectContext().asInstrument().id;
    h.core.patchSaveAs({"Grown", "maker", "uid-1"});
    auto const grownId = h.core.projectContext().asInstrument().patch->id;
    h.core.getCore().setLoadLimit(limit);
    drain(h.core);
    auto const accept = [&](std::string const& mapping) {
        h.core.onPropertyMessage("sampler0", "SampleMappings", Engine::JSONString{mapping});
        EXPECT_TRUE(errorMessages(h.core, "graph").empty());
    };
    accept(shortMapping);
    h.core.projectSave("Lead", {});
    accept(patchMapping);
    auto const patched = mappingOf(h.core, "sampler0");
    h.core.patchSaveAs({"Short", "maker", "uid-1"});
    auto const patchId = h.core.projectContext().asInstrument().patch->id;

    auto const loads = [&](char const* base) {
        h.core.projectLoad(id, patchId);
        EXPECT_EQ(errorMessages(h.core, "graph"), std::vector<std::string>{}) << base;
        EXPECT_EQ(h.core.projectContext().asInstrument().patch->id, patchId) << base;
        EXPECT_TRUE(mappingOf(h.core, "sampler0") == patched) << base;
    };
    loads("over a base of short paths");
    accept(longMapping);
    auto const stored = mappingOf(h.core, "sampler0");
    h.core.projectSave("Lead", {});
    h.core.projectLoad(id, std::nullopt);
    EXPECT_EQ(errorMessages(h.core, "graph"), std::vector<std::string>{}) << "the base alone";
    EXPECT_TRUE(mappingOf(h.core, "sampler0") == stored);
    loads("over a base of long paths");

    settle(h);
    auto const playing = h.rmsOfLast(4800);
    ASSERT_GT(playing, 0.001);
    Engine::Testing::LogCapture log;
    h.core.projectLoad(id, grownId);
    auto const refusals = errorMessages(h.core, "graph");
    ASSERT_EQ(refusals.size(), 1u);
    std::string const refused = "Value of property 'SampleMappings' of module 'sampler0' "
                                "(Instrument/ScriptableSampler) is too large to load: ";
    EXPECT_EQ(refusals[0].rfind(refused, 0), 0u) << refusals[0];
    EXPECT_NE(refusals[0].find("would pass the " + std::to_string(limit) + " bytes one load may build"),
              std::string::npos)
        << refusals[0];
    EXPECT_NE(log.text().find("ERROR: " + refusals[0]), std::string::npos) << log.text();
    EXPECT_EQ(h.core.projectContext().asInstrument().patch->id, patchId);
    EXPECT_TRUE(mappingOf(h.core, "sampler0") == patched);
    settle(h);
    EXPECT_NEAR(h.rmsOfLast(4800), playing, 1e-4) << "the instrument that played plays on";
}

/// A signing key source that has no key set.
struct NoSigningKeys final : Persistency::Keys::SigningKeySource {
    Persistency::Keys::SecretText readKeySet() const override { throw std::runtime_error("no signing key set"); }
};

// A host save that fails is never silent: the UI is shown an error record and
// the log says why; the caller hears the failure, so that the host keeps the
// last state saved.
TEST_F(HostState, ASaveThatFailsIsShownAndLogged)
{
    Harness h;
    h.build();
    drain(h.core);
    auto const keys = Persistency::Keys::signingKeySource();
    Persistency::Keys::installSigningKeySource(std::make_shared<NoSigningKeys>());
    Engine::Testing::LogCapture log;
    std::ostringstream out;
    EXPECT_THROW(h.core.projectSaveToHost(out), std::runtime_error);
    Persistency::Keys::installSigningKeySource(keys);
    EXPECT_EQ(errorMessages(h.core, "graph"),
              std::vector<std::string>{"Unable to save the instrument to the host (it keeps the state saved before): "
                                       "no signing key set"});
    EXPECT_NE(log.text().find("ERROR: Unable to save the instrument to the host: no signing key set"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(save(h.core).empty()) << "the next save works again";
}

TEST_F(HostState, ARefusedChunkIsKeptAndHandedBackUnchanged)
{
    Harness source;
    prepare(source);
    auto const valid = save(source.core);
    std::istringstream in(std::string(valid.begin(), valid.end()));
    auto const content = Persistency::PluginChunk::Reader::read(in);

    auto tooNew = content;
    tooNew.metadata->minRequiredAppVersion = "99.0.0";
    auto gridless = content;
    std::erase_if(gridless.archive, [](auto const& e) { return e.domain == "grid"; });
    auto tampered = valid;
    tampered[tampered.size() / 2] ^= 0x01;
    Bytes const random{0x13, 0x37, 0x00, 0xff, 0x42, 0x10};
    // The same block without its signature chunk, the RIFF size mended.
    Bytes unsignedChunk(valid.begin(), valid.begin() + 12);
    for (std::size_t at = 12; at + 8 <= valid.size();) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            size |= std::uint32_t{valid[at + 4 + static_cast<std::size_t>(i)]} << (8 * i);
        }
        auto const end = std::min(valid.size(), at + 8 + size + (size & 1));
        if (std::string(valid.begin() + static_cast<std::ptrdiff_t>(at), valid.begin() + static_cast<std::ptrdiff_t>(at) + 4) != "Sign") {
            unsignedChunk.insert(unsignedChunk.end(), valid.begin() + static_cast<std::ptrdiff_t>(at),
                                 valid.begin() + static_cast<std::ptrdiff_t>(end));
        }
        at = end;
    }
    auto const riffSize = static_cast<std::uint32_t>(unsignedChunk.size() - 8);
    for (int i = 0; i < 4; ++i) {
        unsignedChunk[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    }
    ASSERT_LT(unsignedChunk.size(), valid.size()) << "a signature was taken out";
    // A property value of a few megabytes of control characters: within the
    // document's size, but its text (six bytes for each) is not.
    auto escaping = content;
    for (auto& element : escaping.archive) {
        if (element.domain == "instances") {
            for (auto& instance : element.state["instances"].as_array()) {
                if (instance.as_object()["instanceID"] == boost::json::string_view(tone)) {
                    instance.as_object()["properties"].as_array().push_back(boost::json::object{
                        {"propertyID", "notes"}, {"propertyName", "Notes"}, {"type", "json"},
                        {"value", boost::json::string(std::string(Json::maxDocumentBytes / 6 + 1, '\x01'))}});
                }
            }
        }
    }
    auto const oversized = withOversizedInstrument(valid);
    auto const tooLarge = std::string("Value of property 'notes' of module 'tone' (Instrument/SignalGenerator) is too "
                                      "large to load: the instrument's document would pass the ") +
                          Engine::sizeText(Engine::InstrumentLimits::documentBytes) + " one load may parse";
    ASSERT_LT(oversized.size(), valid.size() + (std::size_t{64} << 10));
    struct Row {
        char const* name;
        Bytes chunk;
        std::optional<std::string> minimumVersion;
        std::string record; ///< the deserialisation message, or empty
        std::string log;
    };
    std::vector<Row> const rows{
        Row{"too new", chunkOf(tooNew), "99.0.0", "", "ERROR: Instrument id=" + *content.metadata->id},
        Row{"one byte changed", tampered, std::nullopt, "Invalid plugin chunk",
            "ERROR: Invalid plugin chunk; signature broken"},
        Row{"random bytes", random, std::nullopt, "Unable to parse instrument data stream",
         "ERROR: Unable to parse instrument data stream : "},
        Row{"unsigned", unsignedChunk, std::nullopt, "Invalid plugin chunk", "ERROR: unsupported: unsigned plugin chunk"},
        Row{"archive without grid", chunkOf(gridless), std::nullopt, "Unable to load instrument",
         "ERROR: Unable to load grid and/or instances"},
        Row{"property text too large", chunkOf(escaping), std::nullopt,
            "Value of property 'notes' of module 'tone' (Instrument/SignalGenerator) is too large to load",
            "ERROR: Unable to load instrument: Value of property 'notes' of module 'tone'"},
        Row{"instrument too large when parsed", oversized, std::nullopt, tooLarge,
            "ERROR: Unable to load instrument: " + tooLarge},
    };
    for (auto const& row : rows) {
        Harness h;
        h.build();
        fs::create_directories(h.settings->root / "factory");
        Engine::Testing::LogCapture log;
        h.core.projectLoadFromHost(row.chunk);
        ASSERT_FALSE(h.core.projectContext().holdsInstrument()) << row.name;
        auto const& invalid = h.core.projectContext().asInvalidStateData();
        EXPECT_EQ(invalid.bytes, row.chunk) << row.name;
        EXPECT_EQ(invalid.minimumRequiredAppVersion, row.minimumVersion) << row.name;
        EXPECT_EQ(save(h.core), row.chunk) << row.name << ": handed back byte for byte";
        EXPECT_NE(log.text().find(row.log), std::string::npos) << row.name << "\n" << log.text();
        auto const notes = drain(h.core);
        bool sawRecord = false;
        for (auto const& n : notes) {
            EXPECT_NE(n.key.domain, "project") << row.name;
            if (n.key.domain == "error" && n.key.action == "deserialisation") {
                sawRecord = text(n.parameters.at("message")) == row.record;
            }
        }
        EXPECT_TRUE(row.record.empty() || sawRecord) << row.name;
        EXPECT_EQ(h.core.getInstantiatedModules().size(), 3u) << row.name << ": the engine plays on";

        // In that state the project operations refuse; a valid chunk is accepted.
        Engine::Testing::LogCapture refusals;
        h.core.projectLoad("any", std::nullopt);
        h.core.projectNew();
        h.core.projectSaveAs({}, {"x", "y", "z"}, std::nullopt);
        h.core.projectSave("x", {});
        h.core.patchSaveAs({"x", "y", "z"});
        h.core.patchSave("x");
        auto const lines = refusals.text();
        for (auto const* expected :
             {"ERROR: project state is invalid, can't load",
              "BUG!!!: Project is in an invalid data state - impossible to execute new",
              "BUG!!!: Project is in invalid chunk state - impossible to execute saveAs",
              "BUG!!!: Attempt to save an invalid project state",
              "BUG!!!: Invalid call to 'savePatch'. Project is in invalid state",
              "BUG!!!: Can't do 'patchSave' from invalid project state!"}) {
            EXPECT_NE(lines.find(expected), std::string::npos) << row.name << ": " << expected;
        }
        h.core.projectLoadFromHost(valid);
        EXPECT_TRUE(h.core.projectContext().holdsInstrument()) << row.name;
    }
}

TEST_F(HostState, EveryStateAChunkLeavesIsReportedAsItsPartSays)
{
    Harness source;
    prepareSavedInstrument(source);
    auto const valid = save(source.core);
    auto const content = readChunk(valid);
    auto const id = *content.metadata->id;
    auto const patchId = content.patchContext->patchId;
    auto tooNew = content;
    tooNew.metadata->minRequiredAppVersion = "99.0.0";
    auto anonymous = content;
    anonymous.metadata.reset();
    auto noCreator = content;
    noCreator.metadata->creatorNickname.reset();
    noCreator.metadata->creatorUid.reset();
    auto noName = content;
    noName.metadata->name.reset();

    using boost::json::object;
    auto const invalid = [](boost::json::value version) {
        return object{{"type", "invalid-chunk"}, {"root", nullptr},      {"performanceUI", nullptr},
                      {"meta", nullptr},         {"patch", nullptr},     {"minimumRequiredAppVersion", std::move(version)}};
    };
    struct Row {
        char const* name;
        Bytes chunk;
        std::function<object(Harness&)> expected;
    };
    std::vector<Row> const rows{
        {"too new", chunkOf(tooNew), [&](Harness&) { return invalid("99.0.0"); }},
        {"random bytes", Bytes{1, 2, 3}, [&](Harness&) { return invalid(nullptr); }},
        {"no metadata", chunkOf(anonymous),
         [](Harness&) {
             return object{{"type", "valid-instrument"}, {"root", nullptr}, {"performanceUI", object{{"view", 1}}},
                           {"meta", nullptr}, {"patch", nullptr}, {"minimumRequiredAppVersion", nullptr}};
         }},
        {"no creator", chunkOf(noCreator),
         [&](Harness& h) {
             return object{{"type", "valid-instrument"},
                           {"root", (h.core.instrumentsDir() / id).string()},
                           {"performanceUI", object{{"view", 1}}},
                           {"meta", object{{"version", 1},
                                           {"name", "Lead"},
                                           {"id", id},
                                           {"isFactory", false},
                                           {"creator", object{{"nickname", ""}, {"uid", ""}}}}},
                           {"patch", object{{"name", "Soft"}, {"id", patchId}}},
                           {"minimumRequiredAppVersion", nullptr}};
         }},
        {"id without name", chunkOf(noName),
         [&](Harness& h) {
             return object{{"type", "valid-instrument"},
                           {"root", (h.core.instrumentsDir() / id).string()},
                           {"performanceUI", object{{"view", 1}}},
                           {"meta", nullptr},
                           {"patch", object{{"name", "Soft"}, {"id", patchId}}},
                           {"minimumRequiredAppVersion", nullptr}};
         }},
    };
    for (auto const& row : rows) {
        Harness h;
        h.build();
        drain(h.core);
        h.core.projectLoadFromHost(row.chunk);
        auto const expected = row.expected(h);
        auto const reported = drain(h.core);
        auto const dump = communication::encodeNotifications(TarnProcessorAccess::createFullStateDump(h.core));
        ASSERT_EQ(dump.size(), 13u) << row.name;
        EXPECT_EQ(dump[5].at("notification").at("parameters"), expected) << row.name;
        EXPECT_EQ(dump[6].at("notification").at("parameters").at("vertices").as_array().size(), 3u)
            << row.name << ": the running engine's grid";
        auto const states = std::count_if(reported.begin(), reported.end(),
                                          [](auto const& n) { return n.key.domain == "project"; });
        EXPECT_EQ(states, text(expected.at("type")) == "invalid-chunk" ? 0 : 1) << row.name;
        for (auto const& n : reported) {
            if (n.key.domain == "project") {
                EXPECT_EQ(communication::encodeNotification(n).at("notification").at("parameters"), expected)
                    << row.name;
            }
        }
    }
}

TEST_F(HostState, AChunkWithoutUsableIdentityLoadsWithoutRoot)
{
    Harness source;
    prepare(source);
    auto const valid = save(source.core);
    std::istringstream in(std::string(valid.begin(), valid.end()));
    auto const content = Persistency::PluginChunk::Reader::read(in);
    auto anonymous = content;
    anonymous.metadata.reset();
    auto escaping = content;
    escaping.metadata->id = "../x";

    for (auto const& chunk : {chunkOf(anonymous), chunkOf(escaping)}) {
        Harness h;
        std::vector<fs::path> roots;
        auto connection = h.core.connectOnInstrumentRootChanged([&](fs::path const& r) { roots.push_back(r); });
        h.core.projectLoadFromHost(chunk);
        ASSERT_TRUE(h.core.projectContext().holdsInstrument());
        auto const& context = h.core.projectContext().asInstrument();
        EXPECT_FALSE(context.root);
        EXPECT_FALSE(context.id);
        EXPECT_FALSE(context.name);
        EXPECT_FALSE(context.patch);
        EXPECT_EQ(roots, std::vector<fs::path>{fs::path()});
        EXPECT_EQ(h.core.getInstantiatedModules().size(), 3u);

        // Saved again: metadata holding the running version, no patch context.
        auto const again = save(h.core);
        std::istringstream reread(std::string(again.begin(), again.end()));
        auto const saved = Persistency::PluginChunk::Reader::read(reread);
        ASSERT_TRUE(saved.metadata);
        EXPECT_EQ(saved.metadata->minRequiredAppVersion, "1.2.3.4");
        EXPECT_FALSE(saved.patchContext);
    }
}

TEST_F(HostState, HostThreadCallsRunOnTheMessageThread)
{
    // A message thread of the test's own: it runs one handed-over function at a time.
    std::thread::id messageThread;
    std::vector<std::thread::id> ranOn;
    MessageThreadRunner runner;
    runner.isMessageThread = [&] { return std::this_thread::get_id() == messageThread; };
    runner.runAndWait = [&](std::function<void()> work) {
        std::exception_ptr error;
        std::thread thread([&] {
            ranOn.push_back(std::this_thread::get_id());
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        });
        thread.join();
        return error;
    };
    Harness source;
    prepare(source);
    auto const valid = save(source.core);
    Harness h("VST3", runner);
    h.core.projectLoadFromHost(valid);
    EXPECT_EQ(ranOn.size(), 1u);
    EXPECT_TRUE(h.core.projectContext().holdsInstrument());
    auto const saved = save(h.core);
    EXPECT_EQ(ranOn.size(), 2u);
    EXPECT_FALSE(saved.empty());
}

TEST_F(HostState, ANewUsersSessionComesBackWithThePatchsLevel)
{
    auto const decibels = [](double rms) { return 20.0 * std::log10(rms); };
    Harness h("Standalone");
    fs::create_directories(h.settings->root / "factory");
    fs::create_directories(h.core.instrumentsDir());
    h.build();
    h.core.onParameterMessage(tone, "OnOff", true);
    h.core.onParameterMessage(tone, "Volume", 0.9);
    settle(h);
    auto const loud = h.rmsOfLast(4800);
    ASSERT_GT(loud, 0.001);
    h.core.projectSaveAs({}, {"Lead", "maker", "uid-1"}, std::nullopt);
    auto const id = *h.core.projectContext().asInstrument().id;

    h.core.onParameterMessage(tone, "Volume", 0.6);
    settle(h);
    auto const quiet = h.rmsOfLast(4800);
    ASSERT_LT(quiet, loud * 0.9) << "another level";
    h.core.patchSaveAs({"Quiet", "maker", "uid-1"});
    auto const patchId = h.core.projectContext().asInstrument().patch->id;
    auto const chunk = save(h.core);

    h.core.projectNew();
    settle(h);
    EXPECT_EQ(h.rmsOfLast(4800), 0.0) << "a new project is silent";

    h.core.projectLoad(id, patchId);
    settle(h);
    EXPECT_NEAR(decibels(h.rmsOfLast(4800)), decibels(quiet), 0.01) << "the patch's level";

    Harness other("Standalone");
    other.core.projectLoadFromHost(chunk);
    settle(other);
    EXPECT_NEAR(decibels(other.rmsOfLast(4800)), decibels(quiet), 0.01) << "the host's copy";
}

} // namespace
} // namespace Vesk

namespace Vesk {
namespace {

using namespace Vesk::Testing;

/// Writes the host-state fuzzer's seeds when MORVEL_FUZZ_SEED_DIR names a
/// folder: blocks signed with a key made for them, whose public half goes
/// beside the folder as "host-chunk-keys.json" (the private half is dropped).
TEST(HostStateSeeds, SeedCorpus)
{
    char const* folder = std::getenv("MORVEL_FUZZ_SEED_DIR");
    if (folder == nullptr) {
        GTEST_SKIP() << "writes seeds only when MORVEL_FUZZ_SEED_DIR is set";
    }
    namespace Keys = Persistency::Keys;
    std::string_view const ids[] = {Keys::pluginChunkKeyId, Keys::instrumentUserKeyId, Keys::patchUserKeyId};
    auto deployment = Keys::generateKeyDeployment(ids);
    Keys::installVerificationKeys(deployment.verificationKeys);
    Keys::installSigningKeySource(
        std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment.signingKeySet.view()));
    Harness h;
    prepareSavedInstrument(h);
    auto const valid = saveToHost(h.core);
    auto const content = readChunk(valid);
    auto anonymous = content;
    anonymous.metadata.reset();
    anonymous.patchContext.reset();
    auto tooNew = content;
    tooNew.metadata->minRequiredAppVersion = "99.0.0";
    auto gridless = content;
    std::erase_if(gridless.archive, [](auto const& e) { return e.domain == "grid"; });
    fs::path const root(folder);
    fs::create_directories(root);
    auto const put = [&](char const* name, Bytes const& bytes) {
        std::ofstream((root / name).string(), std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    put("instrument-with-patch", valid);
    put("instrument-without-metadata", chunkOf(anonymous));
    put("newer-version", chunkOf(tooNew));
    put("archive-without-grid", chunkOf(gridless));
    put("truncated-half", Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2)));
    put("truncated-header", Bytes(valid.begin(), valid.begin() + 12));
    put("oversized-instrument", withOversizedInstrument(valid));
    // Sixteen copies of each packed chunk, of which only the last counts.
    auto const repeated = resigned(valid, [](Chunks& chunks) {
        namespace Ids = Persistency::Keys::PluginChunk;
        Chunks copies;
        for (auto const& chunk : chunks) {
            bool const packed = chunk.first == Ids::VisualsChunkId || chunk.first == Ids::UiStateChunkId ||
                                chunk.first == Ids::InstrumentChunkId;
            copies.insert(copies.end(), packed ? 16 : 1, chunk);
        }
        chunks = std::move(copies);
    });
    EXPECT_EQ(readChunk(repeated).archive, content.archive);
    put("repeated-chunks", repeated);
    Keys::VerificationKeyTable publicKey;
    publicKey.emplace(std::string(Keys::pluginChunkKeyId),
                      deployment.verificationKeys.at(std::string(Keys::pluginChunkKeyId)));
    std::ofstream((root.parent_path() / "host-chunk-keys.json").string()) << Keys::serializeVerificationKeys(publicKey);
    Keys::installVerificationKeys({});
    Keys::installSigningKeySource(nullptr);
}

} // namespace
} // namespace Vesk
