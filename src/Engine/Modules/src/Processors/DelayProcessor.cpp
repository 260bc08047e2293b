/*
 * Runs a stereo feedback delay and keeps its linked and tempo-synced settings consistent.
 * DelayProcessor turns parameter values into engine units, and react() carries a changed parameter
 * on to VeskDelay. The engine gathers samples into fixed blocks. Each full block filters the loop
 * signal, diffuses it, sends it through the delay lines and mixes the output, then builds the next
 * block's loop signal from the input plus feedback. After a long enough silence at both input and
 * output the engine gates itself and passes over whole silent blocks.
 */
#include "Engine/Processors/DelayProcessor.h"

#include "Engine/Processors/DelaySemantics.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace Vesk::Engine {
namespace {

constexpr float mixRampSeconds = 0.1f;
constexpr float gainRampSeconds = 0.01f;
constexpr float lowestTimeMs = 0.0f;
constexpr float highestTimeMs = 10000.0f;
constexpr float tailSeconds = 1.0f;

// Six entries each, to match the stage count of 6 set in makeChain(). Both sets rise from 0 to 1,
// but their inner values differ, so left and right do not diffuse alike.
constexpr std::array<float, 6> leftStagePositions{0.0f, 0.10268503f, 0.27367043f, 0.48557746f, 0.72937113f, 1.0f};
constexpr std::array<float, 6> rightStagePositions{0.0f, 0.09947371f, 0.26876447f, 0.48070523f, 0.72616512f, 1.0f};

// Relaxed order gives each value on its own and no ordering between parameters, so code here must
// not assume that two values read in a row belong to the same change.
float load(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
bool load(BooleanParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
unsigned load(EnumParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
void store(FloatParameter* p, float v) noexcept { p->audioValue.store(v, std::memory_order_relaxed); }

// std::clamp needs min <= max. The ranges from assignRatioTime() keep this for a positive ratio,
// since they only scale 0 and the highest time.
float limited(float v, MinMax<float> range) noexcept { return std::clamp(v, range.min, range.max); }

} // namespace

// Both channels get the same settings apart from the stage positions: channel 0 takes the left
// set, any other index the right set.
VeskDelay::Chain VeskDelay::makeChain(ProcessingSettings const& settings, std::size_t channel)
{
    Chain chain(settings.sampleRate, settings.blockSize);
    chain.setMinimumLength(171.0f);
    chain.setMaximumLength(1520.0f);
    chain.setActiveStageCount(6);
    chain.setStagePositions(channel == 0 ? leftStagePositions : rightStagePositions);
    chain.scaleDiffusor<true>();
    chain.setFeedback(0.4f);
    chain.calcFeedbacks();
    chain.setDamper(22000.0f); // at or above 20001 Hz: no damping
    chain.setAllPassStartFrequency(9000.0f);
    chain.setAllPassEndFrequency(2000.0f);
    return chain;
}

VeskDelay::VeskDelay(std::uint64_t maximumDelayMs, ProcessingSettings const& settings)
    : m_chains{{makeChain(settings, 0), makeChain(settings, 1)}},
      m_lines{{DSP::DigitalDelay(maximumDelayMs, settings.sampleRate),
               DSP::DigitalDelay(maximumDelayMs, settings.sampleRate)}},
      m_sampleRate(settings.sampleRate)
{
    // Starting values for the ramps: the mix begins fully open and the feedback gains at zero, so
    // the first targets set later are approached from here.
    m_dry.jumpTo(1.0f);
    m_wet.jumpTo(1.0f);
    m_depth.jumpTo(0.0f);
    m_diffuse.jumpTo(0.0f);
    for (auto& gain : m_gains) {
        gain.jumpTo(0.0f);
    }
}

// The ramp length is in samples, 4800 at 48 kHz. The block code moves both ramps a whole block at
// a time, so the gains are constant within a block.
void VeskDelay::setDryWet(float dry, float wet) noexcept
{
    m_dry.retarget(dry, mixRampSeconds * rate);
    m_wet.retarget(wet, mixRampSeconds * rate);
}

void VeskDelay::setTime(std::size_t channel, float seconds) noexcept
{
    m_lines[channel].setDelayTime(seconds);
    // The tail depends on the delay times. Left at an old, shorter value, it would let the gate
    // close while an echo is still travelling through the line.
    updateTail();
}

// Works out how many silent frames must pass before the engine may gate: the longest delay of
// either line plus one second.
void VeskDelay::updateTail() noexcept
{
    float longest = 0.0f;
    for (auto const& line : m_lines) {
        // A line may be moving between delay times, so its current, new and pending times all
        // count. The pending one is in seconds and is turned into samples here.
        longest = std::max({longest, line.currentDelay(), line.newDelay(), line.pendingTime() * rate});
    }
    // With a longest delay of 0.5 s at 48 kHz this is 24000 + 48000 = 72000 frames.
    m_tail = static_cast<std::uint64_t>(longest + tailSeconds * rate);
    resetSilence();
}

// Starts the silence count again, after sound at the input or a change to the loop, so that
// processFixedBlock() needs a full tail of silence before it closes the gate.
void VeskDelay::resetSilence() noexcept
{
    m_silentCount = 0;
    m_outputSilent = false;
    m_inputSilent = false;
}

// Scales the feedback matrix by its spectral radius, the larger magnitude of its two eigenvalues,
// which tells how much the loop can grow per pass. m_matrix keeps the requested values and only
// the ramp targets in m_gains are scaled, so repeated calls do not shrink the gains further.
void VeskDelay::stabiliseFeedbacks() noexcept
{
    using Complex = std::complex<float>;
    float const a = m_matrix[LeftToLeft];
    float const b = m_matrix[RightToRight];
    float const c = m_matrix[RightToLeft];
    float const d = m_matrix[LeftToRight];
    float const trace = a + b;
    // The eigenvalues are (trace ± root) / 2. The value under the root is negative when the cross
    // terms have opposite signs and outweigh the rest, hence the complex type.
    Complex const root = std::sqrt(Complex(trace * trace - 4.0f * (a * b - c * d)));
    float const radius = std::max(std::abs((trace + root) / 2.0f), std::abs((trace - root) / 2.0f));
    float divisor = 1.0f;
    // Below 1 the gains stay as requested. From 1 up to 1.8 the radius is brought to 1: 0.8 on
    // both sides with 0.4 across has radius 1.2, giving gains of 0.667 and 0.333. From 1.8 the
    // division is weaker: four entries of 1 have radius 2, the divisor is about 1.80 and each gain
    // becomes about 0.55.
    if (radius >= 1.8f) {
        divisor = std::pow(radius, 0.85f);
    } else if (radius >= 1.0f) {
        divisor = radius;
    }
    for (std::size_t role = 0; role < m_gains.size(); ++role) {
        m_gains[role].retarget(m_matrix[role] / divisor, gainRampSeconds * rate);
    }
}

void VeskDelay::setModulationDepth(float fraction) noexcept
{
    m_depth.retarget(fraction, mixRampSeconds * rate);
    resetSilence();
}

void VeskDelay::setModulationSpeed(float hertz) noexcept
{
    m_lines[0].setModulationRate(hertz);
    // The right line runs 1% slower, so the two modulations drift apart: at 1 Hz they come back
    // into step after 100 seconds.
    m_lines[1].setModulationRate(0.99f * hertz);
    resetSilence();
}

void VeskDelay::setLowPass(float hertz) noexcept
{
    // The top of the range moves the cutoff to half the sample rate, 24000 Hz at 48 kHz, instead
    // of using the value itself.
    float const f = hertz > 19999.0f ? 0.5f * rate : hertz;
    for (auto& filter : m_lowPass) {
        filter.target = SmoothedOnePole::coefficientFor(f, m_sampleRate);
    }
}

void VeskDelay::setHighPass(float hertz) noexcept
{
    // The bottom of the range becomes a cutoff of 0 Hz. The small margin over 20 also catches a
    // value that rounding has left just above it.
    float const f = hertz <= 20.001f ? 0.0f : hertz;
    for (auto& filter : m_highPass) {
        filter.target = SmoothedOnePole::coefficientFor(f, m_sampleRate);
    }
}

void VeskDelay::setDiffuse(float fraction) noexcept
{
    m_diffuse.retarget(fraction, mixRampSeconds * rate);
    resetSilence();
}

// Adapts calls of any length to the fixed block. Samples go into m_input at m_fill while the same
// positions of m_output, computed from the previous block, go out, so the dry signal too is one
// block late. m_fill carries over between calls.
void VeskDelay::process(float const* inLeft, float const* inRight, float* outLeft, float* outRight,
                        std::size_t frames) noexcept
{
    std::size_t done = 0;
    while (done < frames) {
        // This may take all remaining frames. Then n is 0, the copies do nothing and the loop
        // ends.
        done += skipGatedBlocks(inLeft + done, inRight + done, outLeft + done, outRight + done, frames - done);
        std::size_t const n = std::min(blockLength - m_fill, frames - done);
        // Both inputs are saved before either output is written, so the caller may pass the same
        // buffers for input and output.
        std::copy_n(inLeft + done, n, m_input[0].begin() + m_fill);
        std::copy_n(inRight + done, n, m_input[1].begin() + m_fill);
        std::copy_n(m_output[0].begin() + m_fill, n, outLeft + done);
        std::copy_n(m_output[1].begin() + m_fill, n, outRight + done);
        m_fill += n;
        done += n;
        if (m_fill == blockLength) {
            processFixedBlock();
            m_fill = 0;
        }
    }
}

// Passes over silent blocks while the engine is gated and returns the number of frames handled, a
// multiple of blockLength. It works only at a block boundary, because a partly filled m_input has
// to be completed by process().
std::size_t VeskDelay::skipGatedBlocks(float const* left, float const* right, float* outLeft, float* outRight,
                                       std::size_t frames) noexcept
{
    // A gated block zero-filled the output block, and a skipped one leaves it so.
    if (!m_gated || m_fill != 0) {
        return 0;
    }
    std::size_t const whole = frames - frames % blockLength;
    // A running ramp must still move on through skipped blocks, or it would resume from an old
    // value when sound returns. That rules out the single check of the whole stretch.
    bool const ramping = m_dry.remaining != 0 || m_wet.remaining != 0 || m_depth.remaining != 0 ||
                         m_diffuse.remaining != 0;
    std::size_t done = 0;
    if (!ramping && delayloop::silentRun(left, whole) && delayloop::silentRun(right, whole)) {
        done = whole; // the usual case: the whole stretch in one check, nothing to move on
    } else {
        // Goes block by block and stops at the first one with sound, which process() then collects
        // in the normal way.
        while (done < whole && delayloop::silentRun(left + done, blockLength) &&
               delayloop::silentRun(right + done, blockLength)) {
            advanceBlockRamps();
            done += blockLength;
        }
    }
    m_silentCount += done;
    std::fill_n(outLeft, done, 0.0f);
    std::fill_n(outRight, done, 0.0f);
    return done;
}

void VeskDelay::advanceBlockRamps() noexcept
{
    // Read before the ramps advance: in the block where the depth ramp ends, remaining is already
    // 0 afterwards and the lines would miss the final depth.
    bool const depthRunning = m_depth.remaining != 0;
    m_dry.advance(blockLength);
    m_wet.advance(blockLength);
    m_depth.advance(blockLength);
    m_diffuse.advance(blockLength);
    if (depthRunning) {
        for (auto& line : m_lines) {
            line.setModulationAmount(m_depth.current);
        }
    }
}

// Computes m_output from m_input and the loop signal left by the previous call, then prepares
// m_loop for the next one. Input therefore enters the delay lines one block after it was
// collected.
void VeskDelay::processFixedBlock() noexcept
{
    advanceBlockRamps();

    if (delayloop::silentRun(m_input[0].data(), blockLength) && delayloop::silentRun(m_input[1].data(), blockLength)) {
        m_inputSilent = true;
        m_silentCount += blockLength;
        // The count restarts whenever input or output has sound, so it measures silence at both
        // ends. Reaching m_tail means that whatever the lines held has had time to come out.
        // m_outputSilent still describes the previous block here.
        m_gated = m_outputSilent && m_tail <= m_silentCount;
        if (m_gated) {
            for (auto& channel : m_output) {
                channel.fill(0.0f);
            }
            return;
        }
    } else {
        resetSilence();
        m_gated = false;
    }

    // The loop filters of both channels in one pass: four independent recurrences.
    for (std::size_t i = 0; i < blockLength; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            m_loop[c][i] = m_highPass[c].highPass(m_lowPass[c].lowPass(m_loop[c][i]));
        }
    }

    float const dry = m_dry.current;
    float const wet = m_wet.current;
    float const diffuse = m_diffuse.current;
    for (std::size_t c = 0; c < 2; ++c) {
        Block const& loop = m_loop[c];
        Block& diffused = m_diffused[c];
        // The chain works in place on a copy, because the undiffused loop signal is still needed
        // for the blend below.
        diffused = loop;
        m_chains[c].processBlock(diffused.data(), diffused.data(), blockLength);
        for (std::size_t i = 0; i < blockLength; ++i) {
            // A linear blend: a diffuse value of 0.25 keeps 75% of the plain loop signal and takes
            // 25% from the chain.
            diffused[i] = loop[i] * (1.0f - diffuse) + diffused[i] * diffuse;
        }
        auto& line = m_lines[c];
        for (std::size_t i = 0; i < blockLength; ++i) {
            m_delayed[c][i] = line.step(diffused[i]);
        }
        for (std::size_t i = 0; i < blockLength; ++i) {
            m_output[c][i] = m_input[c][i] * dry + m_delayed[c][i] * wet;
        }
    }

    if (delayloop::silentRun(m_output[0].data(), blockLength) && delayloop::silentRun(m_output[1].data(), blockLength)) {
        m_outputSilent = true;
    } else {
        m_outputSilent = false;
        // An echo that is still sounding cancels the frames counted above, even though the input
        // was silent.
        m_silentCount = 0;
    }

    // The next loop signal starts as the undelayed input. The feedback added below comes from the
    // lines' raw output, before the wet gain, so the mix setting does not change how long echoes
    // last.
    m_loop = m_input;
    auto& [left, right] = m_loop;
    auto const& [delayedLeft, delayedRight] = m_delayed;
    // One running ramp sends all four gains through the per-sample path. Otherwise the second loop
    // uses constants.
    bool const ramping = std::any_of(m_gains.begin(), m_gains.end(), [](LinearRamp const& g) { return g.remaining != 0; });
    if (ramping) {
        for (std::size_t i = 0; i < blockLength; ++i) {
            float const ll = m_gains[LeftToLeft].next();
            float const rr = m_gains[RightToRight].next();
            float const rl = m_gains[RightToLeft].next();
            float const lr = m_gains[LeftToRight].next();
            // Each side receives its own delayed signal and the other side's. bounded() is applied
            // to the sum that is stored, so it acts on every pass through the loop.
            left[i] = delayloop::bounded(left[i] + delayedLeft[i] * ll + delayedRight[i] * rl);
            right[i] = delayloop::bounded(right[i] + delayedRight[i] * rr + delayedLeft[i] * lr);
        }
        return;
    }
    float const ll = m_gains[LeftToLeft].current;
    float const rr = m_gains[RightToRight].current;
    float const rl = m_gains[RightToLeft].current;
    float const lr = m_gains[LeftToRight].current;
    for (std::size_t i = 0; i < blockLength; ++i) {
        left[i] = delayloop::bounded(left[i] + delayedLeft[i] * ll + delayedRight[i] * rl);
        right[i] = delayloop::bounded(right[i] + delayedRight[i] * rr + delayedLeft[i] * lr);
    }
}

// m_frame reads the parameter list through m_settings, since the argument has been moved from.
// m_settings must therefore be initialised first.
DelayProcessor::DelayProcessor(std::uint64_t maximumDelayMs, std::shared_ptr<DelayParameters const> settings,
                               ProcessingSettings processing)
    : m_processing(processing),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_engine(maximumDelayMs, processing),
      m_feedback{m_settings->feedbackLeftToLeft, m_settings->feedbackRightToRight, VeskDelay::LeftToLeft,
                 VeskDelay::RightToRight},
      m_crossfeed{m_settings->feedbackLeftToRight, m_settings->feedbackRightToLeft, VeskDelay::LeftToRight,
                  VeskDelay::RightToLeft}
{
    auto const& s = *m_settings;
    m_linkTime = load(s.linkTime);
    // The last values must be loaded before any edit arrives, because reactToPair() puts them back
    // when it refuses a linked change.
    for (Pair* pair : {&m_feedback, &m_crossfeed}) {
        pair->linked = load(pair == &m_feedback ? s.linkFeedback : s.linkCrossfeed);
        pair->lastFirst = load(pair->first);
        pair->lastSecond = load(pair->second);
    }
    m_sync = load(s.tempoSync);

    setMix();
    m_engine.setTime(0, load(s.leftTime) / 1000.0f);
    m_engine.setTime(1, load(s.rightTime) / 1000.0f);
    for (Pair const* pair : {&m_feedback, &m_crossfeed}) {
        m_engine.setMatrixEntry(pair->firstRole, load(pair->first) / 100.0f);
        m_engine.stabiliseFeedbacks();
        m_engine.setMatrixEntry(pair->secondRole, load(pair->second) / 100.0f);
        m_engine.stabiliseFeedbacks();
    }
    // These parameters reach the engine through the same conversions as later edits. None of their
    // branches uses the playhead, so null will do.
    for (auto const* parameter : {s.modulationDepth, s.modulationSpeed, s.lowPass, s.highPass, s.diffuse}) {
        react(*parameter, nullptr);
    }
    // Ratio and differences are taken from the loaded values, so a link that is already on holds
    // the relation those values have.
    if (m_linkTime) {
        assignRatioTime();
    }
    for (Pair* pair : {&m_feedback, &m_crossfeed}) {
        if (pair->linked) {
            assignRatio(*pair);
        }
    }
}

void DelayProcessor::process(ProcessingInfo const& info) noexcept
{
    // A new tempo is applied before rendering, so this call already uses the new times. With sync
    // off the tempo is not read here; react() reads it when sync is switched on.
    if (m_sync && readHostTempo(info.playhead)) {
        assignTempo();
    }
    // At most blockSize frames are rendered per call. render() gets offsets into the host buffers,
    // and react() gets the changed parameter.
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) { render(info, start, count); },
        [&](BaseParameter const& parameter) { react(parameter, info.playhead); });
    m_frame.publish(info.notifications);
}

void DelayProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    // Without two outputs nothing is rendered and the engine's state stands still.
    if (info.audioOutputs == nullptr || info.audioOutputs->size() < 2) {
        return;
    }
    float* outLeft = (*info.audioOutputs)[0].buffer->data() + start;
    float* outRight = (*info.audioOutputs)[1].buffer->data() + start;
    if (info.audioInputs == nullptr || info.audioInputs->size() < 2) {
        std::array<float, VeskDelay::blockLength> const silence{}; // no input pins: silent input
        // The engine still runs on silence, so echoes already in the lines can ring out. The array
        // holds one block, hence the pieces.
        for (std::uint64_t done = 0; done < count; done += silence.size()) {
            auto const n = std::min<std::uint64_t>(silence.size(), count - done);
            m_engine.process(silence.data(), silence.data(), outLeft + done, outRight + done, n);
        }
        return;
    }
    m_engine.process((*info.audioInputs)[0].buffer->data() + start, (*info.audioInputs)[1].buffer->data() + start,
                     outLeft, outRight, count);
}

// Finds the parameter by address and applies its current value. Time edits depend on two modes:
// sync wins over link, and without either only the edited side changes.
void DelayProcessor::react(BaseParameter const& parameter, Transport::PlayheadInfo const* playhead) noexcept
{
    auto const& s = *m_settings;
    auto const syncedChange = [&] {
        readHostTempo(playhead);
        assignTempo();
    };
    if (&parameter == s.mix) {
        setMix();
    } else if (&parameter == s.leftTime || &parameter == s.rightTime) {
        bool const left = &parameter == s.leftTime;
        if (m_sync) {
            // While synced, a direct time edit is overwritten: setTimes() stores the division's
            // time back into the parameter.
            syncedChange();
        } else if (!m_linkTime) {
            m_engine.setTime(left ? 0 : 1, load(left ? s.leftTime : s.rightTime) / 1000.0f);
        } else if (left) {
            // The partner is limited first and the edited side is then derived from it, so both
            // stay in range and keep the ratio. At ratio 2, moving the right time to 6000 ms asks
            // for 12000 on the left; that is cut to 10000 and the right comes back as 5000.
            float const right = limited(load(s.leftTime) / m_ratio, m_rightRange);
            setTimes(limited(m_ratio * right, m_leftRange), right);
        } else {
            float const leftMs = limited(load(s.rightTime) * m_ratio, m_leftRange);
            setTimes(leftMs, limited(leftMs / m_ratio, m_rightRange));
        }
    } else if (&parameter == s.tempoSync) {
        m_sync = load(s.tempoSync);
        if (m_sync) {
            syncedChange();
        }
    } else if (&parameter == s.leftDivision || &parameter == s.rightDivision) {
        if (m_sync) {
            syncedChange();
        }
    } else if (&parameter == s.linkTime) {
        if (m_sync) {
            // Linking is refused while synced, because the divisions set both times. The parameter
            // is put back to off so that it agrees with m_linkTime.
            s.linkTime->audioValue.store(false, std::memory_order_relaxed);
            m_linkTime = false;
        } else {
            m_linkTime = load(s.linkTime);
            if (m_linkTime) {
                assignRatioTime();
            }
        }
    } else if (&parameter == s.feedbackLeftToLeft || &parameter == s.feedbackRightToRight) {
        reactToPair(m_feedback, &parameter == m_feedback.first);
    } else if (&parameter == s.feedbackLeftToRight || &parameter == s.feedbackRightToLeft) {
        reactToPair(m_crossfeed, &parameter == m_crossfeed.first);
    } else if (&parameter == s.linkFeedback || &parameter == s.linkCrossfeed) {
        Pair& pair = &parameter == s.linkFeedback ? m_feedback : m_crossfeed;
        pair.linked = load(static_cast<BooleanParameter const*>(&parameter));
        // The difference is taken anew each time a link is switched on, so edits made while
        // unlinked are respected.
        if (pair.linked) {
            assignRatio(pair);
        }
    } else if (&parameter == s.modulationDepth) {
        m_engine.setModulationDepth(load(s.modulationDepth) / 250.0f);
    } else if (&parameter == s.modulationSpeed) {
        m_engine.setModulationSpeed(load(s.modulationSpeed));
    } else if (&parameter == s.lowPass) {
        m_engine.setLowPass(load(s.lowPass));
    } else if (&parameter == s.highPass) {
        m_engine.setHighPass(load(s.highPass));
    } else if (&parameter == s.diffuse) {
        m_engine.setDiffuse(load(s.diffuse) / 100.0f);
    }
}

