/*
 * Drives a real sampler processor one block at a time and keeps its stereo output and script
 * globals for a test to check. A test first adjusts the rig's zones, registration or parameters,
 * then calls build, which hands them to a new processor. After that it queues events with midi or
 * parameter, renders with run and reads left, right, number, text or taken. Output piles up across
 * runs until the next build, so a sample's index counts frames since that build.
 */
#pragma once

// A multi-sampler processor over a registration whose samples the test
// fills by hand, with its parameters, main volume and zone preview, and the
// output of every block it renders collected.

#include "Engine/Testing/BlockFixture.h"
#include "Engine/Testing/CacheReader.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/Processors/Sampler/ScriptableSamplerProcessor.h"
#include "Engine/ValueFormatters.h"
#include "ScriptEngine/ScriptableAttributes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Vesk::Engine::Testing {

using Registration = SampleManagement::SampleMapRegistration;

// Two seconds at the rig's 48000 Hz: at speed 1 a voice needs 750 blocks of 128 to read it
// through, at speed 2 half as many.
inline constexpr std::uint64_t kSampleFrames = 96000;
// With a constant signal, the output level depends on gain, pan and envelope but not on the
// position in the sample.
inline constexpr float kSampleLevel = 0.5F;

/// A registration whose record 0 holds a mono sample of `level` throughout,
/// loaded whole, and whose record 1 has no cache (a sample that failed).
inline std::shared_ptr<Registration> constantSampleRegistration(float level = kSampleLevel,
                                                                std::uint64_t frames = kSampleFrames,
                                                                std::uint64_t loaded = kSampleFrames)
{
    auto registration = std::make_shared<Registration>();
    std::vector<float> const samples(frames, level);
    SampleManagement::SampleMap::Sample found;
    // A `loaded` below `frames` gives a cache that holds only the start of the sample.
    found.fragmentCache.emplace(cacheOf(samples, 1, {{0, loaded}}));
    registration->sampleMap.samples.push_back(std::move(found));
    // Zones pick records by position, so this empty one must stay second: keyZone(55, 65, 60, 1)
    // then finds no cache.
    registration->sampleMap.samples.emplace_back();
    return registration;
}

/// A zone of record `index` on keys [lower, upper] with its root at `root`,
/// velocities 0 … 127, playing the whole sample.
inline SingleVoiceMapping keyZone(std::uint32_t lower, std::uint32_t upper, std::uint32_t root, std::size_t index = 0)
{
    SingleVoiceMapping zone;
    zone.sample = "file:///sample.wav";
    // Built from the lower key alone, so zones that start on the same key share an id.
    zone.id = "zone" + std::to_string(lower);
    zone.index = index;
    zone.noteRange = NoteRange(lower, upper, root);
    zone.velocityRange = VelocityRange(0, 127);
    // The last frame played, 95999. It follows the constant, not the registration, so a sample of
    // another length needs its own playEnd.
    zone.playEnd = kSampleFrames - 1;
    return zone;
}

inline UniversalMidiPacket noteOff(std::uint32_t channel, std::uint32_t note, std::uint16_t velocity = 0)
{
    // Velocity fills the upper 16 bits of the data word: 0x8000 becomes 0x80000000, which is 64 in
    // seven bits.
    return midi2(8, channel, note, std::uint32_t(velocity) << 16);
}

inline UniversalMidiPacket pitchBend(std::uint32_t channel, std::uint32_t value)
{
    // Bend applies to the whole channel, so the note field stays 0.
    return midi2(14, channel, 0, value);
}

/// A Registered (status 0) or Assignable (status 1) Per-Note Controller.
inline UniversalMidiPacket perNoteController(std::uint32_t status, std::uint32_t channel, std::uint32_t note,
                                            std::uint32_t index, std::uint32_t data)
{
    // Fields are not masked, so a channel above 15 or an index above 255 would spill into its
    // neighbour. Status 1, channel 2, note 60, index 104 gives 0x40123C68.
    return {(4u << 28) | (status << 20) | (channel << 16) | (note << 8) | index, data};
}

struct SamplerRig {
    // Processor and block buffers are both set up for this size, so run should not be given more
    // frames.
    static constexpr std::size_t kBlock = 128;

    SamplerRig()
        : parameters(std::make_shared<Parameters>()), moduleSettings(std::make_shared<ScriptableSamplerModuleSettings>())
    {
        p = parameters
                ->addParameter<FloatParameter>("P", "p", DenormalisedValue<float>{0.25F}, "",
                                               LinearScaler{{0.0F, 10.0F}})
                .get();
        moduleSettings->mainVolume =
            moduleSettings->fixedParameters
                .addParameter<FloatParameter>("Main volume", "mainVolume", DenormalisedValue<float>{0.0F}, "dB",
                                              DecibelValueConversion<Decimals<1>>{{-72.0F, 18.0F}})
                .get();
        // Comes after P, which puts P on pin 0 and the main volume on pin 1.
        parameters->appendParameters(moduleSettings->fixedParameters);
        registration = constantSampleRegistration();
        zones = {keyZone(0, 127, 60)};
    }

