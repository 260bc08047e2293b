// The editor controller over a gmock core and a recording channel: the
// intake's three routes, the controller's own commands, its protocol
// description, construction and destruction, and what reaches the log of a
// message that carries private keys.

#include "Application/RpcBinder.h"
#include "Application/TarnProcessorEditor.h"
#include "Application/Testing/MockTarnProcessor.h"
#include "Application/Testing/RecordingChannel.h"

#include "Logging/LoggerInit.h"
#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Persistency/Keys.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/log/core.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Vesk;
using namespace Vesk::Application;
using Application::Testing::MockTarnProcessor;
using Application::Testing::RecordingChannel;
using LogCapture = Morvel::Testing::LogCapture<Logging::SeverityLevel>;
using testing::_;
using testing::NiceMock;

// Builds the JSON text of one command. The parameters are pasted in as raw JSON and nothing is
// escaped, so callers can also pass values of the wrong type on purpose.
std::string command(std::string const& domain, std::string const& action, std::string const& parameters)
{
    return R"({"domain": ")" + domain + R"(", "command": {"action": ")" + action + R"(", "parameters": )" + parameters +
           "}}";
}

// Holds a mock core, a record of what was sent and the timer callback the controller registers, so
// that tests drive ticks by hand. Expectations on the core can be set before the first call of
// editor(), which builds the controller.
class EditorControllerTest : public testing::Test {
protected:
    EditorControllerTest()
    {
        // Keeps the callback for tickUntil. The destructor of the controller registers an empty
        // function, which ends up here too and empties tick.
        ON_CALL(*core, registerEditorTimerCallback(_)).WillByDefault([this](std::function<void()>&& callback) {
            tick = std::move(callback);
        });
        // ReturnRef hands out the member itself, so noProject has to live as long as the core may
        // be asked for its context.
        ON_CALL(*core, projectContext()).WillByDefault(testing::ReturnRef(noProject));
    }

    // Built on first use and shared afterwards, so a test that checks the registrations can place
    // its expectations first.
    TarnProcessorEditor& editor()
    {
        if (!controller)
            controller = std::make_unique<TarnProcessorEditor>(core, RecordingChannel::make(sent));
        return *controller;
    }

    /// Ticks until `done` holds; fails after a generous bound.
    void tickUntil(std::function<bool()> const& done)
    {
        // A steady clock keeps changes of the system time from shortening or stretching the twenty
        // seconds.
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            // A failed ASSERT leaves this helper but not the calling test, which goes on with its
            // next statement.
            ASSERT_TRUE(tick);
            tick();
            // Gives the worker time to finish; its completion is then run by a later tick on this
            // thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asks again after the loop, which also ends when the time runs out.
        ASSERT_TRUE(done());
    }

    Application::ProjectContext const noProject;
    std::shared_ptr<NiceMock<MockTarnProcessor>> core = std::make_shared<NiceMock<MockTarnProcessor>>();
    std::shared_ptr<RecordingChannel::Log> sent = std::make_shared<RecordingChannel::Log>();
    std::function<void()> tick;
    // Declared last and so destroyed first: its destructor calls the core, whose default action
    // assigns tick, and may still reply into sent. The three must exist until then.
    std::unique_ptr<TarnProcessorEditor> controller;
};

