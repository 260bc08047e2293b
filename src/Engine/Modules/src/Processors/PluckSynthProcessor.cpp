/*
 * Plays plucked strings from MIDI notes. The processor hands parameter changes and packets to the
 * synth, which assigns each note to a voice; a voice circulates filtered excitation through a
 * delay line, and the line's length and step rate set the pitch. Voices add into one buffer, which
 * is scaled by the volume and copied to both outputs. They share one random generator and one
 * static noise table, which has to be filled before a note plays. A slot keeps its note number
 * until the voice's envelope has ended; -1 marks it free.
 */
#include "Engine/Processors/PluckSynthProcessor.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

namespace Vesk::Engine {
namespace {

namespace ump = MIDI::ump;

constexpr float kSemitone = 1.0594631f;
constexpr double kTwoPi = 6.283185307179586;
/// A released voice sounds until what its DC blocker holds is below this (-120 dBFS).
constexpr float kSilentLevel = 1.0e-6f;

float semitoneRatio(float semitones) noexcept { return std::pow(kSemitone, semitones); }

/// exp(-2 pi f / fs), or 0 at and above half the sample rate.
float onePoleCoefficient(float hz, float sampleRate) noexcept
{
    // A result of 0 turns a smoother of the form x + c * (state - x) into a plain pass-through, so
    // a cutoff this high filters nothing.
    return hz < sampleRate * 0.5f ? static_cast<float>(std::exp(-kTwoPi * hz / sampleRate)) : 0.0f;
}

float decayMsOfHold(float hold) noexcept
{
    // A hold of 50 gives 4000 ms, 25 about 270 ms and 0 gives 0 ms. Just below 100 the curve
    // reaches about 60 seconds; from there it jumps to a time so long that the loop is practically
    // lossless.
    float const h = hold / 100.0f;
    return h >= 0.99999f ? 1.0e10f : 4000.0f * std::pow(2.0f * h, 3.9f);
}

std::uint32_t whiteStart(DSP::MinimalStandardGenerator& random) noexcept
{
    return random.next() % KsStyleGenerator::WhiteTableLength;
}

} // namespace

std::vector<float> KsStyleGenerator::s_initialPluckBuffer;

KsStyleGenerator::KsStyleGenerator(float sampleRate) noexcept
    : m_sampleRate(sampleRate),
      m_dcCoefficient(sampleRate * 0.5f > 20.0f ? static_cast<float>(std::exp(-kTwoPi * 20.0 / sampleRate)) : 0.0f),
      m_transientFilter(sampleRate)
{
    m_transientFilter.setSmoothingTime(0.0f);
    m_transientFilter.setFilterCharacter(DSP::FourStageFilter::LowPass24);
    // A compensation gain of 1 + feedback: the filter scales its boost by 0.25.
    m_transientFilter.setResonanceBoost(4.0f);
}

void KsStyleGenerator::prefillRandomOnce(std::uint32_t seed)
{
    // Each new voice asks for the table, but only the first call fills it, so later seeds have no
    // effect.
    static std::once_flag once;
    std::call_once(once, [seed] {
        s_initialPluckBuffer.resize(WhiteTableLength);
        std::mt19937 engine(seed);
        for (auto& entry : s_initialPluckBuffer) {
            // Maps the 32-bit draw to -2 .. 2: a draw of 2^31 gives 0.5 * 4 - 2 = 0.
            entry = static_cast<float>(engine()) * 0x1p-32f * 4.0f - 2.0f;
        }
    });
}

void KsStyleGenerator::noteOn(Note const& note) noexcept
{
    // A stolen voice starts its DC blocker afresh. A free voice whose blocker
    // still decays after its release keeps that state: the blocker is linear,
    // so the new note sounds as from a cleared blocker, with the previous
    // note's decay ringing on beneath it instead of stopping on a step.
    if (m_envelope != Envelope::Off) {
        m_dcState = 0.0f;
    }
    m_bendRatio = note.bendRatio;
    // With an attack of one sample or less there is no ramp to run, so the voice starts at full
    // level in Sustain.
    if (m_attackLength > 1.0f) {
        m_amplitude = 0.0f;
        m_amplitudeStep = note.level / m_attackLength;
        m_rampLeft = static_cast<std::int32_t>(std::ceil(m_attackLength));
        m_envelope = Envelope::Attack;
    } else {
        m_amplitude = note.level;
        m_amplitudeStep = 0.0f;
        m_rampLeft = 0;
        m_envelope = Envelope::Sustain;
    }

    // The loop is sized from the pitch an octave below the note and holds four periods of it. For
    // note 69 at 48 kHz that is 220 Hz, 218 samples per period and a loop of 872 steps; the
    // rounding error is made up by the step rate, not by the length.
    float const lowFrequency = 440.0f * semitoneRatio(note.pitch - 81.0f);
    m_stringFrequency = 4.0f * lowFrequency;
    auto const periods = static_cast<float>(std::lround(m_sampleRate / lowFrequency));
    m_loopLength = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(periods * 4.0f), MinLength, MaxLength);
    // Needs the new loop length, since the gain is applied once per pass: without this call the
    // string would decay at the rate of the previous note.
    setDecay(m_decayMs);

