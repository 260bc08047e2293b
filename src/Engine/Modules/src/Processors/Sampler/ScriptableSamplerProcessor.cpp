/*
 * Plays mapped samples as voices that a Lua script can shape, and hosts a zone preview beside
 * them. Each block first takes in streamed sample data and renders the preview, then lets the
 * frame interleave MIDI packets, parameter changes and audio spans, and finally asks for the
 * sample data the voices will need next. Note-ons pass through the script before a voice starts,
 * and note-offs before it is released. A script error clears m_scriptUsable, and from the
 * following block on the main outputs are silent while the preview goes on.
 */
#include "Engine/Processors/Sampler/ScriptableSamplerProcessor.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vesk::Engine {

namespace ump = MIDI::ump;
using MIDI::perNote::noteKey;
using MIDI::perNote::PerNoteControllers;
using scriptableSampler::detail::SampleVoiceReleaseParameters;
using scriptableSampler::detail::SampleVoiceSetupProxy;

namespace {

constexpr float kGainRampSeconds = 0.01F;

// The crossfade curve as the whole number it counts as: truncated toward
// zero and taken as unsigned 32-bit (−1 counts as 4294967295, NaN as 0).
float wholeCurve(float curve) noexcept
{
    double const t = std::trunc(static_cast<double>(curve));
    // Written as a negated comparison so that NaN fails it too. Larger values must not reach the
    // cast below, which is undefined outside the signed 64-bit range.
    if (!(std::abs(t) < 0x1p63))
        return 0.0F;
    // The signed step gives negative curves a defined wraparound; casting a negative
    // floating-point value straight to unsigned would be undefined.
    return static_cast<float>(static_cast<std::uint32_t>(static_cast<std::int64_t>(t)));
}

// The fade value at x of a fade with whole curve s: x + s·(P(x) − x), P
// the polynomial for sin(πx/2).
float fadeValue(float x, float s) noexcept
{
    // Curve 0 is a straight line and curve 1 follows the sine: at x = 0.5 they give 0.5 and about
    // 0.707.
    float const x2 = x * x;
    float const p = ((0.072784446F * x2 - 0.6434439F) * x2 + 1.5706595F) * x;
    return x + s * (p - x);
}

// Dropping a fade's velocities outside the table; x is still measured over
// the zone's own bounds.
template <class Value>
void fadeOver(std::array<float, 128>& table, std::uint64_t from, std::uint64_t to, Value&& value) noexcept
{
    for (std::uint64_t v = from; v <= std::min<std::uint64_t>(to, 127); ++v)
        table[v] = value(v);
}

// At or below the floor the gain is exactly 0, not merely small, so the lowest setting really
// mutes.
float gainOfDb(float db, float floorDb) noexcept
{
    return db <= floorDb ? 0.0F : std::pow(10.0F, db / 20.0F);
}

} // namespace

// Precomputes one gain per 7-bit velocity so that startVoice needs only a lookup. The plain zone
// gain is written first, then the lower fade, then the upper. Each pass overwrites, so where the
// two fades overlap the upper one wins and they are not multiplied. Velocities that no pass writes
// keep gain 0, as does the whole table when the range is inverted.
void fillVelocityGainTable(SingleVoiceMapping& zone) noexcept
{
    auto& table = zone.velocityGain;
    table.fill(0.0F);
    std::uint64_t const lower = zone.velocityRange.lower();
    std::uint64_t const upper = zone.velocityRange.upper();
    float const gain = zone.gain;
    if (lower > upper)
        return;
    fadeOver(table, lower, upper, [&](std::uint64_t) { return gain; });
    if (auto const& in = zone.velocityRange.lowerCrossfade; in.active && lower <= in.velocity) {
        std::uint64_t const end = in.velocity;
        float const s = wholeCurve(in.curve);
        auto const span = static_cast<double>(end - lower + 1);
        fadeOver(table, lower, end, [&](std::uint64_t v) {
            // The half step samples the middle of each velocity, so no step of the fade sits at
            // exactly 0 or 1. A fade over velocities 0 to 3 has span 4 and x = 0.125, 0.375, 0.625
            // and 0.875.
            auto const x = static_cast<float>((static_cast<double>(v - lower) + 0.5) / span);
            return fadeValue(x, s) * gain;
        });
    }
    if (auto const& out = zone.velocityRange.upperCrossfade; out.active && out.velocity <= upper) {
        std::uint64_t const start = out.velocity;
        float const s = wholeCurve(out.curve);
        auto const span = static_cast<double>(upper - start + 1);
        fadeOver(table, start, upper, [&](std::uint64_t v) {
            // The same half-step spacing mirrored: a fade from 124 to 127 starts at x = 0.875 and
            // ends at 0.125.
            auto const x = static_cast<float>(1.0 - (static_cast<double>(v - start) + 0.5) / span);
            return fadeValue(x, s) * gain;
        });
    }
}

