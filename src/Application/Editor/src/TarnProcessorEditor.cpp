/*
 * Connects a web front end to the processor core. Incoming text is parsed and goes to the
 * dispatcher as a single command or a batch, while the timer callback registered with the core
 * sends pending updates and pushes, then lets the rpc service run its completions. Replies, dumps
 * and settings leave through the one channel the controller owns. The destructor unregisters the
 * timer callback before the members it uses are destroyed.
 */
#include "Application/TarnProcessorEditor.h"

#include "Application/TarnProcessor.h"

#include "Logging/Logging.h"
#include "communication/Commands.h"

#include <boost/json/value.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Vesk::Application {

namespace {

// Checked in the initializer list, so a null core throws before the dispatcher's initializer
// dereferences it.
std::shared_ptr<TarnProcessorInterface> required(std::shared_ptr<TarnProcessorInterface> processor)
{
    if (!processor)
        throw std::invalid_argument("the editor controller needs a core");
    return processor;
}

std::unique_ptr<communication::Channel> required(std::unique_ptr<communication::Channel> channel)
{
    if (!channel)
        throw std::invalid_argument("the editor controller needs a channel");
    return channel;
}

/// Overwrites the text's bytes with zeros in a way the compiler keeps.
void wipe(std::string& text) noexcept
{
    if (!text.empty())
        ::explicit_bzero(text.data(), text.size());
}

} // namespace

TarnProcessorEditor::TarnProcessorEditor(std::shared_ptr<TarnProcessorInterface> processor_,
                                         std::unique_ptr<communication::Channel> channel_)
    : processor(required(std::move(processor_))),
      channel(required(std::move(channel_))),
      dispatcher(*this, *processor, getReplyChannel())
{
    dispatcher.bindAdditionalTarget([this](communication::ApiBuilder& api) {
        registerEditorCommands(api, *this, rpcService, processor, getReplyChannel());
    });
    // Registered as the last step, so a tick finds the dispatcher and its commands complete.
    processor->registerEditorTimerCallback([this] { onTimer(); });
}

TarnProcessorEditor::~TarnProcessorEditor()
{
    try {
        // The core is shared and may outlive this object, whose callback captures this; the empty
        // function takes its place.
        processor->registerEditorTimerCallback({});
        processor->onSetWireActivityFeedback(false);
    } catch (std::exception const& error) {
        VESK_LOG_ERROR << "Closing the editor: " << error.what();
    } catch (...) {
        VESK_LOG_ERROR << "Closing the editor: unknown error";
    }
    windowSizeSignal.disconnect_all_slots();
    showCustomAudioSettingsPanelCallback = nullptr;
    // The members end in reverse order: the rpc service (which waits for the
    // worker and sends the replies of what had returned through the channel,
    // still alive), the dispatcher, the channel, the core.
}

void TarnProcessorEditor::onMessageFromWebApp(std::string text)
{
    auto commands = communication::Protocol::parseCommand(text);
    // An empty result covers both unparsable text and an empty array. The text is logged through
    // redactForLog because it can hold private keys.
    if (commands.empty()) {
        VESK_LOG_ERROR << "Received malformed message from frontend: " << communication::Protocol::redactForLog(text);
    } else if (commands.size() == 1) {
        // An array holding one command also comes here and not to processBatch.
        Dispatcher_detail::invokeCommand(dispatcher.actions(), commands.front().key, commands.front().parameters);
    } else {
        dispatcher.processBatch(commands);
    }
    // Zeroed last, because the malformed branch still reads the text; this clears the by-value
    // copy, not the caller's string.
    wipe(text);
}

void TarnProcessorEditor::onTimer()
{
    // With another implementation of the interface the cast gives null, and the tick goes straight
    // to the rpc service.
    if (auto core = std::dynamic_pointer_cast<TarnProcessor>(processor)) {
        try {
            auto builder = TarnProcessorAccess::getNotifications(*core);
            // Checked first because an empty list would otherwise go out as an empty message on
            // every idle tick.
            if (!builder.updates.notifications.empty())
                channel->sendToWebApp(communication::serializeNotifications(builder.updates.notifications));
            if (!builder.pushes.notifications.empty())
                channel->pushToWebApp(communication::serializeNotifications(builder.pushes.notifications));
        } catch (std::exception const& error) {
            VESK_LOG_ERROR << "Editor tick failed: " << error.what();
        }
    }
    // Outside both the cast and the try block, so completions still run after a tick failure
    // logged above.
    rpcService.onTimer();
}

void TarnProcessorEditor::sendFullStateDump()
{
    auto const core = std::dynamic_pointer_cast<TarnProcessor>(processor);
    if (!core)
        return;
    communication::Message message{TarnProcessorAccess::createFullStateDump(*core)};
    addAudioMidiSettingsNotification(message);
    sendMessageToWebApp(message);
}

void TarnProcessorEditor::onShowCustomAudioSettingsPanel() const
{
    if (showCustomAudioSettingsPanelCallback)
        showCustomAudioSettingsPanelCallback();
}

ReplyFunction TarnProcessorEditor::getReplyChannel()
{
    // Captures this, so the returned function must not be called once the controller's channel is
    // gone.
    return [this](std::string const& text) { channel->replyToWebApp(text); };
}

void TarnProcessorEditor::addAudioMidiSettingsNotification(communication::Message& message) const
{
    // With another core the message stays as it was, so audioMidiSettingsChanged then sends an
    // empty list.
    auto const* core = dynamic_cast<TarnProcessor const*>(processor.get());
    if (core == nullptr)
        return;
    message.addNotificationFor({"global", "audioMidiSettingsChanged"})
        .addParameter("value", boost::json::value(core->audioMidiSettings()));
}

void TarnProcessorEditor::audioMidiSettingsChanged()
{
    communication::Message message;
    addAudioMidiSettingsNotification(message);
    sendMessageToWebApp(message);
}

void TarnProcessorEditor::openFilesPending()
{
    communication::Message message;
    message.addNotificationFor({"global", "openFilesPending"});
    sendMessageToWebApp(message);
}

void TarnProcessorEditor::sendMessageToWebApp(communication::Message const& message)
{
    channel->sendToWebApp(communication::serializeNotifications(message.notifications));
}

void TarnProcessorEditor::pushMessageToWebApp(communication::Message const& message)
{
    channel->pushToWebApp(communication::serializeNotifications(message.notifications));
}

} // namespace Vesk::Application
