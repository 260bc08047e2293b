#pragma once

// Zone auditions of the multi-sampler, one session at a time for the whole
// engine. Message thread only.
//
// This coordinator has no zones to preview yet: no module kind offers a zone
// audition, so a start always ends at once with a "stopped" record and no
// session ever runs. The multi-sampler gives it its sessions.

#include "Engine/Records.h"
#include "Engine/ZonePreviewTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Vesk::Engine {

class Module;

/// "loop" for the loop mode, "zone" for any other.
std::string_view zonePreviewModeText(ZonePreviewMode mode) noexcept;

class ZonePreviewCoordinator {
public:
    /// The multi-sampler module of an instance id, or null when the id names
    /// no instance or an instance of another kind.
    using FindModule = std::function<Module*(std::string const& instanceId)>;
    /// True when the running engine can play a preview (it has a preview-bus input).
    using IsReady = std::function<bool()>;

    ZonePreviewCoordinator(FindModule findModule, IsReady isReady, std::shared_ptr<ChangeCollectionWritable> changes);

    /// Starts an audition, ending a running session first ("replaced").
    void start(std::string const& instanceId, std::string const& zoneId, std::string const& sessionId,
               ZonePreviewMode mode);
    /// Ends the running session when both ids are its own; otherwise nothing.
    void stop(std::string const& instanceId, std::string const& sessionId);
    /// Ends a running session with "engineReset"; otherwise nothing.
    void stopFromHost();
    /// The session's timer step.
    void onTimer();
    bool isActive() const noexcept { return false; }

private:
    void emitStopped(std::string const& instanceId, std::string const& sessionId, ZonePreviewMode mode,
                     std::string_view reason) const;

    FindModule m_findModule;
    IsReady m_isReady;
    std::shared_ptr<ChangeCollectionWritable> m_changes;
};

} // namespace Vesk::Engine
