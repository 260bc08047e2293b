#pragma once

#include "Engine/Events.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/RealtimeNotifications.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace Vesk::Engine {

/// Turns the values arriving on one parameter input pin into typed changes.
struct ParameterChangeCallback {
    using FloatCallback = std::function<ParameterChange(DenormalisedValue<float>)>;
    using IntCallback = std::function<ParameterChange(int)>;
    using UnsignedCallback = std::function<ParameterChange(unsigned int)>;
    using BoolCallback = std::function<ParameterChange(bool)>;

    std::variant<FloatCallback, IntCallback, UnsignedCallback, BoolCallback> callback;
    FloatParameter const* parameter = nullptr; ///< only to denormalise normalised input

    /// The change the callable makes of the value converted for it, or the
    /// empty change when the pair does not convert or the callable is empty.
    ParameterChange operator()(ParameterValue_T const& value) const noexcept;
};

/// One callback per parameter input pin, in the order of the processor's parameters.
using ParameterCallbacks = std::vector<std::shared_ptr<ParameterChangeCallback>>;

/// Converts every event of every parameter input (pins in order, events oldest
/// first) into `out`, keeping the time; empty changes are appended too.
void createParameterEvents(PinBuffers<ParameterEventBuffer> const& inputs, ParameterCallbacks const& callbacks,
                           ParameterChangeBuffer& out) noexcept;

/// The callable for one parameter: clamps each value by the parameter's rule
/// (bounds captured now) and returns `make(clamped)`.
template <ParameterKind P, typename Make>
std::function<ParameterChange(typename P::ValueType)> makeClampingCallback(P const& parameter, Make make)
{
    return [clamp = ParameterClamp<P>(parameter), make = std::move(make)](typename P::ValueType value) {
        return make(clamp(value));
    };
}

/// The usual callback of a parameter: a clamped change naming that parameter.
std::shared_ptr<ParameterChangeCallback> makeParameterChangeCallback(std::shared_ptr<BaseParameter> const& parameter);

/// One callback per parameter of the list, in order.
ParameterCallbacks makeParameterChangeCallbacks(Parameters const& parameters);

/// End of block: publishes each parameter's `audioValue` into `controlValue`
/// and posts a notification for each one that changed.
void publishParameters(Parameters const& parameters, RealtimeNotificationQueue& notifications) noexcept;

/// End of block: publishes each observable and posts what changed (array
/// observables as Deltas of at most 16 entries, in index order).
void publishObservables(Observables const& observables, RealtimeNotificationQueue& notifications) noexcept;

} // namespace Vesk::Engine
