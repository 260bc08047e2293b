// The "Function" module: what each property text does to the module (its
// result, the errors pushed, the property afterwards, the loaded script, the
// declared items and the processor), and its defaults.

#include "SampleManagement/Testing/RecordingSampleRegistry.h"
#include "Engine/ModuleCreator.h"
#include "Engine/Modules/ScriptModule.h"
#include "Engine/Testing/LogCapture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>


namespace Vesk::Engine {
namespace {

using ::testing::HasSubstr;

// Feeds script texts to the module's script property and checks the outcome against plain strings.
// A Records object stands in for the engine: its context hands itself to the property change as
// both change and error collection, and afterwards it condenses what was pushed into short texts.
// The tests take the property from the module, build an input text with one of the two JSON
// helpers, call changeProperty, then compare the records with the module's items and processor. A
// processor exists only once updateProcessorConfiguration has supplied settings, so tests that
// compare processors configure the module first.
struct Records final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const& record) override { changes.push_back(record); }
    void push(ErrorRecord const& record) override { errors.push_back(record); }
    std::vector<ChangeRecord> changes;
    std::vector<ErrorRecord> errors;
    SampleManagement::Testing::RecordingSampleRegistry registry;

    PropertyChangeContext context(BaseProperty const& property)
    {
        // The context is given pointers to this object, so the Records must outlive the change it
        // is used for. The callback yields an empty descriptor, which is enough because the tests
        // look at whether a descriptor record arrives and not at what it holds.
        return PropertyChangeContext{EngineContext("engine", this, this, registry, {}, {}, {}), "fn", &property,
                                     [] { return ModuleInstanceDescriptor{}; }};
    }

    /// "Kind line message" of the one error pushed, or "" without one.
    std::string error() const
    {
        if (errors.empty()) {
            return "";
        }
        // A second error fails the test here without ending it, and the text returned still
        // describes the first one.
        EXPECT_EQ(errors.size(), 1u);
        auto const& r = errors.front();
        if (auto const* e = r.getIf<PropertyError<TypeMismatch>>()) {
            return "TypeMismatch " + e->error.propertyType + " " + e->error.invalidType;
        }
        // The highest supported version comes first, then the one given: a text of version 4 reads
        // "ScriptVersionError 3 4".
        if (auto const* e = r.getIf<PropertyError<ScriptVersionError>>()) {
            return "ScriptVersionError " + std::to_string(e->error.expectedVersion) + " " +
                   std::to_string(e->error.actualVersion);
        }
        if (auto const* e = r.getIf<PropertyError<ScriptSyntaxError>>()) {
            return "ScriptSyntaxError " + std::to_string(e->error.line) + " " + e->error.message;
        }
        if (auto const* e = r.getIf<PropertyError<ScriptRuntimeError>>()) {
            return "ScriptRuntimeError " + std::to_string(e->error.line) + " " + e->error.message;
        }
        // An error kind not handled above still gives a non-empty text, so it cannot pass for
        // success.
        return "other";
    }
    /// The property-changed texts and the descriptor changes, in order.
    std::vector<std::string> changeTrace() const
    {
        // Records of other kinds are left out. An accepted text gives two entries, the rewritten
        // JSON and then "descriptor"; a refused one gives an empty list.
        std::vector<std::string> list;
        for (auto const& c : changes) {
            if (auto const* p = c.getIf<PropertyChanged<JSONString>>()) {
                list.push_back(p->value.value);
            } else if (c.getIf<ModuleDescriptorChanged>() != nullptr) {
                list.push_back("descriptor");
            }
        }
        return list;
    }
};

/// A module whose processor construction can be made to run out of memory.
struct SeamModule final : ScriptModule {
    bool outOfMemory = false;
    std::shared_ptr<ScriptProcessor> buildProcessor(ProcessingSettings settings, bool tolerate) override
    {
        // Throws only for a build that does not tolerate load errors, which is how a property
        // change builds. A build from updateProcessorConfiguration tolerates them and still
        // succeeds with the flag set.
        if (outOfMemory && !tolerate) {
            throw std::bad_alloc();
        }
        return ScriptModule::buildProcessor(settings, tolerate);
    }
};

