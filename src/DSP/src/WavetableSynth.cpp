/*
 * Turns MIDI notes into interleaved stereo sound with a fixed set of voices. A note-on fills the
 * shared settings_ with the note's values, copies them into a chosen voice and either starts it
 * or, if that voice still sounds, queues the start. read() drains output_ and has fillBuffer()
 * make the next block: queued starts are settled, voices rendered in groups, tails of stolen
 * sounds added and the output gain applied. Calls that release, mute or bend voices settle the
 * queue first, because slots_ already describes the new note while the voice still plays the old
 * one.
 */
#include "DSP/WavetableSynth.h"

#include "DSP/detail/UniformDraw.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vesk::DSP
{
namespace
{
constexpr std::uint64_t rampSteps(double steps) noexcept
{
    // The range test comes before the cast because converting a double that does not fit the
    // integer is undefined. NaN fails both comparisons and gives 0 as well, which callers take as
    // "no ramp".
    return steps >= 1.0 && steps < 9.0e18 ? static_cast<std::uint64_t>(steps) : 0u;
}

// A 16-bit velocity in MIDI steps 1..127; below 0x0200 (also 0) the lowest step.
float velocitySteps(std::uint16_t velocity) noexcept
{
    // Dropping nine bits maps 0x8000 to 64 and 0xFFFF to 127. 0x01FF would become 0, hence the
    // separate floor of 1.
    return velocity < 0x0200 ? 1.0f : static_cast<float>(std::min(127u, unsigned{velocity} >> 9));
}
} // namespace

template <std::size_t Channels>
WavetableSynth<Channels>::WavetableSynth(float sampleRate, std::size_t voices, const Voice::Seeds& seeds)
    : sampleRate_(sampleRate), slots_(voices)
{
    // One voice is built and then copied, so the voices all begin with the same waves and the same
    // seeds.
    Voice prototype(sampleRate, seeds);
    prototype.setWave(0, BasicWave::Sine);
    prototype.setWave(1, BasicWave::Square);
    prototype.setWave(2, BasicWave::Saw);
    voices_.assign(voices, prototype);
    // noteOn is noexcept and pushes into this list. A voice is queued at most once at a time, so
    // room for one entry per voice means push_back never has to allocate there.
    pendingStarts_.reserve(voices);
    laneWidth_ = Filter1Pole4StageSmooth::preferredLanes(); // asks the processor once, here
    pending_.assign(voices, 0);

    // The output fades in from silence. At 48000 Hz the ramp has 480 steps of 1/480 each.
    gain_.current = 0.0f;
    gain_.target = 1.0f;
    gain_.remaining = rampSteps(std::floor(static_cast<double>(sampleRate) * 0.01));
    gain_.increment = gain_.remaining > 0 ? 1.0f / (sampleRate * 0.01f) : 0.0f;
    // A sample rate too low for even one step leaves no ramp, so the gain goes straight to its
    // target.
    if (gain_.remaining == 0)
        gain_.current = 1.0f;
}

template <std::size_t Channels>
WavetableSynthVoice::Seeds WavetableSynth<Channels>::seedsFromRandomDevice()
{
    std::random_device device("/dev/urandom");
    Voice::Seeds seeds;
    seeds.noise = device();
    seeds.generator1 = {device(), device()};
    seeds.generator2 = {device(), device()};
    return seeds;
}

template <std::size_t Channels>
float WavetableSynth<Channels>::velocityAmplitude(std::uint16_t velocity, float dynamicRangeGain) noexcept
{
    const float v = velocitySteps(velocity) / 127.0f;
    const float c = std::cbrt(dynamicRangeGain);
    const float a = v * (1.0f - c) + c;
    return a * a * a;
}

template <std::size_t Channels>
std::array<float, 2> WavetableSynth<Channels>::panGains(float p) noexcept
{
    // drawPan can return values beyond -1 and 1; they count as hard left and hard right.
    if (p <= -1.0f)
        return {1.0f, 0.0f};
    if (p >= 1.0f)
        return {0.0f, 1.0f};
    const double theta = static_cast<double>(p) * std::numbers::pi / 4.0;
    const double c = std::cos(theta), s = std::sin(theta);
    // The squares of the two gains add up to 1, so the power stays the same across the stereo
    // field. The centre, p = 0, gives about 0.707 on both sides.
    return {static_cast<float>((c - s) * std::numbers::sqrt2 / 2.0), static_cast<float>((c + s) * std::numbers::sqrt2 / 2.0)};
}

template <std::size_t Channels>
float WavetableSynth<Channels>::drawPan() noexcept
{
    const double w = randomWidth_;
    // Returns before a number is drawn, so panGenerator_ and alternation_ keep their state.
    if (w == 0.0)
        return 0.0f;
    if (w > 0.0)
    {
        // Marsaglia's polar method for one standard normal value.
        double u1, s;
        do
        {
            u1 = detail::uniformDraw(panGenerator_, -1.0, 1.0);
            const double u2 = detail::uniformDraw(panGenerator_, -1.0, 1.0);
            // Points outside the unit circle are drawn again, since the method needs an even
            // spread over the disc. The origin is refused too, because log(s) / s has no finite
            // value there.
            s = u1 * u1 + u2 * u2;
        } while (s == 0.0 || s > 1.0);
        const double z = u1 * std::sqrt(-2.0 * std::log(s) / s);
        // The spread grows with the square of the width: 0.5 gives a standard deviation of 0.5,
        // and 1 gives 2, where many notes end up fully on one side.
        return static_cast<float>(2.0 * w * w * z);
    }
    // A negative width draws an even distance from the centre and lets the sides alternate. Up to
    // 0.65 the distance range widens, so 0.325 reaches at most 0.5. Above that the lower end rises
    // as well, until -1 puts every note fully to one side. Both formulas give r = u at 0.65, so
    // there is no jump between them.
    const double u = detail::uniformDraw(panGenerator_, 0.0, 1.0);
    const double m = -w;
    double r;
    if (m <= 0.65)
        r = u * m / 0.65;
    else
    {
        const double t = (m - 0.65) / 0.35;
        r = (1.0 - t) * u + t;
    }
    alternation_ = -alternation_;
    return static_cast<float>(r * alternation_);
}

// Takes the first free slot, else the one with the highest age; on a tie the lowest index wins
// because the comparison is strict. The result is an index into voices_ too, so the caller must
// make sure there is at least one voice.
template <std::size_t Channels>
std::size_t WavetableSynth<Channels>::chooseSlot() noexcept
{
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].note == -1)
            return i;
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < slots_.size(); ++i)
        if (slots_[i].age > slots_[oldest].age)
            oldest = i;
    return oldest;
}

