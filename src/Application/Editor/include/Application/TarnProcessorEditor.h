#pragma once

// The controller between the web page and the application core while the
// editor is open: every message of the page goes through the command table,
// every tick of the core sends what the engine collected since the last one,
// and the long operations run one at a time on the rpc worker and are
// answered at a later tick. Everything here runs on the message thread.

#include "Application/AsyncRpcService.h"
#include "Application/Dispatcher.h"
#include "Application/TarnProcessorInterface.h"

#include "communication/Channel.h"
#include "communication/Messages.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Vesk::Application {

/// A window size in pixels.
struct EditorWindowSize {
    std::int32_t height = 0;
    std::int32_t width = 0;
    friend bool operator==(EditorWindowSize const&, EditorWindowSize const&) = default;
};

class TarnProcessorEditor final : public TarnEditorInterface {
public:
    /// Registers the 35 commands and the controller's own, starts the rpc
    /// worker (std::system_error "thread" when it cannot) and registers the
    /// tick with the core. Neither argument may be null.
    TarnProcessorEditor(std::shared_ptr<TarnProcessorInterface> processor,
                        std::unique_ptr<communication::Channel> channel);
    /// Unregisters the tick, switches wire-activity feedback off, then waits
    /// for every launched operation; only those that had returned reply.
    ~TarnProcessorEditor() override;

    TarnProcessorEditor(TarnProcessorEditor const&) = delete;
    TarnProcessorEditor& operator=(TarnProcessorEditor const&) = delete;

    /// One text of the page: no command logs it as malformed (redacted), one
    /// is invoked, several go as a batch. The text is overwritten afterwards,
    /// so a key set it carried does not stay in memory.
    void onMessageFromWebApp(std::string text);

    /// The editor tick: the core's changes then errors as one update array,
    /// the pushes as one push array, then the completions that are ready.
    void onTimer();

    void sendFullStateDump() override;
    void onShowCustomAudioSettingsPanel() const override;

    /// Sends a text with the channel's reply path; must not outlive the controller.
    ReplyFunction getReplyChannel();

    /// ("global", "audioMidiSettingsChanged") with the core's settings, when
    /// the core is the application's own.
    void addAudioMidiSettingsNotification(communication::Message& message) const;
    void audioMidiSettingsChanged();
    void openFilesPending();
    void sendMessageToWebApp(communication::Message const& message);
    void pushMessageToWebApp(communication::Message const& message);

    /// The command table, for the editor window's own commands.
    Dispatcher& getDispatcher() noexcept { return dispatcher; }
    AsyncRpcService& getRpcService() noexcept { return rpcService; }

private:
    // In construction order; destroyed in reverse after the destructor's body.
    std::shared_ptr<TarnProcessorInterface> processor;
    std::unique_ptr<communication::Channel> channel;
    Dispatcher dispatcher;
    AsyncRpcService rpcService;

public:
    std::function<void()> showCustomAudioSettingsPanelCallback;
    boost::signals2::signal<void(EditorWindowSize)> windowSizeSignal;
};

/// The controller's own commands: "ui-global" set-window-size and cancel-rpc,
/// and the nine "rpc" operations on `service`'s worker.
void registerEditorCommands(communication::ApiBuilder& api, TarnProcessorEditor& editor, AsyncRpcService& service,
                            std::shared_ptr<TarnProcessorInterface> const& core, ReplyFunction const& reply);

} // namespace Vesk::Application