JSONProperty& scriptProperty(Module& module)
{
    // The cast is unchecked: it relies on the script property being the module's first property
    // and on its being a JSONProperty.
    return static_cast<JSONProperty&>(*module.getProperties().front());
}

// Splices raw JSON members after the script, so that a row can hold values of a wrong type or
// range. The closing brace is cut off and put back after the addition: an empty script with
// "version":1.5 becomes {"script":"","version":1.5}. The addition must not be empty, or a trailing
// comma would make the text invalid.
std::string property(std::string const& script, std::string const& rest)
{
    boost::json::object o{{"script", script}};
    std::string text = boost::json::serialize(o);
    text.pop_back();
    return text + "," + rest + "}";
}

// The text the module writes back after accepting an input. It is compared as a string, so the
// order of the keys here must match that of writeToJson. The environment variables are fixed as
// empty, so this suits only inputs that set none.
std::string normalised(std::string const& script, unsigned api)
{
    boost::json::object o{{"script", script}, {"version", 3}, {"scriptApiVersion", api},
                          {"environmentVariables", boost::json::object()}};
    return boost::json::serialize(o);
}

std::string const kDeclaring = "parameters.add('Steps', 'steps', types.Integral, 0, 10, 5)\n"
                               "signals.add('S', 's', types.Continuous)\noutputs.add('Out A', 'A')\noutputs.add('Out B', 'B')";
// Too big to load within the processor's memory although the function is not called, so the table
// itself is not built. The declaration pass accepts it with nothing declared; the error comes from
// building the processor.
std::string const kHuge = [] {
    std::string s = "local function never() return {";
    for (int i = 0; i < 400000; ++i) {
        s += "1,";
    }
    return s + "} end";
}();

