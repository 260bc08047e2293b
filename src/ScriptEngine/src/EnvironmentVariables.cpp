/*
 * Holds a JSON object of named Lua expressions and publishes their results to a Lua state as a
 * table scripts can read. updateTable and getObject only copy JSON; no expression is evaluated
 * until loadIntoState runs. That call copies globals for the expressions to use, so the libraries
 * and the types table must be in place first.
 */
#include "ScriptEngine/EnvironmentVariables.h"

#include "ScriptEngine/Keys.h"
#include "ScriptEngine/ScriptTools.h"

namespace Vesk::ScriptEngine
{
EnvironmentVariables::EnvironmentVariables() : object_(std::make_unique<boost::json::object>()) {}

EnvironmentVariables::EnvironmentVariables(std::unique_ptr<boost::json::object> object) : object_(std::move(object)) {}

void EnvironmentVariables::updateTable(const boost::json::object& object)
{
    object_ = std::make_unique<boost::json::object>(object);
}

boost::json::object EnvironmentVariables::getObject() const
{
    return object_ ? *object_ : boost::json::object();
}

// The globals are taken as they stand at this moment: a name that is not published yet is nil for
// every expression.
Table makeExpressionEnvironment(StateView state)
{
    Table environment = state.createTable();
    for (const char* name : {Keys::assert, Keys::error, Keys::ipairs, Keys::math, Keys::next, Keys::pairs, Keys::table,
                             Keys::tostring, Keys::type, Keys::Types::table})
        environment.rawSet(name, state.get(name));
    return environment;
}

void EnvironmentVariables::loadIntoState(StateView state) const
{
    setTableReadonly(state, Keys::Instance::table, [&](Table& instance) {
        if (!object_)
            return;
        Table environment = makeExpressionEnvironment(state);
        for (const auto& entry : *object_)
        {
            const boost::json::string* text = entry.value().if_string();
            // Numbers, objects and other entries that are not strings are skipped without an
            // error.
            if (text == nullptr)
                continue;
            std::string_view key(entry.key().data(), entry.key().size());
            // An empty text gives nil without running the evaluator.
            if (text->empty())
                instance.rawSet(key, nil);
            else
                instance.rawSet(key, state.evaluate(std::string_view(text->data(), text->size()), environment));
        }
    });
}
} // namespace Vesk::ScriptEngine
