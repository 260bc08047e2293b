/*
 * Converts values between an item's own range and a 0..1 position, with the choice of mapping
 * hidden behind `Scaler<float>`. A mapping that satisfies `ScalingKind` is moved into a shared
 * constant model, and calls on the scaler reach it through one virtual call. The mapping structs
 * hold plain numbers and can also be used directly, without the wrapper.
 */
#pragma once

#include "Engine/Values.h"

#include <concepts>
#include <memory>

namespace Vesk::Engine {

template <typename T>
struct MinMax {
    T min{};
    T max{};
    friend constexpr bool operator==(MinMax const&, MinMax const&) = default;
};

/// Linear mapping of `range` onto 0..1 (ranges given high-to-low work too).
struct LinearScaler {
    MinMax<float> range;

    NormalisedValue normalise(DenormalisedValue<float> v) const noexcept;
    DenormalisedValue<float> denormalise(NormalisedValue n) const noexcept;
};

/// Logarithmic mapping of `range` onto 0..1 whose normalised 0.5 is `centre`.
/// The centre must lie strictly between the ends and differ from their midpoint.
struct LogScaler {
    MinMax<float> range;
    // Negative when the centre lies above the midpoint, in which case `logRange` runs downwards
    // from 1. Both are derived in the constructor, so changing `range` afterwards would leave them
    // out of step.
    float exponent{};
    MinMax<float> logRange;

    LogScaler(MinMax<float> range, float centre) noexcept;

    NormalisedValue normalise(DenormalisedValue<float> v) const noexcept;
    DenormalisedValue<float> denormalise(NormalisedValue n) const noexcept;
};

template <typename S>
concept ScalingKind = requires(S const& s, DenormalisedValue<float> d, NormalisedValue n) {
    { s.normalise(d) } -> std::same_as<NormalisedValue>;
    { s.denormalise(n) } -> std::same_as<DenormalisedValue<float>>;
    { s.range } -> std::convertible_to<MinMax<float>>;
};

template <typename T>
class Scaler;

/// Type-erased, immutable value scaler; copies share one model.
template <>
class Scaler<float> {
public:
    struct VirtualScalerConcept {
        virtual ~VirtualScalerConcept() = default;
        virtual NormalisedValue normalise_(DenormalisedValue<float>) const noexcept = 0;
        virtual DenormalisedValue<float> denormalise_(NormalisedValue) const noexcept = 0;
        virtual MinMax<float> const& range_() const noexcept = 0;
    };

    template <ScalingKind S>
    struct ScalerModel final : VirtualScalerConcept {
        explicit ScalerModel(S s) : scaling(std::move(s)) {}
        NormalisedValue normalise_(DenormalisedValue<float> v) const noexcept override { return scaling.normalise(v); }
        DenormalisedValue<float> denormalise_(NormalisedValue n) const noexcept override { return scaling.denormalise(n); }
        // The reference points into the model, so it holds while some Scaler copy keeps that model
        // alive.
        MinMax<float> const& range_() const noexcept override { return scaling.range; }
        S scaling;
    };

    // Not explicit, so a function returning `Scaler<float>` can return a `LinearScaler` as it is.
    // A Scaler itself fails `ScalingKind` because its `range` is a function, so copying one shares
    // the model instead of wrapping it again.
    template <ScalingKind S>
    Scaler(S s) : m_model(std::make_shared<ScalerModel<S> const>(std::move(s))) {}

    NormalisedValue normalise(DenormalisedValue<float> v) const noexcept { return m_model->normalise_(v); }
    DenormalisedValue<float> denormalise(NormalisedValue n) const noexcept { return m_model->denormalise_(n); }
    MinMax<float> const& range() const noexcept { return m_model->range_(); }

private:
    // Null once this object has been moved from; assign another scaler before calling it again.
    std::shared_ptr<VirtualScalerConcept const> m_model;
};

/// A compile-time count of decimals for formatters and decibel conversions.
template <std::uint8_t N>
struct Decimals {
    static constexpr std::uint8_t value = N;
};

} // namespace Vesk::Engine
