#pragma once

// The bridge between the page and the plug-in: outgoing texts become calls of
// the page's entry points, run as scripts in the web view; incoming texts
// posted to "sendToEngine" by the plug-in's own page go to one callback.

#include "Logging/Logging.h"
#include "communication/Channel.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Vesk::Frontend
{
// A message the page posted: the URI of the view's main frame when it
// arrived, and the body when it was a string.
struct WebMessage
{
    std::string mainFrameUri;
    std::optional<std::string> body;
};

// What the bridge needs of the web view.
class ScriptView
{
public:
    virtual ~ScriptView() = default;
    // Evaluates the script in the page, without a result.
    virtual void executeScript(const std::string& script) = 0;
    virtual void registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> handler) = 0;
};

inline constexpr std::string_view webMessageHandlerName = "sendToEngine";

class WebMessageIntegration final : public communication::Channel
{
public:
    // Registers the handler on the view, which must outlive the bridge's use.
    WebMessageIntegration(ScriptView& view, std::function<void(std::string)> onMessage);

    void sendToWebApp(const std::string& text) override;
    void replyToWebApp(const std::string& text) override;
    void pushToWebApp(const std::string& text) override;

    // The handler of "sendToEngine": messages of another origin are dropped
    // with a warning; a string body is logged redacted and passed on.
    void onWebMessage(const WebMessage& message);

private:
    ScriptView& view_;
    std::function<void(std::string)> onMessage_;
    Logging::MessageLogger incomingLogger_, updateLogger_, replyLogger_;
};
} // namespace Vesk::Frontend
