// The multi-sampler's processor with its built-in voice script against
// FluidSynth playing the same sample from a SoundFont written for the run:
//
// - NoteOn: the Note Ons of a block, each starting a voice through the
//   built-in script's onVoiceStart, against fluid_synth_noteon on the same
//   channels and keys (FluidSynth starts two mono voices per stereo note).
//   Both sides start 32 notes per iteration and end them with All Sound Off;
//   ours runs them as one 1-frame block of the processor. Rows report the
//   time per note; the empty protected Lua call of the voice script suite
//   (emptyProtectedCall) gives the scale of one script call.
// - Hold64: 64 held notes (16 channels × 4 keys around the root) of a looping
//   stereo noise sample, in 128-frame blocks at 48 kHz, as voices one core
//   keeps in real time ("realtime_voices"); FluidSynth with 4th-order
//   interpolation, reverb and chorus off, one core.
// - Rebuild: building a processor for 100 and 10000 voices and 10 and 1000
//   zones, as the module does at every change, as a share of the engine's
//   25 ms timer tick ("tick_share").
#include "Bench/Comparison.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/Processors/Sampler/ScriptableSamplerProcessor.h"
#include "Engine/Testing/CacheReader.h"
#include "Engine/ValueFormatters.h"
#include "ScriptEngine/ScriptableAttributes.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Vesk::Engine;
namespace SampleManagement = Vesk::SampleManagement;

namespace {

// The processor is built for blocks of this size and the audio buffers hold as many frames, so a
// call to run may ask for 1 to 128 frames but not more.
constexpr std::size_t blockFrames = 128;
constexpr float sampleRate = 48000.0F;
constexpr std::uint64_t sampleFrames = 48000;
constexpr std::uint64_t loopStart = 24000;
// Being inclusive, the loop is 28799 - 24000 + 1 = 4800 frames, a tenth of a second. The SoundFont
// writer needs the frame after it and adds one.
constexpr std::uint64_t loopEnd = 28799; // inclusive
// 375 blocks × 128 frames = 48000 frames, exactly one second of audio per Hold64 iteration. Change
// it together with the block size or the sample rate.
constexpr std::size_t blocksPerSecond = 375;
constexpr std::size_t notesPerIteration = 32;
constexpr std::uint32_t rootKey = 60;

/// Channel and key of note i: 16 channels, then the keys 58, 60, 62, 64.
std::uint32_t channelOf(std::size_t i) { return static_cast<std::uint32_t>(i % 16); }
// Note 35 falls on channel 35 % 16 = 3 and key 58 + 2 × (35 / 16) = 62. The first 64 notes are all
// different channel and key pairs; note 64 would repeat note 0. The 32 notes of a NoteOn iteration
// reach only keys 58 and 60.
std::uint32_t keyOf(std::size_t i) { return static_cast<std::uint32_t>(58 + 2 * ((i / 16) % 4)); }

// Built on the first call and then kept, so both sides play the same noise. Left and right
// alternate: frame i of channel c is at index 2 * i + c.
std::vector<float> const& stereoSample()
{
    static std::vector<float> const samples = Vesk::Bench::interleavedStereoNoise(sampleFrames, 41);
    return samples;
}

// ---------------------------------------------------------------------------
// Ours: the processor as the module builds it.

struct Sampler {
    // Gathers once what every build() reuses: the parameters, the sample and the zones. Keeping
    // this out of the measured loops leaves Rebuild timing the processor and not the reading of
    // the script's declarations.
    explicit Sampler(std::uint64_t voices, std::size_t zoneCount = 1)
        : moduleSettings(std::make_shared<ScriptableSamplerModuleSettings>()),
          registration(std::make_shared<SampleManagement::SampleMapRegistration>())
    {
        Vesk::ScriptEngine::ScriptableAttributes const declared(
            scriptableSampler::builtInVoiceScript, Vesk::ScriptEngine::EnvironmentVariables(), false, 1);
        // A script that does not load stops the run here, before its parameters are used.
        if (!declared.ok)
            throw std::runtime_error(declared.errorMessage);
        moduleSettings->mainVolume =
            moduleSettings->fixedParameters
                .addParameter<FloatParameter>("Main volume", "mainVolume", DenormalisedValue<float>{0.0F}, "dB",
                                              DecibelValueConversion<Decimals<1>>{{-72.0F, 18.0F}})
                .get();
        // The script's own parameters come first and the fixed ones are appended, so the main
        // volume has to be in fixedParameters by this point.
        parameters = declared.parameters;
        parameters->appendParameters(moduleSettings->fixedParameters);

        SampleManagement::SampleMap::Sample sample;
        // One cached range covers frames 0 to 47999 of both channels, so the whole sample is in
        // memory before any note starts.
        sample.fragmentCache.emplace(Vesk::Engine::Testing::cacheOf(stereoSample(), 2, {{0, sampleFrames}}));
        registration->sampleMap.samples.push_back(std::move(sample));
        for (std::size_t z = 0; z < zoneCount; ++z) {
            SingleVoiceMapping zone;
            zone.sample = "file:///noise.wav";
            zone.id = "zone" + std::to_string(z);
            zone.noteRange = NoteRange(0, 127, rootKey);
            // For the other zones the low bound 200 lies above the high bound 127, so no velocity
            // fits. They add to the zone count without adding voices to a note.
            zone.velocityRange = VelocityRange(z == 0 ? 0 : 200, 127); // one zone sounds
            // The last frame to play, not the frame after it: 47999 for 48000 frames.
            zone.playEnd = sampleFrames - 1;
            zone.loop = {Vesk::DSP::LoopMode::loop, loopStart, loopEnd, 1024, 1.0F};
            zones.push_back(std::move(zone));
        }
        // The constructor's argument hides the member of the same name, hence the explicit this.
        this->voices = voices;
    }

