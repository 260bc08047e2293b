/*
 * Turns positions from MIDI controllers and host automation into parameter values, turns values
 * back into host positions, and builds text formatters for such positions. Both inbound directions
 * bring their input into 0..1 first and then meet in fromPosition, which picks the conversion by
 * parameter kind. The try functions return an empty optional when there is no usable parameter,
 * and their plain counterparts turn that into an exception. The formatters share the clamping,
 * rounding and option lookup with the inbound path, so the text matches the value that the same
 * position would set.
 */
#include "Engine/ParameterAccess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace Vesk::Engine::ParameterAccess {
namespace {

// The test is negated because comparisons with NaN are false: written as x <= 0, it would pass a
// NaN on to the rounding and index code.
float clampHostValue(float x) noexcept
{
    if (!(x > 0.0f)) { // also a NaN
        return 0.0f;
    }
    return x > 1.0f ? 1.0f : x;
}

// Cuts 0..1 into equal bins: 43/127 with 3 options gives 1.016, so index 1. x must already be
// clamped, since converting a negative or NaN float to unsigned is undefined. Position 1.0 lands
// on optionCount itself and is pulled back to the last option.
unsigned int optionIndex(float x, std::size_t optionCount) noexcept
{
    float const n = static_cast<float>(optionCount);
    auto const i = static_cast<unsigned int>(std::floor(x * n));
    // Wraps around for zero options, but the return below then ignores it.
    auto const last = static_cast<unsigned int>(optionCount) - 1u;
    return optionCount == 0 ? 0u : std::min(i, last);
}

/// max - min of any int range; it need not fit an int.
float span(IntegerParameter const& p) noexcept
{
    return static_cast<float>(std::int64_t{p.maximum} - std::int64_t{p.minimum});
}

// Halves round away from zero: 0.5 gives 1 in the range 0..1 and -1 in the range -1..0.
int roundedInteger(IntegerParameter const& p, float x) noexcept
{
    // Float rounding may step just past the range ends of very wide ranges.
    long const v = std::lroundf(span(p) * x + static_cast<float>(p.minimum));
    // std::clamp needs its low bound first, so the ends are sorted in case a range is declared in
    // reverse.
    return static_cast<int>(std::clamp<long>(v, std::min(p.minimum, p.maximum), std::max(p.minimum, p.maximum)));
}

/// Shared by both directions into a parameter: x is a clamped position 0..1,
/// `isOn` the boolean rule of the caller.
std::optional<ParameterValue_T> fromPosition(BaseParameter const* parameter, float x, bool isOn) noexcept
{
    if (parameter == nullptr) {
        return std::nullopt;
    }
    // Stays empty when the visitor is not called, which is how an unknown kind reaches the
    // callers.
    std::optional<ParameterValue_T> result;
    visitParameterKind(*parameter, [&](auto const& p) noexcept {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, FloatParameter>) {
            result = p.scaler.denormalise(NormalisedValue{x});
        } else if constexpr (std::is_same_v<P, IntegerParameter>) {
            result = roundedInteger(p, x);
        } else if constexpr (std::is_same_v<P, EnumParameter>) {
            result = optionIndex(x, p.options.size());
        } else {
            result = isOn;
        }
    });
    return result;
}

// A null parameter ends up here as well and is reported like an unknown kind.
ParameterValue_T orThrow(std::optional<ParameterValue_T> value)
{
    if (!value) {
        throw std::runtime_error("Parameter has unknown type");
    }
    return *value;
}

} // namespace

std::optional<ParameterValue_T> tryParameterValueFromMidiValue(BaseParameter const* parameter,
                                                               unsigned char value) noexcept
{
    unsigned char const v = value > 127 ? 127 : value;
    // Dividing by 127, not 128, lets a full controller reach exactly 1.0 and with it the maximum.
    return fromPosition(parameter, static_cast<float>(v) / 127.0f, v >= 64);
}

std::optional<ParameterValue_T> tryParameterValueFromHostAutomation(BaseParameter const* parameter,
                                                                    float value) noexcept
{
    float const x = clampHostValue(value);
    return fromPosition(parameter, x, x >= 0.5f);
}

ParameterValue_T parameterValueFromMidiValue(BaseParameter const* parameter, unsigned char value)
{
    return orThrow(tryParameterValueFromMidiValue(parameter, value));
}

ParameterValue_T parameterValueFromHostAutomation(BaseParameter const* parameter, float value)
{
    return orThrow(tryParameterValueFromHostAutomation(parameter, value));
}

// The result is not limited: 12 in the range 0..10 gives 1.2. The parameter must not be null.
float parameterValueForHostAutomation(IntegerParameter const* parameter, int value) noexcept
{
    // The span is zero here and would be the divisor below.
    if (parameter->maximum == parameter->minimum) {
        return 0.0f;
    }
    return static_cast<float>(std::int64_t{value} - std::int64_t{parameter->minimum}) / span(*parameter);
}

// Gives the lower edge of the option's bin. The last of 4 options is therefore 0.75, not 1.0, and
// optionIndex takes it back to 3.
float parameterValueForHostAutomation(EnumParameter const* parameter, unsigned int index) noexcept
{
    if (parameter->options.empty()) {
        return 0.0f;
    }
    return static_cast<float>(index) / static_cast<float>(parameter->options.size());
}

// Except for booleans, the returned function refers to the parameter instead of copying it, so the
// parameter must outlive it.
std::function<std::string(float)> getHostParameterFormatter(BaseParameter const* parameter)
{
    std::function<std::string(float)> formatter;
    if (parameter != nullptr) {
        visitParameterKind(*parameter, [&](auto const& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            if constexpr (std::is_same_v<P, FloatParameter>) {
                formatter = [&p](float x) {
                    return p.formatter.format(p.scaler.denormalise(NormalisedValue{clampHostValue(x)})) +
                           p.unit.value_or(std::string{});
                };
            } else if constexpr (std::is_same_v<P, IntegerParameter>) {
                formatter = [&p](float x) {
                    return std::to_string(roundedInteger(p, clampHostValue(x))) + p.unit.value_or(std::string{});
                };
            } else if constexpr (std::is_same_v<P, EnumParameter>) {
                formatter = [&p](float x) {
                    auto const i = optionIndex(clampHostValue(x), p.options.size());
                    // Without options the index is 0, which is not below the size, so the text is
                    // empty.
                    return i < p.options.size() ? p.options[i] : std::string{};
                };
            } else {
                formatter = [](float x) { return std::string(clampHostValue(x) >= 0.5f ? "ON" : "OFF"); };
            }
        });
    }
    // Null and unknown kinds fail here, while the formatter is built, and not at its first call.
    if (!formatter) {
        throw std::runtime_error("Parameter has unknown type");
    }
    return formatter;
}

} // namespace Vesk::Engine::ParameterAccess
