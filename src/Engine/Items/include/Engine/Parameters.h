#pragma once

#include "Engine/Scalers.h"
#include "Engine/ValueFormatters.h"
#include "Engine/Values.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

enum class ParameterType : std::uint32_t {
    Continuous = 0,
    Integral = 1,
    Enumeration = 2,
    Boolean = 3,
};

/// A change the message thread sent towards the parameter's processor.
struct QueuedParameterValue {
    ParameterValue_T value; ///< of the kind's value type, within its range
    std::uint64_t ticket;   ///< the sender's count of changes sent, this one included
};

/// Common part of every parameter kind. No virtual functions: code dispatches
/// on `type`, and the shared ownership destroys items as their concrete kind.
class BaseParameter {
public:
    BaseParameter(ParameterType type, std::string_view name, std::string_view id);

    BaseParameter(BaseParameter const&) = delete;
    BaseParameter& operator=(BaseParameter const&) = delete;

    /// The parameter's value for the message thread (`parameterStateValue`)
    /// tagged with the kind's alternative. Throws std::runtime_error
    /// "Invalid ParameterType value" for an unknown kind.
    ParameterValue_T value() const;

    ParameterType type;
    std::string id;
    std::string name;
    /// The latest change sent towards the processor that no finished block
    /// has applied yet; until one has, it stands for the parameter's value on
    /// the message thread, in every state saved meanwhile. Message thread only.
    std::optional<QueuedParameterValue> queued;
};

class FloatParameter : public BaseParameter {
public:
    using ValueType = DenormalisedValue<float>;
    static constexpr ParameterType kind = ParameterType::Continuous;

    FloatParameter(std::string_view name, std::string_view id, DenormalisedValue<float> defaultValue, ParameterUnit unit,
                   Scaler<float> scaler,
                   ValueFormatter<DenormalisedValue<float>> formatter = FixedDecimalValueFormatter<Decimals<1>, false>());

    /// A combined conversion (`DecibelValueConversion`, `LogDecibelValueConversion`)
    /// supplies both the scaler and the formatter.
    template <typename Conversion>
        requires requires(Conversion const& c) {
            c.scaler();
            c.formatter();
        }
    FloatParameter(std::string_view name, std::string_view id, DenormalisedValue<float> defaultValue, ParameterUnit unit,
                   Conversion const& conversion)
        : FloatParameter(name, id, defaultValue, std::move(unit), conversion.scaler(), conversion.formatter())
    {
    }

    std::atomic<float> audioValue;
    std::atomic<float> controlValue;
    ValueFormatter<DenormalisedValue<float>> formatter;
    Scaler<float> scaler;
    ParameterUnit unit;
};

class IntegerParameter : public BaseParameter {
public:
    using ValueType = int;
    static constexpr ParameterType kind = ParameterType::Integral;

    IntegerParameter(std::string_view name, std::string_view id, int defaultValue, int minimum, int maximum,
                     ParameterUnit unit);

    std::atomic<std::int32_t> audioValue;
    std::atomic<std::int32_t> controlValue;
    ValueFormatter<int> formatter;
    std::int32_t minimum;
    std::int32_t maximum;
    ParameterUnit unit;
};

class EnumParameter : public BaseParameter {
public:
    using ValueType = unsigned int;
    static constexpr ParameterType kind = ParameterType::Enumeration;

    /// Shows the option text at an index; an index past the options gives "".
    struct EnumFormatter {
        std::vector<std::string> const* options;
        std::string format(unsigned int index) const;
    };

    EnumParameter(std::string_view name, std::string_view id, unsigned int defaultValue,
                  std::vector<std::string> options);

    std::atomic<std::uint32_t> audioValue;
    std::atomic<std::uint32_t> controlValue;
    std::vector<std::string> options;
    ValueFormatter<unsigned int> formatter;
};

class BooleanParameter : public BaseParameter {
public:
    using ValueType = bool;
    static constexpr ParameterType kind = ParameterType::Boolean;

    BooleanParameter(std::string_view name, std::string_view id, bool defaultValue);

    std::atomic<bool> audioValue;
    std::atomic<bool> controlValue;
    ValueFormatter<bool> formatter;
};

template <typename P>
concept ParameterKind = std::same_as<P, FloatParameter> || std::same_as<P, IntegerParameter> ||
                        std::same_as<P, EnumParameter> || std::same_as<P, BooleanParameter>;

