/*
 * Checks the bridge between the engine and the page without a real view. `Recording` takes the
 * place of the view: it writes the scripts it gets into the same log that catches the bridge's
 * records, and it keeps the handler the bridge registers so that a test can post messages as the
 * page would. One log for both is what makes the order of record and action visible.
 */
#include "Frontend/WebMessageIntegration.h"

#include "Frontend/Testing/LogCapture.h"

#include <gtest/gtest.h>

namespace
{
using namespace Vesk::Frontend;

// The scripts the view was handed, interleaved with the log records, so that
// their order shows.
struct Recording : ScriptView
{
    void executeScript(const std::string& script) override { log.stream() << "script " << script << "\n"; }
    void registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> h) override
    {
        // Kept so that a test can check the name the page has to post to.
        handlerName = name;
        handler = std::move(h);
    }
    // Hands out what has gathered since the last call, so each check sees only the output of its
    // own step.
    std::string take() { return log.take(); }

    Testing::LogCapture log;
    std::string handlerName;
    std::function<void(const WebMessage&)> handler;
};

TEST(WebMessageIntegration, EachOutgoingTextBecomesItsEntryPointsCallAfterItsRecord)
{
    // Texts with "%" and "%1%" must arrive unchanged in both record and script, so they may not be
    // used as a format string. An empty text still makes a call, with no argument. `pushToWebApp`
    // is the one operation here that leaves no record.
    const std::tuple<void (WebMessageIntegration::*)(const std::string&), std::string, std::string> rows[] = {
        {&WebMessageIntegration::sendToWebApp, "[]", "[INFO][=> UI] []\nscript window.app.update([])\n"},
        {&WebMessageIntegration::sendToWebApp, "", "[INFO][=> UI] \nscript window.app.update()\n"},
        {&WebMessageIntegration::sendToWebApp, R"(["%1%"])",
         "[INFO][=> UI] [\"%1%\"]\nscript window.app.update([\"%1%\"])\n"},
        {&WebMessageIntegration::replyToWebApp, R"({"a":"%"})",
         "[INFO][REPLY] {\"a\":\"%\"}\nscript window.app.onReply({\"a\":\"%\"})\n"},
        {&WebMessageIntegration::replyToWebApp, R"({"keyset":"k"})",
         "[INFO][REPLY] {\"keyset\":\"k\"}\nscript window.app.onReply({\"keyset\":\"k\"})\n"},
        {&WebMessageIntegration::pushToWebApp, R"([{"p":"%1%"}])", "script window.app.push([{\"p\":\"%1%\"}])\n"},
    };
    Recording view;
    WebMessageIntegration bridge(view, [](std::string) {});
    for (const auto& [operation, text, expected] : rows)
    {
        (bridge.*operation)(text);
        EXPECT_EQ(view.take(), expected) << text;
    }
}

TEST(WebMessageIntegration, OnlyStringBodiesOfTheOwnPageArePassedOnAfterARedactedRecord)
{
    Recording view;
    std::vector<std::string> received;
    WebMessageIntegration bridge(view, [&](std::string text) {
        // Written to the view's log, which shows that the record comes before the callback.
        view.log.stream() << "callback " << text << "\n";
        received.push_back(std::move(text));
    });
    // The constructor must have registered the handler by now; calling an empty one below would
    // throw.
    ASSERT_EQ(view.handlerName, "sendToEngine");

    const std::string command = R"({"domain":"ui-global","command":"x","keyset":"secret"})";
    view.handler({"app://morvel.invalid/index.html", command});
    // Only the record hides the key's value; the callback receives the command as it was posted.
    EXPECT_EQ(view.take(), "[INFO][<= UI] {\"domain\":\"ui-global\",\"command\":\"x\",\"keyset\":\"<redacted>\"}\n"
                           "callback " + command + "\n");
    view.handler({"app://morvel.invalid/index.html", "not json"});
    // Text that cannot be parsed cannot be redacted either, so only its size is logged: "not json"
    // has 8 bytes.
    EXPECT_EQ(view.take(), "[INFO][<= UI] <8 bytes, not JSON>\ncallback not json\n");

    // A body that is not a string arrives as `nullopt` and is dropped without a record.
    view.handler({"app://morvel.invalid/index.html", std::nullopt});
    EXPECT_EQ(view.take(), "");
    view.handler({"https://example.invalid/page?k=1", command});
    // The warning names the origin alone, without the page's path or query and without the
    // message.
    EXPECT_EQ(view.take(), "[WARN][] Message from unexpected origin dropped: https://example.invalid\n");
    EXPECT_EQ(received, (std::vector<std::string>{command, "not json"}));
}
} // namespace
