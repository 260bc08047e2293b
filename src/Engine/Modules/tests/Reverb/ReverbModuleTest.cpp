/*
 * Pins down what the reverb module shows to the rest of the engine: its parameter list and texts,
 * the migration of saved descriptors, and the lifetime of its processor. The first test compares a
 * default-built module with a table of expected rows matched by list position. The second passes a
 * hand-made descriptor through migration, by way of ModuleCreator and then directly on
 * ReverbModule. The third asks for a processor after successive configurations and compares the
 * pointers.
 */
#include "Engine/Modules/ReverbModule.h"

#include "Engine/ModuleCreator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace Vesk::Engine;

namespace {

// The expected face of one continuous parameter; the enum parameters have no row and are checked
// by hand.
struct Row {
    std::string name;
    std::string id;
    float min, max, value;
    std::optional<std::string> unit;
    std::string minText, maxText, valueText;
};

// The order matters as well as the texts, because an enum's control value is an index into its
// options: the default 1 of the room type reads "Chamber".
std::vector<std::string> const roomOptions{"Room", "Chamber", "Plate", "Natural hall", "Dark hall", "Planetary",
                                           "Ambient"};
std::vector<std::string> const effectOptions{
    "None",     "Shimmer",   "Shimmer Bright", "Shimmer Mega",  "5th",           "Organ",   "Organ Deep",
    "Organ Bright", "Darkness", "Eerie Up",   "Eerie Down", "Detune Slight", "Detune Strong", "Tolm #1",
    "Tolm #2",  "Chromazone", "Cluster"};

} // namespace

TEST(ReverbModule, SixteenParametersInTableOrder)
{
    ReverbModule module;
    auto const& list = module.getParameters();
    // Fatal on a mismatch, since the code below indexes the list up to 15 without further checks.
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(module.moduleId(), "AudioEffect/Reverb");
    EXPECT_EQ(module.moduleName(), "Reverb");
    EXPECT_EQ(module.version(), 2u);
    EXPECT_TRUE(module.getProperties().empty());
    EXPECT_TRUE(module.getObservables().empty());

    // Floats: name, id, range, default, unit and the texts at both ends and at the default.
    std::vector<std::optional<Row>> const rows{
        Row{"Mix", "MIX1", 0, 100, 30, "%", "0", "100", "30"},
        std::nullopt,
        Row{"Early Reflection", "EARL", -90, 18, 0, "dB", "-inf", "+18.0", "+0.0"},
        Row{"Growth", "WGH1", -100, 100, 0, std::nullopt, "-100.0", "+100.0", "+0.0"},
        Row{"Size", "SZA1", 10, 400, 100, "%", "10.0", "400.0", "100.0"},
        Row{"Decay", "DEC1", -100, 100, 0, std::nullopt, "-100.0", "+100.0", "+0.0"},
        Row{"Modulation Depth", "MOD1", 0, 100, 4, std::nullopt, "0.0", "100.0", "4.0"},
        Row{"Tone", "TON1", 10, 400, 100, "%", "10.0", "400.0", "100.0"},
        std::nullopt,
        Row{"Effect Depth", "FXD1", 0, 100, 0, "%", "0.0", "100.0", "0.0"},
        Row{"Frequency Low", "LSF", 20, 20000, 20, "Hz", "20.00", "20000", "20.00"},
        Row{"Gain Low", "LSG", -24, 24, 0, "dB", "-24.0", "+24.0", "+0.0"},
        Row{"Frequency High", "HSF", 20, 20000, 20000, "Hz", "20.00", "20000", "20000"},
        Row{"Gain High", "HSG", -24, 24, 0, "dB", "-24.0", "+24.0", "+0.0"},
        Row{"Wet Adjust", "WAD", -32, 32, 0, "dB", "-32.0", "+32.0", "+0.0"},
        Row{"Predelay", "PDL", 0, 250, 0, "ms", "0", "250.0", "0"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(list[i]->id);
        // Positions 1 and 8 hold the two enum parameters, which are compared after the loop.
        if (!rows[i]) {
            continue;
        }
        auto const& row = *rows[i];
        // The static_cast below does no checking of its own, so a parameter of another type has to
        // end the test here.
        ASSERT_EQ(list[i]->type, ParameterType::Continuous);
        auto const& p = static_cast<FloatParameter const&>(*list[i]);
        EXPECT_EQ(p.name, row.name);
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.scaler.range().min, row.min);
        EXPECT_EQ(p.scaler.range().max, row.max);
        EXPECT_EQ(p.controlValue.load(), row.value);
        EXPECT_EQ(p.unit, row.unit);
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>{row.min}), row.minText);
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>{row.max}), row.maxText);
        EXPECT_EQ(parameterDisplayValue(p), row.valueText);
    }
    auto const& room = static_cast<EnumParameter const&>(*list[1]);
    EXPECT_EQ(room.name, "Room Type");
    EXPECT_EQ(room.id, "TPS1");
    EXPECT_EQ(room.options, roomOptions);
    EXPECT_EQ(room.controlValue.load(), 1u);
    EXPECT_EQ(parameterDisplayValue(room), "Chamber");
    auto const& effect = static_cast<EnumParameter const&>(*list[8]);
    EXPECT_EQ(effect.name, "Effect Type");
    EXPECT_EQ(effect.id, "FX1");
    EXPECT_EQ(effect.options, effectOptions);
    EXPECT_EQ(effect.controlValue.load(), 0u);

    // Display details and the logarithmic laws at mid travel.
    auto const& s = *module.settings();
    // A level just above the floor of -72 dB still prints as a number, while the table expects the
    // range's lower end, -90, to print as "-inf".
    EXPECT_EQ(s.earlyReflection->formatter.format(DenormalisedValue<float>{-71.9f}), "-71.9");
    EXPECT_EQ(s.levelFloor, -72.0f);
    // Mid travel is not the geometric mean of the ends: for 10 to 400 that would be about 63.2,
    // and for 20 to 20000 about 632. The laws are bent so that the centre lands on 100 and 1000.
    EXPECT_NEAR(s.size->scaler.denormalise(NormalisedValue{0.5f}).value, 100.0f, 1e-3f);
    EXPECT_NEAR(s.tone->scaler.denormalise(NormalisedValue{0.5f}).value, 100.0f, 1e-3f);
    EXPECT_NEAR(s.frequencyLow->scaler.denormalise(NormalisedValue{0.5f}).value, 1000.0f, 1e-2f);
    EXPECT_NEAR(s.frequencyHigh->scaler.denormalise(NormalisedValue{0.0f}).value, 20.0f, 1e-4f);
    // The number of decimals depends on the value: 12.5 prints with two, 250 with one and 0 with
    // none.
    EXPECT_EQ(s.predelay->formatter.format(DenormalisedValue<float>{12.5f}), "12.50");
}

