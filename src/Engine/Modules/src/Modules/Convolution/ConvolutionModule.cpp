/*
 * Turns a JSON property naming one or two impulse response files into a convolution processor. A
 * change of the text is parsed, its files are loaded into slots, the slots are arranged into a
 * four-entry matrix, and a processor is built from that matrix if the processing settings are
 * already known; otherwise the next configuration update builds it. The last accepted text is kept
 * so that a refused change can be undone. Asset remapping works on a stored descriptor instead and
 * leaves the module's slots alone.
 */
#include "Engine/Modules/Convolution/ConvolutionModule.h"

#include "Engine/Processors/ConvolutionProcessor.h"
#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vesk::Engine {
namespace ConvolutionModule_detail {
namespace json = boost::json;

// Writes the form the reader below accepts. The version is always 1, whatever `parsed.version`
// holds, because this is the layout being written.
void tag_invoke(json::value_from_tag, json::value& out, ParsedResponses const& parsed)
{
    json::object responses;
    if (auto const* direct = std::get_if<DirectModeResponse>(&parsed.responses)) {
        responses["mode"] = "direct";
        responses["responseUri"] = direct->uri;
    } else {
        auto const& stereo = std::get<TrueStereoResponses>(parsed.responses);
        responses["mode"] = "trueStereo";
        responses["responseUriL"] = stereo.left;
        responses["responseUriR"] = stereo.right;
    }
    json::object object;
    object["version"] = 1;
    object["responses"] = std::move(responses);
    out = std::move(object);
}

// Throws on anything it cannot read, including a missing "responses" entry. A missing version is
// accepted and leaves the default of `ParsedResponses`.
ParsedResponses tag_invoke(json::value_to_tag<ParsedResponses>, json::value const& value)
{
    if (!value.is_object()) {
        throw std::invalid_argument("Response property must be an object");
    }
    auto const& object = value.get_object();
    ParsedResponses parsed;
    if (auto const* version = Json::find(object, "version")) {
        // Only a JSON integer in the signed 64-bit range: 1.0 and values
        // that fit only unsigned are refused.
        if (!version->is_int64()) {
            throw std::invalid_argument("version is not a number");
        }
        if (version->get_int64() > 1) {
            throw std::invalid_argument("response property version is larger than supported by this software version");
        }
        parsed.version = static_cast<std::int32_t>(version->get_int64());
    }
    auto const& responses = Json::asObject(Json::at(object, "responses"));
    auto const* mode = Json::find(responses, "mode");
    // A mode that is absent, not a string or unknown counts as direct, and then "responseUri" is
    // required.
    if (mode != nullptr && mode->is_string() && mode->get_string() == "trueStereo") {
        TrueStereoResponses stereo;
        stereo.left = Json::toString(Json::at(responses, "responseUriL"));
        stereo.right = Json::toString(Json::at(responses, "responseUriR"));
        parsed.responses = std::move(stereo);
    } else {
        parsed.responses = DirectModeResponse{Json::toString(Json::at(responses, "responseUri"))};
    }
    return parsed;
}

// Malformed JSON and a wrong structure both surface as exceptions derived from `std::exception`,
// which is what both callers catch.
ParsedResponses readResponses(std::string_view text)
{
    // The property's own limit: boost.json's default options (nesting at most 32).
    return json::value_to<ParsedResponses>(json::parse(text, {}, json::parse_options{}));
}

std::string writeResponses(ParsedResponses const& parsed)
{
    return json::serialize(json::value_from(parsed));
}

} // namespace ConvolutionModule_detail

