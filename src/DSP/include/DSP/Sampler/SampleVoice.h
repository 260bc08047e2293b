#pragma once

// One sample voice: its source side, resampler and envelope, rendering
// interleaved stereo frames with the gain still to apply returned.

#include "Audio/BufferView.h"
#include "DSP/Sampler/AhdsrCurve.h"
#include "DSP/Sampler/SampleVoiceStraight.h"
#include "DSP/Sampler/StereoPitchedPlayer.h"

#include <algorithm>
#include <cstdint>

namespace Vesk::DSP {

template <class Source, class Predictor>
class SampleVoice {
public:
    struct Setup {
        std::uint64_t playStart = 0;
        std::uint64_t playEnd = 0;
        float pitchFactor = 1.0F;
        AhdsParameters envelope;
        LoopRange loop;
    };

    /// `channels` is the source's channel count: 1 or 2 are played; any
    /// other count renders silence and ends like a voice at the end of its
    /// range (without counting as dry).
    SampleVoice(Source& source, Predictor& predictor, std::uint64_t channels, float sampleRate,
                Setup const& setup) noexcept
        : straight_(source, predictor, setup.playStart, setup.playEnd, setup.loop), player_(setup.pitchFactor),
          envelope_(sampleRate, setup.envelope), channels_(channels)
    {
    }

    /// Renders view.frames interleaved stereo frames into `view`; returns the
    /// gain the caller still applies (the sustain level, else 1).
    float renderInPlaceDeferredGain(Audio::InterleavedStaticBufferView<float, 2> view) noexcept
    {
        auto const n = view.frames;
        if (!active_) {
            std::fill(view.data, view.data + 2 * n, 0.0F);
            return 1.0F;
        }
        bool const mono = channels_ == 1;
        float* const rendered = mono ? view.data + n : view.data;
        if (channels_ == 1)
            player_.template render<1>(rendered, n, *this);
        else if (channels_ == 2)
            player_.template render<2>(rendered, n, *this);
        else
            std::fill(view.data, view.data + 2 * n, 0.0F);
        float gain = 1.0F;
        if (envelope_.state == EnvelopeState::sustain) {
            gain = envelope_.sustainVolume;
        } else {
            envelope_.applyVolumeBlock({Audio::DynamicChannelsTag{mono ? 1U : 2U}, n, rendered});
            if (envelope_.finished())
                active_ = false;
        }
        if (mono) {
            for (std::uint64_t i = 0; i < n; ++i) { // front to back: reads stay ahead of writes
                float const s = rendered[i];
                view.data[2 * i] = s;
                view.data[2 * i + 1] = s;
            }
        }
        if (tailFramesLeft_ != 0) {
            if (tailFramesLeft_ < n) {
                active_ = false;
                tailFramesLeft_ = 0;
            } else {
                tailFramesLeft_ -= n;
            }
        }
        if (!playing())
            tailFramesLeft_ = 4;
        return gain;
    }

    /// The resampler's source: the voice's source side.
    template <std::size_t N>
    void fetch(Audio::InterleavedStaticBufferView<float, N> out) noexcept
    {
        straight_.fetch(out);
    }

    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] bool playing() const noexcept { return straight_.playing() && (channels_ == 1 || channels_ == 2); }
    [[nodiscard]] bool sourceFailed() const noexcept { return straight_.sourceFailed(); }
    [[nodiscard]] std::uint64_t position() const noexcept { return straight_.position(); }
    AhdsrCurve& envelope() noexcept { return envelope_; }
    StereoPitchedPlayer& resampler() noexcept { return player_; }

private:
    SampleVoiceStraight<Source, Predictor> straight_;
    StereoPitchedPlayer player_;
    bool active_ = true;
    std::uint64_t tailFramesLeft_ = 0;
    AhdsrCurve envelope_;
    std::uint64_t channels_;
};

} // namespace Vesk::DSP
