// Whole-graph edits: the UI's grid change, the restore of saved state, the
// null graph, single-step edits and the sample-URI remapping.

#include "FakeModules.h"

#include "Engine/ModuleGraphEdit.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Vesk::Engine::Testing {
namespace {

using namespace GraphEditAPI;
using Engine::Testing::LogCapture;
using Vertex = Commands::GridChange::Vertex;
using Type = ModuleGraphEdit::ModuleCommand::CommandType;

// Gives one text per command: type as a number, id, vertex index. In the expected lists 0 is
// Create, 1 Use, 2 CreateFromPreset and 3 UseOrCreate, so reordering the enum breaks them.
std::vector<std::string> commandList(ModuleGraphEdit const& edit)
{
    std::vector<std::string> out;
    for (auto const& c : edit.commands) {
        out.push_back(std::to_string(static_cast<int>(c.type)) + " " + c.instanceID + " " + std::to_string(c.vertexIndex));
    }
    return out;
}

/// A loader that records the paths it was asked for.
struct PresetFiles {
    std::vector<std::string> asked;
    PresetLoader loader()
    {
        // The function holds a pointer to this object, so the PresetFiles must outlive the loader.
        // Whatever the path, the same Gain preset comes back.
        return [this](boost::filesystem::path const& path) {
            asked.push_back(path.string());
            return ModulePresetDescriptor{"AudioEffect/Gain", 1, {}, {}, std::nullopt};
        };
    }
};

// Gives the message of a std::invalid_argument, or an empty text when `f` returns normally.
// Exceptions of other types pass through and fail the test.
std::string failureOf(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::invalid_argument const& e) {
        return e.what();
    }
    return "";
}

TEST(GridChangeEdit, OrdersKeptInstancesByIdBeforeNewOnesInVertexOrder)
{
    EXPECT_TRUE(buildModuleGraphEditFromCommunication({}, {}).commands.empty());

    Commands::GridChange change;
    change.vertices = {gridVertex(Vertex::Type::NewInstance, "newA", "AudioEffect/Gain"),
                       gridVertex(Vertex::Type::Instance, "zeta"), gridVertex(Vertex::Type::Io, "alpha", "Io/AudioOut"),
                       gridVertex(Vertex::Type::NewInstance, "newB", std::nullopt, "presets/b.preset")};
    // Both annotations are set on every vertex, so that the loop further down can show that the
    // instance annotation survives only for the preset.
    for (auto& v : change.vertices) {
        v.vertexAnnotations = json("v-" + v.instanceID);
        v.instanceAnnotations = json("i-" + v.instanceID);
    }
    change.edges.midi = {{"zeta", "newA", "MO1", "MI1"}};
    change.edges.audio = {{"newB", "alpha", "AO1", "AI1"}, {"newA", "newB", "AO1", "AI1"}};
    change.edges.signals = {{"newA", "newB", "follow", "gain"}};
    PresetFiles presets;
    auto const edit = buildModuleGraphEditFromCommunication(change, presets.loader());
    // The input mixes kept and new instances with ids out of order, so that both the partition and
    // the sort show. The kept ones come first as alpha, zeta; newA with index 0 and newB with
    // index 3 follow.
    EXPECT_EQ(commandList(edit), (std::vector<std::string>{"3 alpha 2", "1 zeta 1", "0 newA 0", "2 newB 3"}));
    EXPECT_EQ(presets.asked, std::vector<std::string>{"presets/b.preset"});
    EXPECT_EQ(edit.commands[3].moduleID, "AudioEffect/Gain") << "the preset's kind";
    for (auto const& c : edit.commands) {
        EXPECT_EQ(annotationText(c.vertexAnnotation), "v-" + c.instanceID);
        EXPECT_EQ(annotationText(c.instanceAnnotation), c.type == Type::CreateFromPreset ? "i-newB" : "<none>");
    }
    std::vector<std::string> wires;
    for (auto const& w : edit.wires) {
        wires.push_back(w.sourceInstance + ">" + w.drainInstance + "#" + std::to_string(w.connection.index()));
    }
    // The number after # is the connection's place in the variant: 0 audio, 1 MIDI, 2 signal. The
    // wires come out sorted by source, then drain, then that place, not in the order in which the
    // edges were listed.
    EXPECT_EQ(wires, (std::vector<std::string>{"newA>newB#0", "newA>newB#2", "newB>alpha#0", "zeta>newA#1"}));
}

