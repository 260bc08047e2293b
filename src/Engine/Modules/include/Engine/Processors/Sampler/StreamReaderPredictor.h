#pragma once

// The streaming side of a sampler voice, all on the audio thread: the voice's
// own fragment cache with its reader and predictor, the voice start's copy of
// the per-sample cache, the delivery of streamed fragments into the voices'
// caches, and the request step that asks for what a voice needs next and
// drops what lies behind it.

#include "Audio/BufferView.h"
#include "Engine/RealtimeNotifications.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Vesk::Engine {

using SampleManagement::SampleFragmentCache;
using StreamMessage = SampleManagement::SampleMapRegistration::StreamMessage;

/// The voice's own cache: every delivery for the voice goes here. Requests
/// and deliveries name the voice by the address of this part.
struct CacheHolder {
    explicit CacheHolder(SampleFragmentCache const& source) : cache(source) {}
    SampleFragmentCache cache;
};

/// Reads the cached frames.
struct ChunkedSampleReader : virtual CacheHolder {
    explicit ChunkedSampleReader(SampleFragmentCache const& source) : CacheHolder(source) {}
    // Copied and moved only as a whole reader; never assigned (a voice
    // points at its reader for its whole life).
    ChunkedSampleReader(ChunkedSampleReader const&) = default;
    ChunkedSampleReader(ChunkedSampleReader&&) = default;
    ChunkedSampleReader& operator=(ChunkedSampleReader const&) = delete;
    ChunkedSampleReader& operator=(ChunkedSampleReader&&) = delete;

    /// Copies the frames held contiguously from `start` into `out`, zero-fills
    /// the rest and returns how many it copied (0 for another channel count).
    template <std::size_t N>
    std::uint64_t readSamples(std::uint64_t start, Audio::InterleavedStaticBufferView<float, N> out) const noexcept
    {
        return cache.readSamples(start, out);
    }
    /// The loaded frames from `frame` to the end of the entry holding it.
    [[nodiscard]] Audio::InterleavedBufferView<float const> framesAt(std::uint64_t frame) const noexcept
    {
        return cache.framesAt(frame);
    }
    [[nodiscard]] std::uint64_t channels() const noexcept { return cache.channels(); }
    /// A hint, no change: asks the memory system for the loaded frames
    /// [start, start + frames) that the next read will copy.
    void prefetch(std::uint64_t start, std::uint64_t frames) const noexcept { cache.prefetch(start, frames); }
};

/// Where the voice reads and how fast, as the request step needs it.
struct StreamPredictor : virtual CacheHolder {
    explicit StreamPredictor(SampleFragmentCache const& source) : CacheHolder(source) {}
    StreamPredictor(StreamPredictor const&) = default;
    StreamPredictor(StreamPredictor&&) = default;
    StreamPredictor& operator=(StreamPredictor const&) = delete;
    StreamPredictor& operator=(StreamPredictor&&) = delete;

    /// The next source frame the voice reads.
    std::uint64_t position = 0;
    /// Output frames per source frame, fixed at voice start (1 / speed).
    float rate = 1.0F;
    /// 0 … 4095 frames added to the refill window; shared by the voices of
    /// one sample, different between samples.
    std::uint64_t requestSpread = 0;
};

/// One voice's reader: a copy of the cache it starts from (entries copied,
/// buffers shared), read and predicted over the one cache.
class StreamReaderPredictor final : public ChunkedSampleReader, public StreamPredictor {
public:
    explicit StreamReaderPredictor(SampleFragmentCache const& source)
        : CacheHolder(source), ChunkedSampleReader(source), StreamPredictor(source)
    {
    }

    /// Merges a fragment delivered for this voice into its cache.
    void addFragment(std::uint64_t offset, SampleManagement::SampleFragment const& fragment) noexcept
    {
        cache.addFragment(offset, fragment);
    }
};

