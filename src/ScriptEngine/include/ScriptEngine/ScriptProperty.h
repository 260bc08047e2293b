#pragma once

// The "ScriptContent" property: its JSON form, its reader, and the carrying of
// parameter values across a script change.

#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Vesk::ScriptEngine
{
namespace ScriptProperty
{
struct ScriptPropertyData
{
    std::string script;
    std::uint32_t version = 0;
    boost::json::object environmentVariables;
    std::uint32_t scriptApiVersion = 2;
};

// The parsed object; std::invalid_argument for text that is not JSON (the
// JSON library's description) or not an object.
boost::json::object tryGetObject(const Engine::JSONString& text);

// Throws std::invalid_argument with the fixed texts, or the JSON library's
// conversion error (std::system_error) for a version that is not a whole
// number from 0 to 4294967295.
ScriptPropertyData parseScriptPropertyChange(const Engine::JSONString& text);
} // namespace ScriptProperty

// Gives each new parameter the value of the first old parameter with the same
// id and kind, clamped into the new one's range.
void restoreParameterValues(const std::shared_ptr<Engine::Parameters>& oldParameters,
                            const std::shared_ptr<Engine::Parameters>& newParameters);
} // namespace Vesk::ScriptEngine