// Compares both the exception text and the log. Malformed vertices throw without a log line, while
// clashes found by `check` log the cause and throw one general message.
TEST(GridChangeEdit, RefusesMalformedVerticesAndInconsistentEdits)
{
    using GC = Commands::GridChange;
    using Audio = GC::Edges::AudioEdge;
    using Midi = GC::Edges::MidiEdge;
    struct Case {
        std::string name;
        GC change;
        std::string error;
        std::string log;
    };
    std::string const inconsistent = "Grid change command is inconsistent!";
    auto const gain = [](std::string id) { return gridVertex(Vertex::Type::NewInstance, std::move(id), "AudioEffect/Gain"); };
    // Where a change has two faults, only the first is logged: with a wire c>b and just instance
    // a, the source c is named and b is not. The last case has no fault, as the kind of connection
    // is part of a wire's identity, and so it expects empty texts.
    std::vector<Case> const cases{
        {"io without kind", {{gridVertex(Vertex::Type::Io, "o")}, {}}, "IO Vertex must have a moduleID", ""},
        {"both kind and preset", {{gridVertex(Vertex::Type::NewInstance, "n", "AudioEffect/Gain", "p")}, {}},
         "New Vertex must not have both moduleID and presetPath", ""},
        {"neither kind nor preset", {{gridVertex(Vertex::Type::NewInstance, "n")}, {}},
         "New Vertex must have a moduleID or presetPath", ""},
        {"instance and io share an id", {{gridVertex(Vertex::Type::Instance, "x"), gridVertex(Vertex::Type::Io, "x", "Io/MidiIn")}, {}},
         inconsistent, "ERROR: InstanceID x is used by multiple vertices\n"},
        {"two new instances share an id", {{gain("x"), gain("x")}, {}}, inconsistent,
         "ERROR: InstanceID x is used by multiple vertices\n"},
        {"a new instance takes a kept id", {{gridVertex(Vertex::Type::Instance, "x"), gain("x")}, {}}, inconsistent,
         "ERROR: InstanceID x is used by multiple vertices\n"},
        {"unknown drain", {{gain("a")}, {{Audio{"a", "b", "AO1", "AI1"}}, {}, {}}}, inconsistent,
         "ERROR: Wire refers to non-existent drain instance: b\n"},
        {"unknown source and drain", {{gain("a")}, {{Audio{"c", "b", "AO1", "AI1"}}, {}, {}}}, inconsistent,
         "ERROR: Wire refers to non-existent source instance: c\n"},
        {"duplicate audio wires", {{gain("a"), gain("b")}, {{Audio{"a", "b", "AO1", "AI1"}, Audio{"a", "b", "AO1", "AI1"}}, {}, {}}},
         inconsistent, "ERROR: Duplicate wires with sourceInstance: a; drainInstance: b\n"},
        {"audio and MIDI wire on the same pins", {{gain("a"), gain("b")}, {{Audio{"a", "b", "O", "I"}}, {Midi{"a", "b", "O", "I"}}, {}}},
         "", ""},
    };
    for (auto const& c : cases) {
        LogCapture log;
        // The empty loader is enough: the one case with a preset path is refused before loading.
        EXPECT_EQ(failureOf([&] { buildModuleGraphEditFromCommunication(c.change, {}); }), c.error) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }

    // The builder numbers the vertices one by one and can't give two of them the same index, so
    // this edit is put together by hand.
    ModuleGraphEdit sameIndex;
    sameIndex.instantiate("a", "AudioEffect/Gain", 4, std::nullopt);
    sameIndex.instantiate("b", "AudioEffect/Gain", 4, std::nullopt);
    LogCapture log;
    EXPECT_FALSE(sameIndex.check());
    EXPECT_EQ(log.text(), "ERROR: Duplicated indices in the module list\n");
}