TEST(ScriptModule, PropertyChanges)
{
    enum Property { Input, Normalised };
    struct Row {
        std::string text;
        // What changeProperty returns. True means that the declaration pass succeeded, even if
        // building the processor then failed, as with the failing onInit. False does not mean that
        // nothing changed: a script with a syntax error is still written back and held as the
        // loaded script.
        bool result;
        std::string error; // prefix of Records::error()
        // Input means that the property keeps the refused text as it was given; Normalised means
        // that it holds the version 3 form.
        Property after;
        std::string loaded;     // the script the module holds afterwards
        unsigned api;           // and its API version
        std::size_t parameters; // declared afterwards
        std::size_t outputs;
        // Whether the module holds another processor object afterwards. A failed build leaves the
        // old one in place.
        bool replaced;
        bool configured = true; // a processor exists before the change
    };
    std::string const def(defaultUserScript);
    std::string const ok = "function onNoteOn() end";
    // The rows go from texts refused before any script runs, through accepted versions, to
    // failures of the script itself. Versions 0 to 2 load with API 2, even where the text asks for
    // 3. The "runs as V3" script fails wherever the V3 API is present: with 4 or 259 (259 modulo
    // 256 is 3) the declaration pass succeeds and the processor reports a runtime error, while
    // with exactly 3 the declaration pass itself fails, which gives a syntax error and keeps the
    // default script's output.
    std::vector<Row> const rows = {
        {"not json", false, "TypeMismatch invalid script ", Input, def, 3, 0, 1, false},
        {"[1]", false, "TypeMismatch invalid script Script JSON property must be an object, not a array", Input, def, 3, 0, 1, false},
        {R"({"script":"x"})", false, "TypeMismatch invalid script Script property must contain a numeric version", Input, def, 3, 0, 1, false},
        {R"({"version":"1","script":"x"})", false, "TypeMismatch invalid script Script property must contain a numeric version", Input, def, 3, 0, 1, false},
        {R"({"version":1})", false, "TypeMismatch invalid script Script property must include a script string", Input, def, 3, 0, 1, false},
        {R"({"version":2,"script":""})", false, "TypeMismatch invalid script Script versions above 1 must must include an environmentVariables string. Version: 2", Input, def, 3, 0, 1, false},
        {property("", R"("version":3,"environmentVariables":{},"scriptApiVersion":"3")"), false, "TypeMismatch invalid script scriptApiVersion must be a number!", Input, def, 3, 0, 1, false},
        // Versions that are no whole number in 32 bits are invalid texts too.
        {property("", R"("version":-1)"), false, "TypeMismatch invalid script ", Input, def, 3, 0, 1, false},
        {property("", R"("version":1.5)"), false, "TypeMismatch invalid script ", Input, def, 3, 0, 1, false},
        {property("", R"("version":4294967296)"), false, "TypeMismatch invalid script ", Input, def, 3, 0, 1, false},
        {property("", R"("version":3,"environmentVariables":{},"scriptApiVersion":-3)"), false, "TypeMismatch invalid script ", Input, def, 3, 0, 1, false},
        {property(ok, R"("version":4,"environmentVariables":{})"), false, "ScriptVersionError 3 4", Input, def, 3, 0, 1, false},
        // Accepted versions: written back as version 3.
        {property(ok, R"("version":0)"), true, "", Normalised, ok, 2, 0, 0, true},
        {property(ok, R"("version":1)"), true, "", Normalised, ok, 2, 0, 0, true},
        {property(ok, R"("version":2,"scriptApiVersion":3,"environmentVariables":{})"), true, "", Normalised, ok, 2, 0, 0, true},
        {property(kDeclaring, R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), true, "", Normalised, kDeclaring, 3, 1, 2, true},
        // The declaration pass uses V3 for exactly 3; the processor from 3 up (low 8 bits).
        {property("if midi and midi.onNoteOn then error('runs as V3', 0) end", R"("version":3,"scriptApiVersion":4,"environmentVariables":{})"), true, "ScriptRuntimeError 1 runs as V3", Normalised, "if midi and midi.onNoteOn then error('runs as V3', 0) end", 4, 0, 0, false},
        {property("if midi and midi.onNoteOn then error('runs as V3', 0) end", R"("version":3,"scriptApiVersion":259,"environmentVariables":{})"), true, "ScriptRuntimeError 1 runs as V3", Normalised, "if midi and midi.onNoteOn then error('runs as V3', 0) end", 259, 0, 0, false},
        {property("if midi and midi.onNoteOn then error('runs as V3', 0) end", R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), false, "ScriptSyntaxError 1 runs as V3", Normalised, "if midi and midi.onNoteOn then error('runs as V3', 0) end", 3, 0, 1, false},
        // Failures of the script itself.
        {property("x = = 1", R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), false, "ScriptSyntaxError 0 [string \"x = = 1\"]:1: unexpected symbol", Normalised, "x = = 1", 3, 0, 1, false},
        {property(kDeclaring + "\nscript.onInit(function()\n  error('init fails')\nend)", R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), true, "ScriptRuntimeError 6 ", Normalised, kDeclaring + "\nscript.onInit(function()\n  error('init fails')\nend)", 3, 1, 2, false},
        {property(kHuge, R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), true, "ScriptSyntaxError 0 not enough memory", Normalised, kHuge, 3, 0, 0, false},
        {property(kDeclaring, R"("version":3,"scriptApiVersion":3,"environmentVariables":{})"), true, "", Normalised, kDeclaring, 3, 1, 2, false, false},
    };
    for (auto const& row : rows) {
        // Cut short because the row with the huge script is over 800,000 characters long.
        SCOPED_TRACE(row.text.substr(0, 200));
        ScriptModule module;
        if (row.configured) {
            module.updateProcessorConfiguration(ProcessingSettings{48000.0f, 128});
        }
        // This shared pointer keeps the old processor alive, so a new one cannot reuse its address
        // and be taken for it in the comparison below.
        auto const before = module.getProcessor();
        Records records;
        auto& p = scriptProperty(module);
        Testing::LogCapture log;
        EXPECT_EQ(p.changeProperty(JSONString{row.text}, records.context(p)), row.result);
        std::string const error = records.error();
        // The one line logged: the refusal, or the version being loaded.
        std::string expectedLog;
        // The expected line takes its reason from the error itself, so the parser's own wording
        // for malformed JSON need not be repeated in the table.
        if (auto const* e = records.errors.empty() ? nullptr : records.errors[0].getIf<PropertyError<TypeMismatch>>()) {
            expectedLog = "ERROR: Script property is invalid: " + e->error.invalidType + "\n";
        } else if (error.starts_with("ScriptVersionError")) {
            // Version 4 is spelled out here, so a row with another unsupported version would need
            // this text to change.
            expectedLog = "ERROR: Script property version is not supported by this module. Max supported version: 3; "
                          "script property version: 4\n";
        } else {
            // Scripts that fail later are logged this way too. Reading the version from the row
            // throws if it is missing or not an integer, but such rows have taken the first
            // branch.
            expectedLog = "INFO: Loading script property from version " +
                          std::to_string(boost::json::parse(row.text).at("version").as_int64()) +
                          ". Current property version = 3\n";
        }
        EXPECT_EQ(log.text(), expectedLog);
        // Only the prefix is compared, and an empty prefix matches any error. The next check is
        // therefore needed to catch an error in a row that expects none.
        EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
        EXPECT_EQ(error.empty(), row.error.empty()) << error;
        // The API version is written back unreduced: 259 stays 259 although the processor uses its
        // low 8 bits.
        std::string const expected = row.after == Input ? row.text : normalised(row.loaded, row.api);
        EXPECT_EQ(p.value.value, expected);
        if (row.after == Normalised) {
            EXPECT_EQ(records.changeTrace(), (std::vector<std::string>{expected, "descriptor"}));
        } else {
            EXPECT_TRUE(records.changeTrace().empty());
        }
        EXPECT_EQ(module.loadedScript().script, row.loaded);
        EXPECT_EQ(module.loadedScript().scriptApiVersion, row.api);
        EXPECT_EQ(module.getParameters().size(), row.parameters);
        EXPECT_EQ(module.getParameterControlSignals().size(), row.parameters); // the script declares one of each
        EXPECT_EQ(module.getOutputs().size(), row.outputs);
        EXPECT_EQ(module.getProcessor() != before, row.replaced);
        if (!row.configured) {
            // Without settings the change declares the items but builds no processor. The later
            // configuration builds one from the loaded script, with its two outputs.
            EXPECT_EQ(module.getProcessor(), nullptr);
            module.updateProcessorConfiguration(ProcessingSettings{48000.0f, 128});
            ASSERT_NE(module.getProcessor(), nullptr);
            EXPECT_EQ(module.getProcessor()->numMidiOutputPins(), 2u);
        }
    }
}

