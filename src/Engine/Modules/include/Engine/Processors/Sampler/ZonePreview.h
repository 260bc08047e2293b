#pragma once

// The audio side of a zone audition: plays one zone of a multi-sampler's
// mapping on a small voice pool of its own, follows the requests of the
// message thread once a processor of the right mapping generation renders,
// and reports its state, playhead and the registrations its voices read from.

#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/ProcessingTypes.h"
#include "Engine/Processors/Gain.h"
#include "Engine/Processors/Sampler/StereoSamplePlayer.h"
#include "Engine/Processors/Sampler/ZonePreviewExchange.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Vesk::Engine {

/// A voice stream reader that a preview can start from a per-sample cache
/// and feed with delivered fragments.
template <class Reader>
concept PreviewStreamReader =
    VoiceStreamReader<Reader> && std::constructible_from<Reader, SampleManagement::SampleFragmentCache const&> &&
    requires(Reader& reader, SampleManagement::SampleFragment const& fragment) {
        reader.addFragment(std::uint64_t{0}, fragment);
    };

/// The pitch factor of an audition of `zone` at its own root key:
/// 1.0594631433486938^(−pitchCents / 100 − (note − root)), note being the
/// low 8 bits of the root.
float auditionPitchFactor(SingleVoiceMapping const& zone) noexcept;

/// How many frames from `frame` the cache holds delivered without a gap,
/// counting no further once `need` are found.
std::uint64_t deliveredFramesFrom(SampleManagement::SampleFragmentCache const& cache, std::uint64_t frame,
                                  std::uint64_t need) noexcept;

template <PreviewStreamReader Reader>
class ZonePreview : public ZonePreviewExchange {
public:
    using Player = StereoSamplePlayer<Reader>;
    using AssignedVoice = typename Player::AssignedVoice;
    using Registration = SampleManagement::SampleMapRegistration;
    using StreamMessage = Registration::StreamMessage;
    static constexpr std::size_t voiceCount = 3;

    /// One processing block, as the rendering processor sees it.
    struct Block {
        std::uint16_t generation = 0;
        std::vector<SingleVoiceMapping> const* zones = nullptr;
        Registration* registration = nullptr;
        bool nonRealtime = false;
        std::size_t frames = 0;
        float* outLeft = nullptr;
        float* outRight = nullptr;
    };

    explicit ZonePreview(ProcessingSettings const& settings)
        : sampleRate_(settings.sampleRate), blockFrames_(std::max<std::size_t>(settings.blockSize, 1)),
          scratchLeft_(blockFrames_), scratchRight_(blockFrames_)
    {
        player_.reset(sampleRate_, blockFrames_);
    }

    /// One block: applies the request, renders the audition into the block's
    /// outputs and publishes the status.
    void render(Block const& block) noexcept
    {
        takeRequest(block);
        if (block.nonRealtime) {
            dropAll();
            if (state_ == ZonePreviewState::playing)
                end(ZonePreviewEndReason::engineReset);
        } else if (pending_.active) {
            advancePending(block);
        }

        std::size_t dry = 0;
        for (std::size_t at = 0; at < block.frames; at += blockFrames_) {
            auto const frames = std::min(blockFrames_, block.frames - at);
            float* scratch[] = {scratchLeft_.data(), scratchRight_.data()};
            player_.blockFillStereo(scratch, frames, dry);
            applyGain(frames);
            if (block.outLeft != nullptr)
                std::copy_n(scratchLeft_.data(), frames, block.outLeft + at);
            if (block.outRight != nullptr)
                std::copy_n(scratchRight_.data(), frames, block.outRight + at);
        }

        forgetEndedVoices();
        if (state_ == ZonePreviewState::playing && !pending_.active && registrationOf(currentVoice_) == nullptr)
            end(dry != 0 ? ZonePreviewEndReason::sampleError : ZonePreviewEndReason::naturalEnd);
        publishState(block.generation);
    }

    /// The preview's part of a processor's block: builds on `render` the
    /// read-ahead of every preview voice. `readAhead(voice, registration)`
    /// runs the stream request step of one voice, posting its requests to
    /// `registration` (nothing when it is null), and tells whether the voice
    /// needed a region. A voice may only ask a registration the processor
    /// holds (`block.registration` or one of `held`); when one needs another,
    /// every preview voice is dropped and the audition ends with a sample error.
    template <class ReadAhead>
    void renderBlock(Block const& block, std::span<Registration const* const> held, ReadAhead&& readAhead) noexcept
    {
        render(block);
        bool unreachable = false;
        for (auto* voice : player_.voices()) {
            auto* const registration = registrationOf(voice->ids.voiceId);
            bool const holds = registration != nullptr &&
                               (registration == block.registration ||
                                std::find(held.begin(), held.end(), registration) != held.end());
            if (readAhead(*voice, holds ? registration : nullptr) && !holds)
                unreachable = true;
        }
        if (unreachable) {
            dropAll();
            end(ZonePreviewEndReason::sampleError);
        }
    }

