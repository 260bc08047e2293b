// The editor's long operations against a gmock core: what each hands to the
// core, the result object it answers, which follow-up runs after the reply,
// the failure texts of the JSON accessor layer, and the key-set text.

#include "Application/EditorOperations.h"

#include "Application/Testing/MockTarnProcessor.h"
#include "OperationAnswer.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vesk::Application {
namespace {

namespace json = boost::json;
using Testing::MockTarnProcessor;
using ::testing::_;
using ::testing::InvokeWithoutArgs;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::ReturnRef;
using ::testing::StrictMock;
using LogCapture = Morvel::Testing::LogCapture<Logging::SeverityLevel>;

// Malformed text and a top-level value that is not an array both throw here, so a typo in a test's
// literal fails that test instead of passing as an empty list. The array is returned by value and
// does not depend on the parsed temporary.
json::array array(char const* text) { return json::parse(text).as_array(); }

using Testing::Answer;

// Cancellation check for operations whose outcome must not depend on cancelling. The compress row
// passes its own check that returns true, so that the forwarded predicate can be told apart from
// this one.
RpcIsCancelled const never = [] { return false; };

/// The accessor layer's text for a boost.json code, as the page reads it.
std::string accessorText(json::error code) { return Json::errorText(json::make_error_code(code)); }

// An instrument context is built even for a missing id, so std::nullopt stands for an instrument
// that is loaded but has no id, not for an empty project.
ProjectContext loadedInstrument(std::optional<std::string> id)
{
    ProjectContext::LoadedInstrumentContext instrument;
    instrument.id = std::move(id);
    return ProjectContext(std::move(instrument));
}

TEST(DeserializeUriMap, KeepsTheFirstPairOfARepeatedSourceAndIgnoresFurtherMembers)
{
    // The later pair for "b" is dropped, so "b" stays at "1" and never becomes "3". The last
    // element shows that an empty source is a legal key and that "to" may come before "from";
    // "note" is skipped without an error.
    auto const map = TarnProcessorEditor_detail::deserializeUriMap(array(
        R"([{"from":"b","to":"1"},{"from":"a","to":"2","note":7},{"from":"b","to":"3"},{"to":"4","from":""}])"));
    TarnProcessorInterface::UriMap const expected{{"", "4"}, {"a", "2"}, {"b", "1"}};
    EXPECT_EQ(map, expected);
    // An empty array is valid input and gives an empty map, which lets callers without a mapping
    // pass {}.
    EXPECT_TRUE(TarnProcessorEditor_detail::deserializeUriMap({}).empty());
}

TEST(DeserializeUriMap, TheFirstBadElementFailsWithTheAccessorLayersError)
{
    // One malformed map and the code its conversion must throw.
    struct Row {
        char const* uriMap;
        json::error code;
    };
    // The codes separate three faults: an element that is no object, a missing member, and a
    // member that is no text. In the last row the first pair is good, yet the second one's missing
    // "to" fails the whole conversion, so no partial map comes back.
    Row const rows[] = {
        {R"(["user://a"])", json::error::not_object},
        {R"([7])", json::error::not_object},
        {R"([[]])", json::error::not_object},
        {R"([{"to":"x"}])", json::error::not_found},
        {R"([{"from":"x"}])", json::error::not_found},
        {R"([{"from":1,"to":"x"}])", json::error::not_string},
        {R"([{"from":"x","to":null}])", json::error::not_string},
        {R"([{"from":"a","to":"b"},{"from":"c"}])", json::error::not_found},
    };
    for (auto const& row : rows) {
        // EXPECT_THROW would check the exception's type but not its code, hence the explicit try.
        // An exception of another type is not caught here and gtest reports it as a failure.
        try {
            TarnProcessorEditor_detail::deserializeUriMap(array(row.uriMap));
            ADD_FAILURE() << row.uriMap << " was accepted";
        } catch (boost::system::system_error const& error) {
            EXPECT_EQ(error.code(), json::make_error_code(row.code)) << row.uriMap;
        }
    }
}

// ---- results and follow-ups ---------------------------------------------------------

enum class FollowUp { none, reloadProject, reloadMetadata };

/// One operation that changes files: the call it must make (answered by
/// `effect`), how it is run, and what its answer looks like.
struct FileOperation {
    char const* name;
    // Sets the expected call with its exact arguments on the mock. The effect runs inside that
    // call, so the same row serves success (an effect that does nothing) and failure (an effect
    // that throws).
    std::function<void(MockTarnProcessor&, std::function<void()> effect)> expect;
    // Runs the operation with inputs that must lead to the arguments named in `expect`; the two
    // lambdas of a row have to be changed together.
    std::function<void(CorePointer const&, RpcComplete const&)> run;
    // Compared as serialized text, so the order of the members counts too.
    char const* successText;
    // The member that carries the failure text: "reason" for remapping, "error" for the other
    // operations.
    char const* failureMember;
    FollowUp followUp;
};

// Shared by the call and its expectation in the release row, which shows that the object reaches
// the core unchanged.
json::object const performanceUi{{"view", 1}};

// The table behind both the success and the failure test. A new row is therefore run against the
// four loaded contexts and the three kinds of exception without further code.
std::vector<FileOperation> fileOperations()
{
    using UriMap = TarnProcessorInterface::UriMap;
    return {
        {"release-instrument",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             // Patch ids arrive in order, with the empty one and the repeated "p1" kept. The URI
             // map is reduced to the first pair for "a", and the key set arrives as compact text,
             // without the spaces of the input.
             EXPECT_CALL(core, releaseFactoryInstrument("inst", UriMap{{"a", "b"}},
                                                        std::vector<std::string>{"p1", "", "p1"},
                                                        R"([{"kid":"k","d":"s"},7])", performanceUi, "lin", -3))
                 .WillOnce(InvokeWithoutArgs(effect));
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             releaseInstrument(core, complete, never, "inst", array(R"(["p1","","p1"])"), performanceUi,
                               array(R"([{"from":"a","to":"b"},{"from":"a","to":"c"}])"),
                               array(R"([{"kid": "k", "d": "s"}, 7])"), "lin", -3);
         },
         R"({"success":true})", "error", FollowUp::reloadProject},
        {"release-presets",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             // No keys are passed, and the core still receives valid JSON: the text "[]", not an
             // empty string.
             EXPECT_CALL(core, releaseFactoryPresets(std::vector<std::string>{"/p/a.mvpst", "/p/b.mvpst"}, "[]"))
                 .WillOnce(InvokeWithoutArgs(effect));
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             releasePresets(core, complete, never, array(R"(["/p/a.mvpst","/p/b.mvpst"])"), {});
         },
         R"({"success":true})", "error", FollowUp::none},
        {"remap-asset-uris",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             // An empty map is no reason to skip the call; the core is still asked to remap.
             EXPECT_CALL(core, remapSampleUrisForInstrument("inst", UriMap{})).WillOnce(InvokeWithoutArgs(effect));
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             remapAssetUris(core, complete, never, "inst", {});
         },
         R"({"success":true})", "reason", FollowUp::reloadProject},
        {"relocate-factory-folder",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             // The space in the folder name must survive: the text becomes a path without being
             // split or escaped.
             EXPECT_CALL(core, relocateFactoryDir(boost::filesystem::path("/new/Fa ctory")))
                 .WillOnce(InvokeWithoutArgs(effect));
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             relocateFactoryFolder(core, complete, never, "/new/Fa ctory");
         },
         R"({"success":true})", "error", FollowUp::none},
        {"compress-instrument",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             // The core gets the operation's own cancellation check.
             EXPECT_CALL(core, compressInstrument(_, "me", "inst"))
                 .WillOnce([effect](auto const& cancelled, auto const&, auto const&) {
                     // True can come only from the check given in `run` below, which proves that
                     // it is forwarded. The operation still answers success, because the outcome
                     // depends on whether the core's call returns or throws.
                     EXPECT_TRUE(cancelled());
                     effect();
                 });
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             compressInstrument(core, complete, [] { return true; }, "me", "inst");
         },
         R"({"success":true})", "error", FollowUp::reloadProject},
        {"update-instrument-meta",
         [](MockTarnProcessor& core, std::function<void()> effect) {
             EXPECT_CALL(core, updateInstrumentMetadata("inst", "description", "A text"))
                 .WillOnce(InvokeWithoutArgs(effect));
         },
         [](CorePointer const& core, RpcComplete const& complete) {
             updateInstrumentMeta(core, complete, never, "inst", "description", "A text");
         },
         R"({"success":true,"error":""})", "error", FollowUp::reloadMetadata},
    };
}

