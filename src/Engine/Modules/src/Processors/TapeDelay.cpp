/*
 * Runs a stereo tape echo with several playback heads in blocks of blockLength frames. render
 * swaps the caller's samples for the output of the block before, so everything leaves one block
 * late, and hands each full block to processBlock. That builds the record signal, writes it to
 * m_machine at the speed controlTick returns, then reads and mixes the heads. Head signals and the
 * feedback sum are kept for the next block's recording. Many setters only store targets, which the
 * block code then approaches gradually.
 */
#include "Engine/Processors/TapeDelay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vesk::Engine {
namespace {

constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float pi = std::numbers::pi_v<float>;
constexpr std::array<float, 3> flutterAmplitudes{1.0f, 0.3f, 0.2f};

// Cut-offs in hertz for the tone positions -1, 0 and 1.
struct ToneTable {
    float minimum, centre, maximum;
};
constexpr ToneTable toneInHighPass{20.0f, 50.0f, 1500.0f};
constexpr ToneTable toneInLowPass{500.0f, 12000.0f, 18000.0f};
constexpr ToneTable toneOutHighPass{20.0f, 40.0f, 2000.0f};
constexpr ToneTable toneOutLowPass{500.0f, 18000.0f, 22000.0f};

/// The cut-off of a tone position −1..1: geometric from the minimum to the
/// centre below 0, from the centre to the maximum above.
float toneCutoff(float x, ToneTable const& table) noexcept
{
    // On toneInLowPass, x = -0.5 gives the square root of 500 times 12000, about 2449 Hz. Both
    // branches give the centre at 0, so the curve has no step there.
    if (x <= 0.0f) {
        return std::exp2(std::log2(table.minimum) + (std::log2(table.centre) - std::log2(table.minimum)) * (x + 1.0f));
    }
    return std::exp2(std::log2(table.centre) + (std::log2(table.maximum) - std::log2(table.centre)) * x);
}

/// Into (−π, π]; the steps are small, so a turn or two is taken off or added.
float wrapPhase(float phase) noexcept
{
    // The loops below would never end for an infinite phase. remainder turns that into NaN, which
    // fails both loop conditions and is returned.
    if (!(std::fabs(phase) <= 8.0f * pi)) {
        phase = std::remainder(phase, twoPi); // far out (or not a number)
    }
    while (phase > pi) {
        phase -= twoPi;
    }
    while (phase <= -pi) {
        phase += twoPi;
    }
    return phase;
}

// A cubic approximation of the cosine: 1 at 0, 0 at ±π/2 and -1 at ±π. It holds only between -π
// and π, so the phase must have gone through wrapPhase.
float flutterShape(float x) noexcept { return 1.0f - 0.6079271f * x * x + 0.12900613f * std::fabs(x * x * x); }

// The negated comparison sends NaN to the shortest distance as well.
double limitedDistance(double frames) noexcept
{
    return !(frames >= TapeDelay::shortestDistance) ? TapeDelay::shortestDistance
                                                    : std::min(frames, TapeDelay::longestDistance);
}

std::uint32_t deviceSeed()
{
    std::random_device device;
    return device();
}

} // namespace

// With seeds given, both random sources and the hiss repeat from run to run; without them each
// draws its own seed from the device. m_smoothing and m_noiseScale are per controlTick, so they
// use the block rate, whereas m_hysteresisSmoothing is applied once per frame and uses the sample
// rate.
TapeDelay::TapeDelay(float sampleRate, std::shared_ptr<DSP::SincFilter const> kernel, std::optional<Seeds> seeds)
    : m_sampleRate(sampleRate),
      m_controlRate(sampleRate / static_cast<float>(blockLength)),
      m_silenceThreshold(static_cast<std::uint64_t>(std::floor(40.0 * double(sampleRate)))),
      m_machine(sampleRate, std::move(kernel)),
      m_gaussianSource(seeds ? seeds->gaussian : deviceSeed()),
      m_uniformSource(seeds ? seeds->uniform : deviceSeed()),
      m_smoothing(std::exp(-twoPi * 10.0f / m_controlRate)),
      m_noiseScale(1.0f / std::sqrt(m_controlRate)),
      m_hysteresisSmoothing(1.0f - std::exp(-1.0f / (0.05f * sampleRate)))
{
    // These are factors, so 1 is neutral. A saturation of 1 also makes the blend in processBlock
    // 0, which leaves out the tanh.
    for (LinearRamp* unity : {&m_inputGain, &m_wetAdjust, &m_saturation, &m_dry, &m_wet}) {
        unity->jumpTo(1.0f);
    }
    m_flutterDepth.jumpTo(0.0f);
    m_wowVariance.jumpTo(0.0f);
    setNoiseDistribution(0.0f);
    setToneIn(0.0f);
    setToneOut(0.0f);
    fillHiss(seeds ? seeds->hiss : deviceSeed());
}