// Checks that one command is invoked directly, several go out as one batch, and malformed text is
// only logged. Each row names the core call and the log lines it expects.
TEST_F(EditorControllerTest, EachMessageTakesItsRoute)
{
    auto const changeParameter =
        command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 3})");
    // Two of these share the rpcid "b", which the batch row expects to arrive once, together with
    // both property messages.
    auto const property = [](char const* value) {
        return command("module", "changeProperty",
                       std::string(R"({"rpcid": "b", "instanceID": "i", "propertyID": "p", "value": )") + value + "}");
    };
    struct Row {
        char const* name;
        std::string text;
        std::function<void(MockTarnProcessor&)> expect;
        // The controller's own log lines; the parser's line is handled separately in the loop
        // below.
        std::vector<std::string> lines;
    };
    std::vector<Row> const rows = {
        {"one", changeParameter,
         [](MockTarnProcessor& c) { EXPECT_CALL(c, onParameterMessage("i", "p", testing::Matcher<long long>(3))); },
         {}},
        // An array of one command is invoked, not batched (a batch would refuse it).
        {"arrayOfOne", "[" + changeParameter + "]",
         [](MockTarnProcessor& c) { EXPECT_CALL(c, onParameterMessage("i", "p", testing::Matcher<long long>(3))); },
         {}},
        {"several", "[" + property("1") + ", " + property("2") + "]",
         [](MockTarnProcessor& c) {
             // SizeIs(2) shows that both properties came in one call instead of two calls with one
             // property each.
             EXPECT_CALL(c, onPropertyMessages("b", testing::SizeIs(2), _));
         },
         {}},
        {"emptyArray", "[]", [](MockTarnProcessor&) {}, {"ERROR: Received malformed message from frontend: []"}},
        {"notJson", "{\"keyset\": [", [](MockTarnProcessor&) {},
         {"ERROR: Received malformed message from frontend: " +
          communication::Protocol::redactForLog(std::string_view("{\"keyset\": ["))}},
        {"notACommand", R"({"domain": "module"})", [](MockTarnProcessor&) {},
         {"ERROR: Received malformed message from frontend: {\"domain\":\"module\"}"}},
    };
    // Builds the controller before the loop, so that its registration with the core falls outside
    // the rows.
    editor();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Verifies the row before and drops its expectations; the ON_CALL defaults of the fixture
        // stay.
        testing::Mock::VerifyAndClearExpectations(core.get());
        // gmock tries the newest expectation first, so the one added by row.expect wins over these
        // two. A call with other arguments falls back to Times(0) and fails the row.
        EXPECT_CALL(*core, onParameterMessage(_, _, testing::Matcher<long long>(_))).Times(0);
        EXPECT_CALL(*core, onPropertyMessages(_, _, _)).Times(0);
        row.expect(*core);
        // Created for each row, so that lines of an earlier row do not count here.
        LogCapture log;
        editor().onMessageFromWebApp(row.text);
        std::istringstream lines(log.text());
        std::vector<std::string> logged;
        for (std::string line; std::getline(lines, line);)
            logged.push_back(line);
        // These two rows write two lines, one from the parser and one from the controller. For
        // "notACommand" the expected line has no space after the colon although the input has one,
        // so the logged text is not a plain copy of the input.
        if (row.name == std::string("notJson") || row.name == std::string("notACommand")) {
            // The parser's own line comes first.
            ASSERT_EQ(logged.size(), 2u);
            EXPECT_EQ(logged[1], row.lines[0]);
        } else {
            EXPECT_EQ(logged, row.lines);
        }
        EXPECT_TRUE(sent->empty()); // the intake answers nothing
    }
}

// Both sides must lie from 1 to 2147483646; a size outside emits nothing and logs the same error
// whichever side was wrong.
TEST_F(EditorControllerTest, SetWindowSizeEmitsOnlySizesOfOneTo2147483646)
{
    std::vector<EditorWindowSize> sizes;
    // The slot refers to the local vector, which is cleared per row because this one connection
    // serves the whole loop.
    editor().windowSizeSignal.connect([&](EditorWindowSize size) { sizes.push_back(size); });
    struct Row {
        char const* parameters;
        std::optional<EditorWindowSize> size;
    };
    // The initializers give height before width, as in EditorWindowSize{688, 1275}. 2147483646
    // passes and 2147483647 does not. 4294967297 is 2^32 + 1, which would become 1 if cut to 32
    // bits, so the row fails if the range is checked after such a conversion.
    Row const rows[] = {
        {R"({"height": 688, "width": 1275})", EditorWindowSize{688, 1275}},
        {R"({"height": 2147483646, "width": 1})", EditorWindowSize{2147483646, 1}},
        {R"({"height": 0, "width": 100})", std::nullopt},
        {R"({"height": 100, "width": -1})", std::nullopt},
        {R"({"height": 2147483647, "width": 100})", std::nullopt},
        {R"({"height": 100, "width": 4294967297})", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.parameters);
        sizes.clear();
        LogCapture log;
        editor().onMessageFromWebApp(command("ui-global", "set-window-size", row.parameters));
        if (row.size) {
            EXPECT_EQ(sizes, std::vector<EditorWindowSize>{*row.size});
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(sizes.empty());
            EXPECT_EQ(log.text(), "ERROR: Argument or command conversion error: height and width must be > 0\n");
        }
    }
    EXPECT_TRUE(sent->empty());
}