// Shows when presets get loaded: in the vertex loop, one after the other, and before `check` has
// seen any ids. A change that is refused later has still used the loader.
TEST(GridChangeEdit, LoadsEveryPresetInVertexOrderBeforeAFailure)
{
    Commands::GridChange change;
    // p1 occurs twice, which only `check` notices, while the last vertex has both a kind and a
    // path, which ends the loop itself. Path four is therefore not asked for in either run.
    change.vertices = {gridVertex(Vertex::Type::NewInstance, "p1", std::nullopt, "one"),
                       gridVertex(Vertex::Type::NewInstance, "p2", std::nullopt, "two"),
                       gridVertex(Vertex::Type::NewInstance, "p1", std::nullopt, "three"),
                       gridVertex(Vertex::Type::NewInstance, "bad", "AudioEffect/Gain", "four")};
    PresetFiles presets;
    EXPECT_EQ(failureOf([&] { buildModuleGraphEditFromCommunication(change, presets.loader()); }),
              "New Vertex must not have both moduleID and presetPath");
    EXPECT_EQ(presets.asked, (std::vector<std::string>{"one", "two", "three"}));
    change.vertices.pop_back();
    presets.asked.clear();
    EXPECT_EQ(failureOf([&] { buildModuleGraphEditFromCommunication(change, presets.loader()); }),
              "Grid change command is inconsistent!");
    EXPECT_EQ(presets.asked, (std::vector<std::string>{"one", "two", "three"}));
    // An empty std::function throws std::bad_function_call when called, and the builder lets that
    // pass instead of turning it into std::invalid_argument.
    EXPECT_THROW(buildModuleGraphEditFromCommunication(change, {}), std::bad_function_call);
}

// ---- applying a grid change ---------------------------------------------------------------

class GridChangeApplied : public GraphFixture {
protected:
    /// Applies a grid change as the engine core does: the edit, then the CC and
    /// host-automation mappings carried over, verification and the swap.
    void apply(Commands::GridChange const& change)
    {
        // With an empty loader, the changes given to this method can't contain preset vertices.
        auto const gridEdit = buildModuleGraphEditFromCommunication(change, {});
        Visitor v(graph, &fakeCreate, &fakeMigrate, context);
        gridEdit(v);
        // The mappings follow the edit because they are carried over for the instances it kept.
        // commitGraph comes last, so an exception before it skips the swap.
        v(ReapplyCCMappings);
        v(ReapplyHostAutomation);
        v.commitGraph();
    }

    // Vertex 1 is syn and vertex 2 is fx; a test changes and erases them by position, so the order
    // here matters.
    static Commands::GridChange chainChange()
    {
        Commands::GridChange change;
        change.vertices = {gridVertex(Vertex::Type::Io, "in", "Io/MidiIn"), gridVertex(Vertex::Type::Instance, "syn"),
                           gridVertex(Vertex::Type::Instance, "fx"), gridVertex(Vertex::Type::Io, "out", "Io/AudioOut")};
        change.edges.midi = {{"in", "syn", "MO1", "MI1"}};
        change.edges.audio = {{"syn", "fx", "AO1", "AI1"}, {"fx", "out", "AO1", "AI1"}};
        return change;
    }
};

TEST_F(GridChangeApplied, KeepsInstancesAndMappingsAndAlwaysReportsGridAndInstances)
{
    buildChain();
    // CopyGraph and ReapplyWires come first so that the edit starts from the current graph; only
    // the two mappings are new.
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 7);
        v(MapMidiCc, ParameterMappingKey("fx", "gain"), 8);
    });
    auto* synth = graph.findInstanceForId("syn");
    auto change = chainChange();
    change.vertices[1].vertexAnnotations = json("moved");
    apply(change);
    // The same address as before shows that syn was reused and not rebuilt under its id.
    EXPECT_EQ(graph.findInstanceForId("syn"), synth);
    EXPECT_EQ(annotationText(synth->vertexAnnotation), "moved");
    EXPECT_FALSE(graph.findInstanceForId("fx")->vertexAnnotation) << "a kept vertex without annotation loses it";
    EXPECT_EQ(wires(graph).size(), 3u);
    // There is no cc entry here: both mapped instances stay, so the table doesn't change.
    EXPECT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances"}));

    // fx removed: its CC entry is gone and the table change is reported.
    changes.records.clear();
    change.vertices.erase(change.vertices.begin() + 2);
    change.edges.audio = {{"syn", "out", "AO1", "AI1"}};
    apply(change);
    EXPECT_EQ(graph.ccMappings, (ModuleGraph::CCMappings{{ParameterMappingKey("syn", "cutoff"), 7}}));
    EXPECT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances", "cc"}));
}

