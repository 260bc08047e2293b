/*
 * Moves each job through two queues: the one-thread pool runs the factory, then posts a step to
 * the completions context, which runs only when the owner polls. The token map is touched on the
 * owner's thread alone, so it needs no lock; the worker shares just the atomic flag.
 */
#include "Application/AsyncRpcService.h"

#include <system_error>

#include <boost/asio/post.hpp>

#include "Logging/Logging.h"

namespace Vesk::Application
{
// Without the guard, a poll that finds no work would stop the context, and later polls would run
// nothing.
AsyncRpcService::AsyncRpcService() : guard(boost::asio::make_work_guard(completions))
{
    try
    {
        worker = std::make_unique<boost::asio::thread_pool>(1);
    }
    catch (const std::exception&)
    {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
}

AsyncRpcService::~AsyncRpcService()
{
    // Tokens are set before the join so that work which asks its predicate can end early; the join
    // comes before the last poll so that every posted step is already there.
    for (auto& [id, token] : tokens)
        token->store(true);
    worker->join();
    onTimer();
    guard.reset();
}

bool AsyncRpcService::launchAsync(const std::string& id, WorkFactory factory)
{
    auto token = std::make_shared<std::atomic<bool>>(false);
    if (!tokens.emplace(id, token).second)
        return false;
    boost::asio::post(*worker, [this, factory = std::move(factory), token, id] {
        const CancelPredicate cancelled = [&token] { return token->load(); };
        Completion completion;
        bool failed = false;
        try
        {
            completion = factory(cancelled);
        }
        catch (const std::exception& e)
        {
            VESK_LOG_BUG << "asynchronous operation '" << id << "' failed: " << e.what();
            failed = true;
        }
        catch (...)
        {
            VESK_LOG_BUG << "asynchronous operation '" << id << "' failed";
            failed = true;
        }
        // Read once, when the work ends: a cancel arriving later still returns true but no longer
        // stops the completion.
        const bool cancelledAtFinish = token->load() || failed;
        boost::asio::post(completions, [this, id, cancelledAtFinish, completion = std::move(completion)] {
            complete(id, cancelledAtFinish, completion);
        });
    });
    return true;
}

void AsyncRpcService::complete(const std::string& id, bool cancelled, const Completion& completion)
{
    if (!cancelled && completion)
    {
        try
        {
            completion();
        }
        catch (const std::exception& e)
        {
            VESK_LOG_BUG << "completion of asynchronous operation '" << id << "' failed: " << e.what();
        }
        catch (...)
        {
            VESK_LOG_BUG << "completion of asynchronous operation '" << id << "' failed";
        }
    }
    // Erased last and on every path, so the id stays taken while its completion runs and is freed
    // even when that throws.
    tokens.erase(id);
}

bool AsyncRpcService::cancelOperation(const std::string& id)
{
    const auto found = tokens.find(id);
    if (found == tokens.end())
        return false;
    found->second->store(true);
    return true;
}

void AsyncRpcService::onTimer() { completions.poll(); }

void AsyncRpcService::removeTokenForId(const std::string& id) { tokens.erase(id); }
} // namespace Vesk::Application