    /// A stream message addressed to this preview: joins the cache of the
    /// voice it names while that voice's cell still holds its id.
    void deliver(StreamMessage const& message) noexcept
    {
        if (!message.generation || message.reader == nullptr || !message.isCurrent())
            return;
        if (auto* voice = player_.find(message.expectedGeneration))
            voice->reader->addFragment(message.offset, message.fragment);
    }

    /// The registration the preview voice of an id reads from; null for id 0
    /// or a voice no slot holds.
    [[nodiscard]] Registration* registrationOf(std::uint64_t voiceId) const noexcept
    {
        if (voiceId == 0)
            return nullptr;
        for (auto const& slot : slots_)
            if (slot.voiceId == voiceId)
                return slot.registration;
        return nullptr;
    }

    [[nodiscard]] Player& player() noexcept { return player_; }
    [[nodiscard]] float sampleRate() const noexcept { return sampleRate_; }
    /// The gains the preview applies now, left and right.
    [[nodiscard]] std::array<float, 2> currentGains() const noexcept { return {gains_[0].current, gains_[1].current}; }

private:
    struct Slot {
        std::uint64_t voiceId = 0;
        Registration* registration = nullptr;
    };
    struct Pending {
        bool active = false;
        Registration* registration = nullptr;
        std::uint64_t zoneIndex = 0;
        std::uint16_t generation = 0;
        std::uint64_t framesWaited = 0;
    };

    void takeRequest(Block const& block) noexcept
    {
        auto const r = request();
        bool const waits = r.start == 1 && r.generation != block.generation;
        if (r.sequence == lastSequence_) {
            if (r.generation != lastGeneration_ && !waits)
                applyRequest(r, block);
            return;
        }
        if (!waits) {
            applyRequest(r, block);
            return;
        }
        if (state_ == ZonePreviewState::playing) {
            releaseAll();
            pending_ = {};
            currentVoice_ = 0;
            state_ = ZonePreviewState::idle;
        }
    }

    void applyRequest(Request const& r, Block const& block) noexcept
    {
        bool const retargeting = r.sequence == lastSequence_;
        lastSequence_ = r.sequence;
        lastGeneration_ = r.generation;
        if (retargeting && state_ != ZonePreviewState::playing)
            return;
        if (r.start == 0 || (retargeting && r.transition == ZonePreviewTransition::stop)) {
            stopWith(r.endReason == ZonePreviewEndReason::none ? ZonePreviewEndReason::requested : r.endReason);
            return;
        }
        auto const* zone = zoneAt(block, r.zoneIndex);
        if (zone == nullptr || block.registration == nullptr ||
            (r.mode == ZonePreviewMode::loop && zone->loop.mode != DSP::LoopMode::loop)) {
            stopWith(ZonePreviewEndReason::zoneInvalid);
            return;
        }
        if (cacheOf(*block.registration, *zone) == nullptr) {
            stopWith(ZonePreviewEndReason::sampleError);
            return;
        }
        if (!retargeting) {
            mode_ = r.mode;
            pending_ = {};
            state_ = ZonePreviewState::playing;
            endReason_ = ZonePreviewEndReason::none;
            startVoice(*zone, block.registration, startFrameFor(*zone, mode_), false);
            retarget(*zone, true);
            return;
        }
        switch (r.transition) {
        case ZonePreviewTransition::restart:
            pending_ = {};
            startVoice(*zone, block.registration, startFrameFor(*zone, mode_), false);
            retarget(*zone, false);
            break;
        case ZonePreviewTransition::resume:
            beginPending(r, block);
            retarget(*zone, false);
            break;
        case ZonePreviewTransition::keep:
            if (pending_.active)
                beginPending(r, block);
            retarget(*zone, false);
            break;
        default:
            break;
        }
    }

    void beginPending(Request const& r, Block const& block) noexcept
    {
        pending_ = {true, block.registration, r.zoneIndex, block.generation, 0};
    }

    static SingleVoiceMapping const* zoneAt(Block const& block, std::uint64_t index) noexcept
    {
        if (block.zones == nullptr || index >= block.zones->size())
            return nullptr;
        return &(*block.zones)[index];
    }

