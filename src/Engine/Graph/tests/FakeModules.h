/*
 * Gives the module-graph tests in-memory modules, sinks that store what is pushed to them, and a
 * gtest fixture that ties these to a graph. The fixture passes fakeCreate and fakeMigrate both to
 * a standalone visitor and to ModuleGraph::applyEdit, so modules and migrated descriptors come
 * from the functions here. A standalone visitor lets a test inspect the new graph before anything
 * is committed, while edit() runs a whole edit and then empties both sinks. A test that wants to
 * see the records of an edit therefore calls applyEdit itself. The log of destroyed modules is
 * shared by the whole process and the fixture does not empty it.
 */
#pragma once

// Small fake module kinds and recording sinks for the module-graph suites.

#include "Engine/EngineContext.h"
#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"
#include "Engine/Records.h"
#include "Engine/Testing/FakeModuleBase.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface {}; // stand-in: the context only carries a reference
} // namespace Vesk::SampleManagement

namespace Vesk::Engine::Testing {

/// Every fake module destroyed so far, by its label, in destruction order.
inline std::vector<std::string>& destroyedModules()
{
    // One log serves every source file that includes this header, because the function is inline.
    // Entries of earlier tests stay in it, so a test should clear it or note its size before it
    // counts.
    static std::vector<std::string> log;
    return log;
}

/// A module whose lists a test can change at will.
class FakeModule : public FakeModuleBase, public SampleSetInterface {
public:
    FakeModule(std::string kindId, std::string name, ModuleCategory category, std::uint32_t version)
        : kindId(std::move(kindId)), name(std::move(name)), category(category), currentVersion(version)
    {
    }
    // Without a label the kind id is logged. Two unlabelled gains both appear as
    // "AudioEffect/Gain", so a test that must tell them apart sets label first.
    ~FakeModule() override { destroyedModules().push_back(label.empty() ? kindId : label); }

    std::string moduleId() const override { return kindId; }
    std::string moduleName() const override { return name; }
    ModuleCategory moduleCategory() const override { return category; }
    std::uint32_t version() const override { return currentVersion; }
    // A fake carries no audio processing; whoever asks for the processor must cope with null.
    std::shared_ptr<Processor> getProcessor() const override { return nullptr; }
    void updateProcessorConfiguration(ProcessingSettings) override {}
    // The answer follows the current content of samples: once a test fills or empties the set, the
    // next call changes between this and null. The pointer is not owned by the caller and ends
    // with the module.
    SampleSetInterface const* getSampleSetInterface() const override { return samples.empty() ? nullptr : this; }
    std::set<std::string> getSampleSet() const override { return samples; }

