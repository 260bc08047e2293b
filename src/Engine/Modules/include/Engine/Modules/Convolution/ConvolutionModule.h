#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Modules/Convolution/ImpulseResponse.h"
#include "Engine/Parameters.h"
#include "Engine/Properties.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace Vesk::Engine {

namespace convolutionmodule::param_ids {
inline constexpr std::string_view inputGain = "IG1";
} // namespace convolutionmodule::param_ids

/// The convolution's four parameters in display order, the level floor of
/// both levels and one pointer per parameter.
struct ConvolutionModuleSettings {
    ConvolutionModuleSettings();

    Parameters parameters;
    float levelFloor = -72.0f; ///< a level at or below it is silence; the lowest normalisation written
    FloatParameter* inputLevel;
    FloatParameter* inputWidth;
    FloatParameter* mix;
    FloatParameter* outputLevel;
};

namespace ConvolutionModule_detail {

struct DirectModeResponse {
    std::string uri;
    friend bool operator==(DirectModeResponse const&, DirectModeResponse const&) = default;
};

struct TrueStereoResponses {
    std::string left;
    std::string right;
    friend bool operator==(TrueStereoResponses const&, TrueStereoResponses const&) = default;
};

/// The "Responses" text as read: its version (not used further) and the selection.
struct ParsedResponses {
    std::int32_t version = 1;
    std::variant<DirectModeResponse, TrueStereoResponses> responses;
    friend bool operator==(ParsedResponses const&, ParsedResponses const&) = default;
};

/// Writes "version" 1, then "responses" with "mode" first.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ParsedResponses const& parsed);
/// The reader's own refusals are std::invalid_argument; a missing or mistyped
/// "responses" or URI fails in the JSON accessor layer (boost::system::system_error).
ParsedResponses tag_invoke(boost::json::value_to_tag<ParsedResponses>, boost::json::value const& value);

/// Parses (nesting at most 32) and reads a whole property text; throws on any fault.
ParsedResponses readResponses(std::string_view text);
/// The compact text of a selection.
std::string writeResponses(ParsedResponses const& parsed);

} // namespace ConvolutionModule_detail

class ConvolutionProcessor;

/// "AudioEffect/Convolution": convolves its stereo input with impulse
/// responses chosen by the "Responses" property (one file in direct mode, one
/// per input in true stereo), loaded on the message thread when it changes.
class ConvolutionModule final : public ModuleFrame, public SampleSetInterface {
public:
    static constexpr std::string_view kindId = "AudioEffect/Convolution";
    static constexpr std::string_view propertyId = "Responses";
    static constexpr std::string_view defaultResponses = R"({"version":1,"responses":{"mode":"direct","responseUri":""}})";

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<ConvolutionModule>(tag);
    }

    /// One selected file: its URI, how its load ended, its channels A and B
    /// (B is A again for a mono file; both empty unless loaded) and its level.
    struct ResponseState {
        std::string uri;
        ImpulseResponse::Status status = ImpulseResponse::Status::NoFileSelected;
        ImpulseResponse::Channel a;
        ImpulseResponse::Channel b;
        float level = 1.0f;
        friend bool operator==(ResponseState const&, ResponseState const&) = default;
    };

    /// Old to new asset URI (the module graph's URI map).
    using UriMap = std::map<std::string, std::string, std::less<>>;

    /// (left in, left out), (right in, left out), (left in, right out), (right in, right out).
    using Matrix = std::array<ImpulseResponse::Channel, 4>;

    ConvolutionModule();

    /// Keeps the processor while the processing settings and the four
    /// response pointers are those it was built with; else builds one with
    /// normalisation gain 1 that leaves "Input Level" alone.
    void updateProcessorConfiguration(ProcessingSettings settings) override;
    SampleSetInterface const* getSampleSetInterface() const override { return this; }

    /// The non-empty URIs of the slots of the mode in force.
    std::set<std::string> getSampleSet() const override;

    /// Rewrites the URIs of a descriptor's "Responses" text through `map` (a
    /// URI that is no key stays) and returns the non-empty URIs it then
    /// holds. Throws std::invalid_argument, after an ERROR log line, when the
    /// property is missing or its text cannot be read; the descriptor is
    /// changed only on success.
    static std::set<std::string> remapAssetUris(ModuleInstanceDescriptor& descriptor, UriMap const& map);

    /// The property's change listener: true when the text was accepted.
    bool onResponsesChanged(JSONString const& text, PropertyChangeContext const& context,
                            std::function<void(JSONString const&)> const& commit);

    std::shared_ptr<ConvolutionModuleSettings const> const& settings() const noexcept { return m_settings; }
    bool trueStereo() const noexcept { return m_trueStereo; }
    ResponseState const& directSlot() const noexcept { return m_direct; }
    ResponseState const& leftSlot() const noexcept { return m_left; }
    ResponseState const& rightSlot() const noexcept { return m_right; }
    Matrix const& matrix() const noexcept { return m_matrix; }

private:
    ConvolutionModule(std::shared_ptr<Properties> properties, std::shared_ptr<ConvolutionModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings, float normalisation,
                                              bool writeInputLevel);
    void rebuildPathResponses();

    std::shared_ptr<ConvolutionModuleSettings const> m_settings;
    std::shared_ptr<JSONProperty> m_property;
    JSONString m_text; ///< the property's text after the last change it kept
    bool m_trueStereo = false;
    ResponseState m_direct;
    ResponseState m_left;
    ResponseState m_right;
    Matrix m_matrix;
    std::shared_ptr<ConvolutionProcessor> m_current;
};

} // namespace Vesk::Engine