TEST_F(GridChangeApplied, IoVerticesAreKeptOrCreatedAndUnknownKindsDropTheirWires)
{
    buildChain();
    auto* out = graph.findInstanceForId("out");
    auto change = chainChange();
    change.vertices.push_back(gridVertex(Vertex::Type::Io, "out2", "Io/AudioOut"));
    // This passes `check`, since the edit does have a command for ghost; the unknown kind shows
    // only when the visitor tries to create it.
    change.vertices.push_back(gridVertex(Vertex::Type::NewInstance, "ghost", "AudioEffect/Nope"));
    change.edges.audio.push_back({"fx", "ghost", "AO1", "AI1"});
    LogCapture log;
    apply(change);
    EXPECT_EQ(graph.findInstanceForId("out"), out);
    ASSERT_NE(graph.findInstanceForId("out2"), nullptr);
    EXPECT_EQ(graph.findInstanceForId("ghost"), nullptr);
    // The edit still sends the wire fx>ghost because ghost's command was played. The visitor finds
    // no such instance, logs one line and goes on, which leaves the three wires of the chain.
    EXPECT_EQ(log.text(), "ERROR: drain instanceId not found!\n");
    EXPECT_EQ(wires(graph).size(), 3u);
}

TEST_F(GridChangeApplied, AWireClosingACycleFailsTheWholeEdit)
{
    buildChain();
    auto const before = wires(graph);
    auto change = chainChange();
    change.vertices.push_back(gridVertex(Vertex::Type::NewInstance, "fx2", "AudioEffect/Gain"));
    // fx feeds fx2 and fx2 feeds fx. `check` accepts this, as it looks at ids and duplicates but
    // not at loops; the exception comes when the edit is applied.
    change.edges.audio = {{"fx", "fx2", "AO1", "AI1"}, {"fx2", "fx", "AO1", "AI1"}};
    EXPECT_THROW(apply(change), std::invalid_argument);
    EXPECT_EQ(wires(graph), before);
    EXPECT_EQ(graph.findInstanceForId("fx2"), nullptr);
    EXPECT_TRUE(changes.records.empty());
}

TEST_F(GraphFixture, NullGraphHoldsTheTwoIoInstances)
{
    // buildNullGraph is given no creator, so the fakes are installed as registry for its call and
    // removed right after. The registry is shared state and would otherwise still be in force for
    // the second graph below.
    ModuleGraph::installModuleRegistry(&fakeCreate, &fakeMigrate);
    buildNullGraph(graph, context);
    ModuleGraph::installModuleRegistry(nullptr, nullptr);
    ASSERT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances"}));
    auto const& grid = changes.all<ModuleGraphChanged>()[0]->graph;
    ASSERT_EQ(grid.vertices.size(), 2u);
    EXPECT_EQ(grid.vertices[0].instanceId, "3be9c44c-51f2-47d9-bf4d-c0128b00b435");
    EXPECT_EQ(grid.vertices[0].moduleId, "Io/MidiIn");
    EXPECT_EQ(grid.vertices[1].instanceId, "c703b38d-314c-4915-a4a3-2b97b41a8371");
    EXPECT_EQ(grid.vertices[1].moduleId, "Io/AudioOut");
    for (auto const& v : grid.vertices) {
        EXPECT_EQ(v.type, Notifications::GridChange::VertexType::Io);
    }
    EXPECT_TRUE(grid.edges.audio.empty() && grid.edges.midi.empty() && grid.edges.signals.empty());
    using List = std::vector<std::string>;
    // Both instances have an entry although there are no edges, and the audio output lists the
    // MIDI input.
    EXPECT_EQ(grid.downstreams, (std::map<std::string, List>{{"3be9c44c-51f2-47d9-bf4d-c0128b00b435", {}},
                                                             {"c703b38d-314c-4915-a4a3-2b97b41a8371",
                                                              {"3be9c44c-51f2-47d9-bf4d-c0128b00b435"}}}));

    // Without an installed registry the graph's own creator makes nothing.
    ModuleGraph other;
    buildNullGraph(other, context);
    EXPECT_TRUE(other.slots.empty());
    EXPECT_THROW(ModuleGraph::migrateModuleForUUID("Io/MidiIn", {}), std::invalid_argument);
}

TEST_F(GraphFixture, InstanceAnnotationEditCommitsEvenForAnUnknownInstance)
{
    buildChain();
    // The inner parentheses keep the comma between the template arguments from being read as a
    // separator of macro arguments.
    EXPECT_TRUE((graph.applyEdit<&fakeCreate, &fakeMigrate>(context, makeOnUpdateInstanceAnnotationEdit("syn", json("x")))));
    EXPECT_EQ(annotationText(graph.findInstanceForId("syn")->instanceAnnotation), "x");
    EXPECT_EQ(changes.names(), std::vector<std::string>{"descriptor"});
    EXPECT_EQ(wires(graph).size(), 3u);
    changes.records.clear();
    // An unknown id isn't an error: the edit still commits and returns true, but it reports
    // nothing and adds no slot.
    EXPECT_TRUE((graph.applyEdit<&fakeCreate, &fakeMigrate>(context, makeOnUpdateInstanceAnnotationEdit("nope", json("x")))));
    EXPECT_TRUE(changes.records.empty());
    EXPECT_EQ(graph.slots.size(), 4u);
}