    m_noteFrequency = 440.0f * semitoneRatio(note.pitch - 69.0f);
    // Reads the string frequency, loop length, note frequency and bend ratio, so all four must be
    // set by now.
    updateDamperCoefficient();
    m_damperState = 0.0f;
    m_transientFilter.setCutoffFrequency(m_stringFrequency * m_transientRatio);
    m_transientFilter.clearStageStates();

    std::fill(m_line.begin(), m_line.end(), 0.0f);
    m_writeCount = 0;
    // Mode 1 starts each note at the same place in the noise table; otherwise the position drawn
    // by the synth is used.
    m_excitationPosition = m_pluckMode == 1 ? 0 : note.start;
    m_fraction = 0.0f;
    m_increment = m_bendRatio * m_baseIncrement;
}

void KsStyleGenerator::release() noexcept
{
    if (m_releaseLength >= 1.0f) {
        // The step is taken from the present amplitude, so a note released during its attack falls
        // from the level it had reached.
        m_amplitudeStep = -m_amplitude / m_releaseLength;
        m_rampLeft = static_cast<std::int32_t>(std::ceil(m_releaseLength));
        m_envelope = Envelope::Release;
    } else {
        silence();
    }
}

// Besides ending the envelope this clears the DC blocker, so render has no tail left to play.
void KsStyleGenerator::silence() noexcept
{
    m_amplitude = 0.0f;
    m_dcState = 0.0f;
    m_rampLeft = 0;
    m_envelope = Envelope::Off;
}

void KsStyleGenerator::setTransientRatio(float ratio) noexcept
{
    m_transientRatio = ratio;
    m_transientFilter.setCutoffFrequency(m_stringFrequency * ratio);
}

void KsStyleGenerator::setTransientResonance(float resonance) noexcept
{
    m_transientFilter.setResonance(resonance);
}

void KsStyleGenerator::setDamper(float damper) noexcept
{
    m_damper = damper;
    updateDamperCoefficient();
}

void KsStyleGenerator::setDecay(float decayMs) noexcept
{
    m_decayMs = decayMs;
    // Chosen so that the loop gain alone brings the string to a tenth after sampleRate * decayMs /
    // 1000 string steps. With 872 steps, 48 kHz and 4000 ms it is 0.1^(872 / 192000), about 0.99
    // per pass. A decay of 0 ms makes the exponent infinite and the gain 0.
    m_loopGain = std::pow(0.1f, static_cast<float>(m_loopLength) / (m_sampleRate * decayMs / 1000.0f));
}

