/*
 * Turns a stereo block into reverberated sound and blends it with the input. Loading a program
 * copies its row into `m_program`, and the settings methods combine that copy with separately held
 * user factors (decay, growth, size, tone) before pushing the results into the delay networks,
 * diffusors and filters. `render` then pulls samples through those objects, using slices of one
 * preallocated work vector between stages. Diffusor resets write the plain program feedbacks, so
 * the decay adjustments have to run after them. Settings and rendering share this state without
 * locks, so they belong on one thread once construction is done.
 */
#pragma once

#include "Engine/Processors/Gain.h"
#include "Engine/Processors/Reverb/ReverbTables.h"

#include "DSP/Biquad.h"
#include "DSP/DelayLines.h"
#include "DSP/Delays/DiffusorDelayChain.h"
#include "DSP/Delays/FDNReverbModulation.h"
#include "DSP/Delays/PitchshiftDelayTD.h"
#include "DSP/Delays/PrimeSet.h"
#include "DSP/Filter/BiquadFilterRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace Vesk::Engine {

namespace reverb {

/// The pair (c1, c2) of an angle x: (1, 0) at x ≤ −1, (0, 1) at x ≥ 1, else
/// ((cos θ − sin θ)·0.70710677, (cos θ + sin θ)·0.70710677) with θ = x·π/4.
/// Sets the wet cross-mix from the program's angle and the effect-depth pair.
struct MixPair {
    float first = 0.0f;
    float second = 0.0f;

    static MixPair ofAngle(float x) noexcept
    {
        // The ends are returned as exact constants, so a fully closed side is a true 0 and not a
        // rounding residue of cos − sin.
        if (x <= -1.0f) {
            return {1.0f, 0.0f};
        }
        if (x >= 1.0f) {
            return {0.0f, 1.0f};
        }
        // In between, the squares of the pair add up to 1, which keeps the power constant. For x =
        // 0 both are 0.7071; for x = 0.5, θ = π/8 and the pair is about (0.383, 0.924).
        float const theta = x * std::numbers::pi_v<float> / 4.0f;
        float const c = std::cos(theta);
        float const s = std::sin(theta);
        return {(c - s) * 0.70710677f, (c + s) * 0.70710677f};
    }
};

/// exp(−2π·f/fs) in single precision.
inline float onePoleCoefficient(float hz, float sampleRate) noexcept
{
    // Higher cutoffs give smaller coefficients: 1000 Hz at 48 kHz gives about 0.877. The result is
    // the weight of the old state, and 1 minus it is the weight of the new sample, so the low-pass
    // has unity gain for a constant input.
    return std::exp(-2.0f * std::numbers::pi_v<float> * hz / sampleRate);
}

/// The soft-saturating crossover: one one-pole low-pass whose output (or the
/// rest of its input, for the high band) is scaled by a gain.
struct CrossoverFilter {
    explicit CrossoverFilter(float rate) noexcept : sampleRate(rate) {}

    // Also puts the gain back to 1 but keeps `state`, so a program change moves the cutoff without
    // clearing the filter's memory. A gain other than 1 has to be set after this call.
    void setCutoff(float hz) noexcept
    {
        cutoff = hz;
        coefficient = onePoleCoefficient(hz, sampleRate);
        gain = 1.0f;
    }

    float sampleRate;
    float cutoff = 1000.0f;
    float coefficient = 0.5f;
    float gain = 1.0f;
    float state = 0.0f;
};

/// One channel's tone stage: one-pole high-pass, peaking biquad, four cascaded
/// one-pole low-passes with one coefficient.
struct ToneStage {
    // The starting 50 Hz high-pass follows the same half-rate rule as `setHighPass`. The low-pass
    // coefficient keeps its 0.5 default until `setLowPass` is called.
    explicit ToneStage(float rate) noexcept
        : sampleRate(rate),
          highPassCoefficient(50.0f < 0.5f * rate ? onePoleCoefficient(50.0f, rate) : 0.0f),
          peak(rate)
    {
    }

    void setHighPass(float hz) noexcept
    {
        // At or above half the sample rate the coefficient becomes 0. The state then equals the
        // current sample, and subtracting it leaves nothing to pass on, as expected of a high-pass
        // above the usable band.
        highPassCoefficient = hz < 0.5f * sampleRate ? onePoleCoefficient(hz, sampleRate) : 0.0f;
    }
    void setLowPass(float hz) noexcept { lowPassCoefficient = onePoleCoefficient(hz, sampleRate); }

    // Works in place and carries the filter states over to the next block, so a signal may be cut
    // into blocks of any length without a seam.
    void process(float* x, std::size_t n) noexcept
    {
        float const h = highPassCoefficient;
        float const l = lowPassCoefficient;
        for (std::size_t i = 0; i < n; ++i) {
            // The high-pass is formed by subtraction: the state tracks the slow part of the input,
            // and the input minus that state goes to the peak filter. The state has to be updated
            // first, as the current sample is part of it.
            highPassState = h * highPassState + (1.0f - h) * x[i];
            float y = peak.step(x[i] - highPassState);
            // Each pass feeds its output to the next through `y`, so the order of the states
            // matters. With a coefficient of 0.5 and cleared states, a single 1 leaves the four
            // stages as 0.5, 0.25, 0.125 and 0.0625.
            for (float& s : lowPassStates) {
                s = l * s + (1.0f - l) * y;
                y = s;
            }
            x[i] = y;
        }
    }

