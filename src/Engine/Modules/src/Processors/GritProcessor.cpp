/*
 * Distorts stereo audio and hides parameter changes behind a crossfade between two complete
 * engines. GritProcessor interleaves the input, lets m_frame call Grit for stretches of the block
 * and react for changes, then splits the result again. Grit::change writes to the idle engine and
 * arms a fade; Grit::render fades over to it, swaps the roles and brings the other engine up to
 * date. GritImpl does the sound: shelves, gain and bias, a curve lookup, then shelves, gain and
 * the dry/wet blend.
 */
#include "Engine/Processors/GritProcessor.h"

#include "Engine/Processors/VeskDistortionPresets.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

constexpr float shelfQ = 0.70710677f;

} // namespace

// Must follow each change to gainDb or frequency, as those fields affect the sound only through
// the coefficients computed here.
void GritImpl::StereoShelf::update() noexcept
{
    for (auto& channel : channels) {
        channel.computeCoefficients(type, sampleRate, frequency, shelfQ, gainDb);
    }
}

GritImpl::GritImpl(float sampleRate, std::uint64_t blockSize)
    : m_shapers(VeskDistortionPreset::makeShapers()),
      m_dry(2 * blockSize, 0.0f),
      m_lowShelfIn{DSP::Biquad::LowShelf, sampleRate, 0.0f, 260.0f},
      m_highShelfIn{DSP::Biquad::HighShelf, sampleRate, 0.0f, 1100.0f},
      m_lowShelfOut{DSP::Biquad::LowShelf, sampleRate, 0.0f, 260.0f},
      m_highShelfOut{DSP::Biquad::HighShelf, sampleRate, 0.0f, 1100.0f}
{
    for (auto* shelf : {&m_lowShelfIn, &m_highShelfIn, &m_lowShelfOut, &m_highShelfOut}) {
        shelf->update();
    }
    updateGains();
}

// Both gains depend on drive and trim, and the post gain on make-up too, so each setter of these
// calls this again.
void GritImpl::updateGains() noexcept
{
    // Drive 0 gives -14 dB, 0.5 gives 18 dB and 1 gives 50 dB. The post gain takes the same amount
    // off again, which keeps the loudness closer together, and the trim is split half before and
    // half after the curve.
    float const driveDb = (2.0f * m_drive - 1.0f) * 32.0f + 18.0f;
    m_preGain = std::pow(10.0f, (driveDb + 0.5f * m_trim) / 20.0f);
    m_postGain = std::pow(10.0f, (m_makeUp * m_drive - driveDb + 0.5f * m_trim) / 20.0f);
}

void GritImpl::setDrive(float value) noexcept
{
    // Divided rather than multiplied by 0.01f, whose rounding would make
    // Drive 20 a wet share just short of 1.
    m_drive = std::fabs(value) / 100.0f;
    // The first fifth of the drive range fades in the effect: drive 10 gives 5 * 0.1 = 0.5 wet,
    // and from 20 on no dry signal is left.
    m_wet = m_drive <= 0.2f ? std::fmin(5.0f * m_drive, 1.0f) : 1.0f;
    updateGains();
}

void GritImpl::setType(std::uint64_t type) noexcept
{
    // Both tables are indexed by this value, so a number past the end falls back to the last type.
    type = std::min<std::uint64_t>(type, typeCount - 1);
    m_curve = typeCurves[type];
    m_trim = typeTrims[type];
    updateGains();
}

void GritImpl::setMakeUp(float decibels) noexcept
{
    m_makeUp = decibels;
    updateGains();
}

void GritImpl::setBias(float value) noexcept { m_bias = std::clamp(value * 0.01f, -1.0f, 1.0f); }