void KsStyleGenerator::updateDamperCoefficient() noexcept
{
    float const s = m_stringFrequency;
    float const g = 2.0f * s;
    float const quarter = m_sampleRate / 4.0f;
    // Two exponential curves that meet at a damper of 0.5. For a string frequency of 880 Hz at 48
    // kHz the cutoff runs from 12000 Hz at 0 through 1760 Hz at 0.5 down to 220 Hz at 1.
    float const h = m_damper < 0.5f ? quarter * std::pow(g / quarter, 2.0f * m_damper)
                                    : g * std::pow((s / 4.0f) / g, 2.0f * (m_damper - 0.5f));
    m_damperCoefficient = onePoleCoefficient(h, m_sampleRate);

    // One pass through the loop lasts its length plus the damper's phase delay
    // at the loop's fundamental; the step rate makes that one period of the note.
    double const c = m_damperCoefficient;
    double const w = kTwoPi / static_cast<double>(m_loopLength);
    double const delay = std::atan2(c * std::sin(w), 1.0 - c * std::cos(w)) / w;
    // Without damping the delay is 0, and a loop of 872 steps for a 440 Hz note at 48 kHz needs
    // 872 * 440 / 48000 = 7.99 steps per output sample. Heavier damping adds delay and so raises
    // the rate, which keeps the pitch in place.
    m_baseIncrement =
        static_cast<float>((static_cast<double>(m_loopLength) + delay) * m_noteFrequency / m_sampleRate);
    m_increment = m_bendRatio * m_baseIncrement;
}

float KsStyleGenerator::transient(float x) noexcept
{
    float y;
    m_transientFilter.processBlock(&x, &y, 1);
    return y;
}

float KsStyleGenerator::nextPluckValue() noexcept
{
    auto const length = m_loopLength;
    auto advance = [&] { m_excitationPosition = (m_excitationPosition + 1) % length; };
    auto const position = [&] { return static_cast<float>(m_excitationPosition); };
    auto const l = static_cast<float>(length);
    // Modes 0 and 1 walk through the shared table and wrap at its end, modes 2 and 3 draw fresh
    // noise, and modes 4 to 7 trace one waveform period per loop length. Positions advance before
    // they are read.
    switch (m_pluckMode) {
    case 0:
    case 1:
        m_excitationPosition = (m_excitationPosition + 1) % WhiteTableLength;
        return s_initialPluckBuffer[m_excitationPosition];
    case 2: {
        m_noise.setNoiseClass(DSP::NoiseGenerator::Pink);
        float x;
        m_noise.processBlock(&x, 1);
        return x;
    }
    case 3: {
        m_noise.setNoiseClass(DSP::NoiseGenerator::Brown);
        float x;
        m_noise.processBlock(&x, 1);
        return x * 0.25f;
    }
    case 4: {
        advance();
        // A triangle: with a length of 872 the value is -0.5 at position 0, 0 at 218, 0.5 at 436
        // and 0 again at 654.
        float const e = 4.0f * position() / l;
        return m_excitationPosition < length / 2 ? (e - 1.0f) * 0.5f : (3.0f - e) * 0.5f;
    }
    case 5:
        advance();
        return position() / l - 0.5f;
    case 6:
        advance();
        return 2.0f * position() <= l ? -0.25f : 0.25f;
    case 7:
        advance();
        // A short double pulse: with a length of 872, positions 0 to 54 give -0.5, 55 to 108 give
        // 0.5 and the rest are 0.
        if (position() < l / 16.0f) {
            return -0.5f;
        }
        return position() < l / 8.0f ? 0.5f : 0.0f;
    default:
        return 0.0f;
    }
}

void KsStyleGenerator::stringStep(DSP::MinimalStandardGenerator& random) noexcept
{
    m_loopLength = std::min<std::uint64_t>(m_loopLength, MaxLength - 1);
    auto const length = m_loopLength;
    // The first pass writes the excitation straight into the line, with no loop gain or damping.
    // From the second pass on, each entry is read back, attenuated, mixed with new excitation and
    // stored again.
    if (m_writeCount < length) {
        float const y = transient(nextPluckValue());
        m_line[m_writeCount] = y;
        if (m_writeCount <= 5) {
            // The first entries are mirrored behind the end of the loop, so render can interpolate
            // from the last entry to the next without wrapping its index. Both places that write
            // the line must keep the copy current.
            m_line[m_writeCount + length] = y;
        }
    } else {
        auto const i = m_writeCount % length;
        if (i == 0) {
            // At each new pass the waveform modes restart their period in step with the loop,
            // while the table modes jump to a random entry.
            m_excitationPosition = m_pluckMode <= 1 ? whiteStart(random) : 0;
        }
        float const y = transient(nextPluckValue());
        float t = m_line[i] * m_loopGain;
        // A releasing string gets no further excitation, though the source and its filter keep
        // running above.
        if (m_envelope != Envelope::Release) {
            t += m_excitationLevel * y;
        }
        m_damperState = t + m_damperCoefficient * (m_damperState - t);
        // Continued excitation can build up in the loop; the limit bounds what is fed back on the
        // next pass.
        float const stored = std::clamp(m_damperState, -2.0f, 2.0f);
        m_line[i] = stored;
        if (i <= 5) {
            m_line[i + length] = stored;
        }
    }
    ++m_writeCount;
}

