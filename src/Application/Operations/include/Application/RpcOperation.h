#pragma once

// The shape every long operation of the editor has: it runs on the rpc
// worker, reports its result through `complete` (the last call made before it
// returns wins, and its follow-up, when given, runs on the message thread
// after the reply is sent) and may poll `isCancelled` to end early.

#include <boost/json/value.hpp>

#include <functional>

namespace Vesk::Application {

using RpcFollowUp = std::function<void()>;
using RpcComplete = std::function<void(boost::json::value result, RpcFollowUp followUp)>;
using RpcIsCancelled = std::function<bool()>;

} // namespace Vesk::Application
