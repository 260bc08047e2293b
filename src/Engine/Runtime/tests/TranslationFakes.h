/*
 * Lets a test assemble a ModuleGraph by hand, with modules whose shape is plain data and whose
 * processors do no work. A FakeKind is the description; FakeModule takes its pins from it and,
 * when configured, builds a FakeModuleProcessor that answers from its own copies. GraphBuilder has
 * to add a module before parameters, signals or wires can name its instance id. Add parameters and
 * signals before configuring the module, since the processor copies both at that moment.
 */
#pragma once

// Fake module kinds for the translation tests: a MIDI input, an audio output
// with its preview pair, a sampler-like instrument, a modulator with a
// control signal, and a module with nothing at all.

#include "Engine/Module.h"
#include "Engine/ModuleGraph.h"
#include "Engine/Processor.h"
#include "Engine/Testing/FakeModuleBase.h"

#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

// The pin lists serve the module and the counts serve its processor. Nothing checks one against
// the other: audioOutputKind lists two input pins but sets audioIn to 4.
struct FakeKind {
    std::string name{};
    std::vector<ModulePin> inputs{};
    std::vector<ModulePin> outputs{};
    std::uint32_t audioIn = 0, audioOut = 0, midiIn = 0, midiOut = 0;
    // Processor pin indices, where empty means no preview bus; 0 would be a real pin.
    std::optional<std::uint32_t> previewIn{};
    std::optional<std::uint32_t> previewOut{};
    bool eventInput = false;
    bool audioOutput = false;
};

// Always implements both interfaces, but hands them out only through the getters below, as the
// kind's flags allow.
class FakeModuleProcessor final : public Processor, public EventInProcessorInterface, public AudioOutProcessorInterface {
public:
    FakeModuleProcessor(FakeKind const& kind, Parameters const& parameters, ParameterControlSignals const& signals)
        : kind(kind), parameters(parameters), signals(signals)
    {
    }

    std::uint32_t numAudioInputPins() const override { return kind.audioIn; }
    std::uint32_t numAudioOutputPins() const override { return kind.audioOut; }
    std::uint32_t numMidiInputPins() const override { return kind.midiIn; }
    std::uint32_t numMidiOutputPins() const override { return kind.midiOut; }
    std::string name() const override { return kind.name; }
    void process(ProcessingInfo const&) noexcept override {}
    // An empty list is reported as null, so callers see no parameters rather than an empty set.
    // The pointer refers to this processor's own copy and ends with it.
    Parameters const* getParameters() const override { return parameters.empty() ? nullptr : &parameters; }
    ParameterControlSignals const* getSignals() const override { return signals.empty() ? nullptr : &signals; }
    std::optional<std::uint32_t> previewBusOutputPin() const override { return kind.previewOut; }
    std::optional<std::uint32_t> previewBusInputPin() const override { return kind.previewIn; }
    EventInProcessorInterface* getEventInProcessorInterface() override { return kind.eventInput ? this : nullptr; }
    AudioOutProcessorInterface* getAudioOutProcessorInterface() override { return kind.audioOutput ? this : nullptr; }
    // Both callbacks are only stored, in public members, so a test can call them itself.
    void setReadCallback(ReadCallback callback) override { readMidi = std::move(callback); }
    void setWriteCallback(WriteCallback const& callback) override { writeAudio = callback; }

    FakeKind kind;
    Parameters parameters;
    ParameterControlSignals signals;
    ReadCallback readMidi;
    WriteCallback writeAudio;
};

class FakeModule final : public FakeModuleBase {
public:
    explicit FakeModule(FakeKind kind) : kind(std::move(kind))
    {
        // The constructor argument hides the member and has already been moved from, so the pins
        // must be read through this->kind.
        inputs = this->kind.inputs;
        outputs = this->kind.outputs;
    }

    // Built from the kind's name, so two modules of one kind share it and only their instance ids
    // tell them apart.
    std::string moduleId() const override { return "Fake/" + kind.name; }
    std::string moduleName() const override { return kind.name; }
    ModuleCategory moduleCategory() const override { return ModuleCategory{}; }
    std::uint32_t version() const override { return 1; }
    // Null until updateProcessorConfiguration has run.
    std::shared_ptr<Processor> getProcessor() const override { return processor; }
    void updateProcessorConfiguration(ProcessingSettings settings) override
    {
        configuredWith = settings;
        // Every call makes a new processor, so callbacks set on the previous one are not carried
        // over. Whoever still holds the old pointer keeps the old object.
        processor = std::make_shared<FakeModuleProcessor>(kind, parameters, signals);
    }

