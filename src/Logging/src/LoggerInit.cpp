/*
 * Routes the process's log records to a rotating text file and to std::clog, and lays out the text
 * line each record becomes. Initialise lets setUp complete once; setUp registers global attributes
 * on the Boost.Log core, adds the file sink, then the console sink, and last pushes a first record
 * through them. Each sink holds its own RecordFormatter, which looks attributes up by name and
 * exact type, so both must agree with what the loggers and setUp attach.
 */
#include "Logging/LoggerInit.h"

#include "Logging/Logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/mutable_constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

namespace Vesk::Logging
{
namespace logging = boost::log;
namespace fs = boost::filesystem;

fs::path logsFolder(const fs::path& productFolder) { return productFolder / "logs"; }
fs::path activeLogFile(const fs::path& productFolder) { return logsFolder(productFolder) / "morvel_active_log.txt"; }

namespace
{
constexpr std::uint64_t rotationSize = 5u * 1024u * 1024u;
// With files rotated at 5 MiB, this total keeps about three full ones; the oldest go first.
constexpr std::uint64_t maxRotatedBytes = 16u * 1024u * 1024u;
constexpr std::uint64_t minFreeSpace = 100u * 1024u * 1024u;
constexpr std::uint64_t maxRotatedFiles = 128;
constexpr std::uint64_t defaultConsoleLimit = 255;
constexpr std::string_view cutMarker = ">>>";

void writeTimeStamp(logging::formatting_ostream& out, const boost::posix_time::ptime& time)
{
    // A special value (not a date, or infinite) has no calendar fields, so nothing is written and
    // the brackets around it stay empty.
    if (time.is_special())
        return;
    const auto date = time.date();
    const auto clock = time.time_of_day();
    // Ticks depend on how Boost.DateTime is built, so they are scaled to microseconds: half a
    // second is 500000 ticks at microsecond and 500000000 at nanosecond resolution, and both give
    // 500000. Multiplying before dividing keeps the digits.
    const auto micros = static_cast<long long>(clock.fractional_seconds()) * 1000000LL /
                        static_cast<long long>(boost::posix_time::time_duration::ticks_per_second());
    char text[96]; // room for any int fields, so the text is never cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                  static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()), micros);
    out << text;
}

// Writes the message, cut to `limit` characters; returns whether it ends with a line feed.
template <typename Char>
bool writeMessage(logging::formatting_ostream& out, std::basic_string_view<Char> message, std::uint64_t limit)
{
    // A non-zero limit must be at least 3, or the subtraction below would wrap; RecordFormatter's
    // constructor sees to that. With limit 40, a message of 40 characters is written whole and one
    // of 41 becomes 37 characters and the marker.
    if (limit != 0 && message.size() > limit)
    {
        out << message.substr(0, static_cast<std::size_t>(limit - cutMarker.size())) << cutMarker;
        // The cut drops any line feed the message ended with, so the caller has to add one.
        return false;
    }
    out << message;
    return !message.empty() && message.back() == Char('\n');
}

class RecordFormatter
{
public:
    RecordFormatter(SetupType type, std::uint64_t limit, bool productPrefix)
        : type_(type), limit_(limit != 0 && limit < cutMarker.size() ? cutMarker.size() : limit),
          productPrefix_(productPrefix)
    {
    }

