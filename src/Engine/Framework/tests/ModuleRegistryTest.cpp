/*
 * Checks creation, migration and listing of modules through a ModuleFactory made of fake modules,
 * one for each row of the moduleKinds table. The fakes take their id, name, category, version and
 * pins from their row, so the tests exercise the real table without real processing. Expected
 * versions, names and list positions are written out as literals, and a change to the table
 * therefore has to be matched here.
 */
#include "Engine/ModuleRegistry.h"
#include "Engine/Testing/FakeModuleBase.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <utility>

using namespace Vesk::Engine;

namespace {

/// A module of the kind in row I of the kinds table, with no items.
template <std::size_t I>
class FakeModule final : public Vesk::Engine::Testing::FakeModuleBase {
public:
    static constexpr std::string_view kindId = moduleKinds[I].moduleId;

    FakeModule()
    {
        // Pins come from the same kindPins that describeModuleKind uses, so the fake and its
        // descriptor cannot differ.
        inputs = kindPins(moduleKinds[I].input);
        outputs = kindPins(moduleKinds[I].output);
    }
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag) { return createWithVersion<FakeModule>(tag); }

    std::string moduleId() const override { return std::string(kindId); }
    std::string moduleName() const override { return std::string(moduleKinds[I].name); }
    ModuleCategory moduleCategory() const override { return moduleKinds[I].category; }
    std::uint32_t version() const override { return moduleKinds[I].currentVersion; }
    // Null is enough, as no test here processes audio.
    std::shared_ptr<Processor> getProcessor() const override { return nullptr; }
    void updateProcessorConfiguration(ProcessingSettings) override {}

    /// Kinds whose current version is above 1 migrate, and refuse newer versions.
    static ModuleInstanceDescriptor migrateDescriptor(ModuleInstanceDescriptor const& d)
        requires(moduleKinds[I].currentVersion > 1)
    {
        constexpr auto current = moduleKinds[I].currentVersion;
        // Must come before the version is overwritten, or a descriptor from a newer version would
        // be relabelled as current: for a kind at version 4, 9 throws while 1 to 4 come back as 4.
        if (d.moduleVersion > current) {
            throw ModuleMigrationException(std::string(kindId), d.moduleVersion, current);
        }
        auto migrated = d;
        migrated.moduleVersion = current;
        return migrated;
    }
};

// Unpacks an index sequence into one FakeModule per index, which lets the factory grow with
// moduleKinds without a list of types kept by hand.
template <typename Sequence>
struct FactoryOver;
template <std::size_t... I>
struct FactoryOver<std::index_sequence<I...>> {
    using type = ModuleFactory<FakeModule<I>...>;
};
using Factory = FactoryOver<std::make_index_sequence<moduleKinds.size()>>::type;

ModuleInstanceDescriptor descriptorOf(std::string moduleId, std::uint32_t version)
{
    ModuleInstanceDescriptor d;
    d.moduleID = std::move(moduleId);
    d.instanceID = "x";
    d.moduleVersion = version;
    return d;
}

} // namespace

// Shows that acceptance differs by kind. The filter is created at version 2 from no tag or from 0
// to 2 but refuses 3; the audio output takes no tag or exactly 1; the scriptable sampler accepts
// even 9 and is created at 4. Ids are case-sensitive, so "io/audioout" gives null.
TEST(ModuleRegistry, VersionAcceptance)
{
    struct Case {
        char const* id;
        ModuleVersionTag tag;
        std::optional<std::uint32_t> createdVersion; // empty: null result
    };
    Case const cases[] = {
        {"AudioEffect/Filter", std::nullopt, 2u},
        {"AudioEffect/Filter", 0u, 2u},
        {"AudioEffect/Filter", 1u, 2u},
        {"AudioEffect/Filter", 2u, 2u},
        {"AudioEffect/Filter", 3u, std::nullopt},
        {"AudioEffect/Reverb", 4294967295u, std::nullopt},
        {"Io/AudioOut", std::nullopt, 1u},
        {"Io/AudioOut", 1u, 1u},
        {"Io/AudioOut", 0u, std::nullopt},
        {"Io/AudioOut", 2u, std::nullopt},
        {"Instrument/ScriptableSampler", 9u, 4u},
        {"Instrument/ScriptableSampler", std::nullopt, 4u},
        {"io/audioout", std::nullopt, std::nullopt},
        {"AudioEffect/Unknown", 1u, std::nullopt},
    };
    for (auto const& c : cases) {
        auto const module = Factory::createModuleForUUID(c.id, c.tag);
        // Stops the test on a disagreement, so inside the branch below createdVersion is known to
        // hold a value.
        ASSERT_EQ(module != nullptr, c.createdVersion.has_value()) << c.id;
        if (module) {
            EXPECT_EQ(module->version(), *c.createdVersion) << c.id;
            EXPECT_EQ(module->moduleId(), c.id);
            // FakeModule overrides neither this nor getSampleSetInterface, so both lines check
            // what it inherits.
            EXPECT_TRUE(module->processorReplacementNeedsAudioFade());
            EXPECT_EQ(module->getSampleSetInterface(), nullptr);
        }
    }
}

