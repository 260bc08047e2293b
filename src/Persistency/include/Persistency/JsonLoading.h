#pragma once

// The JSON entry points of the persistence readers of signed content.
//
// Note: this header opens Vesk::Persistency::Json; inside Vesk::Persistency,
// name the JSON accessor layer ::Vesk::Json where it is included.

#include <boost/json/value.hpp>

#include <istream>
#include <string_view>

namespace Vesk::Persistency::Json
{
// One complete JSON text, optionally surrounded by whitespace; nesting up to
// ::Vesk::Json::maxDepth. Errors throw boost::system::system_error.
boost::json::value loadFromString(std::string_view text);
// The same for the payload of a container of an instrument's values (an
// instrument, a patch, a preset): within the instrument's document limit
// (Engine::InstrumentLimits::documentBytes), which every value an edit
// accepted is.
boost::json::value loadInstrumentFromString(std::string_view text);
// Reads the stream to its end and parses that text as loadFromString does.
boost::json::value loadFromStream(std::istream& in);
} // namespace Vesk::Persistency::Json
