/*
 * Turns notifications drained from a transfer queue into change and error records that own their
 * data. collectRealtimeNotifications visits the variant in queue order, and overload resolution
 * picks the operator() for its type. The parameter, observable and script overloads first ask
 * m_targets which instance the raw pointer belongs to, and drop the notification when there is no
 * answer. What remains is pushed to m_changes, or to m_errors for a script error, with display
 * text where the record has some. A finished MIDI learn takes another path: it goes straight back
 * to m_targets.
 */
#include "Engine/RealtimeNotificationConsumer.h"

#include "Logging/Logging.h"

#include <algorithm>
#include <vector>

namespace Vesk::Engine {

namespace {
// No separator is put between number and unit, so "3.5" with the unit "dB" becomes "3.5dB"; a unit
// that needs a space has to bring its own. An unset unit leaves the text unchanged.
std::string withUnit(std::string text, ParameterUnit const& unit)
{
    if (unit) {
        text += *unit;
    }
    return text;
}
} // namespace

void RealtimeNotificationConsumer::operator()(MidiLearnCompleted const& notification) const
{
    m_targets.onMidiLearnCompleted(notification.controller);
}

void RealtimeNotificationConsumer::operator()(RealtimeParameterChanged<DenormalisedValue<float>> const& n) const
{
    auto key = m_targets.keyForParameter(n.parameter);
    // The type test is what makes the static_cast below valid, since the notification carries just
    // the base parameter. The key is tested first, so an unresolved parameter is not dereferenced
    // here.
    if (!key || n.parameter->type != ParameterType::Continuous) {
        return;
    }
    auto const& parameter = static_cast<FloatParameter const&>(*n.parameter);
    // The notification holds the real-world value; the record gets it scaled to the normalised
    // range, while the text is formatted from the unscaled value. Both strings are moved out of
    // the key, which must not be read afterwards.
    push(m_changes, ParameterChanged<NormalisedValue>{std::move(key->instanceId), std::move(key->itemId),
                                                      parameter.scaler.normalise(n.value),
                                                      parameter.formatter.format(n.value), n.parameter});
}

// Shared path of the unsigned, int and bool overloads, whose values need no scaling and so no
// downcast. The display text is made from the parameter object, not from n.value, unlike in the
// float overload.
template <typename T>
void RealtimeNotificationConsumer::recordParameter(RealtimeParameterChanged<T> const& n) const
{
    auto key = m_targets.keyForParameter(n.parameter);
    if (!key) {
        return;
    }
    push(m_changes, ParameterChanged<T>{std::move(key->instanceId), std::move(key->itemId), n.value,
                                        parameterDisplayValue(*n.parameter), n.parameter});
}

void RealtimeNotificationConsumer::operator()(RealtimeParameterChanged<unsigned int> const& n) const
{
    recordParameter(n);
}

void RealtimeNotificationConsumer::operator()(RealtimeParameterChanged<int> const& n) const
{
    recordParameter(n);
}

void RealtimeNotificationConsumer::operator()(RealtimeParameterChanged<bool> const& n) const
{
    recordParameter(n);
}

void RealtimeNotificationConsumer::operator()(RealtimeObservableChanged<DenormalisedValue<float>> const& n) const
{
    auto key = m_targets.keyForObservable(n.observable);
    if (!key || n.observable->type != ObservableType::Float) {
        return;
    }
    auto const& observable = static_cast<FloatObservable const&>(*n.observable);
    push(m_changes, ObservableChanged<NormalisedValue>{std::move(key->instanceId), std::move(key->itemId),
                                                       observable.scaler.normalise(n.value),
                                                       withUnit(observable.formatter.format(n.value), observable.unit),
                                                       n.observable});
}

void RealtimeNotificationConsumer::operator()(RealtimeObservableChanged<int> const& n) const
{
    auto key = m_targets.keyForObservable(n.observable);
    // As with floats, the type tag must be checked before the downcast that gives access to the
    // formatter and unit.
    if (!key || n.observable->type != ObservableType::Integer) {
        return;
    }
    auto const& observable = static_cast<IntegerObservable const&>(*n.observable);
    push(m_changes, ObservableChanged<int>{std::move(key->instanceId), std::move(key->itemId), n.value,
                                           withUnit(observable.formatter.format(n.value), observable.unit),
                                           n.observable});
}

void RealtimeNotificationConsumer::operator()(RealtimeObservableChanged<bool> const& n) const
{
    auto key = m_targets.keyForObservable(n.observable);
    if (!key || n.observable->type != ObservableType::Boolean) {
        return;
    }
    auto const& observable = static_cast<BooleanObservable const&>(*n.observable);
    push(m_changes, ObservableChanged<bool>{std::move(key->instanceId), std::move(key->itemId), n.value,
                                            observable.formatter.format(n.value), n.observable});
}

// A delta lists just some of the array's entries, so it is first merged into the observable's own
// controlValue, and then the whole array is copied into the record. A delta dropped by the checks
// below changes nothing in controlValue.
void RealtimeNotificationConsumer::operator()(RealtimeObservableChanged<ArrayObservable::Delta> const& n) const
{
    auto key = m_targets.keyForObservable(n.observable);
    if (!key || n.observable->type != ObservableType::Array) {
        return;
    }
    auto& observable = static_cast<ArrayObservable&>(*n.observable);
    // Limits the loop to the fixed capacity of entries, whatever size the delta claims.
    auto const count = std::min<std::size_t>(n.value.size, ArrayObservable::Delta::Capacity);
    for (std::size_t i = 0; i < count; ++i) {
        auto const& entry = n.value.entries[i];
        // An entry with an index outside the array is skipped and the others still apply. If an
        // index occurs twice, the later entry wins.
        if (entry.index < ArrayObservable::Size) {
            observable.controlValue[entry.index] = entry.value;
        }
    }
    push(m_changes, ObservableChanged<std::vector<std::uint8_t>>{
                        std::move(key->instanceId), std::move(key->itemId),
                        std::vector<std::uint8_t>(observable.controlValue.begin(), observable.controlValue.end()),
                        std::string{}, n.observable});
}

void RealtimeNotificationConsumer::operator()(LuaScriptError const& n) const
{
    auto instanceId = m_targets.instanceIdForModule(n.module);
    if (!instanceId) {
        return;
    }
    // The message is copied from its view into a string, so the record does not depend on the
    // notification's storage once the queue has moved on.
    push(m_errors, ModuleError<ScriptRuntimeError>{std::move(*instanceId),
                                                   ScriptRuntimeError{n.line, std::string(n.message.view())},
                                                   n.module});
}

void RealtimeNotificationConsumer::operator()(LuaScriptMessage const& n) const
{
    auto instanceId = m_targets.instanceIdForModule(n.module);
    if (!instanceId) {
        return;
    }
    push(m_changes, ScriptMessage{std::move(*instanceId), std::string(n.text.view())});
}

void RealtimeNotificationConsumer::operator()(DfdDeadlineMissed const&) const
{
    // The log file is where a host run, with no editor open, shows that voices ran dry.
    VESK_LOG_WARN << "DFD deadline missed: streamed voices ran dry in one block";
    push(m_changes, GenericMessage{"DFD deadline missed"});
}

void collectRealtimeNotifications(RealtimeNotificationTransferQueue& queue,
                                  RealtimeNotificationConsumer const& consumer)
{
    // Visiting needs an operator() for each alternative of the variant; adding an alternative
    // without one fails to compile here.
    queue.consume_all([&](RealtimeNotification const& notification) { boost::variant2::visit(consumer, notification); });
}

} // namespace Vesk::Engine
