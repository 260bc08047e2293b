#pragma once

// Remote-procedure calls: commands of the domain "rpc" whose first parameter
// "rpcid" names the call, answered later by one reply ("rpc", "completed")
// carrying that id and the operation's "result". Three binders turn an
// operation into such a command:
//
//     detail::RpcBindOperationStructAsync_<std::string, long long>::bind(
//         reply, service,
//         api.withKey({"rpc", "compress"}).withParameterNames("rpcid", "name", "level"),
//         [](RpcComplete const& complete, RpcIsCancelled const& isCancelled,
//            std::string const& name, long long level) { ... });
//
// - asynchronous: the operation runs on the service's worker, may poll
//   `isCancelled`, and is answered on the message thread at a later tick with
//   the last result it handed to `complete` before returning; a follow-up
//   given with that result runs after the reply. A cancelled call sends
//   nothing. What the operation lets escape is logged and answered as
//   {"success": false, "error": text}.
// - synchronous: result = operation(parameters...), answered at once.
// - deferred: operation(complete, parameters...), answered at each call of
//   `complete`, whenever the operation makes it.

#include "Application/ApiBuilder.h"
#include "Application/AsyncRpcService.h"
#include "Application/Dispatcher.h"
#include "Application/RpcOperation.h"

#include "communication/Messages.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vesk::Application {

struct RpcBinder {
    static constexpr char s_rpcDomain[] = "rpc";
};

namespace detail {

/// The serialised reply of `id` with "result" = `result`.
std::string rpcReplyText(std::string const& id, boost::json::value result);

/// Logs ERROR "Failure while executing {'rpc', '<action>'}: <text>" for the
/// exception being handled and returns its text ("unknown error" for one
/// that is not a std::exception). Call only inside a catch block.
std::string logEscapedRpcFailure(std::string const& action) noexcept;

/// {"success": false, "error": text}
boost::json::value rpcFailureResult(std::string const& text);

/// What one asynchronous call collects while its operation runs.
struct RpcCallState {
    std::optional<boost::json::value> result;
    RpcFollowUp followUp;
    bool open = true; ///< false once the operation returned: later calls of `complete` count for nothing
};

/// The work of one asynchronous call: runs the operation on the worker and
/// returns the completion that answers it on the message thread.
AsyncRpcService::Completion runRpcWork(std::string const& id, std::string const& action, ReplyFunction const& reply,
                                       std::function<void(RpcComplete const&, RpcIsCancelled const&)> const& call,
                                       AsyncRpcService::CancelPredicate const& isCancelled);

template <typename... Params>
struct RpcBindOperationStructAsync_ {
    /// Registers under the stage's key a command that fetches "rpcid" and the
    /// parameters, copies them into the work and launches it. A refused
    /// launch (the id is still running) is neither run nor answered.
    template <typename Operation>
    static void bind(ReplyFunction reply, AsyncRpcService& service,
                     communication::_withParameterNames<sizeof...(Params) + 1, false>&& stage, Operation operation)
    {
        std::string action = stage.key().action;
        std::move(stage).bind([reply = std::move(reply), &service, action = std::move(action),
                               operation = std::move(operation)](std::string const& id, Params const&... parameters) {
            service.launchAsync(
                id, [id, action, reply, operation, arguments = std::tuple<Params...>(parameters...)](
                        AsyncRpcService::CancelPredicate const& isCancelled) {
                    return runRpcWork(
                        id, action, reply,
                        [&](RpcComplete const& complete, RpcIsCancelled const& cancelled) {
                            std::apply([&](Params const&... values) { operation(complete, cancelled, values...); },
                                       arguments);
                        },
                        isCancelled);
                });
        });
    }
};

template <typename Result, typename... Params>
struct RpcBindOperationStructSync_ {
    template <typename Operation>
    static void bind(ReplyFunction reply, communication::_withParameterNames<sizeof...(Params) + 1, false>&& stage,
                     Operation operation)
    {
        std::move(stage).bind([reply = std::move(reply), operation = std::move(operation)](
                                  std::string const& id, Params const&... parameters) {
            Result result = operation(parameters...);
            reply(rpcReplyText(id, toResultJson(result)));
        });
    }

    static boost::json::value toResultJson(Result const& result)
    {
        if constexpr (std::is_same_v<Result, std::vector<std::string>>)
            return communication::toJson(result);
        else
            return boost::json::value_from(result);
    }
};

template <typename Result, typename... Params>
struct RpcBindOperationStructDeferred_ {
    using Complete = std::function<void(Result const&)>;

    template <typename Operation>
    static void bind(ReplyFunction reply, communication::_withParameterNames<sizeof...(Params) + 1, false>&& stage,
                     Operation operation)
    {
        std::move(stage).bind([reply = std::move(reply), operation = std::move(operation)](
                                  std::string const& id, Params const&... parameters) {
            Complete complete = [id, reply](Result const& result) {
                reply(rpcReplyText(id, RpcBindOperationStructSync_<Result>::toResultJson(result)));
            };
            operation(complete, parameters...);
        });
    }
};

} // namespace detail

} // namespace Vesk::Application