    static SampleManagement::SampleFragmentCache const* cacheOf(Registration const& registration,
                                                               SingleVoiceMapping const& zone) noexcept
    {
        auto const& samples = registration.sampleMap.samples;
        if (zone.index >= samples.size() || !samples[zone.index].fragmentCache)
            return nullptr;
        return &*samples[zone.index].fragmentCache;
    }

    static std::uint64_t startFrameFor(SingleVoiceMapping const& zone, ZonePreviewMode mode) noexcept
    {
        return mode == ZonePreviewMode::loop ? zone.loop.start : zone.playStart;
    }

    void startVoice(SingleVoiceMapping const& zone, Registration* registration, std::uint64_t frame,
                    bool fadeIn) noexcept
    {
        releaseAll();
        auto const* cache = cacheOf(*registration, zone);
        if (cache == nullptr) {
            end(ZonePreviewEndReason::sampleError);
            return;
        }
        SampleVoiceSetup setup;
        setup.playStart = frame;
        setup.playEnd = zone.playEnd;
        setup.note = static_cast<std::uint8_t>(zone.noteRange.root() & 0xFFU);
        setup.volume = 1.0F;
        setup.pitchFactor = auditionPitchFactor(zone);
        setup.envelope.attackStartVolume = 0.0F;
        setup.envelope.attackTime = fadeIn ? fadeSeconds : 0.0F;
        setup.envelope.sustainVolume = 1.0F;
        setup.loop = zone.loop;
        std::uint64_t streamKey = 0;
        if (auto const entry = registration->sampleMap.samples[zone.index].entry.lock())
            streamKey = entry->decoderKey;
        // The voice's own copy of the cache comes from the real-time
        // allocator; without memory for it the audition ends as one whose
        // data did not arrive.
        std::optional<Reader> reader;
        try {
            reader.emplace(*cache);
        } catch (...) {
            end(ZonePreviewEndReason::sampleError);
            return;
        }
        auto const id = player_.triggerVoice(zone.index, setup, std::move(*reader), streamKey);

        forgetEndedVoices();
        Slot* chosen = nullptr;
        for (auto& slot : slots_)
            if (slot.voiceId == 0) {
                chosen = &slot;
                break;
            }
        if (chosen == nullptr)
            chosen = &*std::min_element(slots_.begin(), slots_.end(),
                                        [](Slot const& a, Slot const& b) { return a.voiceId < b.voiceId; });
        *chosen = {id, registration};
        currentVoice_ = id;
        startPitchFactor_ = setup.pitchFactor;
    }

    void retarget(SingleVoiceMapping const& zone, bool immediately) noexcept
    {
        auto const gains = panGains(zone.pan, zone.gain);
        for (std::size_t c = 0; c < 2; ++c) {
            if (immediately)
                gains_[c].jumpTo(gains[c]);
            else
                gains_[c].retarget(gains[c], 0.01F * sampleRate_);
        }
        if (auto* voice = player_.find(currentVoice_))
            voice->voice->resampler().retargetSpeed(auditionPitchFactor(zone) / startPitchFactor_);
    }

    void advancePending(Block const& block) noexcept
    {
        if (block.generation != pending_.generation || block.registration != pending_.registration)
            return;
        auto* voice = player_.find(currentVoice_);
        if (voice == nullptr) {
            pending_ = {};
            end(ZonePreviewEndReason::naturalEnd);
            return;
        }
        auto const* zone = zoneAt(block, pending_.zoneIndex);
        if (zone == nullptr) {
            stopWith(ZonePreviewEndReason::zoneInvalid);
            return;
        }
        auto const p = voice->voice->position();
        std::uint64_t frame = p;
        if (p < zone->playStart) {
            frame = zone->playStart;
        } else if (zone->loop.mode == DSP::LoopMode::loop && p > zone->loop.end) {
            frame = zone->loop.start;
        } else if (p > zone->playEnd) {
            stopWith(ZonePreviewEndReason::naturalEnd);
            return;
        }
        auto const* cache = cacheOf(*pending_.registration, *zone);
        if (cache == nullptr) {
            stopWith(ZonePreviewEndReason::sampleError);
            return;
        }
        auto const need = 2 * static_cast<std::uint64_t>(block.frames) + 64;
        auto const remaining = zone->playEnd + 1 > frame ? zone->playEnd + 1 - frame : 0;
        if (deliveredFramesFrom(*cache, frame, need) >= std::min(remaining, need)) {
            pending_ = {};
            startVoice(*zone, block.registration, frame, true);
            return;
        }
        pending_.framesWaited += block.frames;
        if (static_cast<float>(pending_.framesWaited) > 2.0F * sampleRate_)
            stopWith(ZonePreviewEndReason::sampleError);
    }