// m_frame and m_host both dereference m_parameters, so it must be non-null and declared before
// them. The zones are copied because their velocity tables are filled in here.
ScriptableSamplerProcessor::ScriptableSamplerProcessor(
    Module const* module, std::string_view script, std::uint32_t scriptApiVersion,
    std::shared_ptr<Parameters const> parameters, std::shared_ptr<ScriptableSamplerModuleSettings const> moduleSettings,
    ProcessingSettings const& settings, std::vector<SingleVoiceMapping> const& zones,
    std::shared_ptr<Registration> registration, std::uint64_t voiceCount, SamplerZonePreviewBinding binding)
    : m_settings(settings), m_module(module), m_parameters(std::move(parameters)),
      m_moduleSettings(std::move(moduleSettings)), m_frame(*m_parameters),
      m_player(static_cast<std::size_t>(std::min<std::uint64_t>(voiceCount, std::numeric_limits<std::size_t>::max()))),
      m_zones(zones), m_registration(std::move(registration)), m_binding(std::move(binding)),
      m_host(module, scriptApiVersion, *m_parameters, m_observables, ScriptEngine::EnvironmentVariables(),
             &scriptableSampler::bindVoiceScriptApi, settings.sampleRate, kLuaHeapBytes)
{
    // Raw pointers to the kept registrations, collected once so that renderPreview can pass them
    // on without building a list on each block. m_binding owns the objects and has to outlive
    // their use; null entries are carried over as they are.
    m_heldRegistrations.reserve(m_binding.keptRegistrations.size());
    for (auto const& kept : m_binding.keptRegistrations)
        m_heldRegistrations.push_back(kept.get());
    m_player.reset(settings.sampleRate, static_cast<std::size_t>(settings.blockSize));
    for (auto& zone : m_zones)
        fillVelocityGainTable(zone);

    ScriptEngine::CallResult const loaded = m_host.loadUserScript(script);
    // When loading fails the callbacks stay unbound, and process limits itself to stream updates,
    // the preview and silence.
    m_scriptUsable = loaded.valid();
    if (m_scriptUsable)
        m_callbacks = scriptableSampler::VoiceScriptCallbacks(m_host.engine.state(), m_host.environment);

    if (m_moduleSettings && m_moduleSettings->mainVolume != nullptr) {
        float const gain = gainOfDb(m_moduleSettings->mainVolume->audioValue.load(std::memory_order_relaxed),
                                    m_moduleSettings->mainVolumeFloorDb);
        // Current and target start out equal, so the first block plays at the set volume with no
        // ramp from another level.
        m_gainTarget = m_gainCurrent = gain;
    }
}

ScriptableSamplerProcessor::~ScriptableSamplerProcessor() = default;

void ScriptableSamplerProcessor::init(float sampleRate, std::size_t blockSize)
{
    m_player.reset(sampleRate, blockSize);
}

// Reads the value from the table the script sees. An unknown id and an entry that is not a number
// both end in the exception.
float ScriptableSamplerProcessor::getFloatValueForParameterId(std::string const& id) const
{
    ScriptEngine::Reference const value = m_host.parameterReadTable.get(id);
    if (value.type() != LUA_TNUMBER)
        throw std::invalid_argument("invalid parameter");
    return static_cast<float>(value.as<double>());
}

