/*
 * Holds a user's Lua script as a module property and builds the processor that runs it. A property
 * change goes through onScriptChanged, which reads the text, runs a declaration pass over the
 * script, takes over the declared parameters, observables, signals and outputs, and then rebuilds
 * the processor if one exists. buildProcessor hands those same members to the processor, so they
 * must be up to date before it is called. The stored script is written back as JSON at the end, so
 * the property shows what the module really holds.
 */
#include "Engine/Modules/ScriptModule.h"

#include "Logging/Logging.h"
#include "Modules/Script/ScriptPropertyChange.h"
#include "ScriptEngine/ScriptProperty.h"
#include "ScriptEngine/ScriptableAttributes.h"

#include <boost/json/serialize.hpp>

#include <new>
#include <stdexcept>

namespace Vesk::Engine {

// Passes each MIDI event it handles on to all outputs unchanged. The output it adds, MO1, is the
// same pin the constructor puts in m_outputs, so a new module shows the right output before the
// script has been evaluated.
std::string_view const defaultUserScript = R"lua(-- Default User Script


outputs.add("MIDI Output 1", "MO1")

script.onInit(function()
end)

-- note: note height (integer 0-127)
-- velocity: 16-bit note velocity (integer 0-65,535)
-- channel: MIDI channel (integer 0-15)
-- attributeType: Note On/Off attribute type (integer, see midi.attribute)
-- attributeData: 16-bit attribute data (integer 0-65,535)
midi.onNoteOn(function(note, velocity, channel, attributeType, attributeData)
    midi.sendNoteOn(outputs.all, note, velocity, attributeType, attributeData, channel)
end)

-- Same arguments as onNoteOn above.
midi.onNoteOff(function(note, velocity, channel, attributeType, attributeData)
    midi.sendNoteOff(outputs.all, note, velocity, attributeType, attributeData, channel)
end)

-- controller: CC controller number (integer 0-127)
-- value: 32-bit CC value (integer 0-4,294,967,295)
-- channel: MIDI channel (integer 0-15)
midi.onMidiCC(function(controller, value, channel)
    midi.sendMidiCC(outputs.all, controller, value, channel)
end)

-- value: 32-bit pitchbend value (integer 0-4,294,967,295, centre 2,147,483,648)
-- channel: MIDI channel (integer 0-15)
midi.onPitchbend(function(value, channel)
    midi.sendPitchbend(outputs.all, value, channel)
end)

-- note: note height (integer 0-127)
-- index: controller index (integer 0-255, see midi.perNote)
-- value: 32-bit controller value (integer 0-4,294,967,295)
-- channel: MIDI channel (integer 0-15)
-- registered: true for a Registered, false for an Assignable per-note controller
midi.onPerNoteController(function(note, index, value, channel, registered)
    midi.sendPerNoteController(outputs.all, note, index, value, channel, registered)
end)

-- note: note height (integer 0-127)
-- value: 32-bit pitchbend value (integer 0-4,294,967,295, centre 2,147,483,648)
-- channel: MIDI channel (integer 0-15)
midi.onPerNotePitchbend(function(note, value, channel)
    midi.sendPerNotePitchbend(outputs.all, note, value, channel)
end)

-- note: note height (integer 0-127)
-- detach: boolean - detach per-note controllers from previous notes
-- reset: boolean - reset per-note controllers to their default values
-- channel: MIDI channel (integer 0-15)
midi.onPerNoteManagement(function(note, detach, reset, channel)
    midi.sendPerNoteManagement(outputs.all, note, { detach = detach, reset = reset }, channel)
end))lua";

// The keys match those of LoadedScript::writeToJson, so the default and a written back property
// have the same layout. The object is built on the first call and shared from then on.
boost::json::object const& defaultScriptPropertyValue()
{
    static boost::json::object const value{{"script", defaultUserScript},
                                           {"scriptApiVersion", 3},
                                           {"version", ScriptModule::kPropertyVersion},
                                           {"environmentVariables", boost::json::object()}};
    return value;
}

boost::json::object const& defaultVariablePropertyValue()
{
    static boost::json::object const value;
    return value;
}

namespace {

constexpr std::string_view kPropertyId = "ScriptContent";
constexpr std::string_view kPropertyName = "Script Content";

// The row is looked up once and kept by reference. kindId must be present in the module kind
// table, since the result is dereferenced directly.
ModuleKindInfo const& kind()
{
    static ModuleKindInfo const& row = *findModuleKind(ScriptModule::kindId);
    return row;
}

} // namespace

// Writes the stored state and not the text that came in, so the result carries the version set by
// onScriptChanged.
JSONString ScriptModule::LoadedScript::writeToJson() const
{
    boost::json::object object;
    object["script"] = script;
    object["version"] = version;
    object["scriptApiVersion"] = scriptApiVersion;
    object["environmentVariables"] = environmentVariables.getObject();
    return JSONString{boost::json::serialize(object)};
}

// The members start out in the state the default property describes: the same script, API version
// 3 and no environment variables. The script is not evaluated here, so the pins are spelled out by
// hand and have to agree with the default script. The input pin stays as set here, because
// onScriptChanged replaces only the outputs.
ScriptModule::ScriptModule()
    : m_parameters(std::make_shared<Parameters>()),
      m_loadedScript{std::string(defaultUserScript), kPropertyVersion,
                     ScriptEngine::EnvironmentVariables(
                         std::make_unique<boost::json::object>(defaultVariablePropertyValue())),
                     3},
      m_signals(std::make_shared<ParameterControlSignals>()),
      m_observables(std::make_shared<Observables>()),
      m_inputs{ModulePin{ModulePinType::Midi, "MIDI Input 1", "MI1"}},
      m_outputs{ModulePin{ModulePinType::Midi, "MIDI Output 1", "MO1"}}
{
    auto property = m_properties.addProperty<JSONProperty>(
        kPropertyName, kPropertyId, JSONString{boost::json::serialize(defaultScriptPropertyValue())});
    // The handler captures `this`, so it may be called only while the module is alive. Its result
    // is that of onScriptChanged.
    property->onChange = [this](JSONString const& value, PropertyChangeContext const& context,
                                std::function<void(JSONString const&)> setValue) {
        return onScriptChanged(value, context, setValue);
    };
}