    float sampleRate;
    float lowPassCoefficient = 0.5f;
    std::array<float, 4> lowPassStates{};
    float highPassCoefficient;
    float highPassState = 0.0f;
    DSP::PeakBiquad peak;
};

/// The 9600-sample (0.2 s at 48 kHz) gain glide of dry, wet and early reflections.
struct GainGlide {
    static constexpr float length = 9600.0f;

    /// Restarts towards `target` from where it stands, or stops when it is there.
    void setTarget(float target) noexcept
    {
        // The comparison is with the present value, not the previous target. Calling again with
        // the same target while the glide is under way therefore begins a new ramp of full length
        // over the gap that is left.
        if (target != ramp.current) {
            ramp.start(target, length);
        } else {
            ramp.stop();
        }
    }

    LinearRamp ramp;
};

} // namespace reverb

/// The stereo algorithmic reverb: input diffusion and predelay per channel, an
/// optional pitch-shifting stage on the mono sum, a saturating two-band
/// crossover into two feedback delay networks, output diffusion with the early
/// reflections added back, tone stages, low and high shelves and a cross-mix
/// against the dry signal. Built on the message thread; every other operation
/// runs on the audio thread, allocates nothing and cannot throw.
///
/// `MaxLine` is the longest network line and pitch-shifter buffer, `Lines` the
/// number of lines per network.
template <std::size_t MaxLine, std::size_t Lines>
class VeskReverb {
public:
    using Program = Reverb::ProgramRecord;
    using Network = DSP::FDNReverbModulation<MaxLine, Lines>;
    using InputDiffusor = DSP::DiffusorDelayChain<5000, 20>;
    using EffectDiffusor = DSP::DiffusorDelayChain<2000, 8>;
    using OutputDiffusor = DSP::DiffusorDelayChain<25000, 20>;
    using PitchShifter = DSP::PitchshiftDelayTD<MaxLine, 16>;
    using Predelay = DSP::CrossfadeDelay<12000, 2048>;

    // Network line lengths are computed from this constant, while filter coefficients and sweep
    // increments use the rate passed to the constructor.
    static constexpr float engineRate = 48000.0f;
    // About −96 dB.
    static constexpr float networkSilence = 1.585e-5f;
    // About −120 dB; compared with the magnitude of single samples, not with an average.
    static constexpr float tailSilence = 1e-6f;
    // Larger than any table index, so `setProgramImpl` rejects it as a request, and every real row
    // counts as different from it.
    static constexpr unsigned noProgram = std::numeric_limits<unsigned>::max();
    static constexpr std::uint64_t primeMinimum = 101;

    VeskReverb(float sampleRate, std::size_t blockSize)
        : m_predelay{},
          m_inputDiffusor{InputDiffusor(sampleRate, blockSize), InputDiffusor(sampleRate, blockSize)},
          m_effectDiffusor(sampleRate, blockSize),
          m_shifter(sampleRate),
          m_crossover{reverb::CrossoverFilter(sampleRate), reverb::CrossoverFilter(sampleRate)},
          m_network{Network(sampleRate), Network(sampleRate)},
          m_outputDiffusor{OutputDiffusor(sampleRate, blockSize), OutputDiffusor(sampleRate, blockSize)},
          m_tone{reverb::ToneStage(sampleRate), reverb::ToneStage(sampleRate)},
          m_lowShelf(sampleRate),
          m_highShelf(sampleRate),
          m_blockSize(blockSize),
          m_work(WorkBuffers * blockSize, 0.0f),
          m_sampleRate(sampleRate)
    {
        // The ramps jump to their starting values so that the first block does not fade in from
        // elsewhere. Dry and wet stand at equal power until `setMix` gives them targets.
        m_dry.ramp.jumpTo(0.70710677f);
        m_wet.ramp.jumpTo(0.70710677f);
        m_early.ramp.jumpTo(1.0f);
        for (auto& line : m_predelay) {
            line.setDelayInSamples(0, true);
        }
        // Eight stages with lengths from 102 to 603 samples. Program loads do not touch this
        // diffusor, so these values, the damper and the zero modulation depth stay for the life of
        // the object.
        m_effectDiffusor.template resetDiffusorImpl<true>(8, 0.65f, 0.2f, 102.0f, 603.0f);
        m_effectDiffusor.setDamper(6000.0f);
        m_effectDiffusor.setModulationDepth(0.0f);
        // Has to come before the program load: both write the voices' sweep rate, depth and
        // increment, and the program's values are the ones meant to remain. The grain lengths set
        // here are left alone by the load.
        setUpShifter();
        // `m_programIndex` still holds `noProgram`, so row 0 is not mistaken for a program that is
        // already selected. Lengths are set at once because there is no earlier sound to fade
        // from.
        setProgramImpl<true>(0);
    }

