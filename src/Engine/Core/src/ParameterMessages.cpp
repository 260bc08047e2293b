/*
 * Checks a value sent by the UI against the kind of parameter it is meant for, and converts it
 * into a pair: the normalised value for the host and the value the audio side uses.
 * checkParameterMessage dispatches twice, first on the type held by the InputValue and then on the
 * parameter's kind. Combinations that don't fit throw, so callers must expect exceptions as well
 * as an empty result.
 */
#include "Engine/ParameterMessages.h"

#include "Engine/ParameterAccess.h"

#include <limits>
#include <stdexcept>

namespace Vesk::Engine {

namespace {

// Holds only a reference, so it must not outlive the parameter; it is used as a temporary for one
// visit.
struct KindCheck {
    BaseParameter const& parameter;

    std::optional<CheckedParameterValue> operator()(std::int64_t value) const
    {
        std::optional<CheckedParameterValue> result;
        visitParameterKind(parameter, [&]<typename P>(P const& p) {
            if constexpr (std::same_as<P, FloatParameter>) {
                // A whole number is accepted for a float parameter and is read as normalised: 1
                // means 1.0 on the normalised scale, not one unit of the parameter.
                result = asFloat(p, static_cast<float>(value));
            } else if constexpr (std::same_as<P, IntegerParameter>) {
                // Checked before the cast, which would otherwise change the value: 2147483648
                // doesn't fit 32 signed bits and throws.
                if (value < std::numeric_limits<std::int32_t>::min() ||
                    value > std::numeric_limits<std::int32_t>::max()) {
                    throw std::out_of_range("Integer parameter value out of range!");
                }
                auto const v = static_cast<std::int32_t>(value);
                result = CheckedParameterValue{ParameterAccess::parameterValueForHostAutomation(&p, v), v};
            } else if constexpr (std::same_as<P, EnumParameter>) {
                // Negative values must be stopped before the unsigned cast, where -1 would turn
                // into 4294967295. That number itself is refused as well, so 4294967294 is the
                // highest accepted.
                if (value < 0 || value >= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
                    throw std::out_of_range("Integer parameter value out of range for enumeration parameter!");
                }
                auto const v = static_cast<unsigned int>(value);
                result = CheckedParameterValue{ParameterAccess::parameterValueForHostAutomation(&p, v), v};
            } else {
                throw std::invalid_argument("Can't assign integer value to bool parameter!");
            }
        });
        return result;
    }

    // An exact overload for bool keeps it from converting to a number. Only a boolean parameter
    // takes it: `true` gives 1.0 for the host and `true` for the audio side.
    std::optional<CheckedParameterValue> operator()(bool value) const
    {
        std::optional<CheckedParameterValue> result;
        visitParameterKind(parameter, [&]<typename P>(P const&) {
            if constexpr (std::same_as<P, FloatParameter>) {
                throw std::invalid_argument("Can't assign bool to float parameter!");
            } else if constexpr (std::same_as<P, IntegerParameter>) {
                throw std::invalid_argument("Can't assign bool to integral parameter!");
            } else if constexpr (std::same_as<P, EnumParameter>) {
                throw std::invalid_argument("Can't assign bool to enumeration parameter!");
            } else {
                result = CheckedParameterValue{value ? 1.0f : 0.0f, value};
            }
        });
        return result;
    }

    // Only float parameters take a floating point value; nothing is rounded to suit an integer or
    // enumeration parameter.
    std::optional<CheckedParameterValue> operator()(double value) const
    {
        std::optional<CheckedParameterValue> result;
        visitParameterKind(parameter, [&]<typename P>(P const& p) {
            if constexpr (std::same_as<P, FloatParameter>) {
                result = asFloat(p, static_cast<float>(value));
            } else if constexpr (std::same_as<P, IntegerParameter>) {
                throw std::invalid_argument("Can't assign floating point value to integral parameter!");
            } else if constexpr (std::same_as<P, EnumParameter>) {
                throw std::invalid_argument("Can't assign floating point value to enumeration parameter!");
            } else {
                throw std::invalid_argument("Can't assign floating point value to bool parameter!");
            }
        });
        return result;
    }

    // The UI sends float parameters normalised.
    static CheckedParameterValue asFloat(FloatParameter const& p, float normalised)
    {
        // The host's half of the pair is the number as received; only the audio half goes through
        // the scaler.
        return {normalised, p.scaler.denormalise(NormalisedValue(normalised))};
    }
};

} // namespace

std::optional<CheckedParameterValue> checkParameterMessage(BaseParameter const& parameter, InputValue const& value)
{
    // Exceptions from KindCheck pass through to the caller. The result is empty only if
    // visitParameterKind ran no branch for the parameter.
    return std::visit(KindCheck{parameter}, value);
}

} // namespace Vesk::Engine