TEST(ModuleRegistry, Migration)
{
    // The gain kind has no migration of its own, and even version 7 passes through unchanged.
    auto const identity = Factory::migrateModuleForUUID("AudioEffect/Gain", descriptorOf("AudioEffect/Gain", 7));
    EXPECT_EQ(identity.moduleVersion, 7u);
    EXPECT_EQ(Factory::migrateModuleForUUID("AudioEffect/Filter", descriptorOf("AudioEffect/Filter", 1)).moduleVersion, 2u);

    try {
        Factory::migrateModuleForUUID("Instrument/ScriptableSampler", descriptorOf("Instrument/ScriptableSampler", 9));
        // Without this a call that fails to throw would let the test pass.
        ADD_FAILURE();
    } catch (ModuleMigrationException const& e) {
        EXPECT_STREQ(e.what(), "Instrument/ScriptableSampler");
        EXPECT_EQ(e.fromVersion, 9u);
        EXPECT_EQ(e.toVersion, 4u);
    }

    for (char const* id : {"AudioEffect/Nope", "audioeffect/gain"}) {
        // Made anew for each id, so the text compared below holds a single message.
        Vesk::Engine::Testing::LogCapture log;
        try {
            Factory::migrateModuleForUUID(id, descriptorOf(id, 1));
            ADD_FAILURE();
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Can't migrate module descriptor: unknown moduleID");
        }
        // The log names the id; the exception text checked above does not.
        EXPECT_EQ(log.text(), std::string("ERROR: Can't migrate module descriptor: unknown moduleID: ") + id + "\n");
    }
}

TEST(ModuleRegistry, AvailableModules)
{
    auto const list = Factory::getAvailableModules();
    // An assertion rather than an expectation, because the checks below index up to 18. Their
    // positions follow the row order of the table.
    ASSERT_EQ(list.size(), 19u);
    // Pins are seen from the module: an audio output receives audio, so it has one input pin and
    // no output pin.
    EXPECT_EQ(list[0], ModuleDescriptor("Audio Output", "Io/AudioOut", ModuleCategory::AudioOutput,
                                        {ModulePinDescriptor(ModulePinType::Audio, "Audio Input 1", "AI1")}, {}));
    EXPECT_EQ(list[1], ModuleDescriptor("MIDI input", "Io/MidiIn", ModuleCategory::MidiInput, {},
                                        {ModulePinDescriptor(ModulePinType::Midi, "MIDI Output 1", "MO1")}));
    EXPECT_EQ(list[4].inputs, (std::vector<ModulePinDescriptor>{{ModulePinType::Midi, "MIDI Input 1", "MI1"}}));
    EXPECT_EQ(list[4].outputs, (std::vector<ModulePinDescriptor>{{ModulePinType::Audio, "Audio Output 1", "AO1"}}));
    EXPECT_EQ(list[17].name, "Tape delay");
    EXPECT_EQ(list[18].moduleID, "AudioEffect/GritDistortion");
    EXPECT_EQ(list[18].name, "Grit");
}

// The text carries the kind id alone; the versions travel in their own fields, the stored one
// first and the supported one second.
TEST(ModuleMigrationException, WhatIsTheKindId)
{
    ModuleMigrationException const e("AudioEffect/Reverb", 3, 2);
    EXPECT_STREQ(e.what(), "AudioEffect/Reverb");
    EXPECT_EQ(e.fromVersion, 3u);
    EXPECT_EQ(e.toVersion, 2u);
}
