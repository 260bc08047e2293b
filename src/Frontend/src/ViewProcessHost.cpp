/*
 * Runs the web view as a child process and trades frames with it over a socket pair. The
 * constructor spawns the child with a filtered environment and starts a reader thread, which
 * decodes incoming bytes and hands the frames through the post callback to Shared::dispatch.
 * Shared holds the socket, the callbacks and the end flag; the reader has just a weak pointer to
 * it, so a task that runs after the host is gone does nothing. Outgoing frames are written
 * straight from the calling thread. The destructor has to stop and join the reader before it
 * closes the socket.
 */
#include "Frontend/ViewProcessHost.h"

#include "Frontend/ExternalLinks.h"
#include "Frontend/SchemeResponder.h"
#include "Logging/Logging.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Vesk::Frontend
{
namespace
{
// The descriptor number of the socket inside the view process.
constexpr int childSocket = 3;

// A stream socket may take fewer bytes than offered, so the loop goes on with the rest.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the whole
// host program.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

bool keptVariable(std::string_view entry)
{
    static constexpr std::string_view names[] = {
        "DISPLAY",     "XAUTHORITY",      "HOME",          "USER",           "LOGNAME",
        "PATH",        "LANG",            "LANGUAGE",      "TMPDIR",         "XDG_RUNTIME_DIR",
        "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS"};
    const auto name = entry.substr(0, entry.find('='));
    // Without a '=' find() gives npos and the name is the whole entry, which is then dropped as
    // malformed.
    if (name.size() == entry.size())
        return false;
    if (name.starts_with("LC_"))
        return true;
    for (const auto kept : names)
        if (name == kept)
            return true;
    return false;
}

// Waits up to the timeout for the child, then kills it; always reaps it.
void reap(pid_t pid, std::chrono::milliseconds timeout)
{
    // The steady clock keeps the timeout right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto done = ::waitpid(pid, nullptr, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so
        // the kill below must not run on that pid.
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // After SIGKILL the wait has no time limit; it is repeated when a signal interrupts it, or the
    // child would stay a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

std::vector<std::string> viewProcessEnvironment(char** environment, const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    for (auto** entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        if (keptVariable(*entry))
            result.emplace_back(*entry);
    // GDK_BACKEND is not among the kept names, so an inherited value cannot stand beside this one.
    // The extra entries follow last.
    result.emplace_back("GDK_BACKEND=x11");
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// What the reader thread's hand-overs may reach: it lives as long as the host.
struct ViewProcessHost::Shared
{
    // Opened by the host's constructor and closed by its destructor; Shared itself does not close
    // it.
    int socket = -1;
    std::shared_ptr<const CustomSchemeResourceLoader::NativeImpl> loader;
    Events events;
    std::function<void(const WebMessage&)> messageHandler;
    // Set by the first ended() or by the host's destructor; from then on the end is neither logged
    // nor reported.
    bool endReported = false;

    // Takes no lock, so frames must be sent from one thread: a long frame may need several send
    // calls, and another writer's bytes could land between them.
    void send(FrameKind kind, const std::vector<std::string_view>& fields) const
    {
        // A failed send means the process has ended; the reader reports that.
        sendAll(socket, encodeFrame(kind, fields));
    }

    void serve(const Frame& request) const
    {
        // The first field is handed back with the response, the second is the URL, and a third,
        // when present, is the requested range.
        if (request.fields.size() < 2)
            return;
        std::optional<std::string_view> range;
        if (request.fields.size() > 2)
            range = request.fields[2];
        const auto response = respondToSchemeRequest(*loader, request.fields[1], range);
        // A failed send means the process has ended; the reader reports that.
        try
        {
            sendSchemeResponse(request.fields[0], response,
                               [this](std::string_view bytes) { return sendAll(socket, bytes); });
        }
        catch (...)
        {
            // Nothing was sent yet (out of memory for the frame's parts, made
            // before its first byte goes out); nothing may leave the message thread.
            try
            {
                VESK_LOG_ERROR << "The web view's request " << request.fields[1] << " got no answer";
            }
            catch (...)
            {
            }
        }
    }

    void dispatch(const Frame& frame)
    {
        switch (frame.kind)
        {
        case FrameKind::plugWindow:
            // The window id comes as decimal text. Text that does not start with a digit, or a
            // number too large for unsigned long, raises no event.
            if (unsigned long id = 0; frame.fields.size() == 1 && events.plugWindow &&
                                      std::from_chars(frame.fields[0].data(), frame.fields[0].data() + frame.fields[0].size(), id)
                                              .ec == std::errc())
                events.plugWindow(id);
            break;
        case FrameKind::schemeRequest:
            serve(frame);
            break;
        case FrameKind::scriptMessage:
            if (!frame.fields.empty() && messageHandler)
            {
                WebMessage message{frame.fields[0], std::nullopt};
                // A missing second field leaves the body as nullopt, which differs from an empty
                // body.
                if (frame.fields.size() > 1)
                    message.body = frame.fields[1];
                messageHandler(message);
            }
            break;
        case FrameKind::newWindowRequest:
            if (frame.fields.size() == 1)
                openExternalLink(frame.fields[0]);
            break;
        case FrameKind::loadFinished:
            if (frame.fields.size() == 1 && events.loadFinished)
                events.loadFinished(frame.fields[0]);
            break;
        default:
            break; // frames of the other direction mean nothing here
        }
    }

    void ended()
    {
        if (std::exchange(endReported, true))
            return;
        VESK_LOG_ERROR << "The web view process has ended; the editor shows no page until it is opened again";
        if (events.ended)
            events.ended();
    }
};

ViewProcessHost::ViewProcessHost(const ViewProcessOptions& options,
                                 std::shared_ptr<const CustomSchemeResourceLoader::NativeImpl> loader,
                                 PostToOwner post, Events events)
    : shared_(std::make_shared<Shared>())
{
    shared_->loader = std::move(loader);
    shared_->events = std::move(events);

    int ends[2];
    // Close-on-exec keeps both ends out of other programs this process may start meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("cannot make the web view's socket: ") + std::strerror(errno));
    shared_->socket = ends[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], childSocket);
    // Closes descriptors 4 and up in the child, so that files and sockets the host program has
    // open do not leak into it.
    posix_spawn_file_actions_addclosefrom_np(&actions, childSocket + 1);

    const auto executable = options.executable.string();
    const auto dataFolder = options.dataFolder.string();
    const auto socketText = std::to_string(childSocket);
    std::vector<std::string> arguments{executable, "--socket-fd", socketText, "--data-dir", dataFolder};
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    // These arrays point into the strings of arguments and environment, so both vectors must be
    // complete before this and stay unchanged until the spawn.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto environment = viewProcessEnvironment(environ, options.extraEnvironment);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // posix_spawn returns the error number itself, which is why the message below uses spawned and
    // not errno.
    const auto spawned = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent has to give up its copy of the child's end, or recv would not see the end of the
    // stream when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0)
    {
        ::close(ends[0]);
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(spawned));
    }

    // The thread gets the descriptor by value and touches Shared only inside posted tasks, so the
    // callbacks run wherever post runs them.
    std::thread([socket = ends[0], weak = std::weak_ptr<Shared>(shared_), post = std::move(post)] {
        FrameDecoder decoder;
        char buffer[65536];
        for (;;)
        {
            const auto n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the stream was closed, by the child or by the destructor's shutdown.
            // Bytes that break the frame format end the loop in the same way.
            if (n <= 0 || !decoder.feed(std::string_view(buffer, std::size_t(n))))
                break;
            while (auto frame = decoder.next())
                post([weak, frame = std::move(*frame)] {
                    if (auto shared = weak.lock())
                        shared->dispatch(frame);
                });
        }
        // Posted after the frames, so an owner that runs its tasks in order handles the last
        // frames before it learns of the end.
        post([weak] {
            if (auto shared = weak.lock())
                shared->ended();
        });
    }).swap(reader_);
}

// Asks the child to quit, then shuts the socket down, which wakes the reader from recv. Joining
// comes before close, since a closed descriptor number could be reused while the reader still
// holds it. The join also means that post must not wait for the thread that runs this. The child
// gets two seconds to exit before it is killed.
ViewProcessHost::~ViewProcessHost()
{
    // Set first, so that an end caused by this shutdown is not reported as a lost process.
    shared_->endReported = true;
    shared_->send(FrameKind::shutdown, {});
    ::shutdown(shared_->socket, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    ::close(shared_->socket);
    reap(pid_, std::chrono::seconds(2));
}

void ViewProcessHost::executeScript(const std::string& script) { shared_->send(FrameKind::evaluateScript, {script}); }

void ViewProcessHost::registerWebMessageHandler(std::string_view name, std::function<void(const WebMessage&)> handler)
{
    // The view process registers the one handler name the page posts to.
    if (name == webMessageHandlerName)
        shared_->messageHandler = std::move(handler);
}

void ViewProcessHost::loadUrl(std::string_view url) { shared_->send(FrameKind::loadUrl, {url}); }

void ViewProcessHost::sendFrame(FrameKind kind, const std::vector<std::string_view>& fields)
{
    shared_->send(kind, fields);
}
} // namespace Vesk::Frontend
