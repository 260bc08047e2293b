#pragma once

// A miniature sampler voice for tests and benchmarks of streaming: it starts
// from a copy of its zone's preloaded cache, reads forward, and once the
// frames it needs soon (the urgent window) have a gap, asks for every gap up
// to the refill window beyond (marking them pending); it drops what lies
// behind it. Everything it does is audio-thread safe.

#include "Memory/RtAllocator.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace Vesk::SampleManagement::Testing
{
class StreamingVoice
{
public:
    using StreamMessage = SampleMapRegistration::StreamMessage;

    StreamingVoice(std::shared_ptr<SampleMapRegistration> registration, std::size_t zone, const void* owner,
                   std::uint64_t urgentFrames, std::uint64_t refillFrames)
        : registration_(std::move(registration)), zone_(zone), owner_(owner), urgent_(urgentFrames),
          refill_(refillFrames),
          generation_(std::allocate_shared<GenerationCounter>(Memory::private_detail::RtAllocator<GenerationCounter>(), 1))
    {
    }

    // Starts once the zone's preload at frame 0 is here; true when playing.
    bool start() noexcept
    {
        if (cache_)
            return true;
        const auto& zone = registration_->sampleMap.samples[zone_];
        if (!zone.fragmentCache || zone.fragmentCache->framesAt(0).frames == 0)
            return false;
        try
        {
            cache_.emplace(*zone.fragmentCache);
        }
        catch (...)
        {
            return false;
        }
        return true;
    }

    // A stream message meant for this voice and still current joins its cache.
    bool deliver(const StreamMessage& message) noexcept
    {
        if (message.owner != owner_ || message.reader != this || !message.isCurrent() || !cache_)
            return false;
        cache_->addFragment(message.offset, message.fragment);
        return true;
    }

    // Reads the next frames; returns how many were there (the rest is silence).
    template <std::size_t N>
    std::uint64_t read(Audio::InterleavedStaticBufferView<float, N> out) noexcept
    {
        if (!cache_)
            return 0;
        const std::uint64_t got = cache_->readSamples(position_, out);
        position_ += got;
        return got;
    }

    // Hints the next `frames` frames into the processor's cache.
    void prefetch(std::uint64_t frames) const noexcept
    {
        if (cache_)
            cache_->prefetch(position_, frames);
    }

    // When [position, position + urgent) has a gap, posts one request per gap
    // of [position, position + urgent + refill).
    void requestAhead() noexcept
    {
        if (!cache_)
            return;
        const std::uint64_t total = cache_->totalFrames();
        const std::uint64_t near = std::min(position_ + urgent_, total);
        if (cache_->coveredUntil(position_, near) >= near)
            return;
        requestGaps(position_, std::min(near + refill_, total));
    }

    // Drops the loaded entries that end at or before the position.
    void evictBehind() noexcept
    {
        if (!cache_ || cache_->firstEnd() > position_)
            return;
        for (auto entry = cache_->begin(); entry != cache_->end() && entry->first <= position_;)
            entry = entry->second.payload.isPending() ? std::next(entry) : cache_->erase(entry);
    }

private:
    // Requests each stretch of [from, to) that no entry covers (pending ones
    // count as covered) and marks it pending.
    void requestGaps(std::uint64_t from, std::uint64_t to) noexcept
    {
        const auto& zone = registration_->sampleMap.samples[zone_];
        std::uint64_t p = from;
        for (auto entry = cache_->firstEndingAfter(p); p < to;)
        {
            const std::uint64_t gapEnd = entry == cache_->end() ? to : std::min(entry->second.start, to);
            if (gapEnd > p &&
                registration_->postRequest(StreamDataRequest{registration_, zone.entry.lock(), generation_,
                                                             generation_->load(), this, owner_, p, gapEnd - p}))
            {
                cache_->markPending(p, gapEnd - p);
                ++requests_;
            }
            if (entry == cache_->end())
                break;
            p = std::max(p, entry->first);
            ++entry;
        }
    }

public:
    bool started() const noexcept { return cache_.has_value(); }
    bool finished() const noexcept { return cache_ && position_ >= cache_->totalFrames(); }
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t requests() const noexcept { return requests_; }
    const SampleFragmentCache* cache() const noexcept { return cache_ ? &*cache_ : nullptr; }

private:
    std::shared_ptr<SampleMapRegistration> registration_;
    std::size_t zone_;
    const void* owner_;
    std::uint64_t urgent_;
    std::uint64_t refill_;
    std::shared_ptr<GenerationCounter> generation_;
    std::optional<SampleFragmentCache> cache_;
    std::uint64_t position_ = 0;
    std::uint64_t requests_ = 0;
};
} // namespace Vesk::SampleManagement::Testing