void ScriptableSamplerProcessor::process(ProcessingInfo const& info) noexcept
{
    // These two steps come before the script check, so preview voices keep sounding and receiving
    // data after the script has failed.
    drainStreamUpdates();
    renderPreview(info);
    if (!m_scriptUsable) {
        silenceMainOutputs(info);
        if (m_binding.preview)
            m_binding.preview->publishMidiVoiceCount(0);
        return;
    }

    // This pointer, the print queue and the transport are borrowed from info for one block;
    // endBlock sets all three back to null.
    m_notifications = &info.notifications;
    m_host.printHandler.queue = &info.notifications;
    m_host.setTransport(info.playhead);
    // One instruction budget for every callback of the block.
    ScriptEngine::startInstructionBudget(m_host.engine.get());

    m_frame.renderBlock(
        info, info.numFrames, [&](std::uint64_t from, std::uint64_t frames) { renderSpan(info, from, frames); },
        [&](BaseParameter& parameter) { onParameterChanged(parameter); },
        [&](UniversalMidiPacket const& packet) { processMidiEvent(packet); });

    endBlock(info);
}

void ScriptableSamplerProcessor::drainStreamUpdates() noexcept
{
    // Accepts messages owned by this processor or by the preview. The owner pointers must match
    // those given to StreamRequestStep when the request was posted, or deliver turns the data
    // away.
    StreamDelivery const delivery(this, m_binding.preview.get());
    if (m_registration)
        m_registration->processStreamUpdates(delivery);
    // Preview voices can post requests through a kept registration as well, so the replies have to
    // be collected from these too.
    for (auto const& kept : m_binding.keptRegistrations)
        if (kept)
            kept->processStreamUpdates(delivery);
}

void ScriptableSamplerProcessor::renderPreview(ProcessingInfo const& info) noexcept
{
    auto* const preview = m_binding.preview.get();
    if (preview == nullptr)
        return;
    auto const* outputs = info.audioOutputs;
    // The preview has its own stereo pair on pins 2 and 3. With fewer than four outputs it is
    // still run, but gets null buffers.
    bool const pins = outputs != nullptr && outputs->size() >= 4;
    SamplerZonePreview::Block const block{m_binding.generation,
                                          &m_zones,
                                          m_registration.get(),
                                          info.nonRealtime,
                                          static_cast<std::size_t>(info.numFrames),
                                          pins ? (*outputs)[2].buffer->data() : nullptr,
                                          pins ? (*outputs)[3].buffer->data() : nullptr};
    preview->renderBlock(block, m_heldRegistrations,
                         [&](SamplerZonePreview::AssignedVoice& voice, Registration* registration) noexcept {
                             return readAheadOfPreviewVoice(voice, registration);
                         });
}

bool ScriptableSamplerProcessor::readAheadOfPreviewVoice(SamplerZonePreview::AssignedVoice& voice,
                                                         Registration* registration) noexcept
{
    // A stream request carries shared ownership of its registration, so the raw pointer is matched
    // back to the shared_ptr that owns it. It stays null when neither the current nor a kept
    // registration matches.
    std::shared_ptr<Registration> const* shared = nullptr;
    if (registration != nullptr && registration == m_registration.get()) {
        shared = &m_registration;
    } else if (registration != nullptr) {
        for (auto const& kept : m_binding.keptRegistrations)
            if (kept.get() == registration)
                shared = &kept;
    }
    // The step holds on to the address of the shared_ptr it is given, so the empty one must
    // outlive this call's temporaries.
    static std::shared_ptr<Registration> const none;
    StreamRequestStep const step(shared != nullptr ? *shared : none, m_binding.preview.get(), m_settings.sampleRate,
                                 m_settings.blockSize);
    auto& reader = *voice.reader;
    if (shared != nullptr)
        return step.run(reader, voice.ids.sampleIndex, voice.ids.voiceId, voice.idCell) != 0;
    // Nobody to ask: whether the voice lacks frames it needs soon.
    std::uint64_t const total = reader.cache.totalFrames();
    if (reader.position >= total)
        return false;
    // The window's near end is never before the position, so this cannot wrap below zero. At
    // position 1000 with a near end of 5000, 4000 frames are needed, and the result is true if
    // fewer have been delivered from there on.
    std::uint64_t const need = step.windows(reader, total).near - reader.position;
    return deliveredFramesFrom(reader.cache, reader.position, need) < need;
}

void ScriptableSamplerProcessor::silenceMainOutputs(ProcessingInfo const& info) noexcept
{
    auto const* outputs = info.audioOutputs;
    if (outputs == nullptr)
        return;
    // Stops after pins 0 and 1, because the preview has already written its audio to the next two.
    for (std::size_t pin = 0; pin < std::min<std::size_t>(outputs->size(), 2); ++pin)
        std::fill_n((*outputs)[pin].buffer->data(), info.numFrames, 0.0F);
}

