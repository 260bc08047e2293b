// The three rpc binders over the real asynchronous service: what runs, what
// is answered, when, and what an escaping exception becomes.

#include "Application/RpcBinder.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "communication/Commands.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Vesk;
using namespace Vesk::Application;
using detail::RpcBindOperationStructAsync_;
using LogCapture = Morvel::Testing::LogCapture<Logging::SeverityLevel>;

/// The reply the page expects for `id` and `result`, parsed independently.
boost::json::value expectedReply(std::string const& id, boost::json::value result)
{
    // Built as a value and not as text, so a comparison with a parsed reply does not depend on
    // whitespace or member order.
    return boost::json::object{
        {"domain", "rpc"},
        {"notification", boost::json::object{{"action", "completed"},
                                             {"parameters", boost::json::object{{"rpcid", id}, {"result", result}}}}}};
}

// `invoke` parses and dispatches a command on the test's thread, the service's worker runs the
// operation, and a tick on the test's thread delivers the reply into `replies`. That vector
// therefore needs no lock, while values the worker shares with a test need an atomic, a promise or
// a completed drain.
class RpcBinderTest : public testing::Test {
protected:
    /// Registers "rpc"/`action` with one string parameter "name" on the worker.
    void bindAsync(std::string const& action,
                   std::function<void(RpcComplete const&, RpcIsCancelled const&, std::string const&)> operation)
    {
        // The template list names only the types after "rpcid"; the binder reads that one itself,
        // so there is one more parameter name than there are types.
        RpcBindOperationStructAsync_<std::string>::bind(
            reply, service, api.withKey({"rpc", action}).withParameterNames("rpcid", "name"), std::move(operation));
    }

    void invoke(std::string const& action, std::string const& parameters)
    {
        // Goes through the real protocol parser, so `parameters` must be JSON text. A failed
        // assertion here leaves only this helper, not the test that called it.
        auto const commands = communication::Protocol::parseCommand(
            R"({"domain": "rpc", "command": {"action": ")" + action + R"(", "parameters": )" + parameters + "}}");
        ASSERT_EQ(commands.size(), 1u);
        Dispatcher_detail::invokeCommand(api.actions, commands.front().key, commands.front().parameters);
    }

    /// Ticks until `done` holds; fails after a generous bound.
    void tickUntil(std::function<bool()> const& done)
    {
        // The bound keeps a lost reply from hanging the run. `done` is evaluated once more by the
        // final assertion, so it must be repeatable.
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            service.onTimer();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done());
    }

    /// Runs a last operation and ticks until it is answered: every earlier
    /// work has then returned and its completion has run.
    void drain()
    {
        // A new id per call, as one still in use would be ignored and the wait would then run into
        // its time limit.
        std::string const id = "sentinel-" + std::to_string(sentinels++);
        invoke("sentinel", R"({"rpcid": ")" + id + R"(", "name": ""})");
        tickUntil([&] { return !replies.empty() && replies.back().find(id) != std::string::npos; });
        // Removes the sentinel's own reply, so that tests see just the replies of their own
        // operations.
        replies.pop_back();
    }

    std::vector<boost::json::value> parsedReplies() const
    {
        std::vector<boost::json::value> parsed;
        for (auto const& text : replies)
            parsed.push_back(boost::json::parse(text));
        return parsed;
    }

    // Also called directly by the exception test, which needs the sentinel again after replacing
    // `api`.
    void SetUp() override
    {
        bindAsync("sentinel", [](RpcComplete const& complete, RpcIsCancelled const&, std::string const&) {
            complete(true, {});
        });
    }

    std::vector<std::string> replies;
    ReplyFunction reply = [this](std::string const& text) { replies.push_back(text); };
    communication::ApiBuilder api;
    int sentinels = 0;
    AsyncRpcService service; // last: its destruction waits for the works that use the rest
};

TEST_F(RpcBinderTest, AnswersAtALaterTickWithOneJsonObjectAndRunsTheFollowUpAfterIt)
{
    // Written on the worker and read by the test, hence atomic. `order` is touched only by the
    // follow-up, which runs at a tick on the test's thread, and needs no such care.
    std::atomic<bool> ranOnWorker = false;
    std::vector<std::string> order;
    auto const caller = std::this_thread::get_id();
    bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const& isCancelled, std::string const& name) {
        ranOnWorker = std::this_thread::get_id() != caller;
        EXPECT_FALSE(isCancelled());
        // Reads `replies.back()` when it runs, so the recorded text proves that the reply had
        // already been sent by then.
        complete(boost::json::object{{"name", name}}, [&] { order.push_back("follow-up after " + replies.back()); });
    });
    invoke("op", R"({"rpcid": "a", "name": "Kick"})");
    EXPECT_TRUE(replies.empty()); // nothing is answered inside the command
    tickUntil([&] { return !order.empty(); });
    EXPECT_TRUE(ranOnWorker);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(boost::json::parse(replies[0]), expectedReply("a", boost::json::object{{"name", "Kick"}}));
    EXPECT_EQ(order, std::vector<std::string>{"follow-up after " + replies[0]});
}