// Renders what is left of each stolen sound into the tail ring, then starts the notes that were
// waiting for those voices. Until this has run, a queued voice still holds the old sound, so it
// has to come before anything that renders or changes voices.
template <std::size_t Channels>
void WavetableSynth<Channels>::completeSteals() noexcept
{
    if (pendingStarts_.empty())
        return;
    // The stolen sounds, 480 frames ahead, fading linearly into the tail
    // ring. Up to four or eight voices render side by side; every ring float
    // takes its voices' shares in note-on order, as one steal after the other
    // would.
    constexpr std::size_t kGroup = Filter1Pole4StageSmooth::kMaxLanes;
    std::array<std::array<float, kBlockFloats>, kGroup> blocks;
    std::array<std::size_t, kGroup> group;
    for (std::size_t first = 0; first < pendingStarts_.size(); first += laneWidth_)
    {
        // The last group may be smaller: ten steals at a lane width of 4 go as 4, 4 and 2.
        const std::size_t n = std::min(laneWidth_, pendingStarts_.size() - first);
        for (std::size_t m = 0; m < n; ++m)
            group[m] = pendingStarts_[first + m].voice;
        for (std::size_t b = 0; b < kTailFrames / kFrames; ++b)
        {
            renderGroup(group.data(), n, blocks.data());
            for (std::size_t m = 0; m < n; ++m)
                for (std::size_t f = 0; f < kFrames; ++f)
                {
                    const std::size_t k = b * kFrames + f;
                    // The fade is 1 on the first frame and 1/480 on the last, so the sound joins
                    // on without a step and ends close to silence.
                    const float fade = static_cast<float>(kTailFrames - k) / static_cast<float>(kTailFrames);
                    // Only the first float of a frame is wrapped. The others follow it directly,
                    // which relies on the ring and its read position holding whole frames.
                    const std::size_t at = (tailPosition_ + k * Channels) % kTailFloats;
                    // Adds rather than stores, because tails from earlier steals may still be
                    // waiting in the same places.
                    for (std::size_t c = 0; c < Channels; ++c)
                        tail_[at + c] += blocks[m][f * Channels + c] * fade;
                }
        }
    }
    // The ring holds 480 frames: what a longer count would read is already cleared.
    tailRemaining_ = static_cast<std::int32_t>(kTailFrames);
    // Starting a note overwrites the voice's note, envelopes and frequency, so it waits until the
    // tails have been rendered from the old state.
    for (const PendingStart& start : pendingStarts_)
    {
        startVoice(start.voice, start.bendRatio, start.amplitude);
        pending_[start.voice] = 0;
    }
    pendingStarts_.clear();
}