// Applies an edit to one of two feedback amounts. When linked, both move together with the
// difference first - second held constant, or the edit is refused.
void DelayProcessor::reactToPair(Pair& pair, bool firstChanged) noexcept
{
    FloatParameter* changed = firstChanged ? pair.first : pair.second;
    float const value = load(changed);
    if (!pair.linked) {
        m_engine.setMatrixEntry(firstChanged ? pair.firstRole : pair.secondRole, value / 100.0f);
        m_engine.stabiliseFeedbacks();
        (firstChanged ? pair.lastFirst : pair.lastSecond) = value;
        return;
    }
    // With 60 and 40 the difference is 20: moving first to 70 gives second 50, while moving first
    // to 10 would need -10.
    float const partner = firstChanged ? value - pair.difference : pair.difference + value;
    // The negated test also refuses a NaN. The edited parameter returns to its last accepted value
    // and the engine is left alone.
    if (!(partner >= 0.0f && partner <= 100.0f)) {
        store(changed, firstChanged ? pair.lastFirst : pair.lastSecond);
        return;
    }
    store(firstChanged ? pair.second : pair.first, partner);
    pair.lastFirst = firstChanged ? value : partner;
    pair.lastSecond = firstChanged ? partner : value;
    m_engine.setMatrixEntry(pair.firstRole, pair.lastFirst / 100.0f);
    m_engine.stabiliseFeedbacks();
    m_engine.setMatrixEntry(pair.secondRole, pair.lastSecond / 100.0f);
    m_engine.stabiliseFeedbacks();
}