    /// The built-in voice script's declared parameters, then the main volume.
    void declareBuiltInScript()
    {
        ScriptEngine::ScriptableAttributes const declared(scriptableSampler::builtInVoiceScript,
                                                           ScriptEngine::EnvironmentVariables(), false, 1);
        // A failed assertion only leaves this function: parameters and p keep their old values and
        // the calling test goes on.
        ASSERT_TRUE(declared.ok) << declared.errorMessage;
        parameters = declared.parameters;
        parameters->appendParameters(moduleSettings->fixedParameters);
        // P belonged to the replaced list, so the raw pointer must not be used any more.
        p = nullptr;
    }

    /// Builds the processor; the rig's zones, registration and preview (when
    /// `withPreview`) go into it.
    ScriptableSamplerProcessor& build(std::string const& script, std::uint64_t voices = 16, bool withPreview = false)
    {
        // A rig can be built again; voices and queued events of the earlier processor go with it.
        processor.reset();
        blocks.reset();
        SamplerZonePreviewBinding binding;
        if (withPreview) {
            preview = std::make_shared<SamplerZonePreview>(ProcessingSettings{48000.0F, kBlock});
            binding = SamplerZonePreviewBinding(preview, generation, {});
        }
        processor = std::make_unique<ScriptableSamplerProcessor>(nullptr, script, 1, parameters, moduleSettings,
                                                                 ProcessingSettings{48000.0F, kBlock}, zones,
                                                                 registration, voices, std::move(binding));
        blocks.emplace(*processor, kBlock);
        left.clear();
        right.clear();
        // Room for 2048 full blocks, about 5.5 seconds; longer renders still work but reallocate.
        left.reserve(1 << 18);
        right.reserve(1 << 18);
        return *processor;
    }

    // `frame` counts from the start of the next block, and build must have run, since blocks is
    // empty before.
    void midi(std::uint64_t frame, UniversalMidiPacket packet) { blocks->midiIn[0].push_back(frame, packet); }
    void parameter(BaseParameter const& target, std::uint64_t frame, ParameterValue_T value)
    {
        blocks->parametersIn[pinOf(target)].push_back(frame, value);
    }
    void mainVolume(std::uint64_t frame, float db)
    {
        // The value is in decibels, not a 0 to 1 position.
        parameter(*moduleSettings->mainVolume, frame, DenormalisedValue<float>{db});
    }

    /// Renders `count` blocks of `frames`, appending the main outputs.
    void run(std::size_t count = 1, std::uint64_t frames = kBlock)
    {
        for (std::size_t i = 0; i < count; ++i) {
            blocks->run(*processor, frames);
            left.insert(left.end(), blocks->audioOut[0].data(), blocks->audioOut[0].data() + frames);
            right.insert(right.end(), blocks->audioOut[1].data(), blocks->audioOut[1].data() + frames);
        }
    }

    std::size_t pinOf(BaseParameter const& target) const
    {
        // Matches by address, so an equal parameter from another list is not found.
        for (std::size_t i = 0; i < parameters->size(); ++i)
            if ((*parameters)[i].get() == &target)
                return i;
        // Marks the test as failed but carries on, so the event still lands on pin 0.
        ADD_FAILURE() << "no such parameter";
        return 0;
    }

    template <class Record>
    std::vector<Record> taken()
    {
        std::vector<Record> records;
        // Records of other types in the fetched batch are dropped, not kept for a later call.
        for (auto const& n : blocks->takeNotifications())
            if (auto const* r = boost::variant2::get_if<Record>(&n))
                records.push_back(*r);
        return records;
    }

    /// A value the script left in its sandbox.
    ScriptEngine::Reference global(char const* name) const { return processor->scriptHost().environment.get(name); }
    std::optional<double> number(char const* name) const
    {
        auto const value = global(name);
        // A missing global gives nullopt, so comparing it with 0.0 fails instead of passing by
        // accident.
        if (value.type() != LUA_TNUMBER)
            return std::nullopt;
        return value.as<double>();
    }
    std::string text(char const* name) const
    {
        auto const value = global(name);
        // A missing or non-string global reads the same as an empty string.
        return value.type() == LUA_TSTRING ? value.as<std::string>() : std::string();
    }

    std::shared_ptr<Parameters> parameters;
    std::shared_ptr<ScriptableSamplerModuleSettings> moduleSettings;
    FloatParameter* p = nullptr;
    // May be reset before build to test a processor without samples.
    std::shared_ptr<Registration> registration;
    std::vector<SingleVoiceMapping> zones;
    std::shared_ptr<SamplerZonePreview> preview;
    std::uint16_t generation = 0;
    std::unique_ptr<ScriptableSamplerProcessor> processor;
    std::optional<BlockFixture> blocks;
    std::vector<float> left, right;
};

/// A full-velocity note on (16-bit velocity 0xFFFF).
inline UniversalMidiPacket loudNoteOn(std::uint32_t channel, std::uint32_t note)
{
    // 0xFFFF is 127 in seven bits, the top of keyZone's velocity range.
    return noteOn(channel, note, 0xFFFF);
}

} // namespace Vesk::Engine::Testing
