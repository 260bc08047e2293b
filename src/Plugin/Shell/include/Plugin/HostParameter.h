#pragma once

// One of the 512 host parameters as the framework offers it to the host:
// an automatable float from 0 to 1 whose name and value text come from its
// slot, and whose value (set by the host on any thread, often the audio
// thread) goes to the per-block poll.

#include "Plugin/HostAutomationSource.h"
#include "Plugin/HostParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <string_view>

namespace Vesk::Plugin {

/// The framework's detection of the host, as the parameter names need it.
HostKind detectHostKind();

/// The prefix of the parameter IDs under a wrapper: "p" under LV2, whose
/// Turtle writer turns a leading digit into "_", so that "0" to "9" would all
/// become one parameter; nothing elsewhere ("0" to "511").
std::string_view hostParameterIdPrefix(juce::AudioProcessor::WrapperType wrapper) noexcept;

class HostParameter final : public juce::AudioParameterFloat, public HostParameterSlot {
public:
    HostParameter(std::uint16_t index, HostKind host, HostParameterPoll& poll, std::string_view idPrefix = {});

    juce::String getName(int maximumStringLength) const override;

private:
    void valueChanged(float newValue) override;

    HostParameterPoll& m_poll;
};

} // namespace Vesk::Plugin
