/*
 * Distorts a stereo signal with one VeskDistortion per channel. A sample passes a peak filter,
 * pre-gain and bias, then a shaping curve with its bias offset removed, then tone filters, level
 * and the dry/wet mix. VeskDistortionStereo sends settings to both engines and stops rendering
 * after enough silence. DistortionProcessor converts parameter values and renders the channels in
 * order, left first, which the shared silence state relies on.
 */
#include "Engine/Processors/DistortionProcessor.h"

#include "Engine/Processors/VeskDistortionPresets.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

constexpr float rampSeconds = 0.05f;
constexpr float biasRampSeconds = 0.25f;
// 1/√2, the Q at which a second-order filter has no peak at its cutoff.
constexpr float butterworthQ = 0.70710677f;

/// The shaper's input range (a NaN stays NaN: the shaper reads it as 0).
float clampToShaper(float x) noexcept { return x < -4.0f ? -4.0f : (x > 4.0f ? 4.0f : x); }

} // namespace

// The work buffers m_w and m_u hold blockSize samples, so processBlock() must not be given more.
// Entry 0 of peakSpecs belongs to the input filter and the entries after it to the stack.
VeskDistortion::VeskDistortion(float sampleRate, std::uint64_t blockSize)
    : m_sampleRate(sampleRate),
      m_w(blockSize, 0.0f),
      m_inputPeak(sampleRate),
      m_stackPeaks{DSP::PeakBiquad(sampleRate), DSP::PeakBiquad(sampleRate), DSP::PeakBiquad(sampleRate)},
      m_bandHighPass(sampleRate),
      m_shapers(VeskDistortionPreset::makeShapers()),
      m_u(blockSize, 0.0f)
{
    m_inputPeak.computeCoefficients(peakSpecs[0].frequency, peakSpecs[0].gainDb, peakSpecs[0].q);
    for (std::size_t i = 0; i < m_stackPeaks.size(); ++i) {
        m_stackPeaks[i].computeCoefficients(peakSpecs[i + 1].frequency, peakSpecs[i + 1].gainDb, peakSpecs[i + 1].q);
    }
    m_presenceLowPass.computeCoefficients(DSP::Biquad::LowPass, sampleRate, 7000.0f, butterworthQ, 0.0f);
    m_bandLowPass.computeCoefficients(DSP::Biquad::LowPass, sampleRate, 1200.0f, butterworthQ, 0.0f);
    m_bandHighPass.computeCoefficients(50.0f, butterworthQ);
}

// A dormant engine is not stepping its ramps, so the value is set at once. If the ramp happens to
// be passing the wanted value it stops there. Otherwise a new ramp starts, 2400 samples for 0.05 s
// at 48 kHz.
void VeskDistortion::setRamp(LinearRamp& ramp, float value, float seconds, bool dormant) const noexcept
{
    if (dormant) {
        ramp.jumpTo(value);
    } else if (value == ramp.current) {
        ramp.stop();
    } else {
        ramp.start(value, seconds * m_sampleRate);
    }
}

void VeskDistortion::setMix(float mix, bool dormant) noexcept
{
    // Dry and wet add up to 1 and use the same ramp length: a mix of 0.3 gives 0.7 dry and 0.3
    // wet.
    setRamp(m_dry, 1.0f - mix, rampSeconds, dormant);
    setRamp(m_wet, mix, rampSeconds, dormant);
}

void VeskDistortion::setPreGain(float decibels, bool dormant) noexcept
{
    // Decibels to a linear factor: 20 dB gives 10, and 0 dB gives 1.
    setRamp(m_preGain, std::pow(10.0f, decibels / 20.0f), rampSeconds, dormant);
}

void VeskDistortion::setLevel(float gain, bool dormant) noexcept { setRamp(m_level, gain, rampSeconds, dormant); }

void VeskDistortion::setBias(float bias, bool dormant) noexcept { setRamp(m_bias, bias, biasRampSeconds, dormant); }

// Starts a crossfade to another curve; shapeFadingBlock() carries it out. An index past the end
// selects the last curve.
void VeskDistortion::setShape(std::uint64_t index) noexcept
{
    index = std::min<std::uint64_t>(index, m_shapers.size() - 1);
    // During a fade the engine is already on its way to m_nextShape, and asking for that shape
    // again must not restart the fade.
    std::uint64_t const headingFor = m_shapeSettled ? m_currentShape : m_nextShape;
    if (index == headingFor) {
        return;
    }
    m_nextShape = index;
    m_fadeInGain = 0.0f;
    m_fadeInStep = 1.0f / static_cast<float>(fadeSamples);
    m_shapeSettled = false;
    m_fadeOutGain = 1.0f;
    m_fadeOutStep = 1.0f / static_cast<float>(fadeSamples);
    m_fadeOutDone = false;
}

