/*
 * Carries messages between the web app and the program, and logs most of them on the way. Outgoing
 * text becomes a script call that the view executes; incoming messages arrive through the handler
 * registered in the constructor, pass an origin check and go on to onMessage_. The handler holds a
 * bare this, so the view must not call it once this object is gone.
 */
#include "Frontend/WebMessageIntegration.h"

#include "Frontend/ViewFrames.h"
#include "communication/Commands.h"

#include <boost/log/sources/record_ostream.hpp>

namespace Vesk::Frontend
{
namespace
{
// The text `make` gives, byte for byte, as one record of the logger, when the
// core takes it; the text is made only then.
template <typename Make>
void logMade(Logging::MessageLogger& logger, Make&& make)
{
    // A record that the filters reject is false here, which saves making the text.
    if (auto record = logger.open_record())
    {
        const auto text = make();
        boost::log::record_ostream stream(record);
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        // The stream buffers its output, so it must be flushed before the record is moved away.
        stream.flush();
        logger.push_record(std::move(record));
    }
}

void logText(Logging::MessageLogger& logger, std::string_view text)
{
    logMade(logger, [text] { return text; });
}

// The template's "%1%" replaced by the text as given.
std::string call(std::string_view entryPoint, const std::string& text)
{
    // The text goes in unquoted and has to be a valid script expression already: {"a":1} gives
    // window.app.update({"a":1}).
    std::string script;
    script.reserve(entryPoint.size() + text.size() + 2);
    script += entryPoint;
    script += '(';
    script += text;
    script += ')';
    return script;
}
} // namespace

WebMessageIntegration::WebMessageIntegration(ScriptView& view, std::function<void(std::string)> onMessage)
    : view_(view), onMessage_(std::move(onMessage)), incomingLogger_(Logging::makeMessageLogger(Logging::FromUI)),
      updateLogger_(Logging::makeMessageLogger(Logging::ToUI)), replyLogger_(Logging::makeMessageLogger(Logging::Reply))
{
    view_.registerWebMessageHandler(webMessageHandlerName, [this](const WebMessage& message) { onWebMessage(message); });
}

void WebMessageIntegration::sendToWebApp(const std::string& text)
{
    logText(updateLogger_, text);
    view_.executeScript(call("window.app.update", text));
}

void WebMessageIntegration::replyToWebApp(const std::string& text)
{
    logText(replyLogger_, text);
    view_.executeScript(call("window.app.onReply", text));
}

// Unlike the other two senders, this one writes no log record.
void WebMessageIntegration::pushToWebApp(const std::string& text) { view_.executeScript(call("window.app.push", text)); }

void WebMessageIntegration::onWebMessage(const WebMessage& message)
{
    // Comes before the body is looked at, so a foreign page's message reaches neither the message
    // log nor onMessage_.
    if (const auto origin = foreignOrigin(message.mainFrameUri))
    {
        VESK_LOG_WARN << "Message from unexpected origin dropped: " << *origin;
        return;
    }
    if (!message.body)
        return;
    // Only the log gets the redacted text; the receiver gets the full body.
    logMade(incomingLogger_, [&] { return communication::Protocol::redactForLog(*message.body); });
    onMessage_(std::string(*message.body));
}
} // namespace Vesk::Frontend