// The mock is not a TarnProcessor, so the casts in the controller give null. The dump must then
// send nothing, while an rpc command still gets its reply through the tick.
TEST_F(EditorControllerTest, WithoutTheApplicationCoreTheDumpSendsNothingAndTicksOnlyRunCompletions)
{
    // Adds a command that completes at once, because the test needs an rpc operation that does not
    // depend on the core.
    editor().getDispatcher().bindAdditionalTarget([&](communication::ApiBuilder& api) {
        detail::RpcBindOperationStructAsync_<>::bind(
            editor().getReplyChannel(), editor().getRpcService(), api.withKey({"rpc", "probe"}).withParameterNames("rpcid"),
            [](RpcComplete const& complete, RpcIsCancelled const&) { complete("done", {}); });
    });
    LogCapture log;
    editor().onMessageFromWebApp(command("ui-global", "full-state-dump", "{}"));
    // Cancelling an id that no operation uses has no visible effect: no reply, and no line in the
    // log checked below.
    editor().onMessageFromWebApp(command("ui-global", "cancel-rpc", R"({"rpcid": "unknown"})"));
    EXPECT_TRUE(sent->empty());
    editor().onMessageFromWebApp(command("rpc", "probe", R"({"rpcid": "p"})"));
    // The reply is sent by the completion, so it appears during a tick and not during
    // onMessageFromWebApp.
    tickUntil([&] { return !sent->empty(); });
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].path, RecordingChannel::Path::reply);
    EXPECT_EQ(boost::json::parse((*sent)[0].text).at("notification").at("parameters"),
              (boost::json::object{{"rpcid", "p"}, {"result", "done"}}));
    EXPECT_EQ(log.text(), "");

    // Offered to the owner: a message of its own, and "[]" for the settings without the application core.
    sent->clear();
    editor().openFilesPending();
    editor().audioMidiSettingsChanged();
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ(boost::json::parse((*sent)[0].text),
              boost::json::parse(R"([{"domain": "global", "notification": {"action": "openFilesPending", "parameters": {}}}])"));
    // The settings notification is left out for the mock, yet the message is still serialized and
    // sent, which gives the empty array.
    EXPECT_EQ((*sent)[1].text, "[]");
}

// The first message arrives before a callback is set and must be ignored, so the count ends at 1
// and not 2.
TEST_F(EditorControllerTest, ShowCustomAudioSettingsPanelRunsTheCallbackWhenSet)
{
    editor().onMessageFromWebApp(command("ui-global", "showCustomAudioSettingsPanel", "{}"));
    int shown = 0;
    editor().showCustomAudioSettingsPanelCallback = [&] { ++shown; };
    editor().onMessageFromWebApp(command("ui-global", "showCustomAudioSettingsPanel", "{}"));
    EXPECT_EQ(shown, 1);
}