void DelayProcessor::setMix() noexcept
{
    auto const [dry, wet] = delayloop::dryWetOf(load(m_settings->mix));
    m_engine.setDryWet(dry, wet);
}

// Stores the times back as well, so the parameters show what the engine plays even when a link, a
// limit or the tempo chose the value.
void DelayProcessor::setTimes(float leftMs, float rightMs) noexcept
{
    m_engine.setTime(0, leftMs / 1000.0f);
    m_engine.setTime(1, rightMs / 1000.0f);
    store(m_settings->leftTime, leftMs);
    store(m_settings->rightTime, rightMs);
}

// Fixes the left/right ratio and the range each side may use so that its partner stays within
// 10000 ms. 600 and 300 ms give ratio 2, with the left up to 10000 and the right up to 5000.
void DelayProcessor::assignRatioTime() noexcept
{
    // The ratio is divided by later as well as multiplied, so neither time may enter it as zero.
    // Two zero times give a ratio of 1.
    auto const nonZero = [](float ms) { return ms == 0.0f ? 1e-10f : ms; };
    float const a = nonZero(load(m_settings->leftTime)) / nonZero(load(m_settings->rightTime));
    m_ratio = a;
    if (a >= 1.0f) {
        m_leftRange = {lowestTimeMs * a, highestTimeMs};
        m_rightRange = {lowestTimeMs, highestTimeMs / a};
    } else {
        m_leftRange = {lowestTimeMs, a * highestTimeMs};
        m_rightRange = {lowestTimeMs / a, highestTimeMs};
    }
}