    // Each call returns a new processor that the caller owns. All of them are given the same
    // parameters, settings and registration objects, so the processors of one Sampler are not
    // independent of each other.
    std::unique_ptr<ScriptableSamplerProcessor> build() const
    {
        return std::make_unique<ScriptableSamplerProcessor>(
            nullptr, scriptableSampler::builtInVoiceScript, 1, parameters, moduleSettings,
            ProcessingSettings{sampleRate, blockFrames}, zones, registration, voices, SamplerZonePreviewBinding());
    }

    std::shared_ptr<Parameters> parameters;
    std::shared_ptr<ScriptableSamplerModuleSettings> moduleSettings;
    std::shared_ptr<SampleManagement::SampleMapRegistration> registration;
    std::vector<SingleVoiceMapping> zones;
    std::uint64_t voices = 0;
};

/// The buffers of the processor's blocks.
struct Blocks {
    // The pins store addresses of the buffers in this object, so the buffers are created first, at
    // their final count. Copying a Blocks would leave the copy's pins pointing into the original.
    explicit Blocks(Processor const& processor)
        : audio(processor.numAudioOutputPins(), AudioBuffer(blockFrames)), parameterEvents(processor.numParameterInputPins())
    {
        for (std::uint32_t i = 0; i < audio.size(); ++i)
            audioPins.push_back({i, &audio[i]});
        midiPins.push_back({0, &midi});
        for (std::uint32_t i = 0; i < parameterEvents.size(); ++i)
            parameterPins.push_back({i, &parameterEvents[i]});
    }

    // Runs one block on whatever was pushed into midi beforehand. Clearing midi afterwards makes
    // each event count for one block only, so a held note is pushed once and not again for later
    // blocks.
    void run(Processor& processor, std::uint64_t frames)
    {
        ProcessingInfo info{.midiInputs = &midiPins,
                            .audioOutputs = &audioPins,
                            .parameterInputs = &parameterPins,
                            .notifications = notifications,
                            .numFrames = frames,
                            .activeVoices = &activeVoices};
        processor.process(info);
        midi.clear();
        notifications.clear();
    }