TEST(EditorOperations, SuccessAnswersOnceAndReloadsOnlyTheLoadedInstrument)
{
    struct Loaded {
        std::optional<std::string> id;
        bool reloads;
    };
    // "Inst" differs from the operated "inst" by letter case alone and must not reload, so ids are
    // compared exactly. An instrument without an id never matches.
    Loaded const contexts[] = {{"inst", true}, {"other", false}, {"Inst", false}, {std::nullopt, false}};
    for (auto const& operation : fileOperations()) {
        for (auto const& loaded : contexts) {
            SCOPED_TRACE(std::string(operation.name) + " with " + loaded.id.value_or("<no id>") + " loaded");
            // A strict mock fails on a call that has no expectation. An operation that reloaded,
            // or read the project context, before its answer would be caught here.
            auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
            operation.expect(*core, [] {});
            Answer answer;
            operation.run(core, answer.complete());
            EXPECT_EQ(answer.calls, 1);
            EXPECT_EQ(answer.text(), operation.successText);
            ::testing::Mock::VerifyAndClearExpectations(core.get());

            // The follow-up runs later, on the message thread; the core answers then.
            auto const context = loadedInstrument(loaded.id);
            // For these operations the absence of a follow-up is the whole check; the loaded
            // instrument plays no part.
            if (operation.followUp == FollowUp::none) {
                EXPECT_FALSE(answer.followUp);
                continue;
            }
            // ASSERT rather than EXPECT, because the follow-up is called below and an empty one
            // must not be.
            ASSERT_TRUE(answer.followUp);
            // Set after the operation ran, which gmock permits because the earlier expectations
            // were verified and cleared. The mock hands out a reference to the local `context`,
            // which must therefore live until the follow-up has run.
            EXPECT_CALL(*core, projectContext()).WillRepeatedly(ReturnRef(context));
            // With "other" loaded this is 0, and Times(0) turns a reload into a failure. The
            // strict mock also rejects the other kind of reload, for which no expectation is set.
            int const expected = loaded.reloads ? 1 : 0;
            if (operation.followUp == FollowUp::reloadProject) {
                EXPECT_CALL(*core, reloadCurrentProjectFromDisk()).Times(expected);
            } else {
                EXPECT_CALL(*core, reloadInstrumentMetadataFromDisk()).Times(expected);
            }
            // The number of reloads is checked when the mock is destroyed at the end of this
            // iteration.
            answer.followUp();
        }
    }
}

