#pragma once

// "Instrument/ScriptableSampler", the Multi Sampler: a zone map of sample
// files streamed from the sample registry, shaped by the built-in voice
// script's sound parameters, with a main volume, a voice count and zone
// auditions on the preview bus. Message thread only; every change builds a
// whole new processor from shared, immutable inputs.

#include "Engine/Module.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/ModuleRegistry.h"
#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/Modules/Sampler/ZonePreviewRequests.h"
#include "Engine/Processors/Sampler/ScriptableSamplerProcessor.h"
#include "Engine/ZonePreviewSampler.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::ScriptEngine {
class ScriptableAttributes;
}

namespace Vesk::Engine {

namespace scriptableSampler {
/// The default "ScriptContent" value: "script" (the built-in voice script),
/// "version" 1 and an empty "environmentVariables", in this order.
boost::json::object const& defaultSamplerScriptPropertyValue();
} // namespace scriptableSampler

class ScriptableSamplerModule : public Module, public SampleSetInterface, public ZonePreviewSampler {
public:
    static constexpr std::string_view kindId = "Instrument/ScriptableSampler";
    static constexpr std::uint32_t kVersion = 4;
    static constexpr std::uint32_t kScriptPropertyVersion = 1;
    static constexpr std::uint32_t kScriptApiVersion = 1;
    static constexpr std::int64_t kDefaultVoices = 100;
    static constexpr std::string_view defaultMapping = R"({"version":1,"zones":[],"velocitycrossfades":[]})";
    /// The settings a script change builds its trial processor for while unconfigured.
    static constexpr ProcessingSettings trialSettings{48000.0F, 128};

    using Registration = SampleManagement::SampleMapRegistration;
    using ActivePreview = scriptableSampler::ActivePreview;

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<ScriptableSamplerModule>(tag);
    }
    /// Version 4 and below unchanged; a later one throws ModuleMigrationException.
    static ModuleInstanceDescriptor migrateDescriptor(ModuleInstanceDescriptor const& descriptor);
    static std::set<std::string> replaceSampleUris(JSONPropertyDescriptor& descriptor, UriMap const& uris);
    static std::set<std::string> remapAssetUris(ModuleInstanceDescriptor& descriptor, UriMap const& uris);

    ScriptableSamplerModule();
    ScriptableSamplerModule(ScriptableSamplerModule const&) = delete; // the handlers hold this module
    ScriptableSamplerModule& operator=(ScriptableSamplerModule const&) = delete;
    ~ScriptableSamplerModule() override;

    std::string moduleId() const override;
    std::string moduleName() const override;
    ModuleCategory moduleCategory() const override;
    std::uint32_t version() const override { return version_; }
    std::shared_ptr<Processor> getProcessor() const override { return processor_; }
    /// Keeps processor and preview for the same sample rate and block size;
    /// otherwise a new preview and processor. A script that does not compile
    /// leaves as std::runtime_error.
    void updateProcessorConfiguration(ProcessingSettings settings) override;
    /// True without a preview or while a MIDI-played voice sounds.
    bool processorReplacementNeedsAudioFade() const override;
    Parameters const& getParameters() const override { return *parameters_; }
    ParameterControlSignals const& getParameterControlSignals() const override { return *parameterControlSignals_; }
    Properties const& getProperties() const override { return *properties_; }
    Observables const& getObservables() const override { return *observables_; }
    std::vector<ModulePin> const& getInputs() const override { return inputs_; }
    std::vector<ModulePin> const& getOutputs() const override { return outputs_; }
    SampleSetInterface const* getSampleSetInterface() const override { return this; }
    /// Every zone's sample URI, once.
    std::set<std::string> getSampleSet() const override;