TEST_F(RpcBinderTest, ACommandWhoseIdStillRunsIsNeitherRunNorAnswered)
{
    std::promise<void> gate;
    // Shared so that several runs can wait on it. Once the gate is open it stays open, which lets
    // the third command below pass straight through.
    auto const open = gate.get_future().share();
    std::atomic<int> runs = 0;
    bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const&, std::string const& name) {
        ++runs;
        open.wait();
        complete(boost::json::value(name), {});
    });
    invoke("op", R"({"rpcid": "a", "name": "first"})");
    // Sent while "a" is still held at the gate or waiting to start. It is dropped, not queued:
    // after the drain there is one run and one reply, with the value "first".
    invoke("op", R"({"rpcid": "a", "name": "second"})");
    gate.set_value();
    drain();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(parsedReplies(), std::vector<boost::json::value>{expectedReply("a", "first")});
    // Once answered, the id is free again.
    invoke("op", R"({"rpcid": "a", "name": "third"})");
    drain();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(parsedReplies().back(), expectedReply("a", "third"));
}

TEST_F(RpcBinderTest, CancelledBeforeItReturnsSendsNoReplyAndRunsNoFollowUp)
{
    std::promise<void> started;
    std::promise<void> gate;
    auto const open = gate.get_future().share();
    bool followedUp = false;
    bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const& isCancelled, std::string const&) {
        started.set_value();
        open.wait();
        EXPECT_TRUE(isCancelled());
        complete("late", [&] { followedUp = true; });
    });
    invoke("op", R"({"rpcid": "a", "name": ""})");
    // Waits until the operation is running, so the cancellation hits it in mid-work and not before
    // its start.
    started.get_future().wait();
    EXPECT_TRUE(service.cancelOperation("a"));
    // Opened only after the cancellation, so the operation is certain to see isCancelled() as true
    // and to complete too late.
    gate.set_value();
    drain();
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(followedUp);
    EXPECT_FALSE(service.cancelOperation("a")); // forgotten, as after a reply
}

TEST_F(RpcBinderTest, CancelledAfterItReturnedStillAnswers)
{
    std::promise<void> sentinelStarted;
    std::promise<void> gate;
    auto const open = gate.get_future().share();
    bindAsync("op", [](RpcComplete const& complete, RpcIsCancelled const&, std::string const&) { complete(1, {}); });
    // Never calls `complete`, and so gets no reply: the check at the end finds the answer to "a"
    // alone.
    bindAsync("hold", [&](RpcComplete const&, RpcIsCancelled const&, std::string const&) {
        sentinelStarted.set_value();
        open.wait();
    });
    invoke("op", R"({"rpcid": "a", "name": ""})");
    invoke("hold", R"({"rpcid": "h", "name": ""})");
    sentinelStarted.get_future().wait(); // the single worker is past "a": it has returned
    // No tick has run yet, so the result of "a" is still waiting to be sent. The id is therefore
    // still known and the call returns true, but the finished result goes out all the same.
    EXPECT_TRUE(service.cancelOperation("a"));
    gate.set_value();
    drain();
    EXPECT_EQ(parsedReplies(), std::vector<boost::json::value>{expectedReply("a", 1)});
}

TEST_F(RpcBinderTest, OnlyTheLastResultHandedOverBeforeReturningIsSent)
{
    // Outlives the operation, so that the test can call the completion again after the reply has
    // gone out.
    RpcComplete kept;
    bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const&, std::string const&) {
        complete("first", {});
        complete("second", {});
        kept = complete;
    });
    invoke("op", R"({"rpcid": "a", "name": ""})");
    drain();
    kept("after returning", {}); // counts for nothing
    EXPECT_EQ(parsedReplies(), std::vector<boost::json::value>{expectedReply("a", "second")});
}

TEST_F(RpcBinderTest, AnEscapingExceptionIsLoggedAndAnsweredAsFailureAndFreesTheId)
{
    struct Row {
        char const* name;
        std::function<void()> raise;
        std::string text;
    };
    // One row for an exception derived from std::exception, whose what() becomes the error text,
    // and one for any other thrown type, which has no text to give and gets a fixed one.
    Row const rows[] = {
        {"standard", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"other", [] { throw 42; }, "unknown error"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        replies.clear();
        bool followedUp = false;
        communication::ApiBuilder fresh;
        // Starts each row with an empty table, because the earlier "op" refers to locals of the
        // previous round that no longer exist. SetUp then registers the sentinel that drain()
        // relies on.
        std::swap(api, fresh);
        SetUp();
        bool fail = true;
        bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const&, std::string const&) {
            // Hands over a success before throwing, to show that the exception replaces it: the
            // page gets the failure object and this follow-up does not run.
            complete(true, [&] { followedUp = true; });
            if (fail)
                row.raise();
        });
        LogCapture log;
        invoke("op", R"({"rpcid": "a", "name": ""})");
        drain();
        EXPECT_EQ(parsedReplies(),
                  std::vector<boost::json::value>{expectedReply(
                      "a", boost::json::object{{"success", false}, {"error", row.text}})});
        EXPECT_FALSE(followedUp);
        EXPECT_EQ(log.text(), "ERROR: Failure while executing {'rpc', 'op'}: " + row.text + "\n");
        // A plain bool is enough, since the drain has made sure that the first run has returned
        // before the value changes.
        fail = false;
        invoke("op", R"({"rpcid": "a", "name": ""})");
        drain();
        EXPECT_EQ(parsedReplies().back(), expectedReply("a", true));
        EXPECT_TRUE(followedUp);
    }
}