// Selects a curve without a fade. Both indices are set, so a later setShape() compares against the
// right one.
void VeskDistortion::jumpShape(std::uint64_t index) noexcept
{
    index = std::min<std::uint64_t>(index, m_shapers.size() - 1);
    m_currentShape = index;
    m_nextShape = index;
}

void VeskDistortion::setEqStyle(std::int32_t style) noexcept
{
    m_eqStyle = style;
    if (style == 1) {
        m_inputPeak.computeCoefficients(peakSpecs[0].frequency, peakSpecs[0].gainDb, peakSpecs[0].q);
    } else if (style == 0) {
        // A broad, nearly flat 10 dB boost across the audio band.
        m_inputPeak.computeCoefficients(500.0f, peakSpecs[0].gainDb, 0.001f);
    }
}

void VeskDistortion::processBlock(float const* x, float* y, std::uint64_t n) noexcept
{
    // The filters and ramps run on local copies, one pass per stretch between
    // the curve's lookups, so that their states stay in registers (the work
    // buffers could alias members) and the filters' recurrences overlap.
    float* const w = m_w.data();
    float* const u = m_u.data();
    // Taken before the ramp runs, because it may end inside this block. The shaping pass must
    // still know that m_u holds a bias for each sample; with a steady bias m_u is not filled.
    bool const biasRamps = m_bias.remaining != 0;
    {
        auto peak = m_inputPeak;
        auto preGain = m_preGain;
        auto bias = m_bias;
        for (std::uint64_t i = 0; i < n; ++i) {
            // A sample that is not finite enters the processed path as
            // silence: the filters' states would otherwise stay infinite or
            // NaN for good.
            float const v = peak.step(std::isfinite(x[i]) ? x[i] : 0.0f);
            float b = bias.current;
            if (biasRamps) {
                b = bias.next();
                u[i] = b;
            }
            // Bias is added after the gain, so it shifts the working point on the curve by the
            // same amount whatever the drive.
            w[i] = clampToShaper(v * preGain.next() + b);
        }
        m_inputPeak = peak;
        m_preGain = preGain;
        m_bias = bias;
    }

    if (m_shapeSettled) {
        shapeSettledBlock(n, biasRamps);
    } else {
        shapeFadingBlock(n, biasRamps);
    }

    // The style is chosen once per block and becomes a template argument, which keeps the test out
    // of the sample loop.
    switch (m_eqStyle) {
    case 0: finishBlock<0>(x, y, n); break;
    case 1: finishBlock<1>(x, y, n); break;
    default: finishBlock<2>(x, y, n); break;
    }
}

// Turns the shaped signal in m_w into the output. Style 0 applies a plain gain of 4, style 1 the
// three stack peaks and the 7 kHz low-pass, and style 2 neither.
template <int Style>
void VeskDistortion::finishBlock(float const* x, float* y, std::uint64_t n) noexcept
{
    float const* const w = m_w.data();
    auto stack = m_stackPeaks;
    auto presence = m_presenceLowPass;
    auto bandLowPass = m_bandLowPass;
    auto bandHighPass = m_bandHighPass;
    auto level = m_level;
    auto wet = m_wet;
    auto dry = m_dry;
    // A lower tone adds more of the 50 to 1200 Hz band on top of the full signal: tone 1 adds
    // none, 0.5 adds half of it.
    float const bandShare = 1.0f - m_tone;
    for (std::uint64_t i = 0; i < n; ++i) {
        float v = w[i];
        if constexpr (Style == 0) {
            v *= 4.0f;
        } else if constexpr (Style == 1) {
            v = presence.singleStepLowPass(stack[2].step(stack[1].step(stack[0].step(v))));
        }
        float const band = bandHighPass.step(bandLowPass.singleStepLowPass(v));
        v = (band * bandShare + v) * level.next() * 0.04f;
        // x[i] is read before y[i] is written, so input and output may be the same buffer.
        y[i] = v * wet.next() + x[i] * dry.next();
    }
    m_stackPeaks = stack;
    m_presenceLowPass = presence;
    m_bandLowPass = bandLowPass;
    m_bandHighPass = bandHighPass;
    m_level = level;
    m_wet = wet;
    m_dry = dry;
}

