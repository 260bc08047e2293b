/*
 * Holds the state of a sampler instance and rebuilds its processor when a property changes.
 * bindHandlers connects the properties to the handlers below; each updates the members it owns
 * and, once processing settings are known, makes a new processor from the whole current state. A
 * processor that cannot be built leaves the previous one in place. Mapping changes are numbered by
 * mappingGeneration_, which ties a zone preview to the zones it was started on, while
 * keepAliveRegistrations_ holds older samples a preview may still be playing.
 */
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/Modules/Sampler/SampleMapping.h"
#include "Engine/Modules/Sampler/SampleMappingLoading.h"
#include "Engine/ValueFormatters.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "Modules/Script/ScriptPropertyChange.h"
#include "ScriptEngine/EnvironmentVariables.h"
#include "ScriptEngine/ScriptProperty.h"
#include "ScriptEngine/ScriptableAttributes.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Vesk::Engine {

namespace json = boost::json;

namespace scriptableSampler {
// Built on first use and shared afterwards, so callers get a reference that stays valid.
boost::json::object const& defaultSamplerScriptPropertyValue()
{
    static json::object const value{{"script", builtInVoiceScript},
                                    {"version", ScriptableSamplerModule::kScriptPropertyVersion},
                                    {"environmentVariables", json::object()}};
    return value;
}
} // namespace scriptableSampler

namespace {

constexpr std::string_view kMappingId = "SampleMappings";
constexpr std::string_view kScriptId = "ScriptContent";
constexpr std::string_view kMaxVoicesId = "MaxVoices";
constexpr std::string_view kEjectedId = "Ejected";
constexpr int kMinVoices = 1;
constexpr int kMaxVoices = 10000;
// Deeper nesting is a parse error, which also bounds the recursion of makeFinite over a mapping
// that came in this way.
constexpr std::size_t kMappingDepth = 32;

ModuleKindInfo const& kind()
{
    // The lookup runs once. Its result is dereferenced unchecked, so kindId must have a row in the
    // table of module kinds.
    static ModuleKindInfo const& row = *findModuleKind(ScriptableSamplerModule::kindId);
    return row;
}

// The declaration pass of the sampler: no environment variables, no outputs, API 1.
ScriptEngine::ScriptableAttributes declare(std::string_view script)
{
    ScriptEngine::EnvironmentVariables const none(std::make_unique<json::object>());
    return ScriptEngine::ScriptableAttributes(script, none, false, ScriptableSamplerModule::kScriptApiVersion);
}

} // namespace

// scriptText_ is copied from builtInScript_, and members are initialized in the order the class
// declares them, so builtInScript_ has to be declared first.
ScriptableSamplerModule::ScriptableSamplerModule()
    : properties_(std::make_shared<Properties>()),
      settings_(std::make_shared<ScriptableSamplerModuleSettings>()),
      parameters_(std::make_shared<Parameters>()),
      parameterControlSignals_(std::make_shared<ParameterControlSignals>()),
      observables_(std::make_shared<Observables>()),
      builtInScript_(scriptableSampler::builtInVoiceScript),
      scriptText_(builtInScript_),
      inputs_(kindPins(kind().input)),
      outputs_(kindPins(kind().output)),
      mappingText_{std::string(defaultMapping)}
{
    bindHandlers();
    settings_->mainVolume = settings_->fixedParameters
                                .addParameter<FloatParameter>("Main volume", "mainVolume",
                                                              DenormalisedValue<float>{0.0F}, "dB",
                                                              DecibelValueConversion<Decimals<1>>{
                                                                  {settings_->mainVolumeFloorDb, 18.0F}})
                                .get();
    // Comes after the main volume is added, because mergeParameters appends the fixed parameters
    // as they are at that moment.
    auto const declared = declare(scriptText_);
    if (declared.ok) {
        mergeParameters(declared);
        parameterControlSignals_ = declared.signals;
    }
}

ScriptableSamplerModule::~ScriptableSamplerModule() = default;

