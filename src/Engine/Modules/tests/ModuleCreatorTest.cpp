/*
 * Creates a module for each descriptor ModuleCreator offers and compares it with its row in the
 * kind table, then checks that display texts do not depend on the global locale. The first test
 * goes from a descriptor's ID to the table row and to a live module, and also covers versions and
 * migration. The second formats the same values twice, before and after installing a locale with
 * decimal commas, and expects equal lists.
 */
#include "Engine/ModuleCreator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <string>
#include <vector>

using namespace Vesk::Engine;

TEST(ModuleCreator, EveryKindMatchesItsTableRow)
{
    auto const available = ModuleCreator::getAvailableModules();
    ASSERT_FALSE(available.empty());
    std::size_t previousRow = 0;
    for (auto const& descriptor : available) {
        auto const* kind = findModuleKind(descriptor.moduleID);
        ASSERT_NE(kind, nullptr) << descriptor.moduleID;
        // The distance from the start of the table is the row index. Equal neighbours pass, so
        // rows 0, 1, 1, 2 are accepted while 0, 2, 1 fails at the last.
        auto const row = static_cast<std::size_t>(kind - moduleKinds.data());
        EXPECT_GE(row, previousRow) << "listed in table order";
        previousRow = row;

        // What the module says of itself agrees with the table.
        auto const module = ModuleCreator::createModuleForUUID(descriptor.moduleID, std::nullopt);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->moduleId(), kind->moduleId);
        EXPECT_EQ(module->moduleName(), kind->name);
        EXPECT_EQ(module->moduleCategory(), kind->category);
        EXPECT_EQ(module->version(), kind->currentVersion);
        EXPECT_EQ(module->getInputs().size(), kindPins(kind->input).size());
        EXPECT_EQ(module->getOutputs().size(), kindPins(kind->output).size());
        EXPECT_NE(ModuleCreator::createModuleForUUID(descriptor.moduleID, kind->currentVersion), nullptr);
        // A later version only where the row accepts it (the sampler accepts every tag).
        EXPECT_EQ(ModuleCreator::createModuleForUUID(descriptor.moduleID, kind->currentVersion + 1) != nullptr,
                  kind->versions.accepts(kind->currentVersion + 1));

        ModuleInstanceDescriptor saved;
        saved.moduleID = descriptor.moduleID;
        saved.moduleVersion = kind->currentVersion;
        EXPECT_EQ(ModuleCreator::getMigrationFunction()(descriptor.moduleID, saved).moduleVersion,
                  kind->currentVersion);
    }
    // An unknown ID is reported in two ways: creation returns null, migration throws.
    EXPECT_EQ(ModuleCreator::getCreatorFunction()("Io/NoSuchKind", std::nullopt), nullptr);
    EXPECT_THROW(ModuleCreator::migrateModuleForUUID("Io/NoSuchKind", {}), std::invalid_argument);
}

namespace {

/// A locale that writes 1234.5 as "1.234,5".
struct CommaDecimals final : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The escape is a single byte of value 3, meaning groups of three digits; the character '3'
    // would mean groups of 51.
    std::string do_grouping() const override { return "\3"; }
};

/// Every display text of every kind's float parameters and observables, at
/// the ends of their ranges, a value in between and a value with many digits.
std::vector<std::string> displayTexts()
{
    std::vector<std::string> texts;
    auto add = [&](auto const& item) {
        auto const range = item.scaler.range();
        // The fourth value is clamped below: a range of 20 to 20000 gives 1254.5678, long enough
        // to need a thousands separator, while -18 to 18 just repeats 18.
        for (float v : {range.min, range.max, 0.5f * (range.min + range.max), range.min + 1234.5678f}) {
            texts.push_back(item.formatter.format(DenormalisedValue<float>{std::min(v, range.max)}));
        }
    };
    for (auto const& descriptor : ModuleCreator::getAvailableModules()) {
        auto const module = ModuleCreator::createModuleForUUID(descriptor.moduleID, std::nullopt);
        for (auto const& parameter : module->getParameters()) {
            if (parameter->type == ParameterType::Continuous) {
                add(static_cast<FloatParameter const&>(*parameter));
            }
        }
        for (auto const& observable : module->getObservables()) {
            if (observable->type == ObservableType::Float) {
                add(static_cast<FloatObservable const&>(*observable));
            }
        }
    }
    return texts;
}

} // namespace

TEST(ModuleCreator, DisplayTextsIgnoreTheGlobalLocale)
{
    auto const classic = displayTexts();
    ASSERT_FALSE(classic.empty());
    // Proves that the list holds a text with a decimal point, which the comma locale could turn
    // into "+18,0"; without one the comparison could pass trivially.
    EXPECT_NE(std::find(classic.begin(), classic.end(), "+18.0"), classic.end());
    // The locale object owns the new facet and deletes it. The global locale is process-wide, so
    // it is restored before the comparison.
    auto const previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    auto const underCommas = displayTexts();
    std::locale::global(previous);
    EXPECT_EQ(underCommas, classic);
}
