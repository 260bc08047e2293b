#pragma once

// Turns the real-time notifications of the processing threads into change
// and error records for the UI, or into engine actions. Message thread only.

#include "Engine/MappingKey.h"
#include "Engine/RealtimeNotifications.h"
#include "Engine/Records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vesk::Engine {

class Module;

/// What the consumer needs of the engine: the current graph's keys of items
/// and instances (notifications point at items that may have been removed
/// meanwhile) and the MIDI-learn action.
class RealtimeNotificationTargets {
public:
    virtual std::optional<ParameterMappingKey> keyForParameter(BaseParameter const* parameter) const = 0;
    virtual std::optional<ObservableMappingKey> keyForObservable(BaseObservable const* observable) const = 0;
    /// The id of the first instance, in instance-id order, whose module is `module`.
    virtual std::optional<std::string> instanceIdForModule(Module const* module) const = 0;
    virtual void onMidiLearnCompleted(std::uint8_t controller) = 0;

protected:
    ~RealtimeNotificationTargets() = default;
};

/// A visitor over the notification alternatives. Items and modules are only
/// read after the graph confirmed they still exist; others are dropped.
class RealtimeNotificationConsumer {
public:
    RealtimeNotificationConsumer(RealtimeNotificationTargets& targets, ChangeCollectionWritable& changes,
                                 ErrorCollectionWritable& errors) noexcept
        : m_targets(targets), m_changes(changes), m_errors(errors)
    {
    }

    void operator()(boost::variant2::monostate const&) const {}
    void operator()(MidiLearnCompleted const& notification) const;
    void operator()(RealtimeParameterChanged<DenormalisedValue<float>> const& notification) const;
    void operator()(RealtimeParameterChanged<unsigned int> const& notification) const;
    void operator()(RealtimeParameterChanged<int> const& notification) const;
    void operator()(RealtimeParameterChanged<bool> const& notification) const;
    void operator()(RealtimeObservableChanged<DenormalisedValue<float>> const& notification) const;
    void operator()(RealtimeObservableChanged<int> const& notification) const;
    void operator()(RealtimeObservableChanged<bool> const& notification) const;
    void operator()(RealtimeObservableChanged<ArrayObservable::Delta> const& notification) const;
    void operator()(LuaScriptError const& notification) const;
    void operator()(LuaScriptMessage const& notification) const;
    void operator()(LuaMemoryMessage const&) const {} ///< memory reports are not shown
    void operator()(CurrentVoiceCount const&) const {}
    void operator()(DfdDeadlineMissed const&) const;

private:
    template <typename T>
    void recordParameter(RealtimeParameterChanged<T> const& notification) const;

    RealtimeNotificationTargets& m_targets;
    ChangeCollectionWritable& m_changes;
    ErrorCollectionWritable& m_errors;
};

/// Pops every notification available now, in order, hands each to the
/// consumer, and publishes the new read position once.
void collectRealtimeNotifications(RealtimeNotificationTransferQueue& queue,
                                  RealtimeNotificationConsumer const& consumer);

} // namespace Vesk::Engine