// ---- restore from saved state -------------------------------------------------------------

ModuleInstanceDescriptor descriptorOf(std::string id, std::string kind = "AudioEffect/Gain")
{
    ModuleInstanceDescriptor d;
    d.instanceID = std::move(id);
    d.moduleID = std::move(kind);
    d.moduleVersion = 1;
    return d;
}

TEST(RestoreEdit, SortsModulesByIdAndChecksConsistency)
{
    Commands::GridState state;
    EXPECT_TRUE(buildModuleGraphEditFromPersistency(state, {descriptorOf("a")}).modules.empty());

    // Indices follow the vertex list, so c gets 0, a gets 1 and b gets 2; the sort by id then
    // gives a1, b2, c0. The descriptors are passed in yet another order, because they are looked
    // up by id.
    state.vertices = {{"c", json("vc")}, {"a", std::nullopt}, {"b", std::nullopt}};
    state.edges.audio = {{"a", "b", "AO1", "AI1"}};
    state.edges.midi = {{"a", "b", "AO1", "AI1"}};
    auto const edit = buildModuleGraphEditFromPersistency(state, {descriptorOf("b"), descriptorOf("a"), descriptorOf("c")});
    std::vector<std::string> order;
    for (auto const& m : edit.modules) {
        order.push_back(m.descriptor.instanceID + std::to_string(m.vertexIndex) + annotationText(m.vertexAnnotation));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1<none>", "b2<none>", "c0vc"}));
    EXPECT_EQ(edit.wires.size(), 2u) << "an audio and a MIDI wire on the same pins";

    using Audio = Commands::GridState::Edges::AudioEdge;
    struct Case {
        std::string name;
        Commands::GridState state;
        std::string error;
        std::string log;
    };
    std::string const inconsistent = "Grid restore command is inconsistent!";
    // The first case also has a wire between two unknown ids, but the vertex x without a
    // descriptor throws in the vertex loop, before wires are read, so nothing is logged.
    std::vector<Case> const cases{
        {"vertex without descriptor", {{{"a", {}}, {"x", {}}}, {{Audio{"q", "r", "", ""}}, {}}},
         "Invalid save file. Cannot resolve the moduleID for vertex with instanceID: x", ""},
        {"same id twice", {{{"b", {}}, {"a", {}}, {"b", {}}}, {}}, inconsistent,
         "ERROR: InstanceId bwas referenced by more than one node!\n"},
        {"source is no vertex", {{{"a", {}}}, {{Audio{"b", "a", "AO1", "AI1"}}, {}}}, inconsistent,
         "ERROR: No node for source instance b\n"},
        {"drain is no vertex", {{{"a", {}}}, {{Audio{"a", "c", "AO1", "AI1"}}, {}}}, inconsistent,
         "ERROR: No node for drain instance c\n"},
        {"same audio wire twice", {{{"a", {}}, {"b", {}}}, {{Audio{"a", "b", "AO1", "AI1"}, Audio{"a", "b", "AO1", "AI1"}}, {}}},
         inconsistent, "ERROR: There were identical wires. SourceInstance: a, DrainInstance: b\n"},
    };
    for (auto const& c : cases) {
        LogCapture log;
        EXPECT_EQ(failureOf([&] {
                      buildModuleGraphEditFromPersistency(c.state, {descriptorOf("a"), descriptorOf("b")});
                  }),
                  c.error)
            << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }

    // As with the grid change, the builder can't produce a shared index, so the modules are
    // written by hand.
    DeserialisedModuleGraphEdit sameIndex;
    sameIndex.modules = {{descriptorOf("a"), 0, {}}, {descriptorOf("b"), 0, {}}};
    LogCapture log;
    EXPECT_FALSE(sameIndex.check());
    EXPECT_EQ(log.text(), "ERROR: There were duplicated indices in the module list\n");
}

TEST(SampleUriRemapping, RemapsOnlyAssetKindsAndSkipsFailures)
{
    // s1 succeeds, s2 throws, c uses the other remapper, and g and s3 are passed over, s3 because
    // its kind differs in case.
    std::vector<ModuleInstanceDescriptor> descriptors{
        descriptorOf("s1", "Instrument/ScriptableSampler"), descriptorOf("g", "AudioEffect/Gain"),
        descriptorOf("s2", "Instrument/ScriptableSampler"), descriptorOf("c", "AudioEffect/Convolution"),
        descriptorOf("s3", "instrument/scriptablesampler")};
    descriptors[0].annotation = json("a");
    std::vector<std::string> calls;
    AssetUriRemappers const remappers{
        [&calls](ModuleInstanceDescriptor& d, UriMap const& map) {
            calls.push_back(d.instanceID);
            if (d.instanceID == "s2") {
                throw std::runtime_error("no sample mappings");
            }
            // Written through the reference, so it shows in the caller's list; for s2 the throw
            // comes first and the name stays empty.
            d.moduleName = "remapped";
            // Returning the mapped URI ties the asset in the result to the map that was passed in.
            return std::set<std::string>{map.empty() ? "user://old.wav" : map.begin()->second};
        },
        [&calls](ModuleInstanceDescriptor& d, UriMap const&) {
            calls.push_back(d.instanceID);
            return std::set<std::string>{"user://ir.wav"};
        }};
    auto const devices = remapSampleUris(descriptors, {{"user://old.wav", "user://new.wav"}}, remappers);
    EXPECT_EQ(calls, (std::vector<std::string>{"s1", "s2", "c"}));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instanceID, "s1");
    EXPECT_EQ(devices[0].assets, std::set<std::string>{"user://new.wav"});
    EXPECT_EQ(annotationText(devices[0].instanceAnnotation), "a");
    EXPECT_EQ(devices[1].moduleID, "AudioEffect/Convolution");
    EXPECT_EQ(descriptors[0].moduleName, "remapped");
    EXPECT_EQ(descriptors[1].moduleName, "");
    // An empty map doesn't stop the remappers from being called: s1 and c succeed again and s2
    // fails again.
    EXPECT_EQ(remapSampleUris(descriptors, {}, remappers).size(), 2u);
}

