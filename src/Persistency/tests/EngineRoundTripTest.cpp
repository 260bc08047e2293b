// An instrument of real module kinds saved from one engine core and restored
// into another: the archive must carry everything the second core needs to
// hold and play the same instrument. Its own executable, since the first
// engine core of a process installs the module kinds for all of them.

#include "Persistency/InstanceJson.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/Keys.h"
#include "Persistency/PluginChunk.h"
#include "Persistency/StateArchive.h"

#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/RealEngine.h"
#include "Persistency/Testing/Outcome.h"

#include <Morvel/Testing/TemporaryDirectory.h>

#include "Json/Json.h"

#include "Engine/EngineCore.h"
#include "Engine/ModuleCreator.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <sstream>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
using PersistencyTesting::text;

using PersistencyTesting::audioOut;
using PersistencyTesting::blockSize;
using PersistencyTesting::Engine;
using PersistencyTesting::midiIn;

/// MIDI input -> two signal generators -> audio output, tuned and mapped.
void buildInstrument(Engine& engine)
{
    using Type = E::Commands::GridChange::Vertex::Type;
    // Each edge group lists source instance, drain instance, source port and drain port. The two
    // generators sit side by side: both take MIDI from the same port and both feed the same audio
    // input, so neither depends on the other.
    E::Commands::GridChange change;
    change.vertices = {gridVertex(Type::Io, midiIn, "Io/MidiIn"),
                       gridVertex(Type::NewInstance, "tone-a", "Instrument/SignalGenerator"),
                       gridVertex(Type::NewInstance, "tone-b", "Instrument/SignalGenerator"),
                       gridVertex(Type::Io, audioOut, "Io/AudioOut")};
    // Indices 1 and 2 are tone-a and tone-b in the list above, so reordering the vertices moves
    // the annotations. The second any is not empty: it holds a JSON null, a case the archive has
    // to keep as well as an ordinary object.
    change.vertices[1].vertexAnnotations = boost::any(json::value(json::object{{"x", 120}, {"y", 40}}));
    change.vertices[2].instanceAnnotations = boost::any(json::value(nullptr));
    change.edges.midi = {{midiIn, "tone-a", "MO1", "MI1"}, {midiIn, "tone-b", "MO1", "MI1"}};
    change.edges.audio = {{"tone-a", audioOut, "AO1", "AI1"}, {"tone-b", audioOut, "AO1", "AI1"}};
    // The graph change has to come before the parameter and mapping messages, as these address
    // tone-a and tone-b by the IDs it introduces.
    engine.core.onChangeModuleGraph(change, {});
    engine.settle();

    // expectSameInstrument ends by requiring a non-zero sample, so the output must be unmuted here
    // and the generators switched on.
    engine.core.onParameterMessage(audioOut, "Mute", false);
    engine.core.onParameterMessage("tone-a", "OnOff", true);
    // Float parameters take normalised values.
    engine.core.onParameterMessage("tone-a", "Volume", 0.7);
    engine.core.onParameterMessage("tone-a", "Frequency", 0.3);
    engine.core.onParameterMessage("tone-b", "OnOff", true);
    // The ll suffix makes this argument a long long, while the float parameters are sent as double
    // and the switches as bool.
    engine.core.onParameterMessage("tone-b", "WaveForm", 2ll);
    engine.core.onParameterMessage("tone-b", "Frequency", 0.2);
    engine.core.onParameterMessage("tone-b", "Detune", 0.625);
    // One controller mapping per generator; ASavedInstrumentRestoresAndPlaysTheSame checks for
    // exactly two, so adding one here means changing the count there.
    engine.core.onParameterMidiMappingMessage("tone-a", "Volume", 7);
    engine.core.onParameterMidiMappingMessage("tone-b", "Frequency", 74);
    // Index 3 receives both a parameter and a name. expectSameInstrument looks up the same index
    // and the name "Shimmer" literally, so these must change together.
    engine.core.onAssignHostParameterMessage("tone-b", "Detune", 3);
    engine.core.onRenameHostParameterMessage(3, "Shimmer");
    engine.settle();
}

