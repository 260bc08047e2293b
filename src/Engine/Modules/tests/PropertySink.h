#pragma once

#include "Engine/Properties.h"

#include <string>
#include <utility>
#include <vector>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface {}; // stand-in: the context only carries a reference
} // namespace Vesk::SampleManagement

namespace Vesk::Engine::Testing {

/// Records the option-index property changes that change functions push.
struct PropertySink final : ChangeCollectionWritable {
    void push(ChangeRecord const& record) override
    {
        if (auto const* changed = record.getIf<PropertyChanged<unsigned int>>()) {
            records.emplace_back(changed->propertyId, changed->value);
        }
    }

    /// The context the engine builds for a change of `property` of instance "fx".
    PropertyChangeContext context(BaseProperty const& property)
    {
        return PropertyChangeContext{EngineContext("engine", this, nullptr, registry, {}, {}, {}), "fx", &property,
                                     {}, false};
    }

    /// Sets the property `id` of `module` to the option `value` as the engine does.
    bool change(Module const& module, std::string const& id, unsigned int value)
    {
        for (auto const& property : module.getProperties()) {
            if (property->id == id) {
                return property->changeProperty(value, context(*property));
            }
        }
        return false;
    }

    SampleManagement::SampleDataRegistryInterface registry;
    std::vector<std::pair<std::string, unsigned int>> records;
};

} // namespace Vesk::Engine::Testing