namespace {
using namespace ConvolutionModule_detail;
using Value = DenormalisedValue<float>;
using Status = ImpulseResponse::Status;

FloatParameter* level(Parameters& list, std::string_view name, std::string_view id)
{
    return list
        .addParameter<FloatParameter>(name, id, Value{0.0f}, "dB",
                                      LogDecibelValueConversion<Decimals<1>>{{-72.0f, 18.0f}, -32.129f})
        .get();
}

FloatParameter* percent(Parameters& list, std::string_view name, std::string_view id, float value)
{
    return list
        .addParameter<FloatParameter>(name, id, Value{value}, "%", LinearScaler{{0.0f, 100.0f}},
                                      FixedDecimalValueFormatter<Decimals<0>, false>())
        .get();
}

/// Loads one URI: channels A and B (B is A for a mono file) and the level,
/// the largest Euclidean norm over the file's channels (1 below 0.01).
ConvolutionModule::ResponseState loadSlot(std::string const& uri, PropertyChangeContext const& context)
{
    ConvolutionModule::ResponseState slot;
    slot.uri = uri;
    auto response = loadImpulseResponse(uri, context.context.resolvePath, context.context.openStream);
    slot.status = response.status;
    // The slot goes back with its URI and status but without channels, so the caller can still
    // name the file in an error. A file that opens but holds no samples ends here too.
    if (response.status != Status::Ok || response.channels.empty() || !response.channels[0] ||
        response.channels[0]->size() == 0) {
        return slot;
    }
    slot.a = response.channels[0];
    slot.b = response.channels.size() > 1 ? response.channels[1] : response.channels[0];
    double loudest = 0.0;
    for (auto const& channel : response.channels) {
        // One level serves the whole file, which keeps the balance between its channels: norms of
        // 0.5 and 2.0 give 2.0.
        loudest = std::max(loudest, std::sqrt((*channel * *channel).sum()));
    }
    // The level is later used as a divisor; a silent or nearly silent file therefore counts as 1
    // instead of causing an enormous gain.
    slot.level = loudest < 0.01 ? 1.0f : static_cast<float>(loudest);
    return slot;
}

// An empty selection is a valid state and raises no load error.
bool failed(ConvolutionModule::ResponseState const& slot)
{
    return slot.status != Status::Ok && slot.status != Status::NoFileSelected;
}

} // namespace

ConvolutionModuleSettings::ConvolutionModuleSettings()
    : inputLevel(level(parameters, "Input Level", convolutionmodule::param_ids::inputGain)),
      inputWidth(percent(parameters, "Input Width", "ISW1", 100.0f)),
      mix(percent(parameters, "Mix", "MIX1", 30.0f)),
      outputLevel(level(parameters, "Output Level", "OG1"))
{
}

ConvolutionModule::ConvolutionModule()
    : ConvolutionModule(std::make_shared<Properties>(), std::make_shared<ConvolutionModuleSettings const>())
{
}

// `properties` is copied into the frame, not moved, because the property is added to the same
// object afterwards. `m_text` starts with the property's initial value, so even a refused first
// change has a text to return to.
ConvolutionModule::ConvolutionModule(std::shared_ptr<Properties> properties,
                                     std::shared_ptr<ConvolutionModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings), properties),
      m_settings(std::move(settings)),
      m_property(properties->addProperty<JSONProperty>(propertyId, propertyId, JSONString{std::string(defaultResponses)})),
      m_text(m_property->value)
{
    // Captures a plain `this`: the property must not call back once the module is gone, and the
    // module must stay at its address.
    m_property->onChange = [this](JSONString const& text, PropertyChangeContext const& context,
                                  std::function<void(JSONString const&)> const& commit) {
        return onResponsesChanged(text, context, commit);
    };
}

// Returns false only for a text that cannot be parsed. Files that fail to load do not refuse the
// change: the selection is taken over, the affected paths stay empty and the failures are reported
// together.
bool ConvolutionModule::onResponsesChanged(JSONString const& text, PropertyChangeContext const& context,
                                           std::function<void(JSONString const&)> const& commit)
{
    ParsedResponses parsed;
    try {
        parsed = readResponses(text.value);
    } catch (std::exception const& error) {
        // A refused text loses nothing: a live change puts the playing
        // selection's text back; a restore keeps what it stored, so a
        // selection of a newer version survives the next save.
        auto const message = Json::errorText(error);
        VESK_LOG_ERROR << "exception while parsing convolution response property: " << message;
        if (!context.silent) {
            commit(m_text);
        } else {
            m_text = text;
        }
        context.pushPropertyError(TypeMismatch{"json", message});
        return false;
    }

    // Loaded into new slots first: an opener that throws leaves everything as it was.
    bool const stereo = std::holds_alternative<TrueStereoResponses>(parsed.responses);
    ResponseState direct, left, right;
    if (stereo) {
        auto const& uris = std::get<TrueStereoResponses>(parsed.responses);
        left = loadSlot(uris.left, context);
        right = loadSlot(uris.right, context);
    } else {
        direct = loadSlot(std::get<DirectModeResponse>(parsed.responses).uri, context);
    }
    // All three slots are replaced in either mode, so the module lets go of the samples of the
    // mode it leaves.
    m_trueStereo = stereo;
    m_direct = std::move(direct);
    m_left = std::move(left);
    m_right = std::move(right);
    // Has to come before the builds below, which hand `m_matrix` to the processor.
    rebuildPathResponses();

    if (auto const known = processorSettings()) {
        // A restore passes a factor of 1 and asks for no input level write, as the level is
        // restored as a parameter of its own.
        if (context.silent) {
            setProcessor(buildProcessor(*known, 1.0f, false), known);
        } else {
            // Both files of a true stereo pair share the louder one's level, so their relation
            // survives: levels 2.0 and 4.0 give a factor of 0.25 for both.
            float const level = m_trueStereo ? std::max(m_left.level, m_right.level) : m_direct.level;
            setProcessor(buildProcessor(*known, 1.0f / level, true), known);
        }
    }

    context.pushPropertyChanged(text);
    context.pushModuleDescriptorChanged();
    SamplesLoadError unloaded;
    for (auto const* slot : {&m_direct, &m_left, &m_right}) {
        if (failed(*slot)) {
            unloaded.samplePaths.emplace_back(slot->uri);
        }
    }
    if (!unloaded.samplePaths.empty()) {
        context.pushPropertyError(unloaded);
    }
    // From here on this is the text that a refused live change puts back.
    m_text = text;
    commit(text);
    return true;
}

