/*
 * Checks four effect kinds, gain, compressor, filter and parametric EQ, against literal
 * expectations, building each module through `ModuleCreator` by its id string. A table of rows
 * drives the parameter test, which walks a module's list and the rows of its kind in step, so row
 * order within a kind is part of what is checked. The other tests cover enumeration properties,
 * the version tags each kind can be built from, and the migration of stored descriptors. No audio
 * is processed: only metadata, default values, scaling and display texts are examined.
 */
#include "Engine/ModuleCreator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace Vesk::Engine;

namespace {

using Options = std::vector<std::string>;

/// One parameter as the tables of the four kinds give it. Floats: range,
/// default, unit, the value at mid travel and the texts at minimum, `mid` and
/// maximum. Enumerations: default index and options. Booleans: default.
struct Row {
    std::string_view kind;
    std::string_view id;
    std::string_view name;
    ParameterType type;
    float min = 0, max = 0, defaultValue = 0;
    ParameterUnit unit = std::nullopt;
    float mid = 0;
    // Stays null in enumeration and boolean rows; only the float branch of the table test reads
    // it.
    std::array<char const*, 3> texts{};
    Options options{};
};

constexpr auto Float = ParameterType::Continuous;
constexpr auto Enum = ParameterType::Enumeration;
constexpr auto Bool = ParameterType::Boolean;
constexpr std::string_view G = "AudioEffect/Gain", C = "AudioEffect/Compressor", F = "AudioEffect/Filter",
                           Q = "AudioEffect/ParametricEq";
// These strings must be defined above `rows`: objects at namespace scope in one source file are
// initialised in order of definition, and the rows copy them. A row with `empty` has a unit that
// is present but blank, which is distinct from the `std::nullopt` of the pan and stereo rows.
std::string const dB = "dB", ms = "ms", Hz = "Hz", empty = "";

// clang-format off
std::vector<Row> const rows{
    {G, "G1", "Level", Float, -72, 18, 0, dB, -32.129f, {"-inf", "-32.1", "+18.0"}},
    {G, "T1", "Smoothing Time", Float, 0, 1000, 10, ms, 100, {"0", "100.0", "1000"}},
    {G, "PAN1", "Pan", Float, -1, 1, 0, std::nullopt, 0, {"-1.00", "+0.00", "+1.00"}},
    {G, "ST1", "Stereo Mix", Float, -1, 1, 1, std::nullopt, 0, {"-1.00", "+0.00", "+1.00"}},
    {G, "PH1", "Phase Invert R", Bool},
    {C, "ATT", "Attack", Float, 0, 250, 10, ms, 50, {"0", "50.00", "250.0"}},
    {C, "REL", "Release", Float, 0, 1000, 100, ms, 100, {"0", "100.0", "1000"}},
    {C, "THRS", "Threshold", Float, -60, 12, -30, dB, -24, {"-inf", "-24", "+12"}},
    {C, "LKHD", "Lookahead", Float, 0, 10, 0, ms, 2, {"0.0", "2.0", "10.0"}},
    {C, "LEV", "Make Up", Float, -48, 48, 0, dB, 0, {"-48.0", "+0.0", "+48.0"}},
    {C, "KNEE", "Knee", Enum, 0, 0, 0, {}, 0, {}, {"Hard", "Firm", "Moderate", "Soft", "Gate", "Reverse Gate"}},
    {C, "RAT", "Ratio", Float, 1, 16, 4, empty, 2, {"1 : 1", "1 : 2.00", "1 : 16.00"}},
    {C, "DET", "Detection", Enum, 0, 0, 0, {}, 0, {}, {"Peak", "RMS", "Peak + RMS"}},
    {C, "SCLC", "Reduce Low Frequency Sensitivity", Bool},
    {C, "SCHB", "Boost High Frequency Sensitivity", Bool},
    {F, "F1", "Frequency", Float, 20, 20000, 1000, Hz, 1000, {"20.00", "1000", "20000"}},
    {F, "R1", "Resonance", Float, 0, 150, 0, std::string("%"), 75, {"0", "75", "150"}},
    {F, "ARB", "Auto Resonance Boost", Float, 0, 24, 0, dB, 12, {"0.0", "12.0", "24.0"}},
    {F, "ST1", "Smoothing Time", Float, 0, 1000, 10, ms, 100, {"0.0", "100.0", "1000.0"}},
    {F, "T1", "Type", Enum, 0, 0, 0, {}, 0, {},
     {"Low Pass 6dB", "Low Pass 12dB", "Low Pass 18dB", "Low Pass 24dB", "Band Pass 6dB", "Band Pass 12dB",
      "High Pass 6dB", "High Pass 12dB", "High Pass 18dB", "High Pass 24dB", "Double Notch C", "Phaser 4 Pole"}},
    {Q, "GL", "Gain Low", Float, -20, 20, 0, dB, 0, {"-20", "+0", "+20"}},
    {Q, "FL", "Frequency Low", Float, 20, 20000, 50, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "GP1", "Gain 1", Float, -40, 40, 0, dB, 0, {"-40.0", "+0.0", "+40.0"}},
    {Q, "GP2", "Gain 2", Float, -40, 40, 0, dB, 0, {"-40.0", "+0.0", "+40.0"}},
    {Q, "GP3", "Gain 3", Float, -40, 40, 0, dB, 0, {"-40.0", "+0.0", "+40.0"}},
    {Q, "GP4", "Gain 4", Float, -40, 40, 0, dB, 0, {"-40.0", "+0.0", "+40.0"}},
    {Q, "FP1", "Frequency 1", Float, 20, 20000, 370, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "FP2", "Frequency 2", Float, 20, 20000, 740, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "FP3", "Frequency 3", Float, 20, 20000, 1500, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "FP4", "Frequency 4", Float, 20, 20000, 4500, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "QP1", "Q 1", Float, 0.1f, 5, 1, empty, 1, {"0.10", "1.00", "5.00"}},
    {Q, "QP2", "Q 2", Float, 0.1f, 5, 1, empty, 1, {"0.10", "1.00", "5.00"}},
    {Q, "QP3", "Q 3", Float, 0.1f, 5, 1, empty, 1, {"0.10", "1.00", "5.00"}},
    {Q, "QP4", "Q 4", Float, 0.1f, 5, 1, empty, 1, {"0.10", "1.00", "5.00"}},
    {Q, "GH", "Gain High", Float, -20, 20, 0, dB, 0, {"-20", "+0", "+20"}},
    {Q, "FH", "Frequency High", Float, 20, 20000, 12000, Hz, 1000, {"20.00", "1000", "20000"}},
    {Q, "GF", "Post Gain", Float, -24, 24, 0, dB, 0, {"-24.0", "+0.0", "+24.0"}},
};
// clang-format on

std::string text(FloatParameter const& p, float v) { return p.formatter.format(DenormalisedValue<float>{v}); }

} // namespace

