#pragma once

// The audio-thread side of the multi-sampler: MIDI 2.0 notes start voices of
// the zones they select, each shaped by the voice script, streamed from the
// zones' registration, mixed into a stereo pair under a ramped main volume;
// the module's zone preview renders into two further outputs.

#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/PerNoteControllerStore.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processor.h"
#include "Engine/Processors/Sampler/StereoSamplePlayer.h"
#include "Engine/Processors/Sampler/StreamReaderPredictor.h"
#include "Engine/Processors/Sampler/VoiceScriptApi.h"
#include "Engine/Processors/Sampler/ZonePreview.h"
#include "SampleManagement/SampleDataRegistryInterface.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

class Module;

/// What a sampler module shares, unchanged, with every processor it builds.
struct ScriptableSamplerModuleSettings {
    /// The module's own parameters: "Main volume" only.
    Parameters fixedParameters;
    /// A main volume at or below it silences the output.
    float mainVolumeFloorDb = -72.0F;
    /// The "Main volume" parameter inside `fixedParameters`.
    FloatParameter* mainVolume = nullptr;
};

/// The sampler's zone preview and a processor's binding to it.
using SamplerZonePreview = ZonePreview<StreamReaderPredictor>;
using SamplerZonePreviewBinding = ZonePreviewBinding<StreamReaderPredictor>;

/// Fills a zone's velocity gain table: its gain inside its velocity range,
/// shaped by its crossfades, 0 elsewhere; entries outside 0 … 127 are skipped.
void fillVelocityGainTable(SingleVoiceMapping& zone) noexcept;

class ScriptableSamplerProcessor final : public Processor {
public:
    using Registration = SampleManagement::SampleMapRegistration;
    using Player = StereoSamplePlayer<StreamReaderPredictor>;

    static constexpr std::uint64_t kLuaHeapBytes = 1048576;
    static constexpr float kPitchBendRangeCents = 200.0F;

    /// Built on the message thread. A script that does not compile leaves as
    /// the Lua host's ScriptSyntaxError; one whose main chunk fails gives a
    /// processor that renders only the zone preview. `parameters` holds the
    /// script's parameters and the settings' main volume.
    ScriptableSamplerProcessor(Module const* module, std::string_view script, std::uint32_t scriptApiVersion,
                               std::shared_ptr<Parameters const> parameters,
                               std::shared_ptr<ScriptableSamplerModuleSettings const> moduleSettings,
                               ProcessingSettings const& settings, std::vector<SingleVoiceMapping> const& zones,
                               std::shared_ptr<Registration> registration, std::uint64_t voiceCount,
                               SamplerZonePreviewBinding binding);
    ~ScriptableSamplerProcessor() override;
    ScriptableSamplerProcessor(ScriptableSamplerProcessor const&) = delete;
    ScriptableSamplerProcessor& operator=(ScriptableSamplerProcessor const&) = delete;

    std::uint32_t numAudioOutputPins() const override { return m_binding.preview ? 4 : 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::string name() const override { return "Multi Sampler"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return m_parameters.get(); }
    std::optional<std::uint32_t> previewBusOutputPin() const override
    {
        return m_binding.preview ? std::optional<std::uint32_t>(2) : std::nullopt;
    }

    /// Resets the voice player for these settings. Message thread.
    void init(float sampleRate, std::size_t blockSize);

    /// The number the script's `parameters` table holds under `id`, read
    /// without compiling anything. Throws std::invalid_argument "invalid
    /// parameter" when it holds none. Not while processing.
    float getFloatValueForParameterId(std::string const& id) const;

    [[nodiscard]] ProcessingSettings const& settings() const noexcept { return m_settings; }
    /// True until a callback fails (or the main chunk failed).
    [[nodiscard]] bool scriptUsable() const noexcept { return m_scriptUsable; }
    [[nodiscard]] std::vector<SingleVoiceMapping> const& zones() const noexcept { return m_zones; }
    [[nodiscard]] Player const& player() const noexcept { return m_player; }
    [[nodiscard]] std::shared_ptr<Registration> const& registration() const noexcept { return m_registration; }
    [[nodiscard]] SamplerZonePreviewBinding const& zonePreviewBinding() const noexcept { return m_binding; }
    [[nodiscard]] ScriptEngine::ScriptableProcessor const& scriptHost() const noexcept { return m_host; }
    [[nodiscard]] float currentGain() const noexcept { return m_gainCurrent; }
    [[nodiscard]] float pitchBendFactor() const noexcept { return m_pitchBendFactor; }

private:
    void drainStreamUpdates() noexcept;
    void renderPreview(ProcessingInfo const& info) noexcept;
    bool readAheadOfPreviewVoice(SamplerZonePreview::AssignedVoice& voice, Registration* registration) noexcept;
    void silenceMainOutputs(ProcessingInfo const& info) noexcept;
    void onParameterChanged(BaseParameter& parameter) noexcept;
    void retargetGain(float db) noexcept;
    void renderSpan(ProcessingInfo const& info, std::uint64_t from, std::uint64_t frames) noexcept;
    void endBlock(ProcessingInfo const& info) noexcept;

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;
    void noteOn(UniversalMidiPacket const& packet) noexcept;
    void noteOff(UniversalMidiPacket const& packet) noexcept;
    void resetController(UniversalMidiPacket const& packet, bool soundOff) noexcept;
    void channelPitchBend(std::uint32_t value) noexcept;
    void applyPitchBend() noexcept;
    void startVoice(SingleVoiceMapping const& zone, UniversalMidiPacket const& packet,
                    MIDI::perNote::PerNoteControllers const& perNote) noexcept;
    /// Runs a callback; a failure stops the script from the next block on
    /// and is posted once.
    template <class Call>
    void callScript(Call&& call) noexcept;

    ProcessingSettings m_settings;
    RealtimeNotificationQueue* m_notifications = nullptr;
    Module const* m_module;
    std::shared_ptr<Parameters const> m_parameters;
    std::shared_ptr<ScriptableSamplerModuleSettings const> m_moduleSettings;
    InstrumentFrame m_frame;
    Player m_player;
    std::vector<SingleVoiceMapping> m_zones;
    std::shared_ptr<Registration> m_registration;
    SamplerZonePreviewBinding m_binding;
    std::vector<Registration const*> m_heldRegistrations; ///< the binding's, as the preview asks
    Observables m_observables;                            ///< none: the host's empty list
    ScriptEngine::ScriptableProcessor m_host;
    // Refer into the host's Lua state: released before it.
    scriptableSampler::VoiceScriptCallbacks m_callbacks;
    MIDI::perNote::PerNoteControllerInput m_perNote;
    std::size_t m_dryVoices = 0; ///< voices that ran dry or found no memory to start, this block
    bool m_scriptUsable = false;
    float m_pitchBendFactor = 1.0F;
    float m_gainTarget = 1.0F;
    float m_gainCurrent = 1.0F;
    float m_gainStep = 0.0F;
    std::uint64_t m_gainFramesLeft = 0;
};

} // namespace Vesk::Engine
