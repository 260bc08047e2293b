// What a "ScriptContent" change does to a Multi Sampler: the reader's and
// the version's refusals, the upgrade of the earlier built-in script, the
// declaration pass and its failure, values kept across a change, and
// processors whose voice script does not compile.

#include "SamplerModuleFixture.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/Testing/LogCapture.h"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
// The configured tests run under these settings. AnUnconfiguredModuleStaysWithoutProcessor also
// compares them with the module's trialSettings, so changing either number here fails that test.
constexpr ProcessingSettings kSettings{48000.0F, 128};

/// A sampler whose built-in voice script a test replaces.
struct SeamModule final : ScriptableSamplerModule {
    using ScriptableSamplerModule::replaceBuiltInScript;
};

// Serialises an object holding only the script, so quotes and newlines in it are escaped, then
// reopens it to append rest as raw text. With script x and a rest of "version":1.5 the result is
// {"script":"x","version":1.5}. Because rest is never parsed here, a row can carry numbers the
// module must refuse. It must hold at least one member and no outer braces, or the result is not
// valid JSON.
std::string scriptProperty(std::string const& script, std::string const& rest)
{
    boost::json::object o{{"script", script}};
    std::string text = boost::json::serialize(o);
    // Drops the closing brace, which the return statement puts back after the extra members.
    text.pop_back();
    return text + "," + rest + "}";
}

// Kept as one string because the tests compare stored values and trace entries with it character
// by character.
std::string const kDefault = boost::json::serialize(scriptableSampler::defaultSamplerScriptPropertyValue());

TEST(SamplerScriptChange, EachTextIsAcceptedOrRefusedAsItsFormAndVersionSay)
{
    struct Row {
        char const* what;
        std::string text;
        bool result;
        std::string error; // "" none; a prefix of the one error otherwise
        std::string log;   // a text the ERROR log holds ("" none)
    };
    // The two version 2 rows fail differently. With environmentVariables the text is readable and
    // its version is refused, so the error carries the supported and the found version, 1 and 2.
    // Without them the text itself counts as invalid, and the error is the same TypeMismatch that
    // broken JSON gives.
    std::vector<Row> const rows{
        {"the default", kDefault, true, "", ""},
        {"version 0, empty script", scriptProperty("", R"("version":0)"), true, "", ""},
        {"version 0, another script", scriptProperty("error('never run')", R"("version":0)"), true, "", ""},
        {"version 1 with API 3 asked", scriptProperty("x", R"("version":1,"scriptApiVersion":3)"), true, "", ""},
        {"version 2 with variables", scriptProperty("x", R"("version":2,"environmentVariables":{})"), false,
         "ScriptVersionError 1 2",
         "Script property is not supported by this module. Max supported version: 1; property version: 2"},
        {"version 2 without variables", scriptProperty("x", R"("version":2)"), false,
         "TypeMismatch invalid script ", "Script property is invalid: "},
        {"an array", "[1,2]", false, "TypeMismatch invalid script ", "Script property is invalid: "},
        {"no JSON", "{", false, "TypeMismatch invalid script ", "Script property is invalid: "},
        {"no script", R"({"version":1})", false, "TypeMismatch invalid script ", "Script property is invalid: "},
        // Versions that are no whole number in 32 bits are refused like any invalid text.
        {"version beyond 32 bits", scriptProperty("x", R"("version":4294967296)"), false,
         "TypeMismatch invalid script ", "Script property is invalid: "},
        {"negative version", scriptProperty("x", R"("version":-1)"), false, "TypeMismatch invalid script ",
         "Script property is invalid: "},
        {"fractional version", scriptProperty("x", R"("version":1.5)"), false, "TypeMismatch invalid script ",
         "Script property is invalid: "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        ModuleRecords records;
        ScriptableSamplerModule module;
        // Configuring first gives the module a processor, so the row can tell a replaced processor
        // from a kept one.
        module.updateProcessorConfiguration(kSettings);
        auto const processor = module.getProcessor();
        LogCapture log;
        EXPECT_EQ(change(records, module, "ScriptContent", JSONString{row.text}), row.result);
        EXPECT_EQ(storedText(module, "ScriptContent"), row.text) << "the received text stays stored";
        auto const errors = records.errorTexts();
        if (row.result) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(records.trace(),
                      (std::vector<std::string>{"Ejected=false", "ScriptContent=" + row.text, "descriptor"}));
            EXPECT_NE(module.getProcessor(), processor);
            // The count is the same for an empty script, for x and for a script that would raise,
            // so the parameters do not come from the script in the property.
            EXPECT_EQ(module.getParameters().size(), 16u) << "the built-in script runs";
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test; the rest of the message is free and is shown on failure.
            EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << errors[0];
            EXPECT_THAT(log.text(), HasSubstr("ERROR: " + row.log));
            // A refusal announces nothing, although the refused text was stored.
            EXPECT_TRUE(records.trace().empty());
            EXPECT_EQ(module.getProcessor(), processor);
        }
    }

    // The rows compare only the beginning of an error, so the end of the invalid-text message is
    // checked here. The module is left unconfigured, which shows that the refusal does not depend
    // on having a processor.
    ModuleRecords records;
    ScriptableSamplerModule module;
    change(records, module, "ScriptContent", JSONString{scriptProperty("x", R"("version":2)")});
    EXPECT_THAT(records.errorTexts().at(0), EndsWith("Version: 2"));
}

