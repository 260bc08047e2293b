/*
 * Turns the state of a processor core into notifications, in two ways. One drains the pending
 * changes and errors from the core's stores; the other reads a const core and describes its whole
 * current state, whatever is pending. Both hand the same log-address function to the code that
 * builds the notifications.
 */
#include "Application/TarnProcessor.h"

#include "Application/SoftwareInfo.h"
#include "Engine/ModuleCreator.h"
#include "Platform/Platform.h"
#include "communication/Drain.h"

namespace Vesk::TarnProcessorAccess {

namespace {
/// The build stamp's parts: "<8-digit revision> built on <YYYY-MM-DD>".
Engine::EngineVersionInfo engineVersion(std::string_view version)
{
    auto const build = Application::SoftwareInfo::build();
    // The first space ends the revision and the last one precedes the date, so the words between
    // are skipped. Without a space, npos + 1 wraps to 0 and both fields get the whole stamp.
    auto const space = build.find(' ');
    auto const date = build.rfind(' ');
    return Engine::EngineVersionInfo{std::string(version), "master", false, build.substr(date + 1),
                                     build.substr(0, space)};
}
} // namespace

std::string getActiveLog() { return "file://" + Platform::getActiveLogFile().string(); }

communication::NotificationBuilder getNotifications(Engine::ChangeCollection& changes, Engine::ErrorCollection& errors)
{
    return communication::drain(changes, errors, &getActiveLog);
}

// Needs a mutable core, since the drain takes both stores by non-const reference.
communication::NotificationBuilder getNotifications(TarnProcessor& core)
{
    return getNotifications(core.changeStore(), core.errorStore());
}

std::vector<communication::Notification> createFullStateDump(TarnProcessor const& core)
{
    communication::NotificationBuilder builder(&getActiveLog);
    auto const& engine = core.getCore();
    builder(Engine::ProtocolVersion{"0.1"});
    builder(Engine::EngineVersion{engineVersion(core.version())});
    builder(communication::ApplicationSuperProperties{core.deviceId(), std::string(core.identity()),
                                                      std::string(core.pluginType())});
    builder(communication::UiState{core.uiState()});
    std::string url;
    // An unavailable port must not cost the caller the dump, so a placeholder address replaces it;
    // other exceptions still propagate.
    try {
        url = core.backgroundServiceUrl();
    } catch (Persistency::ServicePortUnavailable const&) {
        url = TarnProcessor_detail::unavailableServiceUrl;
    }
    builder(communication::ApplicationSettings{std::move(url)});
    // Order matters: HostStateTest reads this entry at index 5 and the grid at 6, of 13 in all.
    builder(Engine::ProjectStateChanged{core.projectContext()});
    builder(Engine::ModuleGraphChanged{engine.getGridChangeNotification()});
    builder(Engine::ModuleInstancesChanged{engine.getInstantiatedModules()});
    builder(Engine::AvailableModulesDescriptor{Engine::ModuleCreator::getAvailableModules()});
    builder(Engine::MidiCCMappingChanged{engine.getMidiCCMapping()});
    builder(Engine::MidiLearnTargetChanged{engine.getMidiLearnTarget()});
    builder(Engine::HostAutomationMappingChanged{engine.getHostAutomationMap()});
    builder(Engine::HostAutomationNamingChanged{engine.getHostAutomationNaming()});
    return builder.updates.notifications;
}

} // namespace Vesk::TarnProcessorAccess
