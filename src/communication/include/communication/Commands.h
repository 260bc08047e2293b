#pragma once

// What the web page asks: JSON commands parsed into keyed, named parameters,
// and the checked typed access to those parameters.

#include "communication/Messages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::communication {

/// One member of a command's "parameters": a copy of the JSON value, numbers
/// kept as int64, uint64 or double as parsed. Parsed parameters share the
/// parse's memory, which is wiped when the last of them is released.
using CommandParameter = boost::json::value;

struct Command {
    DomainAndAction key;
    std::map<std::string, CommandParameter> parameters;
};

/// value_to<Command>: {"domain": s, "command": {"action": s, "parameters"?: o}};
/// throws boost::system::system_error (boost.json's code) otherwise.
Command tag_invoke(boost::json::value_to_tag<Command>, boost::json::value const& value);

class ArgumentTypeMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MissingArgument : public std::runtime_error {
public:
    explicit MissingArgument(char const* text) : std::runtime_error(text) {}
};

/// Typed access to one parameter; each T accepts exactly one JSON kind and
/// throws ArgumentTypeMismatch "expected <type>, got <kind>" for any other.
template <typename T>
struct CommandParameterAccessTrait;

template <>
struct CommandParameterAccessTrait<std::string> {
    static std::string get(CommandParameter const& parameter);
};
template <>
struct CommandParameterAccessTrait<boost::json::array> {
    static boost::json::array const& get(CommandParameter const& parameter);
};
template <>
struct CommandParameterAccessTrait<long long> {
    static long long get(CommandParameter const& parameter);
};
template <>
struct CommandParameterAccessTrait<bool> {
    static bool get(CommandParameter const& parameter);
};
template <>
struct CommandParameterAccessTrait<boost::json::object> {
    static boost::json::object const& get(CommandParameter const& parameter);
};
/// An object whose members are all strings.
template <>
struct CommandParameterAccessTrait<std::map<std::string, std::string>> {
    static std::map<std::string, std::string> get(CommandParameter const& parameter);
};
template <>
struct CommandParameterAccessTrait<boost::json::value> {
    static boost::json::value const& get(CommandParameter const& parameter) noexcept { return parameter; }
};

namespace Protocol {

/// Nesting limit of a command text: deep enough for any value a command
/// carries to sit inside a stored document, shallow enough that copying and
/// destroying the parsed value cannot exhaust the message thread's stack.
inline constexpr std::size_t maxCommandDepth = 512;

/// One command, or the commands of a JSON array of them, in order. Never
/// throws for bad input: a text that does not parse or does not convert logs
/// one ERROR line and gives no command.
std::vector<Command> parseCommand(std::string_view text);

/// The text as it may be logged: the compact serialisation of its parsed
/// value with every member "keyset", and every member "d" of any object,
/// replaced by "<redacted>". A text that does not parse gives only its length.
std::string redactForLog(std::string_view text);
std::string redactForLog(boost::json::value const& value);

} // namespace Protocol

} // namespace Vesk::communication
