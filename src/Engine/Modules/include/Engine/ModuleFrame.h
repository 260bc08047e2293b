#pragma once

#include "Engine/Module.h"
#include "Engine/ModuleRegistry.h"
#include "Engine/Processor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

/// What the module kinds share: identity, category, version and pins from the
/// kind's row of `moduleKinds`, the item lists, and the processor with its
/// replacement rule. A kind supplies its parameter list (normally its settings
/// object's), its properties and observables, and `buildProcessor`.
class ModuleFrame : public Module {
public:
    std::string moduleId() const override { return std::string(m_kind.moduleId); }
    std::string moduleName() const override { return std::string(m_kind.name); }
    ModuleCategory moduleCategory() const override { return m_kind.category; }
    std::uint32_t version() const override { return m_version; }
    std::shared_ptr<Processor> getProcessor() const override { return m_processor; }

    /// Keeps the processor while the sample rate and block size stay the same
    /// (unless the kind rebuilds on every configuration); otherwise builds a
    /// new one and drops the module's reference to the old one.
    void updateProcessorConfiguration(ProcessingSettings settings) override;

    Parameters const& getParameters() const override { return *m_parameters; }
    ParameterControlSignals const& getParameterControlSignals() const override { return *m_signals; }
    Properties const& getProperties() const override { return *m_properties; }
    Observables const& getObservables() const override { return *m_observables; }
    std::vector<ModulePin> const& getInputs() const override { return m_inputs; }
    std::vector<ModulePin> const& getOutputs() const override { return m_outputs; }
    SampleSetInterface const* getSampleSetInterface() const override { return nullptr; }

protected:
    enum class Rebuild { WhenSettingsChange, Always };

    /// `kindId` must be a row of `moduleKinds`; the module takes its current version.
    ModuleFrame(std::string_view kindId, std::shared_ptr<Parameters const> parameters,
                std::shared_ptr<Observables const> observables = std::make_shared<Observables const>(),
                Rebuild rebuild = Rebuild::WhenSettingsChange);

    /// A kind with properties: their change functions run on the message
    /// thread through `getProperties()` and may reach the module.
    ModuleFrame(std::string_view kindId, std::shared_ptr<Parameters const> parameters,
                std::shared_ptr<Properties const> properties,
                std::shared_ptr<Observables const> observables = std::make_shared<Observables const>(),
                Rebuild rebuild = Rebuild::WhenSettingsChange);

    virtual std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) = 0;

    /// Installs a processor outside the replacement rule (for example one built
    /// by the constructor); the next configuration compares with `settings`.
    void setProcessor(std::shared_ptr<Processor> processor, std::optional<ProcessingSettings> settings);

    std::shared_ptr<Observables const> const& observables() const noexcept { return m_observables; }

    /// The settings the current processor was built with (absent before the first).
    std::optional<ProcessingSettings> const& processorSettings() const noexcept { return m_processorSettings; }

    /// Replaces the parameter list (a kind whose settings object changes with
    /// a property); the processors already built keep theirs.
    void setParameters(std::shared_ptr<Parameters const> parameters) { m_parameters = std::move(parameters); }

private:
    ModuleKindInfo const& m_kind;
    std::uint32_t m_version;
    std::shared_ptr<Parameters const> m_parameters;
    std::shared_ptr<Properties const> m_properties;
    std::shared_ptr<Processor> m_processor;
    std::optional<ProcessingSettings> m_processorSettings;
    std::shared_ptr<ParameterControlSignals const> m_signals = std::make_shared<ParameterControlSignals const>();
    std::shared_ptr<Observables const> m_observables;
    std::vector<ModulePin> m_inputs;
    std::vector<ModulePin> m_outputs;
    Rebuild m_rebuild;
};

/// A settings object's parameter list, shared (aliasing) with the settings so
/// that holding either keeps both alive.
template <typename Settings>
std::shared_ptr<Parameters const> parametersOf(std::shared_ptr<Settings const> const& settings)
{
    return std::shared_ptr<Parameters const>(settings, &settings->parameters);
}

/// The migration of kinds whose version 2 added items: a version-1 descriptor
/// gets `appendVersion2Items(descriptor)` and version 2; versions 0 and 2 pass
/// unchanged; a higher version throws ModuleMigrationException (message: the kind id).
template <typename Append>
ModuleInstanceDescriptor migrateVersion1To2(ModuleInstanceDescriptor const& descriptor, std::string_view kindId,
                                            Append&& appendVersion2Items)
{
    constexpr std::uint32_t current = 2;
    if (descriptor.moduleVersion > current) {
        throw ModuleMigrationException(std::string(kindId), descriptor.moduleVersion, current);
    }
    if (descriptor.moduleVersion != 1) {
        return descriptor;
    }
    auto migrated = descriptor;
    appendVersion2Items(migrated);
    migrated.moduleVersion = current;
    return migrated;
}

} // namespace Vesk::Engine
