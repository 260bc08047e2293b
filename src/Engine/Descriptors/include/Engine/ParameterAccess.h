#pragma once

#include "Engine/Parameters.h"

#include <functional>
#include <optional>
#include <string>

namespace Vesk::Engine::ParameterAccess {

// Conversions between external values (MIDI controller values, normalised host
// automation) and a parameter's own value. Inputs are clamped first: host
// values into 0..1 (a NaN counts as 0), controller values into 0..127.

/// The parameter value for a controller value; throws std::runtime_error
/// "Parameter has unknown type" for an unknown kind (message thread).
ParameterValue_T parameterValueFromMidiValue(BaseParameter const* parameter, unsigned char value);

/// The parameter value for a normalised host value; throws like the above.
ParameterValue_T parameterValueFromHostAutomation(BaseParameter const* parameter, float value);

/// The same conversions for the audio thread: no value for an unknown kind or
/// a null parameter, never an exception or allocation.
std::optional<ParameterValue_T> tryParameterValueFromMidiValue(BaseParameter const* parameter,
                                                               unsigned char value) noexcept;
std::optional<ParameterValue_T> tryParameterValueFromHostAutomation(BaseParameter const* parameter,
                                                                    float value) noexcept;

/// The normalised host value of an integer value, (v - min) / (max - min); 0
/// when min equals max.
float parameterValueForHostAutomation(IntegerParameter const* parameter, int value) noexcept;

/// The normalised host value of an option index, index / count; 0 without options.
float parameterValueForHostAutomation(EnumParameter const* parameter, unsigned int index) noexcept;

/// The display text the host shows for a normalised value of this parameter.
/// Keeps a pointer to the parameter: it must not outlive it. Throws like
/// `parameterValueFromMidiValue` for an unknown kind.
std::function<std::string(float)> getHostParameterFormatter(BaseParameter const* parameter);

} // namespace Vesk::Engine::ParameterAccess
