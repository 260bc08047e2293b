// Tables, grid forms and descriptors derived from a module graph.

#include "FakeModules.h"

#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Vesk::Engine::Testing {
namespace {

using namespace GraphEditAPI;
using Engine::Testing::LogCapture;
using namespace ModuleGraphAccess;

// Without mappings the three tables differ in shape. The CC table still has its lists, each of
// them empty, the host and signal tables have no entries, and the connections descriptor has a key
// with an empty target list for every signal in the graph.
TEST_F(GraphFixture, UnmappedGraphYieldsEmptyTablesAndOneConnectionEntryPerSignal)
{
    buildChain();
    auto const cc = generateCCMapping(graph);
    for (auto const& list : *cc) {
        EXPECT_TRUE(list.empty());
    }
    EXPECT_TRUE(generateHostAutomationMappingTable(graph).empty());
    EXPECT_TRUE(generateSignalMapping(graph).empty());
    ParameterControlConnectionsDescriptor const expected{
        {{"fx", "follow"}, {}}, {{"syn", "env"}, {}}, {{"syn", "gate"}, {}}};
    EXPECT_EQ(getParameterControlConnections(graph), expected);
}

TEST_F(GraphFixture, CcTableListsResolvableParametersByControllerInKeyOrder)
{
    buildChain();
    // CopyGraph comes first because the mappings refer to instances that buildChain already made.
    // Tests that create their modules from scratch leave it out.
    edit([](Visitor& v) {
        v(CopyGraph);
        v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 7);
        v(MapMidiCc, ParameterMappingKey("fx", "gain"), 7);
        // Controller 130 lies above 127, the highest MIDI controller number, so this mapping must
        // not show up in the table. The next one uses 127 to pin the upper edge, which must still
        // be listed.
        v(MapMidiCc, ParameterMappingKey("fx", "bypass"), 130);
        v(MapMidiCc, ParameterMappingKey("syn", "mono"), 127);
    });
    // Both entries go straight into the graph's map instead of through an edit. The first names an
    // instance that does not exist, the second differs from the real parameter id only in case, so
    // neither resolves to a parameter.
    graph.ccMappings.emplace(ParameterMappingKey("gone", "gain"), 3); // stale entries
    graph.ccMappings.emplace(ParameterMappingKey("syn", "Cutoff"), 3);
    auto const cc = generateCCMapping(graph);
    // The edit mapped syn/cutoff before fx/gain, yet fx comes first here: parameters that share a
    // controller are listed by mapping key, not by the order in which they were mapped.
    EXPECT_EQ((*cc)[7], (std::vector<BaseParameter*>{graph.parameterForId({"fx", "gain"}),
                                                      graph.parameterForId({"syn", "cutoff"})}));
    EXPECT_EQ((*cc)[127], std::vector<BaseParameter*>{graph.parameterForId({"syn", "mono"})});
    // Summing all lists catches entries filed under an unexpected controller. Of six mappings, two
    // count under 7 and one under 127; the one for 130 and the two stale ones under 3 add nothing,
    // which gives 3.
    std::size_t total = 0;
    for (auto const& list : *cc) {
        total += list.size();
    }
    EXPECT_EQ(total, 3u);
}