// For each kind, `index` advances only on rows of that kind, pairing the n-th such row with the
// module's n-th parameter. Inserting or reordering a parameter therefore shifts every later pair
// and needs the same change in `rows`.
TEST(DynamicsEffectModules, ParametersMatchTheirTables)
{
    for (auto const kind : {G, C, F, Q}) {
        auto const module = ModuleCreator::createModuleForUUID(std::string(kind), std::nullopt);
        ASSERT_NE(module, nullptr) << kind;
        auto const& parameters = module->getParameters();
        std::size_t index = 0;
        for (auto const& row : rows) {
            if (row.kind != kind) {
                continue;
            }
            // Stops the test before the list is read out of range when the table has more rows
            // than the module has parameters. The opposite case, surplus parameters, is caught by
            // the size check after the loop.
            ASSERT_LT(index, parameters.size()) << kind;
            auto const& p = *parameters[index++];
            // The kind is part of the trace because ids repeat between kinds: `ST1` is the gain's
            // Stereo Mix and also the filter's Smoothing Time.
            SCOPED_TRACE(std::string(kind) + " " + std::string(row.id));
            EXPECT_EQ(p.id, row.id);
            EXPECT_EQ(p.name, row.name);
            // Fatal, since the static casts below are valid only when the parameter really has the
            // row's type.
            ASSERT_EQ(p.type, row.type);
            if (row.type == Float) {
                auto const& fp = static_cast<FloatParameter const&>(p);
                EXPECT_EQ(fp.scaler.range(), (MinMax<float>{row.min, row.max}));
                EXPECT_EQ(fp.controlValue.load(), row.defaultValue);
                EXPECT_EQ(fp.unit, row.unit);
                // Half travel pins the curve as well as the range: Level runs from -72 to 18,
                // whose linear middle would be -27, yet -32.129 is expected. The tolerance grows
                // with the value, 0.0001 at a mid of 0 and about 0.1 at 1000.
                EXPECT_NEAR(fp.scaler.denormalise(NormalisedValue{0.5f}), row.mid, 1e-4 * (1.0f + std::fabs(row.mid)));
                EXPECT_EQ(text(fp, row.min), row.texts[0]);
                // Formats the table's own mid value, not the scaler's result, so rounding in the
                // scaler cannot alter the expected text.
                EXPECT_EQ(text(fp, row.mid), row.texts[1]);
                EXPECT_EQ(text(fp, row.max), row.texts[2]);
            } else if (row.type == Enum) {
                auto const& ep = static_cast<EnumParameter const&>(p);
                EXPECT_EQ(ep.options, row.options);
                // The default is fixed at the first option here; the row's `defaultValue` is not
                // read for enumerations, nor for booleans below.
                EXPECT_EQ(ep.controlValue.load(), 0u);
            } else {
                EXPECT_FALSE(static_cast<BooleanParameter const&>(p).controlValue.load());
            }
        }
        EXPECT_EQ(index, parameters.size()) << kind;
        EXPECT_TRUE(module->getObservables().empty());
        EXPECT_TRUE(module->getParameterControlSignals().empty());
    }

    // The display texts of the modules at their defaults.
    auto const gain = ModuleCreator::createModuleForUUID(std::string(G), std::nullopt);
    // Index 1 is Smoothing Time, default 10. The text has two decimals here, against one at 100
    // and none at 1000, so this covers a magnitude the table's three texts miss.
    EXPECT_EQ(parameterDisplayValue(*gain->getParameters()[1]), "10.00");
    auto const compressor = ModuleCreator::createModuleForUUID(std::string(C), std::nullopt);
    // Index 6 is Ratio, counting the compressor's rows from `ATT` at 0. The cast relies on the
    // loop above having already asserted that type.
    EXPECT_EQ(text(static_cast<FloatParameter const&>(*compressor->getParameters()[6]), 2.5f), "1 : 2.50");
}