TEST(SamplerScriptChange, TheEarlierBuiltInScriptIsUpgradedInTheStoredValue)
{
    // python3 -c "import zlib; print(hex(zlib.crc32(b'-- an earlier voice script, copy 24\n-- s)sN')))" gives 0xa5e98fb.
    std::string const earlier = "-- an earlier voice script, copy 24\n-- s)sN";
    // The comparison is textual, so the members must stand in the order the module writes them:
    // script, then version.
    std::string const upgraded =
        boost::json::serialize(boost::json::object{{"script", scriptableSampler::builtInVoiceScript}, {"version", 1}});
    // The second script differs from the first only in its last letter, M for N. Recognition by
    // length or by the opening text would therefore upgrade both and fail the second pass.
    for (auto const& [script, recognised] : {std::pair{earlier, true}, {"-- an earlier voice script, copy 24\n-- s)sM", false}}) {
        SCOPED_TRACE(script);
        ModuleRecords records;
        ScriptableSamplerModule module;
        auto const text = scriptProperty(script, R"("version":1)");
        EXPECT_TRUE(change(records, module, "ScriptContent", JSONString{text}));
        EXPECT_EQ(storedText(module, "ScriptContent"), recognised ? upgraded : text);
        std::vector<std::string> expected{"Ejected=false", "ScriptContent=" + text, "descriptor"};
        // The upgraded text is announced ahead of the three usual entries, and the received text
        // is still announced after it, while the stored value ends as the upgraded one.
        if (recognised)
            expected.insert(expected.begin(), "ScriptContent=" + upgraded);
        EXPECT_EQ(records.trace(), expected);
    }
}

TEST(SamplerScriptChange, ValuesSurviveAChange)
{
    ModuleRecords records;
    ScriptableSamplerModule module;
    // The return type is spelled out because a deduced one would drop the reference. An unknown id
    // throws, so a parameter lost in the change ends the test instead of giving a null to
    // dereference.
    auto const find = [&](std::string const& id) -> BaseParameter& {
        for (auto const& p : module.getParameters())
            if (p->id == id)
                return *p;
        throw std::invalid_argument(id);
    };
    // The two values differ, so a mix-up between the parameters would show.
    setParameterValue(find("volume"), DenormalisedValue<float>{-10.0F});
    setParameterValue(find("mainVolume"), DenormalisedValue<float>{-5.0F});
    // The address is taken before the change to prove that mainVolume is kept as an object. For
    // volume only the value is checked, through a fresh lookup.
    auto const* main = &find("mainVolume");
    ASSERT_TRUE(change(records, module, "ScriptContent", JSONString{kDefault}));
    EXPECT_EQ(static_cast<FloatParameter&>(find("volume")).controlValue.load(), -10.0F);
    EXPECT_EQ(&find("mainVolume"), main) << "the same object";
    EXPECT_EQ(static_cast<FloatParameter&>(find("mainVolume")).controlValue.load(), -5.0F);
    EXPECT_EQ(module.getParameters().back().get(), main);
}