// A failed declaration pass clears the parameters and signals but leaves the indicators and
// outputs of the previous script. The two outputs kept thus still match the processor that stays
// in place.
TEST(ScriptModule, ASyntaxErrorKeepsIndicatorsOutputsAndTheProcessor)
{
    ScriptModule module;
    module.updateProcessorConfiguration(ProcessingSettings{});
    Records records;
    auto& p = scriptProperty(module);
    ASSERT_TRUE(p.changeProperty(JSONString{normalised(kDeclaring + "\nindicators.add('I', 'i', types.Integral, 0, 9)", 3)},
                                 records.context(p)));
    auto const processor = module.getProcessor();
    ASSERT_FALSE(p.changeProperty(JSONString{normalised("x = = 1", 3)}, records.context(p)));
    EXPECT_TRUE(module.getParameters().empty());
    EXPECT_TRUE(module.getParameterControlSignals().empty());
    EXPECT_EQ(module.getObservables().size(), 1u);
    EXPECT_EQ(module.getOutputs().size(), 2u);
    EXPECT_EQ(module.getProcessor(), processor);
}

TEST(ScriptModule, OutOfMemoryKeepsTheProcessor)
{
    SeamModule module;
    module.updateProcessorConfiguration(ProcessingSettings{});
    auto const processor = module.getProcessor();
    module.outOfMemory = true;
    Records records;
    auto& p = scriptProperty(module);
    // The text counts as accepted because its items were declared before the build failed. The
    // module then shows the new script's parameter while the processor is still the one built from
    // the default script.
    EXPECT_TRUE(p.changeProperty(JSONString{normalised(kDeclaring, 3)}, records.context(p)));
    EXPECT_EQ(records.error(), "ScriptRuntimeError 0 Not enough memory to run the script");
    EXPECT_EQ(module.getProcessor(), processor);
    EXPECT_EQ(module.getParameters().size(), 1u);
    EXPECT_EQ(records.changeTrace(), (std::vector<std::string>{normalised(kDeclaring, 3), "descriptor"}));
}