// Shapes the block and subtracts the curve's value at the bias. Silent input then gives f(b) -
// f(b) = 0 rather than a constant offset.
void VeskDistortion::shapeSettledBlock(std::uint64_t n, bool biasRamps) noexcept
{
    float* const w = m_w.data();
    auto const& shaper = m_shapers[m_currentShape];
    shaper.processBlock(w, w, n);
    // A moving bias needs its own offset for each sample; a steady one needs a single lookup.
    if (biasRamps) {
        float const* u = m_u.data();
        for (std::uint64_t i = 0; i < n; ++i) {
            w[i] -= shaper.getValue(u[i]);
        }
    } else {
        float const offset = shaper.getValue(m_bias.current);
        for (std::uint64_t i = 0; i < n; ++i) {
            w[i] -= offset;
        }
    }
}

// Crossfades two curves sample by sample. Each curve has its own bias offset removed before its
// gain, so the fade adds no offset of its own.
void VeskDistortion::shapeFadingBlock(std::uint64_t n, bool biasRamps) noexcept
{
    float* const w = m_w.data();
    float const* u = m_u.data();
    auto const& from = m_shapers[m_currentShape];
    auto const& to = m_shapers[m_nextShape];
    float const constantBias = m_bias.current;
    for (std::uint64_t i = 0; i < n; ++i) {
        float const b = biasRamps ? u[i] : constantBias;
        float old = 0.0f;
        // Each fade has its own end flag, since rounding can finish the two on different samples.
        // Once the old curve is done it is no longer looked up.
        if (!m_fadeOutDone) {
            old = (from.getValue(w[i]) - from.getValue(b)) * m_fadeOutGain;
            m_fadeOutGain -= m_fadeOutStep;
            m_fadeOutDone = m_fadeOutGain <= 0.0f;
        }
        float incoming = to.getValue(w[i]) - to.getValue(b);
        if (!m_shapeSettled) {
            incoming *= m_fadeInGain;
            m_fadeInGain += m_fadeInStep;
            m_shapeSettled = m_fadeInGain >= 1.0f;
        }
        w[i] = old + incoming;
    }
    // Only now does the new curve become current, and the next block takes the settled path.
    if (m_shapeSettled) {
        m_currentShape = m_nextShape;
    }
}

VeskDistortionStereo::VeskDistortionStereo(float sampleRate, std::uint64_t blockSize)
    : m_left(sampleRate, blockSize), m_right(sampleRate, blockSize)
{
}

// Renders one channel or fills it with zeros. Call it for channel 0 and then channel 1 in each
// stretch: the silence count and flags are shared, and each channel looks at what the other left
// behind.
void VeskDistortionStereo::renderChannel(std::size_t channel, float const* input, float* output,
                                         std::uint64_t n) noexcept
{
    auto& engine = channel == 0 ? m_left : m_right;
    bool render = true;
    if (!isSilentBlock(input, n)) {
        m_silentSamples = 0;
        m_outputSilent = false;
        m_inputSilent = false;
    } else {
        m_inputSilent = true;
        // Both channels add to this count, so a silent stereo stretch of 256 frames adds 512.
        m_silentSamples += n;
        // The right channel checks how the left ended in this stretch. The left goes by the flag
        // still standing from the stretch before.
        bool const partnerQuiet = channel == 0 ? m_outputSilent : m_leftEndedSilent;
        render = !(m_silentSamples >= silenceThreshold && partnerQuiet);
    }
    if (render) {
        engine.processBlock(input, output, n);
        if (isSilentBlock(output, n)) {
            m_outputSilent = true;
        } else {
            m_outputSilent = false;
            // Filters can ring on after the input stops. Sound at the output restarts the count,
            // so the ringing is not cut off.
            m_silentSamples = 0;
        }
    } else {
        std::fill_n(output, n, 0.0f);
    }
    if (channel == 0) {
        m_leftEndedSilent = !render || m_outputSilent;
    }
}

void VeskDistortionStereo::setMix(float mix) noexcept
{
    // Read once, so both engines either jump or ramp.
    bool const d = dormant();
    both([&](VeskDistortion& e) { e.setMix(mix, d); });
}