void TapeDelay::fillHiss(std::uint32_t seed)
{
    std::mt19937 source(seed);
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    // Three one-pole low-passes of different speeds plus a share of the raw noise approximate a
    // pink spectrum. u lies between -1 and 1, and the same seed gives the same track, since
    // mt19937's sequence is fixed by the standard.
    m_machine.fillNoiseTrack([&] {
        float const u = 2.0f * (static_cast<float>(source()) * 0x1p-32f) - 1.0f;
        b0 = 0.99765f * b0 + 0.099046f * u;
        b1 = 0.963f * b1 + 0.2965164f * u;
        b2 = 0.57f * b2 + 1.0526913f * u;
        return (b0 + b1 + b2 + 0.1848f * u) * 0.05f * 0.02f;
    });
}

void TapeDelay::setDelayTime1(float ms) noexcept
{
    // The other heads are multiples of this distance, so all of them are retargeted. 500 ms at 48
    // kHz is 24000 frames.
    m_headOneDistance = ms * m_sampleRate * 0.001f;
    for (std::size_t head = 0; head < headCount; ++head) {
        retarget(head);
    }
}

void TapeDelay::setDelayTime(std::size_t head, float factor) noexcept
{
    // Head 0 is the reference for the other factors and cannot be given one here; an index past
    // the last head is ignored.
    if (head == 0 || head >= headCount) {
        return;
    }
    m_factors[head] = factor;
    retarget(head);
}

void TapeDelay::retarget(std::size_t head) noexcept
{
    double const target = limitedDistance(double(m_headOneDistance) * double(m_factors[head]));
    // A target less than half a frame from the present one is dropped, so tiny parameter changes
    // do not start a new head movement.
    if (std::fabs(target - m_machine.head(head).targetDistance) >= 0.5) {
        m_machine.retargetHead(head, target, 0.5 * double(m_sampleRate));
    }
}

void TapeDelay::setSaturation(float amount) noexcept
{
    // An amount of 0.5 gives a drive of 6. processBlock recomputes the inverse on each frame of a
    // ramp, so the inverse set below lasts only while no ramp is running.
    float const target = 1.0f + 10.0f * amount;
    m_saturation.retarget(target, 0.1f * m_sampleRate);
    m_inverseSaturation = 1.0f / target;
}

void TapeDelay::setHysteresis(float amount) noexcept
{
    // An amount of 0 makes the wet share 0 and so bypasses the followers. At 1 the rise
    // coefficient is 1, which follows upward at once, while fall is about 0.21 at 48 kHz: the lag
    // between rising and falling signals grows with the amount.
    m_hysteresisWet = std::pow(amount, 0.18f);
    float const rise = std::exp(-twoPi * 18000.0f * (1.0f - amount) / m_sampleRate);
    float const fall = std::exp(-twoPi * (18000.0f - 6000.0f * amount) / m_sampleRate);
    m_hysteresisCoefficients.target = {rise, fall};
}

void TapeDelay::setNoiseDistribution(float amount) noexcept
{
    // Computes a broad peak filter whose boost grows from 0 to 5 dB while its centre falls from
    // 5000 to 1300 Hz. At 0 the numerator equals the denominator, so the noise passes unchanged.
    // The middle coefficient is the same above and below, hence four numbers instead of five.
    float const gain = 5.0f * std::sqrt(amount);
    float const centre = 5000.0f - 3700.0f * amount;
    float const k = std::tan(pi * centre / m_sampleRate);
    float const a = std::pow(10.0f, gain / 20.0f);
    float const d = 1.0f + 10.0f * k + k * k;
    m_noiseColour = {(1.0f + 10.0f * a * k + k * k) / d, 2.0f * (k * k - 1.0f) / d, (1.0f - 10.0f * a * k + k * k) / d,
                     (1.0f - 10.0f * k + k * k) / d};
    for (std::size_t c = 0; c < channels; ++c) {
        m_machine.setNoiseFilterCoefficients(c, m_noiseColour[0], m_noiseColour[1], m_noiseColour[2], m_noiseColour[3]);
    }
}

void TapeDelay::setTone(std::array<ToneStage, channels>& stages, float tone, bool in) noexcept
{
    // Raising the tone moves both cut-offs up, so bass is removed as treble opens. The channels
    // share the coefficients but keep their own filter state.
    float const high = SmoothedOnePole::coefficientFor(toneCutoff(tone, in ? toneInHighPass : toneOutHighPass), m_sampleRate);
    float const low = SmoothedOnePole::coefficientFor(toneCutoff(tone, in ? toneInLowPass : toneOutLowPass), m_sampleRate);
    for (auto& stage : stages) {
        stage.highPass.target = high;
        stage.lowPass.target = low;
    }
}