TEST_F(GraphFixture, SignalMapSkipsAndLogsConnectionsThatDoNotResolve)
{
    edit([](Visitor& v) {
        v(Create, "lfo", "MidiEffect/Lfo", std::nullopt);
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v(ConnectSignal, ParameterControlSignalMappingKey("lfo", "lfo"), ParameterMappingKey("syn", "cutoff"));
        v(ConnectSignal, ParameterControlSignalMappingKey("lfo", "lfo"), ParameterMappingKey("fx", "gain"));
        v(ConnectSignal, ParameterControlSignalMappingKey("lfo", "gate"), ParameterMappingKey("syn", "mono"));
    });
    // Each inserted connection breaks on one side only. The first has a real signal but no such
    // parameter, the second a real parameter but no such source instance, so both lookups are
    // exercised and each failure logs its own line.
    graph.signalConnections.insert({ParameterControlSignalMappingKey("lfo", "lfo"), ParameterMappingKey("fx", "nope")});
    graph.signalConnections.insert({ParameterControlSignalMappingKey("gone", "x"), ParameterMappingKey("syn", "voices")});
    // The capture starts after the edit, so the exact text comparison covers what
    // generateSignalMapping writes and not messages from building the graph.
    LogCapture log;
    auto const mapping = generateSignalMapping(graph);
    EXPECT_EQ(log.text(), "ERROR: Invalid signal connection found\nERROR: Invalid signal connection found\n");
    SignalMapping const expected{
        {graph.signalForId({"lfo", "lfo"}), {graph.parameterForId({"syn", "cutoff"}), graph.parameterForId({"fx", "gain"})}},
        {graph.signalForId({"lfo", "gate"}), {graph.parameterForId({"syn", "mono"})}}};
    EXPECT_EQ(mapping, expected);

    // Unlike the signal map, this descriptor holds keys instead of pointers and does not resolve
    // targets, so fx/nope stays in the list. The source does have to be a known signal, which is
    // why the entry from the missing instance drops out.
    auto const connections = getParameterControlConnections(graph);
    EXPECT_EQ(connections.at({"lfo", "lfo"}),
              (std::vector<ParameterMappingKey>{{"syn", "cutoff"}, {"fx", "gain"}, {"fx", "nope"}}))
        << "in the order the graph holds them";
    EXPECT_FALSE(connections.contains({"gone", "x"})) << "only signals of the index are listed";
}

TEST_F(GraphFixture, HostTableAndParameterLookupByIds)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        v(MapHostAutomation, ParameterMappingKey("syn", "cutoff"), 10);
        v(MapHostAutomation, ParameterMappingKey("fx", "gain"), 2);
    });
    // The host table runs the other way round from the edit: the automation index is the key and
    // the parameter key the value. Being a std::map it is ordered by index, so 2 precedes 10
    // although 10 was mapped first.
    EXPECT_EQ(generateHostAutomationMappingTable(graph),
              (std::map<std::uint16_t, ParameterMappingKey>{{2, {"fx", "gain"}}, {10, {"syn", "cutoff"}}}));
    EXPECT_EQ(findInputParameter(graph, "fx", "gain"), graph.parameterForId({"fx", "gain"}));
    // Ids are compared with case, and an unknown parameter or instance gives a null pointer
    // instead of an exception, so callers have to check the result.
    EXPECT_EQ(findInputParameter(graph, "fx", "Gain"), nullptr);
    EXPECT_EQ(findInputParameter(graph, "nope", "gain"), nullptr);
}

// ---- grid forms -----------------------------------------------------------------------------