void GritImpl::setTone(float value) noexcept
{
    // Maps -100..100 to -8..8 dB. At 100 the input shelves get -8 dB low and 20 dB high, and the
    // output shelves 6 dB low and -16 dB high, so the tilt before the curve is partly undone after
    // it.
    float const x = (value * 0.005f + 0.5f) * 16.0f - 8.0f;
    m_lowShelfIn.gainDb = -x;
    m_highShelfIn.gainDb = 2.5f * x;
    m_lowShelfOut.gainDb = 0.75f * x;
    m_highShelfOut.gainDb = -2.0f * x;
    for (auto* shelf : {&m_lowShelfIn, &m_highShelfIn, &m_lowShelfOut, &m_highShelfOut}) {
        shelf->update();
    }
}

void GritImpl::setCutoffLow(float hz) noexcept
{
    m_lowShelfIn.frequency = hz;
    m_lowShelfOut.frequency = hz;
    m_lowShelfIn.update();
    m_lowShelfOut.update();
}

void GritImpl::setCutoffHigh(float hz) noexcept
{
    m_highShelfIn.frequency = hz;
    m_highShelfOut.frequency = hz;
    m_highShelfIn.update();
    m_highShelfOut.update();
}

void GritImpl::render(GritFrames frames) noexcept
{
    // Two passes around the curve's lookup, left and right side by side; the
    // shelves run on local copies so that their states stay in registers (the
    // buffers could alias them).
    float* const x = frames.data;
    float* const dry = m_dry.data();
    {
        auto lowL = m_lowShelfIn.channels[0], lowR = m_lowShelfIn.channels[1];
        auto highL = m_highShelfIn.channels[0], highR = m_highShelfIn.channels[1];
        float const pre = m_preGain;
        float const bias = m_bias;
        // Bias is added after the gain, so its share does not depend on drive; the bounds keep the
        // lookup input within -4..4.
        auto drive = [&](float v) {
            float const driven = v * pre + bias;
            return driven < -4.0f ? -4.0f : (driven > 4.0f ? 4.0f : driven);
        };
        for (std::uint64_t f = 0; f < frames.frames; ++f) {
            float* const frame = x + 2 * f;
            // The frame is overwritten below, so the untouched input is saved for the blend in the
            // second pass.
            dry[2 * f] = frame[0];
            dry[2 * f + 1] = frame[1];
            // A sample that is not finite enters the processed path as
            // silence, so that it cannot leave the shelves' states infinite
            // or NaN for good.
            float const l = std::isfinite(frame[0]) ? frame[0] : 0.0f;
            float const r = std::isfinite(frame[1]) ? frame[1] : 0.0f;
            frame[0] = drive(highL.singleStepGeneric(lowL.singleStepGeneric(l)));
            frame[1] = drive(highR.singleStepGeneric(lowR.singleStepGeneric(r)));
        }
        // The advanced states go back to the members; otherwise the next block would start from
        // old ones and click.
        m_lowShelfIn.channels = {lowL, lowR};
        m_highShelfIn.channels = {highL, highR};
    }
    auto const& shaper = m_shapers[m_curve];
    shaper.processBlock(x, x, frames.samples());
    {
        auto lowL = m_lowShelfOut.channels[0], lowR = m_lowShelfOut.channels[1];
        auto highL = m_highShelfOut.channels[0], highR = m_highShelfOut.channels[1];
        // With silent input the curve still receives the bias and returns this value. Subtracting
        // it before the output shelves removes that constant offset.
        float const offset = shaper.getValue(m_bias);
        float const post = m_postGain;
        float const wet = m_wet;
        float const dryShare = 1.0f - m_wet;
        auto blend = [&](float processed, float original) {
            processed *= post;
            // Only the processed share is bounded, so the dry signal passes at its own level.
            float const bounded = processed < -2.0f ? -2.0f : (processed > 2.0f ? 2.0f : processed);
            return original * dryShare + bounded * wet;
        };
        for (std::uint64_t f = 0; f < frames.frames; ++f) {
            float* const frame = x + 2 * f;
            frame[0] = blend(highL.singleStepGeneric(lowL.singleStepGeneric(frame[0] - offset)), dry[2 * f]);
            frame[1] = blend(highR.singleStepGeneric(lowR.singleStepGeneric(frame[1] - offset)), dry[2 * f + 1]);
        }
        m_lowShelfOut.channels = {lowL, lowR};
        m_highShelfOut.channels = {highL, highR};
    }
}