TEST(EditorOperations, AFailureOfTheCoreIsAnsweredWithItsTextAndNoFollowUp)
{
    // What the core throws, and the text the answer must carry for it.
    struct Thrown {
        std::function<void()> raise;
        std::string text;
    };
    Thrown const failures[] = {
        {[] { throw std::runtime_error("no such file!"); }, "no such file!"},
        {[] { throw std::invalid_argument("invalid instrument id"); }, "invalid instrument id"},
        // A system error's text is its code's message, without category or source location.
        {[] { throw boost::system::system_error(json::make_error_code(json::error::not_string)); },
         accessorText(json::error::not_string)},
    };
    for (auto const& operation : fileOperations()) {
        for (auto const& thrown : failures) {
            SCOPED_TRACE(std::string(operation.name) + ": " + thrown.text);
            auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
            // The exception is raised inside the mocked call, so the arguments are checked here as
            // well and the failure comes from the core, not from converting the input.
            operation.expect(*core, thrown.raise);
            Answer answer;
            operation.run(core, answer.complete());
            EXPECT_EQ(answer.calls, 1);
            // For remapping and the first exception this is {"success":false,"reason":"no such
            // file!"}. Serializing an object also escapes the text as the operation's answer
            // would.
            json::object const expected{{"success", false}, {operation.failureMember, thrown.text}};
            EXPECT_EQ(answer.text(), json::serialize(expected));
            EXPECT_FALSE(answer.followUp);
        }
    }
}