// controlTick reads follower 0 for flutter and follower 1 for wow, so these indices must match it.
void TapeDelay::setFlutterRate(float hertz) noexcept { m_machine.setSpeedFollowerBase(0, hertz); }

void TapeDelay::setWowRate(float hertz) noexcept { m_machine.setSpeedFollowerBase(1, hertz); }

void TapeDelay::setDryWet(float dry, float wet) noexcept
{
    m_dry.retarget(dry, 0.1f * m_sampleRate);
    m_wet.retarget(wet, 0.1f * m_sampleRate);
}

void TapeDelay::render(float* interleaved, std::size_t frames) noexcept
{
    std::size_t const samples = frames * channels;
    bool const silentInput = delayloop::silentRun(interleaved, samples);
    if (silentInput) {
        // Samples of both channels are counted, so the threshold of 40 times the sample rate is 20
        // seconds of silence.
        m_silentSamples += samples;
        // Silent input alone is not enough, as echoes may still be sounding: the previous render
        // must have come out silent too. While this shortcut holds, no block is processed and the
        // tape state stands still.
        if (m_outputSilent && m_silentSamples >= m_silenceThreshold) {
            std::fill_n(interleaved, samples, 0.0f);
            return;
        }
    } else {
        resetSilence();
    }
    for (std::size_t done = 0; done < frames;) {
        std::size_t const n = std::min(blockLength - m_fill, frames - done);
        float* at = interleaved + done * channels;
        float* slot = m_input.data() + m_fill * channels;
        // The buffer is both input and output, so the input is saved before the finished samples
        // overwrite it. processBlock runs after both copies because it refills m_output.
        std::copy_n(at, n * channels, slot);
        std::copy_n(m_output.data() + m_fill * channels, n * channels, at);
        m_fill += n;
        done += n;
        if (m_fill == blockLength) {
            processBlock();
            m_fill = 0;
        }
    }
    if (delayloop::silentRun(interleaved, samples)) {
        m_outputSilent = true;
    } else {
        resetSilence();
    }
}

void TapeDelay::processBlock() noexcept
{
    for (HeadVector* mix : {&m_feedback, &m_level, &m_left, &m_right}) {
        for (std::size_t h = 0; h < headCount; ++h) {
            // Each block closes a thousandth of the gap, so about 63 % of a change is reached
            // after 1000 blocks.
            mix->current[h] += 0.001f * (mix->target[h] - mix->current[h]);
        }
    }

    // Record chain.
    float const feedbackFour = m_feedback.current[headCount - 1];
    // This is still the last head as read in the previous block. Its feedback joins after the
    // saturation, straight into the record signal, while the other heads enter through
    // m_feedbackSum before the hysteresis.
    Machine::Frames const& headFour = m_heads[headCount - 1];
    auto& coefficients = m_hysteresisCoefficients;
    for (std::size_t f = 0; f < blockLength; ++f) {
        float const inputGain = m_inputGain.next();
        // Read before next(), so that the last step of a ramp still refreshes the inverse.
        bool const saturationMoving = m_saturation.remaining != 0;
        float const s = m_saturation.next();
        if (saturationMoving) {
            m_inverseSaturation = 1.0f / s;
        }
        // Blends in the tanh by drive: 1 gives 0, 5.5 gives 0.5. Dividing the tanh by the drive
        // keeps quiet signals at their level.
        float const m = (s - 1.0f) / 9.0f;
        for (std::size_t k = 0; k < 2; ++k) {
            coefficients.current[k] += m_hysteresisSmoothing * (coefficients.target[k] - coefficients.current[k]);
        }
        auto const [rise, fall] = coefficients.current;
        for (std::size_t c = 0; c < channels; ++c) {
            std::size_t const i = f * channels + c;
            float const x = delayloop::bounded(m_input[i] * inputGain + m_feedbackSum[i]);

            Hysteresis& hy = m_hysteresis[c];
            // Two followers in series, each choosing its coefficient by whether its input lies
            // above or below its state.
            hy.first += (x > hy.first ? rise : fall) * (x - hy.first);
            hy.second += (hy.first > hy.second ? rise : fall) * (hy.first - hy.second);
            float const h = hy.second * m_hysteresisWet + x * (1.0f - m_hysteresisWet);

            float const t = m_toneIn[c].lowPass.lowPass(m_toneIn[c].highPass.highPass(h));
            float const y = m == 0.0f ? t : (1.0f - m) * t + m * std::tanh(s * t) * m_inverseSaturation;
            m_record[i] = delayloop::bounded(y + headFour[i] * feedbackFour);
        }
    }

    // Called exactly once per block, since its phases, ramps and noise advance by one block's
    // time.
    float const speedFactor = controlTick();
    m_machine.writeBlock(m_record, speedFactor);

    // The sum can be cleared only now, after the record loop has used it. The last head is read
    // separately and left out of the sum, as it has its own feedback path.
    m_feedbackSum.fill(0.0f);
    m_machine.readBlock(headCount - 1, m_heads[headCount - 1]);
    for (std::size_t h = 0; h + 1 < headCount; ++h) {
        m_machine.readBlock(h, m_heads[h]);
        float const amount = m_feedback.current[h];
        for (std::size_t i = 0; i < m_feedbackSum.size(); ++i) {
            m_feedbackSum[i] += m_heads[h][i] * amount;
        }
    }

    // These ramps move a whole block at a time, so the mix gains are constant within the block,
    // unlike the input gain.
    m_dry.advance(blockLength);
    m_wet.advance(blockLength);
    m_wetAdjust.advance(blockLength);
    float const wet = 2.0f * m_wet.current * m_wetAdjust.current;
    float const dry = m_dry.current;
    std::array<float, headCount> left{}, right{};
    for (std::size_t h = 0; h < headCount; ++h) {
        left[h] = m_level.current[h] * m_left.current[h];
        right[h] = m_level.current[h] * m_right.current[h];
    }
    for (std::size_t f = 0; f < blockLength; ++f) {
        std::array<float, channels> sum{};
        for (std::size_t h = 0; h < headCount; ++h) {
            sum[0] += m_heads[h][f * channels] * left[h];
            sum[1] += m_heads[h][f * channels + 1] * right[h];
        }
        for (std::size_t c = 0; c < channels; ++c) {
            std::size_t const i = f * channels + c;
            float const toned = m_toneOut[c].lowPass.lowPass(m_toneOut[c].highPass.highPass(sum[c]));
            // The dry part comes from the same block's m_input, so it is delayed by one block just
            // like the mix of heads.
            m_output[i] = toned * wet + m_input[i] * dry;
        }
    }
}

