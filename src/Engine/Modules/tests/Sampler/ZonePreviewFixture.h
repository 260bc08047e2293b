#pragma once

// A zone preview over registrations whose per-sample caches are filled by
// hand, rendering blocks as a processor of a mapping generation would.

#include "Engine/Processors/Sampler/ZonePreview.h"

#include "Engine/Testing/CacheReader.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Vesk::Engine::Testing {

using Preview = ZonePreview<CacheReader>;
using Registration = SampleManagement::SampleMapRegistration;

/// A registration of one stereo sample at record 0 holding `ranges`, and a
/// record 1 without cache (a sample that was not found).
inline std::shared_ptr<Registration> registrationOf(std::vector<float> const& samples,
                                                    std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges)
{
    auto registration = std::make_shared<Registration>();
    SampleManagement::SampleMap::Sample found;
    found.fragmentCache.emplace(cacheOf(samples, 2, ranges));
    registration->sampleMap.samples.push_back(std::move(found));
    registration->sampleMap.samples.emplace_back();
    return registration;
}

inline SingleVoiceMapping zoneOf(std::size_t index, std::uint64_t playStart, std::uint64_t playEnd,
                                 DSP::LoopRange loop = {}, float pan = 0.0F, float gain = 1.0F)
{
    SingleVoiceMapping zone;
    zone.index = index;
    zone.noteRange = NoteRange(0, 127, 60);
    zone.playStart = playStart;
    zone.playEnd = playEnd;
    zone.loop = loop;
    zone.pan = pan;
    zone.gain = gain;
    return zone;
}

struct PreviewOutput {
    std::vector<float> left, right;
    [[nodiscard]] bool silent() const
    {
        for (std::size_t i = 0; i < left.size(); ++i)
            if (left[i] != 0.0F || right[i] != 0.0F)
                return false;
        return true;
    }
};

} // namespace Vesk::Engine::Testing