void ScriptableSamplerProcessor::onParameterChanged(BaseParameter& parameter) noexcept
{
    // Main volume is applied to the mixed output here and is not passed on to the script host.
    if (m_moduleSettings && &parameter == m_moduleSettings->mainVolume) {
        retargetGain(m_moduleSettings->mainVolume->audioValue.load(std::memory_order_relaxed));
        return;
    }
    m_host.updateParameter(parameter);
}

void ScriptableSamplerProcessor::retargetGain(float db) noexcept
{
    float const target = gainOfDb(db, m_moduleSettings->mainVolumeFloorDb);
    // Already at the requested level, so a ramp still under way is stopped where it is.
    if (target == m_gainCurrent) {
        m_gainFramesLeft = 0;
        return;
    }
    m_gainTarget = target;
    float const rampFrames = kGainRampSeconds * m_settings.sampleRate;
    // 10 ms is 480 frames at 48000 Hz. At 22050 Hz the length 220.5 is cut to 220 frames, and the
    // final frame of the ramp makes up the difference.
    m_gainFramesLeft = static_cast<std::uint64_t>(std::max(rampFrames, 0.0F));
    if (m_gainFramesLeft != 0) {
        // The ramp begins at the current gain, so a change in the middle of a ramp bends it
        // without a jump.
        m_gainStep = (target - m_gainCurrent) / rampFrames;
    } else {
        m_gainCurrent = target;
    }
}

void ScriptableSamplerProcessor::renderSpan(ProcessingInfo const& info, std::uint64_t from,
                                            std::uint64_t frames) noexcept
{
    auto const* outputs = info.audioOutputs;
    // Leaving here also means that voices and gain ramp do not advance for this span.
    if (outputs == nullptr || outputs->empty() || frames == 0)
        return;
    if (outputs->size() < 2) {
        std::fill_n((*outputs)[0].buffer->data() + from, frames, 0.0F);
        return;
    }
    float* const left = (*outputs)[0].buffer->data() + from;
    float* const right = (*outputs)[1].buffer->data() + from;
    float* const channels[2]{left, right};
    // m_dryVoices is handed to every span of the block; endBlock reports it and sets it back to 0.
    m_player.blockFillStereo(channels, static_cast<std::size_t>(frames), m_dryVoices);
    std::uint64_t k = 0;
    for (; k < frames && m_gainFramesLeft != 0; ++k) {
        --m_gainFramesLeft;
        // The last frame takes the target itself, which removes the rounding error of the repeated
        // additions.
        m_gainCurrent = m_gainFramesLeft == 0 ? m_gainTarget : m_gainCurrent + m_gainStep;
        left[k] *= m_gainCurrent;
        right[k] *= m_gainCurrent;
    }
    // Past the ramp the gain is constant, and at exactly 1 the samples can stay as they are.
    if (m_gainCurrent != 1.0F) {
        for (; k < frames; ++k) {
            left[k] *= m_gainCurrent;
            right[k] *= m_gainCurrent;
        }
    }
}

void ScriptableSamplerProcessor::endBlock(ProcessingInfo const& info) noexcept
{
    // Runs after the last span, so read-ahead is measured from where the voices stand at the end
    // of the block.
    if (m_registration) {
        StreamRequestStep const step(m_registration, this, m_settings.sampleRate, m_settings.blockSize);
        step.runForVoices(m_player);
    }
    // Per-note values that no note-on or note-off used within this block are dropped and do not
    // carry over.
    m_perNote.clearAll();
    m_frame.publish(info.notifications);

    std::uint64_t const sounding = m_player.voices().size();
    if (info.activeVoices != nullptr)
        info.activeVoices->fetch_add(sounding, std::memory_order_relaxed);
    // A tail still to be played counts as one extra voice: three voices plus a tail are published
    // as 4, and a tail alone as 1.
    if (m_binding.preview)
        m_binding.preview->publishMidiVoiceCount(sounding + (m_player.pendingTailFrames() != 0 ? 1 : 0));
    reportDryVoices(info.notifications, m_dryVoices);
    m_dryVoices = 0;

    m_host.printHandler.queue = nullptr;
    m_host.setTransport(nullptr);
    m_notifications = nullptr;
}

// Note handling.

void ScriptableSamplerProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice)
        return;
    switch (ump::statusNibble(packet)) {
    case ump::status::registeredPerNoteController:
    case ump::status::assignablePerNoteController:
    case ump::status::perNotePitchBend:
        m_perNote.handle(packet, m_module, m_notifications);
        break;
    case ump::status::noteOff:
        noteOff(packet);
        break;
    case ump::status::noteOn:
        noteOn(packet);
        break;
    case ump::status::controlChange: {
        // In this message type a control change carries its controller index in the same bits
        // where a note message has its note number.
        std::uint32_t const controller = ump::noteNumber(packet);
        if (controller == ump::controller::allNotesOff || controller == ump::controller::allSoundOff)
            resetController(packet, controller == ump::controller::allSoundOff);
        break;
    }
    case ump::status::pitchBend:
        channelPitchBend(ump::data32(packet));
        break;
    default:
        break;
    }
}

void ScriptableSamplerProcessor::noteOn(UniversalMidiPacket const& packet) noexcept
{
    std::uint32_t const channel = ump::channel(packet);
    std::uint32_t const note = ump::noteNumber(packet);
    auto const key = noteKey(channel, note);
    PerNoteControllers const perNote(m_perNote.start.find(key));
    if (m_registration) {
        std::uint32_t const velocity = ump::data7(packet);
        // Every zone that contains both note and velocity starts its own voice, so overlapping
        // zones sound together. Both bounds are inclusive.
        for (auto const& zone : m_zones) {
            if (zone.noteRange.lower() <= note && note <= zone.noteRange.upper() &&
                zone.velocityRange.lower() <= velocity && velocity <= zone.velocityRange.upper())
                startVoice(zone, packet, perNote);
        }
    }
    // Cleared only after the last zone, since all voices of this note share the collected values,
    // and cleared even when nothing started.
    m_perNote.start.clear(key);
}

void ScriptableSamplerProcessor::startVoice(SingleVoiceMapping const& zone, UniversalMidiPacket const& packet,
                                            PerNoteControllers const& perNote) noexcept
{
    auto const& samples = m_registration->sampleMap.samples;
    // Checked before the script runs, so voiceStart is not called for a zone whose sample has no
    // cache.
    if (zone.index >= samples.size() || !samples[zone.index].fragmentCache)
        return;
    std::uint32_t const channel = ump::channel(packet);
    std::uint32_t const note = ump::noteNumber(packet);
    std::uint32_t const velocity16 = ump::velocity16(packet);
    // Keeps the top 7 of 16 bits: 65535 becomes 127 and 32768 becomes 64.
    std::uint32_t const velocity = velocity16 >> 9;

    // These defaults are what the script's voiceStart can change through the proxy. If the call
    // fails, the voice goes on with whatever the setup holds by then.
    SampleVoiceSetup setup;
    setup.playStart = zone.playStart;
    setup.playEnd = zone.playEnd;
    setup.channel = static_cast<std::uint8_t>(channel);
    setup.note = static_cast<std::uint8_t>(note);
    setup.volume = zone.gain;
    setup.dynamicRange = 0.0F;
    setup.pitchFactor = 1.0F;
    setup.detune = 0.0F;
    setup.pan = zone.pan;
    setup.envelope = DSP::AhdsParameters{0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F};
    setup.loop = zone.loop;
    if (m_callbacks.hasVoiceStart()) {
        SampleVoiceSetupProxy proxy(setup);
        callScript([&] {
            return m_callbacks.voiceStart(proxy, zone.noteRange, zone.velocityRange, channel, note, velocity, perNote);
        });
    }

    // Velocities that shrink to 0 are looked up as 1, so even the softest note-on uses a playable
    // table entry.
    std::uint32_t const k = velocity16 < 512 ? 1 : velocity;
    float const c = std::cbrt(setup.dynamicRange);
    // Cubic velocity response whose lower end is dynamicRange: the cube root taken here is undone
    // by the cubing below. With range 0, velocity 64 gives about 0.128; with range 1, every
    // velocity gives 1.
    float const curve = (static_cast<float>(k) / 127.0F) * (1.0F - c) + c;
    float const amplitude = curve * curve * curve * zone.velocityGain[k] * setup.volume;
    // A silent voice is dropped before its stream is opened, which saves the copy of the cache.
    if (amplitude == 0.0F)
        return;
    setup.volume = amplitude;
    constexpr double semitone = static_cast<double>(1.0594631F);
    // The sign is negative because the factor shrinks as pitch rises: with root 60, no cents and
    // no detune, note 72 gives exponent −12 and a factor of about 0.5. It replaces whatever
    // pitchFactor the setup held, so a script's tuning enters through detune.
    double const exponent = -(static_cast<double>(zone.pitchCents) + static_cast<double>(setup.detune)) / 100.0 -
                            (static_cast<double>(note) - static_cast<double>(zone.noteRange.root()));
    setup.pitchFactor = static_cast<float>(std::pow(semitone, exponent));

    auto stream = startVoiceStream(*m_registration, zone.index);
    if (!stream) {
        // No memory for the voice's copy of the cache: the voice does not
        // start, and the block reports it as it reports a voice that ran dry.
        ++m_dryVoices;
        return;
    }
    m_player.triggerVoice(zone.index, setup, std::move(stream->reader), stream->streamKey);
    // The new voice has to pick up a bend that is already held; the other voices are given the
    // factor they already have.
    applyPitchBend();
}

