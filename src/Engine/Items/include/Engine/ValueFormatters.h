#pragma once

#include "Engine/Scalers.h"
#include "Engine/Values.h"

#include <concepts>
#include <memory>
#include <string>

namespace Vesk::Engine {

template <typename F, typename T>
concept FormatterKind = requires(F const& f, T v) {
    { f.format(v) } -> std::convertible_to<std::string>;
};

/// Type-erased, immutable display formatter over the value type T; copies
/// share one model. Formatters never append a unit.
template <typename T>
class ValueFormatter {
public:
    struct VirtualValueFormatterConcept {
        virtual ~VirtualValueFormatterConcept() = default;
        virtual std::string format_(T) const = 0;
    };

    template <FormatterKind<T> F>
    struct ValueFormatterModel final : VirtualValueFormatterConcept {
        explicit ValueFormatterModel(F f) : formatter(std::move(f)) {}
        std::string format_(T v) const override { return formatter.format(v); }
        F formatter;
    };

    template <FormatterKind<T> F>
        requires(!std::same_as<F, ValueFormatter>)
    ValueFormatter(F f) : m_model(std::make_shared<ValueFormatterModel<F> const>(std::move(f)))
    {
    }

    std::string format(T v) const { return m_model->format_(v); }

private:
    std::shared_ptr<VirtualValueFormatterConcept const> m_model;
};

namespace detail {
// printf-style conversions through boost.format in the classic locale; a NaN
// prints as "nan", never "-nan".
std::string formatFloat(std::string const& formatText, float v);
std::string fixedDecimalFormatText(unsigned decimals, bool isSigned);
std::string formatSignificantDigits(float v, int digits);
std::string formatDecibels(float v, float floor, unsigned decimals);
std::string formatRatio(float v);
std::string formatDefault(float v);
std::string formatDefault(int v);
std::string formatDefault(bool v);
} // namespace detail

/// Fixed decimals: "%.Nf", or "%+.Nf" when Signed.
template <typename D, bool Signed>
struct FixedDecimalValueFormatter_ {
    std::string formatText;
    std::string format(DenormalisedValue<float> v) const { return detail::formatFloat(formatText, v); }
};

template <typename D, bool Signed>
FixedDecimalValueFormatter_<D, Signed> FixedDecimalValueFormatter()
{
    return {detail::fixedDecimalFormatText(D::value, Signed)};
}

/// At most N decimals for small values, none for values of N or more digits.
template <typename D, bool = false>
struct SignificantDigitsFormatter_ {
    std::string format(DenormalisedValue<float> v) const { return detail::formatSignificantDigits(v, D::value); }
};

/// Signed decibels with N decimals; "-inf" at or below the floor (`range.min`).
template <typename D>
struct DecibelDisplayValue {
    MinMax<float> range;
    std::string format(DenormalisedValue<float> v) const { return detail::formatDecibels(v, range.min, D::value); }
};

/// Ratios such as "4.00 : 1" and "1 : 4.00"; 0 is "none", 1 is "1 : 1".
struct RatioDisplayValue {
    std::string format(DenormalisedValue<float> v) const { return detail::formatRatio(v); }
};

/// "true"/"false", plain decimal integers, and "%.3f" / "%.2f" floats.
template <typename T, bool = false>
struct DefaultValueFormatter {
    std::string format(T v) const
    {
        if constexpr (std::same_as<T, DenormalisedValue<float>>) {
            return detail::formatDefault(v.value);
        } else {
            return detail::formatDefault(v);
        }
    }
};

/// A linear decibel range with the matching display.
template <typename D>
struct DecibelValueConversion {
    MinMax<float> range;
    Scaler<float> scaler() const { return LinearScaler{range}; }
    ValueFormatter<DenormalisedValue<float>> formatter() const { return DecibelDisplayValue<D>{range}; }
};

/// A logarithmic decibel range centred on `centre`, with the matching display.
template <typename D>
struct LogDecibelValueConversion {
    MinMax<float> range;
    float centre{};
    Scaler<float> scaler() const { return LogScaler{range, centre}; }
    ValueFormatter<DenormalisedValue<float>> formatter() const { return DecibelDisplayValue<D>{range}; }
};

} // namespace Vesk::Engine
