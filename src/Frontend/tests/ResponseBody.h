#pragma once

#include "Frontend/SchemeResponder.h"

#include <string>
#include <string_view>

namespace Vesk::Frontend::Testing {

// The whole body of a response, as the view process receives it.
inline std::string bodyOf(const SchemeResponse& response)
{
    std::string body;
    response.writeBody([&](std::string_view piece) {
        body += piece;
        return true;
    });
    return body;
}

} // namespace Vesk::Frontend::Testing