// The bend ratio goes in before startNote, which multiplies it into the first oscillator
// frequency. noteOn must have filled the voice's pendingNote() beforehand, since startNote takes
// its settings from there.
template <std::size_t Channels>
void WavetableSynth<Channels>::startVoice(std::size_t index, float bendRatio, float amplitude) noexcept
{
    Voice& voice = voices_[index];
    voice.setPitchBendRatio(bendRatio);
    voice.refreshFrequency();
    voice.setAmplitude(amplitude);
    voice.startNote();
}

// Renders one block for each listed voice in three passes: raw source, filter, then envelope and
// panning. Splitting the work this way lets the filters of several voices run side by side in the
// middle pass. A silent voice still gets a valid block, as renderSource fills it with zeros.
template <std::size_t Channels>
void WavetableSynth<Channels>::renderGroup(const std::size_t* indices, std::size_t count,
                                           std::array<float, kBlockFloats>* blocks) noexcept
{
    using Filter = Filter1Pole4StageSmooth;
    std::array<std::array<float, kFrames>, Filter::kMaxLanes> source;
    std::array<bool, Filter::kMaxLanes> sounding;
    std::array<Filter*, Filter::kMaxLanes> lanes;
    std::array<float*, Filter::kMaxLanes> laneBlocks;
    std::size_t laneCount = 0;
    for (std::size_t m = 0; m < count; ++m)
    {
        Voice& voice = voices_[indices[m]];
        sounding[m] = voice.renderSource(source[m].data(), blocks[m].data());
        if (!sounding[m])
            continue;
        // A filter that is blending goes through its own full processBlock and stays out of the
        // lanes. Its source is then already filtered in place and only needs the output pass.
        if (voice.filter().stages().isBlending())
        {
            voice.filter().processBlock(source[m].data(), source[m].data(), kFrames);
            continue;
        }
        lanes[laneCount] = &voice.filter().stages();
        laneBlocks[laneCount++] = source[m].data();
    }
    // A single voice takes the plain path, and with no lanes collected both branches are skipped.
    if (laneCount == 1)
        lanes[0]->processBlockImpl<false>(laneBlocks[0], laneBlocks[0], kFrames);
    else if (laneCount > 1)
        Filter::processLanes(lanes.data(), laneBlocks.data(), laneCount, kFrames);
    for (std::size_t m = 0; m < count; ++m)
        if (sounding[m])
            voices_[indices[m]].renderOutput(source[m].data(), blocks[m].data());
}