TEST(EditorOperations, MalformedArraysAreAnsweredWithTheAccessorLayersTextAndTheCoreIsNotCalled)
{
    struct Row {
        char const* name;
        std::function<void(CorePointer const&, RpcComplete const&)> run;
        std::string expected;
    };
    // Builds the expected answer from the code, so the test does not repeat boost.json's wording.
    auto const failure = [](char const* member, json::error code) {
        return json::serialize(json::object{{"success", false}, {member, accessorText(code)}});
    };
    Row const rows[] = {
        {"patch id not a string",
         [](CorePointer const& core, RpcComplete const& complete) {
             // The valid "p1" ahead of the number does not help: one bad element refuses the whole
             // list.
             releaseInstrument(core, complete, never, "inst", array(R"(["p1",2])"), {}, {}, {}, "l", 1);
         },
         failure("error", json::error::not_string)},
        {"release uri map element not an object",
         [](CorePointer const& core, RpcComplete const& complete) {
             releaseInstrument(core, complete, never, "inst", {}, {}, array(R"(["a"])"), {}, "l", 1);
         },
         failure("error", json::error::not_object)},
        {"remap pair without a target",
         [](CorePointer const& core, RpcComplete const& complete) {
             remapAssetUris(core, complete, never, "inst", array(R"([{"from":"a"}])"));
         },
         failure("reason", json::error::not_found)},
        {"preset path not a string",
         [](CorePointer const& core, RpcComplete const& complete) {
             // The key set is well formed here, so the error can come only from the preset path.
             releasePresets(core, complete, never, array(R"([null])"), array(R"([{"kid":"k"}])"));
         },
         failure("error", json::error::not_string)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // No expectations are set, so reaching the core with half-converted input fails the test.
        auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
        Answer answer;
        row.run(core, answer.complete());
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.text(), row.expected);
        EXPECT_FALSE(answer.followUp);
    }
}

TEST(EditorOperations, WritingTextNeedsTheApplicationsOwnCore)
{
    auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
    Answer answer;
    // With a mock as the core the answer is the bare value false, not an object with "success" and
    // a failure text. The strict mock also shows that none of its mocked methods is tried first.
    writeTextualData(core, answer.complete(), never, "notes.txt", "project", "text");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.text(), "false");
    EXPECT_FALSE(answer.followUp);
}

TEST(EditorOperations, AScanExtensionThatIsNotATextEscapesToTheBinder)
{
    Answer answer;
    // Unlike the operations above, a scan does not turn a malformed list into an answer. The
    // exception leaves the call, and the caller has to handle it.
    EXPECT_THROW(scanFolder(answer.complete(), never, "/nowhere", array(R"([".wav",3])"), false, 0, std::nullopt),
                 boost::system::system_error);
    // Which calls the scan makes on the core before it converts the extensions is not the subject
    // here, so a nice mock lets them pass.
    auto core = std::make_shared<NiceMock<MockTarnProcessor>>();
    EXPECT_THROW(scanFactoryFolder(core, answer.complete(), never, "factory://db", array("[{}]"), false, 0),
                 boost::system::system_error);
    // A completion before the throw would leave the request with both an answer and an exception.
    EXPECT_EQ(answer.calls, 0);
}

// ---- key sets -----------------------------------------------------------------------

