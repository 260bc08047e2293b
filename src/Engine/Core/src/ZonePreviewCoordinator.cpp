/*
 * Runs at most one zone preview session and reports its life to the UI as status and position
 * changes. start asks the sampler module to play and remembers the request's sequence number;
 * onTimer then polls the module's readout and reports playing, the playhead and the end. A session
 * ends through endSession, which also tells the module to stop, or through dropSession, which just
 * reports. Both need m_session to be set.
 */
#include "Engine/ZonePreviewCoordinator.h"

#include <utility>

namespace Vesk::Engine {

namespace {
constexpr std::string_view kPlaying = "playing";
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kReplaced = "replaced";
constexpr std::string_view kRequested = "requested";
constexpr std::string_view kZoneInvalid = "zoneInvalid";
constexpr std::string_view kEngineReset = "engineReset";

/// The UI's text for an end the audio side reported.
std::string_view endReasonText(ZonePreviewEndReason reason) noexcept
{
    switch (reason) {
    case ZonePreviewEndReason::naturalEnd:
        return "naturalEnd";
    case ZonePreviewEndReason::zoneInvalid:
        return kZoneInvalid;
    case ZonePreviewEndReason::sampleError:
        return "sampleError";
    case ZonePreviewEndReason::engineReset:
        return kEngineReset;
    default:
        // The remaining reasons, among them requested itself, are shown as a requested stop.
        return kRequested;
    }
}
} // namespace

std::string_view zonePreviewModeText(ZonePreviewMode mode) noexcept
{
    return mode == ZonePreviewMode::loop ? "loop" : "zone";
}

ZonePreviewCoordinator::ZonePreviewCoordinator(FindModule findModule, IsReady isReady,
                                               std::shared_ptr<ChangeCollectionWritable> changes)
    : m_findModule(std::move(findModule)), m_isReady(std::move(isReady)), m_changes(std::move(changes))
{
}

void ZonePreviewCoordinator::start(std::string const& instanceId, std::string const& zoneId,
                                   std::string const& sessionId, ZonePreviewMode mode)
{
    // The old session's stop is reported before anything about the new one, even if the new one
    // then fails to start.
    if (m_session) {
        endSession(ZonePreviewEndReason::requested, kReplaced);
    }
    ZonePreviewSampler* module = m_findModule(instanceId);
    if (!m_isReady()) {
        if (module != nullptr) {
            module->stopZonePreview(ZonePreviewEndReason::requested);
        }
        emitStopped(instanceId, sessionId, mode, kEngineReset);
        return;
    }
    // A missing module and a zone the module refuses both end up as an empty sequence, and so as
    // the same zoneInvalid report.
    std::optional<std::uint16_t> const sequence =
        module != nullptr ? module->startZonePreview(zoneId, mode) : std::nullopt;
    if (!sequence) {
        emitStopped(instanceId, sessionId, mode, kZoneInvalid);
        return;
    }
    Session session;
    session.instanceId = instanceId;
    session.sessionId = sessionId;
    session.mode = mode;
    session.requestSequence = *sequence;
    session.preview = module->zonePreview();
    // Stored after the module has accepted the request, so a refused start leaves no session
    // behind. Success is not reported here; the playing status comes from onTimer once the readout
    // confirms this sequence.
    m_session = std::move(session);
}

void ZonePreviewCoordinator::endSession(ZonePreviewEndReason reason, std::string_view reasonText)
{
    Session const session = std::move(*m_session);
    // The session is taken out of m_session before the module and the change collection are
    // called, so the coordinator already counts as idle during those calls. The enum goes to the
    // module and the text to the UI, which is how a replaced session stops as requested yet reads
    // "replaced".
    m_session.reset();
    if (ZonePreviewSampler* module = m_findModule(session.instanceId)) {
        module->stopZonePreview(reason);
    }
    emitStopped(session.instanceId, session.sessionId, session.mode, reasonText);
}

void ZonePreviewCoordinator::dropSession(std::string_view reasonText)
{
    // No stop is sent to the module here, because onTimer calls this when the module is gone, its
    // readout is another one, or the preview has ended by itself.
    Session const session = std::move(*m_session);
    m_session.reset();
    emitStopped(session.instanceId, session.sessionId, session.mode, reasonText);
}

void ZonePreviewCoordinator::stop(std::string const& instanceId, std::string const& sessionId)
{
    // Both ids must match, so a late stop for a replaced session does not end its successor on the
    // same instance.
    if (m_session && m_session->instanceId == instanceId && m_session->sessionId == sessionId) {
        endSession(ZonePreviewEndReason::requested, kRequested);
    }
}

void ZonePreviewCoordinator::stopFromHost()
{
    if (m_session) {
        endSession(ZonePreviewEndReason::requested, kEngineReset);
    }
}

void ZonePreviewCoordinator::onTimer()
{
    if (!m_session) {
        return;
    }
    // This reference points into m_session, which endSession and dropSession reset; after either
    // call it must not be used, hence the return or break that follows them.
    Session& session = *m_session;
    ZonePreviewSampler* module = m_findModule(session.instanceId);
    std::shared_ptr<ZonePreviewReadout const> const preview = session.preview.lock();
    if (module == nullptr) {
        dropSession(kZoneInvalid);
        return;
    }
    if (!m_isReady()) {
        endSession(ZonePreviewEndReason::requested, kEngineReset);
        return;
    }
    // The session holds the readout weakly. If it has expired or the module now offers another
    // one, the remembered sequence means nothing there, so the session is dropped.
    if (!preview || module->zonePreview() != preview) {
        dropSession(kEngineReset);
        return;
    }
    ZonePreviewReadout::Progress const status = preview->readProgress();
    // Until the sequences match, the status belongs to another request and must not be reported as
    // this session's. The counter tolerates maxUnacknowledgedTicks such ticks; the next one ends
    // the session.
    if (status.sequence != session.requestSequence) {
        if (++session.unacknowledgedTicks > maxUnacknowledgedTicks) {
            endSession(ZonePreviewEndReason::requested, kEngineReset);
        }
        return;
    }
    switch (status.state) {
    case ZonePreviewState::playing: {
        if (!session.playingReported) {
            session.playingReported = true;
            emit(session, kPlaying, kRequested);
        }
        std::uint64_t const position = preview->readPlayhead();
        // An unmoved playhead pushes no record, which keeps repeated timer ticks quiet.
        if (position != session.lastPosition) {
            session.lastPosition = position;
            push(*m_changes,
                 ZonePreviewPositionChanged{session.instanceId, session.sessionId, static_cast<double>(position)});
        }
        break;
    }
    case ZonePreviewState::ended:
        dropSession(endReasonText(status.endReason));
        break;
    default:
        break;
    }
}

void ZonePreviewCoordinator::emit(Session const& session, std::string_view state, std::string_view reason) const
{
    push(*m_changes, ZonePreviewStatusChanged{session.instanceId, session.sessionId, std::string(state),
                                              std::string(zonePreviewModeText(session.mode)), std::string(reason)});
}

void ZonePreviewCoordinator::emitStopped(std::string const& instanceId, std::string const& sessionId,
                                         ZonePreviewMode mode, std::string_view reason) const
{
    push(*m_changes, ZonePreviewStatusChanged{instanceId, sessionId, std::string(kStopped),
                                              std::string(zonePreviewModeText(mode)), std::string(reason)});
}

} // namespace Vesk::Engine
