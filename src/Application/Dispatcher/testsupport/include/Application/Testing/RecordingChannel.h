#pragma once

// A channel to the page that records every text it is handed, in order,
// into a log the test keeps (the controller owns the channel itself).

#include "communication/Channel.h"

#include <memory>
#include <string>
#include <vector>

namespace Vesk::Application::Testing {

class RecordingChannel final : public communication::Channel {
public:
    enum class Path { send, reply, push };
    struct Entry {
        Path path;
        std::string text;
    };
    using Log = std::vector<Entry>;

    explicit RecordingChannel(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void sendToWebApp(std::string const& text) override { log_->push_back({Path::send, text}); }
    void replyToWebApp(std::string const& text) override { log_->push_back({Path::reply, text}); }
    void pushToWebApp(std::string const& text) override { log_->push_back({Path::push, text}); }

    /// A channel and the log it writes to.
    static std::unique_ptr<communication::Channel> make(std::shared_ptr<Log> const& log)
    {
        return std::make_unique<RecordingChannel>(log);
    }

private:
    std::shared_ptr<Log> log_;
};

} // namespace Vesk::Application::Testing