// Adds the voice to out, so the caller must clear the buffer first. The result reports the
// envelope only: after it turns false, later calls may still have the DC blocker's tail to add.
bool KsStyleGenerator::render(float* out, std::size_t frames, DSP::MinimalStandardGenerator& random) noexcept
{
    std::size_t n = 0;
    for (; n < frames && m_envelope != Envelope::Off; ++n) {
        if (m_envelope == Envelope::Attack || m_envelope == Envelope::Release) {
            if (m_rampLeft > 0) {
                m_amplitude += m_amplitudeStep;
                --m_rampLeft;
            }
            if (m_rampLeft == 0 && m_envelope == Envelope::Attack) {
                m_envelope = Envelope::Sustain;
            } else if (m_rampLeft == 0) {
                // The ramp lands on silence, whatever its steps added up to.
                m_amplitude = 0.0f;
                m_envelope = Envelope::Off;
            }
        }
        // The whole part says how many string steps this sample needs and the rest carries over.
        // At 7.99 per sample the first sample runs 7 steps and keeps 0.99; the second reaches
        // 8.98, runs 8 and keeps 0.98.
        m_fraction += m_increment;
        if (m_fraction >= 1.0f) {
            float const whole = std::floor(m_fraction);
            m_fraction -= whole;
            for (auto steps = static_cast<std::uint64_t>(whole); steps > 0; --steps) {
                stringStep(random);
            }
        }
        auto const length = m_loopLength;
        // Reads six steps behind the write count, between two entries that are already written.
        // Adding length first keeps the unsigned subtraction from wrapping: at a count of 2 and a
        // length of 872 the index is 868, still zero from noteOn.
        auto const j = (m_writeCount + length - 6) % length;
        float const s = (m_line[j] + (m_line[j + 1] - m_line[j]) * m_fraction) * m_amplitude;
        // The state is a 20 Hz low-pass of the signal; subtracting it leaves the signal without
        // its constant part.
        m_dcState = s + m_dcCoefficient * (m_dcState - s);
        out[n] += s - m_dcState;
    }
    // Once the release has ended the string is silent, but the DC blocker
    // still outputs the level it was removing: that decays at the blocker's
    // pole until it is inaudible, so the voice ends at silence. No string step
    // runs: nothing of the string is heard any more.
    for (; n < frames && m_dcState != 0.0f; ++n) {
        m_dcState *= m_dcCoefficient;
        out[n] -= m_dcState;
        if (std::abs(m_dcState) < kSilentLevel) {
            m_dcState = 0.0f;
        }
    }
    return m_envelope != Envelope::Off;
}

// The pitch limit is where a note's fundamental meets half the sample rate: 440 Hz times the
// semitone ratio to the power of (limit - 69) equals sampleRate / 2. At 48 kHz that is a pitch of
// about 138.
KarplusStrongWavesynth::KarplusStrongWavesynth(float sampleRate, std::size_t voices)
    : m_sampleRate(sampleRate),
      m_slots(voices),
      m_pitchLimit(69.0f + static_cast<float>(std::log(sampleRate / 880.0) / std::log(double{kSemitone}))),
      m_random(static_cast<std::uint32_t>(std::rand()))
{
    m_voices.reserve(voices);
    for (std::size_t i = 0; i < voices; ++i) {
        m_voices.push_back(std::make_unique<KsStyleGenerator>(sampleRate));
        // Filling the table here keeps its allocation out of noteOn and render.
        KsStyleGenerator::prefillRandomOnce(2);
    }
}

