#pragma once

// What the plug-in tells the web page: notifications keyed by (domain, action)
// with named JSON parameters, collected in Messages and encoded as envelopes.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::communication {

/// A notification or command key. Ordered by domain, then action, each as a
/// byte string (std::string compares through char_traits, like memcmp).
struct DomainAndAction {
    DomainAndAction(std::string domainText, std::string actionText)
        : domain(std::move(domainText)), action(std::move(actionText))
    {
    }

    std::string domain;
    std::string action;

    friend auto operator<=>(DomainAndAction const&, DomainAndAction const&) = default;
    friend bool operator==(DomainAndAction const&, DomainAndAction const&) = default;
};

struct Notification {
    explicit Notification(DomainAndAction notificationKey) : key(std::move(notificationKey)) {}

    /// Stores `value` as JSON under `name` unless the name is already present
    /// (the first value stored under a name wins).
    template <typename T>
    Notification& addParameter(std::string name, T&& value)
    {
        auto const at = parameters.lower_bound(name);
        if (at == parameters.end() || at->first != name)
            parameters.emplace_hint(at, std::move(name), boost::json::value_from(std::forward<T>(value)));
        return *this;
    }

    /// The same for a JSON value, moved in with the memory it lives on.
    Notification& addParameter(std::string name, boost::json::value&& value)
    {
        auto const at = parameters.lower_bound(name);
        if (at == parameters.end() || at->first != name)
            parameters.emplace_hint(at, std::move(name), std::move(value));
        return *this;
    }

    DomainAndAction key;
    std::map<std::string, boost::json::value> parameters;
};

struct Message {
    /// Appends a notification without parameters; the reference is for
    /// filling it at once (a later append may move the notifications).
    Notification& addNotificationFor(DomainAndAction key);

    std::vector<Notification> notifications;
};

/// The reply domain of remote-procedure calls; replies use action "completed".
inline std::string const rpcDomain = "rpc";

/// {"domain": ..., "notification": {"action": ..., "parameters": {...}}}
boost::json::object encodeNotification(Notification const& notification);
boost::json::array encodeNotifications(std::vector<Notification> const& notifications);
/// The compact text of the envelope (or of the array of them), the same bytes
/// as boost::json::serialize of encodeNotification(s), written without
/// building the envelopes.
std::string serializeNotification(Notification const& notification);
std::string serializeNotifications(std::vector<Notification> const& notifications);

/// ("rpc", "completed") with "rpcid"; the caller adds its result parameters.
Notification createReplyNotification(std::string const& rpcid);

/// A JSON array of the texts, in order.
boost::json::value toJson(std::vector<std::string> const& texts);

namespace Keys {
inline constexpr char contentDomain[] = "content";
inline constexpr char protocolAction[] = "protocol";
inline constexpr char applicationSettings[] = "application-settings";
inline constexpr char engineAction[] = "engine";
inline constexpr char projectDomain[] = "project";
inline constexpr char stateAction[] = "state";
inline constexpr char availableModulesAction[] = "availableModules";
inline constexpr char structureDomain[] = "structure";
inline constexpr char midiCCMappingChangedAction[] = "midiCCMappingChanged";
inline constexpr char midiLearnArmedAction[] = "midiLearnArmed";
inline constexpr char gridDomain[] = "grid";
inline constexpr char hostAutomationMappingChangedAction[] = "hostAutomationMappingChanged";
inline constexpr char hostAutomationNamingChangedAction[] = "hostAutomationNamingChanged";
inline constexpr char instancesAction[] = "instances";
inline constexpr char moduleDomain[] = "module";
inline constexpr char infoDomain[] = "info";
inline constexpr char scriptMessageAction[] = "script-print";
inline constexpr char genericMessageAction[] = "generic-message";
inline constexpr char errorDomain[] = "error";
inline constexpr char graphErrorAction[] = "graph";
inline constexpr char warningDomain[] = "warning";
inline constexpr char missingPropertyDataAction[] = "missing-property-data";
inline constexpr char missingParameterDataAction[] = "missing-parameter-data";
inline constexpr char missingObservableDataAction[] = "missing-observable-data";
inline constexpr char missingInstanceDataAction[] = "missing-instance-data";
inline constexpr char unknownPropertyDataAction[] = "unknown-property";
inline constexpr char unknownParameterDataAction[] = "unknown-parameter";
inline constexpr char unknownObservableDataAction[] = "unknown-observable";
inline constexpr char unknownInstanceDataAction[] = "unknown-instance";
inline constexpr char fileOpenErrorAction[] = "file-open";
inline constexpr char missingContentLocationErrorAction[] = "missing-content-location";
inline constexpr char deserialisationErrorAction[] = "deserialisation";
inline constexpr char invalidPropertyDataAction[] = "invalid-property-data";
inline constexpr char scriptSyntaxErrorAction[] = "script-syntax";
inline constexpr char scriptRuntimeErrorAction[] = "script-runtime";
inline constexpr char samplesLoadErrorAction[] = "samples-not-found";
inline constexpr char stringPropertyVersionErrorAction[] = "invalid-script-version";
inline constexpr char invalidParameterDataAction[] = "invalid-parameter-data";
} // namespace Keys

} // namespace Vesk::communication
