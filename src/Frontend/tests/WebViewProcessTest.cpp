// The real web-view process (WebKitGTK) under an Xvfb server that the suite
// starts itself: the stand-in page from the app scheme, the bridge both ways,
// range requests, the navigation rule, external links, the own-origin check and
// the end of the process. Every wait is bounded; nothing asserts on timing.

#include "Frontend/EmbeddedWebApp.h"
#include "Frontend/ViewProcessHost.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"
#include "Platform/Platform.h"

#include "Frontend/Testing/LogCapture.h"
#include "Frontend/Testing/TestMessageThread.h"
#include "Frontend/Testing/XvfbEnvironment.h"

#include <gtest/gtest.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include <signal.h>

namespace
{
using namespace Vesk::Frontend;
namespace fs = boost::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;


// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it; the variable exists only to make the call happen.
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Testing::Xvfb);

// One float and one bool parameter, which the page shows as a slider and a checkbox.
const json::value dump = json::parse(R"([{"domain":"module","notification":{"action":"instanceAdded","parameters":{
    "instance":{"instanceID":"synth1","moduleName":"Wave synth","parameters":[
      {"parameterID":"gain","parameterName":"Gain","type":"float","value":0.25,"min":0,"max":2,"displayValue":"0.5"},
      {"parameterID":"mute","parameterName":"Mute","type":"bool","value":true,"displayValue":"on"}]}}}}])");

class WebViewProcess : public ::testing::Test
{
protected:
    // Starts a view process for each test and returns once the start page has asked for its first
    // state. The order matters: the bridge needs the host, and both must exist before the page is
    // loaded, or its first message would find no handler.
    void SetUp() override
    {
        // Skipping leaves `SetUp` here, but GoogleTest still calls `TearDown`, which therefore has
        // to cope with an empty `root_` and no host.
        if (!Testing::Xvfb::running)
            GTEST_SKIP() << "Xvfb could not be started";
        root_ = fs::temp_directory_path() / fs::unique_path("webview-%%%%-%%%%");
        fs::create_directories(root_ / "project");
        fs::ofstream(root_ / "project" / "data.bin", std::ios::binary) << std::string(1000, 'x');

        // Each function owns a copy of its path, as it is called long after `SetUp` has returned.
        // Only the project folder is really created.
        const auto folder = [this](const char* name) { return [path = (root_ / name).string()] { return path; }; };
        resolver_ = makeWebAppResolver("veskd", folder("factory"), folder("user"), folder("instruments"));
        resolver_->setProjectRoot(root_ / "project");

        ViewProcessOptions options{MORVEL_WEBVIEW_EXECUTABLE, root_ / "data",
                                   {// The engine's own leaks at exit are not the view process's faults.
                                    "ASAN_OPTIONS=detect_leaks=0"},
                                   {}};
        // The handlers only note what happened in members; the tests wait on those through
        // `runUntil`.
        ViewProcessHost::Events events;
        events.plugWindow = [this](unsigned long id) { plugWindow_ = id; };
        events.loadFinished = [this](const std::string& uri) { loaded_.push_back(uri); };
        events.ended = [this] { ended_ = true; };
        host_.emplace(options, resolver_->impl(), messageThread_.poster(), events);
        // The bridge keeps using the host, so it is made after it and taken down before it.
        bridge_.emplace(*host_, [this](std::string text) { onMessage(std::move(text)); });
        host_->loadUrl(startPageUrl);
        ASSERT_TRUE(messageThread_.runUntil([this] { return commandCount("full-state-dump") == 1; }))
            << "the page never asked for the full state dump";
        // Throws away the records of the start-up, so that a test compares only what it caused
        // itself.
        log_.take();
    }

    // Also runs after a skipped or failed `SetUp`. The bridge goes before the host it refers to,
    // and the folder is removed once the host is gone; the error code keeps a failed removal from
    // throwing.
    void TearDown() override
    {
        bridge_.reset();
        host_.reset();
        boost::system::error_code ignored;
        if (!root_.empty())
            fs::remove_all(root_, ignored);
    }

    // The controller's part: answer the dump request and the pending-files rpc at once.
    void onMessage(std::string text)
    {
        const auto value = json::parse(text);
        // Answers to `ask` come over the same bridge as real commands. They are set apart here, so
        // they count neither in `commands_` nor in `commandCount`.
        if (const auto* probe = value.as_object().if_contains("probe"))
        {
            probes_.push_back(*probe);
            return;
        }
        // Stored before the reply is sent, so a test that sees the count rise finds the command in
        // `commands_`. The reply repeats the request's `rpcid`, by which the page can match the
        // two.
        commands_.push_back(value);
        const auto& command = value.at("command");
        if (command.at("action") == "full-state-dump")
            bridge_->sendToWebApp(json::serialize(dump));
        else if (command.at("action") == "take-pending-open-files")
            bridge_->replyToWebApp(json::serialize(json::value{
                {"domain", "rpc"},
                {"notification",
                 {{"action", "completed"},
                  {"parameters", {{"rpcid", command.at("parameters").at("rpcid")}, {"result", json::array()}}}}}}));
    }