// Follows three operations into destruction: "q" has returned, "h" is running and "queued" waits
// behind it. One reply is expected, for "q".
TEST_F(EditorControllerTest, DestructionStopsTheTickThenFeedbackThenWaitsAndOnlyReturnedOperationsReply)
{
    std::promise<void> holdStarted;
    {
        // Expectations made in this scope must be met in this order. They come before the first
        // editor() because the constructor already makes the first registration.
        testing::InSequence order;
        EXPECT_CALL(*core, registerEditorTimerCallback(testing::Truly([](std::function<void()> const& f) {
            return static_cast<bool>(f);
        })));
        // The destructor's registration, told apart from the constructor's by the function being
        // empty.
        EXPECT_CALL(*core, registerEditorTimerCallback(testing::Truly([](std::function<void()> const& f) {
            return !f;
        })));
        EXPECT_CALL(*core, onSetWireActivityFeedback(false));
    }
    // A plain bool is enough: the worker writes it, and the test reads it after reset(), which has
    // waited for the worker.
    bool holdSawCancel = false;
    editor().getDispatcher().bindAdditionalTarget([&](communication::ApiBuilder& api) {
        auto const reply = editor().getReplyChannel();
        auto& service = editor().getRpcService();
        detail::RpcBindOperationStructAsync_<>::bind(
            reply, service, api.withKey({"rpc", "quick"}).withParameterNames("rpcid"),
            [](RpcComplete const& complete, RpcIsCancelled const&) { complete("quick", {}); });
        // Runs until it sees itself cancelled, which only destruction does here.
        detail::RpcBindOperationStructAsync_<>::bind(
            reply, service, api.withKey({"rpc", "hold"}).withParameterNames("rpcid"),
            [&](RpcComplete const& complete, RpcIsCancelled const& isCancelled) {
                // Tells the test thread that the worker is inside this operation. set_value may be
                // called once per promise, so "hold" is sent a single time.
                holdStarted.set_value();
                while (!isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                holdSawCancel = true;
                // Completes although it was cancelled; the checks below expect no reply for it.
                complete("hold", {});
            });
    });
    editor().onMessageFromWebApp(command("rpc", "quick", R"({"rpcid": "q"})"));
    editor().onMessageFromWebApp(command("rpc", "hold", R"({"rpcid": "h"})"));
    // Stands behind "hold", which does not end before cancellation, so it has not started when
    // destruction begins.
    editor().onMessageFromWebApp(command("rpc", "quick", R"({"rpcid": "queued"})"));
    // The operations run one after another, so a started "hold" means "quick" is done. No tick has
    // run yet, which is why nothing has been sent.
    holdStarted.get_future().wait(); // "q" has returned; its reply waits for a tick
    EXPECT_TRUE(sent->empty());
    // Cancels "hold", waits for the worker, then sends the outstanding reply while the channel
    // still exists.
    controller.reset();
    EXPECT_TRUE(holdSawCancel);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].path, RecordingChannel::Path::reply);
    EXPECT_EQ(boost::json::parse((*sent)[0].text).at("notification").at("parameters"),
              (boost::json::object{{"rpcid", "q"}, {"result", "quick"}}));
}