void DelayProcessor::assignRatio(Pair& pair) noexcept { pair.difference = load(pair.first) - load(pair.second); }

// Derives both times from their divisions at the last tempo read. Results outside the time range
// are moved to its nearest end.
void DelayProcessor::assignTempo() noexcept
{
    if (!m_sync) {
        return;
    }
    auto const& s = *m_settings;
    auto const synced = [&](EnumParameter const* division) {
        float const ms = DelaySemantics::millisecondsAt(load(division), m_tempo);
        if (!(ms <= highestTimeMs)) {
            return highestTimeMs; // also a NaN
        }
        return std::max(ms, lowestTimeMs);
    };
    setTimes(synced(s.leftDivision), synced(s.rightDivision));
}

// Returns true only when a finite tempo differs from the stored one, which spares process() from
// setting the times on every call. In other cases m_tempo keeps its value, so a missing playhead
// does not disturb the synced times.
bool DelayProcessor::readHostTempo(Transport::PlayheadInfo const* playhead) noexcept
{
    if (playhead == nullptr) {
        return false;
    }
    auto const bpm = static_cast<float>(playhead->bpm);
    if (!std::isfinite(bpm) || bpm == m_tempo) {
        return false;
    }
    m_tempo = bpm;
    return true;
}

} // namespace Vesk::Engine