template <std::size_t Channels>
void WavetableSynth<Channels>::noteOn(std::int32_t channel, std::int32_t note, std::uint16_t velocity) noexcept
{
    // Without voices chooseSlot would return an index that does not exist, and bendCents_ is
    // looked up by a channel from 0 to 15.
    if (voices_.empty() || channel < 0 || channel >= 16)
        return;
    const float steps = velocitySteps(velocity);
    const float amplitude = velocityAmplitude(velocity, dynamicRangeGain_);

    const std::size_t index = chooseSlot();
    // Must be read before the slot is overwritten below, as the old note number is the only sign
    // that the voice is taken.
    const bool steal = slots_[index].note != -1;
    // A voice has room for one pending note. Without this, a second steal before the next block
    // would overwrite the first one's settings, and that note would never sound.
    if (steal && pending_[index] != 0)
        completeSteals(); // the same voice again: its previous note starts first
    Voice& voice = voices_[index];
    slots_[index] = {channel, note, 0, false};
    const float bendRatio = std::exp2(bendCents_[static_cast<std::size_t>(channel)] / 1200.0f);

    settings_.pitch = static_cast<float>(note) + interval_ + fineTune_;
    // Kept apart from the pitch because a glide adds the same offset to the previous key to find
    // where it starts.
    settings_.pitchOffset = interval_ + fineTune_;
    settings_.amplitude = amplitude;

    const auto pan = panGains(drawPan());
    settings_.panLeft = pan[0];
    settings_.panRight = pan[1];

    const float v = steps / 127.0f;
    const float d = velocityDepth_;
    // settings_ lives on between notes, so each velocity effect is first set to neutral. Otherwise
    // a cutoff factor from an earlier note would remain after the target had changed.
    settings_.velocityCutoffFactor = 1.0f;
    settings_.velocityResonanceOffset = 0.0f;
    settings_.velocitySpeedFactor = {1.0f, 1.0f};
    settings_.amplitudeEnvelope.velocityTimeDepth = settings_.filterEnvelope.velocityTimeDepth = 0.0f;
    switch (velocityTarget_)
    {
    case VelocityTime:
        settings_.amplitudeEnvelope.velocityTimeDepth = settings_.filterEnvelope.velocityTimeDepth = d;
        break;
    case VelocityCutoff:
        // At depth 1 the cutoff moves by up to two octaves each way: v = 1 gives a factor of 4, v
        // = 0.5 gives 1 and the lowest step about 0.26.
        settings_.velocityCutoffFactor = std::exp2((v - 0.5f) * d * 4.0f);
        break;
    case VelocityResonance:
        settings_.velocityResonanceOffset = 2.0f * d * v;
        break;
    case VelocityMod1Speed:
        settings_.velocitySpeedFactor[0] = std::exp2((v - 0.5f) * d * 4.0f);
        break;
    case VelocityMod2Speed:
        settings_.velocitySpeedFactor[1] = std::exp2((v - 0.5f) * d * 4.0f);
        break;
    default:
        break;
    }

    settings_.filterModern = modern_;
    // Taken before previousNote_ is updated at the end, so a glide starts from the key before this
    // one.
    settings_.previousNote = static_cast<float>(previousNote_);

    // Attack, hold and decay follow the key and, for the target Time, the
    // velocity in MIDI steps: depth 1 halves them at 104 and doubles them at 80.
    for (Voice::EnvelopeBlock* block : {&settings_.amplitudeEnvelope, &settings_.filterEnvelope})
    {
        // With a key follow of 1, note 72 gives an exponent of 1 and halves the times, while note
        // 48 doubles them.
        const float exponent = block->timeKeyFollow * static_cast<float>(note - 60) / 12.0f +
                               block->velocityTimeDepth * (steps - 92.0f) / 12.0f;
        const float scale = std::exp2(-exponent);
        // The scaled times have their own fields so that the base times stay unchanged and the
        // scaling does not build up from note to note.
        block->attackScaled = block->attack * scale;
        block->holdScaled = block->hold * scale;
        block->decayScaled = block->decay * scale;
    }

    // The copy goes to the voice's pending note, not the one it plays, so a stolen sound keeps its
    // own settings until its tail is done.
    voice.pendingNote() = settings_;
    if (steal)
    {
        // The stolen sound's tail renders with the other steals of this
        // block, before the next block or any other touch of a voice.
        pendingStarts_.push_back({index, bendRatio, amplitude});
        pending_[index] = 1;
    }
    else
        startVoice(index, bendRatio, amplitude);
    previousNote_ = note;
    // Keys are counted only with a single voice, where noteOff has to know when the last one goes
    // up.
    if (voices_.size() == 1)
        ++heldNotes_;
}