/// The stored text of a descriptor list: equal texts mean equal descriptors
/// in everything the stored form keeps. Observables are meters of what was
/// played, so only their identities count.
std::string storedText(std::vector<E::ModuleInstanceDescriptor> instances)
{
    // The list was taken by value, so stripping the observables leaves the caller's descriptors
    // untouched.
    for (auto& instance : instances) {
        for (auto& observable : instance.observables)
            std::visit(
                [](auto& o) {
                    // The generic lambda is instantiated for each alternative of the variant, so
                    // the replacement has the same type as the observable it replaces. Only ID and
                    // name are carried over; the remaining fields take what default construction
                    // gives, equal on both sides of a comparison.
                    std::remove_reference_t<decltype(o)> identity;
                    identity.observableID = o.observableID;
                    identity.observableName = o.observableName;
                    o = std::move(identity);
                },
                observable);
    }
    return text(P::toJson(instances));
}

// Vertices carry their annotations in boost::any, which has no equality operator, so grids are
// compared through their JSON text. The order of vertices and edges counts too.
std::string gridText(E::GridState<E::Notifications::Notification_tag> const& grid)
{
    return text(P::toJson(grid.vertices)) + text(P::toJson(grid.edges));
}

/// Collects each delivered domain in its slot, as the application core does.
struct Slots {
    // An empty optional means the domain was not delivered at all, which differs from a delivered
    // but empty list or map.
    std::optional<E::Commands::GridState> grid;
    std::optional<std::vector<E::ModuleInstanceDescriptor>> instances;
    std::optional<P::CcMap> cc;
    std::optional<E::ParameterControlConnectionsDescriptor> connections;
    std::optional<E::HostAutomationMappingDescriptor> host;

    // Borrowed from restore(), which declares the vector before the Slots and so keeps it alive
    // longer.
    std::vector<std::string>* order;

    // The comma runs the assignment first and then records the name. A second delivery would
    // overwrite the slot unnoticed, but its name would stand twice in the order and fail the
    // comparison in restore().
    void operator()(E::Commands::GridState const& v) { grid = v, order->push_back("grid"); }
    void operator()(std::vector<E::ModuleInstanceDescriptor> const& v) { instances = v, order->push_back("instances"); }
    void operator()(P::CcMap const& v) { cc = v, order->push_back("cc"); }
    void operator()(E::ParameterControlConnectionsDescriptor const& v) { connections = v, order->push_back("signals"); }
    void operator()(E::HostAutomationMappingDescriptor const& v) { host = v, order->push_back("host"); }
};

/// Unarchives into `engine` as the application core does; no message, no error.
void restore(Engine& engine, std::vector<P::StateElement> const& archive)
{
    // The capture starts before unarchiving, so a domain that is skipped with only a log message
    // still fails the test.
    PersistencyTesting::LogCapture log;
    std::vector<std::string> order;
    Slots received{{}, {}, {}, {}, {}, &order};
    // The reference wrapper makes the callbacks fill `received` itself; a copy would leave the
    // optionals tested below empty.
    P::V1::detail::UnarchiveCallbacksModel<std::reference_wrapper<Slots>> callbacks{std::ref(received)};
    P::V1::detail::unarchiveImpl(archive, callbacks);
    EXPECT_EQ(log.text(), "");
    // A missing domain leaves the function here, before the optionals are dereferenced for the
    // restore call.
    ASSERT_TRUE(received.grid && received.instances && received.cc && received.connections && received.host);
    EXPECT_EQ(order, (std::vector<std::string>{"grid", "instances", "cc", "signals", "host"}));

    ASSERT_TRUE(engine.core.onRestoreModuleGraph(*received.grid, *received.instances, {}, *received.cc,
                                                 *received.connections, *received.host));
    engine.core.updateGraph(true);
    engine.settle();
    // Read last, so that errors counted during the restore, the graph update or the settling show
    // up here.
    EXPECT_EQ(engine.errors->count, 0);
}