    // Multiplies the scratch frames by the gain stage.
    void applyGain(std::size_t frames) noexcept
    {
        if (gains_[0].remaining == 0 && gains_[1].remaining == 0) {
            for (std::size_t k = 0; k < frames; ++k) {
                scratchLeft_[k] *= gains_[0].current;
                scratchRight_[k] *= gains_[1].current;
            }
            return;
        }
        for (std::size_t k = 0; k < frames; ++k) {
            scratchLeft_[k] *= gains_[0].next();
            scratchRight_[k] *= gains_[1].next();
        }
    }

    // Every voice not yet releasing fades out over 4 ms.
    void releaseAll() noexcept
    {
        for (auto* voice : player_.voices())
            DSP::startRelease(voice->voice->envelope(), fadeSeconds, 0.0F, 0.5F);
    }

    // Releases every voice, drops a pending resume and ends the audition.
    void stopWith(ZonePreviewEndReason reason) noexcept
    {
        releaseAll();
        pending_ = {};
        end(reason);
    }

    void dropAll() noexcept
    {
        player_.dropAll();
        slots_ = {};
        pending_ = {};
    }

    void end(ZonePreviewEndReason reason) noexcept
    {
        state_ = ZonePreviewState::ended;
        endReason_ = reason;
        currentVoice_ = 0;
    }

    void forgetEndedVoices() noexcept
    {
        for (auto& slot : slots_)
            if (slot.voiceId != 0 && player_.find(slot.voiceId) == nullptr)
                slot = {};
    }

    void publishState(std::uint16_t renderedGeneration) noexcept
    {
        Registrations registrations{slots_[0].registration, slots_[1].registration, slots_[2].registration,
                                    pending_.active ? pending_.registration : nullptr};
        auto const* voice = player_.find(currentVoice_);
        publish(registrations, voice != nullptr ? voice->voice->position() : 0,
                {lastSequence_, lastGeneration_, renderedGeneration, 1, state_,
                 state_ == ZonePreviewState::ended ? endReason_ : ZonePreviewEndReason::none});
    }

    static constexpr float fadeSeconds = 0.004F;

    float sampleRate_;
    std::size_t blockFrames_;
    Player player_{voiceCount};
    std::array<Slot, voiceCount> slots_{};
    std::uint64_t currentVoice_ = 0;
    float startPitchFactor_ = 1.0F;
    Pending pending_;
    std::uint16_t lastSequence_ = 0;
    std::uint16_t lastGeneration_ = 0;
    ZonePreviewState state_ = ZonePreviewState::idle;
    ZonePreviewEndReason endReason_ = ZonePreviewEndReason::none;
    ZonePreviewMode mode_ = ZonePreviewMode::zone;
    std::array<LinearRamp, 2> gains_{LinearRamp{1.0F, 1.0F, 0.0F, 0}, LinearRamp{1.0F, 1.0F, 0.0F, 0}};
    std::vector<float> scratchLeft_;
    std::vector<float> scratchRight_;
};

/// How a processor reaches the preview of its module: the preview, the
/// mapping generation the processor was built from, and the registrations
/// it keeps alive for the preview's voices.
template <class Reader>
struct ZonePreviewBinding {
    std::shared_ptr<ZonePreview<Reader>> preview;
    std::uint16_t generation = 0;
    std::vector<std::shared_ptr<SampleManagement::SampleMapRegistration>> keptRegistrations;

    ZonePreviewBinding() = default;
    ZonePreviewBinding(std::shared_ptr<ZonePreview<Reader>> preview, std::uint16_t generation,
                       std::vector<std::shared_ptr<SampleManagement::SampleMapRegistration>> kept) noexcept
        : preview(std::move(preview)), generation(generation), keptRegistrations(std::move(kept))
    {
    }
    ZonePreviewBinding(ZonePreviewBinding&&) noexcept = default;
    ZonePreviewBinding& operator=(ZonePreviewBinding&&) noexcept = default;
    ZonePreviewBinding(ZonePreviewBinding const&) = delete;
    ZonePreviewBinding& operator=(ZonePreviewBinding const&) = delete;

    /// Releases the kept registrations from the last to the first, then the preview.
    ~ZonePreviewBinding()
    {
        while (!keptRegistrations.empty())
            keptRegistrations.pop_back();
        preview.reset();
    }
};

} // namespace Vesk::Engine