// The handlers capture this, so the properties must not be changed once the module is gone, and
// the module must stay at its address. Each handler returns whether the change was accepted.
void ScriptableSamplerModule::bindHandlers()
{
    auto mapping =
        properties_->addProperty<JSONProperty>("Samples", kMappingId, JSONString{std::string(defaultMapping)});
    mapping->onChange = [this](JSONString const& text, PropertyChangeContext const& context,
                               std::function<void(JSONString const&)> const& writer) {
        return onMappingPropertyChanged(text, context, writer);
    };
    auto script = properties_->addProperty<JSONProperty>(
        "Script", kScriptId, JSONString{json::serialize(scriptableSampler::defaultSamplerScriptPropertyValue())});
    script->onChange = [this](JSONString const& text, PropertyChangeContext const& context,
                              std::function<void(JSONString const&)> const& writer) {
        return onScriptChanged(text, context, writer);
    };
    auto voices = properties_->addProperty<RangeProperty<int>>(kMaxVoicesId, kMaxVoicesId,
                                                               static_cast<int>(kDefaultVoices), kMinVoices,
                                                               kMaxVoices, std::string());
    voices->onChange = [this](int n, PropertyChangeContext const& context, std::function<void(int)> const&) {
        return onMaxVoicesChanged(n, context);
    };
    auto ejected = properties_->addProperty<BooleanProperty>("Script Ejected", kEjectedId, false);
    // This property does not hold on to a new value: false is written back and announced whatever
    // was asked for.
    ejected->onChange = [](bool, PropertyChangeContext const& context, std::function<void(bool)> const& writer) {
        writer(false);
        context.pushPropertyChanged(false);
        return true;
    };
    // Keeps a plain pointer for onScriptChanged. The type is compared as well as the id, since
    // static_cast would not notice a property of another type.
    for (auto const& property : *properties_)
        if (property->id == kEjectedId && property->type == PropertyType::Boolean)
            ejectedProperty_ = static_cast<BooleanProperty*>(property.get());
}

std::string ScriptableSamplerModule::moduleId() const
{
    return std::string(kind().moduleId);
}

std::string ScriptableSamplerModule::moduleName() const
{
    return std::string(kind().name);
}

ModuleCategory ScriptableSamplerModule::moduleCategory() const
{
    return kind().category;
}

ModuleInstanceDescriptor ScriptableSamplerModule::migrateDescriptor(ModuleInstanceDescriptor const& descriptor)
{
    if (descriptor.moduleVersion < 5)
        return descriptor;
    throw ModuleMigrationException(std::string(kindId), descriptor.moduleVersion, kVersion);
}

std::set<std::string> ScriptableSamplerModule::replaceSampleUris(JSONPropertyDescriptor& descriptor,
                                                                 UriMap const& uris)
{
    return SampleMapping::replaceSampleUris(descriptor, uris);
}

std::set<std::string> ScriptableSamplerModule::remapAssetUris(ModuleInstanceDescriptor& descriptor,
                                                              UriMap const& uris)
{
    return SampleMapping::remapAssetUris(descriptor, uris);
}

// Taken from the loaded zones, not the mapping text, so a sample whose zone was dropped from the
// text for its format is still listed. Zones sharing a sample give one entry.
std::set<std::string> ScriptableSamplerModule::getSampleSet() const
{
    std::set<std::string> samples;
    for (auto const& zone : zones_)
        samples.insert(zone.sample);
    return samples;
}

// Passes on the members as they stand, so callers must update them first. A script that does not
// compile throws ScriptSyntaxError; tryMakeProcessor and updateProcessorConfiguration each turn
// that into their own kind of failure.
std::shared_ptr<ScriptableSamplerProcessor> ScriptableSamplerModule::makeProcessor(ProcessingSettings const& settings) const
{
    SamplerZonePreviewBinding binding(zonePreview_, mappingGeneration_, keepAliveRegistrations_);
    return std::make_shared<ScriptableSamplerProcessor>(this, scriptText_, scriptApiVersion_, parameters_, settings_,
                                                        settings, zones_, registration_,
                                                        static_cast<std::uint64_t>(maxVoices_), std::move(binding));
}

// Reports a syntax error to the context and returns null, which callers take as a sign to keep the
// processor they have. Other exceptions pass through.
std::shared_ptr<ScriptableSamplerProcessor>
ScriptableSamplerModule::tryMakeProcessor(ProcessingSettings const& settings, PropertyChangeContext const& context) const
{
    try {
        return makeProcessor(settings);
    } catch (ScriptSyntaxError const& e) {
        context.pushPropertyError(ScriptSyntaxError{e.line, e.message});
        return nullptr;
    }
}

void ScriptableSamplerModule::updateProcessorConfiguration(ProcessingSettings settings)
{
    // Unchanged settings keep the running processor and any zone preview.
    if (processingSettings_ && processingSettings_->sampleRate == settings.sampleRate &&
        processingSettings_->blockSize == settings.blockSize)
        return;
    processingSettings_ = settings;
    // The preview is made for one sample rate and block size, so it is replaced along with the
    // settings. That ends the active preview, and the samples kept for it can go.
    zonePreview_ = std::make_shared<SamplerZonePreview>(settings);
    activePreview_.reset();
    keepAliveRegistrations_.clear();
    try {
        processor_ = makeProcessor(settings);
    } catch (ScriptSyntaxError const& e) {
        // No property change is under way that could carry the error, so it goes to the caller as
        // a plain runtime_error.
        throw std::runtime_error("The voice script does not compile: " + e.message);
    }
}