    // ---- settings (part of the processor's parameter mapping) ---------------------------

    /// Loads row `index` of the program table (nothing when it is selected already).
    template <bool Immediate = false>
    void setProgramImpl(unsigned index) noexcept
    {
        // An index past the table is ignored and the current program stays. The equality test
        // keeps a repeated request from resetting the diffusors and dropping a modulation depth
        // set since the last load.
        if (index == m_programIndex || index >= Reverb::c_progSet.size()) {
            return;
        }
        m_programIndex = index;
        loadProgram<Immediate>(Reverb::c_progSet[index]);
    }

    /// Loads any program record as `setProgramImpl` loads a row; the selected
    /// index then names no row. For trying out programs.
    template <bool Immediate = false>
    void loadProgramRecord(Program const& program) noexcept
    {
        // Cleared so that a later `setProgramImpl` loads its row even if it is the one that was
        // selected before this call.
        m_programIndex = noProgram;
        loadProgram<Immediate>(program);
    }

    /// Network modulation, diffusor and shifter modulation, cross-mix and tank gain from the program.
    void applyGlobalValues() noexcept
    {
        float const depth = m_program.modulationDepth;
        float const rate = m_program.modulationRate;
        for (auto& network : m_network) {
            for (std::size_t k = 0; k < Network::modulatedLines; ++k) {
                auto& line = network.modulatedLine(k);
                // The modulated lines get staggered rates so they do not move in step: the
                // program's rate times 1, 1.25, 1.5 and so on.
                line.setModulationRate(rate * (1.0f + static_cast<float>(k) / 4.0f));
                // The same factor of 250 as in `adjustModulation`. A program load passes through
                // here and replaces a depth set there, so a user's depth has to be applied again
                // afterwards.
                line.setModulationDepth(250.0f * depth);
            }
        }
        forEachDiffusor([depth](auto& diffusor) { diffusor.setModulationDepth(depth); });
        // Each voice sweeps 2% slower than the one before it, voice i running at rate · 0.98^i.
        // The increment is the part of a sweep cycle covered per sample and has to be updated
        // together with the rate.
        float tapRate = rate;
        for (auto& voice : m_shifter.voices()) {
            voice.sweepRate = tapRate;
            voice.sweepDepth = depth;
            voice.sweepIncrement = tapRate / m_sampleRate;
            tapRate *= 0.98f;
        }
        auto const pair = reverb::MixPair::ofAngle(m_program.crossMixAngle);
        m_crossMix = {pair.first, pair.second};
        m_tankInputGain = m_program.tankInputGain;
    }

    /// Network line lengths from the program's sizes, the size spread, the
    /// line-length curve and the relative size: distinct primes of at least 101.
    template <bool Immediate = false>
    void computeAndSetFDNSizes() noexcept
    {
        float const a = m_program.lowBandSize;
        float const b = m_program.highBandSize;
        float const spread = m_program.sizeSpread;
        // Sized for both networks because the last branch draws one common set of 2 · `Lines`
        // primes. Fixed arrays keep this free of allocation, as it also runs on the audio thread.
        std::array<std::uint64_t, 2 * Lines> raw{};
        std::array<std::uint64_t, 2 * Lines> primes{};
        // With a spread of exactly 1 the raw lengths of a network are all equal. Asking for
        // distinct primes would pull them apart, so one prime is found per network and given to
        // each of its lines.
        if (spread == 1.0f) {
            for (std::size_t n = 0; n < 2; ++n) {
                raw[0] = nearest(engineRate * (n == 0 ? a : b) * m_relativeSize / 330.0f);
                primeSet(raw.data(), primes.data(), 1);
                for (std::size_t k = 0; k < Lines; ++k) {
                    m_network[n].setLineLength(k, primes[0], Immediate);
                }
            }
            return;
        }
        // Line k gets size · (1 + (spread − 1) · curve) · 48000 / 330 samples, times the relative
        // size. With size 1, spread 3 and relative size 1, the first line (curve 0) is 145 samples
        // and the last (curve 1) is 436 before the move to primes. `m_lineCurve` has to be filled
        // before this runs.
        auto rawLengths = [&](float size, std::uint64_t* out) {
            for (std::size_t k = 0; k < Lines; ++k) {
                out[k] = nearest(engineRate * m_relativeSize * size * (1.0f + (spread - 1.0f) * m_lineCurve[k]) / 330.0f);
            }
        };
        // Sizes at least 0.1 apart are handled separately: lengths are distinct within a network,
        // but the two sets are not compared with each other.
        if (std::fabs(a - b) >= 0.1f) {
            for (std::size_t n = 0; n < 2; ++n) {
                rawLengths(n == 0 ? a : b, raw.data());
                primeSet(raw.data(), primes.data(), Lines);
                for (std::size_t k = 0; k < Lines; ++k) {
                    m_network[n].setLineLength(k, primes[k], Immediate);
                }
            }
            return;
        }
        // For nearly equal sizes the networks would land on the same primes, so a single set is
        // drawn for both. Dealing it out in turn, p0, p2, … to the low band and p1, p3, … to the
        // high band, keeps the lengths distinct across the networks and gives both a similar
        // range.
        rawLengths(a, raw.data());
        rawLengths(b, raw.data() + Lines);
        primeSet(raw.data(), primes.data(), 2 * Lines);
        for (std::size_t k = 0; k < Lines; ++k) {
            m_network[0].setLineLength(k, primes[2 * k], Immediate);
            m_network[1].setLineLength(k, primes[2 * k + 1], Immediate);
        }
    }

