/*
 * Constructs the parameter kinds and moves values in and out of them. `visitParameterKind` hands
 * the concrete parameter to a generic lambda, which checks the variant for that kind's
 * `ValueType`. Setting writes both slots and discards a queued value; queueing records a clamped
 * value with a ticket and leaves the slots alone until something else applies it. The audio-thread
 * setter touches just the audio slot, and the display text comes from the control slot.
 */
#include "Engine/Parameters.h"

#include <stdexcept>

namespace Vesk::Engine {

BaseParameter::BaseParameter(ParameterType t, std::string_view n, std::string_view i)
    : type(t)
    , id(i)
    , name(n)
{
}

FloatParameter::FloatParameter(std::string_view name, std::string_view id, DenormalisedValue<float> defaultValue,
                               ParameterUnit u, Scaler<float> s, ValueFormatter<DenormalisedValue<float>> f)
    : BaseParameter(kind, name, id)
    , audioValue(defaultValue.value)
    , controlValue(defaultValue.value)
    , formatter(std::move(f))
    , scaler(std::move(s))
    , unit(std::move(u))
{
}

IntegerParameter::IntegerParameter(std::string_view name, std::string_view id, int defaultValue, int min, int max,
                                   ParameterUnit u)
    : BaseParameter(kind, name, id)
    , audioValue(std::clamp(defaultValue, min, std::max(min, max)))
    , controlValue(audioValue.load())
    , formatter(DefaultValueFormatter<int>{})
    , minimum(min)
    , maximum(max)
    , unit(std::move(u))
{
}

// An index past the last option gives an empty text instead of reading out of bounds.
std::string EnumParameter::EnumFormatter::format(unsigned int index) const
{
    return index < options->size() ? (*options)[index] : std::string{};
}

// A default of 9 with three options becomes 2. With no options the unsigned subtraction wraps to
// the largest value, so the default stays as given and formats as an empty text. `audioValue`
// reads the size of `o`, so it must be initialised before `options` takes the vector over.
EnumParameter::EnumParameter(std::string_view name, std::string_view id, unsigned int defaultValue,
                             std::vector<std::string> o)
    : BaseParameter(kind, name, id)
    , audioValue(std::min(defaultValue, static_cast<unsigned int>(o.size()) - 1u))
    , controlValue(audioValue.load())
    , options(std::move(o))
    , formatter(EnumFormatter{&options})
{
}

BooleanParameter::BooleanParameter(std::string_view name, std::string_view id, bool defaultValue)
    : BaseParameter(kind, name, id)
    , audioValue(defaultValue)
    , controlValue(defaultValue)
    , formatter(DefaultValueFormatter<bool>{})
{
}

ParameterValue_T BaseParameter::value() const
{
    ParameterValue_T result;
    bool const known = visitParameterKind(*this, [&]<typename P>(P const& p) {
        result = parameterStateValue(p);
    });
    // An unrecognised tag runs no lambda and would otherwise return the variant's default, a float
    // 0, as if it were real.
    if (!known) {
        throw std::runtime_error("Invalid ParameterType value");
    }
    return result;
}

// Copies the pointers, so both lists then refer to the same parameter objects.
void Parameters::appendParameters(Parameters const& other)
{
    reserve(size() + other.size());
    insert(end(), other.begin(), other.end());
}

namespace {

char const* invalidValueMessage(ParameterType type)
{
    switch (type) {
    case ParameterType::Continuous: return "Invalid value for Continuous parameter";
    case ParameterType::Integral: return "Invalid value for Integral parameter";
    case ParameterType::Enumeration: return "Invalid value for Enumeration parameter";
    case ParameterType::Boolean: return "Invalid value for Boolean parameter";
    }
    return "";
}

} // namespace

void setParameterValue(BaseParameter& parameter, ParameterValue_T const& value)
{
    visitParameterKind(parameter, [&]<typename P>(P& p) {
        // No conversion takes place: a `NormalisedValue` is refused even by a float parameter. The
        // throw comes before the stores, so a refused value changes nothing.
        auto const* v = std::get_if<typename P::ValueType>(&value);
        if (v == nullptr) {
            throw std::invalid_argument(invalidValueMessage(P::kind));
        }
        auto const clamped = ParameterClamp<P>(p)(*v);
        p.audioValue.store(clamped);
        p.controlValue.store(clamped);
        // A direct set supersedes a value still waiting in the queue.
        p.queued.reset();
    });
}

// A later call replaces the earlier entry and its ticket. A value of the wrong kind is ignored,
// where `setParameterValue` would throw.
void queueParameterValue(BaseParameter& parameter, ParameterValue_T const& value, std::uint64_t ticket)
{
    visitParameterKind(parameter, [&]<typename P>(P& p) {
        if (auto const* v = std::get_if<typename P::ValueType>(&value)) {
            p.queued = QueuedParameterValue{ParameterClamp<P>(p)(*v), ticket};
        }
    });
}

void settleQueuedParameterValue(BaseParameter& parameter, std::uint64_t applied) noexcept
{
    // With ticket 7 queued, an `applied` of 5 keeps the entry and 7 or more drops it, so an older
    // acknowledgement cannot discard a newer value.
    if (parameter.queued && parameter.queued->ticket <= applied) {
        parameter.queued.reset();
    }
}

// Must not throw, so a wrong kind is ignored. The value is stored unclamped, which leaves the
// range to the caller, and the relaxed store orders no other memory around it.
void setParameterValueFromAudioThread(BaseParameter& parameter, ParameterValue_T value) noexcept
{
    visitParameterKind(parameter, [&]<typename P>(P& p) noexcept {
        if (auto const* v = std::get_if<typename P::ValueType>(&value)) {
            p.audioValue.store(*v, std::memory_order_relaxed);
        }
    });
}

std::string parameterDisplayValue(BaseParameter const& parameter)
{
    std::string text;
    visitParameterKind(parameter, [&]<typename P>(P const& p) {
        text = p.formatter.format(typename P::ValueType(p.controlValue.load()));
    });
    return text;
}

} // namespace Vesk::Engine
