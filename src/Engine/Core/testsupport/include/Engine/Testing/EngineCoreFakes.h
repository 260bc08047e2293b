#pragma once

// Fake module kinds and a harness for the engine-core suites.
//
// Kinds: "Io/MidiIn" (pulls the block's MIDI), "Io/AudioOut" (writes its main
// pair to the host, silent while "MUTE" is on), "Fake/Synth" (MIDI in; both
// channels carry its "LEVEL" while a note sounds, from the note-on's sample
// on; a note-off ends one note-on of its channel and key), with integer, enumeration
// and bool parameters beside it), "Fake/Gain" (audio effect: input times
// "GAIN"), "Fake/Old" (its saved descriptors of version 3 and above cannot
// be migrated), "Fake/Moved" (a gain whose migration renames the instance) and
// "Fake/Broken" (a gain that cannot make a processor). Every kind applies its parameter events and publishes its
// parameters at the end of the block, as real processors do.
//
// Every engine core of a test process shares the process-wide module factory,
// so every suite hands over the same two functions below.

#include "Engine/Testing/CoreFakes.h"

#include "Engine/EngineCore.h"
#include "Engine/InsertedProcessors.h"
#include "Engine/Midi.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Testing/FakeModuleBase.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Vesk::Engine::Testing {

enum class FakeRole { MidiIn, AudioOut, Synth, Gain };

/// Counts live fake modules of every kind, to see when one is destroyed.
inline std::atomic<int> liveFakeModules{0};
/// Counts translations: each configures the audio output's processor once.
inline std::atomic<int> translations{0};

class FakeProcessor final : public Processor, public EventInProcessorInterface, public AudioOutProcessorInterface {
public:
    FakeProcessor(FakeRole role, Parameters const& parameters) : m_role(role), m_frame(parameters), m_parameters(parameters) {}

    std::uint32_t numAudioInputPins() const override
    {
        return m_role == FakeRole::AudioOut ? 4 : m_role == FakeRole::Gain ? 2 : 0;
    }
    std::uint32_t numAudioOutputPins() const override
    {
        return m_role == FakeRole::Synth || m_role == FakeRole::Gain ? 2 : 0;
    }
    std::uint32_t numMidiInputPins() const override { return m_role == FakeRole::Synth ? 1 : 0; }
    std::uint32_t numMidiOutputPins() const override { return m_role == FakeRole::MidiIn ? 1 : 0; }
    std::string name() const override { return "Fake"; }
    Parameters const* getParameters() const override { return m_parameters.empty() ? nullptr : &m_parameters; }
    std::optional<std::uint32_t> previewBusInputPin() const override
    {
        return m_role == FakeRole::AudioOut ? std::optional<std::uint32_t>(2) : std::nullopt;
    }
    EventInProcessorInterface* getEventInProcessorInterface() override
    {
        return m_role == FakeRole::MidiIn ? this : nullptr;
    }
    AudioOutProcessorInterface* getAudioOutProcessorInterface() override
    {
        return m_role == FakeRole::AudioOut ? this : nullptr;
    }
    void setReadCallback(ReadCallback callback) override { m_readMidi = std::move(callback); }
    void setWriteCallback(WriteCallback const& callback) override { m_writeAudio = callback; }

    void process(ProcessingInfo const& info) noexcept override
    {
        auto const frames = info.numFrames;
        bool const mutedBefore =
            m_role == FakeRole::AudioOut && static_cast<BooleanParameter const&>(*m_parameters[0]).audioValue.load();
        m_frame.renderBlock(info, frames, [](std::uint64_t, std::uint64_t) {}, [](BaseParameter&) {});
        switch (m_role) {
        case FakeRole::MidiIn:
            if (auto* out = detail::bufferForPin(info.midiOutputs, 0); out != nullptr && m_readMidi) {
                m_readMidi(*out, frames);
            }
            break;
        case FakeRole::Synth: renderSynth(info, frames); break;
        case FakeRole::Gain: renderGain(info, frames); break;
        case FakeRole::AudioOut:
            renderOutput(info, frames);
            if (info.fadeOutBlock) {
                // As the real output does: a fade block's mute is the
                // switch's, the parameter keeps its value.
                static_cast<BooleanParameter&>(*m_parameters[0]).audioValue.store(mutedBefore);
            }
            break;
        }
        m_frame.publish(info.notifications);
    }

private:
    float parameterValue(std::size_t i) const
    {
        return static_cast<FloatParameter const&>(*m_parameters[i]).audioValue.load();
    }

