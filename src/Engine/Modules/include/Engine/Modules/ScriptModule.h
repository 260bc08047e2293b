#pragma once

#include "Engine/Module.h"
#include "Engine/ModuleRegistry.h"
#include "Engine/Processors/ScriptProcessor.h"
#include "ScriptEngine/EnvironmentVariables.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

/// The Lua text of a new "Function" module: V3, passing every message through.
extern std::string_view const defaultUserScript;

/// The default "ScriptContent" value: "script", "scriptApiVersion" 3,
/// "version" 3 and empty "environmentVariables", in this order.
boost::json::object const& defaultScriptPropertyValue();
/// The default environment variables: an empty object.
boost::json::object const& defaultVariablePropertyValue();

/// "MidiEffect/Script", the "Function" module: a MIDI effect whose behaviour
/// is a user's Lua script, kept with its API version and environment
/// variables in the "ScriptContent" property. Its parameters, indicators,
/// signals and outputs are what the script declares. Message thread only.
class ScriptModule : public Module {
public:
    static constexpr std::string_view kindId = "MidiEffect/Script";
    static constexpr std::uint32_t kPropertyVersion = 3;
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<ScriptModule>(tag);
    }

    struct LoadedScript {
        std::string script;
        std::uint32_t version = kPropertyVersion;
        ScriptEngine::EnvironmentVariables environmentVariables;
        std::uint32_t scriptApiVersion = 3;

        /// Compact JSON: "script", "version", "scriptApiVersion", "environmentVariables".
        JSONString writeToJson() const;
    };

    ScriptModule();
    ScriptModule(ScriptModule const&) = delete; // the property's handler holds this module
    ScriptModule& operator=(ScriptModule const&) = delete;
    ~ScriptModule() override;

    std::string moduleId() const override;
    std::string moduleName() const override;
    ModuleCategory moduleCategory() const override;
    std::uint32_t version() const override { return 1; }
    std::shared_ptr<Processor> getProcessor() const override { return m_processor; }
    /// Always builds a new processor, with load errors tolerated.
    void updateProcessorConfiguration(ProcessingSettings settings) override;
    Parameters const& getParameters() const override { return *m_parameters; }
    ParameterControlSignals const& getParameterControlSignals() const override { return *m_signals; }
    Properties const& getProperties() const override { return m_properties; }
    Observables const& getObservables() const override { return *m_observables; }
    std::vector<ModulePin> const& getInputs() const override { return m_inputs; }
    std::vector<ModulePin> const& getOutputs() const override { return m_outputs; }
    SampleSetInterface const* getSampleSetInterface() const override { return nullptr; }

    /// The change handler of "ScriptContent": true when the declaration pass
    /// accepted the script.
    bool onScriptChanged(JSONString const& value, PropertyChangeContext const& context,
                         std::function<void(JSONString const&)> const& setValue);

    LoadedScript const& loadedScript() const noexcept { return m_loadedScript; }

protected:
    /// Builds a processor of the loaded script and the current items.
    virtual std::shared_ptr<ScriptProcessor> buildProcessor(ProcessingSettings settings, bool tolerateLoadErrors);

private:
    std::shared_ptr<Parameters> m_parameters;
    Properties m_properties;
    LoadedScript m_loadedScript;
    std::shared_ptr<ScriptProcessor> m_processor;
    std::shared_ptr<ParameterControlSignals> m_signals;
    std::shared_ptr<Observables> m_observables;
    std::vector<ModulePin> m_inputs;
    std::vector<ModulePin> m_outputs;
};

} // namespace Vesk::Engine
