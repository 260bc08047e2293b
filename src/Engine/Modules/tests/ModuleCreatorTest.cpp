#include "Engine/ModuleCreator.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Vesk::Engine;

TEST(ModuleCreator, EveryKindMatchesItsTableRow)
{
    auto const available = ModuleCreator::getAvailableModules();
    ASSERT_FALSE(available.empty());
    std::size_t previousRow = 0;
    for (auto const& descriptor : available) {
        auto const* kind = findModuleKind(descriptor.moduleID);
        ASSERT_NE(kind, nullptr) << descriptor.moduleID;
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
        EXPECT_EQ(ModuleCreator::createModuleForUUID(descriptor.moduleID, kind->currentVersion + 1), nullptr);

        ModuleInstanceDescriptor saved;
        saved.moduleID = descriptor.moduleID;
        saved.moduleVersion = kind->currentVersion;
        EXPECT_EQ(ModuleCreator::getMigrationFunction()(descriptor.moduleID, saved).moduleVersion,
                  kind->currentVersion);
    }
    EXPECT_EQ(ModuleCreator::getCreatorFunction()("Io/NoSuchKind", std::nullopt), nullptr);
    EXPECT_THROW(ModuleCreator::migrateModuleForUUID("Io/NoSuchKind", {}), std::invalid_argument);
}
