#pragma once

// Engine and application state as UI notifications: one call operator per
// record kind that a drain hands over whole, and per application payload.
// Every operator appends exactly one notification to `updates`; the drain
// alone fills `pushes` (observable values, the zone-audition position, pin
// activity).

#include "communication/Messages.h"

#include "Engine/Records.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include <string>

namespace Vesk::communication {

struct ApplicationSettings {
    std::string downloadServiceUrl;
};

/// The page's own saved UI state.
struct UiState {
    boost::json::object state;
};

struct ApplicationSuperProperties {
    std::string deviceId;
    std::string instanceId;
    std::string pluginType; ///< the host wrapper: "VST3", "LV2" or "Standalone" here
};

class NotificationBuilder {
public:
    /// The path of the active log file.
    using LogFileProvider = std::string (*)();

    NotificationBuilder() = default;
    explicit NotificationBuilder(LogFileProvider provider) noexcept : logFileProvider(provider) {}

    void operator()(Engine::ProtocolVersion const& record);
    void operator()(ApplicationSettings const& settings);
    void operator()(UiState const& state);
    void operator()(Engine::EngineVersion const& record);
    void operator()(ApplicationSuperProperties const& properties);
    void operator()(Engine::LoadingState const& record);
    void operator()(Engine::ProjectStateChanged const& record);
    void operator()(Engine::AvailableModulesDescriptor const& record);
    void operator()(Engine::MidiCCMappingChanged const& record);
    void operator()(Engine::MidiLearnTargetChanged const& record);
    void operator()(Engine::HostAutomationMappingChanged const& record);
    void operator()(Engine::HostAutomationNamingChanged const& record);
    void operator()(Engine::ModuleInstancesChanged const& record);
    void operator()(Engine::ModuleDescriptorChanged const& record);
    /// std::invalid_argument for a vertex of unknown kind (nothing appended then).
    void operator()(Engine::ModuleGraphChanged const& record);
    void operator()(Engine::ScriptMessage const& record);
    void operator()(Engine::GenericMessage const& record);

    void operator()(Engine::GraphError const& record);
    void operator()(Engine::MissingPropertyData const& record);
    void operator()(Engine::MissingParameterData const& record);
    void operator()(Engine::MissingObservableData const& record);
    void operator()(Engine::MissingInstanceData const& record);
    void operator()(Engine::UnknownPropertyData const& record);
    void operator()(Engine::UnknownParameterData const& record);
    void operator()(Engine::UnknownObservableData const& record);
    void operator()(Engine::UnknownInstanceData const& record);
    void operator()(Engine::FileOpenError const& record);
    void operator()(Engine::MissingContentLocationError const& record);
    void operator()(Engine::DeserialisationError const& record);
    void operator()(Engine::DeserialisationWarning const& record);
    void operator()(Engine::PropertyError<Engine::TypeMismatch> const& record);
    /// Also logs the WARN "Script Syntax Error [instanceID: <id>]: <message>".
    void operator()(Engine::PropertyError<Engine::ScriptSyntaxError> const& record);
    void operator()(Engine::PropertyError<Engine::ScriptRuntimeError> const& record);
    void operator()(Engine::PropertyError<Engine::SamplesLoadError> const& record);
    void operator()(Engine::ModuleError<Engine::ScriptRuntimeError> const& record);
    void operator()(Engine::PropertyError<Engine::ScriptVersionError> const& record);

    /// What "logfile" holds: the provider's path, or "" without a provider.
    std::string logFile() const;

    Message updates;
    Message pushes;
    LogFileProvider logFileProvider = nullptr;
    /// Where the descriptor, graph and document values of the notifications
    /// live: one growing block for the builder's whole life (and as long as
    /// any value made on it), so large states are built without a heap call
    /// per element.
    boost::json::storage_ptr storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();

private:
    /// Appends a notification to `updates`.
    Notification& update(char const* domain, char const* action);
    /// The same, with "logfile" already stored.
    Notification& report(char const* domain, char const* action);
};

} // namespace Vesk::communication