void VeskDistortionStereo::setPreGain(float decibels) noexcept
{
    bool const d = dormant();
    both([&](VeskDistortion& e) { e.setPreGain(decibels, d); });
}

void VeskDistortionStereo::setLevel(float gain) noexcept
{
    bool const d = dormant();
    both([&](VeskDistortion& e) { e.setLevel(gain, d); });
}

void VeskDistortionStereo::setBias(float bias) noexcept
{
    bool const d = dormant();
    both([&](VeskDistortion& e) { e.setBias(bias, d); });
}

void VeskDistortionStereo::setTone(float tone) noexcept
{
    both([&](VeskDistortion& e) { e.setTone(tone); });
}

void VeskDistortionStereo::setShape(std::uint64_t index) noexcept
{
    both([&](VeskDistortion& e) { e.setShape(index); });
}

void VeskDistortionStereo::setEqStyle(std::int32_t style) noexcept
{
    both([&](VeskDistortion& e) { e.setEqStyle(style); });
}

void VeskDistortionStereo::jumpBias(float bias) noexcept
{
    both([&](VeskDistortion& e) { e.jumpBias(bias); });
}

void VeskDistortionStereo::jumpShape(std::uint64_t index) noexcept
{
    both([&](VeskDistortion& e) { e.jumpShape(index); });
}

namespace {

float value(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
std::uint32_t value(EnumParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }

// Maps -100, 0 and 100 to 0, 0.5 and 1.
float toneOf(float value) noexcept { return value * 0.005f + 0.5f; }
// 100 gives a bias of 0.5. The limit of ±1 keeps the bias well inside the shaper's input range of
// ±4.
float biasOf(float value) noexcept { return std::clamp(value * 0.01f * 0.5f, -1.0f, 1.0f); }

} // namespace

// Loads the starting values through the same conversions as react(). Bias and shape use the jump
// calls, so the first block begins without a bias ramp or a crossfade.
DistortionProcessor::DistortionProcessor(std::shared_ptr<DistortionParameters const> parameters,
                                         ProcessingSettings settings)
    : m_settings(settings),
      m_parameters(std::move(parameters)),
      m_frame(m_parameters->parameters),
      m_engine(settings.sampleRate, settings.blockSize),
      m_pins(settings.blockSize)
{
    auto const& p = *m_parameters;
    m_engine.setMix(value(p.mix) * 0.01f);
    m_engine.setPreGain(value(p.preBoost));
    m_engine.setLevel(levelGain(value(p.level), p.levelFloor));
    m_engine.setTone(toneOf(value(p.tone)));
    m_engine.jumpBias(biasOf(value(p.dcBias)));
    m_engine.jumpShape(value(p.shape));
    m_engine.setEqStyle(static_cast<std::int32_t>(value(p.toneStack)));
}

DistortionProcessor::~DistortionProcessor() = default;

void DistortionProcessor::process(ProcessingInfo const& info) noexcept
{
    auto const in = m_pins.inputs(info);
    auto const out = m_pins.outputs(info);
    // The frame count is limited to blockSize, the size of the engines' work buffers.
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_settings.blockSize),
        [&](std::uint64_t start, std::uint64_t count) {
            for (std::size_t c = 0; c < 2; ++c) {
                m_engine.renderChannel(c, in[c] + start, out[c] + start, count);
            }
        },
        [&](BaseParameter const& parameter) { react(parameter); });
    m_frame.publish(info.notifications);
}

// Finds the parameter by address; one that matches nothing here is ignored. Unlike at
// construction, a new bias is ramped and a new shape faded in.
void DistortionProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& p = *m_parameters;
    if (&parameter == p.mix) {
        m_engine.setMix(value(p.mix) * 0.01f);
    } else if (&parameter == p.preBoost) {
        m_engine.setPreGain(value(p.preBoost));
    } else if (&parameter == p.level) {
        m_engine.setLevel(levelGain(value(p.level), p.levelFloor));
    } else if (&parameter == p.tone) {
        m_engine.setTone(toneOf(value(p.tone)));
    } else if (&parameter == p.dcBias) {
        m_engine.setBias(biasOf(value(p.dcBias)));
    } else if (&parameter == p.shape) {
        m_engine.setShape(value(p.shape));
    } else if (&parameter == p.toneStack) {
        m_engine.setEqStyle(static_cast<std::int32_t>(value(p.toneStack)));
    }
}

} // namespace Vesk::Engine
