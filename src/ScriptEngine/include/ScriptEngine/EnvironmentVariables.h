#pragma once

// A script's environment variables: named Lua expressions (JSON strings) that
// the script reads as the entries of the read-only table `instance`.

#include "ScriptEngine/Lua.h"

#include <boost/json/object.hpp>

#include <memory>

namespace Vesk::ScriptEngine
{
class EnvironmentVariables
{
public:
    EnvironmentVariables();
    explicit EnvironmentVariables(std::unique_ptr<boost::json::object> object);

    // Replaces the held object by a deep copy of `object`.
    void updateTable(const boost::json::object& object);
    // A deep copy of the held object.
    boost::json::object getObject() const;

    // Publishes the read-only global `instance` in `state`. Each string entry
    // is evaluated as "return <text>" in text mode, in an environment of its
    // own that holds only data-safe functions and tables (never the state's
    // globals); an empty text gives nil; other JSON values are skipped. A
    // failing expression throws ScriptError and publishes nothing.
    void loadIntoState(StateView state) const;

private:
    std::unique_ptr<boost::json::object> object_;
};

// The environment in which environment-variable expressions run: the current
// global values of assert, error, ipairs, math, next, pairs, table, tostring,
// type and types, nothing else.
Table makeExpressionEnvironment(StateView state);
} // namespace Vesk::ScriptEngine