TEST(SamplerScriptChange, AnUnconfiguredModuleStaysWithoutProcessor)
{
    ModuleRecords records;
    ScriptableSamplerModule module;
    EXPECT_TRUE(change(records, module, "ScriptContent", JSONString{kDefault}));
    EXPECT_EQ(module.getProcessor(), nullptr);
    EXPECT_EQ(ScriptableSamplerModule::trialSettings, kSettings);
}

TEST(SamplerScriptChange, AFailedDeclarationEmptiesTheListsAndKeepsTheProcessor)
{
    ModuleRecords records;
    SeamModule module;
    module.updateProcessorConfiguration(kSettings);
    auto const processor = module.getProcessor();
    // The replacement comes after the configuration, so the existing processor was built from the
    // working script. The new script compiles but raises on its second line, which is the 2
    // expected in the error.
    module.replaceBuiltInScript("local x = 1\nerror('declaration refused')\n");
    // The property text is the valid default, so the failure can come only from the replaced
    // script.
    EXPECT_FALSE(change(records, module, "ScriptContent", JSONString{kDefault}));
    EXPECT_TRUE(module.getParameters().empty());
    EXPECT_TRUE(module.getParameterControlSignals().empty());
    EXPECT_EQ(module.getProcessor(), processor);
    // The same three entries as for an accepted change, even though the result is false.
    EXPECT_EQ(records.trace(), (std::vector<std::string>{"Ejected=false", "ScriptContent=" + kDefault, "descriptor"}));
    auto const errors = records.errorTexts();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("ScriptSyntaxError 2 "));
    EXPECT_THAT(errors[0], HasSubstr("declaration refused"));
    // One c for each of the three trace entries, then e for the error.
    EXPECT_EQ(records.order, "ccce") << "the error after the property and descriptor changes";
}

TEST(SamplerScriptChange, AVoiceScriptThatDoesNotCompileKeepsTheProcessor)
{
    ModuleRecords records;
    SeamModule module;
    module.updateProcessorConfiguration(kSettings);
    auto const processor = module.getProcessor();
    module.replaceBuiltInScript("this is not Lua");
    EXPECT_FALSE(change(records, module, "ScriptContent", JSONString{kDefault}));
    EXPECT_EQ(module.getProcessor(), processor);

    // Unlike the script change, these two changes succeed while the voice script is broken: each
    // takes its value, posts the script error and leaves the old processor in place.
    for (auto const& [id, value] :
         {std::pair<char const*, PropertyValue>{"MaxVoices", 8},
          {"SampleMappings", JSONString{mappingOf(R"({"id":"0","sample":"a.wav"})")}}}) {
        SCOPED_TRACE(id);
        // Without clearing, errors from the previous change would satisfy the checks below.
        records.clear();
        EXPECT_TRUE(change(records, module, id, value));
        auto const errors = records.errorTexts();
        // An assertion rather than an expectation, because back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        EXPECT_THAT(errors.back(), ::testing::StartsWith("ScriptSyntaxError 0 "));
        EXPECT_EQ(module.getProcessor(), processor);
    }
    EXPECT_EQ(module.maxVoices(), 8) << "the voice count is taken";
    EXPECT_EQ(module.zones().size(), 1u) << "the mapping is committed";
    // A new configuration reports the broken script by throwing, where the property changes post
    // an error. The settings move from 128 to 64 all the same.
    EXPECT_THROW(module.updateProcessorConfiguration({48000.0F, 64}), std::runtime_error);
    EXPECT_EQ(module.processingSettings(), (ProcessingSettings{48000.0F, 64})) << "what the step changed stays";
}

} // namespace
} // namespace Vesk::Engine::Testing
