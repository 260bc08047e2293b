#pragma once

#include <string>

namespace Vesk::communication
{
/// The path of JSON texts from the plug-in to the page: each operation hands
/// one complete serialized JSON value to one of the page's entry points.
class Channel
{
public:
    virtual ~Channel() = default;
    /// A batch of notifications or the full state dump.
    virtual void sendToWebApp(const std::string& text) = 0;
    /// The reply to a remote-procedure call.
    virtual void replyToWebApp(const std::string& text) = 0;
    /// A batch of observable changes.
    virtual void pushToWebApp(const std::string& text) = 0;
};
} // namespace Vesk::communication