    std::deque<AudioBuffer> audio;
    MidiEventBuffer midi;
    std::deque<ParameterEventBuffer> parameterEvents;
    PinBuffers<AudioBuffer> audioPins;
    PinBuffers<MidiEventBuffer> midiPins;
    PinBuffers<ParameterEventBuffer> parameterPins;
    RealtimeNotificationQueue notifications;
    std::atomic<std::uint64_t> activeVoices{0};
};

// A 64-bit MIDI 2.0 Note On: message type 4, status 9, group 0. Channel 3 and key 62 give the
// first word 0x40933E00. The velocity field is the top 16 bits of the second word, so shifting a
// 7-bit value by 25 fills its upper bits: 100 becomes 0xC8000000. Velocities must not exceed 127,
// or bits are lost.
UniversalMidiPacket noteOn(std::uint32_t channel, std::uint32_t key, std::uint32_t velocity7)
{
    return {(4u << 28) | (9u << 20) | (channel << 16) | (key << 8), (velocity7 << 25) << 0};
}

// A MIDI 2.0 Control Change: message type 4, status 11, controller 120, value 0. The first word is
// 0x40B07800.
UniversalMidiPacket allSoundOff()
{
    return {(4u << 28) | (11u << 20) | (120u << 8), 0};
}

void NoteOn_Ours(benchmark::State& state)
{
    Sampler const sampler(64);
    auto processor = sampler.build();
    Blocks blocks(*processor);
    for (auto _ : state) {
        // All events carry time 0, so their order is the order in which they are pushed: the Note
        // Ons have to come before the All Sound Off.
        for (std::size_t i = 0; i < notesPerIteration; ++i)
            blocks.midi.push_back(0, noteOn(channelOf(i), keyOf(i), 100));
        blocks.midi.push_back(0, allSoundOff());
        blocks.run(*processor, 1);
    }
    // Without a working script the loop would have timed something other than script calls, so the
    // row is marked as an error.
    if (!processor->scriptUsable())
        state.SkipWithError("the voice script failed");
    Vesk::Bench::reportPerChannelSample(state, notesPerIteration);
}

void Hold64_Ours(benchmark::State& state)
{
    // 100 voices leave room for the 64 notes, so none has to give up its voice to another.
    Sampler const sampler(100);
    auto processor = sampler.build();
    Blocks blocks(*processor);
    for (std::size_t i = 0; i < 64; ++i)
        blocks.midi.push_back(0, noteOn(channelOf(i), keyOf(i), 100));
    // Starts the voices before timing begins; the loop then measures rendering alone. No Note Off
    // follows, and the looping zone keeps the notes sounding.
    blocks.run(*processor, blockFrames);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerSecond; ++b) {
            blocks.run(*processor, blockFrames);
            benchmark::DoNotOptimize(blocks.audio[0].data());
        }
    }
    // Had a voice ended, the figures below would still count 64 and look too good.
    if (processor->player().voices().size() != 64)
        state.SkipWithError("a voice ended");
    Vesk::Bench::reportPerChannelSample(state, 64 * blocksPerSecond * blockFrames);
    // An iteration renders 64 × 375 × 128 / 48000 = 64 voice-seconds. If it takes 10 ms, the rate
    // is 64 / 0.01 = 6400 voices.
    state.counters["realtime_voices"] =
        benchmark::Counter(64.0 * blocksPerSecond * blockFrames / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void Rebuild(benchmark::State& state)
{
    Sampler const sampler(static_cast<std::uint64_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        // The processor is destroyed at the end of each pass, so the time covers its release as
        // well as its construction.
        auto processor = sampler.build();
        benchmark::DoNotOptimize(processor.get());
    }
    // Seconds per rebuild over the 25 ms tick.
    state.counters["tick_share"] =
        benchmark::Counter(0.025, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    Vesk::Bench::reportPerChannelSample(state, 1);
}

// ---------------------------------------------------------------------------
// FluidSynth: a SoundFont of the same sample, one instrument of two zones
// (left and right, panned hard), looping over the same frames, root key 60.

void put16(std::string& out, std::uint32_t v)
{
    // Low byte first, as RIFF files require, whatever the host's byte order: 0x1234 is written as
    // 34 12. Higher bits are dropped.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void putName(std::string& out, char const* name)
{
    // Names fill a fixed field of 20 bytes. At most 19 characters are copied, so the field always
    // ends in a zero.
    char field[20] = {};
    std::strncpy(field, name, sizeof field - 1);
    out.append(field, sizeof field);
}
std::string chunk(char const* tag, std::string const& body)
{
    std::string out(tag, 4);
    // The size counts the body without its padding. A body of 7 bytes records 7 but takes 8 + 7 +
    // 1 = 16 bytes with header and pad, which keeps the next chunk on an even offset.
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2 != 0)
        out.push_back('\0');
    return out;
}
std::string list(char const* type, std::string const& body) { return chunk("LIST", std::string(type, 4) + body); }

// Returns the whole file as a string. The tables refer to each other by index, and each ends in a
// terminal record whose index closes the range of the entry before it. Adding a zone or generator
// therefore means updating the indices as well.
std::string soundFont()
{
    constexpr std::uint32_t pad = 46; // zero frames after every sample
    auto const& samples = stereoSample();
    std::string smpl;
    for (int c = 0; c < 2; ++c) {
        // Splits the interleaved noise into two mono runs, all of left and then all of right. The
        // samples must lie within ±1, which maps to ±32767; larger ones would not fit 16 bits.
        for (std::uint64_t i = 0; i < sampleFrames; ++i)
            put16(smpl, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(samples[2 * i + c] * 32767.0F))));
        for (std::uint32_t i = 0; i < pad; ++i)
            put16(smpl, 0);
    }
    std::string info;
    {
        std::string ifil;
        put16(ifil, 2);
        put16(ifil, 1);
        // The explicit lengths 8 and 6 keep the terminating zero inside each string, which a plain
        // literal would lose.
        info = chunk("ifil", ifil) + chunk("isng", std::string("EMU8000\0", 8)) + chunk("INAM", std::string("bench\0", 6));
    }
    // The ten zero bytes in pmod and imod are a single terminal record: there are no modulators.
    std::string phdr, pbag, pmod(10, '\0'), pgen, inst, ibag, imod(10, '\0'), igen, shdr;
    auto presetHeader = [&](char const* name, std::uint32_t bag) {
        putName(phdr, name);
        put16(phdr, 0);
        put16(phdr, 0);
        put16(phdr, bag);
        put32(phdr, 0);
        put32(phdr, 0);
        put32(phdr, 0);
    };
    presetHeader("bench", 0);
    presetHeader("EOP", 1);
    // Bag 0 starts at generator 0 and the terminal bag at generator 1, so the preset's one zone
    // has one generator.
    put16(pbag, 0), put16(pbag, 0), put16(pbag, 1), put16(pbag, 0);
    put16(pgen, 41), put16(pgen, 0); // instrument 0
    put16(pgen, 0), put16(pgen, 0);
    putName(inst, "bench"), put16(inst, 0);
    putName(inst, "EOI"), put16(inst, 2);
    // The zones' generators start at 0 and 3 and end at 6, matching the three generators written
    // per zone below.
    put16(ibag, 0), put16(ibag, 0), put16(ibag, 3), put16(ibag, 0), put16(ibag, 6), put16(ibag, 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        // Generator 17 is pan in tenths of a percent, so -500 is hard left. It is stored as two's
        // complement: 0xFE0C.
        put16(igen, 17), put16(igen, static_cast<std::uint16_t>(static_cast<std::int16_t>(c == 0 ? -500 : 500)));
        put16(igen, 54), put16(igen, 1); // loop continuously
        put16(igen, 53), put16(igen, c); // the sample, last
    }
    put16(igen, 0), put16(igen, 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        // Positions count sample points, not bytes. The right sample starts after the left one and
        // its padding, at 48000 + 46 = 48046.
        std::uint32_t const base = c * static_cast<std::uint32_t>(sampleFrames + pad);
        putName(shdr, c == 0 ? "left" : "right");
        put32(shdr, base);
        put32(shdr, base + static_cast<std::uint32_t>(sampleFrames));
        put32(shdr, base + static_cast<std::uint32_t>(loopStart));
        // SoundFont loop ends are exclusive, hence the added frame: 28800 for left, 76846 for
        // right.
        put32(shdr, base + static_cast<std::uint32_t>(loopEnd + 1));
        put32(shdr, static_cast<std::uint32_t>(sampleRate));
        shdr.push_back(static_cast<char>(rootKey));
        shdr.push_back(0);
        put16(shdr, 1 - c);         // the other side
        put16(shdr, c == 0 ? 4 : 2); // left, right
    }
    putName(shdr, "EOS");
    // A sample header has 46 bytes: the 20 of the name and 26 zeros for the remaining fields.
    shdr.append(26, '\0');
    // The format fixes the order of these nine chunks.
    std::string const pdta = chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", pmod) + chunk("pgen", pgen) +
                             chunk("inst", inst) + chunk("ibag", ibag) + chunk("imod", imod) + chunk("igen", igen) +
                             chunk("shdr", shdr);
    return chunk("RIFF", "sfbk" + list("INFO", info) + list("sdta", chunk("smpl", smpl)) + list("pdta", pdta));
}

