#pragma once

// Shorthands over the JSON layer for the readers of this library.

#include "Json/Json.h"

#include <string>
#include <string_view>

namespace Vesk::Persistency::access {

inline std::string requiredString(boost::json::object const& object, std::string_view key)
{
    return Json::toString(Json::at(object, key));
}

/// Read only when present (then it must be a string); else the empty text.
inline std::string optionalString(boost::json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    return value ? Json::toString(*value) : std::string{};
}

inline bool isString(boost::json::value const& value, std::string_view text) noexcept
{
    auto const* string = value.if_string();
    return string && *string == text;
}

} // namespace Vesk::Persistency::access
