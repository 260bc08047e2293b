#pragma once

#include "Engine/ControlSignals.h"
#include "Engine/ModulePin.h"
#include "Engine/ModuleCategory.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/ProcessingTypes.h"
#include "Engine/Properties.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vesk::Engine {

class Processor;

/// A kind's version asked of a creator; empty means the kind's current version.
using ModuleVersionTag = std::optional<std::uint32_t>;

/// A descriptor migration met a version it cannot convert; `what()` is the kind id.
class ModuleMigrationException : public std::runtime_error {
public:
    ModuleMigrationException(std::string const& moduleId, std::uint32_t fromVersion, std::uint32_t toVersion)
        : std::runtime_error(moduleId), fromVersion(fromVersion), toVersion(toVersion)
    {
    }

    std::uint32_t fromVersion;
    std::uint32_t toVersion;
};

/// Second base of the modules that use sample files (after Module).
class SampleSetInterface {
public:
    /// The resource URIs of every sample or impulse-response file in use.
    virtual std::set<std::string> getSampleSet() const = 0;

protected:
    ~SampleSetInterface() = default; // never deleted through this base
};

/// The control-side face of one module kind: what the module graph holds for
/// every instance and what builds its processor. Message thread only.
class Module {
public:
    virtual ~Module() = default;

    /// Category word and kind name joined by "/", e.g. "AudioEffect/Gain".
    virtual std::string moduleId() const = 0;
    virtual std::string moduleName() const = 0;
    virtual ModuleCategory moduleCategory() const = 0;
    virtual std::uint32_t version() const = 0;
    /// The processor of the last `updateProcessorConfiguration`; empty before.
    virtual std::shared_ptr<Processor> getProcessor() const = 0;
    virtual void updateProcessorConfiguration(ProcessingSettings settings) = 0;
    virtual bool processorReplacementNeedsAudioFade() const { return true; }
    virtual Parameters const& getParameters() const = 0;
    virtual ParameterControlSignals const& getParameterControlSignals() const = 0;
    virtual Properties const& getProperties() const = 0;
    virtual Observables const& getObservables() const = 0;
    virtual std::vector<ModulePin> const& getInputs() const = 0;
    virtual std::vector<ModulePin> const& getOutputs() const = 0;
    virtual SampleSetInterface const* getSampleSetInterface() const = 0;
};

} // namespace Vesk::Engine