    // Expects every stored command to have an "action"; `at` throws on one that lacks it.
    std::size_t commandCount(std::string_view action) const
    {
        return std::size_t(std::count_if(commands_.begin(), commands_.end(),
                                          [&](const json::value& c) { return c.at("command").at("action") == json::value(json::string(action)); }));
    }

    // Evaluates the expression (awaited, so it may be a promise) in the page and
    // gives its value as the page posts it back.
    json::value ask(const std::string& expression)
    {
        // The answer is the first probe to arrive after this point. That is why calls to `ask`
        // must follow one another and not overlap.
        const auto before = probes_.size();
        // An exception in the page becomes an "error: ..." string, so the failed comparison shows
        // its text. `undefined` is turned into `null` because `JSON.stringify` would leave the key
        // out, and `onMessage` would then take the answer for a command.
        host_->executeScript("(async () => { let v; try { v = await (" + expression +
                             "); } catch (e) { v = 'error: ' + e; }"
                             " window.webkit.messageHandlers.sendToEngine.postMessage(JSON.stringify({probe: v === undefined ? null : v})); })()");
        // If the page is gone or its promise never settles, this gives up and returns a value that
        // no test expects.
        if (!messageThread_.runUntil([&] { return probes_.size() > before; }))
            return "no answer";
        return probes_[before];
    }

    fs::path root_;
    // Declared before the host, which posts its events to it, so that it is destroyed after the
    // host.
    Testing::MessageThread messageThread_;
    Testing::LogCapture log_;
    std::shared_ptr<WebAppResolver> resolver_;
    std::optional<ViewProcessHost> host_;
    std::optional<WebMessageIntegration> bridge_;
    unsigned long plugWindow_ = 0;
    std::vector<std::string> loaded_;
    bool ended_ = false;
    std::vector<json::value> commands_, probes_;
};

TEST_F(WebViewProcess, TheStandInPageDrivesTheInstrumentThroughTheBridge)
{
    EXPECT_NE(plugWindow_, 0u);
    EXPECT_EQ(ask("location.href"), json::value(startPageUrl));
    // The dump reached window.app.update: one control per parameter, at its value.
    EXPECT_EQ(ask("[...document.querySelectorAll('#instance-synth1 input')].map(i => i.type + '=' + "
                  "(i.type === 'checkbox' ? i.checked : i.value))"),
              json::parse(R"(["range=0.25","checkbox=true"])"));

    // A command the page posts is answered through window.app.onReply.
    log_.take();
    // Each `ask` leaves a record of its own in the log, hence the emptying just before; the exact
    // comparison below allows for this command and its reply only.
    host_->executeScript("window.app.post('rpc', 'take-pending-open-files', {rpcid: 'r1'})");
    ASSERT_TRUE(messageThread_.runUntil([&] { return commandCount("take-pending-open-files") == 1; }));
    // `onMessage` replies in the same call that stores the command, so both records are there once
    // the count is 1.
    EXPECT_EQ(log_.take(), "[INFO][<= UI] " + json::serialize(commands_.back()) +
                               "\n[INFO][REPLY] {\"domain\":\"rpc\",\"notification\":{\"action\":\"completed\","
                               "\"parameters\":{\"rpcid\":\"r1\",\"result\":[]}}}\n");
    EXPECT_EQ(ask("window.app.replies"),
              json::parse(R"([{"domain":"rpc","notification":{"action":"completed",
                                "parameters":{"result":[],"rpcid":"r1"}}}])"));

    // A slider sends the parameter command; the value notification moves it back.
    ask("(() => { const i = document.querySelector('#instance-synth1 input[type=range]');"
        " i.value = '0.5'; i.dispatchEvent(new Event('input')); })()");
    ASSERT_TRUE(messageThread_.runUntil([&] { return commandCount("changeParameter") == 1; }));
    // The page sends the number 0.5, though the input element holds it as a string.
    EXPECT_EQ(commands_.back(), json::parse(R"({"domain":"module","command":{"action":"changeParameter",
                                  "parameters":{"instanceID":"synth1","parameterID":"gain","value":0.5}}})"));
    bridge_->sendToWebApp(R"([{"domain":"module","notification":{"action":"parameterChanged","parameters":
        {"instanceID":"synth1","parameterID":"gain","value":0.75,"displayValue":"1.5"}}}])");
    // Scripts run in the order they are handed over, so the notification has been applied before
    // this question is answered.
    EXPECT_EQ(ask("document.querySelector('#instance-synth1 input[type=range]').value"), json::value("0.75"));

    // The keyboard sends note commands.
    ask("(() => { const k = document.querySelector('#keyboard .white');"
        " k.dispatchEvent(new MouseEvent('mousedown')); k.dispatchEvent(new MouseEvent('mouseup')); })()");
    // Waits for the second of the two notes; the first, `NoteOn`, is then the last command but
    // one.
    ASSERT_TRUE(messageThread_.runUntil([&] { return commandCount("NoteOff") == 1; }));
    EXPECT_EQ(commands_[commands_.size() - 2].at("command"),
              json::parse(R"({"action":"NoteOn","parameters":{"note":60,"velocity":100,"channel":0}})"));
}