    /// Sample-accurate: the level starts at a note-on's sample offset.
    void renderSynth(ProcessingInfo const& info, std::uint64_t frames) noexcept
    {
        std::uint64_t done = 0;
        auto renderUntil = [&](std::uint64_t end) {
            end = std::min(end, frames);
            float const level = m_notes > 0 ? parameterValue(0) : 0.0f;
            for (std::uint32_t c = 0; c < 2 && done < end; ++c) {
                if (auto* out = detail::bufferForPin(info.audioOutputs, c)) {
                    std::fill(out->data() + done, out->data() + end, level);
                }
            }
            done = std::max(done, end);
        };
        if (auto* in = detail::bufferForPin(info.midiInputs, 0)) {
            for (auto const& event : *in) {
                renderUntil(event.time);
                auto const status = (event.value.word0 >> 20) & 0xFu;
                auto& presses = m_presses[(event.value.word0 >> 8) & 0xFFFu]; // channel and key
                if (status == 0x9) {
                    ++presses;
                    ++m_notes;
                } else if (status == 0x8 && presses > 0) {
                    --presses;
                    --m_notes;
                }
            }
        }
        renderUntil(frames);
    }

    void renderGain(ProcessingInfo const& info, std::uint64_t frames) noexcept
    {
        float const gain = parameterValue(0);
        for (std::uint32_t c = 0; c < 2; ++c) {
            auto const* in = detail::bufferForPin(info.audioInputs, c);
            auto* out = detail::bufferForPin(info.audioOutputs, c);
            if (in != nullptr && out != nullptr) {
                for (std::uint64_t i = 0; i < frames; ++i) {
                    out->data()[i] = in->data()[i] * gain;
                }
            }
        }
    }

    void renderOutput(ProcessingInfo const& info, std::uint64_t frames) noexcept
    {
        bool const muted = static_cast<BooleanParameter const&>(*m_parameters[0]).audioValue.load();
        for (std::uint32_t c = 0; c < 2; ++c) {
            auto const* in = detail::bufferForPin(info.audioInputs, c);
            if (in == nullptr || !m_writeAudio) {
                continue;
            }
            std::copy_n(in->data(), frames, m_scratch.data());
            if (muted) {
                std::fill_n(m_scratch.data(), frames, 0.0f);
            }
            m_writeAudio(m_scratch.data(), frames, c);
        }
    }

    FakeRole m_role;
    ParameterFrame m_frame;
    Parameters const& m_parameters;
    ReadCallback m_readMidi;
    WriteCallback m_writeAudio;
    int m_notes = 0;
    std::array<int, 16 * 256> m_presses{}; ///< note-ons not yet ended, by channel and key
    std::array<float, 4096> m_scratch{};
};

class FakeModule final : public FakeModuleBase {
public:
    FakeModule(std::string kindId, FakeRole role, ModuleCategory category, std::uint32_t version = 1)
        : m_kindId(std::move(kindId)), m_role(role), m_category(category), m_version(version)
    {
        ++liveFakeModules;
        switch (role) {
        case FakeRole::MidiIn: outputs = {ModulePin(ModulePinType::Midi, "MIDI", "MO1")}; break;
        case FakeRole::AudioOut:
            parameters.addParameter<BooleanParameter>("Mute", "MUTE", false);
            inputs = {ModulePin(ModulePinType::Audio, "Main", "AI1"), ModulePin(ModulePinType::Audio, "Preview", "AI2")};
            break;
        case FakeRole::Synth:
            parameters.addParameter<FloatParameter>("Level", "LEVEL", DenormalisedValue<float>(0.5f), NoUnit,
                                                    LinearScaler{{0.0f, 2.0f}});
            parameters.addParameter<IntegerParameter>("Steps", "STEPS", 2, 0, 10, NoUnit);
            parameters.addParameter<EnumParameter>("Mode", "MODE", 0u, std::vector<std::string>{"a", "b", "c", "d"});
            parameters.addParameter<BooleanParameter>("On", "ON", false);
            properties.addProperty<StringProperty>("Text", "TEXT", std::string("none"));
            properties.addProperty<RangeProperty<float>>("Tone", "TONE", 0.0f, -1.0f, 1.0f, "");
            inputs = {ModulePin(ModulePinType::Midi, "MIDI", "MI1")};
            outputs = {ModulePin(ModulePinType::Audio, "Out", "AO1")};
            break;
        case FakeRole::Gain:
            parameters.addParameter<FloatParameter>("Gain", "GAIN", DenormalisedValue<float>(1.0f), NoUnit,
                                                    LinearScaler{{0.0f, 4.0f}});
            properties.addProperty<BooleanProperty>("Bypass", "BYPASS", false);
            inputs = {ModulePin(ModulePinType::Audio, "In", "AI1")};
            outputs = {ModulePin(ModulePinType::Audio, "Out", "AO1")};
            break;
        }
    }
    ~FakeModule() override { --liveFakeModules; }

