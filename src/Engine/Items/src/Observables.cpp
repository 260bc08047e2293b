/*
 * Builds the observable kinds and writes new values into them from a variant. The constructors set
 * the `type` tag, and `setObservableValue` relies on that tag to pick the concrete class and the
 * alternative it accepts. Scalar kinds get the same value in their audio and control slots, while
 * arrays are written on the control side alone. A mismatched alternative throws before anything is
 * stored.
 */
#include "Engine/Observables.h"

#include <algorithm>
#include <stdexcept>

namespace Vesk::Engine {

BaseObservable::BaseObservable(ObservableType t, std::string_view n, std::string_view i)
    : type(t)
    , name(n)
    , id(i)
{
}

FloatObservable::FloatObservable(std::string_view name, std::string_view id, DenormalisedValue<float> value,
                                 ParameterUnit u, Scaler<float> s, ValueFormatter<DenormalisedValue<float>> f)
    : BaseObservable(ObservableType::Float, name, id)
    , audioValue(value.value)
    , controlValue(value.value)
    , formatter(std::move(f))
    , scaler(std::move(s))
    , unit(std::move(u))
{
}

// `std::clamp` is undefined when its upper bound is below its lower one, so the bound is raised to
// at least `min`; reversed limits therefore yield `min`. `controlValue` reads `audioValue`, which
// must be declared before it.
IntegerObservable::IntegerObservable(std::string_view name, std::string_view id, int value, int min, int max,
                                     ParameterUnit u)
    : BaseObservable(ObservableType::Integer, name, id)
    , audioValue(std::clamp(value, min, std::max(min, max)))
    , controlValue(audioValue.load())
    , formatter(DefaultValueFormatter<int>{})
    , minimum(min)
    , maximum(max)
    , unit(std::move(u))
{
}

BooleanObservable::BooleanObservable(std::string_view name, std::string_view id, bool value)
    : BaseObservable(ObservableType::Boolean, name, id)
    , audioValue(value)
    , controlValue(value)
    , formatter(DefaultValueFormatter<bool>{})
{
}

ArrayObservable::ArrayObservable(std::string_view name, std::string_view id)
    : BaseObservable(ObservableType::Array, name, id)
{
}

namespace {

// The alternative must match exactly: an unsigned int is not accepted for an int. The returned
// reference points into `value` and must not outlive it.
template <typename T>
T const& requireAlternative(ObservableValue_T const& value, char const* message)
{
    auto const* v = std::get_if<T>(&value);
    if (v == nullptr) {
        throw std::invalid_argument(message);
    }
    return *v;
}

} // namespace

void setObservableValue(BaseObservable& observable, ObservableValue_T const& value)
{
    switch (observable.type) {
    case ObservableType::Float: {
        auto& o = static_cast<FloatObservable&>(observable);
        // Floats arrive as a 0..1 position, not in their own unit: with a linear -1..1 scaler, 0.5
        // stores 0.
        float const v =
            o.scaler.denormalise(requireAlternative<NormalisedValue>(value, "Invalid value for Continuous parameter"));
        o.audioValue.store(v);
        o.controlValue.store(v);
        return;
    }
    case ObservableType::Integer: {
        auto& o = static_cast<IntegerObservable&>(observable);
        int const v = requireAlternative<int>(value, "Invalid value for Integral parameter");
        // With limits 0..10, a value of 15 is stored as 10.
        int const clamped = v < o.minimum ? o.minimum : (v > o.maximum ? o.maximum : v);
        o.audioValue.store(clamped);
        o.controlValue.store(clamped);
        return;
    }
    case ObservableType::Boolean: {
        auto& o = static_cast<BooleanObservable&>(observable);
        bool const v = requireAlternative<bool>(value, "Invalid value for Boolean parameter");
        o.audioValue.store(v);
        o.controlValue.store(v);
        return;
    }
    case ObservableType::Array: {
        auto& o = static_cast<ArrayObservable&>(observable);
        auto const& bytes = requireAlternative<std::vector<std::uint8_t>>(value, "Invalid value for Array parameter");
        // Starts zeroed and replaces the whole slot, so a short input leaves no bytes of an
        // earlier, longer one; input beyond the buffer's size is dropped.
        ArrayObservable::Bytes buffer{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
        o.controlValue = buffer;
        return;
    }
    }
}

} // namespace Vesk::Engine