bool ScriptableSamplerModule::processorReplacementNeedsAudioFade() const
{
    // A replacement can skip the fade only when a preview object exists and reports no MIDI
    // voices.
    return zonePreview_ == nullptr || zonePreview_->midiVoiceCount() != 0;
}

// Zone auditions.

std::optional<std::uint16_t> ScriptableSamplerModule::startZonePreview(std::string const& zoneId, ZonePreviewMode mode)
{
    if (zonePreview_ == nullptr)
        return std::nullopt;
    auto const zone = std::find_if(zones_.begin(), zones_.end(), [&](auto const& z) { return z.id == zoneId; });
    // An unknown zone, or loop mode on a zone without a loop, also stops a preview that is already
    // running, so the old zone does not sound on after a failed request.
    if (zone == zones_.end() || (mode == ZonePreviewMode::loop && zone->loop.mode != DSP::LoopMode::loop)) {
        zonePreview_->stop(ZonePreviewEndReason::zoneInvalid);
        activePreview_.reset();
        return std::nullopt;
    }
    // Remembered by id, because a zone's index may differ after the next mapping change.
    activePreview_ = ActivePreview{zoneId, mode};
    // The index counts within the current zones_, so the generation goes with it to say which
    // mapping it belongs to.
    return zonePreview_->start(mappingGeneration_, static_cast<std::uint64_t>(zone - zones_.begin()), mode);
}

void ScriptableSamplerModule::stopZonePreview(ZonePreviewEndReason reason)
{
    if (zonePreview_ != nullptr)
        zonePreview_->stop(reason);
    activePreview_.reset();
}

// Must run after zones_ holds the new mapping and mappingGeneration_ has moved on; the old zones
// come in as the argument. The two lists decide whether the preview continues and at which index.
void ScriptableSamplerModule::onMappingCommittedForPreview(std::vector<SingleVoiceMapping> const& previousZones)
{
    if (zonePreview_ == nullptr)
        return;
    auto const commit = scriptableSampler::previewCommitFor(activePreview_, previousZones, zones_);
    if (!commit.keepsActive)
        activePreview_.reset();
    zonePreview_->onMappingCommitted(mappingGeneration_, commit.zoneIndex, commit.transition, commit.reason);
}

// Collects the registrations a running preview may still need. registration_ must already be the
// new one, with the replaced one passed in along with its generation.
scriptableSampler::RegistrationList
ScriptableSamplerModule::previewKeepAlive(std::shared_ptr<Registration> const& previousRegistration,
                                          std::uint16_t previousGeneration) const
{
    if (zonePreview_ == nullptr)
        return {};
    return scriptableSampler::previewKeepAlive(*zonePreview_, previousRegistration, previousGeneration,
                                               registration_.get(), keepAliveRegistrations_);
}

// Property changes.

bool ScriptableSamplerModule::onMappingPropertyChanged(JSONString const& text, PropertyChangeContext const& context,
                                                       std::function<void(JSONString const&)> const& writer)
{
    // Refusing a change announces and stores the last text this module completed, so the property
    // does not keep the rejected one.
    auto const fallBack = [&] {
        context.pushPropertyChanged(mappingText_);
        writer(mappingText_);
        return false;
    };
    json::parse_options options;
    options.max_depth = kMappingDepth;
    boost::system::error_code ec;
    auto mapping = json::parse(text.value, ec, {}, options);
    if (ec) {
        context.pushPropertyError(TypeMismatch{"json", ec.message()});
        return fallBack();
    }
    // Measured before the upgrade below alters the document, since the change was charged for the
    // text as it arrived.
    SampleMapping::StoredMapping const stored{text.value.size(), Json::documentSize(mapping)};
    try {
        SampleMapping::importAndUpgradeSampleMapping(mapping);
        std::optional<SampleMapping::PreviewPreload> preload;
        // A preview in zone mode gets two seconds preloaded from its playhead, 96000 frames at 48
        // kHz, so it can carry on with the newly loaded sample. In loop mode preloadsFor already
        // covers the loop start.
        if (zonePreview_ != nullptr && activePreview_ && activePreview_->mode == ZonePreviewMode::zone)
            preload = SampleMapping::PreviewPreload{activePreview_->zoneId, zonePreview_->playheadFrames(),
                                                    static_cast<std::uint64_t>(2.0F * zonePreview_->sampleRate())};
        // The module keeps the completed text it wrote, which a refused
        // change writes back.
        JSONString completed;
        auto const keep = [&](JSONString const& written) {
            writer(written);
            completed = written;
        };
        auto [registration, zones] =
            SampleMapping::updateSampleMapping(std::move(mapping), context, keep, preload, stored);

        // Nothing in the module has changed up to here, so a refused mapping needs no undoing.
        // After the swaps the locals hold the previous zones and registration, which the preview
        // calls below compare with the new ones.
        std::swap(zones_, zones);
        std::swap(registration_, registration);
        mappingText_ = std::move(completed);
        // The post-increment yields the generation the replaced zones belonged to.
        auto const previousGeneration = mappingGeneration_++;
        onMappingCommittedForPreview(zones);
        auto kept = previewKeepAlive(registration, previousGeneration);
        // The new list has to be in place before makeProcessor copies it into the preview binding.
        // The old one is released when this scope ends.
        std::swap(keepAliveRegistrations_, kept);

        if (processingSettings_)
            if (auto processor = tryMakeProcessor(*processingSettings_, context))
                processor_ = std::move(processor);
        return true;
    } catch (BuildTooLarge const&) {
        // The whole load or edit is refused, not this value alone: the
        // property keeps the value it had.
        fallBack();
        throw;
    } catch (std::exception const& e) {
        context.pushPropertyError(TypeMismatch{"invalid mapping", e.what()});
        return fallBack();
    }
}

