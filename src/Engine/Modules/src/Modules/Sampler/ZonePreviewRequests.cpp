/*
 * Works out how a running zone preview is affected when the list of zones is replaced.
 * previewCommitFor finds the previewed zone by id in the old and the new list and turns the
 * differences into a transition. previewKeepAlive gathers the sample map registrations that must
 * outlive the replacement because the preview may still refer to them. Neither function changes
 * its inputs, so the caller has to apply what they return.
 */
#include "Engine/Modules/Sampler/ZonePreviewRequests.h"

#include <algorithm>

namespace Vesk::Engine::scriptableSampler {

namespace {

// The first match wins. The pointer refers into `zones`, so it holds only while that vector is
// alive and unchanged. `position` is left untouched when nothing is found.
SingleVoiceMapping const* findZone(std::vector<SingleVoiceMapping> const& zones, std::string const& id,
                                   std::uint64_t* position = nullptr)
{
    auto const it = std::find_if(zones.begin(), zones.end(), [&](SingleVoiceMapping const& z) { return z.id == id; });
    if (it == zones.end())
        return nullptr;
    if (position != nullptr)
        *position = static_cast<std::uint64_t>(it - zones.begin());
    return &*it;
}

// Loop start, end, window size or curve factor differ (a NaN factor always does).
bool loopShapeDiffers(DSP::LoopRange const& a, DSP::LoopRange const& b)
{
    return a.start != b.start || a.end != b.end || a.windowSize != b.windowSize ||
           a.windowCurveFactor != b.windowCurveFactor;
}

} // namespace

PreviewCommit previewCommitFor(std::optional<ActivePreview> const& active,
                               std::vector<SingleVoiceMapping> const& previous,
                               std::vector<SingleVoiceMapping> const& zones)
{
    using T = ZonePreviewTransition;
    if (!active)
        return {};
    std::uint64_t i = 0;
    auto const* now = findZone(zones, active->zoneId, &i);
    // The zone is gone, so there is no index to report, and the transition stays at keep.
    if (now == nullptr)
        return {std::nullopt, T::keep, ZonePreviewEndReason::none, false};
    auto const* before = findZone(previous, active->zoneId);
    // Without an earlier state there is nothing to compare; only the zone's new index is passed
    // on.
    if (before == nullptr)
        return {i};
    if (active->mode == ZonePreviewMode::loop) {
        if (now->loop.mode != DSP::LoopMode::loop)
            return {i, T::stop, ZonePreviewEndReason::zoneInvalid, false};
        // Play start and play end are not compared in loop mode, so editing them leaves a looping
        // preview running.
        if (now->sample != before->sample || before->loop.mode != DSP::LoopMode::loop ||
            loopShapeDiffers(now->loop, before->loop))
            return {i, T::restart};
        return {i};
    }
    // Tested ahead of the other fields, so a moved start gives a restart even if the sample
    // changed in the same edit.
    if (now->playStart != before->playStart)
        return {i, T::restart};
    if (now->sample != before->sample || now->playEnd != before->playEnd || now->loop.mode != before->loop.mode ||
        loopShapeDiffers(now->loop, before->loop))
        return {i, T::resume};
    return {i};
}

RegistrationList previewKeepAlive(ZonePreviewExchange const& preview,
                                  std::shared_ptr<SampleManagement::SampleMapRegistration> const& previous,
                                  std::uint16_t previousGeneration,
                                  SampleManagement::SampleMapRegistration const* current,
                                  RegistrationList const& kept)
{
    auto const request = preview.request();
    auto const status = preview.status();
    auto const inUse = preview.registrationsInUse();
    bool const noneInUse = std::all_of(inUse.begin(), inUse.end(), [](auto const* r) { return r == nullptr; });
    // Nothing has to be held once no start is requested, the status has caught up with the
    // request's sequence and no registration is in use.
    if (request.start == 0 && status.sequence == request.sequence && noneInUse)
        return {};

    RegistrationList list;
    auto const add = [&](std::shared_ptr<SampleManagement::SampleMapRegistration> const& r) {
        if (r != nullptr && r.get() != current && std::find(list.begin(), list.end(), r) == list.end())
            list.push_back(r);
    };
    add(previous);
    // Older registrations can be dropped only after the status reports the previous generation as
    // rendered. Until then all of `kept` is carried over; afterwards only those still in use are.
    bool const reportedFromPrevious = status.published == 1 && status.renderedGeneration == previousGeneration;
    for (auto const& r : kept)
        if (!reportedFromPrevious || std::find(inUse.begin(), inUse.end(), r.get()) != inUse.end())
            add(r);
    return list;
}

} // namespace Vesk::Engine::scriptableSampler