/// The second core holds what the first did, and plays it the same: fresh
/// processors in both, the same MIDI, bit for bit.
void expectSameInstrument(Engine& first, Engine& second)
{
    // The held state is compared before anything is played, so a difference in stored data is
    // reported apart from a difference in sound.
    EXPECT_EQ(gridText(second.core.getGridSaveState()), gridText(first.core.getGridSaveState()));
    EXPECT_EQ(storedText(second.core.getInstantiatedModules()), storedText(first.core.getInstantiatedModules()));
    EXPECT_EQ(second.core.getMidiCCMapping(), first.core.getMidiCCMapping());
    EXPECT_EQ(second.core.getParameterControlConnections(), first.core.getParameterControlConnections());
    EXPECT_EQ(second.core.getHostAutomationMap(), first.core.getHostAutomationMap());
    EXPECT_EQ(second.core.getHostAutomationNaming(), first.core.getHostAutomationNaming());
    // Two engines that had both lost the name would compare equal above, so the literal value is
    // checked as well.
    EXPECT_EQ(second.hostAutomation().at(3).second, "Shimmer");

    // Both cores get the same sample rate and block size just before playing; processor state left
    // from the earlier settling could otherwise differ and break the exact comparison.
    first.core.reset(48000.0f, blockSize);
    second.core.reset(48000.0f, blockSize);
    bool sounded = false;
    // Blocks 0 to 4 run before any note, the note-on for key 60 precedes block 5, and the note-off
    // precedes block 30. The key is thus held for 25 blocks and followed for 10 more after its
    // release.
    for (int i = 0; i < 40; ++i) {
        if (i == 5) {
            first.core.onMidiMessage({0x90, 60, 100});
            second.core.onMidiMessage({0x90, 60, 100});
        }
        if (i == 30) {
            first.core.onMidiMessage({0x80, 60, 0});
            second.core.onMidiMessage({0x80, 60, 0});
        }
        // The engines advance in lockstep, one block and one timer call each per round. Anything
        // sent to one must be sent to the other in the same round.
        auto const a = first.block();
        auto const b = second.block();
        ASSERT_EQ(a, b) << "block " << i;
        // Two silent engines would also match, so one non-zero sample in the first channel is
        // needed as proof that the comparison meant something.
        sounded = sounded || std::any_of(a[0].begin(), a[0].end(), [](float s) { return s != 0.0f; });
        first.core.onTimer();
        second.core.onTimer();
    }
    EXPECT_TRUE(sounded);
}

// The archive passes through real text, written to a string and parsed again, so anything the JSON
// form cannot express is lost before the second engine sees it. The two counts make sure that the
// first engine holds something to compare: four instances, as the MIDI input and audio output
// count too, and two controller mappings.
TEST(EngineRoundTrip, ASavedInstrumentRestoresAndPlaysTheSame)
{
    Engine first;
    buildInstrument(first);
    ASSERT_EQ(first.core.getInstantiatedModules().size(), 4u);
    ASSERT_EQ(first.core.getMidiCCMapping().size(), 2u);

    std::ostringstream out;
    P::Writer::writeArchive(out, first.archive());

    Engine second;
    restore(second, P::Reader::parseArchive(Vesk::Json::parseDocument(out.str())));
    expectSameInstrument(first, second);
}

// The host's state block, signed through the installed signing key source.
TEST(EngineRoundTrip, AHostStateBlockRestoresAndPlaysTheSame)
{
    // Has to exist before the block is written and lives to the end of the test, so reading the
    // block back happens under the same keys.
    PersistencyTesting::InstalledTestKeys keys;
    Engine first;
    buildInstrument(first);

    P::PluginChunk::Content content;
    content.archive = first.archive();
    content.visuals = json::object{{"editor", "main"}};
    std::stringstream block;
    P::PluginChunk::Writer::write(block, content);

    auto const back = P::PluginChunk::Reader::read(block);
    // Comparing the archive before restoring it separates a fault of the block format from one in
    // the engine's restore.
    EXPECT_EQ(back.archive, content.archive);
    Engine second;
    restore(second, back.archive);
    expectSameInstrument(first, second);
}