void KarplusStrongWavesynth::setPluckMode(std::int32_t mode) noexcept
{
    for (auto& voice : m_voices) {
        voice->setPluckMode(mode);
    }
}

void KarplusStrongWavesynth::setOffset(float semitones) noexcept
{
    // An unchanged value returns before the voices are touched, so the defaults of a new voice
    // must agree with the default of this member. The same holds for the other setters that return
    // early.
    if (semitones == m_offset) {
        return;
    }
    m_offset = semitones;
    float const ratio = semitoneRatio(semitones);
    for (auto& voice : m_voices) {
        voice->setTransientRatio(ratio);
    }
}

void KarplusStrongWavesynth::setResonance(float value) noexcept
{
    float const r = value * 0.03f;
    if (r == m_resonance) {
        return;
    }
    m_resonance = r;
    for (auto& voice : m_voices) {
        voice->setTransientResonance(r);
    }
}

void KarplusStrongWavesynth::setDamper(float value) noexcept
{
    float const d = value / 100.0f;
    if (d == m_damper) {
        return;
    }
    m_damper = d;
    for (auto& voice : m_voices) {
        voice->setDamper(d);
    }
}

void KarplusStrongWavesynth::setHold(float value) noexcept
{
    float const decay = decayMsOfHold(value);
    if (decay == m_decayMs) {
        return;
    }
    m_decayMs = decay;
    for (auto& voice : m_voices) {
        voice->setDecay(decay);
    }
}

void KarplusStrongWavesynth::setExcitation(float value) noexcept
{
    // The cube gives fine control at the low end: 50 yields a level of 0.125.
    float const level = std::pow(value / 100.0f, 3.0f);
    for (auto& voice : m_voices) {
        voice->setExcitationLevel(level);
    }
}

void KarplusStrongWavesynth::setAttack(float ms) noexcept
{
    if (ms == m_attackMs) {
        return;
    }
    m_attackMs = ms;
    m_attackLength = m_sampleRate * ms * 0.001f;
    for (auto& voice : m_voices) {
        voice->setAttackLength(m_attackLength);
    }
}

void KarplusStrongWavesynth::setRelease(float ms) noexcept
{
    if (ms == m_releaseMs) {
        return;
    }
    m_releaseMs = ms;
    m_releaseLength = m_sampleRate * ms * 0.001f;
    for (auto& voice : m_voices) {
        voice->setReleaseLength(m_releaseLength);
    }
}

void KarplusStrongWavesynth::setVolume(float dB, bool ramp) noexcept
{
    float const g = std::pow(10.0f, dB / 20.0f);
    if (!ramp) {
        m_targetGain = m_currentGain = g;
        m_gainLeft = 0;
        return;
    }
    // The gain is already there: a ramp still under way toward another target is cancelled.
    if (g == m_currentGain) {
        m_targetGain = g;
        m_gainLeft = 0;
        return;
    }
    m_targetGain = g;
    // The ramp takes 50 ms, 2400 samples at 48 kHz, and starts from the present gain, so a change
    // in mid-ramp causes no jump.
    float const length = m_sampleRate * 0.05f;
    m_gainLeft = static_cast<std::uint32_t>(std::max(0.0f, std::floor(length)));
    if (m_gainLeft > 0) {
        m_gainStep = (g - m_currentGain) / length;
    } else {
        m_currentGain = g;
    }
}

void KarplusStrongWavesynth::setDynamicRange(float dB) noexcept
{
    m_dynamicRangeFloor = std::pow(10.0f, dB / 20.0f);
}