TEST_F(WebViewProcess, RangeRequestsAndTheModuleBundleComeFromTheAppScheme)
{
    // Fetches through the page itself, so the `Range` header travels through WebKit and back. The
    // result is status, `Content-Range` and the length of the body received.
    const auto fetchRow = [&](const std::string& range) {
        return ask("fetch('/resources/data.bin', {headers: {Range: '" + range +
                   "'}}).then(async r => [r.status, r.headers.get('Content-Range'), (await r.text()).length])");
    };
    EXPECT_EQ(fetchRow("bytes=0-99"), json::parse(R"([206, "bytes 0-99/1000", 100])"));
    // The file has 1000 bytes, so its last offset is 999 and this range reaches one byte too far.
    EXPECT_EQ(fetchRow("bytes=900-1000"), json::parse(R"([416, "bytes */1000", 0])"));
    EXPECT_EQ(fetchRow("bytes=100-"), json::parse(R"([416, "bytes */1000", 0])"));
    EXPECT_EQ(ask("fetch('/resources/data.bin').then(r => [r.status, r.headers.get('Content-Type')])"),
              json::parse(R"([200, "application/octet-stream"])"));
    EXPECT_EQ(ask("fetch('/resources/missing.bin').then(r => r.status)"), json::value(404));

    // The page's script is a module script, and a route without a file gets the index page.
    EXPECT_EQ(ask("document.querySelector('script[type=module]').src"),
              json::value("app://morvel.invalid/assets/" + std::string(embeddedMainBundleName())));
    EXPECT_EQ(ask("typeof window.app.update"), json::value("function"));
    // "marker" is an id in the index page, which shows that the fallback gave that page and not
    // just some answer with status 200.
    EXPECT_EQ(ask("fetch('/some/route').then(async r => [r.status, (await r.text()).includes('id=\"marker\"')])"),
              json::parse("[200, true]"));
}

// A file of several body pieces arrives whole, a file far larger than memory
// gets its refusal or the range asked for, and the page goes on loading. (A
// FIFO's refusal is shown where a request that waited could be released.)
TEST_F(WebViewProcess, LargeAndSpecialFilesGetWholeBodiesOrRefusals)
{
    // 3 × 262144 + 7 = 786439 bytes, so the body takes several pieces, the last of them very
    // short.
    std::string big(3 * (std::size_t(256) << 10) + 7, '\0');
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < big.size(); ++i)
    {
        big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        // The page adds up the bytes it received by the same rule. The sum is at most 786439 × 255
        // = 200541945, which JavaScript numbers hold exactly.
        sum = (sum + static_cast<unsigned char>(big[i])) % 1000000007;
    }
    fs::ofstream(root_ / "project" / "big.bin", std::ios::binary) << big;
    fs::ofstream(root_ / "project" / "huge.bin").close();
    // Gives the empty file a length of 4 TiB (4398046511104 bytes) without writing data.
    fs::resize_file(root_ / "project" / "huge.bin", 4ull << 40);

    EXPECT_EQ(ask("fetch('/resources/big.bin').then(async r => [r.status, (await r.arrayBuffer()).byteLength])"),
              json::parse("[200, " + std::to_string(big.size()) + "]"));
    EXPECT_EQ(ask("fetch('/resources/big.bin').then(async r => "
                  "new Uint8Array(await r.arrayBuffer()).reduce((a, b) => (a + b) % 1000000007, 0))"),
              json::value(sum));
    EXPECT_EQ(ask("fetch('/resources/huge.bin').then(async r => [r.status, r.headers.get('Content-Type'),"
                  " (await r.text()).startsWith('This resource is larger than one response may carry')])"),
              json::parse(R"([500, "text/plain; charset=utf-8", true])"));
    // The last 104 bytes: 4398046511103 - 4398046511000 + 1. The offsets are far beyond 32 bits,
    // so they must keep their full width on the whole way.
    EXPECT_EQ(ask("fetch('/resources/huge.bin', {headers: {Range: 'bytes=4398046511000-4398046511103'}})"
                  ".then(async r => [r.status, r.headers.get('Content-Range'), (await r.arrayBuffer()).byteLength])"),
              json::parse(R"([206, "bytes 4398046511000-4398046511103/4398046511104", 104])"));
    // A small file fetched afterwards shows that the refusal and the large body have not blocked
    // the connection.
    EXPECT_EQ(ask("fetch('/resources/data.bin').then(async r => (await r.text()).length)"), json::value(1000));
}