/// A FluidSynth with the SoundFont loaded, rendering one core's way.
struct Fluid {
    Fluid()
    {
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        settings = new_fluid_settings();
        // The synth is created from these settings, so they are set first. A polyphony of 256 is
        // twice the 128 mono voices that 64 stereo notes need.
        fluid_settings_setnum(settings, "synth.sample-rate", sampleRate);
        fluid_settings_setint(settings, "synth.polyphony", 256);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        fluid_settings_setint(settings, "synth.threadsafe-api", 0);
        synth = new_fluid_synth(settings);
        fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);
        // The process id in the name keeps benchmarks running at the same time from sharing a
        // file.
        path = std::filesystem::temp_directory_path() / ("sampler_bench_" + std::to_string(::getpid()) + ".sf2");
        {
            // The inner scope closes the file, and so flushes it, before FluidSynth reads it.
            std::ofstream file(path, std::ios::binary);
            file << soundFont();
        }
        font = fluid_synth_sfload(synth, path.c_str(), 1);
        for (int channel = 0; channel < 16; ++channel)
            fluid_synth_program_select(synth, channel, font, 0, 0);
    }
    ~Fluid()
    {
        // The synth uses the settings, so it goes first.
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        std::filesystem::remove(path);
    }

    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::filesystem::path path;
    // Stays FLUID_FAILED unless the load succeeds.
    int font = FLUID_FAILED;
};