    // Changes no member, so the result depends on the record and the constructor's arguments
    // alone. An attribute that is missing or of another type extracts as empty; its brackets are
    // still written, which keeps the fields in fixed positions.
    void operator()(const logging::record_view& record, logging::formatting_ostream& out) const
    {
        const auto& values = record.attribute_values();
        if (productPrefix_)
            out << "[MORVEL]";

        out << '[';
        if (auto time = logging::extract<boost::posix_time::ptime>("TimeStamp", values))
            writeTimeStamp(out, *time);
        out << "][";
        if (auto severity = logging::extract<SeverityLevel>("Severity", values))
            out << severityText(*severity);
        out << ']' << (type_ != SetupType::Standalone ? "[PI]" : "[STA]") << '[';
        if (auto channel = logging::extract<Channel>("Channel", values))
            out << channelText(*channel);
        out << "][";
        if (auto format = logging::extract<MessageFormat>("MessageFormat", values))
            out << messageFormatText(*format);
        out << ']';
        // File and line are optional and, unlike the bracketed fields, leave no trace when absent.
        if (auto file = logging::extract<std::string>("SourceFile", values))
            out << " in " << *file;
        if (auto line = logging::extract<std::uint32_t>("Line#", values))
            out << ':' << *line << ' ';

        bool endsWithLineFeed = false;
        // A record carries its text as narrow or wide characters; wide text is converted by the
        // formatting stream. With neither, the line ends after the prefix.
        if (auto narrow = logging::extract<std::string>("Message", values))
            endsWithLineFeed = writeMessage<char>(out, *narrow, limit_);
        else if (auto wide = logging::extract<std::wstring>("Message", values))
            endsWithLineFeed = writeMessage<wchar_t>(out, *wide, limit_);
        if (!endsWithLineFeed)
            out << '\n';
    }

private:
    SetupType type_;
    std::uint64_t limit_;
    bool productPrefix_;
};

// Opens the record directly on the core, so Severity is the only attribute supplied here; time,
// channel and format come from the global set. Being INFO, it passes the console sink but not the
// file sink's filter.
void writeFirstRecord(SetupType type)
{
    auto core = logging::core::get();
    logging::attribute_set attributes;
    attributes.insert("Severity", logging::attributes::constant<SeverityLevel>(INFO));
    if (logging::record record = core->open_record(attributes))
    {
        logging::record_ostream stream(record);
        stream << (type == SetupType::PluginInstance ? "Plugin instance created" : "Standalone app started");
        // The stream buffers its text, which must be in the record before the record is moved
        // away.
        stream.flush();
        core->push_record(std::move(record));
    }
}

// The work on the logs folder comes before the first add_sink. An unusable folder therefore throws
// before any sink is added, and a retry doesn't write records twice.
void setUp(SetupType type, const fs::path& folder)
{
    // On POSIX, path conversions otherwise use the environment's locale, whose construction throws
    // when the environment names an unknown one.
    fs::path::imbue(std::locale::classic());

    auto core = logging::core::get();
    // Adding a global attribute under a name already present leaves the old one in place, so
    // repeating these lines after a failed attempt is harmless. A logger's own attribute of the
    // same name takes precedence over these.
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("MessageFormat", logging::attributes::mutable_constant<MessageFormat>(TXT));
    core->add_global_attribute("Channel", logging::attributes::constant<Channel>(App));
    // A failing sink must never reach the code that logs.
    core->set_exception_handler(logging::make_exception_suppressor());

    const auto logs = logsFolder(folder);
    namespace keywords = logging::keywords;
    // The active file starts empty and takes its numbered name on rotation, including a final one
    // when the backend is destroyed. Without auto flush, recent records may still be in the buffer
    // while the process runs.
    auto fileBackend = boost::make_shared<logging::sinks::text_file_backend>(
        keywords::file_name = activeLogFile(folder), keywords::target_file_name = logs / "morvel_log%3N.txt",
        keywords::rotation_size = rotationSize, keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
        keywords::auto_newline_mode = logging::sinks::insert_if_missing, keywords::auto_flush = false,
        keywords::enable_final_rotation = true);
    fileBackend->set_file_collector(logging::sinks::file::make_collector(
        keywords::target = logs, keywords::max_size = maxRotatedBytes, keywords::min_free_space = minFreeSpace,
        keywords::max_files = maxRotatedFiles));
    // Needs the collector set above. It registers earlier files, so that they count towards the
    // limits, and moves the counter past them: after morvel_log041.txt comes morvel_log042.txt.
    fileBackend->scan_for_files(logging::sinks::file::scan_matching, true);

    using FileSink = logging::sinks::synchronous_sink<logging::sinks::text_file_backend>;
    auto fileSink = boost::make_shared<FileSink>(fileBackend);
    fileSink->set_formatter(InitLogging::buildFormatter(type, 0));
    // Compares as unsigned, so a value outside the table, such as 9, is kept like an error. A
    // record without a severity is dropped.
    fileSink->set_filter([](const logging::attribute_value_set& values) {
        auto severity = logging::extract<SeverityLevel>("Severity", values);
        return severity && static_cast<std::uint32_t>(*severity) > 0u;
    });
    core->add_sink(fileSink);

    const auto consoleLimit = InitLogging::consoleCharLimit(std::getenv("TARN_CONSOLE_CHAR_LIMIT"));
    auto consoleBackend = boost::make_shared<logging::sinks::text_ostream_backend>();
    // std::clog is a static object, so the shared pointer must not delete it.
    consoleBackend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    consoleBackend->auto_flush(true);
    consoleBackend->set_auto_newline_mode(logging::sinks::insert_if_missing);
    using ConsoleSink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;
    auto consoleSink = boost::make_shared<ConsoleSink>(consoleBackend);
    // Built directly because buildFormatter never asks for the product prefix.
    consoleSink->set_formatter(
        logging::formatter(RecordFormatter(type, consoleLimit, type == SetupType::PluginInstance)));
    core->add_sink(consoleSink);

    writeFirstRecord(type);
}
} // namespace

void LoggerInit::Initialise(SetupType type, const fs::path& folder)
{
    static std::mutex setUpMutex;
    static std::atomic<bool> done{false};
    // The acquire pairs with the release store below: a thread that sees true also sees everything
    // setUp did, without taking the lock.
    if (done.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(setUpMutex);
    // Another thread may have finished while this one waited; the mutex already orders the two, so
    // a relaxed load is enough.
    if (done.load(std::memory_order_relaxed))
        return;
    // If this throws, done stays false and the lock is released, which is what allows a retry.
    setUp(type, fs::path(folder));
    done.store(true, std::memory_order_release);
}

namespace InitLogging
{
logging::formatter buildFormatter(SetupType type, std::uint64_t messageLimit)
{
    return logging::formatter(RecordFormatter(type, messageLimit, false));
}

std::uint64_t consoleCharLimit(const char* environmentValue)
{
    std::uint64_t limit = 0;
    if (environmentValue == nullptr || *environmentValue == '\0' ||
        !boost::conversion::try_lexical_convert(environmentValue, limit))
        return defaultConsoleLimit;
    // Zero passes through unchanged, since it means no limit.
    return limit == 1 || limit == 2 ? 3 : limit;
}
} // namespace InitLogging
} // namespace Vesk::Logging