    std::string kindId;
    std::string name;
    ModuleCategory category;
    std::uint32_t currentVersion;
    std::string label; ///< names the module in `destroyedModules`
    std::set<std::string> samples;
};

// The four helpers fix type and display name, so the id is what tells two pins of a module apart,
// as with AI1 and AI2 of the audio output.
inline ModulePin audioIn(std::string const& id) { return {ModulePinType::Audio, "Audio Input", id}; }
inline ModulePin audioOut(std::string const& id) { return {ModulePinType::Audio, "Audio Output", id}; }
inline ModulePin midiIn(std::string const& id) { return {ModulePinType::Midi, "MIDI Input", id}; }
inline ModulePin midiOut(std::string const& id) { return {ModulePinType::Midi, "MIDI Output", id}; }

inline void addFloat(FakeModule& m, std::string const& id, float value = 0.5f)
{
    // The id doubles as the display name. The scaler is built from 0 and 1, so the default value
    // of 0.5 lies in the middle.
    m.parameters.addParameter<FloatParameter>(id, id, DenormalisedValue<float>(value), ParameterUnit{},
                                              LinearScaler{{0.0f, 1.0f}});
}

/// The kinds: "Io/MidiIn", "Io/AudioOut", "Instrument/Synth", "AudioEffect/Gain",
/// "AudioEffect/Filter" (version 2; accepts 1 and 2), "MidiEffect/Lfo",
/// "AudioEffect/Script" (its "script" property declares float parameters
/// "p:<id>" and continuous signals "s:<id>", comma-separated) and
/// "Instrument/ScriptableSampler". Null for anything else.
inline std::unique_ptr<Module> fakeCreate(std::string const& kind, ModuleVersionTag const& version)
{
    // No version accepts the kind as it is. A given version must lie between 1 and upTo: with
    // accepts(2), versions 1 and 2 pass while 0 and 3 are refused.
    auto accepts = [&version](std::uint32_t upTo) { return !version || (*version >= 1 && *version <= upTo); };
    // Stays null unless a branch matches both kind and version. A known kind with a refused
    // version fails the remaining name comparisons too and comes out as null, just like an unknown
    // kind.
    std::unique_ptr<FakeModule> m;
    if (kind == "Io/MidiIn" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "MIDI input", ModuleCategory::MidiInput, 1);
        m->outputs = {midiOut("MO1")};
    } else if (kind == "Io/AudioOut" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "Audio output", ModuleCategory::AudioOutput, 1);
        m->inputs = {audioIn("AI1"), audioIn("AI2")};
        addFloat(*m, "volume");
    } else if (kind == "Instrument/Synth" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "Synth", ModuleCategory::Instrument, 1);
        m->inputs = {midiIn("MI1")};
        m->outputs = {audioOut("AO1")};
        // Tests reach the synth's items by position: cutoff, voices, mode and mono are parameters
        // 0 to 3, tune and name are properties 0 and 1, and count, active and notes are
        // observables 0 to 2. Append new items at the end, or those indexes shift.
        addFloat(*m, "cutoff");
        m->parameters.addParameter<IntegerParameter>("Voices", "voices", 8, 1, 16, ParameterUnit{});
        auto mode = m->parameters.addParameter<EnumParameter>("Mode", "mode", 0u, std::vector<std::string>{"a", "b", "c"});
        mode->audioValue = 99; // only a setter writes it: shows whether one ran
        m->parameters.addParameter<BooleanParameter>("Mono", "mono", false);
        m->properties.addProperty<RangeProperty<float>>("Tune", "tune", 0.0f, -12.0f, 12.0f, "st");
        m->properties.addProperty<StringProperty>("Name", "name", std::string("init"));
        m->signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Envelope", "env");
        m->signals.addParameterControlSignal<ParameterControlSignal<BooleanParameter>>("Gate", "gate");
        m->observables.addObservable<IntegerObservable>("Count", "count", 0, 0, 100, ParameterUnit{});
        m->observables.addObservable<BooleanObservable>("Active", "active", false);
        m->observables.addObservable<ArrayObservable>("Notes", "notes");
    } else if (kind == "AudioEffect/Gain" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "Gain", ModuleCategory::AudioEffect, 1);
        m->inputs = {audioIn("AI1")};
        m->outputs = {audioOut("AO1")};
        addFloat(*m, "gain");
        m->parameters.addParameter<BooleanParameter>("Bypass", "bypass", false);
        m->signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Follower", "follow");
    } else if (kind == "AudioEffect/Filter" && accepts(2)) {
        // The module reports version 2 even when version 1 was asked for. Data of version 1 is
        // brought up to date by fakeMigrate, not by the module.
        m = std::make_unique<FakeModule>(kind, "Filter", ModuleCategory::AudioEffect, 2);
        m->inputs = {audioIn("AI1")};
        m->outputs = {audioOut("AO1")};
        addFloat(*m, "freq");
        m->properties.addProperty<EnumProperty>("Style", "style", 0u, std::vector<std::string>{"clean", "warm"});
    } else if (kind == "MidiEffect/Lfo" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "LFO", ModuleCategory::MidiEffect, 1);
        m->inputs = {midiIn("MI1")};
        m->outputs = {midiOut("MO1")};
        addFloat(*m, "rate");
        m->signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("LFO", "lfo");
        // The boolean signal next to the float one lets a test try to drive a float parameter with
        // a signal of the wrong type.
        m->signals.addParameterControlSignal<ParameterControlSignal<BooleanParameter>>("Gate", "gate");
    } else if (kind == "AudioEffect/Script" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "Script", ModuleCategory::AudioEffect, 1);
        m->inputs = {audioIn("AI1")};
        m->outputs = {audioOut("AO1")};
        // The handler needs a pointer that still works after m has been moved into the return
        // value. It refers to the module itself, so it must not run once the module is gone.
        auto* module = m.get();
        auto script = m->properties.addProperty<StringProperty>("Script", "script", std::string());
        // Installed after the property exists, so the initial empty text does not run it. The
        // lists change on the first real property change.
        script->onChange = [module](std::string const& text, PropertyChangeContext const&, auto) {
            // Each text declares the complete lists. After "p:x,p:y,s:sig", the text "p:y" leaves
            // the single parameter y and no signal, and the y it leaves is a new object.
            module->parameters.clear();
            module->signals.clear();
            std::stringstream in(text);
            // An empty text yields no items and leaves both lists empty. Items without a known
            // prefix are skipped.
            for (std::string item; std::getline(in, item, ',');) {
                if (item.starts_with("p:")) {
                    addFloat(*module, item.substr(2));
                } else if (item.starts_with("s:")) {
                    module->signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>(item.substr(2),
                                                                                                     item.substr(2));
                } else if (item == "throw") {
                    // By now the old lists are cleared and earlier items are added: "p:a,throw"
                    // leaves the module with parameter a although the change failed.
                    throw std::runtime_error("script failed");
                }
            }
            return true;
        };
    } else if (kind == "Instrument/ScriptableSampler" && accepts(1)) {
        m = std::make_unique<FakeModule>(kind, "Sampler", ModuleCategory::Instrument, 1);
        m->inputs = {midiIn("MI1")};
        m->outputs = {audioOut("AO1")};
        addFloat(*m, "attack");
        m->properties.addProperty<StringProperty>("Script", "script", std::string("lua"));
        m->properties.addProperty<JSONProperty>("Sample mappings", "SampleMappings", JSONString{"{}"});
        // A filled set makes this kind the one that offers a sample set interface from the start.
        // Being a std::set, it yields a.wav before b.wav whatever the order here.
        m->samples = {"user://b.wav", "user://a.wav"};
    }
    return m;
}