/// The controller's table as `dumpProtocol` writes it, read back by Boost.JSON
/// and, where it is installed, by jq.
TEST_F(EditorControllerTest, TheProtocolDescriptionHoldsTheEditorCommandsOnceEach)
{
    std::ostringstream out;
    editor().getDispatcher().dumpProtocol(out);
    auto const text = out.str();
    // The first newline is also the last character, so the description is a single line that ends
    // with a newline.
    ASSERT_EQ(text.find('\n'), text.size() - 1); // one line
    auto const protocol = boost::json::parse(text).as_array();

    std::set<std::pair<std::string, std::string>> keys;
    std::map<std::string, std::string> rpcCommands; // action -> "name:type[?],..."
    for (auto const& entry : protocol) {
        auto const domain = std::string(entry.at("domain").as_string());
        auto const action = std::string(entry.at("action").as_string());
        // emplace returns false in second when the pair is already there, so a command registered
        // twice fails with its name.
        EXPECT_TRUE(keys.emplace(domain, action).second) << domain << "/" << action;
        // Signatures are collected for the rpc domain and two further actions; other commands
        // count only towards the total and the uniqueness check.
        if (domain == "rpc" || action == "set-window-size" || action == "cancel-rpc") {
            std::string parameters;
            for (auto const& p : entry.at("parameters").as_array())
                parameters += std::string(p.at("name").as_string()) + ":" + std::string(p.at("type").as_string()) +
                              (p.at("optional").as_bool() ? "?" : "") + ",";
            rpcCommands[domain + "/" + action] = parameters;
        }
    }
    // The sum is 46, the number jq has to find again at the end of the test.
    EXPECT_EQ(protocol.size(), 35u + 11u);
    std::map<std::string, std::string> const expected = {
        {"ui-global/set-window-size", "height:int64_t,width:int64_t,"},
        {"ui-global/cancel-rpc", "rpcid:string,"},
        {"rpc/release-instrument",
         "rpcid:string,instrumentID:string,patches:array,performanceUI:object,uriMap:array,keyset:array,"
         "lineageID:string,revision:int64_t,"},
        {"rpc/remap-asset-uris", "rpcid:string,instrumentID:string,uriMap:array,"},
        {"rpc/relocate-factory-folder", "rpcid:string,targetPath:string,"},
        {"rpc/release-presets", "rpcid:string,presetPaths:array,keyset:array,"},
        {"rpc/scan-folder",
         "rpcid:string,root:string,fileExtensions:array,includeFolders:bool,depth:int64_t,format:string?,"},
        {"rpc/compress-instrument", "rpcid:string,curUserID:string,instrumentID:string,"},
        {"rpc/scan-factory-folder", "rpcid:string,root:string,fileExtensions:array,includeFolders:bool,depth:int64_t,"},
        {"rpc/write-textual-data", "rpcid:string,filename:string,location:string,payload:string,"},
        {"rpc/update-instrument-meta", "rpcid:string,instrumentID:string,key:string,value:string,"},
    };
    EXPECT_EQ(rpcCommands, expected);

    // A nonzero status means the shell did not find jq. The test is then reported as skipped, but
    // the checks above have already run.
    if (std::system("command -v jq >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "jq is not installed";
    Morvel::Testing::TemporaryDirectory folder;
    auto const file = folder / "protocol.json";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before jq opens it.
    std::ofstream(file.c_str()) << text;
    // The filter prints three lines: the number of entries, the number of distinct domain and
    // action pairs, and the name of the first parameter of the first rpc command. -r prints that
    // name without quotes.
    std::FILE* jq = ::popen(("jq -r 'length, (map(.domain + \"/\" + .action) | unique | length), "
                             "(map(select(.domain == \"rpc\"))[0].parameters[0].name)' " + file.string())
                                .c_str(),
                            "r");
    ASSERT_NE(jq, nullptr);
    std::string read;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, jq) != nullptr)
        read += buffer;
    // pclose waits for jq and returns its exit status, so a syntax error in the description shows
    // up here.
    EXPECT_EQ(::pclose(jq), 0);
    // Equal counts mean that no pair occurs twice, as seen by a second JSON parser.
    EXPECT_EQ(read, "46\n46\nrpcid\n");
}