    FakeKind kind;
    std::shared_ptr<FakeModuleProcessor> processor;
    // Empty until the first configuration, then the latest settings.
    std::optional<ProcessingSettings> configuredWith;
};

inline FakeKind midiInputKind()
{
    return {.name = "MidiIn", .outputs = {ModulePin(ModulePinType::Midi, "MIDI", "MO1")}, .midiOut = 1, .eventInput = true};
}

inline FakeKind audioOutputKind()
{
    // Two module pins cover four processor pins: the preview bus starts at 2, which leaves 0 and 1
    // for Main.
    return {.name = "AudioOut",
            .inputs = {ModulePin(ModulePinType::Audio, "Main", "AI1"), ModulePin(ModulePinType::Audio, "Preview", "AI2")},
            .audioIn = 4,
            .previewIn = 2,
            .audioOutput = true};
}

inline FakeKind samplerKind(std::string name, bool preview)
{
    // With preview the processor has four outputs and its preview bus starts at 2; without it, two
    // outputs and no preview bus. The module lists the single Out pin either way.
    FakeKind kind{.name = std::move(name),
                  .inputs = {ModulePin(ModulePinType::Midi, "MIDI", "MI1")},
                  .outputs = {ModulePin(ModulePinType::Audio, "Out", "AO1")},
                  .audioOut = preview ? 4u : 2u,
                  .midiIn = 1};
    if (preview) {
        kind.previewOut = 2;
    }
    return kind;
}

/// Builds a module graph directly from its tables (as an edit would leave it).
class GraphBuilder {
public:
    // Instance ids must be distinct, because a second add with the same id redirects later lookups
    // to the new slot.
    FakeModule& add(std::string const& instanceId, FakeKind kind)
    {
        auto slot = std::make_shared<ModuleSlot>();
        slot->instanceID = instanceId;
        auto module = std::make_unique<FakeModule>(std::move(kind));
        // Taken before the move below, while the concrete type is still at hand.
        FakeModule& result = *module;
        slot->module = std::move(module);
        m_slots[instanceId] = slot.get();
        graph.slots.insert(slot);
        return result;
    }

    template <ParameterKind P, typename... Args>
    P& parameter(std::string const& instanceId, Args&&... args)
    {
        // An unknown instance id throws std::out_of_range here. The cast holds because add puts
        // nothing but FakeModule into a slot.
        auto& module = static_cast<FakeModule&>(*m_slots.at(instanceId)->module);
        auto parameter = module.parameters.addParameter<P>(std::forward<Args>(args)...);
        // The index gets a raw pointer, so the parameter must stay in the module's list.
        graph.parameterIndex.insert(ModuleGraph::ParameterIndex::value_type(ParameterMappingKey(instanceId, parameter->id), parameter.get()));
        return *parameter;
    }

    ControlSignal& signal(std::string const& instanceId, std::string const& id)
    {
        auto& module = static_cast<FakeModule&>(*m_slots.at(instanceId)->module);
        // The one id serves as both arguments, and the signal is always for a float parameter.
        auto signal = module.signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>(id, id);
        graph.signalIndex.insert(ModuleGraph::SignalIndex::value_type(ParameterControlSignalMappingKey(instanceId, id), signal.get()));
        return *signal;
    }

    // Both instances must have been added; pin names and type are passed on unchecked.
    void wire(std::string const& from, std::string const& sourcePin, std::string const& to, std::string const& drainPin,
              ModulePinType type)
    {
        graph.adjacency.addConnection(m_slots.at(from), m_slots.at(to), sourcePin, drainPin, type);
    }

    // Needs a configured module, as the processor pointer is dereferenced without a check.
    // Configuring again replaces the processor, so fetch the reference anew.
    FakeModuleProcessor& processorOf(std::string const& instanceId)
    {
        return *static_cast<FakeModule&>(*m_slots.at(instanceId)->module).processor;
    }

    void connectSignal(std::string const& signalInstance, std::string const& signal, std::string const& instance,
                       std::string const& parameter)
    {
        // Only keys are stored, without a lookup, so neither end has to exist in the builder.
        graph.signalConnections.insert(ModuleGraph::SignalConnections::value_type(
            ParameterControlSignalMappingKey(signalInstance, signal), ParameterMappingKey(instance, parameter)));
    }

    void mapHost(std::uint16_t index, std::string const& instance, std::string const& parameter)
    {
        graph.hostAutomation.insert(ModuleGraph::HostAutomation::value_type(index, ParameterMappingKey(instance, parameter)));
    }

    ModuleGraph graph;

private:
    // Non-owning; the slots are kept alive by graph.slots.
    std::map<std::string, ModuleSlot*> m_slots;
};

} // namespace Vesk::Engine::Testing