void KarplusStrongWavesynth::noteOn(std::int32_t channel, std::int32_t note, std::uint32_t velocity) noexcept
{
    auto const count = m_slots.size();
    if (count == 0) {
        return;
    }
    // Velocity 0 counts as 1, so such a note-on still starts a note. The level is interpolated
    // between cube roots: with a floor of 0.001, c is 0.1, and velocity 64 gives (0.1 + 0.9 *
    // 0.504)^3, about 0.17, while 127 gives 1.
    float const v = static_cast<float>(std::max<std::uint32_t>(velocity, 1)) / 127.0f;
    float const c = std::cbrt(m_dynamicRangeFloor);
    float const level = std::pow(c + (1.0f - c) * v, 3.0f);

    // If no slot is free the search leaves this choice standing, and the voice next in turn is
    // stolen. With four slots, next at 2 and only slot 0 free, the search tries 2 and 3, takes 0
    // and sets next to 1.
    std::size_t chosen = m_nextVoice;
    for (std::size_t k = 0; k < count; ++k) {
        auto const i = (m_nextVoice + k) % count;
        if (m_slots[i].note == -1) {
            chosen = i;
            break;
        }
    }
    m_slots[chosen] = {channel, note};
    // Interval and fine tuning can push a high note beyond what the sample rate carries, so their
    // sum is capped.
    float const pitch = std::min(static_cast<float>(note) + m_interval + m_fineTune, m_pitchLimit);
    // The channel's stored bend is applied from the start, so a note begun while the wheel is held
    // is in tune with those already sounding.
    m_voices[chosen]->noteOn({.pitch = pitch,
                              .level = level,
                              .bendRatio = std::exp2(m_channelBend[static_cast<std::size_t>(channel)] / 1200.0f),
                              .start = whiteStart(m_random)});
    m_nextVoice = (chosen + 1) % count;
}

void KarplusStrongWavesynth::noteOff(std::int32_t channel, std::int32_t note) noexcept
{
    auto const count = m_slots.size();
    for (std::size_t k = 0; k < count; ++k) {
        auto const i = (m_nextVoice + k) % count;
        if (m_slots[i].note == note && m_slots[i].channel == channel) {
            // One note-off releases one voice; a key that was started twice needs two.
            m_voices[i]->release();
            // A release shorter than one sample ends within release itself, so the slot can be
            // freed at once. Otherwise it stays taken until render reports the end of the ramp.
            if (m_voices[i]->envelope() == KsStyleGenerator::Envelope::Off) {
                m_slots[i].note = -1;
            }
            // Clearing the channel keeps a repeated note-off from matching this voice again and
            // lets later pitch bends pass it by.
            m_slots[i].channel = -1;
            return;
        }
    }
}

void KarplusStrongWavesynth::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return;
    }
    auto const status = ump::statusNibble(packet);
    auto const channel = static_cast<std::int32_t>(ump::channel(packet));
    auto const index = static_cast<std::int32_t>(ump::noteNumber(packet));
    switch (status) {
    case ump::status::noteOn:
        noteOn(channel, index, ump::data7(packet));
        return;
    case ump::status::noteOff:
        noteOff(channel, index);
        return;
    case ump::status::controlChange: {
        auto const controller = ump::index(packet);
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (controller == ump::controller::allSoundOff) {
                // Every voice falls silent: also a released one whose slot is
                // free while its blocker's remainder still decays.
                m_voices[i]->silence();
                m_slots[i] = {};
            } else if (controller == ump::controller::allNotesOff && m_slots[i].note != -1) {
                m_voices[i]->release();
                if (m_voices[i]->envelope() == KsStyleGenerator::Envelope::Off) {
                    m_slots[i].note = -1;
                }
            }
        }
        return;
    }
    case ump::status::pitchBend: {
        // Spans two semitones each way: 8192 is the centre with 0 cents, 0 gives -200 and 16383
        // just under 200.
        float const cents = (static_cast<float>(ump::data14(packet)) - 8192.0f) * 0.0244140625f;
        m_channelBend[static_cast<std::size_t>(channel)] = cents;
        float const ratio = std::exp2(cents / 1200.0f);
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].channel == channel) {
                m_voices[i]->setBendRatio(ratio);
            }
        }
        return;
    }
    default:
        return;
    }
}

bool KarplusStrongWavesynth::silent() const noexcept
{
    // A volume ramp advances only in render, so a synth in mid-ramp must not count as silent or
    // the gain would stay stuck on its way.
    if (m_gainLeft != 0) {
        return false;
    }
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (sounds(i)) {
            return false;
        }
    }
    return true;
}