    std::string moduleId() const override { return m_kindId; }
    std::string moduleName() const override { return m_kindId; }
    ModuleCategory moduleCategory() const override { return m_category; }
    std::uint32_t version() const override { return m_version; }
    std::shared_ptr<Processor> getProcessor() const override { return m_processor; }
    void updateProcessorConfiguration(ProcessingSettings settings) override
    {
        if (m_kindId == "Fake/Broken") {
            throw std::runtime_error("no processor for these settings");
        }
        if (m_role == FakeRole::AudioOut) {
            ++translations;
        }
        // Like the real I/O modules, the host ends get a new processor every
        // time: translation hands them its callbacks, which the running engine
        // must not see change under it.
        bool const hostEnd = m_role == FakeRole::MidiIn || m_role == FakeRole::AudioOut;
        if (hostEnd || !m_processor || !(m_settings == settings)) {
            m_settings = settings;
            m_processor = std::make_shared<FakeProcessor>(m_role, parameters);
        }
    }
    bool processorReplacementNeedsAudioFade() const override { return m_role != FakeRole::Gain; }

private:
    std::string m_kindId;
    FakeRole m_role;
    ModuleCategory m_category;
    std::uint32_t m_version;
    std::shared_ptr<FakeProcessor> m_processor;
    ProcessingSettings m_settings{};
};

inline std::unique_ptr<Module> createFakeModule(std::string const& kindId, ModuleVersionTag const& version)
{
    if (kindId == "Io/MidiIn") {
        return std::make_unique<FakeModule>(kindId, FakeRole::MidiIn, ModuleCategory::MidiInput);
    }
    if (kindId == "Io/AudioOut") {
        return std::make_unique<FakeModule>(kindId, FakeRole::AudioOut, ModuleCategory::AudioOutput);
    }
    if (kindId == "Fake/Synth") {
        return std::make_unique<FakeModule>(kindId, FakeRole::Synth, ModuleCategory::Instrument);
    }
    if (kindId == "Fake/Gain") {
        return std::make_unique<FakeModule>(kindId, FakeRole::Gain, ModuleCategory::AudioEffect);
    }
    if (kindId == "Fake/Broken") {
        return std::make_unique<FakeModule>(kindId, FakeRole::Gain, ModuleCategory::AudioEffect);
    }
    if (kindId == "Fake/Moved") {
        return std::make_unique<FakeModule>(kindId, FakeRole::Gain, ModuleCategory::AudioEffect);
    }
    if (kindId == "Fake/Old") {
        return std::make_unique<FakeModule>(kindId, FakeRole::Gain, ModuleCategory::AudioEffect, 2);
    }
    (void)version;
    return nullptr;
}

inline ModuleInstanceDescriptor migrateFakeModule(std::string const& kindId, ModuleInstanceDescriptor const& descriptor)
{
    if (kindId == "Fake/Old" && descriptor.moduleVersion > 2) {
        throw ModuleMigrationException(kindId, descriptor.moduleVersion, 2);
    }
    if (kindId == "Fake/Moved") {
        ModuleInstanceDescriptor moved = descriptor;
        moved.instanceID += "-moved";
        return moved;
    }
    if (createFakeModule(kindId, std::nullopt) == nullptr) {
        throw std::invalid_argument("Can't migrate module descriptor: unknown moduleID");
    }
    return descriptor;
}

inline std::string const midiInputId{NullGraph::midiInputInstanceId};
inline std::string const audioOutputId{NullGraph::audioOutputInstanceId};

