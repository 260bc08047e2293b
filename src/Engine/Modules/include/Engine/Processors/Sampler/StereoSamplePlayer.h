#pragma once

// A fixed pool of sample voices mixed into a stereo block: voices start from
// a set-up and their own stream reader, are stolen (with a faded tail) when
// every slot plays, and leave when their sound ends.

#include "Audio/BufferView.h"
#include "DSP/Sampler/AhdsrCurve.h"
#include "DSP/Sampler/LoopRange.h"
#include "DSP/Sampler/SampleVoice.h"
#include "Engine/Processors/Sampler/StereoKilledSampleStorage.h"
#include "Memory/RtAllocator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace Vesk::Engine {

/// What a voice starts from.
struct SampleVoiceSetup {
    std::uint64_t playStart = 0;
    /// Last source frame played (inclusive).
    std::uint64_t playEnd = 0;
    std::uint8_t channel = 0;
    std::uint8_t note = 0;
    float volume = 1.0F;
    float dynamicRange = 0.0F;
    /// Inverse playback speed: 2 plays one octave lower.
    float pitchFactor = 1.0F;
    float detune = 0.0F;
    /// −1 full left … 1 full right.
    float pan = 0.0F;
    DSP::AhdsParameters envelope;
    DSP::LoopRange loop;
};

struct SampleIndexWithVoiceId {
    std::uint64_t sampleIndex = 0;
    std::uint64_t voiceId = 0;
};

/// The voice-id cell of a slot: the id of the voice playing there, 0 when none.
using VoiceIdCell = std::atomic<std::uint64_t>;

/// Left and right gain of a voice at `pan` (−1 … 1) and linear `level`: the
/// constant-power law, giving `level` on both sides at the centre.
std::array<float, 2> panGains(float pan, float level) noexcept;

/// The refill spread of a sample's stream: the top 12 bits of the wrapping
/// product of its key with 0x9E3779B97F4A7C15 (0 … 4095).
constexpr std::uint64_t requestSpreadOf(std::uint64_t streamKey) noexcept
{
    return (streamKey * 0x9E3779B97F4A7C15ULL) >> 52;
}

/// What the player needs of a voice's stream reader: the frame reads of
/// SampleFragmentCache, the channel count, and the predictor's fields.
template <class Reader>
concept VoiceStreamReader =
    std::move_constructible<Reader> && requires(Reader& reader, Reader const& held, std::uint64_t frame,
                                                Audio::InterleavedStaticBufferView<float, 1> mono,
                                                Audio::InterleavedStaticBufferView<float, 2> stereo) {
        { held.readSamples(frame, mono) } -> std::convertible_to<std::uint64_t>;
        { held.readSamples(frame, stereo) } -> std::convertible_to<std::uint64_t>;
        { held.framesAt(frame).frames } -> std::convertible_to<std::uint64_t>;
        { held.channels() } -> std::convertible_to<std::uint64_t>;
        reader.position = frame;
        reader.rate = 1.0F;
        reader.requestSpread = frame;
    };

template <VoiceStreamReader Reader>
class StereoSamplePlayer {
public:
    using Voice = DSP::SampleVoice<Reader, Reader>;
    using Tails = StereoKilledSampleStorage<480>;
    static constexpr std::size_t tailFrames = Tails::tailFrames;

    /// One occupied slot. Slots never move, so the voice may point at its reader.
    struct AssignedVoice {
        std::uint8_t channel = 0;
        std::uint8_t note = 0;
        std::array<float, 2> panGains{};
        float volume = 0.0F;
        SampleIndexWithVoiceId ids;
        std::shared_ptr<VoiceIdCell> idCell;
        std::optional<Reader> reader;
        std::optional<Voice> voice;
        std::uint64_t framesRendered = 0;
    };

    explicit StereoSamplePlayer(std::size_t voiceCount)
        : capacity_(std::max<std::size_t>(voiceCount, 1)), slots_(std::make_unique<AssignedVoice[]>(capacity_)),
          order_(std::make_unique<AssignedVoice*[]>(capacity_)), killScratch_(std::make_unique<float[]>(2 * tailFrames)),
          killedTails_(std::make_unique<Tails>()),
          voiceIdCells_(std::allocate_shared<Cells>(Memory::private_detail::RtAllocator<Cells>(), capacity_))
    {
        for (std::size_t i = 0; i < capacity_; ++i)
            order_[i] = &slots_[i];
    }

    StereoSamplePlayer(StereoSamplePlayer const&) = delete;
    StereoSamplePlayer& operator=(StereoSamplePlayer const&) = delete;
    ~StereoSamplePlayer() { dropAll(); }

    /// Drops every voice at once, sets the rate and sizes the mix scratch for
    /// blocks of up to `blockFrames`. Off the audio thread (it allocates).
    void reset(float sampleRate, std::size_t blockFrames)
    {
        dropAll();
        sampleRate_ = sampleRate;
        mixScratch_.assign(2 * blockFrames, 0.0F);
    }

