/*
 * Turns the JSON text of a script property into a ScriptPropertyData, and carries parameter values
 * over when a script's parameters are replaced. parseScriptPropertyChange gets its object from
 * tryGetObject and then checks the fields that the stated version requires. Bad JSON and missing
 * or mistyped fields end in std::invalid_argument, so no partly filled result is returned.
 */
#include "ScriptEngine/ScriptProperty.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <stdexcept>

namespace Vesk::ScriptEngine
{
namespace ScriptProperty
{
boost::json::object tryGetObject(const Engine::JSONString& text)
{
    // With an error code, parse reports bad JSON without throwing, so it can be turned into the
    // same exception type as the checks below.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text.value, ec);
    if (ec)
        throw std::invalid_argument(ec.message());
    if (!value.is_object())
        throw std::invalid_argument("Script JSON property must be an object, not a " +
                                    std::string(boost::json::to_string(value.kind())));
    return std::move(value.as_object());
}

// The version decides which fields count: environmentVariables is required from 2 on, and
// scriptApiVersion is read from 3 on but may be absent. A version 1 property needs only its
// script.
ScriptPropertyData parseScriptPropertyChange(const Engine::JSONString& text)
{
    boost::json::object object = tryGetObject(text);
    const boost::json::value* version = object.if_contains("version");
    if (version == nullptr || !version->is_number())
        throw std::invalid_argument("Script property must contain a numeric version");
    const boost::json::value* script = object.if_contains("script");
    if (script == nullptr || !script->is_string())
        throw std::invalid_argument("Script property must include a script string");

    ScriptPropertyData data;
    // to_number throws when the value is not exactly a std::uint32_t, such as -1 or 1.5.
    data.version = version->to_number<std::uint32_t>();
    data.script = std::string(script->get_string());
    // Stays 2 for versions below 3, and for later ones that don't name an API version.
    data.scriptApiVersion = 2;
    if (data.version >= 2)
    {
        const boost::json::value* variables = object.if_contains("environmentVariables");
        if (variables == nullptr || !variables->is_object())
            throw std::invalid_argument(
                "Script versions above 1 must must include an environmentVariables string. Version: " +
                std::to_string(data.version));
        data.environmentVariables = variables->get_object();
    }
    if (data.version >= 3)
    {
        if (const boost::json::value* api = object.if_contains("scriptApiVersion"))
        {
            if (!api->is_number())
                throw std::invalid_argument("scriptApiVersion must be a number!");
            data.scriptApiVersion = api->to_number<std::uint32_t>();
        }
    }
    return data;
}
} // namespace ScriptProperty

// Neither pointer may be null. A new parameter without a match keeps the value it was created
// with.
void restoreParameterValues(const std::shared_ptr<Engine::Parameters>& oldParameters,
                            const std::shared_ptr<Engine::Parameters>& newParameters)
{
    for (const auto& next : *newParameters)
    {
        for (const auto& old : *oldParameters)
        {
            // The id alone is not enough: a parameter that changed its type does not take over the
            // old value.
            if (old->id == next->id && old->type == next->type)
            {
                Engine::setParameterValue(*next, old->value());
                break;
            }
        }
    }
}
} // namespace Vesk::ScriptEngine
