#pragma once

#include "Engine/Modules/GritModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/StereoEffectPins.h"

#include "Audio/BufferView.h"
#include "DSP/Biquad.h"
#include "DSP/WaveShaper.h"
#include "Memory/RtAllocator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// Interleaved stereo frames (left, right, left, ...).
using GritFrames = Audio::InterleavedStaticBufferView<float, 2>;

/// One grit engine: shelving emphasis, drive into one of seven curves of the
/// curve table, de-emphasis, make-up and the dry/wet blend.
class GritImpl {
public:
    static constexpr std::size_t typeCount = 7;
    static constexpr std::array<std::uint64_t, typeCount> typeCurves{26, 7, 1, 4, 23, 10, 6};
    static constexpr std::array<float, typeCount> typeTrims{-6.1f, 3.9f, 0.0f, -14.0f, -8.6f, -20.0f, -4.0f};

    GritImpl(float sampleRate, std::uint64_t blockSize);

    /// Renders in place; at most the block size of frames.
    void render(GritFrames frames) noexcept;

    /// Raw parameter values, as the parameters hold them.
    void setDrive(float value) noexcept;
    void setType(std::uint64_t type) noexcept;
    void setMakeUp(float decibels) noexcept;
    void setBias(float value) noexcept;
    void setTone(float value) noexcept;
    void setCutoffLow(float hz) noexcept;
    void setCutoffHigh(float hz) noexcept;

    std::uint64_t curve() const noexcept { return m_curve; }
    float wet() const noexcept { return m_wet; }
    float preGain() const noexcept { return m_preGain; }
    float postGain() const noexcept { return m_postGain; }

    /// A shelving biquad with one state per channel.
    struct StereoShelf {
        DSP::Biquad::FilterType type;
        float sampleRate;
        float gainDb = 0.0f;
        float frequency;
        std::array<DSP::Biquad, 2> channels{};

        void update() noexcept;
    };
    std::array<StereoShelf const*, 4> shelves() const noexcept
    {
        return {&m_lowShelfIn, &m_highShelfIn, &m_lowShelfOut, &m_highShelfOut};
    }

private:
    void updateGains() noexcept;

    std::uint64_t m_curve = typeCurves[0];
    std::vector<DSP::WaveShaper> m_shapers;
    std::vector<float> m_dry;
    float m_drive = 0.0f;
    float m_bias = 0.0f;
    float m_makeUp = 0.0f;
    float m_trim = typeTrims[0];
    float m_wet = 0.0f;
    float m_preGain = 1.0f;
    float m_postGain = 1.0f;
    StereoShelf m_lowShelfIn;
    StereoShelf m_highShelfIn;
    StereoShelf m_lowShelfOut;
    StereoShelf m_highShelfOut;
};

/// A set of grit parameter changes: raw values, each with its flag.
struct ParamState {
    enum Item : std::size_t { Drive, Type, MakeUp, Bias, Tone, CutoffLow, CutoffHigh, count };

    std::array<float, count> values{};
    std::array<bool, count> changed{};

    void set(Item item, float value) noexcept
    {
        values[item] = value;
        changed[item] = true;
    }
    bool any() const noexcept;
    void clear() noexcept { changed.fill(false); }
    /// Applies every flagged change to `engine`; flags stay set.
    void applyTo(GritImpl& engine) const noexcept;
    /// Applies one change to `engine`.
    static void apply(GritImpl& engine, Item item, float value) noexcept;
};

/// Two grit engines: a change goes to the one not heard and the output fades
/// over to it in 6001 frames; changes during a fade wait for the next one.
/// 500 frames of silent input with silent output stop the computation.
class Grit {
public:
    static constexpr std::uint64_t fadeLength = 6000;
    static constexpr std::uint64_t silenceThreshold = 1000; ///< interleaved samples

    Grit(float sampleRate, std::uint64_t blockSize);

    void render(GritFrames frames) noexcept;
    /// A parameter change: to the idle engine with a new fade, or pending.
    void change(ParamState::Item item, float value) noexcept;

    bool crossfading() const noexcept { return m_crossfading; }
    bool fading() const noexcept { return !m_fadeInDone; }
    std::uint64_t activeEngine() const noexcept { return m_activeEngine; }
    GritImpl const& engine(std::size_t i) const noexcept { return m_engines[i]; }

private:
    void startFade() noexcept;

    bool m_crossfading = false;
    ParamState m_applied;
    ParamState m_pending;
    std::array<GritImpl, 2> m_engines;
    std::uint64_t m_activeEngine = 0;
    bool m_fadeInDone = true;
    float m_fadeInGain = 0.0f;
    float m_fadeInStep = 0.0f;
    std::vector<float> m_x;
    bool m_fadeOutDone = true;
    float m_fadeOutGain = 0.0f;
    float m_fadeOutStep = 0.0f;
    std::vector<float> m_y;
    std::uint64_t m_silentSamples = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
};

/// The audio-thread side of the "Grit" module.
class GritProcessor final : public Processor {
public:
    GritProcessor(std::shared_ptr<GritParameters const> parameters, ProcessingSettings settings);
    ~GritProcessor() override;

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "GritProcessor"; }
    Parameters const* getParameters() const override { return &m_parameters->parameters; }
    void process(ProcessingInfo const& info) noexcept override;

    Grit const& engine() const noexcept { return m_grit; }

private:
    void react(BaseParameter const& parameter) noexcept;

    ProcessingSettings m_settings;
    std::shared_ptr<GritParameters const> m_parameters;
    ParameterFrame m_frame;
    Grit m_grit;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> m_interleaved;
    StereoEffectPins m_pins;
};

} // namespace Vesk::Engine