TEST(DynamicsEffectModules, PropertiesOfTheFilterAndTheEq)
{
    // One `options` list serves all properties of a kind, so the EQ's Low and High must offer the
    // same four choices in the same order.
    struct Expected {
        std::string_view kind;
        std::vector<std::pair<std::string, std::string>> idsAndNames;
        Options options;
    };
    Expected const expected[] = {
        {G, {}, {}},
        {C, {}, {}},
        {F, {{"CM", "Style"}}, {"Classic", "Modern"}},
        {Q, {{"LowTypeDbOctave", "Low"}, {"HighTypeDbOctave", "High"}},
         {"Cut 12 dB/oct", "Cut 24 dB/oct", "Cut 48 dB/oct", "Shelving"}},
    };
    for (auto const& e : expected) {
        auto const module = ModuleCreator::createModuleForUUID(std::string(e.kind), std::nullopt);
        auto const& properties = module->getProperties();
        // Fatal because the loop indexes `idsAndNames` by the module's property count. For gain
        // and compressor the expected size is 0, so the loop body does not run.
        ASSERT_EQ(properties.size(), e.idsAndNames.size()) << e.kind;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            auto const& property = *properties[i];
            EXPECT_EQ(property.id, e.idsAndNames[i].first);
            EXPECT_EQ(property.name, e.idsAndNames[i].second);
            ASSERT_EQ(property.type, PropertyType::Enumeration);
            EXPECT_EQ(property.options(), e.options);
            // The value is an option index, so 0 means "Classic" for the filter and "Cut 12
            // dB/oct" for both EQ properties. `std::get` throws if the value holds another type,
            // which also fails the test.
            EXPECT_EQ(std::get<unsigned int>(property.value()), 0u);
        }
    }
}

