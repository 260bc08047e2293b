/*
 * Tests patching at three levels: one descriptor, a list, and whole module instances with
 * migration. The helpers build small descriptors with fixed secondary fields, and
 * RecordingMigration notes each request so that the number and order of migrations can be
 * compared. The failure tests check both the exception text and the captured log.
 */
#include "Engine/Patching.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vesk::Engine;

namespace {

// The normalised value and display text are the same whatever the value, so a test can tell
// whether a patch touched them.
FloatParameterDescriptor floatParameter(std::string_view id, float value)
{
    return FloatParameterDescriptor(id, "name " + std::string(id), NormalisedValue{0.5f},
                                    DenormalisedValue<float>{value}, DenormalisedValue<float>{0.0f},
                                    DenormalisedValue<float>{1.0f}, "0.0", "1.0", "", "shown");
}

ModuleInstanceDescriptor instance(std::string id, std::string module, std::uint32_t version,
                                  std::vector<ParameterDescription> parameters,
                                  std::vector<PropertyDescription> properties = {})
{
    ModuleInstanceDescriptor d;
    d.moduleID = std::move(module);
    d.instanceID = std::move(id);
    d.moduleName = "Name";
    d.moduleVersion = version;
    d.parameters = std::move(parameters);
    d.properties = std::move(properties);
    return d;
}

// The lookup runs on a named copy, which keeps the iterator valid while the value is read. The ID
// must exist, since the result is not compared with end().
float floatValue(ModuleInstanceDescriptor const& d, std::string_view id)
{
    auto copy = d.parameters;
    return std::get<FloatParameterDescriptor>(*findParameterById(copy, id)).value;
}

/// Migrates any descriptor to version 2 and records what it was asked.
struct RecordingMigration {
    // Each entry holds instance@module and the version that the descriptor had before migration.
    std::vector<std::pair<std::string, std::uint32_t>> calls;
    std::uint32_t target = 2;

    DescriptorMigration function()
    {
        // The function keeps a pointer to this object, which must therefore outlive it and stay in
        // place.
        return [this](std::string const& moduleId, ModuleInstanceDescriptor const& d) {
            calls.emplace_back(d.instanceID + "@" + moduleId, d.moduleVersion);
            // Only the version changes, so differences in the values come from patching alone.
            auto migrated = d;
            migrated.moduleVersion = target;
            return migrated;
        };
    }
};

} // namespace

TEST(PatchParameter, TakesOnlyTheValue)
{
    auto const patched = std::get<FloatParameterDescriptor>(patchParameter(floatParameter("A", 0.5f), floatParameter("A", 0.8f)));
    EXPECT_FLOAT_EQ(patched.value, 0.8f);
    // The display text is not recalculated: it still belongs to the base, although the value is
    // now 0.8.
    EXPECT_EQ(patched.displayValue, "shown");
    EXPECT_FLOAT_EQ(*patched.normalisedValue, 0.5f);

    try {
        // The IDs are equal, so it is the difference in kind alone that throws.
        patchParameter(IntegerParameterDescriptor("A", "a", 1, 0, 2, "0", "2", "", "1"), floatParameter("A", 1.0f));
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "parameter type mismatch");
    }
    try {
        // String and JSON properties both hold text here, yet they count as different kinds.
        patchProperty(StringPropertyDescriptor{"P", "p", "x"}, JSONPropertyDescriptor{"P", "p", "{}"});
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "property type mismatch");
    }
    // The patch differs in name, unit and bounds as well, but only its value 7 may come across.
    auto const range = std::get<RangePropertyDescriptor<int>>(
        patchProperty(RangePropertyDescriptor<int>{"P", "p", "ms", 1, 10, 2}, RangePropertyDescriptor<int>{"P", "q", "", 0, 0, 7}));
    EXPECT_EQ(range, (RangePropertyDescriptor<int>{"P", "p", "ms", 1, 10, 7}));
}

TEST(PatchParameters, MatchesFirstIdAndLastPatchWins)
{
    std::vector<ParameterDescription> const base{floatParameter("A", 0.1f), floatParameter("B", 0.2f),
                                                 floatParameter("A", 0.3f)};
    // Z has no match and is not appended, so the size stays 3. Both A entries go to the first A of
    // the base, and 0.8 comes last.
    auto const result = patchParameters(base, {floatParameter("A", 0.7f), floatParameter("Z", 0.9f),
                                               floatParameter("A", 0.8f)});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_FLOAT_EQ(std::get<FloatParameterDescriptor>(result[0]).value, 0.8f);
    EXPECT_FLOAT_EQ(std::get<FloatParameterDescriptor>(result[1]).value, 0.2f);
    // The second A of the base is never the first match and keeps its value.
    EXPECT_FLOAT_EQ(std::get<FloatParameterDescriptor>(result[2]).value, 0.3f);
}

