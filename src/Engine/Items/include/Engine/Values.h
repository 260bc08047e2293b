#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace Vesk::Engine {

/// A value in an item's own range and unit (decibels, milliseconds, ...).
template <typename T>
struct DenormalisedValue {
    T value{};

    constexpr DenormalisedValue() noexcept = default;
    constexpr explicit DenormalisedValue(T v) noexcept : value(v) {}
    constexpr operator T() const noexcept { return value; }
    friend constexpr bool operator==(DenormalisedValue, DenormalisedValue) noexcept = default;
};

/// The position of a value within its range, 0..1, as the item's scaler maps it.
struct NormalisedValue {
    float value{};

    constexpr NormalisedValue() noexcept = default;
    constexpr explicit NormalisedValue(float v) noexcept : value(v) {}
    constexpr operator float() const noexcept { return value; }
    friend constexpr bool operator==(NormalisedValue, NormalisedValue) noexcept = default;
};

/// JSON text held in a string; a type of its own, apart from plain strings.
struct JSONString {
    std::string value;
    friend bool operator==(JSONString const&, JSONString const&) = default;
};

/// One parameter value: the kind's own alternative, or a normalised position.
/// A 32-bit payload and a tag; travels by value through the event buffers.
using ParameterValue_T = std::variant<DenormalisedValue<float>, int, unsigned int, bool, NormalisedValue>;

/// Tag argument meaning "no unit".
struct NoUnit_t {
    explicit constexpr NoUnit_t() = default;
    operator std::optional<std::string>() const { return std::nullopt; }
};
inline constexpr NoUnit_t NoUnit{};

/// An optional unit text such as "dB" or "ms".
using ParameterUnit = std::optional<std::string>;

} // namespace Vesk::Engine
