/*
 * Gives the logging enums their printed texts and supplies the loggers: one shared severity logger
 * and a new channel logger for each makeMessageLogger call. The stream operators go through the
 * text functions, so a value reads the same in a log line and in any other stream.
 */
#include "Logging/Logging.h"

#include <ostream>

#include <boost/log/attributes/constant.hpp>

namespace Vesk::Logging
{
const char* severityText(SeverityLevel level) noexcept
{
    switch (level)
    {
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    case BUG: return "BUG!!!";
    }
    // Reached by values outside the table, for example 9 cast to SeverityLevel.
    return "NONE";
}

const char* channelText(Channel channel) noexcept
{
    switch (channel)
    {
    case ToUI: return "=> UI";
    case FromUI: return "<= UI";
    case Reply: return "REPLY";
    case App: return "APP";
    }
    return "";
}

const char* messageFormatText(MessageFormat format) noexcept
{
    switch (format)
    {
    case TXT: return "TXT";
    case JSON: return "JSON";
    }
    return "";
}

std::ostream& operator<<(std::ostream& out, SeverityLevel level) { return out << severityText(level); }
std::ostream& operator<<(std::ostream& out, Channel channel) { return out << channelText(channel); }
std::ostream& operator<<(std::ostream& out, MessageFormat format) { return out << messageFormatText(format); }

VeskLogger::logger_type& logger()
{
    static VeskLogger::logger_type& instance = VeskLogger::get();
    return instance;
}

MessageLogger makeMessageLogger(Channel channel)
{
    MessageLogger logger(boost::log::keywords::channel = channel);
    // Overrides the global TXT that LoggerInit registers.
    logger.add_attribute("MessageFormat", boost::log::attributes::constant<MessageFormat>(JSON));
    // Fixed at INFO, so the log file's filter drops these records and only the console shows them.
    logger.add_attribute("Severity", boost::log::attributes::constant<SeverityLevel>(INFO));
    return logger;
}
} // namespace Vesk::Logging

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(VeskLogger, boost::log::sources::severity_logger<Vesk::Logging::SeverityLevel>)
