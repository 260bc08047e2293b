#pragma once

// Zone auditions of the multi-sampler, one session at a time for the whole
// engine: starts and stops them through the modules, follows the audio
// side's answer on every timer tick and reports status and position records.
// Message thread only.

#include "Engine/Records.h"
#include "Engine/ZonePreviewSampler.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Vesk::Engine {

/// "loop" for the loop mode, "zone" for any other.
std::string_view zonePreviewModeText(ZonePreviewMode mode) noexcept;

class ZonePreviewCoordinator {
public:
    /// The auditioning module of an instance id, or null when the id names
    /// no instance or an instance of a kind that does not audition zones.
    using FindModule = std::function<ZonePreviewSampler*(std::string const& instanceId)>;
    /// True when the running engine can play a preview (it has a preview-bus input).
    using IsReady = std::function<bool()>;

    /// Timer ticks a start may go unacknowledged by the audio side; the next
    /// one ends the session.
    static constexpr std::uint64_t maxUnacknowledgedTicks = 80;

    struct Session {
        std::string instanceId;
        std::string sessionId;
        ZonePreviewMode mode{};
        std::uint16_t requestSequence = 0;
        std::weak_ptr<ZonePreviewReadout const> preview;
        bool playingReported = false;
        std::uint64_t lastPosition = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t unacknowledgedTicks = 0;
    };

    ZonePreviewCoordinator(FindModule findModule, IsReady isReady, std::shared_ptr<ChangeCollectionWritable> changes);

    /// Starts an audition, ending a running session first ("replaced").
    void start(std::string const& instanceId, std::string const& zoneId, std::string const& sessionId,
               ZonePreviewMode mode);
    /// Ends the running session when both ids are its own; otherwise nothing.
    void stop(std::string const& instanceId, std::string const& sessionId);
    /// Ends a running session with "engineReset"; otherwise nothing.
    void stopFromHost();
    /// Ends the running session: its module (when still there) is told
    /// `reason`, the UI `reasonText`. Only while a session is active.
    void endSession(ZonePreviewEndReason reason, std::string_view reasonText);
    /// The session's timer step.
    void onTimer();
    [[nodiscard]] bool isActive() const noexcept { return m_session.has_value(); }

private:
    void emit(Session const& session, std::string_view state, std::string_view reason) const;
    void emitStopped(std::string const& instanceId, std::string const& sessionId, ZonePreviewMode mode,
                     std::string_view reason) const;
    /// Ends the session without a stop request (the audio side or the module is gone).
    void dropSession(std::string_view reasonText);

    FindModule m_findModule;
    IsReady m_isReady;
    std::shared_ptr<ChangeCollectionWritable> m_changes;
    std::optional<Session> m_session;
};

} // namespace Vesk::Engine