// Left file channels go to entries 0 and 2, right file channels to 1 and 3. Direct mode fills only
// 0 and 3, with the same samples in both for a mono file.
void ConvolutionModule::rebuildPathResponses()
{
    if (m_trueStereo) {
        m_matrix = {m_left.a, m_right.a, m_left.b, m_right.b};
    } else {
        m_matrix = {m_direct.a, nullptr, nullptr, m_direct.b};
    }
}

// Equal settings alone are not enough to keep the processor: it must also hold the current matrix.
void ConvolutionModule::updateProcessorConfiguration(ProcessingSettings settings)
{
    if (m_current && processorSettings() == settings && m_current->responses() == m_matrix) {
        return;
    }
    setProcessor(buildProcessor(settings), settings);
}

// Used for configuration updates: new processing settings must not renormalise or rewrite the
// input level.
std::shared_ptr<Processor> ConvolutionModule::buildProcessor(ProcessingSettings const& settings)
{
    return buildProcessor(settings, 1.0f, false);
}

std::shared_ptr<Processor> ConvolutionModule::buildProcessor(ProcessingSettings const& settings, float normalisation,
                                                             bool writeInputLevel)
{
    // Every build passes through here, so `m_current` follows the newest processor under its
    // concrete type, whose `responses()` the configuration update needs.
    m_current = std::make_shared<ConvolutionProcessor>(m_matrix, settings, m_settings, normalisation, writeInputLevel);
    return m_current;
}

// Lists the active mode's files, including those that failed to load, since their slots keep the
// URI. A file used for both sides appears once.
std::set<std::string> ConvolutionModule::getSampleSet() const
{
    std::set<std::string> uris;
    for (auto const* slot : m_trueStereo ? std::vector{&m_left, &m_right} : std::vector{&m_direct}) {
        if (!slot->uri.empty()) {
            uris.insert(slot->uri);
        }
    }
    return uris;
}

// Rewrites the URIs in `descriptor` and returns the non-empty ones as they stand after the
// mapping. Throws, with the descriptor unchanged, if the property is missing or unreadable.
std::set<std::string> ConvolutionModule::remapAssetUris(ModuleInstanceDescriptor& descriptor, UriMap const& map)
{
    JSONPropertyDescriptor* property = nullptr;
    for (auto& candidate : descriptor.properties) {
        if (auto* json = std::get_if<JSONPropertyDescriptor>(&candidate); json && json->propertyName == propertyId) {
            property = json;
            break;
        }
    }
    if (property == nullptr) {
        VESK_LOG_ERROR << "Unexpected : no responses property in descriptor of convolution instance '"
                       << descriptor.instanceID << "'";
        throw std::invalid_argument("no responses property found");
    }
    ParsedResponses parsed;
    try {
        parsed = readResponses(property->value);
    } catch (std::exception const&) {
        VESK_LOG_ERROR << "Responses property of convolution instance '" << descriptor.instanceID
                       << "' is not valid json";
        throw std::invalid_argument("responses property is not valid json");
    }
    std::set<std::string> uris;
    auto remap = [&](std::string& uri) {
        // Each URI is looked up once, without following chains: with a to b and b to c in the map,
        // a becomes b. Unmapped URIs stay and are still returned.
        if (auto const it = map.find(uri); it != map.end()) {
            uri = it->second;
        }
        if (!uri.empty()) {
            uris.insert(uri);
        }
    };
    if (auto* direct = std::get_if<DirectModeResponse>(&parsed.responses)) {
        remap(direct->uri);
    } else {
        auto& stereo = std::get<TrueStereoResponses>(parsed.responses);
        remap(stereo.left);
        remap(stereo.right);
    }
    // The text is written afresh even if no URI changed, so fields the reader does not know are
    // dropped.
    property->value = writeResponses(parsed);
    return uris;
}

} // namespace Vesk::Engine
