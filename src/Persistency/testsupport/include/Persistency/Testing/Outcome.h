#pragma once

// What a reader or writer call ended with, as one comparable text:
// "ok", "invalid_argument: <message>", "runtime_error: <message>" or
// "<category>: <code message>" for a system_error (its class first, so the
// skip-or-end class of every failure is part of the comparison).

#include "Logging/Logging.h"

#include <Morvel/Testing/LogCapture.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace PersistencyTesting {

inline std::string outcome(std::function<void()> const& call)
{
    try {
        call();
        return "ok";
    } catch (std::invalid_argument const& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (boost::system::system_error const& error) {
        return std::string(error.code().category().name()) + ": " + error.code().message();
    } catch (std::runtime_error const& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
}

using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

inline boost::json::value parse(std::string_view text)
{
    return boost::json::parse(text);
}

inline std::string text(boost::json::value const& value)
{
    return boost::json::serialize(value);
}

} // namespace PersistencyTesting