/// Filter descriptors of version 1 lack the "style" property; it is added as
/// "warm". Unknown kinds fail as the registry's migration does.
inline ModuleInstanceDescriptor fakeMigrate(std::string const& kind, ModuleInstanceDescriptor const& descriptor)
{
    // The module is built just to learn whether the kind exists and dies at once, so each call
    // with a known kind adds that kind id to destroyedModules.
    if (!fakeCreate(kind, std::nullopt)) {
        throw std::invalid_argument("Can't migrate module descriptor: unknown moduleID");
    }
    auto migrated = descriptor;
    // Descriptors of other versions pass through unchanged. One of version 3 stays at 3, and
    // fakeCreate then refuses it.
    if (kind == "AudioEffect/Filter" && descriptor.moduleVersion == 1) {
        // Index 1 selects "warm", while a newly created filter starts at index 0, "clean". The
        // difference shows a test that the value came from the migration.
        migrated.properties.push_back(EnumPropertyDescriptor{"style", "Style", {"clean", "warm"}, 1u});
        migrated.moduleVersion = 2;
    }
    return migrated;
}

/// A sink that keeps every record in push order.
template <typename Sink, typename Record>
struct Recording : Sink {
    void push(Record const& record) override { records.push_back(record); }
    template <typename K>
    std::vector<K const*> all() const
    {
        // The pointers lead into records itself, so they hold until the next push or clear.
        std::vector<K const*> found;
        for (auto const& r : records) {
            if (auto const* k = r.template getIf<K>()) {
                found.push_back(k);
            }
        }
        return found;
    }
    std::vector<Record> records;
};

struct RecordingChanges : Recording<ChangeCollectionWritable, ChangeRecord> {
    /// The graph-level kinds pushed, by name, in push order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto const& r : records) {
            // A kind not listed becomes "other" instead of being left out, so an unexpected record
            // still breaks an exact comparison.
            out.push_back(r.getIf<ModuleGraphChanged>()             ? "graph"
                          : r.getIf<ModuleInstancesChanged>()       ? "instances"
                          : r.getIf<MidiCCMappingChanged>()         ? "cc"
                          : r.getIf<HostAutomationMappingChanged>() ? "host"
                          : r.getIf<ModuleDescriptorChanged>()      ? "descriptor"
                                                                    : "other");
        }
        return out;
    }
};