    // Zone auditions.
    std::optional<std::uint16_t> startZonePreview(std::string const& zoneId, ZonePreviewMode mode) override;
    void stopZonePreview(ZonePreviewEndReason reason) override;
    std::shared_ptr<ZonePreviewReadout const> zonePreview() const override { return zonePreview_; }
    /// The preview itself, shared with every processor built since the last configuration.
    std::shared_ptr<SamplerZonePreview> const& samplerZonePreview() const noexcept { return zonePreview_; }
    /// Tells the preview how a running audition follows the committed zones.
    void onMappingCommittedForPreview(std::vector<SingleVoiceMapping> const& previousZones);
    /// The registrations the preview's voices may still read after `previous` was replaced.
    scriptableSampler::RegistrationList previewKeepAlive(std::shared_ptr<Registration> const& previousRegistration,
                                                         std::uint16_t previousGeneration) const;

    // Change handlers, bound to the properties.
    bool onMappingPropertyChanged(JSONString const& text, PropertyChangeContext const& context,
                                  std::function<void(JSONString const&)> const& writer);
    bool onScriptChanged(JSONString const& text, PropertyChangeContext const& context,
                         std::function<void(JSONString const&)> const& writer);
    bool onMaxVoicesChanged(int voices, PropertyChangeContext const& context);

    /// The declared parameters, then "Main volume"; values carried over by id and kind.
    void mergeParameters(ScriptEngine::ScriptableAttributes const& declared);
    /// A new processor of the current state; nothing of the module changes.
    std::shared_ptr<ScriptableSamplerProcessor> makeProcessor(ProcessingSettings const& settings) const;

    // State, for the engine's callers and the tests.
    std::shared_ptr<ScriptableSamplerModuleSettings const> settings() const noexcept { return settings_; }
    std::vector<SingleVoiceMapping> const& zones() const noexcept { return zones_; }
    std::shared_ptr<Registration> const& registration() const noexcept { return registration_; }
    std::optional<ProcessingSettings> const& processingSettings() const noexcept { return processingSettings_; }
    std::int64_t maxVoices() const noexcept { return maxVoices_; }
    JSONString const& mappingText() const noexcept { return mappingText_; }
    std::uint16_t mappingGeneration() const noexcept { return mappingGeneration_; }
    scriptableSampler::RegistrationList const& keepAliveRegistrations() const noexcept
    {
        return keepAliveRegistrations_;
    }
    std::optional<ActivePreview> const& activePreview() const noexcept { return activePreview_; }

protected:
    /// Test seam: the text that later script changes take as the built-in
    /// voice script (it must outlive the module).
    void replaceBuiltInScript(std::string_view voiceScript) noexcept { builtInScript_ = voiceScript; }

private:
    // The processor of `settings`, a compile failure reported as a
    // ScriptSyntaxError of `context` (null: the processor stays as it was).
    std::shared_ptr<ScriptableSamplerProcessor> tryMakeProcessor(ProcessingSettings const& settings,
                                                                 PropertyChangeContext const& context) const;
    void bindHandlers();

    std::uint32_t version_ = kVersion;
    std::shared_ptr<Properties> properties_;
    BooleanProperty* ejectedProperty_ = nullptr;
    std::shared_ptr<ScriptableSamplerModuleSettings> settings_;
    std::shared_ptr<Parameters> parameters_;
    std::shared_ptr<ParameterControlSignals> parameterControlSignals_;
    std::shared_ptr<Observables> observables_;
    std::shared_ptr<Processor> processor_;
    std::string_view builtInScript_;
    std::string scriptText_;
    std::uint32_t scriptApiVersion_ = kScriptApiVersion;
    std::vector<SingleVoiceMapping> zones_;
    std::shared_ptr<Registration> registration_;
    std::optional<ProcessingSettings> processingSettings_;
    std::vector<ModulePin> inputs_;
    std::vector<ModulePin> outputs_;
    std::int64_t maxVoices_ = kDefaultVoices;
    JSONString mappingText_;
    std::shared_ptr<SamplerZonePreview> zonePreview_;
    std::uint16_t mappingGeneration_ = 0;
    scriptableSampler::RegistrationList keepAliveRegistrations_;
    std::optional<ActivePreview> activePreview_;
};

} // namespace Vesk::Engine
