#pragma once

// Every log record written while it lives (on the test's own thread), as "[severity][channel] message"
// lines in one stream, so that tests can interleave their own events with them.

#include "Logging/Logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <sstream>
#include <string>

namespace Vesk::Frontend::Testing
{
class LogCapture
{
public:
    LogCapture()
    {
        namespace sinks = boost::log::sinks;
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
        backend->auto_flush(true);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(expr::stream << "[" << expr::attr<Logging::SeverityLevel>("Severity") << "]["
                                          << expr::attr<Logging::Channel>("Channel") << "] " << expr::smessage);
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // For lines of the test's own, in order with the records (on the thread that logs).
    std::ostream& stream() { return stream_; }

    std::string take()
    {
        auto locked = sink_->locked_backend();
        auto text = stream_.str();
        stream_.str({});
        return text;
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream stream_;
    boost::shared_ptr<Sink> sink_;
};
} // namespace Vesk::Frontend::Testing