bool KarplusStrongWavesynth::render(float* out, std::size_t frames) noexcept
{
    std::fill_n(out, frames, 0.0f);
    bool sounded = false;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (!sounds(i)) {
            continue;
        }
        sounded = true;
        // The slot becomes free as soon as the envelope ends, even if the voice still has a DC
        // tail to play.
        if (!m_voices[i]->render(out, frames, m_random)) {
            m_slots[i].note = -1;
        }
    }
    for (std::size_t n = 0; n < frames; ++n) {
        if (m_gainLeft > 0) {
            --m_gainLeft;
            // The last step assigns the target itself, so rounding in the added steps leaves no
            // error behind.
            m_currentGain = m_gainLeft == 0 ? m_targetGain : m_currentGain + m_gainStep;
        }
        out[n] *= m_currentGain;
    }
    return sounded;
}

WavetableGeneratorProcessor::WavetableGeneratorProcessor(
    std::shared_ptr<KarplusStrongGeneratorModuleSettings const> settings, ProcessingSettings processing,
    std::size_t voices)
    : m_processing(processing),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_synth(processing.sampleRate, voices)
{
    // No ramp here: the first block should start at the set volume rather than glide to it.
    for (auto const& parameter : m_settings->parameters) {
        apply(*parameter, false);
    }
}

void WavetableGeneratorProcessor::apply(BaseParameter const& parameter, bool ramp) noexcept
{
    auto const& s = *m_settings;
    auto value = [](FloatParameter const* p) { return p->audioValue.load(std::memory_order_relaxed); };
    if (&parameter == s.pluckMode) {
        m_synth.setPluckMode(static_cast<std::int32_t>(s.pluckMode->audioValue.load(std::memory_order_relaxed)));
    } else if (&parameter == s.offset) {
        m_synth.setOffset(value(s.offset));
    } else if (&parameter == s.resonance) {
        m_synth.setResonance(value(s.resonance));
    } else if (&parameter == s.damper) {
        m_synth.setDamper(value(s.damper));
    } else if (&parameter == s.hold) {
        m_synth.setHold(value(s.hold));
    } else if (&parameter == s.excitation) {
        m_synth.setExcitation(value(s.excitation));
    } else if (&parameter == s.attack) {
        m_synth.setAttack(value(s.attack));
    } else if (&parameter == s.release) {
        m_synth.setRelease(value(s.release));
    } else if (&parameter == s.volume) {
        m_synth.setVolume(value(s.volume), ramp);
    } else if (&parameter == s.interval) {
        m_synth.setInterval(static_cast<float>(s.interval->audioValue.load(std::memory_order_relaxed)));
    } else if (&parameter == s.fineTune) {
        m_synth.setFineTune(static_cast<float>(s.fineTune->audioValue.load(std::memory_order_relaxed)));
    } else if (&parameter == s.dynamicRange) {
        m_synth.setDynamicRange(value(s.dynamicRange));
    }
}

void WavetableGeneratorProcessor::process(ProcessingInfo const& info) noexcept
{
    // Both channels are required. Without them the synth isn't rendered, though packets and
    // parameter changes still reach it, and the block is reported as busy.
    bool const outputs = info.audioOutputs != nullptr && info.audioOutputs->size() >= 2;
    bool sounded = false;
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) {
            if (!outputs) {
                return;
            }
            float* left = (*info.audioOutputs)[0].buffer->data() + start;
            // The render call must stand left of the ||: the other way round, one sounding segment
            // would make the rest of the block skip rendering.
            sounded = m_synth.render(left, count) || sounded;
            std::copy_n(left, count, (*info.audioOutputs)[1].buffer->data() + start);
        },
        [&](BaseParameter const& parameter) { apply(parameter, true); },
        [&](UniversalMidiPacket const& packet) { m_synth.processMidiEvent(packet); });
    m_frame.publish(info.notifications);
    // Zeros out, and with no note or change coming in the next block writes
    // the same zeros: it may sleep until one comes.
    info.rest = outputs && !sounded && info.numFrames <= m_processing.blockSize && m_synth.silent()
                    ? BlockRest::Asleep
                    : BlockRest::Busy;
}

} // namespace Vesk::Engine
