#pragma once

// The process-wide logger and the attribute vocabulary of every log record.
//
// Logging from any control thread:
//
//     VESK_LOG_WARN << "Can't open " << name;
//     BOOST_LOG_SEV(Vesk::Logging::logger(), Vesk::Logging::ERROR) << "...";
//
// Nothing else is needed: LoggerInit::Initialise adds the time stamp, channel
// and format and routes records to the log file and the console. Before it
// has run (or in a process that never runs it) records simply go nowhere.
// Never log on the audio thread or in a processing worker.

#include <cstdint>
#include <iosfwd>

#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace Vesk::Logging
{
// "Severity" attribute. Any value outside the table prints as "NONE".
enum SeverityLevel : std::uint32_t
{
    INFO = 0,  // "INFO"
    WARN = 1,  // "WARN"
    ERROR = 2, // "ERROR"
    BUG = 3,   // "BUG!!!"
};

// "Channel" attribute. A value outside the table prints nothing.
enum Channel : std::uint32_t
{
    ToUI = 0,   // "=> UI": messages sent to the web user interface
    FromUI = 1, // "<= UI": messages received from it
    Reply = 2,  // "REPLY": replies sent to it
    App = 3,    // "APP": everything else (the global default)
};

// "MessageFormat" attribute; it only labels the record.
enum MessageFormat : std::uint32_t
{
    TXT = 0,  // "TXT"
    JSON = 1, // "JSON"
};

// The texts written into records; nullptr-free, "" where nothing prints.
const char* severityText(SeverityLevel level) noexcept;
const char* channelText(Channel channel) noexcept;
const char* messageFormatText(MessageFormat format) noexcept;

std::ostream& operator<<(std::ostream& out, SeverityLevel level);
std::ostream& operator<<(std::ostream& out, Channel channel);
std::ostream& operator<<(std::ostream& out, MessageFormat format);

// A logger for one message channel of the UI bridge: it carries its own
// "Channel", "MessageFormat" JSON and "Severity" INFO as logger attributes.
using MessageLogger = boost::log::sources::channel_logger<Channel>;
MessageLogger makeMessageLogger(Channel channel);
} // namespace Vesk::Logging

// The one process-wide severity logger, built on first use.
BOOST_LOG_GLOBAL_LOGGER(VeskLogger, boost::log::sources::severity_logger<Vesk::Logging::SeverityLevel>)

namespace Vesk::Logging
{
// VeskLogger for log statements; any thread may be the first to call it.
// Boost's once-block behind VeskLogger::get() rechecks its flag with a plain
// read, so two threads logging for the first time at once could see the new
// logger half-published. Here the first VeskLogger::get() runs inside a
// synchronised static initialisation, and later calls never reach it.
VeskLogger::logger_type& logger();
} // namespace Vesk::Logging

#define VESK_LOG(level) BOOST_LOG_SEV(::Vesk::Logging::logger(), ::Vesk::Logging::SeverityLevel(level))
#define VESK_LOG_INFO VESK_LOG(::Vesk::Logging::INFO)
#define VESK_LOG_WARN VESK_LOG(::Vesk::Logging::WARN)
#define VESK_LOG_ERROR VESK_LOG(::Vesk::Logging::ERROR)
#define VESK_LOG_BUG VESK_LOG(::Vesk::Logging::BUG)