TEST_F(WebViewProcess, ThePageStaysAndOnlyExternalLinksOpenOutside)
{
    std::vector<std::string> launched;
    // The launcher belongs to the whole process, so no browser is opened while this one is in
    // place. The last argument is the URL.
    const auto previous = Vesk::Platform::setLauncher([&](const std::vector<std::string>& argv) {
        launched.push_back(argv.back());
    });

    // Refused navigations leave the page where it is and its script running.
    for (const char* target : {"app://other.invalid/index.html", "https://example.invalid/", "file:///etc/hostname"})
        EXPECT_EQ(ask(std::string("new Promise(done => { location.href = '") + target +
                      "'; setTimeout(() => done(location.href), 300); })"),
                  json::value(startPageUrl))
            << target;

    // New-window requests reach the plug-in; only the external-link scheme opens, as https.
    host_->executeScript("window.open('https://example.invalid/plain');"
                         "window.open('morvel-external-link://example.invalid/a?b#c');"
                         "const a = document.createElement('a'); a.href = 'morvel-external-link://example.invalid/link';"
                         " a.target = '_blank'; document.body.append(a); a.click();");
    // Three windows or links are requested but only two launches are expected: the plain https one
    // is not opened.
    EXPECT_TRUE(messageThread_.runUntil([&] { return launched.size() == 2; }));
    EXPECT_EQ(launched, (std::vector<std::string>{"https://example.invalid/a?b#c", "https://example.invalid/link"}));
    EXPECT_EQ(ask("location.href"), json::value(startPageUrl));
    // The launcher refers to the local `launched`, so it has to be replaced before the test ends.
    // The checks above are `EXPECT`s for that reason as well: an `ASSERT` would return before this
    // line.
    Vesk::Platform::setLauncher(previous);
}

TEST_F(WebViewProcess, APageOfAnotherOriginCommandsNothing)
{
    // The state-dump request is one that `onMessage` would store and answer, so an accepted
    // message would show up as a higher count.
    const auto commandsBefore = commands_.size();
    const std::string post = "window.webkit.messageHandlers.sendToEngine.postMessage("
                             "JSON.stringify({domain: 'ui-global', command: {action: 'full-state-dump'}}))";
    // The page posts once by itself while loading; the script run after the load posts a second
    // time. Both come from the foreign origin, which is why two warnings are expected.
    host_->sendFrame(FrameKind::loadHtmlForTesting, {"<script>" + post + "</script>", "https://example.invalid/"});
    ASSERT_TRUE(messageThread_.runUntil([&] { return !loaded_.empty() && loaded_.back() == "https://example.invalid/"; }));
    host_->executeScript(post);
    const std::string warning = "[WARN][] Message from unexpected origin dropped: https://example.invalid\n";
    std::string log;
    EXPECT_TRUE(messageThread_.runUntil([&] {
        // `take` empties the log, and the warnings may arrive in separate rounds, so they are
        // collected here until both are complete.
        log += log_.take();
        return log == warning + warning;
    })) << log;
    EXPECT_EQ(commands_.size(), commandsBefore);
}

TEST_F(WebViewProcess, AnEndedViewProcessIsReportedOnceAndTheHostClosesCleanly)
{
    // SIGKILL cannot be caught, so the process has no chance to say goodbye and the host must
    // notice the end by itself.
    ASSERT_EQ(::kill(host_->processId(), SIGKILL), 0);
    ASSERT_TRUE(messageThread_.runUntil([&] { return ended_; }));
    const auto log = log_.take();
    // One newline means one record, and `rfind` with position 0 tests whether the log starts with
    // the error tag.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.rfind("[ERROR][] ", 0), 0u) << log;
    // Scripts sent to the ended process are lost without harm.
    bridge_->pushToWebApp("[]");
    // Closed here and not only in `TearDown`, so that the log can be checked afterwards: closing
    // must not report the end again. `pushToWebApp` was used above because it leaves no record of
    // its own.
    bridge_.reset();
    host_.reset();
    EXPECT_EQ(log_.take(), "");
}
} // namespace