/// Calls `f` with the parameter as its concrete kind (const-ness kept) and
/// returns true; returns false without calling `f` for an unknown kind tag.
template <typename B, typename F>
    requires std::same_as<std::remove_const_t<B>, BaseParameter>
bool visitParameterKind(B& parameter, F&& f)
{
    auto as = [&]<typename P>() {
        using Target = std::conditional_t<std::is_const_v<B>, P const, P>;
        f(static_cast<Target&>(parameter));
        return true;
    };
    switch (parameter.type) {
    case ParameterType::Continuous: return as.template operator()<FloatParameter>();
    case ParameterType::Integral: return as.template operator()<IntegerParameter>();
    case ParameterType::Enumeration: return as.template operator()<EnumParameter>();
    case ParameterType::Boolean: return as.template operator()<BooleanParameter>();
    }
    return false;
}

/// The range rule every setter applies, with the bounds read when it is made.
template <ParameterKind P>
struct ParameterClamp;

template <>
struct ParameterClamp<FloatParameter> {
    explicit ParameterClamp(FloatParameter const& p) noexcept : range(p.scaler.range()) {}
    /// A NaN is no place in the range: it gives the minimum, as a value below it
    /// does (taking the smaller of maximum and NaN would give the maximum).
    DenormalisedValue<float> operator()(DenormalisedValue<float> v) const noexcept
    {
        return DenormalisedValue<float>{!(v.value >= range.min) ? range.min : std::min(range.max, v.value)};
    }
    MinMax<float> range;
};

template <>
struct ParameterClamp<IntegerParameter> {
    explicit ParameterClamp(IntegerParameter const& p) noexcept : minimum(p.minimum), maximum(p.maximum) {}
    int operator()(int v) const noexcept { return v < minimum ? minimum : (v > maximum ? maximum : v); }
    int minimum;
    int maximum;
};

template <>
struct ParameterClamp<EnumParameter> {
    explicit ParameterClamp(EnumParameter const& p) noexcept
        : last(static_cast<unsigned int>(p.options.size()) - 1u)
    {
    }
    unsigned int operator()(unsigned int v) const noexcept { return std::min(v, last); }
    unsigned int last;
};

template <>
struct ParameterClamp<BooleanParameter> {
    explicit ParameterClamp(BooleanParameter const&) noexcept {}
    bool operator()(bool v) const noexcept { return v; }
};

/// Ordered list of a module's parameters; entry i is parameter input pin i of
/// the processor built from it.
class Parameters : public std::vector<std::shared_ptr<BaseParameter>> {
public:
    template <ParameterKind P, typename... Args>
    std::shared_ptr<P> addParameter(Args&&... args)
    {
        auto parameter = std::make_shared<P>(std::forward<Args>(args)...);
        push_back(parameter);
        return parameter;
    }

    /// Appends shared copies of `other`'s entries; both lists then share them.
    void appendParameters(Parameters const& other);
};

/// Message thread: the value a saved state holds, the queued change when one
/// waits, else the published `controlValue`.
template <ParameterKind P>
typename P::ValueType parameterStateValue(P const& parameter) noexcept
{
    if (parameter.queued) {
        if (auto const* v = std::get_if<typename P::ValueType>(&parameter.queued->value)) {
            return *v;
        }
    }
    return typename P::ValueType(parameter.controlValue.load());
}

/// Control-side set with the kind and range rules; for parameters no running
/// processor publishes. Drops a queued change. Throws std::invalid_argument
/// for a value of another kind.
void setParameterValue(BaseParameter& parameter, ParameterValue_T const& value);

/// Message thread: keeps a change sent towards the processor as `queued`,
/// with the range rule the processor applies; a value of another kind is
/// not kept (the processor ignores it too).
void queueParameterValue(BaseParameter& parameter, ParameterValue_T const& value, std::uint64_t ticket);

/// Message thread: drops the queued change once a finished block has applied
/// the first `applied` changes sent; the published value then holds it, or
/// what the processor made of the parameter since.
void settleQueuedParameterValue(BaseParameter& parameter, std::uint64_t applied) noexcept;

/// Audio-side set of `audioValue` when the value is of the kind; otherwise nothing.
void setParameterValueFromAudioThread(BaseParameter& parameter, ParameterValue_T value) noexcept;

/// The formatter's text of `controlValue`, without unit; "" for an unknown kind.
std::string parameterDisplayValue(BaseParameter const& parameter);

} // namespace Vesk::Engine