void ScriptableSamplerProcessor::noteOff(UniversalMidiPacket const& packet) noexcept
{
    std::uint32_t const channel = ump::channel(packet);
    std::uint32_t const note = ump::noteNumber(packet);
    auto const key = noteKey(channel, note);
    // Without a voiceRelease callback the default release values are used.
    SampleVoiceReleaseParameters release;
    if (m_callbacks.hasVoiceRelease()) {
        PerNoteControllers const perNote(m_perNote.release.find(key));
        callScript([&] { return m_callbacks.voiceRelease(release, channel, note, ump::data7(packet), perNote); });
    }
    // One note can have started several voices through overlapping zones, so the loop does not
    // stop at the first match.
    for (auto* voice : m_player.voices())
        if (voice->channel == channel && voice->note == note)
            DSP::startRelease(voice->voice->envelope(), release.releaseTime, release.releaseEndVolume,
                              release.releaseCurve);
    m_perNote.release.clear(key);
}

void ScriptableSamplerProcessor::resetController(UniversalMidiPacket const& packet, bool soundOff) noexcept
{
    SampleVoiceReleaseParameters release;
    if (m_callbacks.hasReset()) {
        std::uint32_t const channel = ump::channel(packet);
        callScript([&] { return m_callbacks.reset(release, channel); });
    }
    // All-sound-off drops the voices at once and ignores the release values, while all-notes-off
    // lets them fade. Either way voices on every channel are affected; the packet's channel goes
    // only to the script.
    if (soundOff) {
        m_player.dropAll();
    } else {
        for (auto* voice : m_player.voices())
            DSP::startRelease(voice->voice->envelope(), release.releaseTime, release.releaseEndVolume,
                              release.releaseCurve);
    }
    m_perNote.clearAll();
}

void ScriptableSamplerProcessor::channelPitchBend(std::uint32_t value) noexcept
{
    // Reduces the 32-bit bend to 14 bits with its centre at 8192, where the factor is 1. An upward
    // bend gives a factor below 1, the same direction as pitchFactor in startVoice.
    auto const bend = static_cast<float>(value >> 18);
    m_pitchBendFactor = std::exp2(-(bend - 8192.0F) / 8192.0F * kPitchBendRangeCents / 1200.0F);
    applyPitchBend();
}

void ScriptableSamplerProcessor::applyPitchBend() noexcept
{
    for (auto* voice : m_player.voices())
        voice->voice->resampler().retargetSpeed(m_pitchBendFactor);
}

template <class Call>
void ScriptableSamplerProcessor::callScript(Call&& call) noexcept
{
    std::optional<ScriptEngine::LuaError> error;
    // The callers are noexcept, so an exception that escaped here would end the program. It is
    // turned into an empty error and handled like one the script returned.
    try {
        error = call();
    } catch (...) {
        error = ScriptEngine::LuaError{};
    }
    if (!error)
        return;
    // Only process checks this flag, at the start of a block, so the current block is still
    // finished as usual.
    m_scriptUsable = false;
    if (m_notifications != nullptr)
        m_notifications->push(LuaScriptError{m_module, std::string_view(error->message), static_cast<std::uint64_t>(error->line)});
}

} // namespace Vesk::Engine