TEST(ReverbModule, VersionOneDescriptorsGainThePredelay)
{
    ModuleInstanceDescriptor saved;
    saved.moduleID = "AudioEffect/Reverb";
    saved.moduleVersion = 1;
    // Fifteen parameters with distinct ids, P0 to P14, so that a lost or reordered one shows up
    // after the migration.
    for (int i = 0; i < 15; ++i) {
        saved.parameters.emplace_back(FloatParameterDescriptor("P" + std::to_string(i), "Old", std::nullopt,
                                                               DenormalisedValue<float>{float(i)}, {}, {}, "", "",
                                                               "", ""));
    }
    auto const migrated = ModuleCreator::migrateModuleForUUID("AudioEffect/Reverb", saved);
    EXPECT_EQ(migrated.moduleVersion, 2u);
    ASSERT_EQ(migrated.parameters.size(), 16u);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(std::get<FloatParameterDescriptor>(migrated.parameters[i]).parameterID, "P" + std::to_string(i));
    }
    auto const& added = std::get<FloatParameterDescriptor>(migrated.parameters.back());
    EXPECT_EQ(added.parameterID, "PDL");
    EXPECT_EQ(added.parameterName, "Predelay");
    // The new entry carries only its plain value of 0, with no normalised one beside it.
    EXPECT_FALSE(added.normalisedValue.has_value());
    EXPECT_EQ(added.value.value, 0.0f);
    EXPECT_EQ(added.min.value, 0.0f);
    EXPECT_EQ(added.max.value, 250.0f);
    EXPECT_EQ(added.displayMin, "0");
    EXPECT_EQ(added.displayMax, "250");
    EXPECT_EQ(added.unit, "ms");
    EXPECT_EQ(added.displayValue, "0");

    // Only version 1 gains the parameter. Versions 0 and 2 come back with their own number and
    // still 15 entries, even though a current module has 16.
    for (std::uint32_t version : {0u, 2u}) {
        saved.moduleVersion = version;
        auto const same = ReverbModule::migrateDescriptor(saved);
        EXPECT_EQ(same.moduleVersion, version);
        EXPECT_EQ(same.parameters.size(), 15u);
    }
    saved.moduleVersion = 3;
    // A version above the module's own is refused with an exception whose whole text is the module
    // id. FAIL() is reached only if nothing was thrown.
    try {
        ReverbModule::migrateDescriptor(saved);
        FAIL() << "version 3 is newer than the kind";
    } catch (ModuleMigrationException const& e) {
        EXPECT_STREQ(e.what(), "AudioEffect/Reverb");
    }
}

TEST(ReverbModule, ProcessorIsKeptUntilTheSettingsChange)
{
    // Asking for the older version 1 yields a module that reports version 2; asking for 3, at the
    // end of this test, yields null.
    auto module = ModuleCreator::createModuleForUUID("AudioEffect/Reverb", 1u);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->version(), 2u);
    module->updateProcessorConfiguration({48000.0f, 128});
    // Holding this pointer keeps the first processor alive, so a later one cannot reuse its
    // address and pass for the same object.
    auto const first = module->getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "ReverbProcessor");
    EXPECT_EQ(first->numAudioInputPins(), 2u);
    EXPECT_EQ(first->numAudioOutputPins(), 2u);
    EXPECT_EQ(first->numParameterInputPins(), 16u);
    // An identical configuration must not replace the processor; changing the block size from 128
    // to 256 must.
    module->updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module->getProcessor(), first);
    module->updateProcessorConfiguration({48000.0f, 256});
    EXPECT_NE(module->getProcessor(), first);
    EXPECT_EQ(ModuleCreator::createModuleForUUID("AudioEffect/Reverb", 3u), nullptr);
}