/// Each "rpc" command of the controller, through the intake, calls exactly
/// its operation of the core with the converted parameters and answers at a
/// later tick with the operation's result; a success that rewrote the loaded
/// instrument reloads it after the reply.
TEST_F(EditorControllerTest, EachRpcCommandCallsItsOperationAndAnswersItsResult)
{
    using Core = MockTarnProcessor;
    using UriMap = TarnProcessorInterface::UriMap;
    Morvel::Testing::TemporaryDirectory folder;
    // Gives both scan rows one file to find, in a folder that exists on disk.
    std::ofstream((folder / "Kick.wav").c_str()) << "RIFF";
    auto const root = folder.path().string();
    using Application::ProjectContext;
    // Makes "I" the loaded instrument. Rows that name "I" can expect a reload, while "other" must
    // not cause one.
    ProjectContext::LoadedInstrumentContext loaded;
    loaded.id = "I";
    ProjectContext const context(std::move(loaded));
    // A later ON_CALL takes precedence over the one in the fixture, so the controller now sees
    // this context.
    ON_CALL(*core, projectContext()).WillByDefault(testing::ReturnRef(context));
    auto const success = boost::json::parse(R"({"success": true})");

    struct Row {
        char const* action;
        std::string parameters;
        std::function<void(Core&)> expect;
        // A function and not a value, because scan results contain the temporary path and are
        // searched for a name instead of compared.
        std::function<void(boost::json::value const&)> checkResult;
    };
    // Captures the expected value by copy, as the returned check outlives this call.
    auto const is = [](boost::json::value expected) {
        return [expected](boost::json::value const& result) { EXPECT_EQ(result, expected); };
    };
    std::vector<Row> const rows = {
        {"release-instrument",
         R"({"instrumentID": "I", "patches": ["p1", "p2"], "performanceUI": {"v": 1}, "uriMap": [{"from": "a", "to": "b"}],
             "keyset": [{"kid": "k", "d": "secret"}], "lineageID": "L", "revision": 7})",
         [](Core& c) {
             testing::InSequence order;
             // The arguments arrive converted: uriMap as pairs, patches as strings and revision as
             // an integer, while the key set is passed on as JSON text.
             EXPECT_CALL(c, releaseFactoryInstrument("I", UriMap{{"a", "b"}}, std::vector<std::string>{"p1", "p2"},
                                                     testing::HasSubstr("\"kid\":\"k\""), boost::json::object{{"v", 1}},
                                                     "L", 7));
             EXPECT_CALL(c, reloadCurrentProjectFromDisk()); // "I" is the loaded instrument
         },
         is(success)},
        {"remap-asset-uris", R"({"instrumentID": "other", "uriMap": [{"from": "a", "to": "b"}]})",
         [](Core& c) {
             EXPECT_CALL(c, remapSampleUrisForInstrument("other", UriMap{{"a", "b"}}));
             EXPECT_CALL(c, reloadCurrentProjectFromDisk()).Times(0); // not the loaded one
         },
         is(success)},
        {"relocate-factory-folder", R"({"targetPath": "/new/place"})",
         [](Core& c) { EXPECT_CALL(c, relocateFactoryDir(boost::filesystem::path("/new/place"))); }, is(success)},
        {"release-presets", R"({"presetPaths": ["a.preset"], "keyset": [{"kid": "k"}]})",
         [](Core& c) {
             EXPECT_CALL(c, releaseFactoryPresets(std::vector<std::string>{"a.preset"}, testing::HasSubstr("\"k\"")));
         },
         is(success)},
        {"scan-folder",
         R"({"root": ")" + root + R"(", "fileExtensions": [".wav"], "includeFolders": false, "depth": 0})",
         [](Core&) {},
         [](boost::json::value const& result) {
             ASSERT_TRUE(result.is_array());
             EXPECT_NE(boost::json::serialize(result).find("Kick.wav"), std::string::npos) << result;
         }},
        {"compress-instrument", R"({"curUserID": "u", "instrumentID": "I"})",
         [](Core& c) {
             testing::InSequence order;
             EXPECT_CALL(c, compressInstrument(_, "u", "I"));
             EXPECT_CALL(c, reloadCurrentProjectFromDisk());
         },
         is(success)},
        // A failure answers its text and reloads nothing, though the instrument is the loaded one.
        {"compress-instrument", R"({"curUserID": "u", "instrumentID": "I"})",
         [](Core& c) {
             // The exception replaces the normal return; the Times(0) set in the loop then catches
             // any reload.
             EXPECT_CALL(c, compressInstrument(_, "u", "I")).WillOnce(testing::Throw(std::runtime_error("disk full")));
         },
         is(boost::json::parse(R"({"success": false, "error": "disk full"})"))},
        {"scan-factory-folder", R"({"root": "factory://db/", "fileExtensions": [".wav"], "includeFolders": false, "depth": 0})",
         [root](Core& c) { EXPECT_CALL(c, factoryContentDir()).WillOnce(testing::Return(boost::filesystem::path(root))); },
         [](boost::json::value const& result) {
             EXPECT_NE(boost::json::serialize(result).find("factory://db/Kick.wav"), std::string::npos) << result;
         }},
        // The core here is not the application's own, which alone writes text files.
        {"write-textual-data", R"({"filename": "a.txt", "location": "Project", "payload": "x"})", [](Core&) {},
         is(false)},
        {"update-instrument-meta", R"({"instrumentID": "I", "key": "name", "value": "V"})",
         [](Core& c) {
             testing::InSequence order;
             EXPECT_CALL(c, updateInstrumentMetadata("I", "name", "V"));
             // This command reloads the metadata, not the project, and its success object also
             // carries an empty error text.
             EXPECT_CALL(c, reloadInstrumentMetadataFromDisk());
         },
         is(boost::json::parse(R"({"success": true, "error": ""})"))},
    };
    editor();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.action);
        // Settles the expectations of the row before; those of the last row are checked when the
        // mock is destroyed.
        testing::Mock::VerifyAndClearExpectations(core.get());
        // By default a row may not reload anything. Rows that expect a reload add a newer
        // expectation, which gmock prefers.
        EXPECT_CALL(*core, reloadCurrentProjectFromDisk()).Times(0);
        EXPECT_CALL(*core, reloadInstrumentMetadataFromDisk()).Times(0);
        row.expect(*core);
        sent->clear();
        auto parameters = boost::json::parse(row.parameters).as_object();
        // The action doubles as the rpcid, so the reply shows which command it belongs to.
        parameters["rpcid"] = row.action;
        LogCapture log;
        editor().onMessageFromWebApp(command("rpc", row.action, boost::json::serialize(parameters)));
        // The completion replies and then runs its follow-up within the same tick, so an expected
        // reload has happened by the time this returns.
        tickUntil([&] { return !sent->empty(); });
        ASSERT_EQ(sent->size(), 1u);
        EXPECT_EQ((*sent)[0].path, RecordingChannel::Path::reply);
        auto const reply = boost::json::parse((*sent)[0].text);
        EXPECT_EQ(reply.at("notification").at("parameters").at("rpcid"), row.action);
        row.checkResult(reply.at("notification").at("parameters").at("result"));
        // Holds for the "disk full" row as well: its failure object did not come by way of
        // logEscapedRpcFailure, which would have logged an error.
        EXPECT_EQ(log.text(), "");
    }
}

