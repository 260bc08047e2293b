#include "Engine/ZonePreviewCoordinator.h"

namespace Vesk::Engine {

std::string_view zonePreviewModeText(ZonePreviewMode mode) noexcept
{
    return mode == ZonePreviewMode::loop ? "loop" : "zone";
}

ZonePreviewCoordinator::ZonePreviewCoordinator(FindModule findModule, IsReady isReady,
                                               std::shared_ptr<ChangeCollectionWritable> changes)
    : m_findModule(std::move(findModule)), m_isReady(std::move(isReady)), m_changes(std::move(changes))
{
}

void ZonePreviewCoordinator::start(std::string const& instanceId, std::string const&, std::string const& sessionId,
                                   ZonePreviewMode mode)
{
    if (m_findModule) {
        (void)m_findModule(instanceId); // no module kind can start an audition yet
    }
    bool const ready = m_isReady && m_isReady();
    emitStopped(instanceId, sessionId, mode, ready ? "zoneInvalid" : "engineReset");
}

void ZonePreviewCoordinator::stop(std::string const&, std::string const&) {}

void ZonePreviewCoordinator::stopFromHost() {}

void ZonePreviewCoordinator::onTimer() {}

void ZonePreviewCoordinator::emitStopped(std::string const& instanceId, std::string const& sessionId,
                                         ZonePreviewMode mode, std::string_view reason) const
{
    if (m_changes) {
        push(*m_changes, ZonePreviewStatusChanged{instanceId, sessionId, "stopped",
                                                  std::string(zonePreviewModeText(mode)), std::string(reason)});
    }
}

} // namespace Vesk::Engine
