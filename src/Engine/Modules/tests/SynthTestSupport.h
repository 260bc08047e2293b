#pragma once

#include "BlockFixture.h"

#include "Engine/EngineContext.h"
#include "Engine/Module.h"
#include "Engine/Properties.h"
#include "Engine/Records.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine::Testing {

/// Change and error sinks that keep every record in arrival order.
struct RecordingSinks final {
    struct Changes final : ChangeCollectionWritable {
        void push(ChangeRecord const& record) override { records.push_back(record); }
        std::vector<ChangeRecord> records;
    };
    struct Errors final : ErrorCollectionWritable {
        void push(ErrorRecord const& record) override { records.push_back(record); }
        std::vector<ErrorRecord> records;
    };

    PropertyChangeContext context(Module const& module, BaseProperty const& property, bool silent = false)
    {
        return PropertyChangeContext{EngineContext("engine", &changes, &errors, registry, {}, {}, {}), "inst",
                                     &property,
                                     [&module] {
                                         ModuleInstanceDescriptor d;
                                         d.instanceID = "inst";
                                         d.moduleID = module.moduleId();
                                         return d;
                                     },
                                     silent};
    }
    void clear()
    {
        changes.records.clear();
        errors.records.clear();
    }

    SampleManagement::Testing::RecordingSampleRegistry registry;
    Changes changes;
    Errors errors;
};

/// The parameter input pin of `parameter` in `list`.
inline std::size_t pinOf(Parameters const& list, BaseParameter const& parameter)
{
    auto const it = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
    return static_cast<std::size_t>(it - list.begin());
}

} // namespace Vesk::Engine::Testing