TEST_F(GraphFixture, GridFormsKeepWireOrderAnnotationsAndSignalEdgesApart)
{
    edit([](Visitor& v) {
        v(Create, "in", "Io/MidiIn", std::nullopt);
        v(Create, "syn", "Instrument/Synth", json("placed"));
        v(Create, "a", "AudioEffect/Gain", std::nullopt);
        v(Create, "b", "AudioEffect/Gain", std::nullopt);
        v(Create, "out", "Io/AudioOut", std::nullopt);
        v(SetInstanceAnnotation, "a", json("instance only"));
        // The wire to b is made before the wire to a, against id order, so the edge checks below
        // can tell wire order from sorting. Vertices, in contrast, come out sorted by instance id.
        v(Wire, "syn", "b", "AO1", "AI1", ModulePinType::Audio);
        v(Wire, "in", "syn", "MO1", "MI1", ModulePinType::Midi);
        v(Wire, "syn", "a", "AO1", "AI1", ModulePinType::Audio);
        v(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("b", "gain"));
    });
    auto const saved = getGridSaveState(graph);
    std::vector<std::string> ids;
    for (auto const& v : saved.vertices) {
        ids.push_back(v.instanceId + "=" + annotationText(v.annotation));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a=<none>", "b=<none>", "in=<none>", "out=<none>", "syn=placed"}));
    using SavedAudio = GridState<Notifications::Notification_tag>::Edges::AudioEdge;
    EXPECT_EQ(saved.edges.audio, (std::vector<SavedAudio>{{"syn", "b", "AO1", "AI1"}, {"syn", "a", "AO1", "AI1"}}));
    ASSERT_EQ(saved.edges.midi.size(), 1u);
    EXPECT_EQ(saved.edges.midi[0].sourceInstance, "in");

    auto const grid = getGridChangeNotification(graph);
    std::vector<std::string> vertices;
    for (auto const& v : grid.vertices) {
        vertices.push_back(v.instanceId + ":" + v.moduleId + ":" + std::to_string(static_cast<int>(v.type)) + ":" +
                           annotationText(v.vertexAnnotations));
    }
    EXPECT_EQ(vertices, (std::vector<std::string>{"a:AudioEffect/Gain:1:<none>", "b:AudioEffect/Gain:1:<none>",
                                                  "in:Io/MidiIn:0:<none>", "out:Io/AudioOut:0:<none>",
                                                  "syn:Instrument/Synth:1:placed"}));
    using Audio = Notifications::GridChange::Edges::AudioEdge;
    using Signal = Notifications::GridChange::Edges::Signal;
    EXPECT_EQ(grid.edges.audio, (std::vector<Audio>{{"syn", "b", "AO1", "AI1"}, {"syn", "a", "AO1", "AI1"}}));
    EXPECT_EQ(grid.edges.midi.size(), 1u);
    // A signal edge names source instance, target instance, signal and parameter, in that order.
    // It has its own list and does not add to the audio or MIDI edges.
    EXPECT_EQ(grid.edges.signals, (std::vector<Signal>{{"syn", "b", "env", "gain"}}));
}

TEST_F(GraphFixture, DownstreamsListValidSuccessorsWithoutTheAudioOutput)
{
    edit([](Visitor& v) {
        v(Create, "in", "Io/MidiIn", std::nullopt);
        v(Create, "sampler", "Instrument/ScriptableSampler", std::nullopt);
        v(Create, "out", "Io/AudioOut", std::nullopt);
        v(Create, "delay", "AudioEffect/Gain", std::nullopt);
        v(Wire, "in", "sampler", "MO1", "MI1", ModulePinType::Midi);
        v(Wire, "sampler", "out", "AO1", "AI1", ModulePinType::Audio);
    });
    using List = std::vector<std::string>;
    // A successor is left out if it is the module itself, the audio output, or would close a loop.
    // With in -> sampler -> out wired, sampler cannot feed in, and out can feed neither, so both
    // keep only delay. The unwired delay can feed in and sampler. A target that is already wired
    // stays listed, as sampler does under in.
    std::map<std::string, List> const expected{
        {"in", {"sampler", "delay"}}, {"sampler", {"delay"}}, {"delay", {"in", "sampler"}}, {"out", {"delay"}}};
    EXPECT_EQ(getGridChangeNotification(graph).downstreams, expected);

    ModuleGraph empty;
    auto const none = getGridChangeNotification(empty);
    EXPECT_TRUE(none.vertices.empty() && none.downstreams.empty());
}

// ---- descriptors ----------------------------------------------------------------------------

TEST_F(GraphFixture, InstanceDescriptorsDescribeEveryItemInSlotOrder)
{
    // z is created before in but is expected second, which shows that the descriptors follow
    // instance id order and not creation order.
    edit([](Visitor& v) {
        v(Create, "z", "Instrument/Synth", std::nullopt);
        v(Create, "in", "Io/MidiIn", std::nullopt);
        v(SetInstanceAnnotation, "z", json("note"));
    });
    auto const all = getInstantiatedModuleDescriptors(graph);
    // ASSERT ends the test on a mismatch, so the indexing below never reads past the vector.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].instanceID, "in");
    auto const& input = all[0];
    EXPECT_TRUE(input.parameters.empty() && input.properties.empty() && input.observables.empty() &&
                input.parameterControlSignals.empty() && input.inputs.empty());
    EXPECT_EQ(input.outputs, (std::vector<ModulePinDescriptor>{{ModulePinType::Midi, "MIDI Output", "MO1"}}));
    EXPECT_FALSE(input.annotation);

    auto const& synth = all[1];
    EXPECT_EQ(synth.moduleID, "Instrument/Synth");
    EXPECT_EQ(synth.moduleName, "Synth");
    EXPECT_EQ(synth.moduleVersion, 1u);
    // Here the annotation set on the instance is the one reported, unlike in the grid forms, which
    // show the vertex annotation.
    EXPECT_EQ(annotationText(synth.annotation), "note");
    std::vector<std::string> parameters;
    for (auto const& p : synth.parameters) {
        parameters.push_back(parameterIdFromDescriptor(p));
    }
    EXPECT_EQ(parameters, (std::vector<std::string>{"cutoff", "voices", "mode", "mono"}));
    EXPECT_EQ(synth.properties.size(), 2u);
    EXPECT_EQ(synth.parameterControlSignals[1],
              (ParameterControlSignalDescriptor{"gate", "Gate", ParameterType::Boolean}));
    EXPECT_EQ(synth.observables.size(), 3u);
    EXPECT_EQ(synth.inputs.size(), 1u);
    // This form describes the kind of module: name, id, category and pins. The expected value has
    // no place for the instance id z or its annotation.
    EXPECT_EQ(getModuleDescriptorForInstance(*graph.findInstanceForId("z")),
              ModuleDescriptor("Synth", "Instrument/Synth", ModuleCategory::Instrument,
                               {{ModulePinType::Midi, "MIDI Input", "MI1"}},
                               {{ModulePinType::Audio, "Audio Output", "AO1"}}));
}

TEST_F(GraphFixture, PatchDescriptorsKeepParametersAndOnlyTheSamplersMappings)
{
    edit([](Visitor& v) {
        v(Create, "smp", "Instrument/ScriptableSampler", std::nullopt);
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "sc", "AudioEffect/Script", std::nullopt);
        v(Create, "odd", "Instrument/ScriptableSampler", std::nullopt);
    });
    // The changed id still begins with the sampler's id, so a prefix match would wrongly treat
    // this instance as a sampler and keep its mappings.
    module("odd").kindId = "Instrument/ScriptableSampler2"; // only the exact id is the multi-sampler
    auto const patch = getInstantiatedModuleDescriptorsForPatch(graph);
    ASSERT_EQ(patch.size(), 4u);
    for (auto const& d : patch) {
        EXPECT_TRUE(d.observables.empty() && d.parameterControlSignals.empty() && d.inputs.empty() && d.outputs.empty());
    }
    // Sorted by instance id the slots are odd, sc, smp and syn, and the indices below rely on that
    // order.
    EXPECT_TRUE(patch[0].properties.empty()) << patch[0].instanceID;
    EXPECT_EQ(patch[0].parameters.size(), 1u);
    EXPECT_TRUE(patch[1].properties.empty()) << "the script property is not part of a patch";
    ASSERT_EQ(patch[2].instanceID, "smp");
    ASSERT_EQ(patch[2].properties.size(), 1u);
    EXPECT_EQ(propertyIdFromDescriptor(patch[2].properties[0]), "SampleMappings");
    EXPECT_EQ(patch[3].parameters.size(), 4u);
    // The full descriptor of a Synth lists two properties, so an empty list here means they were
    // dropped, while its four parameters are kept.
    EXPECT_TRUE(patch[3].properties.empty());

    // Removing the last property takes SampleMappings away from the sampler. A sampler without it
    // makes the whole call throw instead of being skipped.
    module("smp").properties.pop_back();
    LogCapture log;
    try {
        getInstantiatedModuleDescriptorsForPatch(graph);
        // Reached only if nothing was thrown, so a missing exception fails the test.
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No SampleMappings property found on sampler");
    }
    // The log line carries the instance id, which the exception text lacks, so the log is where
    // the broken sampler can be identified.
    EXPECT_EQ(log.text(), "ERROR: No SampleMappings property found on sampler. InstanceID: smp\n");
}

TEST_F(GraphFixture, DeviceDescriptorsListEveryInstanceWithItsAssets)
{
    EXPECT_TRUE(getDevicesWithAssets(graph).empty());
    edit([](Visitor& v) {
        v(Create, "smp", "Instrument/ScriptableSampler", std::nullopt);
        v(Create, "delay", "AudioEffect/Gain", std::nullopt);
        v(SetInstanceAnnotation, "smp", json("a"));
    });
    auto const devices = getDevicesWithAssets(graph);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instanceID, "delay");
    // An instance without assets is still listed, with an empty set, so the result has one entry
    // per instance and not one per asset owner.
    EXPECT_TRUE(devices[0].assets.empty());
    EXPECT_EQ(devices[1].moduleID, "Instrument/ScriptableSampler");
    EXPECT_EQ(devices[1].assets, (std::set<std::string>{"user://a.wav", "user://b.wav"}));
    EXPECT_EQ(annotationText(devices[1].instanceAnnotation), "a");
}

} // namespace
} // namespace Vesk::Engine::Testing
