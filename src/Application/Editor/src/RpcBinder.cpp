/*
 * Runs an RPC operation and packs its outcome into a completion to be run later. runRpcWork hands
 * the operation callbacks that record its result and follow-up in a shared state, then returns a
 * function that sends the reply before running the follow-up. An escaping exception is logged and
 * becomes a failure object, so the caller still gets an answer.
 */
#include "Application/RpcBinder.h"

#include "Logging/Logging.h"

#include <boost/json/object.hpp>

#include <exception>

namespace Vesk::Application::detail {

std::string rpcReplyText(std::string const& id, boost::json::value result)
{
    auto notification = communication::createReplyNotification(id);
    notification.addParameter("result", std::move(result));
    return communication::serializeNotification(notification);
}

// Call this from inside a catch handler: the bare throw re-raises the exception being handled, and
// with none it would terminate. Empty text comes back if copying or logging throws.
std::string logEscapedRpcFailure(std::string const& action) noexcept
{
    try {
        std::string text = "unknown error";
        try {
            throw;
        } catch (std::exception const& error) {
            text = error.what();
        } catch (...) {
        }
        VESK_LOG_ERROR << "Failure while executing {'" << RpcBinder::s_rpcDomain << "', '" << action << "'}: " << text;
        return text;
    } catch (...) {
        return {};
    }
}

boost::json::value rpcFailureResult(std::string const& text)
{
    return boost::json::object{{"success", false}, {"error", text}};
}

AsyncRpcService::Completion runRpcWork(std::string const& id, std::string const& action, ReplyFunction const& reply,
                                       std::function<void(RpcComplete const&, RpcIsCancelled const&)> const& call,
                                       AsyncRpcService::CancelPredicate const& isCancelled)
{
    auto state = std::make_shared<RpcCallState>();
    RpcComplete const complete = [state](boost::json::value result, RpcFollowUp followUp) {
        if (!state->open)
            return;
        state->result = std::move(result);
        // A repeated call replaces the result, while an empty follow-up leaves an earlier one in
        // place.
        if (followUp)
            state->followUp = std::move(followUp);
    };
    RpcIsCancelled const cancelled = [&isCancelled] { return isCancelled(); };
    try {
        call(complete, cancelled);
    } catch (...) {
        // Nothing may leave the worker: the failure becomes the answer, and
        // what the operation meant to do afterwards is dropped with it.
        state->result = rpcFailureResult(logEscapedRpcFailure(action));
        state->followUp = {};
    }
    // A copy of complete that outlives the call finds this false and changes nothing.
    state->open = false;
    return [id, reply, result = std::move(state->result), followUp = std::move(state->followUp)] {
        if (result)
            reply(rpcReplyText(id, *result));
        if (followUp)
            followUp();
    };
}

} // namespace Vesk::Application::detail
