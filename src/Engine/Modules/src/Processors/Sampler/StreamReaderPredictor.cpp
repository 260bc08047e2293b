#include "Engine/Processors/Sampler/StreamReaderPredictor.h"

#include "SampleManagement/CombiningRegions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Vesk::Engine {

using SampleManagement::SampleMapRegistration;
using SampleManagement::StreamDataRequest;

namespace {

constexpr float urgentSeconds = 0.07F;
constexpr float refillFrames = 8192.0F;

// ceil(x) as a frame count; NaN, infinite and huge values saturate.
std::uint64_t framesCeil(float x) noexcept
{
    constexpr float largest = 0x1p63F;
    if (!(x < largest))
        return std::numeric_limits<std::uint64_t>::max();
    return x > 0.0F ? static_cast<std::uint64_t>(std::ceil(x)) : 0;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b, std::uint64_t limit) noexcept
{
    return b >= limit - std::min(a, limit) ? limit : a + b;
}

// Adds every stretch of [from, to) that no entry covers (pending entries
// count as covered); true when there was one.
template <class Regions>
bool addGaps(SampleFragmentCache const& cache, std::uint64_t from, std::uint64_t to, Regions& gaps)
{
    bool found = false;
    std::uint64_t p = from;
    for (auto entry = cache.firstEndingAfter(p); p < to; ++entry) {
        std::uint64_t const gapEnd = entry == cache.end() ? to : std::min(entry->second.start, to);
        if (gapEnd > p) {
            gaps.addRegion(p, gapEnd - p);
            found = true;
        }
        if (entry == cache.end())
            break;
        p = std::max(p, entry->first);
    }
    return found;
}

} // namespace

std::optional<VoiceStreamStart> startVoiceStream(SampleMapRegistration const& registration,
                                                 std::size_t sampleIndex) noexcept
{
    auto const& samples = registration.sampleMap.samples;
    if (sampleIndex >= samples.size() || !samples[sampleIndex].fragmentCache)
        return std::nullopt;
    auto const& sample = samples[sampleIndex];
    std::uint64_t streamKey = 0;
    // The record's handle counts in the entry's retain count, so the registry
    // keeps the entry while this registration lives: this reference is never
    // the last one and the entry is never destroyed here.
    if (auto const entry = sample.entry.lock())
        streamKey = entry->decoderKey;
    try {
        return VoiceStreamStart{StreamReaderPredictor(*sample.fragmentCache), streamKey};
    } catch (...) {
        return std::nullopt; // the real-time allocator had no room for the copy
    }
}

bool StreamDelivery::deliver(StreamMessage const& message) const noexcept
{
    bool const forUs = message.owner == owner_ || (previewOwner_ != nullptr && message.owner == previewOwner_);
    if (!forUs || message.owner == nullptr || !message.generation || message.reader == nullptr)
        return false;
    if (message.generation->load(std::memory_order_acquire) != message.expectedGeneration)
        return false;
    // The cell still holds the id, so the voice that asked is still playing:
    // its cache lives, and only this thread touches it.
    auto& holder = const_cast<CacheHolder&>(*static_cast<CacheHolder const*>(message.reader));
    holder.cache.addFragment(message.offset, message.fragment);
    return true;
}

StreamWindows StreamRequestStep::windows(StreamPredictor const& predictor, std::uint64_t totalFrames) const noexcept
{
    std::uint64_t const position = std::min(predictor.position, totalFrames);
    float const seconds = std::max(2.0F * static_cast<float>(blockSize_) / sampleRate_, urgentSeconds);
    std::uint64_t const urgent = framesCeil(seconds * sampleRate_ / predictor.rate);
    std::uint64_t const refill = framesCeil((static_cast<float>(predictor.requestSpread) + refillFrames) / predictor.rate);
    // The urgent window reaches the last frame: a refill that ended just
    // before it would otherwise never be followed by a request for it.
    std::uint64_t const near = saturatingAdd(position, urgent, totalFrames);
    return {near, saturatingAdd(near, refill, totalFrames)};
}

std::size_t StreamRequestStep::run(StreamReaderPredictor& voice, std::uint64_t sampleIndex, std::uint64_t voiceId,
                                   std::shared_ptr<SampleManagement::GenerationCounter const> const& cell) const noexcept
{
    SampleFragmentCache& cache = voice.cache;
    std::uint64_t const total = cache.totalFrames();
    if (total == 0)
        return 0;
    std::uint64_t const position = voice.position;
    if (position >= total) {
        evictOutside(cache, position, total);
        return 0;
    }
    StreamWindows const window = windows(voice, total);
    std::size_t posted = 0;
    auto const& registration = *registration_;
    try {
        Audio::CombiningRegions<> gaps;
        if (registration && cache.coveredUntil(position, window.near) < window.near &&
            addGaps(cache, position, window.near, gaps)) {
            addGaps(cache, window.near, window.far, gaps);
            auto const& samples = registration->sampleMap.samples;
            std::weak_ptr<SampleManagement::SampleEntry const> entry;
            if (sampleIndex < samples.size() && !samples[sampleIndex].entry.weak().expired())
                entry = samples[sampleIndex].entry.weak();
            auto const* reader = static_cast<CacheHolder const*>(&voice);
            for (auto const& [end, region] : gaps) {
                std::uint64_t const length = end - region.start;
                if (!registration->postRequest(StreamDataRequest{registration, entry, cell, voiceId, reader, owner_,
                                                                 region.start, length}))
                    continue; // not in flight: the next step asks again
                ++posted;
                cache.markPending(region.start, length);
            }
        }
    } catch (...) {
        // The real-time allocator had no room for the region set: nothing
        // more is asked this block.
    }
    evictOutside(cache, position, window.far);
    return posted;
}

void evictOutside(SampleFragmentCache& cache, std::uint64_t position, std::uint64_t far) noexcept
{
    auto const evictable = [](auto const& entry) {
        return entry.second.payload.buffer() != nullptr && !entry.second.payload.isPreload;
    };
    // Most blocks have nothing to drop on either side: the cache's bounds say
    // so without a search.
    if (cache.firstEnd() <= position)
        for (auto entry = cache.begin(); entry != cache.end() && entry->first <= position;)
            entry = evictable(*entry) ? cache.erase(entry) : std::next(entry);
    if (cache.lastStart() < far)
        return;
    for (auto entry = cache.firstEndingAfter(far); entry != cache.end();)
        entry = entry->second.start >= far && evictable(*entry) ? cache.erase(entry) : std::next(entry);
}

} // namespace Vesk::Engine