/// A key set whose private values are long enough to leave the small-string buffer and one serializer chunk.
json::array largeKeySet()
{
    json::array keys;
    for (int k = 0; k < 3; ++k) {
        // The private values are 700 times "A", "B" and "C", so the serialized text is longer than
        // 2100 characters and a leaked piece is easy to find by searching for a run of one letter.
        keys.push_back(json::object{{"kid", "key-" + std::to_string(k)},
                                    {"kty", "EC"},
                                    {"d", std::string(700, static_cast<char>('A' + k))}});
    }
    return keys;
}

TEST(EditorOperations, TheKeySetTextIsZeroedOnceTheReleaseReturnsOrThrows)
{
    auto const keySet = largeKeySet();
    auto const compact = json::serialize(keySet);
    struct Row {
        char const* name;
        bool presets;
        bool coreThrows;
    };
    // Both operations are run with a core that returns and one that throws, since the text has to
    // be wiped on either way out.
    Row const rows[] = {{"instrument released", false, false},
                        {"instrument refused", false, true},
                        {"presets released", true, false},
                        {"presets refused", true, true}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
        // A copy taken during the core's call. Afterwards the original bytes are zero and could no
        // longer be compared.
        std::string seen;
        auto const effect = [&](std::string const& text) {
            seen = text;
            if (row.coreThrows) {
                throw std::runtime_error("error updating patches");
            }
        };
        // Old content shows that the operation replaces the string: had it appended, the core
        // would see "stale" in front of the JSON.
        std::string keySetText = "stale";
        Answer answer;
        if (row.presets) {
            EXPECT_CALL(*core, releaseFactoryPresets(_, _)).WillOnce([&](auto const&, std::string const& text) {
                effect(text);
            });
            // The inner overload takes the key text's buffer from the caller, which lets the test
            // inspect the bytes after the operation has finished.
            EditorOperations_detail::releasePresets(keySetText, core, answer.complete(), {}, keySet);
        } else {
            EXPECT_CALL(*core, releaseFactoryInstrument(_, _, _, _, _, _, _))
                .WillOnce([&](auto const&, auto const&, auto const&, std::string const& text, auto const&,
                              auto const&, auto) { effect(text); });
            EditorOperations_detail::releaseInstrument(keySetText, core, answer.complete(), "inst", {}, {}, {},
                                                       keySet, "l", 1);
        }
        EXPECT_EQ(seen, compact) << "the core gets the compact text";
        // The string keeps its length and is overwritten, not cleared. Clearing would only set the
        // size to 0 and could leave the key bytes in memory.
        EXPECT_EQ(keySetText, std::string(compact.size(), '\0')) << "and its bytes are zero afterwards";
        EXPECT_EQ(answer.calls, 1);
        // Four letters are enough to reveal part of the first key's value, in the log as well as
        // in the answer, and also when the core has thrown.
        EXPECT_EQ(log.text().find("AAAA"), std::string::npos);
        EXPECT_EQ(answer.text().find("AAAA"), std::string::npos);
    }
}

TEST(EditorOperations, AKeySetTextIsZeroedAlsoWhenTheMapIsRefusedAfterIt)
{
    // The patch list is converted after the key-set text is written.
    auto core = std::make_shared<StrictMock<MockTarnProcessor>>();
    std::string keySetText;
    Answer answer;
    // The number in the patch list is what fails; the URI map is empty and valid. The core has no
    // expectations, so the release must stop before reaching it.
    EditorOperations_detail::releaseInstrument(keySetText, core, answer.complete(), "inst", array("[1]"), {}, {},
                                               largeKeySet(), "l", 1);
    // Needed for the next check to mean anything: an empty string would equal a run of zero null
    // bytes even if the key text had never been written.
    EXPECT_FALSE(keySetText.empty());
    EXPECT_EQ(keySetText, std::string(keySetText.size(), '\0'));
    EXPECT_EQ(answer.text(), json::serialize(json::object{{"success", false},
                                                          {"error", accessorText(json::error::not_string)}}));
}

} // namespace
} // namespace Vesk::Application