bool ParamState::any() const noexcept
{
    return std::find(changed.begin(), changed.end(), true) != changed.end();
}

void ParamState::apply(GritImpl& engine, Item item, float value) noexcept
{
    switch (item) {
    case Drive: engine.setDrive(value); break;
    case Type: engine.setType(static_cast<std::uint64_t>(value)); break;
    case MakeUp: engine.setMakeUp(value); break;
    case Bias: engine.setBias(value); break;
    case Tone: engine.setTone(value); break;
    case CutoffLow: engine.setCutoffLow(value); break;
    case CutoffHigh: engine.setCutoffHigh(value); break;
    // The number of items, not a parameter; it is listed to complete the switch.
    case count: break;
    }
}

// Replays just the recorded items, so the engine's other settings stay as they are.
void ParamState::applyTo(GritImpl& engine) const noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        if (changed[i]) {
            apply(engine, static_cast<Item>(i), values[i]);
        }
    }
}

Grit::Grit(float sampleRate, std::uint64_t blockSize)
    : m_engines{GritImpl(sampleRate, blockSize), GritImpl(sampleRate, blockSize)},
      m_x(2 * blockSize, 0.0f),
      m_y(2 * blockSize, 0.0f)
{
}

void Grit::startFade() noexcept
{
    m_fadeInGain = 0.0f;
    m_fadeOutGain = 1.0f;
    // The first frame has gain 0, so the fade takes about fadeLength + 1 frames to reach 1.
    m_fadeInStep = 1.0f / static_cast<float>(fadeLength + 1);
    m_fadeOutStep = m_fadeInStep;
    m_fadeInDone = false;
    m_fadeOutDone = false;
    // The fade is armed but has not begun. Until the next audible render, further changes can
    // still go straight to the idle engine.
    m_crossfading = false;
}

void Grit::change(ParamState::Item item, float value) noexcept
{
    // Both engines are being heard during a crossfade, so the change is held back until it ends. A
    // second change of the same item overwrites the first.
    if (m_crossfading) {
        m_pending.set(item, value);
        return;
    }
    ParamState::apply(m_engines[1 - m_activeEngine], item, value);
    // Recorded so that the engine now playing can receive the same change after the swap.
    m_applied.set(item, value);
    startFade();
}

void Grit::render(GritFrames frames) noexcept
{
    float* const x = frames.data;
    std::uint64_t const n = frames.samples();
    if (!isSilentBlock(x, n)) {
        m_silentSamples = 0;
        m_outputSilent = false;
        m_inputSilent = false;
    } else {
        m_inputSilent = true;
        // Counts samples rather than frames: 64 stereo frames add 128.
        m_silentSamples += n;
        // The early return leaves an armed or running fade where it is; it continues when sound
        // comes back.
        if (m_outputSilent && m_silentSamples >= silenceThreshold) {
            std::fill_n(x, n, 0.0f);
            return;
        }
    }

    if (m_fadeInDone) {
        m_engines[m_activeEngine].render(frames);
    } else {
        m_crossfading = true;
        // The engines work in place, so each needs its own copy of the input.
        std::copy_n(x, n, m_x.data());
        std::copy_n(x, n, m_y.data());
        m_engines[m_activeEngine].render({frames.frames, m_y.data()});
        m_engines[1 - m_activeEngine].render({frames.frames, m_x.data()});
        bool finished = false;
        for (std::uint64_t f = 0; f < frames.frames; ++f) {
            // These defaults are the state after the fade, so if it ends inside the block, the
            // remaining frames come from the incoming engine alone.
            float g = 1.0f;
            if (!m_fadeInDone) {
                g = m_fadeInGain;
                m_fadeInGain += m_fadeInStep;
                m_fadeInDone = m_fadeInGain >= 1.0f;
                finished = m_fadeInDone;
            }
            float h = 0.0f;
            if (!m_fadeOutDone) {
                h = m_fadeOutGain;
                m_fadeOutGain -= m_fadeOutStep;
                m_fadeOutDone = m_fadeOutGain <= 0.0f;
            }
            for (std::uint64_t c = 0; c < 2; ++c) {
                x[2 * f + c] = m_x[2 * f + c] * g + m_y[2 * f + c] * h;
            }
        }
        // The roles are swapped after the loop, because the loop relies on m_x and m_y keeping
        // their meaning for the whole block.
        if (finished) {
            m_crossfading = false;
            std::uint64_t const wasActive = m_activeEngine;
            m_activeEngine = 1 - m_activeEngine;
            // The engine that just went idle gets the changes the other already has, so the two
            // match again before new ones are added.
            m_applied.applyTo(m_engines[wasActive]);
            m_applied.clear();
            if (m_pending.any()) {
                m_pending.applyTo(m_engines[wasActive]);
                // The pending changes are now in one engine only, so they become the record to
                // replay after the next fade.
                m_applied = m_pending;
                m_pending.clear();
                startFade();
            }
        }
    }

    if (isSilentBlock(x, n)) {
        m_outputSilent = true;
    } else {
        m_outputSilent = false;
        // Sounding output restarts the count, so a tail that outlasts the input is not cut off.
        m_silentSamples = 0;
    }
}