    /// Starts a voice from `reader` (moved in), stealing the voice that has
    /// rendered most when every slot plays; returns its id (never 0, never reused).
    std::uint64_t triggerVoice(std::size_t sampleIndex, SampleVoiceSetup const& setup, Reader&& reader,
                               std::uint64_t streamKey) noexcept
    {
        if (active_ == capacity_)
            steal();
        AssignedVoice& slot = *order_[active_++];
        auto const id = nextVoiceId_++;
        slot.channel = setup.channel;
        slot.note = setup.note;
        slot.volume = setup.volume;
        slot.ids = {sampleIndex, id};
        auto& cell = voiceIdCells_->cells[static_cast<std::size_t>(&slot - slots_.get())];
        cell.store(id, std::memory_order_release);
        slot.idCell = std::shared_ptr<VoiceIdCell>(voiceIdCells_, &cell);
        slot.framesRendered = 0;
        slot.panGains = panGains(setup.pan, setup.volume);
        slot.reader.emplace(std::move(reader));
        Reader& held = *slot.reader;
        slot.voice.emplace(held, held, held.channels(), sampleRate_,
                           typename Voice::Setup{setup.playStart, setup.playEnd, setup.pitchFactor, setup.envelope,
                                                 setup.loop});
        held.position = setup.playStart;
        held.rate = 1.0F / slot.voice->resampler().speed();
        held.requestSpread = requestSpreadOf(streamKey);
        return id;
    }

    /// Overwrites `frames` frames of both channels with the sum of the voices
    /// and the stolen voices' tails; counts in `failedVoices` the looping
    /// voices that ended because their data was missing.
    void blockFillStereo(float* const channels[2], std::size_t frames, std::size_t& failedVoices) noexcept
    {
        float* const left = channels[0];
        float* const right = channels[1];
        std::fill_n(left, frames, 0.0F);
        std::fill_n(right, frames, 0.0F);
        float* const mix = mixScratch_.data();
        prefetchVoices(frames);
        for (std::size_t i = 0; i < active_;) {
            AssignedVoice& slot = *order_[i];
            slot.framesRendered += frames;
            float const gain = slot.voice->renderInPlaceDeferredGain({frames, mix});
            float const gainLeft = slot.panGains[0] * gain;
            float const gainRight = slot.panGains[1] * gain;
            for (std::size_t k = 0; k < frames; ++k) {
                left[k] += mix[2 * k] * gainLeft;
                right[k] += mix[2 * k + 1] * gainRight;
            }
            if (slot.voice->active()) {
                ++i;
                continue;
            }
            if (slot.voice->sourceFailed())
                ++failedVoices;
            remove(i);
        }
        killedTails_->renderInPlace({frames, channels});
    }

    /// The active slots, in no particular order.
    [[nodiscard]] std::span<AssignedVoice* const> voices() const noexcept { return {order_.get(), active_}; }
    /// The active voice of an id, or null.
    [[nodiscard]] AssignedVoice* find(std::uint64_t voiceId) const noexcept
    {
        if (voiceId == 0)
            return nullptr;
        for (auto* slot : voices())
            if (slot->ids.voiceId == voiceId)
                return slot;
        return nullptr;
    }

    /// Removes the active slot at `index` of voices() at once, without tail:
    /// its cell goes to 0 (data in flight for it is then discarded) and its
    /// reader's fragments are released. The last active slot takes its place.
    void remove(std::size_t index) noexcept
    {
        AssignedVoice& slot = *order_[index];
        slot.idCell->store(0, std::memory_order_release);
        slot.idCell.reset();
        slot.ids = {};
        slot.voice.reset();
        slot.reader.reset();
        std::swap(order_[index], order_[active_ - 1]);
        --active_;
    }

    /// Drops every voice at once, without tail.
    void dropAll() noexcept
    {
        while (active_ != 0)
            remove(active_ - 1);
    }

    [[nodiscard]] float sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::uint64_t pendingTailFrames() const noexcept { return killedTails_->pendingFrames(); }

private:
    struct Cells {
        explicit Cells(std::size_t count) : cells(count) {}
        std::vector<VoiceIdCell, Memory::private_detail::RtAllocator<VoiceIdCell>> cells;
    };

    // Before rendering, every voice's reader is asked for the source frames
    // the block will read (its rate converts output frames to source frames,
    // plus a few for the interpolator), so that the cache misses of all
    // voices overlap instead of stalling each voice's read in turn.
    void prefetchVoices(std::size_t frames) const noexcept
    {
        if constexpr (requires(Reader const& reader) { reader.prefetch(std::uint64_t{}, std::uint64_t{}); }) {
            constexpr float mostFrames = 65536.0F;
            for (std::size_t i = 0; i < active_; ++i) {
                Reader const& reader = *order_[i]->reader;
                float const source = static_cast<float>(frames) / reader.rate;
                std::uint64_t const count =
                    source >= 0.0F && source < mostFrames ? static_cast<std::uint64_t>(source) + 4 : 65536;
                reader.prefetch(reader.position, count);
            }
        }
    }

    // The victim renders its next frames into the tail store, scaled once by
    // its pan gains times its returned gain, and leaves.
    void steal() noexcept
    {
        std::size_t victim = 0;
        for (std::size_t i = 1; i < active_; ++i)
            if (order_[i]->framesRendered > order_[victim]->framesRendered)
                victim = i;
        AssignedVoice& slot = *order_[victim];
        float const gain = slot.voice->renderInPlaceDeferredGain({tailFrames, killScratch_.get()});
        killedTails_->addTail({tailFrames, killScratch_.get()}, slot.panGains[0] * gain, slot.panGains[1] * gain);
        remove(victim);
    }

    std::size_t capacity_;
    float sampleRate_ = 48000.0F;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> mixScratch_;
    std::unique_ptr<AssignedVoice[]> slots_;
    std::unique_ptr<AssignedVoice*[]> order_; ///< the active part first
    std::size_t active_ = 0;
    std::unique_ptr<float[]> killScratch_;
    std::unique_ptr<Tails> killedTails_;
    std::shared_ptr<Cells> voiceIdCells_;
    std::uint64_t nextVoiceId_ = 1;
};

} // namespace Vesk::Engine