/// The same through a signed instrument container, signed with a development
/// deployment of fresh keys read through the default signing key source.
TEST(EngineRoundTrip, AnInstrumentContainerRestoresAndPlaysTheSame)
{
    namespace Keys = P::Keys;
    // Locals are destroyed in reverse order, so both environment overrides end before the
    // directory object does.
    Morvel::Testing::TemporaryDirectory home;
    PersistencyTesting::ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").c_str());
    PersistencyTesting::ScopedEnvironment data("XDG_DATA_HOME", (home / "data").c_str());
    // The overrides must already be in place when the key file paths are worked out, and the files
    // must be written before the default verification keys are read from them.
    Keys::writeDevelopmentDeployment(Keys::userSigningKeyFile(), Keys::userVerificationKeyFile());
    Keys::installVerificationKeys(Keys::readDefaultVerificationKeys());
    Keys::installSigningKeySource(nullptr);

    Engine first;
    buildInstrument(first);
    auto const archive = first.archive();
    P::Instrument::Metadata metadata;
    metadata.name = "Two tones";
    std::stringstream file;
    P::Instrument::Writer::writeContainer(file, archive, json::object{{"page", 1}}, metadata, {}, {});

    auto const container = P::Instrument::Reader::readContainer(file);
    EXPECT_EQ(container.archive, archive);
    EXPECT_EQ(container.metadata, metadata);
    Engine second;
    restore(second, container.archive);
    expectSameInstrument(first, second);
    // The installed keys outlive this test's locals, so they are emptied by hand for the tests
    // that follow in the process.
    Keys::installVerificationKeys({});
}

// Each live descriptor is written, turned into text, parsed and read back. Equal texts alone would
// not reveal a field that the writer leaves out, since it would be missing from both; the
// comparison of fields with the live descriptor covers that.
TEST(EngineRoundTrip, LiveInstancesWriteAndReadBackEqual)
{
    Engine engine;
    buildInstrument(engine);
    for (auto const& live : engine.core.getInstantiatedModules()) {
        auto const written = P::toJson(live);
        auto const back = P::fromJsonDetail::fromJson<E::ModuleInstanceDescriptor, 3>(
            Vesk::Json::parseDocument(text(written)));
        EXPECT_EQ(text(P::toJson(back)), text(written)) << live.instanceID;
        // Field by field, apart from what the stored form drops.
        EXPECT_EQ(back.moduleID, live.moduleID);
        EXPECT_EQ(back.instanceID, live.instanceID);
        EXPECT_EQ(back.moduleName, live.moduleName);
        EXPECT_EQ(back.moduleVersion, live.moduleVersion);
        EXPECT_EQ(back.properties, live.properties);
        EXPECT_EQ(back.parameterControlSignals, live.parameterControlSignals);
        EXPECT_EQ(back.inputs, live.inputs);
        EXPECT_EQ(back.outputs, live.outputs);
        ASSERT_EQ(back.parameters.size(), live.parameters.size());
        for (std::size_t i = 0; i < live.parameters.size(); ++i) {
            auto expected = live.parameters[i];
            // get_if gives null for the other parameter kinds, which are compared unchanged. A
            // live float parameter must carry a normalised value, but the one read back has none,
            // so it is cleared in the copy.
            if (auto* f = std::get_if<E::FloatParameterDescriptor>(&expected)) {
                EXPECT_TRUE(f->normalisedValue.has_value());
                f->normalisedValue.reset();
            }
            EXPECT_EQ(back.parameters[i], expected) << live.instanceID << " parameter " << i;
        }
        ASSERT_EQ(back.observables.size(), live.observables.size());
        for (std::size_t i = 0; i < live.observables.size(); ++i) {
            auto expected = live.observables[i];
            // The current reading of a float observable is not stored and comes back as 0.0, so
            // the copy is set to that before comparing.
            if (auto* f = std::get_if<E::FloatObservableDescriptor>(&expected))
                f->denormalisedValue = E::DenormalisedValue<float>(0.0f);
            EXPECT_EQ(back.observables[i], expected) << live.instanceID << " observable " << i;
        }
    }
}

} // namespace
