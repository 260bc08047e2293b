#pragma once

// A miniature sampler voice for tests and benchmarks of streaming: it starts
// from a copy of its zone's preloaded cache, reads forward, asks for the
// frames up to a look-ahead that it lacks (marking them pending) and drops
// what lies behind it. Everything it does is audio-thread safe.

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
                   std::uint64_t lookAhead)
        : registration_(std::move(registration)), zone_(zone), owner_(owner), lookAhead_(lookAhead),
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

    // Posts one request per gap in [position, position + look-ahead).
    void requestAhead() noexcept
    {
        if (!cache_)
            return;
        const std::uint64_t far = std::min(position_ + lookAhead_, cache_->totalFrames());
        const auto& zone = registration_->sampleMap.samples[zone_];
        std::uint64_t p = position_;
        for (auto entry = cache_->firstEndingAfter(p); p < far;)
        {
            const std::uint64_t gapEnd = entry == cache_->end() ? far : std::min(entry->second.start, far);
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

    // Drops the loaded entries that end at or before the position.
    void evictBehind() noexcept
    {
        if (!cache_)
            return;
        for (auto entry = cache_->begin(); entry != cache_->end() && entry->first <= position_;)
            entry = entry->second.payload.isPending() ? std::next(entry) : cache_->erase(entry);
    }

    bool started() const noexcept { return cache_.has_value(); }
    bool finished() const noexcept { return cache_ && position_ >= cache_->totalFrames(); }
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t requests() const noexcept { return requests_; }
    const SampleFragmentCache* cache() const noexcept { return cache_ ? &*cache_ : nullptr; }

private:
    std::shared_ptr<SampleMapRegistration> registration_;
    std::size_t zone_;
    const void* owner_;
    std::uint64_t lookAhead_;
    std::shared_ptr<GenerationCounter> generation_;
    std::optional<SampleFragmentCache> cache_;
    std::uint64_t position_ = 0;
    std::uint64_t requests_ = 0;
};
} // namespace Vesk::SampleManagement::Testing
