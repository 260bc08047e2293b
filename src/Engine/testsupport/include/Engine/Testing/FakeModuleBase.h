#pragma once

#include "Engine/Module.h"

#include <vector>

namespace Vesk::Engine::Testing {

/// The common part of the suites' fake module kinds: item lists and pins that
/// a test or the fake's constructor fills in at will, answered by the module's
/// accessors. A fake adds its identity and processor; one that offers samples
/// overrides `getSampleSetInterface`.
class FakeModuleBase : public Module {
public:
    Parameters const& getParameters() const override { return parameters; }
    ParameterControlSignals const& getParameterControlSignals() const override { return signals; }
    Properties const& getProperties() const override { return properties; }
    Observables const& getObservables() const override { return observables; }
    std::vector<ModulePin> const& getInputs() const override { return inputs; }
    std::vector<ModulePin> const& getOutputs() const override { return outputs; }
    SampleSetInterface const* getSampleSetInterface() const override { return nullptr; }

    Parameters parameters;
    ParameterControlSignals signals;
    Properties properties;
    Observables observables;
    std::vector<ModulePin> inputs;
    std::vector<ModulePin> outputs;
};

} // namespace Vesk::Engine::Testing