TEST(DynamicsEffectModules, VersionsAndMigration)
{
    struct Creation {
        std::string_view kind;
        ModuleVersionTag tag;
        bool builds;
    };
    // Gain and compressor build untagged or at version 1, filter and EQ also at 2. A tag above the
    // kind's newest version must give a null module.
    Creation const creations[] = {
        {G, std::nullopt, true}, {G, 1u, true}, {G, 2u, false}, {G, 3u, false},
        {C, std::nullopt, true}, {C, 1u, true}, {C, 2u, false}, {C, 3u, false},
        {F, std::nullopt, true}, {F, 1u, true}, {F, 2u, true},  {F, 3u, false},
        {Q, std::nullopt, true}, {Q, 1u, true}, {Q, 2u, true},  {Q, 3u, false},
    };
    for (auto const& c : creations) {
        auto const module = ModuleCreator::createModuleForUUID(std::string(c.kind), c.tag);
        ASSERT_EQ(module != nullptr, c.builds) << c.kind << " " << c.tag.value_or(0);
        if (module) {
            // The module reports its kind's newest version, not the requested tag: a filter
            // created with tag 1 still answers 2.
            EXPECT_EQ(module->version(), c.kind == G || c.kind == C ? 1u : 2u);
        }
    }

    // Makes a descriptor with one fixed parameter and no properties, whatever the kind, so
    // anything a migration adds stands out. Each call returns a fresh copy, which also serves as
    // the expected unchanged value.
    auto descriptor = [](std::string_view kind, std::uint32_t version) {
        ModuleInstanceDescriptor d;
        d.moduleID = std::string(kind);
        d.instanceID = "fx";
        d.moduleVersion = version;
        d.parameters.emplace_back(FloatParameterDescriptor("F1", "Frequency", std::nullopt, DenormalisedValue<float>{440},
                                                           DenormalisedValue<float>{20}, DenormalisedValue<float>{20000},
                                                           "20.00", "20000", "Hz", "440.0"));
        return d;
    };
    auto const migrate = ModuleCreator::getMigrationFunction();

    // Going from 1 to 2, the filter gains the Style property at option 0, "Classic", and its
    // parameters stay as they were.
    auto const filter = migrate(std::string(F), descriptor(F, 1));
    EXPECT_EQ(filter.moduleVersion, 2u);
    EXPECT_EQ(filter.parameters, descriptor(F, 1).parameters);
    ASSERT_EQ(filter.properties.size(), 1u);
    EXPECT_EQ(std::get<EnumPropertyDescriptor>(filter.properties[0]),
              (EnumPropertyDescriptor{"CM", "Style", {"Classic", "Modern"}, 0}));

    // The EQ's step from 1 to 2 appends a parameter instead: Post Gain at 0 dB goes after the
    // existing one. Its properties stay empty even though a created EQ module has two.
    auto const eq = migrate(std::string(Q), descriptor(Q, 1));
    EXPECT_EQ(eq.moduleVersion, 2u);
    EXPECT_TRUE(eq.properties.empty());
    ASSERT_EQ(eq.parameters.size(), 2u);
    EXPECT_EQ(eq.parameters[0], descriptor(Q, 1).parameters[0]);
    auto const& postGain = std::get<FloatParameterDescriptor>(eq.parameters[1]);
    // The texts are compared literally: "-24" and "+24" here, where the module's own formatter
    // gives "-24.0" and "+24.0".
    EXPECT_EQ(postGain, FloatParameterDescriptor("GF", "Post Gain", std::nullopt, DenormalisedValue<float>{0},
                                                 DenormalisedValue<float>{-24}, DenormalisedValue<float>{24}, "-24",
                                                 "+24", "dB", "+0"));
    EXPECT_FALSE(postGain.normalisedValue.has_value());

    for (auto const kind : {F, Q}) {
        // Only version 1 is upgraded. Version 0 passes through with its number intact, and version
        // 2 is already the newest.
        for (std::uint32_t version : {0u, 2u}) {
            auto const same = migrate(std::string(kind), descriptor(kind, version));
            EXPECT_EQ(same.moduleVersion, version);
            EXPECT_EQ(same.parameters, descriptor(kind, version).parameters);
            EXPECT_TRUE(same.properties.empty());
        }
        try {
            migrate(std::string(kind), descriptor(kind, 3));
            // Reached only when no exception was thrown; without it, a migration that quietly
            // accepted version 3 would pass.
            ADD_FAILURE() << kind << " version 3 migrated";
        } catch (ModuleMigrationException const& e) {
            EXPECT_EQ(std::string(e.what()), kind);
        }
    }
    // Gain and compressor have no migration steps, so every version comes back as given, even 2
    // and 3, which creation refuses for these kinds. Nothing may throw here.
    for (auto const kind : {G, C}) {
        for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
            auto const same = migrate(std::string(kind), descriptor(kind, version));
            EXPECT_EQ(same.moduleVersion, version);
            EXPECT_EQ(same.parameters, descriptor(kind, version).parameters);
        }
    }
}
