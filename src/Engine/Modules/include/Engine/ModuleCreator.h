#pragma once

#include "Engine/ModuleGraphEdit.h"
#include "Engine/ModuleRegistry.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Engine/Modules/DelayModule.h"
#include "Engine/Modules/DistortionModule.h"
#include "Engine/Modules/DynamicRangeCompressionModule.h"
#include "Engine/Modules/FilterModule.h"
#include "Engine/Modules/GainModule.h"
#include "Engine/Modules/GritModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Modules/ParametricEqModule.h"
#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Modules/ReverbModule.h"
#include "Engine/Modules/Sampler/SampleMappingLoading.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Engine/Modules/ScriptModule.h"
#include "Engine/Modules/SignalGeneratorModule.h"
#include "Engine/Modules/TapeDelayModule.h"
#include "Engine/Modules/WavetableSynthModule.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The registry over every module kind built so far, in the order of
/// `moduleKinds`. A new kind joins by adding its class here.
// clang-format off
using ModuleKindRegistry = ModuleFactory<
    AudioOutputModule,
    MidiInputModule,
    ScriptModule,
    MidiPatternPlayerModule,
    KarplusStrongGeneratorModule,
    NoiseGeneratorModule,
    ScriptableSamplerModule,
    SignalGeneratorModule,
    WavetableSynthModule,
    ConvolutionModule,
    DelayModule,
    DistortionModule,
    DynamicRangeCompressionModule,
    FilterModule,
    GainModule,
    ParametricEqModule,
    ReverbModule,
    TapeDelayModule,
    GritModule>;
// clang-format on

/// The public front of the registry; static operations only, no locks.
class ModuleCreator {
public:
    using CreatorFunction = std::function<std::unique_ptr<Module>(std::string const&, ModuleVersionTag const&)>;
    using MigrationFunction =
        std::function<ModuleInstanceDescriptor(std::string const&, ModuleInstanceDescriptor const&)>;

    /// Null for an unknown kind id or a version the kind does not offer.
    static std::unique_ptr<Module> createModuleForUUID(std::string const& moduleId, ModuleVersionTag const& version)
    {
        return ModuleKindRegistry::createModuleForUUID(moduleId, version);
    }

    /// The descriptor in its kind's current form (see `ModuleFactory`).
    static ModuleInstanceDescriptor migrateModuleForUUID(std::string const& moduleId,
                                                         ModuleInstanceDescriptor const& descriptor)
    {
        return ModuleKindRegistry::migrateModuleForUUID(moduleId, descriptor);
    }

    static std::vector<ModuleDescriptor> getAvailableModules() { return ModuleKindRegistry::getAvailableModules(); }

    /// The asset remapping operations of the kinds that own assets; a member
    /// stays empty while its kind is not built.
    /// The asset remapping operations of the kinds that own assets.
    static AssetUriRemappers getAssetUriRemappers()
    {
        return {&SampleMapping::remapAssetUris, &ConvolutionModule::remapAssetUris};
    }

    static CreatorFunction getCreatorFunction() { return &createModuleForUUID; }
    static MigrationFunction getMigrationFunction() { return &migrateModuleForUUID; }
};

} // namespace Vesk::Engine