float TapeDelay::controlTick() noexcept
{
    float const perTick = static_cast<float>(blockLength) / m_sampleRate;

    // Wow: a sine at the wow frequency (drifting), plus smoothed Gaussian noise.
    float const variance = m_wowVariance.next();
    m_wowDepth = m_wowDepthTarget + m_smoothing * (m_wowDepth - m_wowDepthTarget);
    float frequency = m_machine.speedFollower(1).value();
    if (m_driftAmount > 0.0f) {
        float const u = m_uniform(m_uniformSource);
        // A random walk pulled back towards 0 and held within ±0.1, so at a drift amount of 1 the
        // wow frequency strays by 10 % at most.
        m_drift = std::clamp(m_drift + 0.002f * u - (m_drift / 20.0f) * perTick, -0.1f, 0.1f);
        frequency *= 1.0f + m_driftAmount * m_drift;
    }
    m_wowPhase += twoPi * frequency * perTick;
    if (m_wowPhase >= twoPi) {
        m_wowPhase = std::fmod(m_wowPhase, twoPi);
    }
    // The Gaussian only matters while there is variance: without it, no draw.
    float const g = variance != 0.0f ? m_gaussian(m_gaussianSource) : 0.0f;
    // The noise is pulled towards the variance and pushed by a Gaussian step. m_noiseScale is the
    // square root of the tick time, which keeps the spread independent of the block length.
    m_wowNoise += (variance - m_wowNoise) * (20.0f * variance + 1.0f) * perTick + variance * m_noiseScale * g;
    m_wowNoiseSmoothed = m_wowNoise + m_smoothing * (m_wowNoiseSmoothed - m_wowNoise);
    float const wow = (std::sin(m_wowPhase) + m_wowNoiseSmoothed) * 10.0f * m_wowDepth;

    // Flutter: three harmonics of the flutter frequency.
    float const depth = m_flutterDepth.next();
    float const flutterFrequency = m_machine.speedFollower(0).value();
    float flutter = 0.0f;
    for (std::size_t k = 0; k < m_flutterPhase.size(); ++k) {
        // Harmonic k turns k + 1 times as fast, and wrapping keeps it in the range flutterShape
        // needs.
        m_flutterPhase[k] = wrapPhase(m_flutterPhase[k] + float(k + 1) * perTick * twoPi * flutterFrequency);
        flutter += flutterAmplitudes[k] * flutterShape(m_flutterPhase[k]);
    }
    flutter *= depth;

    m_machine.advanceRatioRamp();
    // Wow is a displacement in milliseconds, so its change per second over 1000 is a change of
    // speed. At 750 ticks a second, a rise of 0.01 in one tick gives a factor of 1.0075.
    float const factor = (1.0f + flutter) * (1.0f + (wow - m_previousWow) * m_controlRate / 1000.0f);
    m_previousWow = wow;
    return factor;
}

} // namespace Vesk::Engine