/// The reader a voice of a zone starts with, and the sample's stream key
/// (the id of its registry entry, 0 when it no longer exists).
struct VoiceStreamStart {
    StreamReaderPredictor reader;
    std::uint64_t streamKey = 0;
};

/// Audio thread, at a voice start: a copy of the preloaded cache of the
/// sample at `sampleIndex`; empty when the record has no cache (the zone
/// cannot play) or the real-time allocator had no room for the copy.
std::optional<VoiceStreamStart> startVoiceStream(SampleManagement::SampleMapRegistration const& registration,
                                                 std::size_t sampleIndex) noexcept;

/// The handler of stream messages that a processor passes to
/// SampleMapRegistration::processStreamUpdates: a message for one of the
/// owners (the processor, or the zone preview it renders) whose voice-id cell
/// still holds the voice id goes into the receiving voice's cache; anything
/// else is dropped.
class StreamDelivery {
public:
    explicit StreamDelivery(void const* owner, void const* previewOwner = nullptr) noexcept
        : owner_(owner), previewOwner_(previewOwner)
    {
    }

    /// True when the message reached a voice's cache.
    bool deliver(StreamMessage const& message) const noexcept;
    void operator()(StreamMessage const& message) const noexcept { deliver(message); }

private:
    void const* owner_;
    void const* previewOwner_;
};

/// The two windows ahead of a voice: the frames it needs soon, whose gaps
/// trigger requests, [position, near), and the refill fetched along with
/// them, [near, far).
struct StreamWindows {
    std::uint64_t near = 0;
    std::uint64_t far = 0;
};

/// The request step of one processor (or zone preview) over its
/// registration, run after rendering for every active voice. It refers to
/// the caller's shared reference to the registration, which must outlive it.
class StreamRequestStep {
public:
    StreamRequestStep(std::shared_ptr<SampleManagement::SampleMapRegistration> const& registration,
                      void const* owner, float sampleRate, std::uint64_t blockSize) noexcept
        : registration_(&registration), owner_(owner), sampleRate_(sampleRate), blockSize_(blockSize)
    {
    }

    /// The windows of a voice at `predictor.position` over `totalFrames`: the
    /// urgent one spans max(2 blocks, 0.07 s) of output, the refill
    /// 8192 frames plus the spread, both in source frames at the voice's rate.
    [[nodiscard]] StreamWindows windows(StreamPredictor const& predictor, std::uint64_t totalFrames) const noexcept;

    /// Requests the gaps of the voice's windows when the urgent one has any,
    /// marks the requested regions pending, then evicts the loaded entries
    /// that lie behind the voice or beyond the refill window (preloads
    /// stay). `cell` and `voiceId` name the voice; returns the number of
    /// requests posted.
    std::size_t run(StreamReaderPredictor& voice, std::uint64_t sampleIndex, std::uint64_t voiceId,
                    std::shared_ptr<SampleManagement::GenerationCounter const> const& cell) const noexcept;

    /// run() for every active voice of a player, in the player's voice order.
    template <class Player>
    std::size_t runForVoices(Player const& player) const noexcept
    {
        std::size_t posted = 0;
        for (auto* slot : player.voices())
            posted += run(*slot->reader, slot->ids.sampleIndex, slot->ids.voiceId, slot->idCell);
        return posted;
    }

private:
    std::shared_ptr<SampleManagement::SampleMapRegistration> const* registration_;
    void const* owner_;
    float sampleRate_;
    std::uint64_t blockSize_;
};

/// Drops the loaded, non-preload entries of `cache` that end at or before
/// `position` or start at or after `far`.
void evictOutside(SampleFragmentCache& cache, std::uint64_t position, std::uint64_t far) noexcept;

/// The end of a block: one DfdDeadlineMissed when the player retired any
/// voice that ran dry, whatever their number.
inline void reportDryVoices(RealtimeNotificationQueue& queue, std::size_t dryVoices) noexcept
{
    if (dryVoices != 0)
        queue.push(DfdDeadlineMissed{});
}

} // namespace Vesk::Engine