/// An engine core over recording collections, a recording host and a
/// recording audio output, with the block's host MIDI and automation given
/// by the test.
struct EngineHarness {
    explicit EngineHarness(bool standalone = false)
        : changes(std::make_shared<RecordingChanges>())
        , errors(std::make_shared<RecordingErrors>())
        , host(std::make_shared<FakeHost>())
        , core(
              [this](MidiEventBuffer& buffer) {
                  for (auto const& e : hostMidi) {
                      buffer.push_back(e);
                  }
              },
              [this](HostParameterEventBuffer& buffer) {
                  for (auto const& e : hostAutomation) {
                      buffer.push_back(e);
                  }
              },
              [this](float const* samples, std::size_t count, std::size_t channel) {
                  if (channel < 2) {
                      std::copy_n(samples, std::min(count, output[channel].size()), output[channel].begin());
                      written[channel] = count;
                  }
              },
              changes, errors, host, EngineCore::Identity{"engine-under-test", standalone}, registry,
              &createFakeModule, &migrateFakeModule, [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
    }

    /// One block of `frames` frames, in real time unless `offline`;
    /// afterwards `output` holds what the host received.
    void block(std::size_t frames = 64, bool offline = false)
    {
        written = {0, 0};
        core.process(frames, Transport::PlayheadInfo{}, offline);
    }

    /// The first sample of the left channel the host received in the last block.
    float left() const { return written[0] == 0 ? -1.0f : output[0][0]; }

    /// MIDI input -> synth -> [gain ->] audio output.
    static Commands::GridChange synthChain(bool withGain)
    {
        using Type = Commands::GridChange::Vertex::Type;
        Commands::GridChange change;
        change.vertices = {gridVertex(Type::Io, midiInputId, "Io/MidiIn"), gridVertex(Type::NewInstance, "synth", "Fake/Synth"),
                           gridVertex(Type::Io, audioOutputId, "Io/AudioOut")};
        change.edges.midi = {{midiInputId, "synth", "MO1", "MI1"}};
        if (withGain) {
            change.vertices.push_back(gridVertex(Type::NewInstance, "gain", "Fake/Gain"));
            change.edges.audio = {{"synth", "gain", "AO1", "AI1"}, {"gain", audioOutputId, "AO1", "AI1"}};
        } else {
            change.edges.audio = {{"synth", audioOutputId, "AO1", "AI1"}};
        }
        return change;
    }

    void change(Commands::GridChange const& grid) { core.onChangeModuleGraph(grid, {}); }

    /// Runs blocks (and timer steps) until the queued engine plays.
    void settle(int blocks = 3)
    {
        for (int i = 0; i < blocks; ++i) {
            block();
            core.onTimer();
        }
    }

    SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<RecordingChanges> changes;
    std::shared_ptr<RecordingErrors> errors;
    std::shared_ptr<FakeHost> host;
    std::vector<Event<UniversalMidiPacket>> hostMidi;
    std::vector<Event<HostParameterEvent>> hostAutomation;
    std::array<std::array<float, 4096>, 2> output{};
    std::array<std::size_t, 2> written{};
    EngineCore core;
};

/// A note-on of velocity 100 on the first channel, as the UI sends it.
inline MIDI::Message noteOn(std::uint8_t note) { return {0x90, note, 100}; }

/// A harness playing MIDI input -> synth -> gain -> audio output, a note
/// sounding, with the records of getting there cleared.
struct Playing : EngineHarness {
    explicit Playing(bool standalone = false) : EngineHarness(standalone)
    {
        change(synthChain(true));
        settle();
        core.onMidiMessage(noteOn(60));
        block();
        changes->records.clear();
    }

    /// The value of a module's string property, "?" when it has none of that id.
    std::string property(std::string const& instanceId, std::string const& propertyId) const
    {
        auto const descriptor = core.getModuleInstanceDescriptor(instanceId);
        for (auto const& p : descriptor->properties) {
            if (auto const* s = std::get_if<StringPropertyDescriptor>(&p); s != nullptr && s->propertyID == propertyId) {
                return s->value;
            }
        }
        return "?";
    }

    /// The value a module's saved descriptor holds for a parameter; empty when it has none of that id.
    std::optional<ParameterValue_T> parameter(std::string const& instanceId, std::string const& parameterId) const
    {
        auto const descriptor = core.getModuleInstanceDescriptor(instanceId);
        for (auto const& p : descriptor->parameters) {
            std::optional<ParameterValue_T> value;
            std::visit(
                [&]<typename D>(D const& d) {
                    if (d.parameterID != parameterId) {
                        return;
                    }
                    if constexpr (std::is_same_v<D, EnumParameterDescriptor>) {
                        value = static_cast<unsigned int>(d.value);
                    } else if constexpr (std::is_same_v<D, IntegerParameterDescriptor>) {
                        value = static_cast<int>(d.value);
                    } else {
                        value = d.value;
                    }
                },
                p);
            if (value) {
                return value;
            }
        }
        return std::nullopt;
    }
};

} // namespace Vesk::Engine::Testing
