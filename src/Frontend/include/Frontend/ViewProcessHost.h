#pragma once

// The plug-in's side of the web-view process: starts it with an argument vector
// and a cleaned environment, talks to it over one end of a socket pair that the
// process inherits as its only channel, serves its scheme requests through a
// resolver, opens its new-window requests as external links and hands the
// page's messages to the registered handler. A reader thread decodes the
// frames and hands each one to the owner's thread through post(); what it
// hands over reaches nothing once the host is destroyed.

#include "Frontend/ViewFrames.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

namespace Vesk::Frontend
{
// Runs the task later on the owner's thread (the message thread).
using PostToOwner = std::function<void(std::function<void()>)>;

struct ViewProcessOptions
{
    boost::filesystem::path executable;
    // The folder for the page's data (created by the view process).
    boost::filesystem::path dataFolder;
    // "NAME=value" entries added to the cleaned environment (test set-ups only).
    std::vector<std::string> extraEnvironment;
    // Arguments after the fixed ones (what only a test build of the view process knows).
    std::vector<std::string> extraArguments;
};

class ViewProcessHost final : public ScriptView
{
public:
    struct Events
    {
        std::function<void(unsigned long windowId)> plugWindow;
        std::function<void(const std::string& mainFrameUri)> loadFinished;
        // After the one ERROR line, when the process ended while the host lived.
        std::function<void()> ended;
    };

    // Throws std::runtime_error when the process cannot be started.
    ViewProcessHost(const ViewProcessOptions& options, std::shared_ptr<const CustomSchemeResourceLoader::NativeImpl> loader,
                    PostToOwner post, Events events);
    // Asks the process to end, waits a little for it, then kills it.
    ~ViewProcessHost() override;

    ViewProcessHost(const ViewProcessHost&) = delete;
    ViewProcessHost& operator=(const ViewProcessHost&) = delete;

    void executeScript(const std::string& script) override;
    void registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> handler) override;

    void loadUrl(std::string_view url);
    // Any frame, for what only a test build of the view process understands.
    void sendFrame(FrameKind kind, const std::vector<std::string_view>& fields);

    pid_t processId() const { return pid_; }

private:
    struct Shared;

    std::shared_ptr<Shared> shared_;
    pid_t pid_ = -1;
    std::thread reader_;
};

// The environment the view process starts with: the display, locale, user and
// session variables of the given environment, GDK_BACKEND=x11, then extra.
std::vector<std::string> viewProcessEnvironment(char** environment, const std::vector<std::string>& extra);
} // namespace Vesk::Frontend