using RecordingErrors = Recording<ErrorCollectionWritable, ErrorRecord>;

using Visitor = ModuleGraph::GraphChangeVisitor;

/// A current graph, a context with recording sinks, and edit helpers.
class GraphFixture : public ::testing::Test {
protected:
    SampleManagement::SampleDataRegistryInterface registry;
    RecordingChanges changes;
    RecordingErrors errors;
    int hostCallbacks = 0;
    // The context takes the addresses of both sinks and a reference to registry, so those are
    // declared before it. The graph is declared after it and is therefore destroyed first, while
    // the context and sinks still exist.
    EngineContext context{"test", &changes, &errors, registry, [this] { ++hostCallbacks; }, {}, {}};
    ModuleGraph graph;

    // Each call starts a separate new graph beside the current one. The slots taken over are
    // shared, though, so a change to a module or an annotation shows in both graphs even without a
    // commit.
    std::unique_ptr<Visitor> visitor() { return std::make_unique<Visitor>(graph, &fakeCreate, &fakeMigrate, context); }

    /// Runs one edit, commits it and forgets what it reported.
    template <typename Edit>
    void edit(Edit&& commands)
    {
        // If the edit throws, the two clears below are skipped, so a test can still see what a
        // failed edit pushed.
        graph.applyEdit<&fakeCreate, &fakeMigrate>(context, commands);
        changes.records.clear();
        errors.records.clear();
    }

    /// "in" (MIDI input) -> "syn" (synth) -> "fx" (gain) -> "out" (audio output).
    void buildChain()
    {
        edit([](Visitor& v) {
            // There is no CopyGraph, so the chain replaces whatever the graph held before. The
            // instances come first because Wire looks up both ends by id.
            v(GraphEditAPI::Create, "in", "Io/MidiIn", std::nullopt);
            v(GraphEditAPI::Create, "syn", "Instrument/Synth", std::nullopt);
            v(GraphEditAPI::Create, "fx", "AudioEffect/Gain", std::nullopt);
            v(GraphEditAPI::Create, "out", "Io/AudioOut", std::nullopt);
            v(GraphEditAPI::Wire, "in", "syn", "MO1", "MI1", ModulePinType::Midi);
            v(GraphEditAPI::Wire, "syn", "fx", "AO1", "AI1", ModulePinType::Audio);
            v(GraphEditAPI::Wire, "fx", "out", "AO1", "AI1", ModulePinType::Audio);
        });
    }

    // The id must be in the current graph, since an unknown id yields null. A module that is not a
    // fake would raise std::bad_cast.
    FakeModule& module(std::string const& id) { return dynamic_cast<FakeModule&>(*graph.findInstanceForId(id)->module); }

    /// (source id, source pin, drain id, drain pin, type) of every wire, in order.
    static std::vector<std::string> wires(ModuleGraph const& g)
    {
        // A wire reads like "in.MO1->syn.MI1/1", where the last number is the pin type: 0 for
        // audio, 1 for MIDI, 2 for signal. Signal wires carry the signal id and the parameter id
        // in place of pins, as in "lfo.lfo->fx.gain/2". The order is that of boost::edges, and
        // tests compare it exactly.
        std::vector<std::string> out;
        auto const& c = g.adjacency.connections;
        for (auto [e, end] = boost::edges(c); e != end; ++e) {
            out.push_back(c[boost::source(*e, c)]->instanceID + "." + c[*e].sourcePin + "->" +
                          c[boost::target(*e, c)]->instanceID + "." + c[*e].drainPin + "/" +
                          std::to_string(static_cast<int>(c[*e].type)));
        }
        return out;
    }
};

inline Annotation json(std::string text) { return boost::any(std::move(text)); }
// Expects the std::string that json() stores; an annotation holding another type raises
// boost::bad_any_cast.
inline std::string annotationText(Annotation const& a) { return a ? boost::any_cast<std::string>(*a) : "<none>"; }

} // namespace Vesk::Engine::Testing
