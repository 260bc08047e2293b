#pragma once

// Runs the long operations the web UI asks for one at a time on a worker
// thread, each under the id the UI chose and with a cancellation token the UI
// can set, and hands each result back to the thread that polls `onTimer`.
// Every member is called on the owner's (message) thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace Vesk::Application
{
class AsyncRpcService
{
public:
    using CancelPredicate = std::function<bool()>;
    using Completion = std::function<void()>;
    // Does the whole work on the worker thread and returns what is to run on
    // the owner's thread afterwards (may be empty). The predicate is valid only
    // during the call.
    using WorkFactory = std::function<Completion(const CancelPredicate&)>;

    // Starts the worker; throws std::system_error "thread" when it cannot be started.
    AsyncRpcService();
    // Cancels every running operation, waits for every queued job, then runs the
    // completions that are ready (those of uncancelled work) here.
    ~AsyncRpcService();
    AsyncRpcService(const AsyncRpcService&) = delete;
    AsyncRpcService& operator=(const AsyncRpcService&) = delete;

    // False, dropping the factory uncalled, while `id` is running.
    bool launchAsync(const std::string& id, WorkFactory factory);
    // Sets the token of a running id; false when `id` is not running. An
    // operation cancelled before its work returned gets no completion.
    bool cancelOperation(const std::string& id);
    // Runs every completion step that is ready.
    void onTimer();
    void removeTokenForId(const std::string& id);

private:
    using Token = std::shared_ptr<std::atomic<bool>>;

    void complete(const std::string& id, bool cancelled, const Completion& completion);

    boost::asio::io_context completions;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::map<std::string, Token> tokens;
    std::unique_ptr<boost::asio::thread_pool> worker;
};
} // namespace Vesk::Application