// An exception from the scan takes the path through runRpcWork: the logged text also becomes the
// error of the reply. A second scan with the same rpcid must then work normally.
TEST_F(EditorControllerTest, AScanThatThrowsIsAnsweredWithTheFailureObjectAndItsIdIsFreeAgain)
{
    Morvel::Testing::TemporaryDirectory folder;
    auto const scan = [&](char const* extensions) {
        return command("rpc", "scan-folder",
                       R"({"rpcid": "s", "root": ")" + folder.path().string() + R"(", "fileExtensions": )" + extensions +
                           R"(, "includeFolders": true, "depth": 0})");
    };
    LogCapture log;
    // A number stands where a file extension is expected, and the scan throws on it.
    editor().onMessageFromWebApp(scan("[7]"));
    tickUntil([&] { return !sent->empty(); });
    auto const reply = boost::json::parse((*sent)[0].text);
    auto const& result = reply.at("notification").at("parameters").at("result").as_object();
    EXPECT_EQ(result.at("success"), false);
    auto const text = std::string(result.at("error").as_string());
    EXPECT_FALSE(text.empty());
    // Comparing the whole log shows that the failure is logged once and with the text the web app
    // receives.
    EXPECT_EQ(log.text(), "ERROR: Failure while executing {'rpc', 'scan-folder'}: " + text + "\n");

    sent->clear();
    // No extensions and an empty folder still give an array, which tells a normal answer from the
    // failure object.
    editor().onMessageFromWebApp(scan("[]"));
    tickUntil([&] { return !sent->empty(); });
    EXPECT_TRUE(boost::json::parse((*sent)[0].text).at("notification").at("parameters").at("result").is_array());
}

// ---------------------------------------------------------------------------
// Private keys never reach a log record nor the log file.

struct LogFile {
    Morvel::Testing::TemporaryDirectory folder;
    // The folder is already constructed when this body runs, so the logger gets an existing
    // directory to write to.
    LogFile() { Logging::LoggerInit::Initialise(Logging::SetupType::Standalone, folder.path().string()); }
    std::string contents() const
    {
        // Without the flush, records still held in a buffer would be missing from the text that is
        // read.
        boost::log::core::get()->flush();
        std::string all;
        // Searches subfolders too, so the test does not depend on the names or layout the logger
        // chooses.
        for (auto const& entry : boost::filesystem::recursive_directory_iterator(folder.path().string()))
            if (boost::filesystem::is_regular_file(entry.path())) {
                std::ifstream in(entry.path().string());
                all.append(std::istreambuf_iterator<char>(in), {});
            }
        return all;
    }
};

