/*
 * Joins two bases into one host parameter: the framework's float supplies ID, range and callbacks,
 * the slot supplies the texts, and value changes pass through `valueChanged` into the shared poll.
 */
#include "Plugin/HostParameter.h"

namespace Vesk::Plugin {

HostKind detectHostKind()
{
    juce::PluginHostType const host;
    if (host.isReaper()) {
        return HostKind::Reaper;
    }
    if (host.isLogic()) {
        return HostKind::Logic;
    }
    return HostKind::Generic;
}

namespace {
juce::String toJuce(std::string const& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

std::string_view hostParameterIdPrefix(juce::AudioProcessor::WrapperType wrapper) noexcept
{
    return wrapper == juce::AudioProcessor::wrapperType_LV2 ? "p" : "";
}

// The framework base is constructed before the slot, so the initial name comes from `prefixName`
// with its inputs passed in; the lambda reads the slot only when called later. Prefix "p" with
// index 7 gives "p7". The poll must outlive the parameter.
HostParameter::HostParameter(std::uint16_t index, HostKind host, HostParameterPoll& poll, std::string_view idPrefix)
    : juce::AudioParameterFloat(
          juce::ParameterID{toJuce(std::string(idPrefix) + hostParameterId(index)), hostParameterVersionHint},
          toJuce(HostParameterSlot::prefixName(index, std::nullopt, host)), juce::NormalisableRange<float>(0.0f, 1.0f),
          0.0f,
          juce::AudioParameterFloatAttributes{}.withStringFromValueFunction(
              [this](float value, int maximumLength) { return toJuce(valueText(value, maximumLength)); }))
    , HostParameterSlot(index, host)
    , m_poll(poll)
{
}

juce::String HostParameter::getName(int maximumStringLength) const
{
    return toJuce(HostParameterSlot::name(maximumStringLength));
}

void HostParameter::valueChanged(float newValue)
{
    // With the range 0 to 1, 0.25 stays 0.25.
    m_poll.store(index(), convertTo0to1(newValue));
}

} // namespace Vesk::Plugin
