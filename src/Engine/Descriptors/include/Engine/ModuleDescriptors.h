#pragma once

#include "Engine/Annotation.h"
#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleCategory.h"

#include <boost/any.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The versioned plain description of one module instance: the unit of
/// persistence, UI exchange, presets, patches and migration. Copying copies
/// every list and clones the annotation (one JSON value held type-erased).
struct ModuleInstanceDescriptor {
    std::string moduleID;
    std::string instanceID;
    std::string moduleName;
    std::uint32_t moduleVersion{};
    std::optional<boost::any> annotation;
    std::vector<ParameterDescription> parameters;
    std::vector<PropertyDescription> properties;
    std::vector<ParameterControlSignalDescriptor> parameterControlSignals;
    std::vector<ObservableDescription> observables;
    std::vector<ModulePinDescriptor> inputs;
    std::vector<ModulePinDescriptor> outputs;
};

/// Describes a module kind.
struct ModuleDescriptor {
    ModuleDescriptor(std::string name, std::string moduleID, ModuleCategory category,
                     std::vector<ModulePinDescriptor> const& inputs, std::vector<ModulePinDescriptor> const& outputs)
        : name(std::move(name)), moduleID(std::move(moduleID)), category(category), inputs(inputs), outputs(outputs)
    {
    }

    std::string name;
    std::string moduleID;
    ModuleCategory category;
    std::vector<ModulePinDescriptor> inputs;
    std::vector<ModulePinDescriptor> outputs;
    friend bool operator==(ModuleDescriptor const&, ModuleDescriptor const&) = default;
};

/// One instance as a device of an instrument, with the sample URIs it uses.
struct DeviceDescriptor {
    DeviceDescriptor(std::string instanceID, std::string moduleID, std::optional<boost::any> instanceAnnotation,
                     std::set<std::string> assets)
        : instanceID(std::move(instanceID))
        , moduleID(std::move(moduleID))
        , instanceAnnotation(std::move(instanceAnnotation))
        , assets(std::move(assets))
    {
    }

    std::string instanceID;
    std::string moduleID;
    std::optional<boost::any> instanceAnnotation;
    std::set<std::string> assets;
};

/// One module preset: a kind's stored parameter and property values.
struct ModulePresetDescriptor {
    std::string moduleID;
    std::uint32_t moduleVersion{};
    std::vector<ParameterDescription> parameters;
    std::vector<PropertyDescription> properties;
    Annotation annotation; ///< carried along; not applied
};

} // namespace Vesk::Engine
