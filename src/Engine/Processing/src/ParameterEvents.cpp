/*
 * Converts events on parameter pins into typed parameter changes, and reports changed parameters
 * and observables as notifications. makeParameterChangeCallbacks builds one callback per
 * parameter, and createParameterEvents later runs the events of pin k through callback k. In the
 * other direction, publishParameters and publishObservables compare the audio-side value with the
 * one last published and queue a notification only when they differ. The building step allocates
 * and is kept apart from the noexcept functions that handle events and publish.
 */
#include "Engine/ParameterEvents.h"

#include <cmath>
#include <limits>

namespace Vesk::Engine {
namespace {

// Guards against an empty callback, which yields a default ParameterChange instead of being
// invoked.
template <typename F, typename T>
ParameterChange call(F const& f, T value) noexcept
{
    return f ? f(value) : ParameterChange{};
}

} // namespace

// Picks a conversion from two types: the one the event carries and the one the stored callback
// takes. Integers convert to float and to each other, while a bool reaches only a bool callback
// and a denormalised float only a float callback. A pair without a conversion gives a default
// ParameterChange.
ParameterChange ParameterChangeCallback::operator()(ParameterValue_T const& value) const noexcept
{
    return std::visit(
        [&](auto const& v) -> ParameterChange {
            using V = std::remove_cvref_t<decltype(v)>;
            auto const* asFloat = std::get_if<FloatCallback>(&callback);
            auto const* asInt = std::get_if<IntCallback>(&callback);
            auto const* asUnsigned = std::get_if<UnsignedCallback>(&callback);
            if constexpr (std::is_same_v<V, DenormalisedValue<float>>) {
                return asFloat ? call(*asFloat, v) : ParameterChange{};
            } else if constexpr (std::is_same_v<V, int>) {
                if (asFloat) {
                    return call(*asFloat, DenormalisedValue<float>{static_cast<float>(v)});
                }
                if (asInt) {
                    return call(*asInt, v);
                }
                if (asUnsigned) {
                    // Negative values stop at zero, since a plain cast would wrap: -1 would become
                    // the largest unsigned value.
                    return call(*asUnsigned, v < 0 ? 0u : static_cast<unsigned int>(v));
                }
                return ParameterChange{};
            } else if constexpr (std::is_same_v<V, unsigned int>) {
                if (asFloat) {
                    return call(*asFloat, DenormalisedValue<float>{static_cast<float>(v)});
                }
                if (asInt) {
                    // Values above the int range are limited before the cast: with a 32-bit int,
                    // 3000000000 becomes 2147483647.
                    constexpr auto intMax = static_cast<unsigned int>(std::numeric_limits<int>::max());
                    return call(*asInt, static_cast<int>(v > intMax ? intMax : v));
                }
                if (asUnsigned) {
                    return call(*asUnsigned, v);
                }
                return ParameterChange{};
            } else if constexpr (std::is_same_v<V, bool>) {
                auto const* asBool = std::get_if<BoolCallback>(&callback);
                return asBool ? call(*asBool, v) : ParameterChange{};
            } else { // NormalisedValue
                // A normalised value can only be converted with the parameter's own scaler, so
                // both the float callback and the parameter pointer are needed.
                if (asFloat == nullptr || parameter == nullptr) {
                    return ParameterChange{};
                }
                return call(*asFloat, parameter->scaler.denormalise(v));
            }
        },
        value);
}

void createParameterEvents(PinBuffers<ParameterEventBuffer> const& inputs, ParameterCallbacks const& callbacks,
                           ParameterChangeBuffer& out) noexcept
{
    // Pins without a callback entry, and callbacks without a pin, are left out.
    std::size_t const pins = std::min(inputs.size(), callbacks.size());
    for (std::size_t pin = 0; pin < pins; ++pin) {
        auto const& callback = callbacks[pin];
        for (auto const& event : *inputs[pin].buffer) {
            // Each event adds one entry, even when its pin has a null callback. Entries arrive pin
            // by pin, so times from different pins are not merged here; alignEvents sorts them.
            out.push_back(event.time, callback ? (*callback)(event.value) : ParameterChange{});
        }
    }
}

// The parameter must not be null. The callback captures a plain pointer to it, not the shared
// pointer, so the parameter must outlive the callback and the changes it returns.
std::shared_ptr<ParameterChangeCallback> makeParameterChangeCallback(std::shared_ptr<BaseParameter> const& parameter)
{
    auto result = std::make_shared<ParameterChangeCallback>();
    BaseParameter* target = parameter.get();
    visitParameterKind(*parameter, [&]<typename P>(P& p) {
        result->callback = makeClampingCallback(p, [target](typename P::ValueType v) {
            return ParameterChange{target, ParameterChangeValue(v)};
        });
        // Only float parameters set this pointer, which the normalised branch of the call operator
        // needs for its scaler.
        if constexpr (std::is_same_v<P, FloatParameter>) {
            result->parameter = &p;
        }
    });
    return result;
}

// Keeps the order of the parameters, because createParameterEvents matches callbacks to pins by
// position alone.
ParameterCallbacks makeParameterChangeCallbacks(Parameters const& parameters)
{
    ParameterCallbacks callbacks;
    callbacks.reserve(parameters.size());
    for (auto const& parameter : parameters) {
        callbacks.push_back(makeParameterChangeCallback(parameter));
    }
    return callbacks;
}

namespace {

bool differs(float before, float after) noexcept
{
    return !(before == after); // a NaN always counts as a change
}

template <typename T>
bool differs(T before, T after) noexcept
{
    return before != after;
}

} // namespace

// Brings each controlValue up to its audioValue and reports the ones that moved. Several changes
// between two calls give one notification with the latest value.
void publishParameters(Parameters const& parameters, RealtimeNotificationQueue& notifications) noexcept
{
    for (auto const& parameter : parameters) {
        visitParameterKind(*parameter, [&]<typename P>(P& p) noexcept {
            auto const now = p.audioValue.load(std::memory_order_relaxed);
            // Most blocks change nothing: a plain load spares the locked exchange.
            if (!differs(p.controlValue.load(std::memory_order_relaxed), now)) {
                return;
            }
            // The exchange returns the value actually replaced, which may be newer than the one
            // loaded above. If the load saw 1, now is 2 and another thread has stored 2 in
            // between, the second comparison finds no difference and nothing is queued.
            auto const before = p.controlValue.exchange(now);
            if (differs(before, now)) {
                using V = typename P::ValueType;
                notifications.push(RealtimeParameterChanged<V>{&p, V(now)});
            }
        });
    }
}

namespace {

// Same scheme as publishParameters, for observables with a single value; V is the type the
// notification carries.
template <typename O, typename V>
void publishScalar(O& o, RealtimeNotificationQueue& notifications) noexcept
{
    auto const now = o.audioValue.load(std::memory_order_relaxed);
    // As for parameters: a plain load spares the locked exchange of an unchanged value.
    if (!differs(o.controlValue.load(std::memory_order_relaxed), now)) {
        return;
    }
    auto const before = o.controlValue.exchange(now);
    if (differs(before, now)) {
        notifications.push(RealtimeObservableChanged<V>{&o, V(now)});
    }
}

// Sends only the elements that differ from publishedValue, the copy of what was queued before,
// split over as many deltas as their number requires.
void publishArray(ArrayObservable& o, RealtimeNotificationQueue& notifications) noexcept
{
    if (o.audioValue == o.publishedValue) {
        return; // the common block: one wide comparison instead of 128 byte steps
    }
    ArrayObservable::Delta delta;
    for (std::size_t i = 0; i < ArrayObservable::Size; ++i) {
        if (o.audioValue[i] == o.publishedValue[i]) {
            continue;
        }
        // Updating the copy here keeps the same element from being queued again by the next call.
        o.publishedValue[i] = o.audioValue[i];
        delta.entries[delta.size++] = {static_cast<std::uint16_t>(i), o.audioValue[i]};
        // A full delta is sent at once, so the next write to entries stays in bounds. Resetting
        // size is enough to reuse it, as the entries are overwritten from the start.
        if (delta.size == ArrayObservable::Delta::Capacity) {
            notifications.push(RealtimeObservableChanged<ArrayObservable::Delta>{&o, delta});
            delta.size = 0;
        }
    }
    // Sends the remainder; when the changes filled the last delta exactly, or there were none,
    // nothing is left.
    if (delta.size != 0) {
        notifications.push(RealtimeObservableChanged<ArrayObservable::Delta>{&o, delta});
    }
}

} // namespace

// The type tag selects the static_cast, so it must match the object's real class.
void publishObservables(Observables const& observables, RealtimeNotificationQueue& notifications) noexcept
{
    for (auto const& observable : observables) {
        switch (observable->type) {
        case ObservableType::Float:
            publishScalar<FloatObservable, DenormalisedValue<float>>(static_cast<FloatObservable&>(*observable),
                                                                     notifications);
            break;
        case ObservableType::Integer:
            publishScalar<IntegerObservable, int>(static_cast<IntegerObservable&>(*observable), notifications);
            break;
        case ObservableType::Boolean:
            publishScalar<BooleanObservable, bool>(static_cast<BooleanObservable&>(*observable), notifications);
            break;
        case ObservableType::Array: publishArray(static_cast<ArrayObservable&>(*observable), notifications); break;
        }
    }
}

} // namespace Vesk::Engine