TEST(ApplyPatch, VersionCases)
{
    struct Case {
        char const* name;
        std::uint32_t instrumentVersion;
        std::uint32_t patchVersion;
        // Listed in the order of the calls: the patch is asked first, then the instrument if the
        // versions still differ. With an older instrument the patch at version 2 is therefore
        // asked too, although it does not change.
        std::vector<std::pair<std::string, std::uint32_t>> expectedCalls;
    };
    Case const cases[] = {
        {"same version", 2, 2, {}},
        {"older patch", 2, 1, {{"s@Kind", 1}}},
        {"older instrument", 1, 2, {{"s@Kind", 2}, {"s@Kind", 1}}},
    };
    for (auto const& c : cases) {
        RecordingMigration migration;
        // Instance t is not in the patch, so it must stay at version 1 although the migration
        // would raise it.
        std::vector<ModuleInstanceDescriptor> const instrument{
            instance("s", "Kind", c.instrumentVersion, {floatParameter("A", 0.1f), floatParameter("B", 0.2f)},
                     {StringPropertyDescriptor{"Mapping", "m", "old"}, StringPropertyDescriptor{"Other", "o", "keep"}}),
            instance("t", "Kind", 1, {floatParameter("A", 0.4f)})};
        // The instance named unknown has no counterpart and is skipped before its module or
        // version is looked at, so no call is recorded for it.
        std::vector<ModuleInstanceDescriptor> const patch{
            instance("s", "Kind", c.patchVersion, {floatParameter("A", 0.9f)}, {StringPropertyDescriptor{"Mapping", "m", "new"}}),
            instance("unknown", "Other", 7, {floatParameter("A", 0.0f)})};

        auto const result = applyPatch(instrument, patch, migration.function());
        ASSERT_EQ(result.size(), 2u) << c.name;
        EXPECT_EQ(migration.calls, c.expectedCalls) << c.name;
        EXPECT_EQ(result[0].moduleVersion, 2u) << c.name;
        EXPECT_EQ(result[0].instanceID, "s");
        EXPECT_FLOAT_EQ(floatValue(result[0], "A"), 0.9f) << c.name;
        // B is not in the patch and keeps its value through the migration.
        EXPECT_FLOAT_EQ(floatValue(result[0], "B"), 0.2f) << c.name;
        EXPECT_EQ(std::get<StringPropertyDescriptor>(result[0].properties[0]).value, "new");
        EXPECT_EQ(std::get<StringPropertyDescriptor>(result[0].properties[1]).value, "keep");
        EXPECT_FLOAT_EQ(floatValue(result[1], "A"), 0.4f);
        EXPECT_EQ(result[1].moduleVersion, 1u);
        EXPECT_FLOAT_EQ(floatValue(instrument[0], "A"), 0.1f); // the caller's list is unchanged
    }
}

TEST(ApplyPatch, Failures)
{
    RecordingMigration migration;
    std::vector<ModuleInstanceDescriptor> const instrument{instance("a", "Kind", 1, {floatParameter("A", 0.1f)}),
                                                           instance("b", "Kind", 1, {floatParameter("A", 0.1f)})};
    {
        Vesk::Engine::Testing::LogCapture log;
        // The first entry fits and is applied before the second one fails; the exception then
        // discards both.
        std::vector<ModuleInstanceDescriptor> const patch{instance("a", "Kind", 1, {floatParameter("A", 0.5f)}),
                                                          instance("b", "Other", 1, {})};
        try {
            applyPatch(instrument, patch, migration.function());
            ADD_FAILURE();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Can't apply patch data: module ID mismatch");
        }
        // The log names the instance, which the exception text leaves out.
        EXPECT_EQ(log.text(), "ERROR: Can't apply patch data: module ID mismatch for instance b\n");
    }
    {
        // A new capture for each block keeps messages of earlier blocks out of the comparison.
        Vesk::Engine::Testing::LogCapture log;
        migration.target = 3; // the patch migrates to 3, the instrument then to 3 as well: fine
        // The versions are 1 and 2, and neither is the target, so both sides have to be migrated.
        std::vector<ModuleInstanceDescriptor> const patch{instance("a", "Kind", 2, {floatParameter("A", 0.5f)})};
        EXPECT_EQ(applyPatch(instrument, patch, migration.function())[0].moduleVersion, 3u);
        EXPECT_EQ(log.text(), "");
    }
    {
        Vesk::Engine::Testing::LogCapture log;
        // A migration that leaves versions apart.
        DescriptorMigration const stuck = [](std::string const&, ModuleInstanceDescriptor const& d) { return d; };
        // With the instrument at 1 and the patch at 2, both migrations run and change nothing,
        // which leads to the second version check.
        std::vector<ModuleInstanceDescriptor> const patch{instance("a", "Kind", 2, {})};
        try {
            applyPatch(instrument, patch, stuck);
            ADD_FAILURE();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "can't migrate patch and instrument instance descriptor to same version!");
        }
        // The first prefix comes from the log level and the second is part of the message itself.
        EXPECT_EQ(log.text(), "BUG!!!: BUG: invariant violation: can't migrate patch and instrument descriptor to same version!\n");
    }
    // The result follows the instrument: an empty one stays empty whatever the patch holds.
    EXPECT_TRUE(applyPatch({}, instrument, migration.function()).empty());
    // An empty patch leaves both instances in place.
    EXPECT_EQ(applyPatch(instrument, {}, migration.function()).size(), 2u);
}