ScriptModule::~ScriptModule() = default;

std::string ScriptModule::moduleId() const
{
    return std::string(kind().moduleId);
}

std::string ScriptModule::moduleName() const
{
    return std::string(kind().name);
}

ModuleCategory ScriptModule::moduleCategory() const
{
    return kind().category;
}

// Builds from the members as they stand and stores nothing, so the caller decides whether the
// result replaces m_processor. The API version is narrowed to its low byte, which leaves 3 as 3.
// The processor shares the parameters, observables and signals with the module and also receives a
// pointer to it.
std::shared_ptr<ScriptProcessor> ScriptModule::buildProcessor(ProcessingSettings settings, bool tolerateLoadErrors)
{
    return std::make_shared<ScriptProcessor>(
        m_loadedScript.script, static_cast<unsigned char>(m_loadedScript.scriptApiVersion & 0xFF),
        m_loadedScript.environmentVariables, m_parameters, m_observables, m_signals, m_outputs, settings, this,
        tolerateLoadErrors);
}

// Load errors are tolerated here, unlike in onScriptChanged, so a stored script that does not load
// still yields a processor for the new settings.
void ScriptModule::updateProcessorConfiguration(ProcessingSettings settings)
{
    m_processor = buildProcessor(settings, true);
}

// Returns false for a property that cannot be read, is too new or has a syntax error. In the last
// case the script is stored all the same. A script that passes the declaration pass but fails to
// build a processor still returns true, with the error pushed through `context`.
bool ScriptModule::onScriptChanged(JSONString const& value, PropertyChangeContext const& context,
                                   std::function<void(JSONString const&)> const& setValue)
{
    // The refusal's words are this module's own; the sampler's differ.
    auto read = readScriptPropertyChange(value, context, kPropertyVersion,
                                         {"Script property version is not supported by this module. Max supported "
                                          "version: ",
                                          "; script property version: "});
    if (!read)
        return false;
    auto& data = *read;
    VESK_LOG_INFO << "Loading script property from version " << data.version
                  << ". Current property version = " << kPropertyVersion;

    // The pass runs before anything changes, so that a failure it throws (an
    // environment variable that does not evaluate) leaves the module as it was.
    ScriptEngine::EnvironmentVariables variables(std::make_unique<boost::json::object>(data.environmentVariables));
    ScriptEngine::ScriptableAttributes declared(data.script, variables, true, data.scriptApiVersion);

    // The text is moved only now because the pass above still had to read it. The version becomes
    // kPropertyVersion whatever came in, so an older property is written back in the current
    // version.
    m_loadedScript.script = std::move(data.script);
    m_loadedScript.version = kPropertyVersion;
    m_loadedScript.scriptApiVersion = data.scriptApiVersion;
    m_loadedScript.environmentVariables.updateTable(data.environmentVariables);

    // Call this only after the members have their final values, since the text is taken from
    // m_loadedScript at that moment. The property is set before the change is announced, and both
    // get the same text.
    auto writeBack = [&] {
        JSONString const text = m_loadedScript.writeToJson();
        setValue(text);
        context.pushPropertyChanged(text);
        context.pushModuleDescriptorChanged();
    };

    // The faulty script stays stored, so the user's text is not lost, but the parameters and
    // signals of the earlier script are emptied. The outputs, observables and running processor
    // are left as they were.
    if (!declared.ok) {
        m_parameters = std::make_shared<Parameters>();
        m_signals = std::make_shared<ParameterControlSignals>();
        writeBack();
        context.pushPropertyError(
            ScriptSyntaxError{static_cast<std::uint64_t>(declared.errorLine), declared.errorMessage});
        return false;
    }

    // Must run while m_parameters still holds the old set, because the next line replaces it and
    // the user's current values would go with it.
    ScriptEngine::restoreParameterValues(m_parameters, declared.parameters);
    m_parameters = declared.parameters;
    m_observables = declared.observables;
    m_signals = declared.signals;
    m_outputs = declared.outputs;
    // Without a processor there is nothing to rebuild; updateProcessorConfiguration builds one
    // later from the members just set.
    if (m_processor) {
        // A script that fails to load keeps the running processor; the error
        // is reported beside the property.
        try {
            // The old processor supplies the settings and is replaced only once the new one is
            // complete. Passing false makes load errors surface as exceptions, which the handlers
            // below turn into property errors.
            m_processor = buildProcessor(m_processor->settings(), false);
        } catch (ScriptRuntimeException const& e) {
            context.pushPropertyError(ScriptRuntimeError{e.line, e.what()});
        } catch (ScriptSyntaxError const& e) {
            context.pushPropertyError(ScriptSyntaxError{0, e.message});
        } catch (std::bad_alloc const&) {
            context.pushPropertyError(ScriptRuntimeError{0, "Not enough memory to run the script"});
        }
    }
    // Reached after a failed build too, so the property and the module descriptor follow the new
    // script even while the old processor keeps running.
    writeBack();
    return true;
}

} // namespace Vesk::Engine