// Sends freshly generated key sets through well-formed and broken messages, then searches both the
// captured records and the log file for pieces of the private parts.
TEST_F(EditorControllerTest, KeySetsReachNoLogRecordAndNoLogFile)
{
    // Static, so the folder stays until the program ends and logging after this test still has its
    // directory.
    static LogFile logFile;
    constexpr std::array<std::string_view, 2> ids{Persistency::Keys::instrumentFactoryKeyId,
                                                  Persistency::Keys::presetFactoryKeyId};
    auto const deployment = Persistency::Keys::generateKeyDeployment(ids);
    auto const parsed = boost::json::parse(deployment.signingKeySet.view());
    // Accepts the key set as a bare array or as an object with a "keys" member.
    auto const& keys = parsed.is_array() ? parsed.as_array() : parsed.at("keys").as_array();
    std::vector<std::string> secrets;
    // In a JSON Web Key "d" is the private part; the other members may appear in a log without
    // failing the test.
    for (auto const& key : keys)
        secrets.emplace_back(key.at("d").as_string());
    // With no secrets the search at the end would pass without comparing anything.
    ASSERT_FALSE(secrets.empty());
    auto const keySet = boost::json::serialize(keys);

    // The revision is inserted as raw JSON, so "3" gives a number and "\"three\"" a string that
    // cannot be converted.
    auto const release = [&](std::string const& revision) {
        return command("rpc", "release-instrument",
                       R"({"rpcid": "r", "instrumentID": "I", "patches": [], "performanceUI": {}, "uriMap": [],
                           "keyset": )" + keySet + R"(, "lineageID": "L", "revision": )" + revision + "}");
    };
    auto const presets =
        command("rpc", "release-presets", R"({"rpcid": "p", "presetPaths": ["a"], "keyset": )" + keySet + "}");
    auto const property = command("module", "changeProperty", R"({"instanceID": "i", "propertyID": "p", "value": 1})");
    // Covers different ways a key set can meet the log. Cutting the last 20 characters leaves JSON
    // that is not closed, and the last message parses as JSON but has no command.
    std::string const messages[] = {
        release("3"),                                      // well formed
        presets,                                           // well formed
        release("3").substr(0, release("3").size() - 20), // not JSON
        release("\"three\""),                              // a bad parameter
        "[" + release("3") + ", " + property + "]",        // a refused batch
        "[" + presets + ", " + presets + "]",              // a refused batch
        R"({"domain": "rpc", "keyset": )" + keySet + "}",  // JSON, not a command
    };
    LogCapture log;
    // Removes the global filter, so records of low severity are captured and searched too.
    boost::log::core::get()->reset_filter(); // every severity
    for (auto const& message : messages)
        editor().onMessageFromWebApp(message);
    controller.reset(); // the works have run and replied
    std::string const captured = log.text();
    std::string const written = logFile.contents();
    // Shows that both the capture and the file received lines; otherwise finding no secret would
    // prove nothing.
    EXPECT_NE(captured.find("Received malformed message from frontend"), std::string::npos);
    EXPECT_NE(written.find("Received malformed message from frontend"), std::string::npos);
    // Looks for pieces of 16 characters, each starting 8 after the one before, so that a shortened
    // secret is found too. With 43 characters, at takes 0, 8, 16 and 24; 32 + 16 is 48 and ends
    // the loop.
    for (auto const& secret : secrets)
        for (std::size_t at = 0; at + 16 <= secret.size(); at += 8) {
            auto const part = secret.substr(at, 16);
            EXPECT_EQ(captured.find(part), std::string::npos) << part;
            EXPECT_EQ(written.find(part), std::string::npos) << part;
        }
}

} // namespace