// Takes a graph through its saved form and back: save, convert, build the edit, play it into a
// second graph, then compare an annotation and the wires.
TEST_F(GraphFixture, RestoredEditRebuildsTheSavedGraph)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(SetVertexAnnotation, "syn", json("pos"));
    });
    auto const saved = ModuleGraphAccess::getGridSaveState(graph);
    // The saved state and the restore command use separate types, so vertices and edges are
    // carried over field by field.
    Commands::GridState state;
    for (auto const& v : saved.vertices) {
        state.vertices.push_back({v.instanceId, v.annotation});
    }
    for (auto const& e : saved.edges.audio) {
        state.edges.audio.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
    }
    for (auto const& e : saved.edges.midi) {
        state.edges.midi.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
    }
    auto const restore = buildModuleGraphEditFromPersistency(state, ModuleGraphAccess::getInstantiatedModuleDescriptors(graph));

    ModuleGraph restored;
    Visitor v(restored, &fakeCreate, &fakeMigrate, context);
    // All modules go in before the first wire, as a wire needs both its instances in place.
    // Restore returns an id, which must be the saved one and not a new one.
    for (auto const& m : restore.modules) {
        EXPECT_EQ(v(Restore, m.descriptor, m.vertexAnnotation), m.descriptor.instanceID);
    }
    for (auto const& w : restore.wires) {
        boost::variant2::visit(
            [&]<typename D>(D const& d) {
                // The type is spelled out because the bare name Wire means the visitor's operation
                // here, through the using directive for GraphEditAPI. What is not audio is taken
                // as MIDI.
                auto const type = std::is_same_v<D, DeserialisedModuleGraphEdit::Wire::AudioConnectionDetail>
                                      ? ModulePinType::Audio
                                      : ModulePinType::Midi;
                v(Wire, w.sourceInstance, w.drainInstance, d.sourcePin, d.drainPin, type);
            },
            w.connection);
    }
    v.commitGraph();
    EXPECT_TRUE(errors.records.empty());
    EXPECT_EQ(annotationText(restored.findInstanceForId("syn")->vertexAnnotation), "pos");
    // Restoring in id order can change the order in which wires are listed, so both lists are
    // sorted before they are compared.
    auto sorted = [](std::vector<std::string> w) {
        std::sort(w.begin(), w.end());
        return w;
    };
    EXPECT_EQ(sorted(wires(restored)), sorted(wires(graph)));
}

} // namespace
} // namespace Vesk::Engine::Testing
