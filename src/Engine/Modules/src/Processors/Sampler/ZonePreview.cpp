/*
 * Computes the playback pitch factor for auditioning a zone and measures how much sample data is
 * cached without a gap from a given frame.
 */
#include "Engine/Processors/Sampler/ZonePreview.h"

#include <cmath>

namespace Vesk::Engine {

// For roots below 256, note equals root and only pitchCents counts: 100 cents give an exponent of
// -1 and a factor of about 0.944.
float auditionPitchFactor(SingleVoiceMapping const& zone) noexcept
{
    auto const root = static_cast<double>(zone.noteRange.root());
    auto const note = static_cast<double>(zone.noteRange.root() & 0xFFU);
    double const exponent = -static_cast<double>(zone.pitchCents) / 100.0 - (note - root);
    return static_cast<float>(std::pow(1.0594631433486938, exponent));
}

// Entries are keyed by their end frame. With fragments 0-100 and 100-200, frame 50 and a need of
// 120 give 150: the result may exceed the need.
std::uint64_t deliveredFramesFrom(SampleManagement::SampleFragmentCache const& cache, std::uint64_t frame,
                                  std::uint64_t need) noexcept
{
    auto entry = cache.firstEndingAfter(frame);
    if (entry == cache.end() || entry->second.start > frame || entry->second.payload.buffer() == nullptr)
        return 0;
    std::uint64_t end = entry->first;
    for (++entry; entry != cache.end() && end - frame < need; ++entry) {
        if (entry->second.start > end || entry->second.payload.buffer() == nullptr)
            break;
        end = entry->first;
    }
    return end - frame;
}

} // namespace Vesk::Engine