template <std::size_t Channels>
void WavetableSynth<Channels>::noteOff(std::int32_t channel, std::int32_t note) noexcept
{
    // A note-off may arrive in the same block as the note-on that stole the voice. The new note
    // has to be started first, or the release would reach the old sound.
    completeSteals();
    // Keys are counted, not compared by number: after two note-ons the first note-off only lowers
    // the count from 2 to 1, and the second one releases. A note-off at count 0 is ignored.
    if (voices_.size() == 1)
    {
        // Legato: the voice is released when the last key held goes up.
        if (heldNotes_ == 0 || --heldNotes_ > 0)
            return;
        if (slots_[0].note != -1 && !slots_[0].muted)
            voices_[0].release(release_[AmplitudeEnvelope], release_[FilterEnvelope]);
        return;
    }
    // A released slot keeps its note number until fillBuffer finds the voice finished, so
    // chooseSlot goes on treating it as taken while it fades.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].note == note && slots_[i].channel == channel && !slots_[i].muted)
            voices_[i].release(release_[AmplitudeEnvelope], release_[FilterEnvelope]);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::muteAll() noexcept
{
    completeSteals();
    for (std::size_t i = 0; i < slots_.size(); ++i)
    {
        if (slots_[i].note == -1)
            continue;
        voices_[i].mute();
        // Keeps later note-offs from releasing a voice that is already being muted. fillBuffer and
        // the next noteOn clear the flag.
        slots_[i].muted = true;
    }
    heldNotes_ = 0;
}

template <std::size_t Channels>
void WavetableSynth<Channels>::pitchBend(std::int32_t channel, std::uint32_t value) noexcept
{
    // A start still in the queue carries the bend ratio from its note-on and would put that older
    // value back if it ran after this change.
    completeSteals();
    if (channel < 0 || channel >= 16)
        return;
    // The top 14 bits count, with 8192 as the centre. 0x80000000 gives 0 cents, 0 gives about -200
    // and 0xFFFFFFFF just under 200.
    const float cents = (static_cast<float>(value >> 18) - 8192.0f) * 0.024414062f;
    // Stored even when no note sounds on the channel, as noteOn reads it for the next one.
    bendCents_[static_cast<std::size_t>(channel)] = cents;
    const float ratio = std::exp2(cents / 1200.0f);
    for (std::size_t i = 0; i < slots_.size(); ++i)
    {
        if (slots_[i].note == -1 || slots_[i].channel != channel)
            continue;
        voices_[i].setPitchBendRatio(ratio);
        voices_[i].refreshFrequency();
    }
}

template <std::size_t Channels>
void WavetableSynth<Channels>::fillBuffer() noexcept
{
    completeSteals();
    output_.fill(0.0f);
    // Voices go in groups of up to four or eight, their filters side by
    // side; each voice's frames are added in slot order.
    constexpr std::size_t kGroup = Filter1Pole4StageSmooth::kMaxLanes;
    std::array<std::array<float, kBlockFloats>, kGroup> blocks;
    std::array<std::size_t, kGroup> members;
    std::size_t i = 0;
    while (i < slots_.size())
    {
        std::size_t n = 0;
        // i is shared with the outer loop, so free slots are passed over and each group is filled
        // with sounding voices before it is rendered.
        for (; i < slots_.size() && n < laneWidth_; ++i)
        {
            MidiNote& slot = slots_[i];
            if (slot.note == -1)
                continue;
            // Here a finished voice gives its slot back, at the first block after the one in which
            // its envelope ended.
            if (!voices_[i].active())
            {
                slot.note = -1;
                slot.muted = false;
                continue;
            }
            members[n++] = i;
        }
        // n is 0 when the remaining slots are all free; the call and the loop after it then do
        // nothing.
        renderGroup(members.data(), n, blocks.data());
        for (std::size_t m = 0; m < n; ++m)
        {
            // Float sums depend on their order, so a fixed slot order keeps the result independent
            // of how the voices were grouped.
            for (std::size_t k = 0; k < kBlockFloats; ++k)
                output_[k] += blocks[m][k];
            // Counts how long the note has sounded. chooseSlot only compares ages, so the size of
            // the step does not matter.
            slots_[members[m]].age += 2;
        }
    }
    if (tailRemaining_ > 0)
    {
        for (std::size_t k = 0; k < kBlockFloats; ++k)
        {
            float& x = tail_[(tailPosition_ + k) % kTailFloats];
            output_[k] += x;
            // Each float is cleared once read, which leaves that part of the ring empty for the
            // tails of later steals.
            x = 0.0f;
        }
        tailPosition_ = (tailPosition_ + kBlockFloats) % kTailFloats;
        tailRemaining_ -= static_cast<std::int32_t>(kFrames);
    }
    for (float& x : output_)
    {
        if (gain_.remaining > 0)
        {
            --gain_.remaining;
            // The last step takes the target itself, so rounding in the added increments leaves no
            // error. One step is taken per float, not per frame.
            gain_.current = gain_.remaining == 0 ? gain_.target : gain_.current + gain_.increment;
        }
        x *= gain_.current;
    }
    readPosition_ = 0;
}

// Accepts any number of frames: what a call leaves of a block stays in output_ for the next one.
// Notes and changes made between calls are therefore heard from the next fillBuffer on, not in the
// rest of the current block.
template <std::size_t Channels>
void WavetableSynth<Channels>::read(float* interleaved, std::size_t frames) noexcept
{
    for (std::size_t f = 0; f < frames; ++f)
    {
        if (readPosition_ >= kBlockFloats)
            fillBuffer();
        for (std::size_t c = 0; c < Channels; ++c)
            interleaved[f * Channels + c] = output_[readPosition_ + c];
        readPosition_ += Channels;
    }
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setOutputGain(float target) noexcept
{
    gain_.target = target;
    // Already at the wanted gain, so a ramp still running towards another value is stopped here.
    if (target == gain_.current)
    {
        gain_.remaining = 0;
        return;
    }
    const double length = static_cast<double>(sampleRate_) * 0.01;
    gain_.remaining = rampSteps(std::floor(length));
    if (gain_.remaining == 0)
        gain_.current = target;
    else
        gain_.increment = static_cast<float>((target - gain_.current) / length);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setDynamicRange(float dB) noexcept
{
    // -20 dB becomes 0.1. Only noteOn uses the value, so sounding notes keep their amplitude.
    dynamicRangeGain_ = std::pow(10.0f, dB / 20.0f);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setDetune(float cents) noexcept
{
    // Detune is kept in the voices, not in settings_, so silent ones are set too and later notes
    // find it in place.
    for (Voice& voice : settledVoices())
        voice.setDetune(cents);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setWave(std::size_t slot, std::uint32_t wave) noexcept
{
    // The number is checked before it is cast to BasicWave; an unknown slot or wave changes
    // nothing.
    if (slot >= 3 || wave >= waveTablesAsString.size())
        return;
    for (Voice& voice : settledVoices())
        voice.setWave(slot, static_cast<BasicWave>(wave));
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setMorph(float morph) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setMorph(morph);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setPulseWidth(float width) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setPulseWidth(width);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setPulseWidthMode(std::int32_t mode) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setPulseWidthMode(mode);
}

// Writes only to settings_ and release_. Attack, hold, decay and sustain therefore count from the
// next note-on, while release values are read at note-off and also reach notes that already sound.
template <std::size_t Channels>
void WavetableSynth<Channels>::setEnvelope(Envelope envelope, EnvelopeField field, float value) noexcept
{
    const bool filter = envelope == FilterEnvelope;
    Voice::EnvelopeBlock& block = filter ? settings_.filterEnvelope : settings_.amplitudeEnvelope;
    ReleaseParameterSetting& release = release_[filter ? FilterEnvelope : AmplitudeEnvelope];
    // The filter envelope runs from -2 to 2: its levels are twice the parameters'.
    const float level = filter ? 2.0f * value : value;
    using enum DSP::EnvelopeField;
    switch (field)
    {
    case AttackTime: block.attack = value; break;
    case AttackStart: block.start = level; break;
    case AttackCurve:
        // The amplitude envelope's attack curve also shapes the pitch envelope, which has no curve
        // field of its own here.
        block.attackCurve = value;
        if (!filter)
            settings_.pitchEnvelopeCurve = value;
        break;
    case HoldTime: block.hold = value; break;
    case DecayTime: block.decay = value; break;
    case DecayCurve: block.decayCurveNegated = -value; break;
    case Sustain: block.sustain = level; break;
    case ReleaseTime: release.timeMs = value; break;
    case ReleaseEnd: release.end = level; break;
    case ReleaseCurve: release.curve = -value; break;
    case TimeKeyFollow:
        // Setting the amplitude envelope's key follow overwrites the filter's as well, so a
        // different value for the filter has to be set afterwards.
        block.timeKeyFollow = value;
        if (!filter)
            settings_.filterEnvelope.timeKeyFollow = value;
        break;
    }
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setFilterInterval(float semitones) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setFilterInterval(semitones);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setFilterMode(std::int32_t mode) noexcept
{
    for (Voice& voice : settledVoices())
        if (voice.filter().filterCharacter() != mode)
            voice.setFilterMode(mode);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setResonance(float resonance) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setResonance(resonance);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setContour(float contour) noexcept
{
    for (Voice& voice : settledVoices())
        voice.setFilterContour(contour);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setModulationType(std::size_t section, std::int32_t type) noexcept
{
    if (section >= 2)
        return;
    // settings_ serves later notes and the loop serves sounding ones; silent voices ignore the
    // call and take the type over at their next start.
    settings_.modulation[section].type = type;
    for (Voice& voice : settledVoices())
        voice.setModulationType(section, type);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setModulationTarget(std::size_t section, std::int32_t target) noexcept
{
    // Only later notes get the new target. A sounding note keeps the one it was started with.
    if (section < 2)
        settings_.modulation[section].target = target;
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setModulationSpeed(std::size_t section, float speed) noexcept
{
    if (section >= 2)
        return;
    settings_.modulation[section].speed = speed;
    for (Voice& voice : settledVoices())
        voice.setModulationSpeed(section, speed);
}

template <std::size_t Channels>
void WavetableSynth<Channels>::setModulationDepth(std::size_t section, float depth) noexcept
{
    if (section >= 2)
        return;
    settings_.modulation[section].depth = depth;
    for (Voice& voice : settledVoices())
        voice.setModulationDepth(section, depth);
}

// The member functions are defined in this source file, so only channel counts instantiated here
// can be linked. The voices write two floats per frame, which fits this one.
template class WavetableSynth<2>;
} // namespace Vesk::DSP