bool ScriptableSamplerModule::onMaxVoicesChanged(int voices, PropertyChangeContext const& context)
{
    // Setting the same number again avoids a rebuild, and no change is announced.
    if (voices == maxVoices_)
        return true;
    maxVoices_ = voices;
    // If no processor can be built, the new count is still stored and serves the next one.
    if (processingSettings_)
        if (auto processor = tryMakeProcessor(*processingSettings_, context))
            processor_ = std::move(processor);
    context.pushPropertyChanged(voices);
    return true;
}

bool ScriptableSamplerModule::onScriptChanged(JSONString const& text, PropertyChangeContext const& context,
                                              std::function<void(JSONString const&)> const& writer)
{
    auto const read = readScriptPropertyChange(
        text, context, kScriptPropertyVersion,
        {"Script property is not supported by this module. Max supported version: ", "; property version: "});
    // An unreadable property leaves script, parameters and processor as they were.
    if (!read)
        return false;
    auto const& data = *read;
    scriptText_ = builtInScript_;
    scriptApiVersion_ = kScriptApiVersion;

    // A stored copy of the earlier built-in script is recognised by its checksum, and the property
    // is rewritten with the current script and property version.
    if (scriptableSampler::isEarlierBuiltInVoiceScript(data.script)) {
        json::object upgraded{{"script", builtInScript_}, {"version", kScriptPropertyVersion}};
        JSONString const stored{json::serialize(upgraded)};
        context.pushPropertyChanged(stored);
        writer(stored);
        scriptText_ = builtInScript_;
    }

    if (ejectedProperty_ != nullptr) {
        // The context is rebuilt around the Ejected property, so that its change is reported under
        // that property and not under the script.
        PropertyChangeContext const ejected{context.context, context.instanceId, ejectedProperty_,
                                            context.describeModule, context.silent};
        ejectedProperty_->changeProperty(false, ejected);
    }

    auto const declared = declare(scriptText_);
    if (!declared.ok) {
        // With no valid declaration the module offers no parameters, not even the fixed ones.
        // processor_ is not touched, so the last working one plays on.
        parameters_ = std::make_shared<Parameters>();
        parameterControlSignals_ = std::make_shared<ParameterControlSignals>();
        context.pushPropertyChanged(text);
        context.pushModuleDescriptorChanged();
        context.pushPropertyError(
            ScriptSyntaxError{static_cast<std::uint64_t>(declared.errorLine), declared.errorMessage});
        return false;
    }

    // Has to precede building the processor, which is given parameters_.
    mergeParameters(declared);
    parameterControlSignals_ = declared.signals;
    try {
        // Before processing settings are known, a processor is still built with trial settings, so
        // that script errors show up at once. It is then discarded.
        auto processor = tryMakeProcessor(processingSettings_.value_or(trialSettings), context);
        if (processor && processingSettings_)
            processor_ = std::move(processor);
    } catch (ScriptRuntimeException const& e) {
        // An error while the script runs is reported, but the change still counts as accepted; the
        // previous processor stays.
        context.pushPropertyError(ScriptRuntimeError{e.line, e.what()});
    }
    context.pushPropertyChanged(text);
    context.pushModuleDescriptorChanged();
    return true;
}

// Puts the script's parameters first and the fixed ones after them. The values are restored before
// parameters_ is replaced, because the previous set is where they come from.
void ScriptableSamplerModule::mergeParameters(ScriptEngine::ScriptableAttributes const& declared)
{
    auto merged = std::make_shared<Parameters>();
    merged->appendParameters(*declared.parameters);
    merged->appendParameters(settings_->fixedParameters);
    ScriptEngine::restoreParameterValues(parameters_, declared.parameters);
    parameters_ = std::move(merged);
}

} // namespace Vesk::Engine