namespace {

float value(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }

} // namespace

GritProcessor::GritProcessor(std::shared_ptr<GritParameters const> parameters, ProcessingSettings settings)
    : m_settings(settings),
      m_parameters(std::move(parameters)),
      m_frame(m_parameters->parameters),
      m_grit(settings.sampleRate, settings.blockSize),
      m_interleaved(2 * settings.blockSize, 0.0f),
      m_pins(settings.blockSize)
{
    auto const& p = *m_parameters;
    // Start values take the same route as later changes, through Grit::change.
    for (BaseParameter const* parameter : std::initializer_list<BaseParameter const*>{
             p.type, p.drive, p.makeUp, p.dcBias, p.tone, p.cutoffLow, p.cutoffHigh}) {
        react(*parameter);
    }
}

GritProcessor::~GritProcessor() = default;

void GritProcessor::process(ProcessingInfo const& info) noexcept
{
    // The work buffers hold blockSize frames, so anything beyond that is not rendered.
    std::uint64_t const frames = std::min<std::uint64_t>(info.numFrames, m_settings.blockSize);
    auto const in = m_pins.inputs(info);
    auto const out = m_pins.outputs(info);
    float* const work = m_interleaved.data();
    for (std::uint64_t f = 0; f < frames; ++f) {
        work[2 * f] = in[0][f];
        work[2 * f + 1] = in[1][f];
    }
    m_frame.renderBlock(
        info, frames,
        [&](std::uint64_t start, std::uint64_t count) { m_grit.render({count, work + 2 * start}); },
        [&](BaseParameter const& parameter) { react(parameter); });
    m_frame.publish(info.notifications);
    for (std::uint64_t f = 0; f < frames; ++f) {
        out[0][f] = work[2 * f];
        out[1][f] = work[2 * f + 1];
    }
}

void GritProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& p = *m_parameters;
    if (&parameter == p.type) {
        // ParamState keeps all values as float; apply turns the type back into an index.
        m_grit.change(ParamState::Type, static_cast<float>(p.type->audioValue.load(std::memory_order_relaxed)));
    } else if (&parameter == p.drive) {
        m_grit.change(ParamState::Drive, value(p.drive));
    } else if (&parameter == p.makeUp) {
        m_grit.change(ParamState::MakeUp, value(p.makeUp));
    } else if (&parameter == p.dcBias) {
        m_grit.change(ParamState::Bias, value(p.dcBias));
    } else if (&parameter == p.tone) {
        m_grit.change(ParamState::Tone, value(p.tone));
    } else if (&parameter == p.cutoffLow) {
        m_grit.change(ParamState::CutoffLow, value(p.cutoffLow));
    } else if (&parameter == p.cutoffHigh) {
        m_grit.change(ParamState::CutoffHigh, value(p.cutoffHigh));
    }
}

} // namespace Vesk::Engine
