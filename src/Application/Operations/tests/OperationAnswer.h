#pragma once

// What an operation handed to `complete`: the last result and follow-up, and
// how often it was called.

#include "Application/RpcOperation.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>

namespace Vesk::Application::Testing {

struct Answer {
    boost::json::value result;
    RpcFollowUp followUp;
    int calls = 0;
    RpcComplete complete()
    {
        return [this](boost::json::value value, RpcFollowUp next) {
            result = std::move(value);
            followUp = std::move(next);
            ++calls;
        };
    }
    std::string text() const { return boost::json::serialize(result); }
};

} // namespace Vesk::Application::Testing