TEST(ScriptModule, ParameterValuesCarryOverByIdAndKind)
{
    ScriptModule module;
    Records records;
    auto& p = scriptProperty(module);
    ASSERT_TRUE(p.changeProperty(JSONString{normalised("parameters.add('A', 'a', types.Integral, 0, 10, 5)\n"
                                                       "parameters.add('B', 'b', types.Integral, 0, 10, 5)", 3)},
                                 records.context(p)));
    for (auto const& parameter : module.getParameters()) {
        // 8 differs from the declared default of 5, so a value carried over can be told from one
        // that was reset.
        setParameterValue(*parameter, 8);
    }
    ASSERT_TRUE(p.changeProperty(JSONString{normalised("parameters.add('A', 'a', types.Integral, 0, 10, 5)\n"
                                                       "parameters.add('B', 'b', types.Boolean)", 3)},
                                 records.context(p)));
    // Read again after the second change, since the script's parameters have been declared anew.
    // The indices follow the order of the add calls.
    auto const& parameters = module.getParameters();
    EXPECT_EQ(std::get<int>(parameters[0]->value()), 8);     // same id and kind
    EXPECT_EQ(std::get<bool>(parameters[1]->value()), false); // kind changed: its default
}

TEST(ScriptModule, Defaults)
{
    ScriptModule module;
    EXPECT_EQ(module.moduleId(), "MidiEffect/Script");
    EXPECT_EQ(module.moduleName(), "Function");
    EXPECT_EQ(module.moduleCategory(), ModuleCategory::MidiEffect);
    EXPECT_EQ(module.getProcessor(), nullptr);
    EXPECT_EQ(module.getInputs().front().id, "MI1");
    EXPECT_EQ(module.getOutputs().front().id, "MO1");
    EXPECT_EQ(module.getOutputs().front().name, "MIDI Output 1");
    auto const& p = scriptProperty(module);
    EXPECT_EQ(p.id, "ScriptContent");
    EXPECT_EQ(p.name, "Script Content");
    // The default text keeps its key order; writeToJson keeps its own.
    std::string const script = boost::json::serialize(boost::json::value(defaultUserScript));
    // Here scriptApiVersion precedes version, so this initial text is not equal to what a change
    // to the same script would write back.
    EXPECT_EQ(p.value.value, R"({"script":)" + script + R"(,"scriptApiVersion":3,"version":3,"environmentVariables":{}})");
    EXPECT_EQ(module.loadedScript().writeToJson().value,
              R"({"script":)" + script + R"(,"version":3,"scriptApiVersion":3,"environmentVariables":{}})");
    // The size and both ends are pinned, so an edit to the default script has to be matched here.
    EXPECT_EQ(defaultUserScript.size(), 2333u);
    EXPECT_TRUE(defaultUserScript.starts_with("-- Default User Script\n\n\noutputs.add(\"MIDI Output 1\", \"MO1\")"));
    EXPECT_TRUE(defaultUserScript.ends_with("{ detach = detach, reset = reset }, channel)\nend)"));

    // Every configuration builds a new processor, with load errors tolerated.
    module.updateProcessorConfiguration(ProcessingSettings{});
    auto const first = module.getProcessor();
    module.updateProcessorConfiguration(ProcessingSettings{});
    EXPECT_NE(module.getProcessor(), first);
    EXPECT_TRUE(std::static_pointer_cast<ScriptProcessor>(module.getProcessor())->scriptActive());
    Records records;
    auto& property = scriptProperty(module);
    // The result is not checked because this change only serves to leave a broken script loaded.
    // The configuration that follows still yields a processor, but one whose script is not active.
    property.changeProperty(JSONString{normalised("x = = 1", 3)}, records.context(property));
    module.updateProcessorConfiguration(ProcessingSettings{});
    ASSERT_NE(module.getProcessor(), nullptr);
    EXPECT_FALSE(std::static_pointer_cast<ScriptProcessor>(module.getProcessor())->scriptActive());

    // With no version or with 1 the creator makes the module; for 2 it returns null.
    EXPECT_NE(ModuleCreator::createModuleForUUID("MidiEffect/Script", std::nullopt), nullptr);
    EXPECT_NE(ModuleCreator::createModuleForUUID("MidiEffect/Script", 1u), nullptr);
    EXPECT_EQ(ModuleCreator::createModuleForUUID("MidiEffect/Script", 2u), nullptr);
}

} // namespace
} // namespace Vesk::Engine