TEST_F(RpcBinderTest, ABadParameterStartsNothingAndIsLoggedOnce)
{
    std::atomic<int> runs = 0;
    bindAsync("op", [&](RpcComplete const& complete, RpcIsCancelled const&, std::string const&) {
        ++runs;
        complete(true, {});
    });
    struct Row {
        char const* parameters;
        char const* line;
    };
    Row const rows[] = {
        {R"({"name": "x"})", "ERROR: Command failed, missing parameter: rpcid\n"},
        {R"({"rpcid": 7, "name": "x"})", "ERROR: Command failed, type mismatch for 'rpcid' : expected string, got int64\n"},
        {R"({"rpcid": "a"})", "ERROR: Command failed, missing parameter: name\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.parameters);
        // A new capture per row, so the text compared is what this one command logged. It is
        // complete as soon as invoke returns, because parameters are checked inside the command
        // and not on the worker.
        LogCapture log;
        invoke("op", row.parameters);
        EXPECT_EQ(log.text(), row.line);
    }
    // Gives an operation that was started by mistake the time to run and be counted, before the
    // checks for zero runs and no replies.
    drain();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(replies.empty());
}

TEST_F(RpcBinderTest, TheDocumentationListsRpcidFirst)
{
    // Bound but never invoked. The three types become "array", "int64_t" and "string", with the
    // last flag true for the std::optional, and "rpcid" is put in front as a required string.
    RpcBindOperationStructAsync_<boost::json::array, long long, std::optional<std::string>>::bind(
        reply, service, api.withKey({"rpc", "scan"}).withParameterNames("rpcid", "roots", "depth", "format"),
        [](RpcComplete const&, RpcIsCancelled const&, boost::json::array const&, long long,
           std::optional<std::string> const&) {});
    using Doc = communication::NamedParameterDocumentation;
    EXPECT_EQ(api.documentation.at({"rpc", "scan"}),
              (communication::ParameterDocumentation{Doc{"rpcid", "string", false}, Doc{"roots", "array", false},
                                                     Doc{"depth", "int64_t", false}, Doc{"format", "string", true}}));
}

TEST_F(RpcBinderTest, SynchronousAndDeferredBindersAnswerAtOnceAndAtEachCompletion)
{
    using Texts = std::vector<std::string>;
    // Takes no service: the operation runs inside the command and its return value is answered
    // there, so the reply is checked without a tick.
    detail::RpcBindOperationStructSync_<Texts>::bind(reply, api.withKey({"ui-global", "pending"}).withParameterNames("rpcid"),
                                                     [] { return Texts{"a.wav", "b.wav"}; });
    std::function<void(Texts const&)> later;
    detail::RpcBindOperationStructDeferred_<Texts, std::string>::bind(
        reply, api.withKey({"ui-global", "pick"}).withParameterNames("rpcid", "mode"),
        [&](std::function<void(Texts const&)> const& complete, std::string const& mode) {
            EXPECT_EQ(mode, "open");
            // Keeps a copy of the completion, which remains usable after the command has returned.
            later = complete;
        });
    auto const run = [&](char const* text) {
        auto const commands = communication::Protocol::parseCommand(text);
        ASSERT_EQ(commands.size(), 1u);
        Dispatcher_detail::invokeCommand(api.actions, commands.front().key, commands.front().parameters);
    };
    run(R"({"domain": "ui-global", "command": {"action": "pending", "parameters": {"rpcid": "s"}}})");
    EXPECT_EQ(parsedReplies(), std::vector<boost::json::value>{expectedReply("s", boost::json::array{"a.wav", "b.wav"})});
    replies.clear();
    run(R"({"domain": "ui-global", "command": {"action": "pick", "parameters": {"rpcid": "d", "mode": "open"}}})");
    EXPECT_TRUE(replies.empty()); // answered only when the operation completes
    ASSERT_TRUE(later);
    later(Texts{"x"});
    // A second completion sends a second reply under the same id, unlike the asynchronous binder,
    // where the last result wins. An empty list is answered as an empty array.
    later(Texts{});
    EXPECT_EQ(parsedReplies(), (std::vector<boost::json::value>{expectedReply("d", boost::json::array{"x"}),
                                                                expectedReply("d", boost::json::array{})}));
}

} // namespace