    /// Network decays with the decay factor; diffusor feedbacks with the growth.
    void applyDecayAdjustments() noexcept
    {
        // Starts from the values in `m_program`, not from what the networks and diffusors hold
        // now, so repeated calls do not compound. A decay of 2000 ms with a factor of 0.5 gives
        // 1000 ms however often this runs.
        for (std::size_t c = 0; c < 2; ++c) {
            m_network[c].setDecayInMilliseconds((c == 0 ? m_program.lowBandDecay : m_program.highBandDecay) *
                                                m_decayFactor);
            grow(m_inputDiffusor[c], m_program.inputFeedback);
            grow(m_outputDiffusor[c], m_program.outputFeedback);
        }
    }

    /// Diffusor and network damping from the program and the tone factor.
    void setDampers() noexcept
    {
        // The full factor is used here, unlike the tone stages' low-pass, which follows only a
        // quarter of its change. A factor of 0.5 halves each damping frequency.
        float const t = m_toneFactor;
        for (std::size_t c = 0; c < 2; ++c) {
            m_inputDiffusor[c].setDamper(m_program.inputDamping * t);
            m_outputDiffusor[c].setDamper(m_program.outputDamping * t);
            m_network[c].setDamping(m_program.networkDamping * t);
        }
    }

    /// "Modulation Depth" / 100: the networks' modulated lines and the diffusors; rates stay.
    void adjustModulation(float x) noexcept
    {
        // The effect stage is left out: the shifter's voices keep the program's depth and the
        // effect diffusor stays unmodulated.
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t k = 0; k < Network::modulatedLines; ++k) {
                m_network[c].modulatedLine(k).setModulationDepth(250.0f * x);
            }
            m_inputDiffusor[c].setModulationDepth(x);
            m_outputDiffusor[c].setModulationDepth(x);
        }
    }

    /// "Size" / 100: network lengths and diffusor lengths scaled, cross-faded.
    void adjustRelativeSizeImpl(float x) noexcept
    {
        // Stored before the network lengths are computed, since `computeAndSetFDNSizes` reads the
        // member.
        m_relativeSize = x;
        computeAndSetFDNSizes<false>();
        Program const& p = m_program;
        float const inShortest = static_cast<float>(p.inputShortest);
        float const outShortest = static_cast<float>(p.outputShortest);
        // The second channel has a different shortest stage (0.8 times for input, 1.05 times for
        // output) but the same longest one, so left and right diffuse differently. With a shortest
        // stage of 100 samples, a ratio of 6 and x = 0.5, the left input runs from 50 to 300
        // samples and the right from 40 to 300.
        m_inputDiffusor[0].template resetDiffusorImpl<false>(p.inputStages, p.inputFeedback, p.inputCurve,
                                                            x * inShortest, x * inShortest * p.inputRatio);
        m_outputDiffusor[0].template resetDiffusorImpl<false>(p.outputStages, p.outputFeedback, p.outputCurve,
                                                             x * outShortest, x * outShortest * p.outputRatio);
        m_inputDiffusor[1].template resetDiffusorImpl<false>(p.inputStages, p.inputFeedback, p.inputCurve,
                                                            0.8f * x * inShortest, x * inShortest * p.inputRatio);
        m_outputDiffusor[1].template resetDiffusorImpl<false>(p.outputStages, p.outputFeedback, p.outputCurve,
                                                             1.05f * x * outShortest, x * outShortest * p.outputRatio);
        // The resets above wrote the program's plain feedbacks, so the growth has to be put back
        // on top of them.
        applyDecayAdjustments();
    }

    /// "Growth" / 100, then the decay adjustments.
    void setGrowth(float g) noexcept
    {
        m_growth = g;
        applyDecayAdjustments();
    }

    /// 10^("Decay" / 100), then the decay adjustments.
    void setDecayFactor(float d) noexcept
    {
        m_decayFactor = d;
        applyDecayAdjustments();
    }

    /// "Tone" / 100: both tone stages and the dampers.
    void setToneFactor(float t) noexcept
    {
        m_toneFactor = t;
        setToneStages();
        setDampers();
    }

    /// Row `index` of the pitch-set table: the effect stage runs unless it is 0.
    void setEffectType(unsigned index) noexcept
    {
        if (index >= Reverb::c_pitchSet.size()) {
            return;
        }
        auto const& set = Reverb::c_pitchSet[index];
        // Row 0 switches the stage off, but its shifts and feedback are still written below, so
        // the voices always match the selected row.
        m_effectOn = index != 0;
        auto voices = m_shifter.voices();
        for (std::size_t i = 0; i < set.shifts.size(); ++i) {
            // 1.0594631 is the twelfth root of 2, one semitone: a shift of 12 gives a speed of 2,
            // −12 gives 0.5 and 0 gives 1.
            float const ratio = std::pow(1.0594631f, set.shifts[i]);
            voices[i].speed = ratio;
            // Voices i and i + 8 share a shift but have different grain lengths and sweep rates,
            // so each pitch is carried by two unlike voices. The shifter needs at least sixteen
            // voices for this.
            voices[i + set.shifts.size()].speed = ratio;
        }
        m_shifter.setFeedback(set.feedback);
    }

    /// "Effect Depth" / 100: the effect-depth pair of the angle 1 − 2·depth.
    void setEffectDepth(float depth) noexcept
    {
        // Depth 0 gives the pair (0, 1), the unshifted signal alone; depth 1 gives (1, 0), the
        // effect alone; 0.5 gives 0.7071 for both. `render` applies the first value to the effect
        // and the second to the mono sum.
        auto const pair = reverb::MixPair::ofAngle(1.0f - 2.0f * depth);
        m_effectDepth = {pair.first, pair.second};
        m_shifter.setMixGains(0.0f, 1.0f);
    }

    /// "Mix" / 100 (read before every sub-block): dry and wet targets.
    void setMix(float m) noexcept
    {
        // One side stays at full level while the other fades: m = 0.25 gives wet 0.5 and dry 1, m
        // = 0.75 gives wet 1 and dry 0.5, and at 0.5 both are 1, so the two halves join without a
        // step.
        m_wetGain = m > 0.5f ? 1.0f : 2.0f * m;
        m_dryGain = m < 0.5f ? 1.0f : 2.0f - 2.0f * m;
        m_wet.setTarget(m_wetGain * m_wetAdjustGain);
        m_dry.setTarget(m_dryGain);
    }

    /// The early-reflection gain (0 at the level floor), read before every sub-block.
    void setEarlyReflectionGain(float gain) noexcept { m_early.setTarget(gain); }

    /// 10^("Wet Adjust" / 20), applied to the wet target.
    void setWetAdjustGain(float gain) noexcept
    {
        m_wetAdjustGain = gain;
        // `setMix` forms the same product from the stored factors, so the two setters may be
        // called in either order.
        m_wet.setTarget(m_wetGain * m_wetAdjustGain);
    }

    DSP::Filter::LowShelfRenderer& lowShelf() noexcept { return m_lowShelf; }
    DSP::Filter::HighShelfRenderer& highShelf() noexcept { return m_highShelf; }

    /// Both predelay lines: cross-faded, or at once (at construction).
    void setPredelayInSamples(std::uint64_t samples, bool immediate) noexcept
    {
        for (auto& line : m_predelay) {
            line.setDelayInSamples(samples, immediate);
        }
    }

    // ---- rendering ------------------------------------------------------------------------

    /// Renders n ≤ block size samples. Returns whether the wet signal (after the
    /// shelves) stayed below 1e-6 throughout. Zero samples touch nothing.
    bool render(float const* inLeft, float const* inRight, float* outLeft, float* outRight, std::size_t n) noexcept
    {
        if (n == 0) {
            return false;
        }
        // Work buffers hold `m_blockSize` samples each. A longer request is cut short, and the
        // outputs beyond that point are not written, so callers have to split long blocks
        // themselves.
        n = std::min(n, m_blockSize);
        float* diffused[2] = {buffer(DiffusedLeft), buffer(DiffusedRight)};
        float* wet[2] = {buffer(WetLeft), buffer(WetRight)};
        float* mono = buffer(Mono);
        float* effect = buffer(Effect);
        float* bands[2] = {buffer(LowBand), buffer(HighBand)};
        float* sums[2] = {buffer(SumA), buffer(SumB)};
        float const* inputs[2] = {inLeft, inRight};

        // Input diffusion and predelay, scaled into the tank.
        for (std::size_t c = 0; c < 2; ++c) {
            m_inputDiffusor[c].processBlock(inputs[c], diffused[c], n);
            auto& line = m_predelay[c];
            float* d = diffused[c];
            for (std::size_t i = 0; i < n; ++i) {
                // The scaled, predelayed signal stays in `diffused` until the early reflections
                // are added, so predelay and tank gain act on those as well as on the networks.
                d[i] = line.step(d[i]) * m_tankInputGain;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            // The sum is not halved: equal channels come out twice as large, which then drives the
            // saturation below harder.
            mono[i] = diffused[0][i] + diffused[1][i];
        }

        if (m_effectOn) {
            // Called once per `render`, not once per sample, and ahead of the block it applies to.
            m_shifter.advanceReadOffsets();
            float const shifted = m_shifter.shiftedGain();
            float const direct = m_shifter.directGain();
            m_shifter.processBlock(mono, effect, n);
            for (std::size_t i = 0; i < n; ++i) {
                float w = effect[i] * shifted;
                if (direct != 0.0f) {
                    w += mono[i] * direct;
                }
                effect[i] = w;
            }
            m_effectDiffusor.processBlock(effect, effect, n);
            for (std::size_t i = 0; i < n; ++i) {
                // Only `mono` is replaced, so the networks hear the pitched signal while the early
                // reflections, taken from `diffused`, stay unshifted.
                mono[i] = effect[i] * m_effectDepth[0] + mono[i] * m_effectDepth[1];
            }
        }

        if (m_program.networkInputLevel > networkSilence) {
            auto& low = m_crossover[0];
            auto& high = m_crossover[1];
            for (std::size_t i = 0; i < n; ++i) {
                float const x = mono[i];
                // Limits the network input to within ±1 while leaving quiet signals nearly linear:
                // 0.1 becomes about 0.0995, 1 becomes 0.707 and 3 becomes 0.949.
                float const y = x / std::sqrt(x * x + 1.0f);
                // Both filters get the same input and cutoff, so with gains of 1 their states
                // agree and the two bands add up to `y` again. Giving them different cutoffs would
                // leave a gap or an overlap around the crossover.
                low.state = low.coefficient * low.state + (1.0f - low.coefficient) * y;
                high.state = high.coefficient * high.state + (1.0f - high.coefficient) * y;
                bands[0][i] = low.state * low.gain;
                bands[1][i] = (y - high.state) * high.gain;
            }
            float const scale[2] = {m_program.networkInputLevel * m_program.lowBandGain,
                                    m_program.networkInputLevel * m_program.highBandGain};
            for (std::size_t b = 0; b < 2; ++b) {
                std::transform(bands[b], bands[b] + n, bands[b], [s = scale[b]](float v) { return v * s; });
                // Both networks add their output into these two sums, so what the previous block
                // left there has to be cleared first.
                std::fill_n(sums[b], n, 0.0f);
            }
            m_network[0].processBlockSplitAndSum(bands[0], sums[0], sums[1], n);
            // The sums are passed in swapped order, so the first output of the high network meets
            // the second output of the low one and the bands are spread over opposite sides.
            m_network[1].processBlockSplitAndSum(bands[1], sums[1], sums[0], n);
        } else {
            // With the networks skipped, the unsaturated mono signal feeds both output diffusors.
            // Their different stage lengths are then what separates left from right.
            std::copy_n(mono, n, sums[0]);
            std::copy_n(mono, n, sums[1]);
        }

        // The ramp moves by the whole block first and its new value is used for every sample, so
        // the gain changes in steps of one block. The dry and wet ramps below work the same way.
        m_early.ramp.advance(n);
        float const early = m_program.earlyReflectionLevel * m_early.ramp.current;
        for (std::size_t c = 0; c < 2; ++c) {
            m_outputDiffusor[c].processBlock(sums[c], wet[c], n);
            for (std::size_t i = 0; i < n; ++i) {
                // Added after the output diffusion, so the reflections are not smeared again, but
                // before the tone stage and shelves, which therefore colour them too.
                wet[c][i] += diffused[c][i] * early;
            }
            m_tone[c].process(wet[c], n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            m_lowShelf.renderFrame(wet[0][i], wet[1][i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            m_highShelf.renderFrame(wet[0][i], wet[1][i]);
        }
        // Measured before the wet gain, the program's output gain and the cross-mix, so turning
        // the mix down does not make a ringing tail count as silent.
        bool const silent = std::all_of(wet[0], wet[0] + n, quiet) && std::all_of(wet[1], wet[1] + n, quiet);

        m_dry.ramp.advance(n);
        m_wet.ramp.advance(n);
        float const d = m_dry.ramp.current;
        float const w = m_wet.ramp.current * m_program.outputGain;
        float const c1 = m_crossMix[0];
        float const c2 = m_crossMix[1];
        for (std::size_t i = 0; i < n; ++i) {
            float const l = wet[0][i];
            float const r = wet[1][i];
            // The pair is mirrored between the sides: (1, 0) keeps the wet channels in place and
            // (0, 1) swaps them. Output may overwrite the input of the same channel, but `outLeft`
            // must not be `inRight`, since that sample is still read on the next line.
            outLeft[i] = (l * c1 + r * c2) * w + inLeft[i] * d;
            outRight[i] = (r * c1 + l * c2) * w + inRight[i] * d;
        }
        return silent;
    }

    // ---- state, for owners and tests -----------------------------------------------------

    unsigned programIndex() const noexcept { return m_programIndex; }
    Program const& program() const noexcept { return m_program; }
    std::array<float, Lines> const& lineCurve() const noexcept { return m_lineCurve; }
    // The mask folds any index onto 0 or 1, so these indexed accessors cannot read past their
    // two-element arrays.
    Network const& network(std::size_t band) const noexcept { return m_network[band & 1]; }
    InputDiffusor const& inputDiffusor(std::size_t channel) const noexcept { return m_inputDiffusor[channel & 1]; }
    OutputDiffusor const& outputDiffusor(std::size_t channel) const noexcept { return m_outputDiffusor[channel & 1]; }
    EffectDiffusor const& effectDiffusor() const noexcept { return m_effectDiffusor; }
    PitchShifter const& pitchShifter() const noexcept { return m_shifter; }
    Predelay const& predelay(std::size_t channel) const noexcept { return m_predelay[channel & 1]; }
    reverb::CrossoverFilter const& crossover(std::size_t band) const noexcept { return m_crossover[band & 1]; }
    reverb::ToneStage const& toneStage(std::size_t channel) const noexcept { return m_tone[channel & 1]; }
    DSP::Filter::LowShelfRenderer const& lowShelf() const noexcept { return m_lowShelf; }
    DSP::Filter::HighShelfRenderer const& highShelf() const noexcept { return m_highShelf; }
    std::array<float, 2> crossMix() const noexcept { return m_crossMix; }
    std::array<float, 2> effectDepth() const noexcept { return m_effectDepth; }
    bool effectOn() const noexcept { return m_effectOn; }
    float tankInputGain() const noexcept { return m_tankInputGain; }
    LinearRamp const& dryRamp() const noexcept { return m_dry.ramp; }
    LinearRamp const& wetRamp() const noexcept { return m_wet.ramp; }
    LinearRamp const& earlyRamp() const noexcept { return m_early.ramp; }
    float decayFactor() const noexcept { return m_decayFactor; }
    float growth() const noexcept { return m_growth; }
    float relativeSize() const noexcept { return m_relativeSize; }
    float toneFactor() const noexcept { return m_toneFactor; }

private:
    // The values are positions in `m_work`, and the last one counts them for the allocation. New
    // buffers go before `WorkBuffers`.
    enum WorkBuffer : std::size_t {
        DiffusedLeft,
        DiffusedRight,
        WetLeft,
        WetRight,
        Mono,
        Effect,
        LowBand,
        HighBand,
        SumA,
        SumB,
        WorkBuffers
    };

    // With a block size of 512, `Mono` is buffer 4 and starts at element 2048.
    float* buffer(WorkBuffer b) noexcept { return m_work.data() + static_cast<std::size_t>(b) * m_blockSize; }

    // Strictly below the limit; a NaN compares false and so counts as sound, not silence.
    static bool quiet(float v) noexcept { return std::fabs(v) < tailSilence; }

    /// x + 0.49999997 truncated: exact halves go down.
    static std::uint64_t nearest(float x) noexcept
    {
        float const v = x + 0.49999997f;
        // Written as a negation so that NaN also ends up as 0. Together with the upper limit below
        // it keeps the conversion to an integer in range, where it would otherwise be undefined.
        if (!(v > 0.0f)) {
            return 0;
        }
        return v >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
    }

    /// Strictly increasing primes of at least 101 from the sorted raw lengths;
    /// the count is never 0 here, so the set cannot throw.
    static void primeSet(std::uint64_t const* raw, std::uint64_t* primes, std::uint64_t count) noexcept
    {
        DSP::generateConsecutivePrimeSet<std::uint64_t const*, std::uint64_t*, std::uint64_t>(primeMinimum, raw, primes,
                                                                                                count);
    }

    // Covers the input and output diffusors only, so the effect diffusor keeps the zero modulation
    // depth from construction.
    template <typename F>
    void forEachDiffusor(F&& f)
    {
        f(m_inputDiffusor[0]);
        f(m_inputDiffusor[1]);
        f(m_outputDiffusor[0]);
        f(m_outputDiffusor[1]);
    }

    /// The feedback f moved towards 0.995 by a negative growth, towards 0.0001 by a positive one.
    template <typename Diffusor>
    void grow(Diffusor& diffusor, float f) noexcept
    {
        float const g = m_growth;
        // Growth is expected between −1 and 1, where the result stays between the two limits. For
        // f = 0.7, a growth of −0.5 gives 0.8475, 0.5 gives about 0.35 and 0 leaves f as it is.
        float const grown = g < 0.0f ? f + (0.995f - f) * -g : f - (f - 0.0001f) * g;
        // Skips the recalculation when nothing changed. When it did, the new feedback has to be
        // stored first, since `calcFeedbacks` follows from it.
        if (grown != diffusor.feedback()) {
            diffusor.setFeedback(grown);
            diffusor.calcFeedbacks();
        }
    }

    /// The shifter's voices: prime grain lengths (3511 first, then the first
    /// prime from p + 27(i + 1) + 2i + 2), the starting sweep and the mix gains.
    void setUpShifter() noexcept
    {
        std::uint64_t from = 3501;
        std::size_t i = 0;
        for (auto& voice : m_shifter.voices()) {
            std::uint64_t prime = 0;
            DSP::generateConsecutivePrimeSet<std::uint64_t const*, std::uint64_t*, std::uint64_t>(0, &from, &prime, 1);
            voice.setGrainLength(std::min<std::uint64_t>(prime, PitchShifter::maximumGrainLength));
            float const rate = 0.25f * std::pow(0.98f, static_cast<float>(i));
            voice.sweepRate = rate;
            voice.sweepDepth = 0.01f;
            voice.sweepIncrement = rate / m_sampleRate;
            // The search start moves on by 29 · (i + 1), so the gaps widen from voice to voice and
            // the grain lengths stay unevenly spaced: 3511, then 3541 (from 3540), then 3607 (from
            // 3599).
            from = prime + 27 * (i + 1) + 2 * i + 2;
            ++i;
        }
        m_shifter.setMixGains(0.0f, 1.0f);
    }

    void setToneStages() noexcept
    {
        Program const& p = m_program;
        for (auto& tone : m_tone) {
            // Only a quarter of the tone change reaches the low-pass: a factor of 0.5 scales the
            // cutoff by 0.875 and 2 scales it by 1.25. The high-pass and the peak ignore the tone
            // factor.
            tone.setLowPass(p.toneLowPass * ((m_toneFactor - 1.0f) * 0.25f + 1.0f));
            tone.setHighPass(p.toneHighPass);
            tone.peak.computeCoefficients(p.tonePeakFrequency, p.tonePeakGain, p.tonePeakQ);
        }
    }

    template <bool Immediate>
    void loadProgram(Program const& program) noexcept
    {
        // Copied first because the helpers below read `m_program`, not the argument. The name is a
        // `string_view`, so its text is not copied and has to outlive the engine's use of it.
        m_program = program;
        Program const& p = m_program;
        applyGlobalValues();

        float const a = p.lineCurve;
        // The exponent is 2^(2·|a|), so it is at least 1; a = 0 gives 1 and evenly spaced lines.
        float const e = std::exp2(a >= 0.0f ? 2.0f * a : -2.0f * a);
        for (std::size_t k = 0; k < Lines; ++k) {
            float const last = static_cast<float>(Lines - 1);
            m_lineCurve[k] = a >= 0.0f ? std::pow(static_cast<float>(k) / last, e)
                                       : 1.0f - std::pow((last - static_cast<float>(k)) / last, e);
        }
        // Needs both the new program and the finished curve.
        computeAndSetFDNSizes<Immediate>();
        for (auto& network : m_network) {
            network.setDamping(p.networkDamping);
        }

        float const inShortest = static_cast<float>(p.inputShortest);
        float const outShortest = static_cast<float>(p.outputShortest);
        m_inputDiffusor[0].template resetDiffusorImpl<Immediate>(p.inputStages, p.inputFeedback, p.inputCurve,
                                                                inShortest, inShortest * p.inputRatio);
        m_inputDiffusor[0].setDamper(p.inputDamping);
        m_inputDiffusor[1].template resetDiffusorImpl<Immediate>(p.inputStages, p.inputFeedback, p.inputCurve,
                                                                0.8f * inShortest, inShortest * p.inputRatio);
        m_inputDiffusor[1].setDamper(p.inputDamping);
        m_outputDiffusor[0].template resetDiffusorImpl<Immediate>(p.outputStages, p.outputFeedback, p.outputCurve,
                                                                 outShortest, outShortest * p.outputRatio);
        m_outputDiffusor[0].setDamper(p.outputDamping);
        m_outputDiffusor[1].template resetDiffusorImpl<Immediate>(p.outputStages, p.outputFeedback, p.outputCurve,
                                                                 1.05f * outShortest, outShortest * p.outputRatio);
        m_outputDiffusor[1].setDamper(p.outputDamping);

        for (auto& filter : m_crossover) {
            filter.setCutoff(p.crossover);
        }
        m_network[0].setDecayInMilliseconds(p.lowBandDecay * m_decayFactor);
        m_network[1].setDecayInMilliseconds(p.highBandDecay * m_decayFactor);
        // These three calls lay the user's tone, growth and decay settings over the program's
        // plain values, so they survive a program change. They come last because the diffusor
        // resets and damper calls above would overwrite them.
        setToneStages();
        setDampers();
        applyDecayAdjustments();
    }

    std::array<float, Lines> m_lineCurve{};
    Program m_program{};
    std::array<float, 2> m_crossMix{0.8f, 0.2f};
    // This and the next three factors are kept outside `m_program` so that loading a program does
    // not lose them. Their defaults are neutral.
    float m_decayFactor = 1.0f;
    float m_growth = 0.0f;
    float m_relativeSize = 1.0f;
    float m_toneFactor = 1.0f;
    bool m_effectOn = false;
    std::array<Predelay, 2> m_predelay;
    std::array<InputDiffusor, 2> m_inputDiffusor;
    EffectDiffusor m_effectDiffusor;
    PitchShifter m_shifter;
    std::array<float, 2> m_effectDepth{0.0f, 1.0f};
    std::array<reverb::CrossoverFilter, 2> m_crossover;
    std::array<Network, 2> m_network;
    std::array<OutputDiffusor, 2> m_outputDiffusor;
    std::array<reverb::ToneStage, 2> m_tone;
    DSP::Filter::LowShelfRenderer m_lowShelf;
    DSP::Filter::HighShelfRenderer m_highShelf;
    std::size_t m_blockSize;
    // Sized once in the constructor and never resized, which keeps the pointers from `buffer`
    // valid and the audio thread free of allocation.
    std::vector<float> m_work;
    reverb::GainGlide m_dry;
    reverb::GainGlide m_wet;
    reverb::GainGlide m_early;
    unsigned m_programIndex = noProgram;
    float m_dryGain = 0.7f;
    float m_wetGain = 0.7f;
    float m_tankInputGain = 0.2f;
    float m_wetAdjustGain = 1.0f;
    float m_sampleRate;
};

} // namespace Vesk::Engine