void NoteOn_FluidSynth(benchmark::State& state)
{
    Fluid fluid;
    if (fluid.font == FLUID_FAILED) {
        state.SkipWithError("FluidSynth did not load the SoundFont");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < notesPerIteration; ++i)
            fluid_synth_noteon(fluid.synth, static_cast<int>(channelOf(i)), static_cast<int>(keyOf(i)), 100);
        fluid_synth_all_sounds_off(fluid.synth, -1);
    }
    Vesk::Bench::reportPerChannelSample(state, notesPerIteration);
}

void Hold64_FluidSynth(benchmark::State& state)
{
    Fluid fluid;
    for (std::size_t i = 0; i < 64; ++i)
        fluid_synth_noteon(fluid.synth, static_cast<int>(channelOf(i)), static_cast<int>(keyOf(i)), 100);
    std::vector<float> left(blockFrames), right(blockFrames);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerSecond; ++b) {
            fluid_synth_write_float(fluid.synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
        }
    }
    // Two mono voices per note make 128. This also catches a SoundFont that did not load, since
    // then no voice would have started.
    if (fluid_synth_get_active_voice_count(fluid.synth) != 128)
        state.SkipWithError("a FluidSynth voice ended (or none started)");
    // Counts 64 notes, not 128 mono voices, so that a stereo voice of ours is compared with a
    // stereo note.
    Vesk::Bench::reportPerChannelSample(state, 64 * blocksPerSecond * blockFrames);
    state.counters["realtime_voices"] =
        benchmark::Counter(64.0 * blocksPerSecond * blockFrames / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(NoteOn_Ours);
BENCHMARK(NoteOn_FluidSynth);
BENCHMARK(Hold64_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Hold64_FluidSynth)->Unit(benchmark::kMillisecond);
// Voices first, then zones. They become part of the row names, such as Rebuild/100/10, by which
// the module benchmark's comparisons find these rows.
BENCHMARK(Rebuild)->Args({100, 10})->Args({100, 1000})->Args({10000, 10})->Args({10000, 1000})->Unit(benchmark::kMillisecond);

// A Note On within twice FluidSynth's; rendering ahead of it.
Vesk::Bench::Comparison const noteOnVsFluid{"NoteOn_Ours", "NoteOn_FluidSynth", 2.0};
Vesk::Bench::Comparison const noteOnVsEmptyCall{"NoteOn_Ours", "emptyProtectedCall", 200.0};
Vesk::Bench::Comparison const holdVsFluid{"Hold64_Ours", "Hold64_FluidSynth", 1.0};

} // namespace

int main(int argc, char** argv)
{
    // This text is written by hand: keep it in step with the settings in Fluid and the constants
    // above.
    std::printf("FluidSynth %s, from a SoundFont of the same 48 kHz stereo noise (two mono 16-bit samples panned\n"
                "hard left and right), same loop, 4th-order interpolation, reverb and chorus off, one core.\n"
                "Ours: the processor with the built-in voice script, 128-frame blocks. NoteOn rows are per note.\n",
                fluid_version_str());
    return Vesk::Bench::runBenchmarks(argc, argv);
}
